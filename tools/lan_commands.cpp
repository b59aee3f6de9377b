// The LAN commands: selftest, serve, lan (with --loaded, latency while each
// transfer runs), ping, download and upload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "handlers.h"
#include "json.h"
#include "result.h"
#include "serve_log.h"
#include "signals.h"
#include "velkor.h"

namespace velkor::tool {

namespace {

using namespace std::chrono_literals;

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

// The library gives no events for LAN transfers: the line that shows one
// going on is drawn here, from the clock, while the call runs.
class transfer_progress {
 public:
  transfer_progress(reporter &out, const char *what, const std::string &peer, int duration_ms)
      : out_(out) {
    if (!out.live()) return;
    thread_ = std::thread([this, what, peer, duration_ms] {
      const auto start = std::chrono::steady_clock::now();
      char total[32];
      std::snprintf(total, sizeof total, "%g s", duration_ms / 1000.0);
      std::unique_lock lock(mutex_);
      do {
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out_.status("%-9s %s  %4.1f s of %s", what, peer.c_str(), t, total);
      } while (!done_.wait_for(lock, 200ms, [this] { return stopped_; }));
    });
  }
  ~transfer_progress() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  transfer_progress(const transfer_progress &) = delete;
  transfer_progress &operator=(const transfer_progress &) = delete;

 private:
  reporter &out_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::thread thread_;
};

// What the progress callback of a LAN measurement draws: a status line
// for the ping, and for each transfer a line drawn from the clock.
struct lan_view {
  reporter &out;
  const std::string &peer;
  int duration_ms;
  bool probes;
  std::optional<transfer_progress> transfer;
};

void show_step(const char *phase, int percent, double, void *user) {
  auto &view = *static_cast<lan_view *>(user);
  const std::string step = phase;
  if (percent != 0) return;  // a step's end: the next one, or the result, says more
  view.transfer.reset();
  if (step == "check") {
    view.out.status("checking %s...", view.peer.c_str());
  } else if (step == "ping") {
    view.out.status(view.probes ? "idle latency and ping of %s..." : "ping %s...",
                    view.peer.c_str());
  } else if (step == "download" || step == "upload") {
    view.transfer.emplace(view.out, phase, view.peer, view.duration_ms);
  }
}

// Runs a LAN measurement against server: the whole test, or one transfer
// (only: "download" or "upload"). With probes, latency idle and under each
// transfer is measured beside the tests and shown after them.
common::measured_run measure_lan(reporter &out, const common::host_port &server, int duration_ms,
                               bool probes, const char *only, unsigned figures) {
  const std::string peer = where(server);
  velkor_options run;
  velkor_options_init(&run);
  run.host = server.host.c_str();
  run.port = server.port;
  run.duration_ms = duration_ms;
  run.probes = probes ? 1 : 0;
  run.only = only;
  lan_view view{out, peer, duration_ms, probes, std::nullopt};
  velkor_measure(&run, show_step, &view);
  view.transfer.reset();
  common::measured_run r = common::read_result(velkor_measure_json(), figures);
  if (!r.unsettled.empty()) out.note(r.unsettled);
  return r;
}

int report_lan_tests(reporter &out, const std::string &title, const common::host_port &server,
                     int duration_ms, bool probes = false) {
  common::measured_run r = measure_lan(out, server, duration_ms, probes, nullptr, common::kLan);
  if (r.loaded) out.lead_with(r.loaded->idle.median_ms);
  int status = out.finish(title, r);
  if (r.loaded && !out.json() && !r.cut_short && r.measured) print_loaded(*r.loaded);
  return status;
}

int transfer(const options &o, reporter &out, bool download) {
  const common::host_port server = lan_server(o);
  const char *what = download ? "download" : "upload";
  const common::figure rate = download ? common::kDownload : common::kUpload;
  cancel_on_signal();
  common::measured_run r = measure_lan(out, server, o.duration_ms, false, what,
                                     rate | common::kDuration);
  return out.finish(std::string("velkor ") + what + ": " + where(server), r);
}

}  // namespace

int cmd_selftest(const options &o, reporter &out) {
  cancel_on_signal();
  out.status("starting a LAN test server...");
  int port = start_server_on_free_port();
  if (port < 0) return out.fail_with_library_error(common::kLan);
  int status = report_lan_tests(out, "velkor selftest: LAN test over loopback",
                                {"127.0.0.1", port}, o.duration_ms);
  velkor_cleanup();
  return status;
}

// Runs until SIGINT or SIGTERM, its normal way to end: exit 0.
int cmd_serve(const options &o, reporter &out) {
  if (velkor_start_server(o.port) != 0) return out.fail(common::why_server_failed(o.port));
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
                          server, o.duration_ms, o.loaded);
}

int cmd_ping(const options &o, reporter &out) {
  const common::host_port server = lan_server(o);
  const std::string peer = where(server);
  cancel_on_signal();
  out.status("checking %s...", peer.c_str());
  if (velkor_check_lan(server.host.c_str(), server.port) != 0) {
    return out.fail(velkor_last_error(), common::kPing);
  }
  out.status("ping %s (%d attempts)...", peer.c_str(), o.count);
  const bool answered = velkor_ping(server.host.c_str(), server.port, o.count) >= 0;
  const bool cut_short = interrupted();
  common::measured_run r = common::from_record(velkor_result_json(), common::kPing,
                                           answered && !cut_short ? common::kPing : 0u, "ping");
  if (cut_short) {
    r.cut_short = true;
    r.code = VELKOR_E_CANCELLED;
  } else if (!answered) {
    r.failed[common::kPing] = r.error = velkor_last_error();
    r.code = velkor_last_error_code();
  }
  return out.finish("velkor ping: " + peer, r);
}

int cmd_download(const options &o, reporter &out) { return transfer(o, out, true); }
int cmd_upload(const options &o, reporter &out) { return transfer(o, out, false); }

}  // namespace velkor::tool
