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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <optional>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "endpoints.h"
#include "measure.h"
#include "monitor/runner.h"
#include "monitor/schedule.h"
#include "monitor/store.h"
#include "monitor/web.h"
#include "output.h"
#include "velkor.h"

namespace velkor::tool {

namespace {

using namespace std::chrono_literals;

constexpr int kExitUsage = 2;

// ---- Signals -----------------------------------------------------------------

// SIGINT and SIGTERM are blocked on every thread and taken by one thread of
// their own, so the library's socket calls never see them. Signals are
// process-wide, and so is this.
interruption g_interruption;
sigset_t g_stop_signals;

void block_stop_signals() {
  sigemptyset(&g_stop_signals);
  sigaddset(&g_stop_signals, SIGINT);
  sigaddset(&g_stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &g_stop_signals, nullptr);
}

bool interrupted() { return g_interruption.happened.load(); }

// On the first signal: on_interrupt, then a cancel every 10 ms until the
// process ends. Every test clears the cancel flag when it starts, so one
// that was just starting would miss a single cancel.
void cancel_on_signal(std::function<void()> on_interrupt = {}) {
  std::thread([on_interrupt = std::move(on_interrupt)] {
    int sig = 0;
    if (sigwait(&g_stop_signals, &sig) != 0) return;
    g_interruption.signal = sig;
    g_interruption.happened = true;
    if (on_interrupt) on_interrupt();
    for (;;) {
      velkor_cancel();
      std::this_thread::sleep_for(10ms);
    }
  }).detach();
}

// ---- LAN tests ---------------------------------------------------------------------

std::string target(const std::string &host, int port) {
  return host + ":" + std::to_string(port);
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

int report_lan_tests(reporter &out, const std::string &title, const std::string &host, int port,
                  int duration_ms) {
  const std::string where = target(host, port);
  lan_outcome r = run_lan_tests(host, port, duration_ms, [&](const char *step) {
    if (interrupted()) return false;
    out.status("%s with %s...", step, where.c_str());
    return true;
  });
  if (r.stopped || interrupted()) return out.interrupted();
  if (!r.refused.empty()) return out.fail(r.refused);
  return out.report(title, kLan, r.failed);
}

int cmd_selftest(const options &o, reporter &out) {
  cancel_on_signal();
  out.status("starting a LAN test server...");
  int port = start_server_on_free_port();
  if (port < 0) return out.fail_with_library_error();
  int status = report_lan_tests(out, "velkor selftest: LAN test over loopback", "127.0.0.1", port,
                             o.duration_ms);
  velkor_cleanup();
  return status;
}

// Runs until SIGINT or SIGTERM, its normal way to end: exit 0.
int cmd_serve(const options &o, reporter &out) {
  if (velkor_start_server(o.port) != 0) return out.fail_with_library_error();
  if (!out.json()) {
    std::printf("velkor: LAN test server listening on port %d (Ctrl-C stops it)\n", o.port);
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&g_stop_signals, &sig);
  velkor_cleanup();
  return 0;
}

int cmd_ping(const options &o, reporter &out) {
  const std::string &host = o.operands[0];
  const std::string where = target(host, o.port);
  cancel_on_signal();
  out.status("ping %s (%d attempts)...", where.c_str(), o.count);
  if (velkor_ping(host.c_str(), o.port, o.count) < 0) return out.fail_with_library_error();
  return out.report("velkor ping: " + where, kPing);
}

int transfer(const options &o, reporter &out, bool download) {
  const std::string &host = o.operands[0];
  const std::string where = target(host, o.port);
  const std::string what = download ? "download" : "upload";
  const std::string way = what + (download ? " from " : " to ") + where;
  cancel_on_signal();
  out.status("%s for %d ms...", way.c_str(), o.duration_ms);
  double rate = download ? velkor_download(host.c_str(), o.port, o.duration_ms)
                         : velkor_upload(host.c_str(), o.port, o.duration_ms);
  if (interrupted()) return out.interrupted();
  if (rate < 0) return out.fail_with_library_error();
  if (rate == 0.0) return out.fail("the " + way + " moved no data");
  return out.report("velkor " + what + ": " + where, kDuration | (download ? kDownload : kUpload));
}

int cmd_download(const options &o, reporter &out) { return transfer(o, out, true); }
int cmd_upload(const options &o, reporter &out) { return transfer(o, out, false); }

// ---- Latency under load --------------------------------------------------------

struct latency {
  double median = 0;
  double worst = 0;
};

latency summarise(std::vector<double> v) {
  latency l;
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
  pinger(const pinger &) = delete;
  pinger &operator=(const pinger &) = delete;
  void stop() {
    stop_ = true;
    std::lock_guard lock(join_mutex_);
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
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string host_;
  int port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::mutex join_mutex_;  // the signal thread may stop it too
  std::vector<double> samples_;
  std::thread thread_;
};

// The pinger of the transfer under way, for the signal thread to stop.
std::mutex g_pinger_mutex;
pinger *g_active_pinger = nullptr;

void stop_active_pinger() {
  std::lock_guard lock(g_pinger_mutex);
  if (g_active_pinger) g_active_pinger->stop();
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

std::string latency_members(const latency &l) {
  char text[96];
  std::snprintf(text, sizeof text, "\"median_ms\":%.3f,\"worst_ms\":%.3f", l.median, l.worst);
  return text;
}

std::string loaded_json(const char *name, const loaded_result &r, const failures &failed,
                        figure which) {
  auto why = failed.find(which);
  if (why != failed.end()) return json_quoted(name) + ":{\"error\":" + json_quoted(why->second) + "}";
  char rate[48];
  std::snprintf(rate, sizeof rate, "\"mbps\":%.3f,", r.mbps);
  return json_quoted(name) + ":{" + rate + latency_members(r.lat) + "}";
}

void print_loaded_line(const char *name, const loaded_result &r, const failures &failed,
                       figure which) {
  auto why = failed.find(which);
  if (why != failed.end()) {
    std::printf("  %-10s failed: %s\n", name, why->second.c_str());
  } else {
    std::printf("  %-10s %10.2f Mbit/s %9.3f ms %9.3f ms\n", name, r.mbps, r.lat.median,
                r.lat.worst);
  }
}

int lan_loaded(const options &o, reporter &out) {
  const std::string &host = o.operands[0];
  const std::string where = target(host, o.port);
  cancel_on_signal(stop_active_pinger);
  out.status("idle latency to %s...", where.c_str());
  std::vector<double> idle_samples;
  for (int i = 0; i < 10 && !interrupted(); ++i) {
    double ms = velkor_ping(host.c_str(), o.port, 1);
    if (ms >= 0) idle_samples.push_back(ms);
    std::this_thread::sleep_for(20ms);
  }
  if (interrupted()) return out.interrupted();
  if (idle_samples.empty()) {
    return out.fail(where + " did not answer as a velkor server (" + velkor_last_error() + ")");
  }
  latency idle = summarise(idle_samples);
  out.status("download for %d ms, pinging alongside...", o.duration_ms);
  loaded_result down = transfer_under_load(host, o, true);
  if (interrupted()) return out.interrupted();
  out.status("upload for %d ms, pinging alongside...", o.duration_ms);
  loaded_result up = transfer_under_load(host, o, false);
  out.clear_status();
  if (interrupted()) return out.interrupted();
  failures failed;
  check_transfer(down.mbps, kDownload, failed);
  check_transfer(up.mbps, kUpload, failed);
  const int status = failed.empty() ? 0 : 1;

  if (out.json()) {
    std::string members = "\"server\":" + json_quoted(where) + ",\"idle\":{" +
                          latency_members(idle) + "}," +
                          loaded_json("download", down, failed, kDownload) + "," +
                          loaded_json("upload", up, failed, kUpload);
    out.print_json("{" + members + "}",
                   failed.empty() ? "" : "\"error\":" + json_quoted(joined(failed)));
    return status;
  }
  std::printf("velkor lan --loaded: %s\n", where.c_str());
  std::printf("  %-10s %17s %12s %12s\n", "", "rate", "median", "worst");
  std::printf("  %-10s %17s %9.3f ms %9.3f ms\n", "idle", "", idle.median, idle.worst);
  print_loaded_line("download", down, failed, kDownload);
  print_loaded_line("upload", up, failed, kUpload);
  std::printf("  latency figures include connection set-up, like the idle ping\n");
  return status;
}

int cmd_lan(const options &o, reporter &out) {
  if (o.loaded) return lan_loaded(o, out);
  cancel_on_signal();
  const std::string &host = o.operands[0];
  return report_lan_tests(out, "velkor lan: " + target(host, o.port), host, o.port, o.duration_ms);
}

// ---- Internet test ---------------------------------------------------------------

// The library's progress callback carries no context, so what it needs of
// the run is kept here, for the one run a process makes.
struct event_sink {
  bool print_events = false;
  std::chrono::steady_clock::time_point start;
  reporter *out = nullptr;
};
event_sink g_events;

void internet_tick(const char *phase, int percent, double value) noexcept {
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_events.start)
                 .count();
  if (g_events.print_events) {
    std::printf("{\"phase\":\"%s\",\"percent\":%d,\"value\":%.6f,\"t\":%.3f}\n", phase, percent,
                value, t);
    std::fflush(stdout);
  }
  const char *unit = std::strcmp(phase, "ping") == 0 ? "ms" : "Mbit/s";
  g_events.out->status("%-9s %3d%%  %10.2f %s", phase, percent, value, unit);
}

// The endpoints are checked first: a base URL that is not a speed-test
// server is refused before any measurement traffic is sent.
int cmd_internet(const options &o, reporter &out) {
  std::string why;
  const std::optional<std::string> parsed = base_url(o.operands[0], &why);
  if (!parsed) throw usage_error{"internet: " + why};
  const std::string &base = *parsed;
  if (o.no_proxy) forget_proxy_environment();
  cancel_on_signal();
  velkor_init();
  out.status("checking %s/empty and %s/garbage...", base.c_str(), base.c_str());
  endpoint_check check = check_endpoints(base, g_interruption.happened);
  if (!check.proxy.empty()) {
    out.clear_status();
    std::fprintf(stderr,
                 "velkor: the run goes through the proxy %s (from %s); --no-proxy goes direct\n",
                 check.proxy.c_str(), check.proxy_variable.c_str());
    out.add_json_member("\"proxy\":" + json_quoted(check.proxy));
  }
  if (check.interrupted) return out.interrupted();
  if (!check.error.empty()) return out.fail(check.error);

  g_events = {o.events, std::chrono::steady_clock::now(), &out};
  velkor_set_tick(internet_tick);
  out.status("internet test against %s...", base.c_str());
  int rc = velkor_internet_run(base.c_str());
  velkor_set_tick(nullptr);
  if (interrupted()) return out.interrupted();
  if (rc != 0) return out.fail_with_library_error();
  snapshot s = parse_snapshot(velkor_result_json());
  if (std::string nothing = zero_figure(base, s); !nothing.empty()) return out.fail(nothing);
  if (o.events && !o.json) {
    out.clear_status();
    return 0;  // the events are the output; the last one carries the result
  }
  return out.report("velkor internet: " + base, kInternet);
}

// ---- Monitor and history ------------------------------------------------------------

std::string text_or_default(const std::string &path) {
  return path.empty() ? monitor::default_db_path() : path;
}

std::vector<monitor::target> monitor_targets(const options &o) {
  std::vector<monitor::target> out;
  std::string why;
  for (const std::string &t : o.internet_targets) {
    auto parsed = monitor::internet_target(t, &why);
    if (!parsed) throw usage_error{why};
    out.push_back(*parsed);
  }
  for (const std::string &t : o.lan_targets) {
    auto parsed = monitor::lan_target(t, options{}.port, &why);
    if (!parsed) throw usage_error{why};
    out.push_back(*parsed);
  }
  return out;
}

monitor::milliseconds duration_flag(const char *flag, const std::string &text) {
  if (text == "0" || text == "0s") return monitor::milliseconds(0);
  auto d = monitor::parse_duration(text);
  if (!d) throw usage_error{std::string(flag) + " takes a duration such as 90s, 15m or 1h, not '" +
                            text + "'"};
  return *d;
}

// Waits until t, or until a signal; true when t was reached.
bool wait_until(monitor::clock_type::time_point t) {
  while (!interrupted()) {
    auto now = monitor::clock_type::now();
    if (now >= t) return true;
    std::this_thread::sleep_for(std::min<monitor::clock_type::duration>(t - now, 100ms));
  }
  return false;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "127.0.0.1:9737" or "[::1]:9737"
std::pair<std::string, int> listen_address(const std::string &text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw usage_error{"--listen takes ADDR:PORT, not '" + text + "'"};
  std::string address = text.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  char *end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || colon + 1 == text.size() || port < 0 || port > 65535) {
    throw usage_error{"--listen takes ADDR:PORT with a port from 0 to 65535, not '" + text + "'"};
  }
  return {address, static_cast<int>(port)};
}

bool is_loopback(const std::string &address) {
  return address.rfind("127.", 0) == 0 || address == "::1";
}

// The token is kept in a file so that it never shows in a process list.
std::string token_from(const std::string &file) {
  if (file.empty()) return "";
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the token file " + file);
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) throw std::runtime_error("the token file " + file + " is empty");
  return token;
}

// Runs the targets on the schedule, one at a time (the library's state is
// the process's), until SIGINT or SIGTERM: then the running test is
// cancelled, nothing partial is stored, and it exits 0.
int cmd_monitor(const options &o, reporter &out) {
  std::vector<monitor::target> targets = monitor_targets(o);
  if (targets.empty() && !o.serve) {
    throw usage_error{"monitor takes --internet URL, --lan HOST[:PORT] or --serve"};
  }
  const monitor::milliseconds every = duration_flag("--every", o.every);
  const monitor::milliseconds splay = o.splay.empty() ? every / 10 : duration_flag("--splay", o.splay);
  int serve_port = options{}.port;
  if (o.serve && !o.serve->empty()) {
    serve_port = std::atoi(o.serve->c_str());
    if (serve_port < 1 || serve_port > 65535) throw usage_error{"--serve takes a port from 1 to 65535"};
  }
  const std::string path = text_or_default(o.db);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::optional<monitor::store> db;
  try {
    db = monitor::store::open_for_writing(path);
  } catch (const monitor::store_error &e) {
    return out.fail(e.what());
  }
  std::optional<monitor::store> reader;
  monitor::metrics figures;
  std::optional<monitor::web_site> site;
  std::unique_ptr<monitor::http_server> http;
  try {
    reader = monitor::store::open_for_reading(path);
    site.emplace(monitor::web_site{*reader, figures, velkor_version(),
                                   read_file(monitor::kChartJsPath)});
    auto [address, port] = listen_address(o.listen);
    http = std::make_unique<monitor::http_server>(
        address, port, token_from(o.token_file),
        [&](const monitor::http_request &r) { return monitor::answer(*site, r); });
    if (!is_loopback(address)) {
      std::fprintf(stderr, "velkor monitor: serving on %s, where the results can be read%s\n",
                   o.listen.c_str(), o.token_file.empty() ? "; --token-file FILE asks for a token" : "");
    }
  } catch (const std::exception &e) {
    return out.fail(e.what());
  }
  cancel_on_signal();
  if (o.serve) {
    if (velkor_start_server(serve_port) != 0) return out.fail_with_library_error();
    std::fprintf(stderr, "velkor monitor: LAN test server on port %d\n", serve_port);
  }
  std::fprintf(stderr, "velkor monitor: %zu target(s) every %s, results in %s, served on %s:%d\n",
               targets.size(), o.every.c_str(), path.c_str(), listen_address(o.listen).first.c_str(),
               http->port());

  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  monitor::schedule plan(monitor::clock_type::now(), every, splay, [&] { return unit(rng); });
  long failed_writes = 0;
  for (auto next = plan.first(); wait_until(next);) {
    for (const monitor::target &t : targets) {
      std::optional<monitor::result_row> row = monitor::run_once(t, o.duration_ms,
                                                                 g_interruption.happened);
      if (!row) break;  // cut short by a signal: not a result
      figures.record(*row);
      if (db->insert(*row)) {
        std::fprintf(stderr, "%s\n", monitor::log_line(*row).c_str());
      } else {
        figures.count_store_failure();
        ++failed_writes;
        std::fprintf(stderr, "velkor monitor: could not store the result of %s (%ld so far): %s\n",
                     t.name().c_str(), failed_writes, db->error().c_str());
      }
    }
    next = plan.next_after(monitor::clock_type::now());
    if (plan.skipped() > 0) {
      std::fprintf(stderr, "velkor monitor: the runs took longer than --every; %ld slot(s) skipped\n",
                   plan.skipped());
    }
  }
  velkor_cleanup();
  return 0;
}

int cmd_history(const options &o, reporter &out) {
  monitor::result_query q;
  q.target = o.target;
  q.limit = o.limit;
  if (!o.since.empty()) {
    q.since_ms = monitor::since_ms(o.since, monitor::unix_now_ms());
    if (!q.since_ms) throw usage_error{"--since takes 24h, 7d or a date such as 2026-12-01"};
  }
  try {
    monitor::store db = monitor::store::open_for_reading(text_or_default(o.db));
    std::vector<monitor::result_row> rows = db.results(q);
    std::string text = o.json  ? monitor::history_json(rows)
                       : o.csv ? monitor::history_csv(rows)
                               : monitor::history_table(rows);
    std::fputs(text.c_str(), stdout);
    return 0;
  } catch (const monitor::store_error &e) {
    return out.fail(e.what());
  }
}

// ---- The command line ----------------------------------------------------------------

const flag kFlags[] = {
    number_flag("port", 'p', "N", "TCP port of the LAN test server", &options::port, 1, 65535),
    number_flag("duration", 'd', "MS", "length of the download and of the upload, in ms",
                &options::duration_ms, 1, 3600000),
    number_flag("count", 'c', "N", "number of ping attempts", &options::count, 1, 100000),
    switch_flag("json", 'j', "print the result as JSON", &options::json),
    switch_flag("events", 0, "print every progress event as a JSON line", &options::events),
    switch_flag("loaded", 0, "also measure latency while each transfer runs", &options::loaded),
    switch_flag("no-proxy", 0, "go direct, whatever http_proxy, https_proxy or ALL_PROXY say",
                &options::no_proxy),
    list_flag("internet", "URL", "an internet test target", &options::internet_targets),
    list_flag("lan", "HOST[:PORT]", "a LAN test target", &options::lan_targets),
    text_flag("every", "DURATION", "time between runs: 90s, 15m, 1h", &options::every),
    text_flag("splay", "DURATION", "random offset of each run, at most (default a tenth of --every)",
              &options::splay),
    optional_flag("serve", "PORT", "also run the LAN test server (default port 5203)",
                  &options::serve),
    text_flag("db", "PATH",
              "the results database (default $XDG_STATE_HOME/velkor/results.db, else "
              "~/.local/state/velkor/results.db)",
              &options::db),
    text_flag("listen", "ADDR:PORT", "where /metrics, /api and the dashboard are served",
              &options::listen),
    text_flag("token-file", "FILE", "require 'Authorization: Bearer' with the token in FILE",
              &options::token_file),
    text_flag("target", "NAME", "only this target's results", &options::target),
    text_flag("since", "WHEN", "only results since: 24h, 7d or 2026-12-01", &options::since),
    number_flag("limit", 0, "N", "at most this many results, newest first", &options::limit, 1,
                10000000),
    switch_flag("csv", 0, "print CSV with a header row", &options::csv),
};

const command kCommands[] = {
    {"selftest", nullptr, "LAN test against a server started in this process",
     "  Starts a LAN test server on a free port, runs the LAN test against it over\n"
     "  loopback and stops the server. Needs no second machine.\n",
     {"duration", "json"}, cmd_selftest},
    {"serve", nullptr, "run a LAN test server until Ctrl-C",
     "  Listens on every IPv4 address until SIGINT or SIGTERM, then exits 0.\n",
     {"port", "json"}, cmd_serve},
    {"lan", "HOST", "ping, download and upload against a LAN test server",
     "  The server is 'velkor serve' on HOST. A host that does not answer the ping\n"
     "  is not one, and nothing more is tried.\n",
     {"port", "duration", "loaded", "json"}, cmd_lan},
    {"ping", "HOST", "LAN ping only", "  The mean round trip, each over a new connection.\n",
     {"port", "count", "json"}, cmd_ping},
    {"download", "HOST", "LAN download only", "", {"port", "duration", "json"}, cmd_download},
    {"upload", "HOST", "LAN upload only",
     "  The rate counts what the server acknowledged.\n", {"port", "duration", "json"},
     cmd_upload},
    {"internet", "URL", "internet test against a web server's base URL",
     "  Latency, jitter, download and upload against a web server offering\n"
     "  URL/empty and URL/garbage. The endpoints are checked first; a URL that\n"
     "  does not offer them is refused.\n",
     {"events", "json", "no-proxy"}, cmd_internet},
    {"monitor", nullptr, "run tests on a schedule and keep their results",
     "  The first run at once, then one every --every, each shifted by up to\n"
     "  --splay; one test at a time, a run that overruns skips the slots it\n"
     "  missed. One line per run on stderr. SIGINT or SIGTERM cancels the\n"
     "  running test, stores nothing partial and exits 0. --listen serves\n"
     "  /metrics (Prometheus), /api/results, /api/targets and a dashboard at /.\n",
     {"internet", "lan", "every", "splay", "serve", "duration", "db", "listen", "token-file"},
     cmd_monitor},
    {"history", nullptr, "show the results a monitor stored",
     "  Newest first; a table, --csv or --json. It may read while a monitor writes.\n",
     {"db", "target", "since", "limit", "csv", "json"}, cmd_history},
};

int run(int argc, char **argv) {
  request r = parse_command_line(command_table(), flag_table(), argc, argv);
  if (r.version) {
    std::printf("velkor %s\n", velkor_version());
    return 0;
  }
  if (!r.run) {
    std::fputs(r.help.c_str(), stdout);
    return 0;
  }
  reporter out(r.parsed.json, g_interruption);
  return r.run->run(r.parsed, out);
}

}  // namespace

std::span<const command> command_table() { return kCommands; }
std::span<const flag> flag_table() { return kFlags; }

int tool_main(int argc, char **argv) {
  block_stop_signals();
  try {
    return run(argc, argv);
  } catch (const usage_error &e) {
    std::fprintf(stderr, "velkor: %s\nRun 'velkor help' for usage.\n", e.message.c_str());
    return kExitUsage;
  }
}

}  // namespace velkor::tool
