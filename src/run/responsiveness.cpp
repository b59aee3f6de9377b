#include "run/responsiveness.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <curl/curl.h>

#include "core/curl_owners.h"
#include "core/internet.h"
#include "core/send_queue.h"
#include "internal.h"
#include "run/quiet.h"
#include "run/tcp_info.h"

namespace velkor::run {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An upload's POST bodies: large enough that their ends are rare, small
// enough that a server reading each whole before it answers (as nginx does
// before an HTTP/2 answer) holds it in memory. Two at a time on each load
// connection, so that one goes on while the other's answer comes back.
constexpr curl_off_t kUploadBodyBytes = 2 * 1024 * 1024;
constexpr int kUploadStreams = 2;
constexpr long kDownloadBufferBytes = 512 * 1024;
constexpr long kProbeTimeoutMs = 5000;
constexpr auto kTick = 100ms;
// Before the first tenth of a second of goodput tells what the path
// affords, probes go this slowly.
constexpr double kStartPairsPerSecond = 2;
constexpr int kPollMs = 50;

double ms_of(CURL *e, CURLINFO what) {
  curl_off_t us = 0;
  curl_easy_getinfo(e, what, &us);
  return static_cast<double>(us) / 1000.0;
}

bool cancelled() { return detail::cancel_requested(); }

enum kind { tcp, tls, http, self, kinds };

// The probes' round trips by interval, and how many were sent and lost.
class probe_record {
 public:
  void add(int interval, kind k, double ms) {
    std::lock_guard lock(mutex_);
    if (interval < 0) return;
    if (by_interval_.size() <= static_cast<std::size_t>(interval)) {
      by_interval_.resize(static_cast<std::size_t>(interval) + 1);
    }
    by_interval_[static_cast<std::size_t>(interval)][k].push_back(ms);
  }
  void sent(bool foreign) {
    std::lock_guard lock(mutex_);
    ++(foreign ? foreign_ : self_);
  }
  void lost(CURLcode why) {
    std::lock_guard lock(mutex_);
    ++lost_;
    last_lost_ = why;
  }
  std::string lost_why() const {
    std::lock_guard lock(mutex_);
    return lost_ ? curl_easy_strerror(last_lost_) : "";
  }
  // Those of kind k in the intervals [from, to].
  std::vector<double> of(kind k, int from, int to) const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (int i = std::max(from, 0); i <= to && i < static_cast<int>(by_interval_.size()); ++i) {
      const std::vector<double> &v = by_interval_[static_cast<std::size_t>(i)][k];
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }
  void counts(int *foreign, int *self, int *lost) const {
    std::lock_guard lock(mutex_);
    *foreign = foreign_;
    *self = self_;
    *lost = lost_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::array<std::vector<double>, kinds>> by_interval_;
  int foreign_ = 0, self_ = 0, lost_ = 0;
  CURLcode last_lost_ = CURLE_OK;
};

// What the threads of one direction's run share.
struct run_shared {
  const nq_endpoints &endpoints;
  probe_record probes;
  std::atomic<int> interval{0};
};

// A handle set up for the test's requests: HTTP/2 over TLS where the server
// offers it, no signals, only http and https.
core::curl_easy request_handle(const std::string &url) {
  core::curl_easy e(curl_easy_init());
  if (!e) return e;
  core::internet::set_common_options(e.get());
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // the draft's GETs ask for the bytes as they are
  curl_easy_setopt(e.get(), CURLOPT_ACCEPT_ENCODING, nullptr);
  return e;
}

// One load connection: a thread of its own driving its own multi handle,
// so that what it carries (the load transfer, and the self probes
// multiplexed beside it) rides one connection and no other request does.
class load_connection {
 public:
  load_connection(run_shared &s, bool upload) : shared_(s), upload_(upload) {}
  ~load_connection() { stop(); }
  load_connection(const load_connection &) = delete;
  load_connection &operator=(const load_connection &) = delete;

  // Starts its thread; throws std::system_error where none can be had.
  void start() {
    multi_.reset(curl_multi_init());
    if (!multi_) {
      fail({VELKOR_E_SYSTEM, "cannot start libcurl"});
      return;
    }
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (multi_) curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
  }

  bool upload() const { return upload_; }
  void ask_self_probe() {
    ++asked_;
    if (multi_) curl_multi_wakeup(multi_.get());
  }
  // Received, for a download; acknowledged by the server, for an upload.
  std::uint64_t moved() const { return moved_.load(std::memory_order_relaxed); }
  long http_version() const { return version_.load(std::memory_order_relaxed); }
  std::optional<core::fault> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // The kernel's round trip of the connection's data, where requests
  // cannot be multiplexed on it: the sender's smoothed one for an upload,
  // the receiver's own estimate for a download.
  std::optional<double> kernel_rtt_ms() const {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return std::nullopt;
    core::load_sockets one;
    one.remember(fd_);
    std::vector<double> rtts = load_connection_rtts_ms(one, !upload_);
    if (rtts.empty()) return std::nullopt;
    return rtts.front();
  }

 private:
  struct transfer {
    core::curl_easy easy;
    bool load = false;           // the load, else a self probe
    curl_off_t body_sent = 0;    // an upload's, of its current body
    int interval = 0;            // a probe's, as it was sent
    load_connection *owner = nullptr;
  };

  void fail(core::fault why) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(why);
  }

  static std::size_t on_download(char *, std::size_t size, std::size_t n, void *p) {
    auto *t = static_cast<transfer *>(p);
    if (cancelled() || t->owner->stopping_) return 0;
    if (t->load) t->owner->received_ += size * n;
    return size * n;
  }
  static std::size_t on_upload(char *buffer, std::size_t size, std::size_t n, void *p) {
    auto *t = static_cast<transfer *>(p);
    if (cancelled() || t->owner->stopping_) return CURL_READFUNC_ABORT;
    const curl_off_t k = std::min<curl_off_t>(static_cast<curl_off_t>(size * n),
                                              kUploadBodyBytes - t->body_sent);
    std::memset(buffer, 0x5A, static_cast<std::size_t>(k));
    t->body_sent += k;
    t->owner->handed_ += static_cast<std::uint64_t>(k);
    return static_cast<std::size_t>(k);
  }
  static int on_open(void *self, curl_socket_t fd, curlsocktype) {
    auto *me = static_cast<load_connection *>(self);
    if (me->upload_) core::bound_unsent(fd);
    std::lock_guard lock(me->mutex_);
    me->fd_ = fd;
    return CURL_SOCKOPT_OK;
  }
  static int on_close(void *self, curl_socket_t fd) {
    auto *me = static_cast<load_connection *>(self);
    {
      std::lock_guard lock(me->mutex_);
      if (me->fd_ == fd) me->fd_ = -1;
    }
    core::abort_load(fd);
    return 0;
  }

  std::unique_ptr<transfer> made(const std::string &url, bool load) {
    auto t = std::make_unique<transfer>();
    t->easy = request_handle(url);
    if (!t->easy) return nullptr;
    t->load = load;
    t->owner = this;
    t->interval = shared_.interval.load();
    CURL *e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_download);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_open);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (load && upload_) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, kUploadBodyBytes);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_upload);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    } else if (load) {
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
    } else {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
    }
    return t;
  }

  bool add(std::unique_ptr<transfer> t) {
    if (!t || curl_multi_add_handle(multi_.get(), t->easy.get()) != CURLM_OK) return false;
    transfers_.push_back(std::move(t));
    return true;
  }

  // A self probe that came back: on the load connection (no connection of
  // its own), its request's round trip.
  void timed(const transfer &t, CURLcode result) {
    if (result != CURLE_OK) {
      shared_.probes.lost(result);
      return;
    }
    long connects = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
    if (connects != 0) return;  // it did not ride the load connection: no self probe
    shared_.probes.add(t.interval, self,
                       ms_of(t.easy.get(), CURLINFO_TOTAL_TIME_T) -
                           ms_of(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T));
  }

  void finished(CURL *easy, CURLcode result) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const auto &t) { return t->easy.get() == easy; });
    if (it == transfers_.end()) return;
    curl_multi_remove_handle(multi_.get(), easy);
    transfer &t = **it;
    if (!t.load) {
      timed(t, result);
      transfers_.erase(it);
      return;
    }
    if (result != CURLE_OK && !stopping_ && !cancelled()) {
      // a load connection that failed ends the test: what it carried is no longer the load
      char *url = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
      core::fault why = core::internet::fault_of(easy, result, url ? url : "", nullptr);
      fail({why.code, "a load connection failed: " + why.text});
      return;
    }
    // the object ended, or a body was sent whole: the load goes on
    t.body_sent = 0;
    curl_multi_add_handle(multi_.get(), easy);
  }

  void note_version() {
    if (version_.load(std::memory_order_relaxed) != 0) return;
    for (const auto &t : transfers_) {
      long v = 0;
      if (t->load && curl_easy_getinfo(t->easy.get(), CURLINFO_HTTP_VERSION, &v) == CURLE_OK && v) {
        version_.store(v, std::memory_order_relaxed);
      }
    }
  }

  void count_moved() {
    if (!upload_) {
      moved_.store(received_, std::memory_order_relaxed);
      return;
    }
    std::lock_guard lock(mutex_);
    int queued = 0;
    std::uint64_t held = 0;
    if (fd_ >= 0 && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0) {
      held = static_cast<std::uint64_t>(queued);
    }
    moved_.store(handed_ > held ? handed_ - held : 0, std::memory_order_relaxed);
    if (fd_ >= 0) core::follow_delivery_rate(fd_);
  }

  void run() {
    const std::string &load_url = upload_ ? shared_.endpoints.upload : shared_.endpoints.large;
    for (int i = 0; i < (upload_ ? kUploadStreams : 1); ++i) {
      if (!add(made(load_url, true))) fail({VELKOR_E_SYSTEM, "cannot start libcurl"});
    }
    auto counted_at = clock_type::now();
    while (!stopping_ && !cancelled() && !failure()) {
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg *m = curl_multi_info_read(multi_.get(), &left)) {
        if (m->msg == CURLMSG_DONE) finished(m->easy_handle, m->data.result);
      }
      note_version();
      // a self probe asked for rides the connection once it multiplexes
      for (int n = asked_.exchange(0); n > 0; --n) {
        if (version_.load(std::memory_order_relaxed) < CURL_HTTP_VERSION_2_0) break;
        if (add(made(shared_.endpoints.small, false))) shared_.probes.sent(false);
      }
      if (clock_type::now() - counted_at >= 10ms) {
        counted_at = clock_type::now();
        count_moved();
      }
      curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr);
    }
    count_moved();
    // the probes still out are neither answered nor lost
    for (auto &t : transfers_) curl_multi_remove_handle(multi_.get(), t->easy.get());
    transfers_.clear();  // and with the last of them, the connection: closed abortively
    multi_.reset();
  }

  run_shared &shared_;
  const bool upload_;
  core::curl_multi multi_;
  std::vector<std::unique_ptr<transfer>> transfers_;  // the loop thread's
  std::uint64_t received_ = 0, handed_ = 0;            // the loop thread's
  std::atomic<std::uint64_t> moved_{0};
  std::atomic<long> version_{0};
  std::atomic<int> asked_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // fd_ and failure_
  int fd_ = -1;
  std::optional<core::fault> failure_;
  std::thread thread_;
};

// Foreign probes: a GET of the small object on a new connection each, its
// TCP handshake, TLS handshake and request timed apart, at the rate the
// direction's run sets; each one launched asks a load connection for a
// self probe too, so that the two kinds come in equal numbers, interleaved.
class foreign_prober {
 public:
  foreign_prober(run_shared &s, std::function<void()> with_each, std::function<std::uint64_t()> moved)
      : shared_(s), with_each_(std::move(with_each)), moved_(std::move(moved)) {}
  ~foreign_prober() { stop(); }
  foreign_prober(const foreign_prober &) = delete;
  foreign_prober &operator=(const foreign_prober &) = delete;

  void set_rate(double pairs_per_second) { rate_.store(pairs_per_second); }
  void start() {
    multi_.reset(curl_multi_init());
    if (multi_) thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (multi_) curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct probe {
    core::curl_easy easy;
    int interval;
  };

  void launch() {
    auto p = std::make_unique<probe>(probe{request_handle(shared_.endpoints.small), shared_.interval.load()});
    if (!p->easy) return;
    CURL *e = p->easy.get();
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, core::discard_body);
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) return;
    shared_.probes.sent(true);
    ++pairs_;
    flying_.push_back(std::move(p));
    with_each_();
  }

  void finished(CURL *easy, CURLcode result) {
    auto it = std::find_if(flying_.begin(), flying_.end(),
                           [&](const auto &p) { return p->easy.get() == easy; });
    if (it == flying_.end()) return;
    curl_multi_remove_handle(multi_.get(), easy);
    const int interval = (*it)->interval;
    if (result != CURLE_OK) {
      shared_.probes.lost(result);
    } else {
      const double looked_up = ms_of(easy, CURLINFO_NAMELOOKUP_TIME_T);
      const double connected = ms_of(easy, CURLINFO_CONNECT_TIME_T);
      const double handshaken = ms_of(easy, CURLINFO_APPCONNECT_TIME_T);
      const double requested = ms_of(easy, CURLINFO_PRETRANSFER_TIME_T);
      shared_.probes.add(interval, tcp, connected - looked_up);
      if (handshaken > 0) shared_.probes.add(interval, tls, handshaken - connected);
      shared_.probes.add(interval, http, ms_of(easy, CURLINFO_TOTAL_TIME_T) - requested);
    }
    flying_.erase(it);
  }

  void run() {
    auto next = clock_type::now();
    while (!stopping_ && !cancelled()) {
      const double rate = rate_.load();
      if (rate > 0 && clock_type::now() >= next &&
          rpm::affords_probe_pair(pairs_, static_cast<double>(moved_()))) {
        launch();
        next += std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1 / rate));
        if (clock_type::now() > next + 1s) next = clock_type::now();  // no burst to catch up
      }
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg *m = curl_multi_info_read(multi_.get(), &left)) {
        if (m->msg == CURLMSG_DONE) finished(m->easy_handle, m->data.result);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now());
      curl_multi_poll(multi_.get(), nullptr, 0,
                      static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, kPollMs)), nullptr);
    }
    for (auto &p : flying_) curl_multi_remove_handle(multi_.get(), p->easy.get());
    flying_.clear();
    multi_.reset();
  }

  run_shared &shared_;
  std::function<void()> with_each_;
  std::function<std::uint64_t()> moved_;
  long pairs_ = 0;
  std::atomic<double> rate_{kStartPairsPerSecond};
  std::atomic<bool> stopping_{false};
  core::curl_multi multi_;
  std::vector<std::unique_ptr<probe>> flying_;
  std::thread thread_;
};

// One direction's run (or both at once): its load connections, its probes,
// its intervals.
class direction_run {
 public:
  direction_run(const nq_endpoints &e, rpm_directions which, const core::call_context &c)
      : shared_{e, {}, {}}, which_(which), c_(c),
        prober_(shared_, [this] { ask_self_probe(); }, [this] { return moved(); }) {}
  ~direction_run() { stop_all(); }

  rpm_direction run(clock_type::time_point deadline, rpm_outcome &out) {
    rpm_direction d;
    d.name = which_ == rpm_directions::download ? "download"
             : which_ == rpm_directions::upload  ? "upload"
                                                 : "both";
    const auto began = clock_type::now();
    add_connections(rpm::kStartConnections);
    prober_.start();
    rpm::series goodput, responsiveness;
    const double bound_s = std::chrono::duration<double>(deadline - began).count();
    for (int i = 0; i < kMostRpmIntervals; ++i) {
      shared_.interval = i;
      const auto start = clock_type::now();
      const std::uint64_t moved_before = moved();
      const auto end = std::min(start + std::chrono::duration_cast<clock_type::duration>(
                                            std::chrono::duration<double>(rpm::kIntervalSeconds)),
                                deadline);
      while (clock_type::now() < end) {
        std::this_thread::sleep_for(std::min<clock_type::duration>(kTick, end - clock_type::now()));
        if (c_.cancelled()) {
          out.cancelled = true;
          return d;
        }
        if (std::optional<core::fault> why = failure()) {
          out.failure = *why;
          return d;
        }
        const double so_far = std::chrono::duration<double>(clock_type::now() - start).count();
        const double bytes_per_s = static_cast<double>(moved() - moved_before) / std::max(so_far, 0.05);
        if (so_far >= 0.1) prober_.set_rate(rpm::probe_pairs_per_second(bytes_per_s));
        sample_kernel_rtts(i);
        const double percent = 100 * std::chrono::duration<double>(clock_type::now() - began).count() /
                               std::max(bound_s, 1e-3);
        c_.emit(d.name, std::min(100, static_cast<int>(percent)), bytes_per_s * 8 / 1e6);
      }
      const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
      // an interval the bound cut to less than half its length says little
      // of the goodput, unless it is all there is
      if (seconds < rpm::kIntervalSeconds / 2 && i > 0) break;
      goodput.add(static_cast<double>(moved() - moved_before) * 8 / 1e6 / seconds);
      d.intervals = i + 1;
      if (std::optional<double> so_far = figure_over(i, nullptr)) {
        responsiveness.add_moving_average(*so_far);
        c_.emit("rpm", 100 * d.intervals / kMostRpmIntervals, *so_far);
      }
      if (!goodput.stable()) {
        if (connections() < rpm::kMostConnections) add_connections(rpm::kAddedConnections);
      } else if (responsiveness.stable()) {
        break;
      }
      if (clock_type::now() >= deadline) break;
    }
    if (std::optional<core::fault> why = failure()) out.failure = *why;
    out.http_version = version_text();
    out.self_from = http2() ? "requests" : "tcp_info";
    stop_all();
    d.seconds = std::chrono::duration<double>(clock_type::now() - began).count();
    d.connections = connections();
    d.goodput_mbps = goodput.moving_average();
    d.goodput_stable = goodput.stable();
    d.responsiveness_stable = responsiveness.stable();
    d.confidence = rpm::confidence_of(d.intervals, d.goodput_stable, d.responsiveness_stable);
    d.rpm = figure_over(d.intervals - 1, &d);
    shared_.probes.counts(&d.foreign_probes, &d.self_probes, &d.lost_probes);
    d.lost_why = shared_.probes.lost_why();
    const double moved_bytes = static_cast<double>(moved());
    if (moved_bytes > 0) {
      d.probe_share = (d.foreign_probes * rpm::kForeignProbeBytes +
                       d.self_probes * rpm::kSelfProbeBytes) / moved_bytes;
    }
    return d;
  }

 private:
  // The figure over the intervals of the moving average that ended with
  // last; with d, its parts too.
  std::optional<double> figure_over(int last, rpm_direction *d) {
    const int first = last - rpm::kMovingAverageIntervals + 1;
    std::optional<double> tm[kinds];
    for (int k = 0; k < kinds; ++k) tm[k] = rpm::trimmed_mean(shared_.probes.of(static_cast<kind>(k), first, last));
    if (d) {
      d->tcp_ms = tm[tcp];
      d->tls_ms = tm[tls];
      d->http_ms = tm[http];
      d->self_ms = tm[self];
    }
    return rpm::responsiveness(tm[tcp], tm[tls], tm[http], tm[self]);
  }

  void add_connections(int n) {
    std::lock_guard lock(loads_mutex_);
    for (int i = 0; i < n; ++i) {
      for (bool upload : {false, true}) {
        if (upload ? which_ == rpm_directions::download : which_ == rpm_directions::upload) continue;
        auto load = std::make_unique<load_connection>(shared_, upload);
        load->start();
        loads_.push_back(std::move(load));
      }
    }
  }

  void ask_self_probe() {
    std::lock_guard lock(loads_mutex_);
    if (loads_.empty()) return;
    std::uniform_int_distribution<std::size_t> any(0, loads_.size() - 1);
    loads_[any(random_)]->ask_self_probe();
  }

  // Where requests cannot be multiplexed (HTTP/1.1), the kernel's estimate
  // of the load connections' round trip stands in for the self probes, at
  // most as often as they would come.
  void sample_kernel_rtts(int interval) {
    if (http2()) return;
    std::lock_guard lock(loads_mutex_);
    if (loads_.empty() || !any_version()) return;
    std::uniform_int_distribution<std::size_t> any(0, loads_.size() - 1);
    if (std::optional<double> ms = loads_[any(random_)]->kernel_rtt_ms()) {
      shared_.probes.add(interval, self, *ms);
      shared_.probes.sent(false);
    }
  }

  bool any_version() const {
    for (const auto &l : loads_) {
      if (l->http_version() != 0) return true;
    }
    return false;
  }

  bool http2() {
    std::lock_guard lock(loads_mutex_);
    for (const auto &l : loads_) {
      if (l->http_version() >= CURL_HTTP_VERSION_2_0) return true;
    }
    return false;
  }

  std::string version_text() {
    std::lock_guard lock(loads_mutex_);
    for (const auto &l : loads_) {
      switch (l->http_version()) {
        case CURL_HTTP_VERSION_2_0: return "2";
        case CURL_HTTP_VERSION_1_1: return "1.1";
        case CURL_HTTP_VERSION_1_0: return "1.0";
        default: break;
      }
    }
    return "";
  }

  std::uint64_t moved() {
    std::lock_guard lock(loads_mutex_);
    std::uint64_t n = 0;
    for (const auto &l : loads_) n += l->moved();
    return n;
  }

  int connections() {
    std::lock_guard lock(loads_mutex_);
    return static_cast<int>(loads_.size());
  }

  std::optional<core::fault> failure() {
    std::lock_guard lock(loads_mutex_);
    for (const auto &l : loads_) {
      if (std::optional<core::fault> why = l->failure()) return why;
    }
    return std::nullopt;
  }

  void stop_all() {
    prober_.stop();
    std::lock_guard lock(loads_mutex_);
    for (auto &l : loads_) l->stop();
  }

  run_shared shared_;
  const rpm_directions which_;
  const core::call_context &c_;
  std::mutex loads_mutex_;
  std::vector<std::unique_ptr<load_connection>> loads_;
  std::minstd_rand random_{std::random_device{}()};
  foreign_prober prober_;
};

}  // namespace

rpm_outcome run_responsiveness(const std::string &url, rpm_directions which, double most_seconds,
                               const core::call_context &c) {
  rpm_outcome out;
  c.emit("check", 0, 0);
  const std::function<bool()> stop = [&c] { return c.cancelled(); };
  std::optional<nq_endpoints> found = discover(url, stop, &out.failure);
  if (!found) {
    out.cancelled = out.failure.code == VELKOR_E_CANCELLED;
    return out;
  }
  out.endpoints = *found;
  std::vector<rpm_directions> order;
  if (which == rpm_directions::in_turn) {
    order = {rpm_directions::download, rpm_directions::upload};
  } else {
    order = {which};
  }
  const double whole = most_seconds > 0 ? most_seconds
                                        : kMostRpmIntervals * rpm::kIntervalSeconds *
                                              static_cast<double>(order.size());
  const double each = whole / static_cast<double>(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    // what came before (the document's request, the download's load) is
    // gone from the queues before a direction's load begins
    c.emit("quiet", 0, 0);
    wait_for_quiet(handshakes_with(out.endpoints.small), stop, kQuietBound, queue_left_toward(""));
    if (c.cancelled()) {
      out.cancelled = true;
      return out;
    }
    direction_run run(out.endpoints, order[k], c);
    const auto deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                  std::chrono::duration<double>(each));
    rpm_direction d = run.run(deadline, out);
    if (out.cancelled || out.failure) return out;
    out.directions.push_back(d);
  }
  return out;
}

}  // namespace velkor::run
