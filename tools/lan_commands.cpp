// The LAN commands: selftest, serve, lan (with --loaded, latency while each
// transfer runs), ping, download and upload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "address.h"
#include "handlers.h"
#include "json.h"
#include "result.h"
#include "serve_log.h"
#include "signals.h"
#include "velkor.h"

namespace velkor::tool {

namespace {

// The server of a command: HOST, HOST:PORT or [V6]:PORT, with --port
// where the operand names none. A port given both ways must agree.
common::host_port lan_server(const options &o) {
  const std::string &text = o.operands[0];
  common::parsed_address a = common::parse_host_port(text, -1);
  switch (a.fault) {
    case common::address_fault::none:
      if (o.gave("port") && o.port != a.where.port) {
        throw usage_error("the port is given twice: " + std::to_string(a.where.port) + " in '" +
                          text + "' and " + std::to_string(o.port) + " with --port");
      }
      return a.where;
    case common::address_fault::no_port: return {a.where.host, o.port};
    case common::address_fault::bad_port:
      throw usage_error("HOST:PORT takes a port from 1 to 65535, not '" + text + "'");
    case common::address_fault::no_host: break;
  }
  throw usage_error("HOST or HOST:PORT is needed, not '" + text + "'");
}

std::string where(const common::host_port &server) {
  return common::host_port_text(server.host, server.port);
}

// The server binds every address and reports no ephemeral port, so a free
// one is found here; another program may take it meanwhile, hence the retry.
int start_server_on_free_port() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    int port = -1;
    if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    if (probe >= 0) close(probe);
    if (port > 0 && velkor_start_server(port) == 0) return port;
  }
  return -1;
}

// What the progress callback of a LAN measurement draws: the status line.
struct lan_view {
  reporter &out;
  const std::string &peer;
};

void show_step(const char *phase, int percent, double value, void *user) {
  auto &view = *static_cast<lan_view *>(user);
  view.out.show_event(view.peer, phase, percent, value);
}

// Runs a LAN measurement against server: the whole test, or one step
// (only: "ping", "download" or "upload"). With probes, latency idle and
// under each transfer is measured beside the tests and shown after them.
common::measured_run measure_lan(reporter &out, const common::host_port &server,
                                 const options &o, bool probes, const char *only,
                                 unsigned figures) {
  const std::string peer = where(server);
  velkor_options run;
  velkor_options_init(&run);
  run.host = server.host.c_str();
  run.port = server.port;
  run.duration_ms = o.duration_ms;
  run.pings = o.count;
  run.probes = probes ? 1 : 0;
  run.only = only;
  lan_view view{out, peer};
  velkor_measure(&run, show_step, &view);
  common::measured_run r = common::read_result(velkor_measure_json(), figures);
  if (r.code == VELKOR_E_INVALID) throw usage_error(r.error);
  if (!r.unsettled.empty()) out.note(r.unsettled);
  if (!r.drained.empty()) out.note(r.drained);
  return r;
}

int report_lan_tests(reporter &out, const std::string &title, const common::host_port &server,
                     const options &o, bool probes = false) {
  common::measured_run r = measure_lan(out, server, o, probes, nullptr, common::kLan);
  if (r.loaded) out.lead_with(r.loaded->idle.median_ms);
  int status = out.finish(title, r);
  if (r.loaded && !out.json() && !r.cut_short && r.measured) print_loaded(*r.loaded);
  return status;
}

// One step of the LAN test alone, its figure shown: "ping", "download" or
// "upload".
int single_step(const options &o, reporter &out, const char *step, unsigned figures) {
  const common::host_port server = lan_server(o);
  cancel_on_signal();
  common::measured_run r = measure_lan(out, server, o, false, step, figures);
  return out.finish(std::string("velkor ") + step + ": " + where(server), r);
}

}  // namespace

int cmd_selftest(const options &o, reporter &out) {
  cancel_on_signal();
  out.status("starting a LAN test server...");
  int port = start_server_on_free_port();
  if (port < 0) return out.fail_with_library_error();
  int status = report_lan_tests(out, "velkor selftest: LAN test over loopback",
                                {"127.0.0.1", port}, o);
  velkor_cleanup();
  return status;
}

// Runs until SIGINT or SIGTERM, its normal way to end: exit 0.
int cmd_serve(const options &o, reporter &out) {
  if (velkor_start_server(o.port) != 0) {
    return out.fail(common::why_server_failed(o.port), velkor_last_error_code());
  }
  if (!out.json()) {
    std::printf("velkor: LAN test server listening on port %d (Ctrl-C stops it)\n", o.port);
    std::fflush(stdout);
  }
  {
    // one line on stderr for each client session that ends
    session_log sessions(o.port, [](const std::string &line) {
      std::fprintf(stderr, "velkor serve: %s\n", line.c_str());
    });
    if (!sessions.listening()) {
      std::fprintf(stderr, "velkor serve: the kernel offers no socket diagnostics here; "
                           "client sessions are not logged\n");
    }
    wait_for_stop_signal();
  }
  velkor_cleanup();
  return 0;
}

int cmd_lan(const options &o, reporter &out) {
  const common::host_port server = lan_server(o);
  cancel_on_signal();
  return report_lan_tests(out, std::string(o.loaded ? "velkor lan --loaded: " : "velkor lan: ") +
                                   where(server),
                          server, o, o.loaded);
}

int cmd_ping(const options &o, reporter &out) {
  return single_step(o, out, "ping", common::kPing);
}

int cmd_download(const options &o, reporter &out) {
  return single_step(o, out, "download", common::kDownload | common::kDuration);
}

int cmd_upload(const options &o, reporter &out) {
  return single_step(o, out, "upload", common::kUpload | common::kDuration);
}

}  // namespace velkor::tool
