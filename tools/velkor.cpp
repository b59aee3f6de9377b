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

#include "endpoints.h"
#include "velkor.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultPort = 5203;
constexpr int kLanPings = 5;
constexpr std::size_t kMaxBaseUrl = 255;  // the library keeps no more
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// ---- Signals -----------------------------------------------------------------

// SIGINT and SIGTERM are blocked on every thread and taken by one thread of
// their own, so the library's socket calls never see EINTR.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_stop_signal{0};
std::function<void()> g_on_interrupt;  // set before the signal thread starts
sigset_t g_stop_signals;

// 128 + the signal, as shells report it: 130 for SIGINT, 143 for SIGTERM.
int interrupted_exit() { return 128 + g_stop_signal.load(); }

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
    if (sigwait(&g_stop_signals, &sig) != 0) return;
    g_stop_signal = sig;
    g_interrupted = true;
    g_on_interrupt();
    // Every test clears the cancel flag when it starts, so one that was
    // just starting would miss a single cancel: ask until the process ends.
    for (;;) {
      velkor_cancel();
      std::this_thread::sleep_for(10ms);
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

// ---- JSON ------------------------------------------------------------------------

std::string json_quoted(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A JSON object with members of the tool's own around the given object's:
// front before them, back after; each a comma-separated list of members.
std::string json_with(const std::string &object, const std::string &front,
                      const std::string &back) {
  std::string inner = object.size() >= 2 ? object.substr(1, object.size() - 2) : "";
  std::string out = "{" + front;
  if (!front.empty() && !inner.empty()) out += ",";
  out += inner;
  if (!back.empty() && (!front.empty() || !inner.empty())) out += ",";
  return out + back + "}";
}

// Members every JSON object of this run carries at its end, such as the
// proxy that carried an internet run.
std::string g_json_tail;

void print_json(const std::string &object, const std::string &front = "") {
  std::printf("%s\n", json_with(object, front, g_json_tail).c_str());
  std::fflush(stdout);
}

// ---- Summary -----------------------------------------------------------------------

// The summary lines a command shows, in this order.
enum figure : unsigned {
  kPing = 1, kJitter = 2, kDownload = 4, kUpload = 8, kDuration = 16,
  kLan = kPing | kDownload | kUpload | kDuration,
  kInternet = kLan | kJitter,
};

// Why a figure is missing from a summary, by figure.
using failures = std::map<figure, std::string>;

std::string joined(const failures &failed) {
  std::string out;
  const char *names[] = {"ping", "jitter", "download", "upload", "duration"};
  for (const auto &[which, why] : failed) {
    if (!out.empty()) out += "; ";
    out += std::string(names[__builtin_ctz(which)]) + " failed: " + why;
  }
  return out;
}

void print_summary(const char *title, unsigned figures, const failures &failed = {}) {
  const char *json = velkor_result_json();
  if (g_json) {
    print_json(json, failed.empty() ? "" : "\"error\":" + json_quoted(joined(failed)));
    return;
  }
  snapshot s = parse_snapshot(json);
  auto line = [&](figure f, const char *label, const char *format, double value) {
    if (!(figures & f)) return;
    auto why = failed.find(f);
    if (why != failed.end()) {
      std::printf("  %-10s failed: %s\n", label, why->second.c_str());
    } else {
      std::printf("  %-10s ", label);
      std::printf(format, value);
      std::printf("\n");
    }
  };
  std::printf("%s\n", title);
  line(kPing, "ping", "%10.3f ms", s.numbers["ping_ms"]);
  line(kJitter, "jitter", "%10.3f ms", s.numbers["jitter_ms"]);
  line(kDownload, "download", "%10.2f Mbit/s", s.numbers["download_mbps"]);
  line(kUpload, "upload", "%10.2f Mbit/s", s.numbers["upload_mbps"]);
  line(kDuration, "duration", "%10.0f ms", s.numbers["duration_ms"]);
  std::printf("  %-10s %s\n", "server", s.strings["server"].c_str());
}

// Ends a command that failed: the message on stderr and, under --json, one
// object on stdout with an "error" member and the snapshot as far as it
// got. After a signal the run was cancelled, which is what it says.
int fail(const std::string &message) {
  clear_status();
  std::string why = g_interrupted ? std::string("Interrupted by ") + strsignal(g_stop_signal)
                                  : message;
  if (g_json) print_json(velkor_result_json(), "\"error\":" + json_quoted(why));
  if (!g_interrupted) std::fprintf(stderr, "velkor: %s\n", why.c_str());
  return g_interrupted ? interrupted_exit() : kExitFailed;
}

int fail() { return fail(velkor_last_error()); }

// A transfer figure, checked: -1 is the library's failure, and a transfer
// that moved nothing measured nothing.
void check_transfer(double rate, figure which, failures &failed) {
  if (rate < 0) {
    failed[which] = velkor_last_error();
  } else if (rate == 0.0) {
    failed[which] = "no data moved";
  }
}

// Prints a summary whose failed figures say why; exit 1 if any failed.
int report(const char *title, unsigned figures, const failures &failed = {}) {
  clear_status();
  if (g_interrupted) return fail("");
  print_summary(title, figures, failed);
  return failed.empty() ? 0 : kExitFailed;
}

// ---- Arguments ---------------------------------------------------------------

struct options {
  std::vector<std::string> positional;
  int port = kDefaultPort;
  int duration_ms = 2000;
  int count = 5;
  bool events = false;
  bool loaded = false;
  bool no_proxy = false;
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
    } else if (a == "--no-proxy") {
      o.no_proxy = true;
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

std::string target(const std::string &host, int port) {
  return host + ":" + std::to_string(port);
}

// Ping first: a velkor server always answers it, so a host that does not
// is not one, and the transfers are not tried. Then each transfer on its
// own, so that each failure is told apart.
int run_lan_tests(const std::string &title, const std::string &host, int port, int duration_ms) {
  const std::string where = target(host, port);
  status("ping %s...", where.c_str());
  double ping = velkor_ping(host.c_str(), port, kLanPings);
  if (g_interrupted) return fail("");
  if (ping < 0) {
    return fail(where + " did not answer as a velkor server (" + velkor_last_error() + ")");
  }
  failures failed;
  status("download from %s for %d ms...", where.c_str(), duration_ms);
  check_transfer(velkor_download(host.c_str(), port, duration_ms), kDownload, failed);
  if (g_interrupted) return fail("");
  status("upload to %s for %d ms...", where.c_str(), duration_ms);
  check_transfer(velkor_upload(host.c_str(), port, duration_ms), kUpload, failed);
  return report(title.c_str(), kLan, failed);
}

int cmd_selftest(const options &o) {
  start_signal_thread(velkor_cancel);
  status("starting a LAN test server...");
  int port = start_server_on_free_port();
  if (port < 0) return fail();
  int exit_code = run_lan_tests("velkor selftest: LAN test over loopback", "127.0.0.1", port,
                                o.duration_ms);
  velkor_cleanup();
  return exit_code;
}

// Runs until SIGINT or SIGTERM, its normal way to end: exit 0.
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

int cmd_single(const std::string &what, const options &o) {
  if (o.positional.size() != 1) throw usage_error{what + " takes one HOST"};
  const std::string &host = o.positional[0];
  const std::string where = target(host, o.port);
  const std::string title = "velkor " + what + ": " + where;
  start_signal_thread(velkor_cancel);
  if (what == "ping") {
    status("ping %s (%d attempts)...", where.c_str(), o.count);
    double ms = velkor_ping(host.c_str(), o.port, o.count);
    if (ms < 0) return fail();
    return report(title.c_str(), kPing);
  }
  bool download = what == "download";
  status("%s %s %s for %d ms...", what.c_str(), download ? "from" : "to", where.c_str(),
         o.duration_ms);
  double rate = download ? velkor_download(host.c_str(), o.port, o.duration_ms)
                         : velkor_upload(host.c_str(), o.port, o.duration_ms);
  if (g_interrupted) return fail("");
  if (rate < 0) return fail();
  if (rate == 0.0) {
    return fail("the " + what + (download ? " from " : " to ") + where + " moved no data");
  }
  return report(title.c_str(), kDuration | (download ? kDownload : kUpload));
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

std::string loaded_json(const char *name, const loaded_result &r, const std::string &error) {
  char figures[160];
  std::snprintf(figures, sizeof figures, "\"median_ms\":%.3f,\"worst_ms\":%.3f", r.lat.median,
                r.lat.worst);
  if (!error.empty()) return json_quoted(name) + ":{\"error\":" + json_quoted(error) + "}";
  char rate[64];
  std::snprintf(rate, sizeof rate, "\"mbps\":%.3f,", r.mbps);
  return json_quoted(name) + ":{" + rate + figures + "}";
}

void print_loaded_line(const char *name, const loaded_result &r, const std::string &error) {
  if (!error.empty()) {
    std::printf("  %-10s failed: %s\n", name, error.c_str());
  } else {
    std::printf("  %-10s %10.2f Mbit/s %9.3f ms %9.3f ms\n", name, r.mbps, r.lat.median,
                r.lat.worst);
  }
}

int cmd_lan_loaded(const std::string &host, const options &o) {
  const std::string where = target(host, o.port);
  start_signal_thread(cancel_after_stopping_pinger);
  status("idle latency to %s...", where.c_str());
  std::vector<double> idle_samples;
  for (int i = 0; i < 10 && !g_interrupted; ++i) {
    double ms = velkor_ping(host.c_str(), o.port, 1);
    if (ms >= 0) idle_samples.push_back(ms);
    std::this_thread::sleep_for(20ms);
  }
  if (g_interrupted) return fail("");
  if (idle_samples.empty()) {
    return fail(where + " did not answer as a velkor server (" + velkor_last_error() + ")");
  }
  latency idle = summarise(idle_samples);
  status("download for %d ms, pinging alongside...", o.duration_ms);
  loaded_result down = transfer_under_load(host, o, true);
  if (g_interrupted) return fail("");
  status("upload for %d ms, pinging alongside...", o.duration_ms);
  loaded_result up = transfer_under_load(host, o, false);
  clear_status();
  if (g_interrupted) return fail("");
  failures failed;
  check_transfer(down.mbps, kDownload, failed);
  check_transfer(up.mbps, kUpload, failed);
  const std::string down_error = failed.count(kDownload) ? failed[kDownload] : "";
  const std::string up_error = failed.count(kUpload) ? failed[kUpload] : "";

  if (g_json) {
    char idle_figures[96];
    std::snprintf(idle_figures, sizeof idle_figures, "{\"median_ms\":%.3f,\"worst_ms\":%.3f}",
                  idle.median, idle.worst);
    std::string members = "\"server\":" + json_quoted(where) + ",\"idle\":" + idle_figures + "," +
                          loaded_json("download", down, down_error) + "," +
                          loaded_json("upload", up, up_error);
    print_json("{" + members + "}",
               failed.empty() ? "" : "\"error\":" + json_quoted(joined(failed)));
    return failed.empty() ? 0 : kExitFailed;
  }
  std::printf("velkor lan --loaded: %s\n", where.c_str());
  std::printf("  %-10s %17s %12s %12s\n", "", "rate", "median", "worst");
  std::printf("  %-10s %17s %9.3f ms %9.3f ms\n", "idle", "", idle.median, idle.worst);
  print_loaded_line("download", down, down_error);
  print_loaded_line("upload", up, up_error);
  std::printf("  latency figures include connection set-up, like the idle ping\n");
  return failed.empty() ? 0 : kExitFailed;
}

int cmd_lan(const options &o) {
  if (o.positional.size() != 1) throw usage_error{"lan takes one HOST"};
  const std::string &host = o.positional[0];
  if (o.loaded) return cmd_lan_loaded(host, o);
  start_signal_thread(velkor_cancel);
  return run_lan_tests("velkor lan: " + target(host, o.port), host, o.port, o.duration_ms);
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

// The base URL as the library will use it: without its trailing slashes.
std::string base_url_of(const std::string &url) {
  if (url.empty()) throw usage_error{"internet takes a base URL, not an empty text"};
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) throw usage_error{"internet takes a base URL such as http://HOST:8080"};
  if (base.size() > kMaxBaseUrl) {
    throw usage_error{"the base URL is longer than " + std::to_string(kMaxBaseUrl) + " bytes"};
  }
  return base;
}

// The endpoints are checked first: a base URL that is not a speed-test
// server is refused before any measurement traffic is sent.
int cmd_internet(const options &o) {
  if (o.positional.size() != 1) throw usage_error{"internet takes one base URL"};
  const std::string base = base_url_of(o.positional[0]);
  if (o.no_proxy) velkor::tool::forget_proxy_environment();
  start_signal_thread(velkor_cancel);
  velkor_init();
  status("checking %s/empty and %s/garbage...", base.c_str(), base.c_str());
  velkor::tool::endpoint_check check = velkor::tool::check_endpoints(base, g_interrupted);
  if (!check.proxy.empty()) {
    clear_status();
    std::fprintf(stderr, "velkor: the run goes through the proxy %s (from %s); --no-proxy goes direct\n",
                 check.proxy.c_str(), check.proxy_variable.c_str());
    g_json_tail = "\"proxy\":" + json_quoted(check.proxy);
  }
  if (check.interrupted) return fail("");
  if (!check.error.empty()) return fail(check.error);

  g_print_events = o.events;
  g_run_start = std::chrono::steady_clock::now();
  velkor_set_tick(internet_tick);
  status("internet test against %s...", base.c_str());
  int rc = velkor_internet_run(base.c_str());
  velkor_set_tick(nullptr);
  if (g_interrupted) return fail("");
  if (rc != 0) return fail();
  snapshot s = parse_snapshot(velkor_result_json());
  if (s.numbers["download_mbps"] == 0.0) {
    return fail("the download from " + base + "/garbage moved no data");
  }
  if (s.numbers["upload_mbps"] == 0.0) {
    return fail("the upload to " + base + "/empty moved no data");
  }
  if (o.events && !g_json) {
    clear_status();
    return 0;  // the events are the output; the last one carries the result
  }
  return report(("velkor internet: " + base).c_str(), kInternet);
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
         "Exit status: 0 success, 1 test failed, 2 usage error, 130 interrupted by\n"
         "SIGINT, 143 by SIGTERM.\n"},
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
    {"internet", "usage: velkor internet URL [--events] [--json] [--no-proxy]\n"
                 "  Latency, jitter, download and upload against a web server offering\n"
                 "  URL/empty and URL/garbage (see scripts/web-server). The endpoints are\n"
                 "  checked first; a URL that does not offer them is refused.\n"
                 "  --events        print every progress event as a JSON line\n"
                 "  --json          print only the result snapshot\n"
                 "  --no-proxy      go direct, whatever http_proxy, https_proxy or ALL_PROXY say\n"},
};

const std::map<std::string, std::vector<std::string>> kFlags = {
    {"selftest", {"--duration", "--json"}},
    {"serve", {"--port", "--json"}},
    {"lan", {"--port", "--duration", "--loaded", "--json"}},
    {"ping", {"--port", "--count", "--json"}},
    {"download", {"--port", "--duration", "--json"}},
    {"upload", {"--port", "--duration", "--json"}},
    {"internet", {"--events", "--json", "--no-proxy"}},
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
