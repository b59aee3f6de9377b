// velkor: the command-line host of libvelkor. It runs the LAN and internet
// tests through the library's exported functions only, as any host would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velkor.h"

namespace {

constexpr int kDefaultPort = 5203;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// ---- Signals -----------------------------------------------------------------

// SIGINT and SIGTERM are blocked on every thread and taken by one thread of
// their own, so the library's socket calls never see EINTR.
std::atomic<bool> g_interrupted{false};
std::function<void()> g_on_interrupt;  // set before the signal thread starts
sigset_t g_stop_signals;

void block_stop_signals() {
  sigemptyset(&g_stop_signals);
  sigaddset(&g_stop_signals, SIGINT);
  sigaddset(&g_stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &g_stop_signals, nullptr);
}

void start_signal_thread(std::function<void()> on_interrupt) {
  g_on_interrupt = std::move(on_interrupt);
  std::thread([] {
    int sig = 0;
    if (sigwait(&g_stop_signals, &sig) == 0) {
      g_interrupted = true;
      g_on_interrupt();
    }
  }).detach();
}

// ---- Output ------------------------------------------------------------------

bool g_json = false;
const bool g_tty = isatty(STDERR_FILENO) != 0;

void status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void status(const char *fmt, ...) {
  if (!g_tty || g_json) return;
  va_list ap;
  va_start(ap, fmt);
  std::fputs("\r\033[K", stderr);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

void clear_status() {
  if (g_tty && !g_json) std::fputs("\r\033[K", stderr);
}

// The few members of the snapshot the summary shows.
struct snapshot {
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> strings;
};

std::string json_string_at(const char *&p) {
  std::string out;
  for (++p; *p && *p != '"'; ++p) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned code = static_cast<unsigned>(std::strtoul(std::string(p + 1, 4).c_str(), nullptr, 16));
        out += code < 0x20 ? '?' : static_cast<char>(code);
        p += 4;
        break;
      }
      default: out += *p;
    }
  }
  if (*p == '"') ++p;
  return out;
}

snapshot parse_snapshot(const char *json) {
  snapshot s;
  const char *p = json;
  while ((p = std::strchr(p, '"')) != nullptr) {
    std::string key = json_string_at(p);
    if (*p != ':') break;
    ++p;
    if (*p == '"') {
      s.strings[key] = json_string_at(p);
    } else {
      char *end = nullptr;
      s.numbers[key] = std::strtod(p, &end);
      p = end;
    }
  }
  return s;
}

// The summary lines a command shows, in this order.
enum figure : unsigned {
  kPing = 1, kJitter = 2, kDownload = 4, kUpload = 8, kDuration = 16,
  kLan = kPing | kDownload | kUpload | kDuration,
  kInternet = kLan | kJitter,
};

void print_summary(const char *title, unsigned figures) {
  const char *json = velkor_result_json();
  if (g_json) {
    std::printf("%s\n", json);
    return;
  }
  snapshot s = parse_snapshot(json);
  std::printf("%s\n", title);
  if (figures & kPing) std::printf("  %-10s %10.3f ms\n", "ping", s.numbers["ping_ms"]);
  if (figures & kJitter) std::printf("  %-10s %10.3f ms\n", "jitter", s.numbers["jitter_ms"]);
  if (figures & kDownload) {
    std::printf("  %-10s %10.2f Mbit/s\n", "download", s.numbers["download_mbps"]);
  }
  if (figures & kUpload) std::printf("  %-10s %10.2f Mbit/s\n", "upload", s.numbers["upload_mbps"]);
  if (figures & kDuration) {
    std::printf("  %-10s %10.0f ms\n", "duration", s.numbers["duration_ms"]);
  }
  std::printf("  %-10s %s\n", "server", s.strings["server"].c_str());
}

int fail() {
  clear_status();
  if (g_interrupted) return kExitInterrupted;
  std::fprintf(stderr, "velkor: %s\n", velkor_last_error());
  return kExitFailed;
}

int finish(int rc, const char *title, unsigned figures) {
  clear_status();
  if (g_interrupted) return kExitInterrupted;
  if (rc != 0) return fail();
  print_summary(title, figures);
  return 0;
}

// ---- Arguments ---------------------------------------------------------------

struct options {
  std::vector<std::string> positional;
  int port = kDefaultPort;
  int duration_ms = 2000;
  int count = 5;
  bool events = false;
  bool loaded = false;
  bool help = false;
};

struct usage_error {
  std::string message;
};

int parse_int(const std::string &flag, const char *text, int lo, int hi) {
  char *end = nullptr;
  long v = text ? std::strtol(text, &end, 10) : 0;
  if (!text || *text == '\0' || *end != '\0' || v < lo || v > hi) {
    throw usage_error{flag + " takes a whole number from " + std::to_string(lo) + " to " +
                      std::to_string(hi)};
  }
  return static_cast<int>(v);
}

// Flags a command accepts, as a string of their names.
options parse(int argc, char **argv, const std::vector<std::string> &allowed) {
  options o;
  auto allows = [&](const std::string &f) {
    return std::find(allowed.begin(), allowed.end(), f) != allowed.end();
  };
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a.rfind("--", 0) == 0 && !allows(a)) {
      throw usage_error{"unknown option " + a};
    } else if (a == "--json") {
      g_json = true;
    } else if (a == "--events") {
      o.events = true;
    } else if (a == "--loaded") {
      o.loaded = true;
    } else if (a == "--port") {
      o.port = parse_int(a, i + 1 < argc ? argv[++i] : nullptr, 1, 65535);
    } else if (a == "--duration") {
      o.duration_ms = parse_int(a, i + 1 < argc ? argv[++i] : nullptr, 1, 3600000);
    } else if (a == "--count") {
      o.count = parse_int(a, i + 1 < argc ? argv[++i] : nullptr, 1, 100000);
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

// ---- Commands ----------------------------------------------------------------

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

int cmd_selftest(const options &o) {
  start_signal_thread(velkor_cancel);
  status("starting a LAN test server...");
  int port = start_server_on_free_port();
  if (port < 0) return fail();
  status("LAN test over loopback (ping, then %d ms down and %d ms up)...", o.duration_ms,
         o.duration_ms);
  int rc = velkor_run_all("127.0.0.1", port, o.duration_ms);
  velkor_stop_server();
  int exit_code = finish(rc, "velkor selftest: LAN test over loopback", kLan);
  velkor_cleanup();
  return exit_code;
}

int cmd_serve(const options &o) {
  if (velkor_start_server(o.port) != 0) return fail();
  if (!g_json) {
    std::printf("velkor: LAN test server listening on port %d (Ctrl-C stops it)\n", o.port);
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&g_stop_signals, &sig);
  velkor_cleanup();
  return 0;
}

std::string target(const std::string &host, int port) {
  return host + ":" + std::to_string(port);
}

int cmd_single(const std::string &what, const options &o) {
  if (o.positional.size() != 1) throw usage_error{what + " takes one HOST"};
  const std::string &host = o.positional[0];
  start_signal_thread(velkor_cancel);
  double result = 0;
  unsigned figures = kDuration;
  if (what == "ping") {
    figures = kPing;
    status("ping %s (%d attempts)...", target(host, o.port).c_str(), o.count);
    result = velkor_ping(host.c_str(), o.port, o.count);
  } else if (what == "download") {
    status("download from %s for %d ms...", target(host, o.port).c_str(), o.duration_ms);
    figures |= kDownload;
    result = velkor_download(host.c_str(), o.port, o.duration_ms);
  } else {
    status("upload to %s for %d ms...", target(host, o.port).c_str(), o.duration_ms);
    figures |= kUpload;
    result = velkor_upload(host.c_str(), o.port, o.duration_ms);
  }
  return finish(result < 0 ? -1 : 0, ("velkor " + what + ": " + target(host, o.port)).c_str(),
                figures);
}

// ---- Latency under load --------------------------------------------------------

struct latency {
  double median = 0;
  double worst = 0;
  std::size_t samples = 0;
};

latency summarise(std::vector<double> v) {
  latency l;
  l.samples = v.size();
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  l.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  l.worst = v.back();
  return l;
}

// Pings one at a time on a thread of its own while the caller's transfer
// runs. Each velkor_ping clears the cancel flag when it starts, so the
// pinger must be stopped before a cancellation is asked for.
class pinger {
 public:
  pinger(std::string host, int port) : host_(std::move(host)), port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~pinger() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  void run() {
    while (!stop_) {
      double ms = velkor_ping(host_.c_str(), port_, 1);
      if (ms >= 0) {
        std::lock_guard lock(mutex_);
        samples_.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string host_;
  int port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> samples_;
  std::thread thread_;
};

std::mutex g_pinger_mutex;
pinger *g_active_pinger = nullptr;

void cancel_after_stopping_pinger() {
  {
    std::lock_guard lock(g_pinger_mutex);
    if (g_active_pinger) g_active_pinger->stop();
  }
  velkor_cancel();
}

struct loaded_result {
  double mbps = -1;
  latency lat;
};

loaded_result transfer_under_load(const std::string &host, const options &o, bool download) {
  loaded_result r;
  pinger p(host, o.port);
  {
    std::lock_guard lock(g_pinger_mutex);
    g_active_pinger = &p;
  }
  r.mbps = download ? velkor_download(host.c_str(), o.port, o.duration_ms)
                    : velkor_upload(host.c_str(), o.port, o.duration_ms);
  {
    std::lock_guard lock(g_pinger_mutex);
    g_active_pinger = nullptr;
  }
  p.stop();
  r.lat = summarise(p.samples());
  return r;
}

int cmd_lan_loaded(const std::string &host, const options &o) {
  start_signal_thread(cancel_after_stopping_pinger);
  status("idle latency to %s...", target(host, o.port).c_str());
  std::vector<double> idle_samples;
  for (int i = 0; i < 10 && !g_interrupted; ++i) {
    double ms = velkor_ping(host.c_str(), o.port, 1);
    if (ms >= 0) idle_samples.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (g_interrupted) return kExitInterrupted;
  if (idle_samples.empty()) return fail();
  latency idle = summarise(idle_samples);
  status("download for %d ms, pinging alongside...", o.duration_ms);
  loaded_result down = transfer_under_load(host, o, true);
  if (g_interrupted) return kExitInterrupted;
  status("upload for %d ms, pinging alongside...", o.duration_ms);
  loaded_result up = transfer_under_load(host, o, false);
  clear_status();
  if (g_interrupted) return kExitInterrupted;
  if (down.mbps < 0 && up.mbps < 0) return fail();

  if (g_json) {
    std::printf(
        "{\"server\":\"%s\",\"idle\":{\"median_ms\":%.3f,\"worst_ms\":%.3f},"
        "\"download\":{\"mbps\":%.3f,\"median_ms\":%.3f,\"worst_ms\":%.3f},"
        "\"upload\":{\"mbps\":%.3f,\"median_ms\":%.3f,\"worst_ms\":%.3f}}\n",
        target(host, o.port).c_str(), idle.median, idle.worst, down.mbps, down.lat.median,
        down.lat.worst, up.mbps, up.lat.median, up.lat.worst);
    return 0;
  }
  std::printf("velkor lan --loaded: %s\n", target(host, o.port).c_str());
  std::printf("  %-10s %17s %12s %12s\n", "", "rate", "median", "worst");
  std::printf("  %-10s %17s %9.3f ms %9.3f ms\n", "idle", "", idle.median, idle.worst);
  std::printf("  %-10s %10.2f Mbit/s %9.3f ms %9.3f ms\n", "download", down.mbps,
              down.lat.median, down.lat.worst);
  std::printf("  %-10s %10.2f Mbit/s %9.3f ms %9.3f ms\n", "upload", up.mbps, up.lat.median,
              up.lat.worst);
  std::printf("  latency figures include connection set-up, like the idle ping\n");
  return 0;
}

int cmd_lan(const options &o) {
  if (o.positional.size() != 1) throw usage_error{"lan takes one HOST"};
  const std::string &host = o.positional[0];
  if (o.loaded) return cmd_lan_loaded(host, o);
  start_signal_thread(velkor_cancel);
  status("LAN test against %s (ping, then %d ms down and %d ms up)...",
         target(host, o.port).c_str(), o.duration_ms, o.duration_ms);
  int rc = velkor_run_all(host.c_str(), o.port, o.duration_ms);
  return finish(rc, ("velkor lan: " + target(host, o.port)).c_str(), kLan);
}

// ---- Internet test ---------------------------------------------------------------

bool g_print_events = false;
std::chrono::steady_clock::time_point g_run_start;

void internet_tick(const char *phase, int percent, double value) noexcept {
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_run_start).count();
  if (g_print_events) {
    std::printf("{\"phase\":\"%s\",\"percent\":%d,\"value\":%.6f,\"t\":%.3f}\n", phase, percent,
                value, t);
    std::fflush(stdout);
  }
  const char *unit = std::strcmp(phase, "ping") == 0 ? "ms" : "Mbit/s";
  status("%-9s %3d%%  %10.2f %s", phase, percent, value, unit);
}

int cmd_internet(const options &o) {
  if (o.positional.size() != 1) throw usage_error{"internet takes one base URL"};
  start_signal_thread(velkor_cancel);
  g_print_events = o.events;
  g_run_start = std::chrono::steady_clock::now();
  velkor_set_tick(internet_tick);
  status("internet test against %s...", o.positional[0].c_str());
  int rc = velkor_internet_run(o.positional[0].c_str());
  velkor_set_tick(nullptr);
  if (o.events && rc == 0 && !g_json) {
    clear_status();
    return 0;  // the events are the output; the last one carries the result
  }
  return finish(rc, ("velkor internet: " + o.positional[0]).c_str(), kInternet);
}

// ---- Help ------------------------------------------------------------------------

const std::map<std::string, std::string> kHelp = {
    {"", "usage: velkor COMMAND [options]\n"
         "\n"
         "Network performance tests, through libvelkor.\n"
         "\n"
         "commands:\n"
         "  selftest    LAN test against a server started in this process\n"
         "  serve       run a LAN test server until Ctrl-C\n"
         "  lan         ping, download and upload against a LAN test server\n"
         "  ping        LAN ping only\n"
         "  download    LAN download only\n"
         "  upload      LAN upload only\n"
         "  internet    internet test against a web server's base URL\n"
         "\n"
         "Run 'velkor COMMAND --help' for a command's options; --version prints the version.\n"
         "Exit status: 0 success, 1 test failed, 2 usage error, 130 interrupted.\n"},
    {"selftest", "usage: velkor selftest [--duration MS] [--json]\n"
                 "  Starts a LAN test server on a free port, runs the full LAN test against it\n"
                 "  over loopback and stops the server. Needs no second machine.\n"
                 "  --duration MS   length of the download and of the upload (default 2000)\n"
                 "  --json          print only the result snapshot\n"},
    {"serve", "usage: velkor serve [--port N]\n"
              "  Runs a LAN test server on every IPv4 address until SIGINT or SIGTERM.\n"
              "  --port N        TCP port (default 5203)\n"},
    {"lan", "usage: velkor lan HOST [--port N] [--duration MS] [--loaded] [--json]\n"
            "  Ping, download and upload against a LAN test server ('velkor serve').\n"
            "  --port N        the server's port (default 5203)\n"
            "  --duration MS   length of the download and of the upload (default 2000)\n"
            "  --loaded        also measure latency while each transfer runs\n"
            "  --json          print only the results as JSON\n"},
    {"ping", "usage: velkor ping HOST [--port N] [--count N] [--json]\n"
             "  Mean round trip over N connections (default 5).\n"},
    {"download", "usage: velkor download HOST [--port N] [--duration MS] [--json]\n"
                 "  Download rate from a LAN test server.\n"},
    {"upload", "usage: velkor upload HOST [--port N] [--duration MS] [--json]\n"
               "  Upload rate to a LAN test server.\n"},
    {"internet", "usage: velkor internet URL [--events] [--json]\n"
                 "  Latency, jitter, download and upload against a web server offering\n"
                 "  URL/empty and URL/garbage (see scripts/web-server).\n"
                 "  --events        print every progress event as a JSON line\n"
                 "  --json          print only the result snapshot\n"},
};

const std::map<std::string, std::vector<std::string>> kFlags = {
    {"selftest", {"--duration", "--json"}},
    {"serve", {"--port", "--json"}},
    {"lan", {"--port", "--duration", "--loaded", "--json"}},
    {"ping", {"--port", "--count", "--json"}},
    {"download", {"--port", "--duration", "--json"}},
    {"upload", {"--port", "--duration", "--json"}},
    {"internet", {"--events", "--json"}},
};

int run(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp.at("").c_str(), argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : 0;
  }
  std::string command = argv[1];
  if (command == "--version") {
    std::printf("velkor %s\n", velkor_version());
    return 0;
  }
  auto flags = kFlags.find(command);
  if (flags == kFlags.end()) throw usage_error{"unknown command '" + command + "'"};
  options o = parse(argc - 2, argv + 2, flags->second);
  if (o.help) {
    std::fputs(kHelp.at(command).c_str(), stdout);
    return 0;
  }
  if (command == "selftest") {
    if (!o.positional.empty()) throw usage_error{"selftest takes no HOST"};
    return cmd_selftest(o);
  }
  if (command == "serve") {
    if (!o.positional.empty()) throw usage_error{"serve takes no HOST"};
    return cmd_serve(o);
  }
  if (command == "lan") return cmd_lan(o);
  if (command == "internet") return cmd_internet(o);
  return cmd_single(command, o);
}

}  // namespace

int main(int argc, char **argv) {
  block_stop_signals();
  try {
    return run(argc, argv);
  } catch (const usage_error &e) {
    std::fprintf(stderr, "velkor: %s\nRun 'velkor --help' for usage.\n", e.message.c_str());
    return kExitUsage;
  }
}
