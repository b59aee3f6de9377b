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
#include "lan_peer.h"
#include "measure.h"
#include "serve_log.h"
#include "signals.h"
#include "velkor.h"

namespace velkor::tool {

using host::json_quoted;

namespace {

using namespace std::chrono_literals;

// The server of a command: HOST, HOST:PORT or [V6]:PORT, with --port
// where the operand names none. A port given both ways must agree.
host::host_port lan_server(const options &o) {
  const std::string &text = o.operands[0];
  host::parsed_address a = host::parse_host_port(text, -1);
  switch (a.fault) {
    case host::address_fault::none:
      if (o.gave("port") && o.port != a.where.port) {
        throw usage_error("the port is given twice: " + std::to_string(a.where.port) + " in '" +
                          text + "' and " + std::to_string(o.port) + " with --port");
      }
      return a.where;
    case host::address_fault::no_port: return {a.where.host, o.port};
    case host::address_fault::bad_port:
      throw usage_error("HOST:PORT takes a port from 1 to 65535, not '" + text + "'");
    case host::address_fault::no_host: break;
  }
  throw usage_error("HOST or HOST:PORT is needed, not '" + text + "'");
}

std::string where(const host::host_port &server) {
  return host::host_port_text(server.host, server.port);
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
      const std::string total = host::seconds_text(duration_ms / 1000.0);
      std::unique_lock lock(mutex_);
      do {
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out_.status("%-9s %s  %4.1f s of %s", what, peer.c_str(), t, total.c_str());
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

// With probes, latency idle and under each transfer is measured beside
// the tests and shown after them.
int report_lan_tests(reporter &out, const std::string &title, const host::host_port &server,
                     int duration_ms, bool probes = false) {
  const std::string peer = where(server);
  std::optional<transfer_progress> progress;
  host::lan_run_hooks hooks;
  hooks.on_step = [&](const char *step) {
    progress.reset();
    if (std::string(step) == "ping") {
      out.status(probes ? "idle latency and ping of %s..." : "ping %s...", peer.c_str());
    } else {
      progress.emplace(out, step, peer, duration_ms);
    }
  };
  hooks.note = [&](const std::string &text) { out.note(text); };
  host::lan_outcome r = host::run_lan_tests(server.host, server.port, duration_ms,
                                            stop_signal().happened, probes, hooks);
  progress.reset();
  if (!r.refused.empty()) return out.fail(r.refused, host::kLan);
  if (r.loaded) out.add_json_member("\"loaded\":" + host::loaded_json(*r.loaded));
  if (r.loaded) out.lead_with(r.loaded->idle.median_ms);
  int status = out.finish(title, r.progress(), velkor_result_json());
  if (r.loaded && !out.json() && r.stopped.empty()) print_loaded(*r.loaded);
  return status;
}

// A quick exchange of the tool's own before the library's tests, so that
// a host that is no velkor server is refused at once and with its cause.
std::string refusal(const host::host_port &server, reporter &out) {
  out.status("checking %s...", where(server).c_str());
  return host::check_lan_peer(server.host, server.port);
}

int transfer(const options &o, reporter &out, bool download) {
  const host::host_port server = lan_server(o);
  const std::string peer = where(server);
  const std::string what = download ? "download" : "upload";
  const host::figure rate = download ? host::kDownload : host::kUpload;
  cancel_on_signal();
  if (std::string why = refusal(server, out); !why.empty()) {
    return out.fail(why, rate | host::kDuration);
  }
  host::transfer_outcome t;
  {
    transfer_progress progress(out, what.c_str(), peer, o.duration_ms);
    t = host::lan_transfer(server.host, server.port, o.duration_ms, download);
  }
  host::run_progress p;
  p.figures = rate | host::kDuration;
  p.phase = what;
  if (interrupted()) {
    p.cut_short = true;
  } else if (t.mbps == 0.0) {
    p.failed[rate] = "the " + what + (download ? " from " : " to ") + peer + " moved no data";
  } else if (!t.failure.empty()) {
    p.failed[rate] = t.failure;
  } else {
    p.measured = p.figures;
  }
  const std::string error = p.failed.empty() ? "" : p.failed.begin()->second;
  return out.finish("velkor " + what + ": " + peer, p, velkor_result_json(), error);
}

}  // namespace

int cmd_selftest(const options &o, reporter &out) {
  cancel_on_signal();
  out.status("starting a LAN test server...");
  int port = start_server_on_free_port();
  if (port < 0) return out.fail_with_library_error(host::kLan);
  int status = report_lan_tests(out, "velkor selftest: LAN test over loopback",
                                {"127.0.0.1", port}, o.duration_ms);
  velkor_cleanup();
  return status;
}

// Runs until SIGINT or SIGTERM, its normal way to end: exit 0.
int cmd_serve(const options &o, reporter &out) {
  if (velkor_start_server(o.port) != 0) return out.fail(host::why_server_failed(o.port));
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
  const host::host_port server = lan_server(o);
  cancel_on_signal();
  return report_lan_tests(out, std::string(o.loaded ? "velkor lan --loaded: " : "velkor lan: ") +
                                   where(server),
                          server, o.duration_ms, o.loaded);
}

int cmd_ping(const options &o, reporter &out) {
  const host::host_port server = lan_server(o);
  const std::string peer = where(server);
  cancel_on_signal();
  if (std::string why = refusal(server, out); !why.empty()) return out.fail(why, host::kPing);
  out.status("ping %s (%d attempts)...", peer.c_str(), o.count);
  const bool answered = velkor_ping(server.host.c_str(), server.port, o.count) >= 0;
  host::run_progress p;
  p.figures = host::kPing;
  p.phase = "ping";
  if (interrupted()) {
    p.cut_short = true;
  } else if (!answered) {
    p.failed[host::kPing] = velkor_last_error();
  } else {
    p.measured = host::kPing;
  }
  return out.finish("velkor ping: " + peer, p, velkor_result_json(),
                    p.failed.empty() ? "" : p.failed.begin()->second);
}

int cmd_download(const options &o, reporter &out) { return transfer(o, out, true); }
int cmd_upload(const options &o, reporter &out) { return transfer(o, out, false); }

}  // namespace velkor::tool
