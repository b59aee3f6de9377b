#include "core/internet.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "core/curl_owners.h"
#include "core/send_queue.h"
#include "internal.h"

namespace velkor::core::internet {

namespace {

// The upload body's bytes, handed out a slice at a time.
constexpr std::size_t kUploadSliceSize = 65536;
constexpr unsigned char kUploadBodyFill = 0x5A;
unsigned char g_upload_dummy_buf[kUploadSliceSize];

constexpr int kPingAttempts = 10;
constexpr long kPingTimeoutMs = 3000;
constexpr int kPingPauseMs = 20;
constexpr std::size_t kUrlSize = 384;
constexpr std::uint64_t kUploadBodySize = 10485760;
constexpr int kDownloadStreams = 4;
constexpr int kUploadStreams = 2;
constexpr double kEventSpacing = 0.098;
// libcurl reads a transfer in pieces of this much: at its default 16 KiB
// the download spent most of its CPU in system calls
constexpr long kDownloadBufferSize = 512 * 1024;
constexpr int kPollMs = 50;
constexpr double kMinPhaseElapsed = 0.001;

bool cancelled() { return detail::cancel_requested(); }

void fill_upload_buffer() {
  // Always the same bytes; filling it once keeps concurrent runs from
  // writing it under each other's feet.
  static std::once_flag filled;
  std::call_once(filled,
                 [] { std::memset(g_upload_dummy_buf, kUploadBodyFill, sizeof g_upload_dummy_buf); });
}

// Counts what arrives; after a cancel it takes no more, so that libcurl
// ends the transfer at once instead of reading on through what the socket
// holds (at loopback's rates, tens of megabytes a call).
std::size_t count_download(char *, std::size_t size, std::size_t nmemb, void *userdata) {
  if (cancelled()) return 0;
  *static_cast<std::uint64_t *>(userdata) += size * nmemb;
  return size * nmemb;
}

double mbps(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) * 8.0 / (1e6 * seconds);
}

int code_of(CURL *h, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return VELKOR_E_RESOLVE;
    case CURLE_COULDNT_CONNECT: return VELKOR_E_CONNECT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return VELKOR_E_TLS;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return VELKOR_E_INVALID;
    case CURLE_OUT_OF_MEMORY: return VELKOR_E_SYSTEM;
    case CURLE_OPERATION_TIMEDOUT: {
      // how far it got: the name, the connection, or an answer
      curl_off_t looked_up = 0, connected = 0;
      if (h) {
        curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      }
      if (h && looked_up == 0) return VELKOR_E_RESOLVE;
      if (h && connected == 0) return VELKOR_E_CONNECT;
      return VELKOR_E_SILENT;
    }
    default: return VELKOR_E_TRANSFER;
  }
}

}  // namespace

std::size_t read_upload_body(char *buffer, std::size_t size, std::size_t nitems, void *userdata) {
  auto *stream = static_cast<upload_stream *>(userdata);
  if (cancelled()) return CURL_READFUNC_ABORT;
  if (stream->sent >= stream->body_size) return 0;
  std::uint64_t n = std::min<std::uint64_t>({static_cast<std::uint64_t>(size) * nitems,
                                             kUploadSliceSize, stream->body_size - stream->sent});
  std::memcpy(buffer, g_upload_dummy_buf, static_cast<std::size_t>(n));
  stream->sent += n;
  stream->total += n;
  return static_cast<std::size_t>(n);
}

void normalize_base_url(const char *url, char (&base)[kBaseUrlSize]) {
  std::size_t n = std::strlen(url);
  std::size_t cut = std::min(n, kBaseUrlSize - 1);
  // A valid text keeps whole characters: cutting one in two would leave a
  // server name that cannot be rendered at all.
  if (cut < n && detail::is_well_formed_utf8(url, n)) {
    while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  }
  std::memcpy(base, url, cut);
  base[cut] = '\0';
  while (cut > 0 && base[cut - 1] == '/') base[--cut] = '\0';
}

std::optional<std::string> parse_base_url(const std::string &text, fault *why) {
  std::string rule;
  std::optional<std::string> base = velkor::base_url(text, &rule);
  if (!base) {
    *why = {VELKOR_E_INVALID, rule};
    return std::nullopt;
  }
  curl_url_handle u(curl_url());
  if (!u) {
    *why = {VELKOR_E_SYSTEM, "cannot start libcurl's URL parser"};
    return std::nullopt;
  }
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0);
  char *host = nullptr;
  char *port = nullptr;
  if (rc == CURLUE_OK) curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_text owned_host(host);
  if (rc == CURLUE_OK) curl_url_get(u.get(), CURLUPART_PORT, &port, 0);
  curl_text owned_port(port);
  if (rc != CURLUE_OK || !host || !*host || (port && std::strcmp(port, "0") == 0)) {
    const char *cause = rc != CURLUE_OK ? curl_url_strerror(rc) : !host || !*host ? "no host" : "port 0";
    *why = {VELKOR_E_INVALID, "the base URL '" + *base + "' cannot be read: " + cause};
    return std::nullopt;
  }
  return base;
}

fault fault_of(CURL *h, CURLcode rc, const std::string &url, const char *error_buffer) {
  const char *why = error_buffer && error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  return {code_of(h, rc), url + ": " + why};
}

void set_common_options(CURL *h, int family) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // the addresses of one family alone, where the caller asked for one
  curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                   family == 4   ? CURL_IPRESOLVE_V4
                   : family == 6 ? CURL_IPRESOLVE_V6
                                 : CURL_IPRESOLVE_WHATEVER);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // parallel transfers are parallel connections, each its own TCP flow, and
  // a POST's body goes to a server that may answer before it is read: as
  // over HTTP/1.1, which is what this test speaks, whatever else the server
  // offers (over HTTP/2 the four downloads would share one connection)
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
}

// ---- Ping -------------------------------------------------------------------------

namespace {

void summarise(ping_outcome &p) {
  const std::vector<double> &s = p.samples_ms;
  double sum = 0.0;
  p.fastest_ms = s[0];
  for (double ms : s) {
    sum += ms;
    p.fastest_ms = std::min(p.fastest_ms, ms);
  }
  p.mean_ms = sum / static_cast<double>(s.size());
  p.jitter_ms = 0.0;
  if (s.size() > 1) {
    for (std::size_t k = 1; k < s.size(); ++k) p.jitter_ms += std::fabs(s[k] - s[k - 1]);
    p.jitter_ms /= static_cast<double>(s.size() - 1);
  }
}

}  // namespace

namespace {

// The time a request spent making its connection (the TCP handshake and,
// over https, TLS's), before it was sent: no part of the round trip it
// times, and nothing for a request on a connection already open.
double connection_ms(CURL *h) {
  long connects = 0;
  curl_off_t before_request_us = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &before_request_us);
  return connects > 0 ? static_cast<double>(before_request_us) / 1000.0 : 0.0;
}

}  // namespace

namespace {
int metered_close(void *sockets, curl_socket_t fd) {
  static_cast<const load_sockets *>(sockets)->meter.count(fd);
  return ::close(fd);
}
}  // namespace

ping_outcome ping(const std::string &base, const call_context &c) {
  ping_outcome out;
  curl_easy h(curl_easy_init());
  if (!h) {
    out.failure = {VELKOR_E_SYSTEM, "Failed to initialize curl easy handle for ping"};
    return out;
  }
  set_common_options(h.get(), c.family);
  // its connection's bytes count as it closes
  if (c.load) {
    curl_easy_setopt(h.get(), CURLOPT_CLOSESOCKETFUNCTION, metered_close);
    curl_easy_setopt(h.get(), CURLOPT_CLOSESOCKETDATA, c.load);
  }
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kPingTimeoutMs);
  if (cancelled()) {
    out.cancelled = true;
    return out;
  }
  CURLcode last = CURLE_OK;
  char url[kUrlSize];
  for (int i = 0; i < kPingAttempts; ++i) {
    auto stamp_ms = static_cast<long>(detail::now_seconds() * 1000.0);
    std::snprintf(url, sizeof url, "%s/empty?t=%d_%ld", base.c_str(), i, stamp_ms);
    curl_easy_setopt(h.get(), CURLOPT_URL, url);
    double t0 = detail::now_seconds();
    CURLcode rc = curl_easy_perform(h.get());
    double t1 = detail::now_seconds();
    last = rc;
    if (rc == CURLE_OK) {
      out.samples_ms.push_back((t1 - t0) * 1000.0 - connection_ms(h.get()));
      c.emit("ping", 10 * (i + 1), out.samples_ms.back());
    }
    if (i == kPingAttempts - 1) break;
    if (!cancelled()) detail::sleep_ms(kPingPauseMs);
    if (cancelled()) {
      out.cancelled = true;
      return out;
    }
  }
  if (cancelled()) {
    out.cancelled = true;
    return out;
  }
  if (out.samples_ms.empty()) {
    out.failure = {code_of(h.get(), last), "Ping failed against server"};
    return out;
  }
  summarise(out);
  return out;
}

// ---- The timed phases -------------------------------------------------------------

namespace {

// One transfer of a phase, bound to its easy handle (CURLOPT_PRIVATE points
// back here), so a finished transfer finds its own counters.
struct stream {
  curl_easy easy;
  upload_stream body{};          // upload: the read callback's counters
  std::uint64_t delivered = 0;   // upload: body bytes its finished requests wrote
};
using stream_list = std::vector<std::unique_ptr<stream>>;

stream &stream_of(CURL *easy) {
  void *p = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
  return *static_cast<stream *>(p);
}

std::uint64_t body_bytes_written(CURL *easy) {
  curl_off_t n = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &n);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Bytes the kernel still holds for the peer on a socket: sent but not yet
// acknowledged, or not sent at all.
std::uint64_t unacknowledged_on(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

// A transfer phase's connections are its call's load: each is known to
// the call's registry while it is open, and closed abortively, so that
// nothing of the phase goes on after it.
int load_socket_opened(void *call, curl_socket_t fd, curlsocktype) {
  static_cast<const call_context *>(call)->remember(fd);
  return CURL_SOCKOPT_OK;
}
int load_socket_closed(void *call, curl_socket_t fd) {
  static_cast<const call_context *>(call)->forget(fd);
  abort_load(fd);
  return 0;
}

void watch_load_sockets(CURL *easy, const call_context &c) {
  void *call = const_cast<call_context *>(&c);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, load_socket_opened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, call);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, load_socket_closed);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, call);
}

// Every connection an upload phase opens. libcurl tells which socket a
// transfer uses only once the transfer is over, and a finished POST may
// still have data in flight; so the phase keeps its sockets itself and
// subtracts what they hold (or held when libcurl closed them) from the
// body bytes written. Each keeps a few milliseconds of its rate unsent.
// Called on the phase's thread only.
class socket_ledger {
 public:
  explicit socket_ledger(const call_context &c) : call_(c) {}
  void attach(CURL *easy) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, opened_cb);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closed_cb);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  }
  std::uint64_t unacknowledged() const {
    std::uint64_t n = lost_on_close_;
    for (int fd : open_) n += unacknowledged_on(fd);
    return n;
  }
  void follow_rates() const {
    for (int fd : open_) follow_delivery_rate(fd);
  }

 private:
  static int opened_cb(void *self, curl_socket_t fd, curlsocktype) {
    auto *ledger = static_cast<socket_ledger *>(self);
    ledger->open_.push_back(fd);
    ledger->call_.remember(fd);
    bound_unsent(fd);
    return CURL_SOCKOPT_OK;
  }
  static int closed_cb(void *self, curl_socket_t fd) {
    auto *ledger = static_cast<socket_ledger *>(self);
    auto it = std::find(ledger->open_.begin(), ledger->open_.end(), fd);
    if (it != ledger->open_.end()) {
      // what it holds now is never counted as delivered
      ledger->lost_on_close_ += unacknowledged_on(fd);
      ledger->open_.erase(it);
    }
    ledger->call_.forget(fd);
    abort_load(fd);
    return 0;
  }
  const call_context &call_;
  std::vector<int> open_;
  std::uint64_t lost_on_close_ = 0;
};

// What makes the download and the upload differ; the timed loop is one.
struct phase_plan {
  const char *event;
  const char *multi_failed;
  int streams;
  std::function<void(stream &)> configure;
  // a finished transfer, before it is added again
  std::function<void(stream &)> restart;
  // the figure of the progress events
  std::function<std::uint64_t(const stream_list &)> running_bytes;
  // the figure of the final rate, read at the end, before the handles go
  std::function<std::uint64_t(const stream_list &)> final_bytes;
  // every tick of the events, whether one is sent or not
  std::function<void()> tick;
};

// Removes the phase's easy handles from the multi handle when it goes,
// before the handles themselves are cleaned up.
class attachments {
 public:
  explicit attachments(CURLM *multi) : multi_(multi) {}
  attachments(const attachments &) = delete;
  attachments &operator=(const attachments &) = delete;
  ~attachments() {
    for (CURL *easy : attached_) curl_multi_remove_handle(multi_, easy);
  }
  void add(CURL *easy) {
    if (curl_multi_add_handle(multi_, easy) == CURLM_OK) attached_.push_back(easy);
  }

 private:
  CURLM *multi_;
  std::vector<CURL *> attached_;
};

void restart_transfer(CURLM *multi, CURL *easy, const phase_plan &plan) {
  if (cancelled()) return;  // the phase ends: nothing to start again
  curl_multi_remove_handle(multi, easy);
  if (plan.restart) plan.restart(stream_of(easy));
  curl_multi_add_handle(multi, easy);
}

// Runs the phase's transfers back to back for three seconds, restarting
// each as soon as it finishes, and raises progress events on the way.
phase_outcome run_timed_phase(const phase_plan &plan, const call_context &c) {
  phase_outcome out;
  curl_multi multi(curl_multi_init());
  if (!multi) {
    out.failure = {VELKOR_E_SYSTEM, plan.multi_failed};
    return out;
  }
  stream_list streams;
  double start = 0.0;
  {
    attachments attached(multi.get());
    for (int i = 0; i < plan.streams; ++i) {
      auto s = std::make_unique<stream>();
      s->easy.reset(curl_easy_init());
      if (!s->easy) continue;  // that stream does not run; the others measure
      curl_easy_setopt(s->easy.get(), CURLOPT_PRIVATE, s.get());
      watch_load_sockets(s->easy.get(), c);  // an upload's ledger takes these over
      plan.configure(*s);
      attached.add(s->easy.get());
      streams.push_back(std::move(s));
    }

    start = detail::now_seconds();
    double last_event = start;
    std::uint64_t counted = 0;
    while (!cancelled()) {
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int queued = 0;
      while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) restart_transfer(multi.get(), msg->easy_handle, plan);
      }
      const double now = detail::now_seconds();
      const double elapsed = now - start;
      // every tenth of a second: how far it got, and whether it still grows
      if (now - last_event >= kEventSpacing) {
        last_event = now;
        if (plan.tick) plan.tick();
        const std::uint64_t so_far = plan.running_bytes(streams);
        if (so_far > counted) {
          counted = so_far;
          out.last_growth_s = elapsed;
        }
        int percent = std::min(100, static_cast<int>(elapsed / kPhaseSeconds * 100.0));
        c.emit(plan.event, percent, mbps(so_far, elapsed));
      }
      if (elapsed >= kPhaseSeconds || cancelled()) break;
      curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
    out.bytes = plan.final_bytes(streams);
  }  // every easy handle is removed before it is cleaned up
  streams.clear();
  multi.reset();

  if (cancelled()) {
    out.cancelled = true;
    return out;
  }
  out.seconds = std::max(detail::now_seconds() - start, kMinPhaseElapsed);
  out.mbps = mbps(out.bytes, out.seconds);
  return out;
}

void set_body_size(CURL *h, const upload_stream &body) {
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.body_size));
}

}  // namespace

phase_outcome download(const std::string &base, const call_context &c) {
  std::uint64_t bytes = 0;
  char url[kUrlSize];
  std::snprintf(url, sizeof url, "%s/garbage?ckSize=25", base.c_str());
  auto counted = [&](const stream_list &) { return bytes; };
  phase_plan plan{
      "download", "Failed to initialize curl multi handle for download", kDownloadStreams,
      [&](stream &s) {
        CURL *h = s.easy.get();
        set_common_options(h, c.family);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_download);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
        curl_easy_setopt(h, CURLOPT_URL, url);
      },
      nullptr, counted, counted, nullptr};
  return run_timed_phase(plan, c);
}

// The upload counts what reached the server: the body bytes libcurl wrote
// to its connections, less what the kernel still holds unacknowledged; its
// events count the same way as it goes.
phase_outcome upload(const std::string &base, const call_context &c) {
  fill_upload_buffer();
  char url[kUrlSize];
  std::snprintf(url, sizeof url, "%s/empty", base.c_str());
  // declared before the phase's multi handle, which closes the last
  // connections through it
  socket_ledger sockets(c);
  auto acknowledged = [&](const stream_list &all) {
    std::uint64_t written = 0;
    for (const auto &s : all) written += s->delivered + body_bytes_written(s->easy.get());
    const std::uint64_t held = sockets.unacknowledged();
    return written > held ? written - held : 0;
  };
  phase_plan plan{
      "upload", "Failed to initialize curl multi handle for upload", kUploadStreams,
      [&](stream &s) {
        CURL *h = s.easy.get();
        s.body = upload_stream{0, kUploadBodySize, 0};
        set_common_options(h, c.family);
        sockets.attach(h);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        set_body_size(h, s.body);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &s.body);
        curl_easy_setopt(h, CURLOPT_URL, url);
      },
      [](stream &s) {
        // a restarted request sends a fresh body; total keeps counting
        s.delivered += body_bytes_written(s.easy.get());
        s.body.sent = 0;
        set_body_size(s.easy.get(), s.body);
      },
      acknowledged, acknowledged, [&] { sockets.follow_rates(); }};
  return run_timed_phase(plan, c);
}

// ---- Between the phases -------------------------------------------------------------

double handshake_ms(const std::string &url, int timeout_ms, int family) {
  // the multi handle outlives the easy one: removed, then cleaned up, then the multi
  curl_multi multi(curl_multi_init());
  curl_easy easy(curl_easy_init());
  if (!easy || !multi) return -1.0;
  CURL *h = easy.get();
  set_common_options(h, family);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return -1.0;
  double ms = -1.0;
  const double give_up = detail::now_seconds() + timeout_ms / 1000.0;
  while (!cancelled() && detail::now_seconds() < give_up) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    curl_off_t looked_up = 0, connected = 0;
    curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected > 0) {
      ms = static_cast<double>(connected - looked_up) / 1000.0;
      break;
    }
    int queued = 0;
    CURLMsg *msg = curl_multi_info_read(multi.get(), &queued);
    if (msg && msg->msg == CURLMSG_DONE) break;  // refused, or no such host
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  // dropped before a request or a TLS handshake could follow
  curl_multi_remove_handle(multi.get(), h);
  return ms;
}

namespace {
constexpr double kDrainBoundSeconds = 3.0;
constexpr double kDrainShare = 1.25;   // of the quickest ping, with
constexpr double kDrainSlackMs = 2.0;  // this much more, at least
}  // namespace

void wait_for_drained_path(const std::string &base, double fastest_ping_ms,
                           const call_context &c) {
  const std::string url = base + "/empty";
  const double quiet_ms = std::max(fastest_ping_ms * kDrainShare, fastest_ping_ms + kDrainSlackMs);
  const double give_up = detail::now_seconds() + kDrainBoundSeconds;
  while (!c.cancelled()) {
    const int left_ms = static_cast<int>((give_up - detail::now_seconds()) * 1000.0);
    if (left_ms <= 0) return;
    const double ms = handshake_ms(url, left_ms, c.family);
    // a server that no longer answers is the upload's to find out
    if (ms < 0 || ms <= quiet_ms) return;
  }
}

}  // namespace velkor::core::internet
