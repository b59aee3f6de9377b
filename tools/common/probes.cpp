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
constexpr std::size_t kMostKept = 8;       // kept-alive connections, for an answer's wait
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

void phase_timeline::note(load now, time_point at) {
  if (changes_.empty() || changes_.back().second != now) changes_.emplace_back(at, now);
}

load phase_timeline::at(time_point t) const {
  load seen = load::none;
  for (const auto &[when, which] : changes_) {
    if (when > t) break;
    seen = which;
  }
  return seen;
}

bool phase_timeline::counts(load tag, time_point sent, double ended_ms) const {
  // a stage ends one or more round trips after its probe was sent, and on a
  // full queue that is most of a second: its end decides, not when the
  // whole probe ends
  const auto ended = sent + std::chrono::duration_cast<clock_type::duration>(
                                std::chrono::duration<double, std::milli>(ended_ms));
  return tag != load::none && at(sent) == tag && at(ended) == tag;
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
  phase_timeline phases;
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

  // The stages a probe has finished, each a round trip of its own, as far
  // as it got: a probe cut off at the end of the run keeps its connect.
  void time_stages(const in_flight &p) {
    CURL *e = p.easy.get();
    auto time_stage = [&](double began_ms, double ended_ms) {
      if (ended_ms > 0 && phases.counts(p.tag, p.sent, ended_ms)) {
        log.sample(p.tag, ended_ms - began_ms);
      }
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

  void finished(const in_flight &p, CURLcode result) {
    if (p.tag == load::none) return;
    log.probe(p.tag);
    if (result != CURLE_OK) {  // not answered in time: lost under the load it was sent in
      log.lose(p.tag);
      return;
    }
    time_stages(p);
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
    // the kept-alive probes' handles while they wait; their connections stay
    // in the multi's cache between requests
    std::vector<curl_easy> kept_idle;
    std::size_t kept_made = 0;
    auto next = clock_type::now();
    while (!stopping.load()) {
      if (clock_type::now() >= next) {
        if (flying.size() < kMostInFlight + kMostKept) launch(flying, configured(false), false);
        if (!kept_idle.empty()) {
          launch(flying, std::move(kept_idle.back()), true);
          kept_idle.pop_back();
        } else if (kept_made < kMostKept) {
          ++kept_made;
          launch(flying, configured(true), true);
        }
        next += kProbeEvery;
        if (clock_type::now() > next + kProbeEvery) next = clock_type::now();  // no burst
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
        if (it->kept) kept_idle.push_back(std::move(it->easy));
        flying.erase(it);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now());
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)),
                      nullptr);
    }
    // the probes still out are neither answered nor lost, but the stages they
    // finished in their phase are round trips like any other
    phases.note(phase(), clock_type::now());
    for (in_flight &p : flying) {
      time_stages(p);
      curl_multi_remove_handle(multi.get(), p.easy.get());
    }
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
  phase_timeline phases;
  probe_log log;
  descriptor wake{::eventfd(0, EFD_CLOEXEC)};
  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::thread thread;

  // One probe on its way: connecting, then waiting for the 'P' back.
  struct exchange {
    descriptor sock;
    load tag;
    clock_type::time_point sent;
    clock_type::time_point stage_began;
    bool connected = false;
  };

  // A stage of p that ended now: a sample if it ended in p's phase.
  void stage_ended(const exchange &p) {
    const double ended_ms = ms_since(p.sent);
    if (phases.counts(p.tag, p.sent, ended_ms)) log.sample(p.tag, ms_since(p.stage_began));
  }

  void lose(const exchange &p) {
    log.probe(p.tag);
    log.lose(p.tag);
  }

  // A new probe toward to, or nothing if no socket could be had.
  std::optional<exchange> launch(const sockaddr_in &to, load tag) {
    exchange p{descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), tag,
               clock_type::now(), clock_type::now()};
    if (p.sock.get() < 0) return std::nullopt;
    int one = 1;
    ::setsockopt(p.sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    phases.note(tag, p.sent);
    if (::connect(p.sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
      lose(p);
      return std::nullopt;
    }
    return std::optional<exchange>(std::move(p));
  }

  // What p's socket said; false once p is over (answered or lost).
  bool advance(exchange &p, short revents) {
    if (!p.connected) {
      int pending = 0;
      socklen_t len = sizeof pending;
      ::getsockopt(p.sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
      if (pending != 0 || (revents & (POLLERR | POLLHUP))) {
        lose(p);
        return false;
      }
      stage_ended(p);
      p.connected = true;
      p.stage_began = clock_type::now();
      const char command = 'P';
      if (::send(p.sock.get(), &command, 1, MSG_NOSIGNAL) != 1) {
        lose(p);
        return false;
      }
      return true;
    }
    char reply = 0;
    if (::recv(p.sock.get(), &reply, 1, 0) != 1 || reply != 'P') {
      lose(p);
      return false;
    }
    stage_ended(p);
    log.probe(p.tag);
    return false;
  }

  void run() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
      return;
    }
    const sockaddr_in to = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);
    std::vector<exchange> flying;
    std::vector<pollfd> fds;
    auto next = clock_type::now();
    while (!stopping.load()) {
      const auto now = clock_type::now();
      phases.note(phase(), now);
      if (now >= next) {
        const load tag = phase();
        if (tag != load::none && flying.size() < kMostInFlight) {
          if (auto p = launch(to, tag)) flying.push_back(std::move(*p));
        }
        next += kProbeEvery;
        if (now > next + kProbeEvery) next = now;  // no burst to catch up
      }
      // a probe not answered within the bound is lost under the load it was sent in
      const double bound = probe_bound_ms(log.idle_median());
      for (auto it = flying.begin(); it != flying.end();) {
        if (ms_since(it->sent) < bound) {
          ++it;
          continue;
        }
        lose(*it);
        it = flying.erase(it);
      }
      fds.assign(1, pollfd{wake.get(), POLLIN, 0});
      for (const exchange &p : flying) {
        fds.push_back({p.sock.get(), static_cast<short>(p.connected ? POLLIN : POLLOUT), 0});
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now());
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
      if (n <= 0 || fds[0].revents != 0) continue;
      // fds[i + 1] is flying[i]'s; walk back so that erasing keeps the pairing
      for (std::size_t i = flying.size(); i-- > 0;) {
        if (fds[i + 1].revents == 0) continue;
        if (!advance(flying[i], fds[i + 1].revents)) flying.erase(flying.begin() + static_cast<long>(i));
      }
    }
    // the probes still out are neither answered nor lost; the stages they
    // finished are samples already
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
