#include "run/probes.h"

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
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/curl_owners.h"
#include "core/descriptor.h"
#include "core/internet.h"
#include "internal.h"
#include "run/rpm.h"
#include "run/tcp_info.h"

namespace velkor::run {

namespace {

// The sending load connections' segments, into the phase l they send in.
using core::curl_easy;
using core::curl_headers;
using core::curl_multi;
using core::discard_body;
using descriptor = core::unique_fd;

void count_load_segments(probe_log &log, const core::load_sockets &load_sockets, load l) {
  for_each_load_connection(load_sockets, [&](std::uint64_t cookie, int sent, int resent) {
    log.load_segments(l, cookie, sent, resent);
  });
}

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kProbeEvery = 100ms;
constexpr int kMinBoundMs = 2000;
constexpr double kBoundPerIdleMedian = 4;
constexpr std::size_t kMostInFlight = 32;  // new-connection probes waiting at once
constexpr std::size_t kMostKept = 8;       // kept-alive connections, for an answer's wait
// Idle probes before a run's load: about ten, in about a second.
constexpr int kIdleProbes = 10;
constexpr auto kIdleSampling = 1200ms;
// The download's own segments: a chunk every 10 ms, each its own segment.
constexpr auto kTrickleEvery = 10ms;
constexpr std::size_t kTrickleChunk = 64;
constexpr auto kTrickleIdleTick = 100ms;  // outside the download: a connect to drive, no more
constexpr auto kTrickleKeepOpen = 1s;      // a chunk so often keeps a server's body timer at bay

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

std::optional<double> trimmed_mean(std::vector<double> samples_ms) {
  return rpm::trimmed_mean(std::move(samples_ms));
}

std::optional<double> rpm_of(std::vector<double> samples_ms) {
  std::optional<double> mean = trimmed_mean(std::move(samples_ms));
  if (!mean || *mean <= 0) return std::nullopt;
  return 60000.0 / *mean;
}

std::optional<double> responsiveness(const std::vector<double> &connect,
                                     const std::vector<double> &tls,
                                     const std::vector<double> &request,
                                     const std::vector<double> &self) {
  double sum = 0;
  int terms = 0;
  for (const std::vector<double> *foreign : {&connect, &tls, &request}) {
    if (std::optional<double> m = trimmed_mean(*foreign)) {
      sum += *m;
      ++terms;
    }
  }
  if (terms == 0) return std::nullopt;
  double delay_ms = sum / terms;
  if (std::optional<double> own = trimmed_mean(self)) delay_ms = (delay_ms + *own) / 2;
  if (delay_ms <= 0) return std::nullopt;
  return 60000.0 / delay_ms;
}

void probe_log::sample(load l, stage s, double ms) {
  std::lock_guard lock(mutex_);
  samples_[index_of(l)][static_cast<int>(s)].push_back(ms);
  if (s != stage::self) unanswered_run_[index_of(l)] = 0;  // a probe of the server's, answered
}

void probe_log::segments(load l, int sent, int resent) {
  std::lock_guard lock(mutex_);
  segments_[index_of(l)] += sent;
  retransmitted_[index_of(l)] += resent;
}

void probe_log::load_segments(load l, std::uint64_t cookie, int sent, int resent) {
  std::lock_guard lock(mutex_);
  load_segments_[index_of(l)][cookie] = {sent, resent};  // TCP's counts only grow
}

void probe_log::probe(load l) {
  std::lock_guard lock(mutex_);
  ++probes_[index_of(l)];
}

void probe_log::lose(load l) {
  std::lock_guard lock(mutex_);
  ++lost_[index_of(l)];
  ++unanswered_run_[index_of(l)];
}

int probe_log::unanswered_at_end(load l) const {
  std::lock_guard lock(mutex_);
  return unanswered_run_[index_of(l)];
}

namespace {

// The round trips among a phase's stages. Under load, its connects and its
// requests, which wait in the same queue. Idle, its connects alone, where
// there are any: each is one round trip timed by the kernel, the path's
// with nothing queued, while a request adds the server's own time, and the
// two pooled give a median between two kinds that no sample had.
std::vector<double> round_trips(load l, const std::vector<double> (&stages)[4]) {
  const std::vector<double> &connects = stages[static_cast<int>(stage::connect)];
  const std::vector<double> &requests = stages[static_cast<int>(stage::request)];
  if (l == load::idle) return connects.empty() ? requests : connects;
  std::vector<double> out = connects;
  out.insert(out.end(), requests.begin(), requests.end());
  return out;
}

}  // namespace

std::optional<double> probe_log::idle_median() const {
  std::lock_guard lock(mutex_);
  return figures_of(round_trips(load::idle, samples_[0]), 0, 0).median_ms;
}

loaded_latency probe_log::figures(unsigned completed) const {
  std::lock_guard lock(mutex_);
  loaded_latency out;
  // a transfer that failed or was cut short measured no latency under
  // load, as it measured no rate: its probes are counted, not timed
  auto timed = [&](load l) {
    return l == load::idle || (completed & (l == load::download ? kDownload : kUpload));
  };
  for (load l : kLoads) {
    const int i = index_of(l);
    latency_figures &f = out.of(l);
    f = figures_of(timed(l) ? round_trips(l, samples_[i]) : std::vector<double>(), probes_[i],
                   lost_[i]);
    f.segments = segments_[i];
    f.retransmitted = retransmitted_[i];
    for (const auto &[cookie, counts] : load_segments_[i]) {
      *f.segments += counts.first;
      *f.retransmitted += counts.second;
    }
    if (!timed(l)) continue;
    const std::vector<double> &tls = samples_[i][static_cast<int>(stage::tls)];
    f.tls_median_ms = figures_of(tls, 0, 0).median_ms;
    f.tls_samples = static_cast<int>(tls.size());
  }
  // under load: the stages of the transfers that completed, together
  std::vector<double> loaded[4];
  for (load l : {load::download, load::upload}) {
    if (!timed(l)) continue;
    for (int s = 0; s < 4; ++s) {
      const std::vector<double> &more = samples_[index_of(l)][s];
      loaded[s].insert(loaded[s].end(), more.begin(), more.end());
    }
  }
  // by the draft's rule: a three-second phase is fewer intervals than its moving average spans
  out.rpm_confidence = "low";
  out.rpm = responsiveness(loaded[static_cast<int>(stage::connect)],
                           loaded[static_cast<int>(stage::tls)],
                           loaded[static_cast<int>(stage::request)],
                           loaded[static_cast<int>(stage::self)]);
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

void sample_idle(const probe_log &log, const std::function<bool()> &cancelled) {
  const auto until = clock_type::now() + kIdleSampling;
  while (!cancelled() && clock_type::now() < until && log.figures().idle.probes < kIdleProbes) {
    std::this_thread::sleep_for(20ms);
  }
}

int probe_bound_ms(std::optional<double> idle_median_ms) {
  if (!idle_median_ms) return kMinBoundMs;
  return std::max(kMinBoundMs, static_cast<int>(kBoundPerIdleMedian * *idle_median_ms));
}

// ---- Internet probes --------------------------------------------------------------

namespace {

// A connection a probe opened, by its socket: the phase its segments count
// in, and what TCP had counted of it when it was last read.
struct socket_account {
  load tag;
  bool kept;
  int sent = 0, resent = 0;
};

struct probe_loop;

// What the socket callbacks need of the probe a connection is opened for.
struct socket_note {
  probe_loop *loop;
  load tag;
  int fd = -1;  // once it is opened
  // the kernel's least round trip once connected, before the request: over
  // http the SYN's alone, over https the handshake's too
  std::optional<double> connect_rtt;
};

// One probe on its way: its handle, and when and in which phase it was sent.
struct in_flight {
  curl_easy easy;
  load tag;
  clock_type::time_point sent;
  std::unique_ptr<socket_note> note;  // a new connection's
};

double seconds_info_ms(CURL *e, CURLINFO what) {
  curl_off_t us = 0;
  curl_easy_getinfo(e, what, &us);
  return static_cast<double>(us) / 1000.0;
}

// The peer of a finished transfer, as getpeername would give it.
std::optional<sockaddr_storage> peer_of(CURL *e) {
  char *ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip ||
      curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK || port <= 0) {
    return std::nullopt;
  }
  sockaddr_storage out{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
  if (::inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (::inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    return std::nullopt;
  }
  return out;
}

// What the two loops of an internet prober share.
struct probe_shared {
  explicit probe_shared(const core::load_sockets &load) : load_sockets(load) {}
  int family = 0;  // the addresses probed: 4, 6, or 0 for either
  const core::load_sockets &load_sockets;  // the run's load connections
  std::string url;
  bool tls = false;
  std::function<load()> phase;
  probe_log log;
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // for phases and server
  phase_timeline phases;
  std::optional<sockaddr_storage> server;  // where the probes, and the run's load, go

  load note_phase() {
    const load now = phase();
    std::lock_guard lock(mutex);
    phases.note(now, clock_type::now());
    return now;
  }
  bool counts(load tag, clock_type::time_point sent, double ended_ms) {
    std::lock_guard lock(mutex);
    return phases.counts(tag, sent, ended_ms);
  }
};

// One thread's probes, on a multi handle of its own: new connections (their
// TCP connect and TLS handshake, CPU-heavy over https) in one loop, and
// requests on a few kept-alive connections in the other, so that neither
// times the other's work.
struct probe_loop {
  probe_shared &shared;
  const bool kept;
  // the probe connections by socket; before multi, which closes the last of
  // them as it goes
  std::map<int, socket_account> sockets;
  socket_note kept_note{this, load::none, -1, std::nullopt};
  // a new connection's least round trip, read as it closed, by its socket,
  // until its probe is timed
  std::map<int, std::optional<double>> closed_rtt;
  curl_multi multi{curl_multi_init()};
  // the probes out, and the kept-alive probes' handles while they wait (their
  // connections stay in the multi's cache between requests)
  std::vector<in_flight> flying;
  std::vector<curl_easy> kept_idle;
  std::size_t kept_made = 0;
  std::thread thread;

  probe_loop(probe_shared &s, bool kept_alive) : shared(s), kept(kept_alive) {}

  // ---- The connections' callbacks ----

  static int on_socket(void *note, curl_socket_t fd, curlsocktype) {
    auto *n = static_cast<socket_note *>(note);
    n->loop->sockets[fd] = socket_account{n->tag, n->loop->kept};
    n->fd = fd;
    return CURL_SOCKOPT_OK;
  }

  // A new connection's segments count in the phase its probe was sent in,
  // and its connect is the kernel's least round trip on it; a kept one's are
  // counted as each of its requests ends.
  static int on_close(void *self, curl_socket_t fd) {
    auto *me = static_cast<probe_loop *>(self);
    me->shared.load_sockets.meter.count(fd);
    if (auto it = me->sockets.find(fd); it != me->sockets.end()) {
      if (!it->second.kept) {
        me->count_segments(fd, it->second, it->second.tag);
        me->closed_rtt[fd] = tcp_min_rtt_ms(fd);
      }
      me->sockets.erase(it);
    }
    return ::close(fd);
  }

  // Connected (and, over https, handshaken), the request not yet sent.
  static int on_connected(void *note, char *, char *, int, int) {
    auto *n = static_cast<socket_note *>(note);
    if (n->fd >= 0) n->connect_rtt = tcp_min_rtt_ms(n->fd);
    return CURL_PREREQFUNC_OK;
  }

  void count_segments(int fd, socket_account &a, load tag) {
    int sent = 0, resent = 0;
    if (tag == load::none || !tcp_segments(fd, &sent, &resent)) return;
    shared.log.segments(tag, sent - a.sent, resent - a.resent);
    a.sent = sent;
    a.resent = resent;
  }

  // ---- A probe's handle ----

  curl_easy configured(socket_note *note) {
    curl_easy e(curl_easy_init());
    if (!e) return e;
    core::internet::set_common_options(e.get(), shared.family);
    curl_easy_setopt(e.get(), CURLOPT_URL, shared.url.c_str());
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(e.get(), CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(e.get(), CURLOPT_SOCKOPTDATA, note);
    curl_easy_setopt(e.get(), CURLOPT_CLOSESOCKETFUNCTION, on_close);
    curl_easy_setopt(e.get(), CURLOPT_CLOSESOCKETDATA, this);
    if (!kept) {
      // a new connection each time, given up after its one request
      curl_easy_setopt(e.get(), CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e.get(), CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e.get(), CURLOPT_PREREQFUNCTION, on_connected);
      curl_easy_setopt(e.get(), CURLOPT_PREREQDATA, note);
    }
    return e;
  }

  // ---- Timing what a probe did ----

  // A stage of p that took took_ms and ended ended_ms after p was sent: a
  // sample of p's phase if it ended in that phase.
  void time_stage(const in_flight &p, stage what, double took_ms, double ended_ms) {
    if (ended_ms > 0 && took_ms >= 0 && shared.counts(p.tag, p.sent, ended_ms)) {
      shared.log.sample(p.tag, what, took_ms);
    }
  }

  // A request on a connection already open; a kept connection's first, over
  // https, waits on its handshake's last messages and times nothing.
  void time_request(const in_flight &p) {
    CURL *e = p.easy.get();
    long connects = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    const double requested = seconds_info_ms(e, CURLINFO_PRETRANSFER_TIME_T);
    const double answered = seconds_info_ms(e, CURLINFO_STARTTRANSFER_TIME_T);
    if (connects == 0) time_stage(p, stage::request, answered - requested, answered);
  }

  // A new connection: its TCP connect and, over https, its TLS handshake.
  // The SYN's round trip is the kernel's, not as this thread saw it between
  // other probes' work; read as the connection was made, since its least
  // over the whole connection takes the request's round trip too, a moment
  // later, when a queue that rises and falls may be lower.
  void time_connection(const in_flight &p) {
    CURL *e = p.easy.get();
    const double connected = seconds_info_ms(e, CURLINFO_CONNECT_TIME_T);
    if (connected <= 0) return;
    std::optional<double> rtt = p.note ? p.note->connect_rtt : std::nullopt;
    if (!rtt && p.note && p.note->fd >= 0) {
      auto it = closed_rtt.find(p.note->fd);
      rtt = it != closed_rtt.end() ? it->second
                                   : tcp_min_rtt_ms(p.note->fd);  // open: cut off by the end
    }
    const double began = seconds_info_ms(e, CURLINFO_NAMELOOKUP_TIME_T);
    time_stage(p, stage::connect, rtt.value_or(connected - began), connected);
    const double handshaken = seconds_info_ms(e, CURLINFO_APPCONNECT_TIME_T);
    if (shared.tls && handshaken > connected) {
      time_stage(p, stage::tls, handshaken - connected, handshaken);
    }
  }

  // The stages a probe has finished, each timed on its own, as far as it
  // got: a probe cut off at the end of the run keeps its connect.
  void time_stages(const in_flight &p) {
    if (kept) {
      time_request(p);
    } else {
      time_connection(p);
    }
  }

  // A probe's answer, or the lack of one: lost under the load it was sent in.
  void finished(const in_flight &p, CURLcode result) {
    if (p.tag == load::none) return;
    shared.log.probe(p.tag);
    if (result != CURLE_OK) {
      shared.log.lose(p.tag);
      return;
    }
    time_stages(p);
    {
      std::lock_guard lock(shared.mutex);
      if (!shared.server) shared.server = peer_of(p.easy.get());
    }
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (kept && curl_easy_getinfo(p.easy.get(), CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
        fd != CURL_SOCKET_BAD) {
      if (auto it = sockets.find(fd); it != sockets.end()) count_segments(fd, it->second, p.tag);
    }
  }

  // The load connections' own round trips, under load, once a probe has
  // found the server.
  void sample_self() {
    const load now = shared.phase();
    {
      std::lock_guard lock(shared.mutex);
      if (!shared.server) return;
    }
    if (now != load::download && now != load::upload) return;
    for (double ms : load_connection_rtts_ms(shared.load_sockets, now == load::download)) {
      shared.log.sample(now, stage::self, ms);
    }
    if (now == load::upload) count_load_segments(shared.log, shared.load_sockets, now);
  }

  // ---- The loop ----

  void launch(curl_easy easy = curl_easy()) {
    const load tag = shared.note_phase();
    std::unique_ptr<socket_note> note;
    if (!kept) {
      note = std::make_unique<socket_note>(socket_note{this, tag, -1, std::nullopt});
      easy = configured(note.get());
    }
    if (!easy) return;
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS,
                     static_cast<long>(probe_bound_ms(shared.log.idle_median())));
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return;
    flying.push_back({std::move(easy), tag, clock_type::now(), std::move(note)});
  }

  // A tick's probe: a new connection, or a request on a kept one.
  void send_due() {
    if (!kept) {
      if (flying.size() < kMostInFlight) launch();
      sample_self();
    } else if (!kept_idle.empty()) {
      launch(std::move(kept_idle.back()));
      kept_idle.pop_back();
    } else if (kept_made < kMostKept) {
      ++kept_made;
      launch(configured(&kept_note));
    }
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(flying.begin(), flying.end(),
                             [&](const in_flight &p) { return p.easy.get() == m->easy_handle; });
      if (it == flying.end()) continue;
      CURLcode result = m->data.result;
      finished(*it, result);
      curl_multi_remove_handle(multi.get(), it->easy.get());
      if (it->note) closed_rtt.erase(it->note->fd);
      if (kept) kept_idle.push_back(std::move(it->easy));
      flying.erase(it);
    }
  }

  // Open-loop: a probe every tick, whatever the ones before it are doing.
  void run() {
    auto next = clock_type::now();
    while (!shared.stopping.load()) {
      if (clock_type::now() >= next) {
        send_due();
        next += kProbeEvery;
        if (clock_type::now() > next + kProbeEvery) next = clock_type::now();  // no burst
      }
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      shared.note_phase();
      collect_finished();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now());
      curl_multi_poll(multi.get(), nullptr, 0,
                      static_cast<int>(std::max<std::int64_t>(wait.count(), 0)), nullptr);
    }
    // the probes still out are neither answered nor lost, but the stages they
    // finished in their phase are round trips like any other
    shared.note_phase();
    for (in_flight &p : flying) {
      time_stages(p);
      curl_multi_remove_handle(multi.get(), p.easy.get());
    }
  }

  void wake() {
    if (multi) curl_multi_wakeup(multi.get());
  }
};

// The download's loss, one way. The server's resends are the server's to
// count, so the client counts its own segments, and the probes send a few
// dozen a phase, where 1 % takes some hundreds to tell. While the download
// runs, a POST sends a small chunk every 10 ms, each its own segment (curl
// sets TCP_NODELAY): about 300 in a 3 s phase, 10 kB/s the other way.
// Nothing of it is timed.
//
// The POST is made while idle is timed, one chunk a second keeping it open,
// and counts from the download's start: a connection made as the download
// began lost a second of its three to each SYN a lossy path dropped, and a
// second's worth or the whole phase of chunks with it.
struct trickle {
  probe_shared &shared;
  curl_multi multi{curl_multi_init()};
  curl_easy easy;
  curl_headers headers{curl_slist_append(nullptr, "Expect:")};  // no wait for a 100
  bool due = false;  // a chunk may go
  curl_socket_t fd = CURL_SOCKET_BAD;
  // what the connection had sent when it began to count for the download
  std::optional<std::pair<int, int>> counted_from;
  // a server that ended the POST is asked again no sooner than this
  clock_type::time_point again_at{};
  std::mutex sleep_mutex;
  std::condition_variable woken;  // a stop ends its sleep
  std::thread thread;

  explicit trickle(probe_shared &s) : shared(s) {}

  void wake() {
    std::lock_guard lock(sleep_mutex);
    woken.notify_all();
  }

  static size_t read_chunk(char *buffer, size_t size, size_t count, void *self) {
    auto *me = static_cast<trickle *>(self);
    if (!me->due) return CURL_READFUNC_PAUSE;
    me->due = false;
    const size_t length = std::min<size_t>(size * count, kTrickleChunk);
    std::memset(buffer, 'z', length);
    return length;
  }

  static int on_socket(void *self, curl_socket_t fd, curlsocktype) {
    static_cast<trickle *>(self)->fd = fd;
    return CURL_SOCKOPT_OK;
  }

  // What it sent in the download, into the download, as it closes.
  static int on_close(void *self, curl_socket_t fd) {
    auto *me = static_cast<trickle *>(self);
    me->shared.load_sockets.meter.count(fd);
    int sent = 0, resent = 0;
    if (me->counted_from && tcp_segments(fd, &sent, &resent)) {
      me->shared.log.segments(load::download, sent - me->counted_from->first,
                              resent - me->counted_from->second);
    }
    me->counted_from.reset();
    me->fd = CURL_SOCKET_BAD;
    return ::close(fd);
  }

  void begin() {
    easy.reset(curl_easy_init());
    if (!easy) return;
    CURL *e = easy.get();
    core::internet::set_common_options(e, shared.family);
    curl_easy_setopt(e, CURLOPT_URL, shared.url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, read_chunk);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) easy.reset();
  }

  void end() {
    curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();  // and with it the connection, counted as it closes
  }

  // From the download's start on, what the connection sends counts.
  void count_from_now() {
    int sent = 0, resent = 0;
    if (fd != CURL_SOCKET_BAD && tcp_segments(fd, &sent, &resent)) counted_from.emplace(sent, resent);
  }

  // A tick every 10 ms in the download, every 100 ms besides, sleeping
  // between: a transfer whose upload is paused leaves curl's poll nothing to
  // wait on, and it returns at once.
  void run() {
    auto next = clock_type::now();
    clock_type::time_point last_chunk{};
    while (!shared.stopping.load()) {
      {
        std::unique_lock lock(sleep_mutex);
        woken.wait_until(lock, next, [this] { return shared.stopping.load(); });
      }
      const load now = shared.phase();
      const bool downloading = now == load::download;
      next += downloading ? kTrickleEvery : kTrickleIdleTick;
      const bool wanted = downloading || now == load::idle;
      if (wanted && !easy && clock_type::now() >= again_at) begin();
      if (!wanted && easy) end();
      if (easy && downloading && !counted_from) count_from_now();
      if (easy && (downloading || clock_type::now() - last_chunk >= kTrickleKeepOpen)) {
        due = true;
        last_chunk = clock_type::now();
        curl_easy_pause(easy.get(), CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg *m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE && easy && m->easy_handle == easy.get()) {
          end();  // a server that ended it
          again_at = clock_type::now() + 1s;
        }
      }
      if (clock_type::now() > next + kTrickleEvery) next = clock_type::now();  // no burst
    }
    if (easy) end();
  }
};

}  // namespace

struct internet_prober::impl {
  explicit impl(const core::load_sockets &load) : shared(load) {}
  probe_shared shared;
  probe_loop connections{shared, false};
  probe_loop requests{shared, true};
  trickle download_loss{shared};
  std::mutex stop_mutex;
};

internet_prober::internet_prober(std::string base, const core::load_sockets &load_sockets,
                                 std::function<load()> phase, int family)
    : impl_(std::make_unique<impl>(load_sockets)) {
  impl_->shared.url = base + "/empty";
  impl_->shared.family = family;
  impl_->shared.tls = base.rfind("https://", 0) == 0;
  impl_->shared.phase = std::move(phase);
  for (probe_loop *loop : {&impl_->connections, &impl_->requests}) {
    if (loop->multi) loop->thread = std::thread([loop] { loop->run(); });
  }
  trickle &t = impl_->download_loss;
  if (t.multi) t.thread = std::thread([&t] { t.run(); });
}

internet_prober::~internet_prober() { stop(); }

void internet_prober::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  impl_->shared.stopping = true;
  for (probe_loop *loop : {&impl_->connections, &impl_->requests}) {
    loop->wake();
    if (loop->thread.joinable()) loop->thread.join();
  }
  impl_->download_loss.wake();
  if (impl_->download_loss.thread.joinable()) impl_->download_loss.thread.join();
}

const probe_log &internet_prober::log() const { return impl_->shared.log; }

// ---- LAN probes -------------------------------------------------------------------

struct lan_prober::impl {
  explicit impl(const core::load_sockets &load) : load_sockets(load) {}
  const core::load_sockets &load_sockets;  // the run's load connections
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
  void stage_ended(const exchange &p, stage what) {
    const double ended_ms = ms_since(p.sent);
    if (phases.counts(p.tag, p.sent, ended_ms)) log.sample(p.tag, what, ms_since(p.stage_began));
  }

  // A probe over: its connection's segments count in the phase it was sent in.
  void count_segments(const exchange &p) {
    int sent = 0, resent = 0;
    if (tcp_segments(p.sock.get(), &sent, &resent)) log.segments(p.tag, sent, resent);
  }

  void lose(const exchange &p) {
    count_segments(p);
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
      stage_ended(p, stage::connect);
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
    stage_ended(p, stage::request);
    count_segments(p);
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
    sockaddr_storage server{};
    std::memcpy(&server, &to, sizeof to);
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
        if (tag == load::download || tag == load::upload) {  // the transfer's own round trip
          for (double ms : load_connection_rtts_ms(load_sockets, tag == load::download)) {
            log.sample(tag, stage::self, ms);
          }
          if (tag == load::upload) count_load_segments(log, load_sockets, tag);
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

lan_prober::lan_prober(std::string host, int port, const core::load_sockets &load_sockets,
                       std::function<load()> phase)
    : impl_(std::make_unique<impl>(load_sockets)) {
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

}  // namespace velkor::run
