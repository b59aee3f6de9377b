#include "probes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "curl_owners.h"
#include "descriptor.h"
#include "json.h"

namespace velkor::host {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kProbeEvery = 100ms;
constexpr int kMinBoundMs = 2000;
constexpr double kBoundPerIdleMedian = 4;
constexpr double kTrimmedShare = 0.05;   // the slowest, left out of the RPM's mean
constexpr std::size_t kMostInFlight = 32;  // new-connection probes waiting at once
// Idle probes before a run's load: about ten, in about a second.
constexpr int kIdleProbes = 10;
constexpr auto kIdleSampling = 1200ms;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

int index_of(load l) { return static_cast<int>(l); }

}  // namespace

latency_figures figures_of(std::vector<double> samples_ms, int probes, int lost) {
  latency_figures f;
  f.samples = static_cast<int>(samples_ms.size());
  f.probes = probes;
  f.lost = lost;
  if (samples_ms.empty()) return f;
  for (double ms : samples_ms) f.sum_ms += ms;
  std::sort(samples_ms.begin(), samples_ms.end());
  const std::size_t n = samples_ms.size();
  f.median_ms = n % 2 ? samples_ms[n / 2] : (samples_ms[n / 2 - 1] + samples_ms[n / 2]) / 2;
  f.p90_ms = samples_ms[static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n))) - 1];
  return f;
}

std::optional<double> rpm_of(std::vector<double> samples_ms) {
  if (samples_ms.empty()) return std::nullopt;
  std::sort(samples_ms.begin(), samples_ms.end());
  // keep the fastest 95 %, at least one
  auto kept = static_cast<std::size_t>(
      std::ceil((1 - kTrimmedShare) * static_cast<double>(samples_ms.size())));
  kept = std::max<std::size_t>(kept, 1);
  double sum = 0;
  for (std::size_t i = 0; i < kept; ++i) sum += samples_ms[i];
  double mean = sum / static_cast<double>(kept);
  if (mean <= 0) return std::nullopt;
  return 60000.0 / mean;
}

void probe_log::sample(load l, double ms) {
  std::lock_guard lock(mutex_);
  samples_[index_of(l)].push_back(ms);
}

void probe_log::probe(load l) {
  std::lock_guard lock(mutex_);
  ++probes_[index_of(l)];
}

void probe_log::lose(load l) {
  std::lock_guard lock(mutex_);
  ++lost_[index_of(l)];
}

std::optional<double> probe_log::idle_median() const {
  std::lock_guard lock(mutex_);
  return figures_of(samples_[0], 0, 0).median_ms;
}

loaded_latency probe_log::figures() const {
  std::lock_guard lock(mutex_);
  loaded_latency out;
  for (load l : {load::idle, load::download, load::upload}) {
    out.of(l) = figures_of(samples_[index_of(l)], probes_[index_of(l)], lost_[index_of(l)]);
  }
  std::vector<double> loaded = samples_[1];
  loaded.insert(loaded.end(), samples_[2].begin(), samples_[2].end());
  out.rpm = rpm_of(loaded);
  return out;
}

void sample_idle(const probe_log &log, const std::atomic<bool> &stop) {
  const auto until = clock_type::now() + kIdleSampling;
  while (!stop.load() && clock_type::now() < until && log.figures().idle.probes < kIdleProbes) {
    std::this_thread::sleep_for(20ms);
  }
}

int probe_bound_ms(std::optional<double> idle_median_ms) {
  if (!idle_median_ms) return kMinBoundMs;
  return std::max(kMinBoundMs, static_cast<int>(kBoundPerIdleMedian * *idle_median_ms));
}

// ---- Internet probes --------------------------------------------------------------

namespace {

// One probe on its way: its handle, and when and in which phase it was sent.
struct in_flight {
  curl_easy easy;
  load tag;
  bool kept;  // on the kept-alive connection
  clock_type::time_point sent;
};

// The phases as the prober saw them change, so that a round trip is judged by
// the phase it ended in rather than by when its whole probe ended: a new
// connection's connect is timed one round trip before its GET is answered,
// and on a full queue that is most of a second.
class phase_history {
 public:
  void note(load now, clock_type::time_point at) {
    if (changes_.empty() || changes_.back().second != now) changes_.emplace_back(at, now);
  }
  load at(clock_type::time_point t) const {
    load seen = load::none;
    for (const auto &[when, which] : changes_) {
      if (when > t) break;
      seen = which;
    }
    return seen;
  }

 private:
  std::vector<std::pair<clock_type::time_point, load>> changes_;  // a handful a run
};

clock_type::time_point after_ms(clock_type::time_point t, double ms) {
  return t + std::chrono::duration_cast<clock_type::duration>(
                 std::chrono::duration<double, std::milli>(ms));
}

double seconds_info_ms(CURL *e, CURLINFO what) {
  curl_off_t us = 0;
  curl_easy_getinfo(e, what, &us);
  return static_cast<double>(us) / 1000.0;
}

}  // namespace

struct internet_prober::impl {
  std::string url;
  bool tls;
  std::function<load()> phase;
  phase_history phases;
  probe_log log;
  std::atomic<bool> stopping{false};
  curl_multi multi{curl_multi_init()};
  std::mutex stop_mutex;
  std::thread thread;

  curl_easy configured(bool kept) const {
    curl_easy e(curl_easy_init());
    if (!e) return e;
    curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, discard_body);
    if (!kept) {
      // a new connection each time, given up after its one request
      curl_easy_setopt(e.get(), CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e.get(), CURLOPT_FORBID_REUSE, 1L);
    }
    return e;
  }

  // What a finished probe timed, each stage a round trip of its own.
  void finished(const in_flight &p, CURLcode result) {
    if (p.tag == load::none) return;
    if (result != CURLE_OK) {  // not answered in time: lost under the load it was sent in
      log.probe(p.tag);
      log.lose(p.tag);
      return;
    }
    log.probe(p.tag);
    CURL *e = p.easy.get();
    // each stage's end, counted from the probe's start; one that crossed a change
    // of phase times neither
    auto time_stage = [&](double began_ms, double ended_ms) {
      if (phases.at(after_ms(p.sent, ended_ms)) == p.tag) log.sample(p.tag, ended_ms - began_ms);
    };
    if (p.kept) {
      time_stage(seconds_info_ms(e, CURLINFO_PRETRANSFER_TIME_T),
                 seconds_info_ms(e, CURLINFO_STARTTRANSFER_TIME_T));
      return;
    }
    const double connected = seconds_info_ms(e, CURLINFO_CONNECT_TIME_T);
    time_stage(seconds_info_ms(e, CURLINFO_NAMELOOKUP_TIME_T), connected);
    const double handshaken = seconds_info_ms(e, CURLINFO_APPCONNECT_TIME_T);
    if (tls && handshaken > connected) time_stage(connected, handshaken);
  }

  void launch(std::vector<in_flight> &flying, curl_easy easy, bool kept) {
    if (!easy) return;
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS,
                     static_cast<long>(probe_bound_ms(log.idle_median())));
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return;
    const load tag = phase();
    const auto now = clock_type::now();
    phases.note(tag, now);
    flying.push_back({std::move(easy), tag, kept, now});
  }

  void run() {
    std::vector<in_flight> flying;
    curl_easy kept = configured(true);  // the kept-alive connection's handle, while idle
    auto next = clock_type::now();
    while (!stopping.load()) {
      if (clock_type::now() >= next) {
        if (flying.size() < kMostInFlight) launch(flying, configured(false), false);
        if (kept) launch(flying, std::move(kept), true);
        next += kProbeEvery;
      }
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      phases.note(phase(), clock_type::now());
      int left = 0;
      while (CURLMsg *m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(flying.begin(), flying.end(),
                               [&](const in_flight &p) { return p.easy.get() == m->easy_handle; });
        if (it == flying.end()) continue;
        CURLcode result = m->data.result;
        curl_multi_remove_handle(multi.get(), it->easy.get());
        finished(*it, result);
        if (it->kept) kept = std::move(it->easy);
        flying.erase(it);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now());
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)),
                      nullptr);
    }
    // the probes still out are neither answered nor lost: the run is over
    for (in_flight &p : flying) curl_multi_remove_handle(multi.get(), p.easy.get());
  }
};

internet_prober::internet_prober(std::string base, std::function<load()> phase)
    : impl_(std::make_unique<impl>()) {
  impl_->url = base + "/empty";
  impl_->tls = base.rfind("https://", 0) == 0;
  impl_->phase = std::move(phase);
  if (impl_->multi) impl_->thread = std::thread([this] { impl_->run(); });
}

internet_prober::~internet_prober() { stop(); }

void internet_prober::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  impl_->stopping = true;
  if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
  if (impl_->thread.joinable()) impl_->thread.join();
}

const probe_log &internet_prober::log() const { return impl_->log; }

// ---- LAN probes -------------------------------------------------------------------

struct lan_prober::impl {
  std::string host;
  int port = 0;
  std::function<load()> phase;
  probe_log log;
  descriptor wake{::eventfd(0, EFD_CLOEXEC)};
  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::thread thread;

  // Waits for events on fd, or the stop; false on either failure.
  bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int n;
    do {
      n = ::poll(p, 2, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0 && p[0].revents != 0 && p[1].revents == 0;
  }

  // One probe sent in phase tag: the connect and the exchange, each timed and
  // kept if it ended in that phase; false if lost.
  bool probe(const sockaddr_in &to, load tag, std::vector<double> &samples) {
    auto time_stage = [&](clock_type::time_point start) {
      const double ms = ms_since(start);
      if (phase() == tag) samples.push_back(ms);
    };
    const int bound = probe_bound_ms(log.idle_median());
    descriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return false;
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto start = clock_type::now();
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
      if (errno != EINPROGRESS || !wait_for(sock.get(), POLLOUT, bound)) return false;
      int pending = 0;
      socklen_t len = sizeof pending;
      ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
      if (pending != 0) return false;
    }
    time_stage(start);
    const char command = 'P';
    start = clock_type::now();
    if (::send(sock.get(), &command, 1, MSG_NOSIGNAL) != 1) return false;
    if (!wait_for(sock.get(), POLLIN, bound)) return false;
    char reply = 0;
    if (::recv(sock.get(), &reply, 1, 0) != 1 || reply != 'P') return false;
    time_stage(start);
    return true;
  }

  void run() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
      return;
    }
    sockaddr_in to = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);
    auto next = clock_type::now();
    while (!stopping.load()) {
      const load tag = phase();
      if (tag != load::none) {
        std::vector<double> samples;
        const bool answered = probe(to, tag, samples);
        if (stopping.load()) return;
        if (!answered) {  // lost under the load it was sent in
          log.probe(tag);
          log.lose(tag);
        } else {  // answered: counted, with the stages that ended in its phase
          log.probe(tag);
          for (double ms : samples) log.sample(tag, ms);
        }
      }
      next += kProbeEvery;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now());
      if (wait.count() > 0) wait_for(-1, 0, static_cast<int>(wait.count()));
      if (clock_type::now() > next + kProbeEvery) next = clock_type::now();  // no burst to catch up
    }
  }
};

lan_prober::lan_prober(std::string host, int port, std::function<load()> phase)
    : impl_(std::make_unique<impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->phase = std::move(phase);
  if (impl_->wake.get() >= 0) impl_->thread = std::thread([this] { impl_->run(); });
}

lan_prober::~lan_prober() { stop(); }

void lan_prober::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  impl_->stopping = true;
  std::uint64_t one = 1;
  while (::write(impl_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

const probe_log &lan_prober::log() const { return impl_->log; }

// ---- JSON -------------------------------------------------------------------------

namespace {

// to a whole number of 1/per: a division by it is exact, so 12.345 reads 12.345
std::optional<double> rounded(const std::optional<double> &v, double per) {
  if (!v) return v;
  return std::round(*v * per) / per;
}

}  // namespace

std::string loaded_json(const loaded_latency &l) {
  std::string out = "{";
  for (load which : {load::idle, load::download, load::upload}) {
    const latency_figures &f = l.of(which);
    out += json_quoted(kLoadNames[static_cast<int>(which)]) + ":{\"median_ms\":";
    append_json_number(out, rounded(f.median_ms, 1000));
    out += ",\"p90_ms\":";
    append_json_number(out, rounded(f.p90_ms, 1000));
    out += ",\"samples\":" + std::to_string(f.samples) + ",\"probes\":" + std::to_string(f.probes) +
           ",\"lost\":" + std::to_string(f.lost) + "},";
  }
  out += "\"rpm\":";
  append_json_number(out, rounded(l.rpm, 1));
  return out + "}";
}

}  // namespace velkor::host
