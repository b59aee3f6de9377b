// The internet test: ten timed requests for latency and jitter, then three
// seconds of four parallel downloads and three seconds of two parallel
// uploads against a web server offering "empty" and "garbage".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "curl_owners.h"
#include "internal.h"
#include "test_hooks.h"

namespace velkor::detail {

namespace {

// The upload body's bytes, handed out a slice at a time.
constexpr std::size_t kUploadSliceSize = 65536;
constexpr unsigned char kUploadBodyFill = 0x5A;
unsigned char g_upload_dummy_buf[kUploadSliceSize];

std::size_t curl_discard_cb(char *, std::size_t size, std::size_t nmemb, void *) {
  return size * nmemb;
}

std::size_t curl_internet_down_cb(char *, std::size_t size, std::size_t nmemb, void *userdata) {
  *static_cast<std::uint64_t *>(userdata) += size * nmemb;
  return size * nmemb;
}

}  // namespace

// Hands out the request body in slices of the dummy buffer; the body itself
// is never built.
std::size_t curl_internet_up_cb(char *buffer, std::size_t size, std::size_t nitems,
                                void *userdata) {
  auto *stream = static_cast<upload_stream *>(userdata);
  if (cancel_requested()) return CURL_READFUNC_ABORT;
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
  if (cut < n && is_well_formed_utf8(url, n)) {
    while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  }
  std::memcpy(base, url, cut);
  base[cut] = '\0';
  while (cut > 0 && base[cut - 1] == '/') base[--cut] = '\0';
}

namespace {

constexpr int kPingAttempts = 10;
constexpr long kPingTimeoutMs = 3000;
constexpr int kPingPauseMs = 20;
constexpr std::size_t kUrlSize = 384;
constexpr std::uint64_t kUploadBodySize = 10485760;
constexpr int kDownloadStreams = 4;
constexpr int kUploadStreams = 2;
constexpr double kPhaseSeconds = 3.0;
constexpr double kEventSpacing = 0.098;
constexpr int kPollMs = 50;
constexpr double kMinPhaseElapsed = 0.001;

using easy_handle = run::curl_easy;
using multi_handle = run::curl_multi;

void fill_upload_buffer() {
  // Always the same bytes; filling it once keeps concurrent runs from
  // writing it under each other's feet.
  static std::once_flag filled;
  std::call_once(filled,
                 [] { std::memset(g_upload_dummy_buf, kUploadBodyFill, sizeof g_upload_dummy_buf); });
}

// Settings every handle shares. Only HTTP and HTTPS are ever spoken: the
// base URL comes from the host and must not open files or other schemes.
void set_common_options(CURL *h) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
}

void emit(const char *phase, int percent, double value) {
  if (velkor_tick_cb cb = current_tick_cb()) cb(phase, percent, value);
}

double mbps(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) * 8.0 / (1e6 * seconds);
}

struct ping_figures {
  double mean;
  double jitter;
  double fastest;  // the quickest request: the path's round trip when idle, at most
};

ping_figures summarise(const double *samples, int count) {
  double sum = 0.0;
  double fastest = samples[0];
  for (int k = 0; k < count; ++k) {
    sum += samples[k];
    fastest = std::min(fastest, samples[k]);
  }
  double jitter = 0.0;
  if (count > 1) {
    for (int k = 1; k < count; ++k) jitter += std::fabs(samples[k] - samples[k - 1]);
    jitter /= count - 1;
  }
  return {sum / count, jitter, fastest};
}

}  // namespace

int code_of_curl(int rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return VELKOR_E_RESOLVE;
    case CURLE_COULDNT_CONNECT: return VELKOR_E_CONNECT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return VELKOR_E_TLS;
    case CURLE_OPERATION_TIMEDOUT: return VELKOR_E_SILENT;
    case CURLE_OUT_OF_MEMORY: return VELKOR_E_SYSTEM;
    default: return VELKOR_E_TRANSFER;
  }
}

namespace {

// Ten requests for the empty resource on one handle, which keeps its
// connection between them where the server allows it. *fastest_ms gets
// the quickest of them.
int run_ping_phase(const char *base, double *fastest_ms) {
  easy_handle h(curl_easy_init());
  if (!h) {
    set_last_error(VELKOR_E_SYSTEM, "Failed to initialize curl easy handle for ping");
    return -1;
  }
  set_common_options(h.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, curl_discard_cb);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kPingTimeoutMs);
  if (cancel_requested()) return report_cancelled();

  double samples[kPingAttempts];
  int count = 0;
  CURLcode last = CURLE_OK;
  char url[kUrlSize];
  for (int i = 0; i < kPingAttempts; ++i) {
    auto stamp_ms = static_cast<long>(now_seconds() * 1000.0);
    std::snprintf(url, sizeof url, "%s/empty?t=%d_%ld", base, i, stamp_ms);
    curl_easy_setopt(h.get(), CURLOPT_URL, url);
    double t0 = now_seconds();
    CURLcode rc = curl_easy_perform(h.get());
    double t1 = now_seconds();
    last = rc;
    if (rc == CURLE_OK) {
      samples[count] = (t1 - t0) * 1000.0;
      emit("ping", 10 * (i + 1), samples[count]);
      ++count;
    }
    if (i == kPingAttempts - 1) break;
    if (!cancel_requested()) sleep_ms(kPingPauseMs);
    if (cancel_requested()) return report_cancelled();
  }
  h.reset();
  if (cancel_requested()) return report_cancelled();
  if (count == 0) {
    set_last_error(code_of_curl(last), "Ping failed against server");
    return -1;
  }
  ping_figures f = summarise(samples, count);
  *fastest_ms = f.fastest;
  {
    std::lock_guard lock(g_mutex);
    g_last_result.ping_ms = f.mean;
    g_last_result.jitter_ms = f.jitter;
    copy_text(g_last_result.phase, "download");
    update_json_locked();
  }
  return cancel_requested() ? report_cancelled() : 0;
}

// One transfer of a phase, bound to its easy handle (CURLOPT_PRIVATE points
// back here), so a finished transfer finds its own counters.
struct stream {
  easy_handle easy;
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

// A transfer phase's connections are its load: each is known to the
// registry while it is open.
int load_socket_opened(void *, curl_socket_t fd, curlsocktype) {
  remember_load_socket(fd);
  return CURL_SOCKOPT_OK;
}
int load_socket_closed(void *, curl_socket_t fd) {
  forget_load_socket(fd);
  return ::close(fd);
}

void watch_load_sockets(CURL *easy) {
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, load_socket_opened);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, load_socket_closed);
}

// Every connection an upload phase opens. libcurl tells which socket a
// transfer uses only once the transfer is over, and a finished POST may
// still have megabytes in flight; so the phase keeps its sockets itself and
// subtracts what they hold (or held when libcurl closed them) from the
// body bytes written. Called on the phase's thread only.
class socket_ledger {
 public:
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

 private:
  static int opened_cb(void *self, curl_socket_t fd, curlsocktype purpose) {
    static_cast<socket_ledger *>(self)->open_.push_back(fd);
    return load_socket_opened(nullptr, fd, purpose);
  }
  static int closed_cb(void *self, curl_socket_t fd) {
    auto *ledger = static_cast<socket_ledger *>(self);
    auto it = std::find(ledger->open_.begin(), ledger->open_.end(), fd);
    if (it != ledger->open_.end()) {
      // what it holds now is never counted as delivered
      ledger->lost_on_close_ += unacknowledged_on(fd);
      ledger->open_.erase(it);
    }
    return load_socket_closed(nullptr, fd);
  }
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
};

struct phase_result {
  bool ok;
  double rate;
  double elapsed;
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
  curl_multi_remove_handle(multi, easy);
  if (plan.restart) plan.restart(stream_of(easy));
  curl_multi_add_handle(multi, easy);
}

// Runs the phase's transfers back to back for three seconds, restarting
// each as soon as it finishes, and raises progress events on the way.
phase_result run_timed_phase(const phase_plan &plan) {
  multi_handle multi(curl_multi_init());
  if (!multi) {
    set_last_error(VELKOR_E_SYSTEM, "%s", plan.multi_failed);
    return {false, 0.0, 0.0};
  }
  stream_list streams;
  double start = 0.0;
  std::uint64_t bytes = 0;
  {
    attachments attached(multi.get());
    for (int i = 0; i < plan.streams; ++i) {
      auto s = std::make_unique<stream>();
      s->easy.reset(curl_easy_init());
      if (!s->easy) continue;  // that stream does not run; the others measure
      curl_easy_setopt(s->easy.get(), CURLOPT_PRIVATE, s.get());
      watch_load_sockets(s->easy.get());  // an upload's ledger takes these over
      plan.configure(*s);
      attached.add(s->easy.get());
      streams.push_back(std::move(s));
    }

    start = now_seconds();
    double last_event = start;
    while (!cancel_requested()) {
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int queued = 0;
      while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) restart_transfer(multi.get(), msg->easy_handle, plan);
      }
      double now = now_seconds();
      double elapsed = now - start;
      if (now - last_event >= kEventSpacing) {
        double rate = mbps(plan.running_bytes(streams), elapsed);
        last_event = now;
        int percent = std::min(100, static_cast<int>(elapsed / kPhaseSeconds * 100.0));
        emit(plan.event, percent, rate);
      }
      if (elapsed >= kPhaseSeconds) break;
      curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
    bytes = plan.final_bytes(streams);
  }  // every easy handle is removed before it is cleaned up
  streams.clear();
  multi.reset();

  if (cancel_requested()) {
    report_cancelled();
    return {false, 0.0, 0.0};
  }
  double elapsed = std::max(now_seconds() - start, kMinPhaseElapsed);
  return {true, mbps(bytes, elapsed), elapsed};
}

phase_result run_download_phase(const char *base) {
  std::uint64_t bytes = 0;
  char url[kUrlSize];
  std::snprintf(url, sizeof url, "%s/garbage?ckSize=25", base);
  auto counted = [&](const stream_list &) { return bytes; };
  phase_plan plan{
      "download", "Failed to initialize curl multi handle for download", kDownloadStreams,
      [&](stream &s) {
        CURL *h = s.easy.get();
        set_common_options(h);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_internet_down_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
        curl_easy_setopt(h, CURLOPT_URL, url);
      },
      nullptr, counted, counted};
  return run_timed_phase(plan);
}

void set_body_size(CURL *h, const upload_stream &body) {
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.body_size));
}

// The upload counts what reached the server: the body bytes libcurl wrote
// to its connections, less what the kernel still holds unacknowledged.
// Progress events show the bytes handed to libcurl so far.
phase_result run_upload_phase(const char *base) {
  char url[kUrlSize];
  std::snprintf(url, sizeof url, "%s/empty", base);
  // declared before the phase's multi handle, which closes the last
  // connections through it
  socket_ledger sockets;
  phase_plan plan{
      "upload", "Failed to initialize curl multi handle for upload", kUploadStreams,
      [&](stream &s) {
        CURL *h = s.easy.get();
        s.body = upload_stream{0, kUploadBodySize, 0};
        set_common_options(h);
        sockets.attach(h);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_discard_cb);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        set_body_size(h, s.body);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, curl_internet_up_cb);
        curl_easy_setopt(h, CURLOPT_READDATA, &s.body);
        curl_easy_setopt(h, CURLOPT_URL, url);
      },
      [](stream &s) {
        // a restarted request sends a fresh body; total keeps counting
        s.delivered += body_bytes_written(s.easy.get());
        s.body.sent = 0;
        set_body_size(s.easy.get(), s.body);
      },
      [](const stream_list &all) {
        std::uint64_t n = 0;
        for (const auto &s : all) n += s->body.total;
        return n;
      },
      [&](const stream_list &all) {
        std::uint64_t written = 0;
        for (const auto &s : all) written += s->delivered + body_bytes_written(s->easy.get());
        std::uint64_t held = sockets.unacknowledged();
        return written > held ? written - held : 0;
      }};
  return run_timed_phase(plan);
}

// ---- Between the phases ----------------------------------------------------------

// The download leaves up to a queue's worth of data on its way to the host
// when its connections close: on a link with a deep buffer, most of a
// second. The upload's acknowledgements would wait behind it, and a sender
// that paces itself by its losses (Reno, CUBIC) would ramp up at that round
// trip for most of its three seconds. So the upload waits, a bounded
// moment, until a TCP handshake with the server is as quick as the ping
// phase's quickest request.
constexpr double kDrainBoundSeconds = 3.0;
constexpr double kDrainShare = 1.25;   // of the quickest ping, with
constexpr double kDrainSlackMs = 2.0;  // this much more, at least

// One TCP handshake with the server, or the proxy that carries the run, in
// ms; negative when none completed before give_up. Only the handshake: the
// connection is dropped once it is made, so no request is sent and, for
// https, no TLS handshake is waited for.
double handshake_ms(const char *url, double give_up) {
  multi_handle multi(curl_multi_init());
  easy_handle easy(curl_easy_init());
  if (!easy || !multi) return -1.0;
  CURL *h = easy.get();
  set_common_options(h);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  attachments attached(multi.get());
  attached.add(h);
  while (!cancel_requested() && now_seconds() < give_up) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    curl_off_t looked_up = 0, connected = 0;
    curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected > 0) return static_cast<double>(connected - looked_up) / 1000.0;
    int queued = 0;
    CURLMsg *msg = curl_multi_info_read(multi.get(), &queued);
    if (msg && msg->msg == CURLMSG_DONE) return -1.0;  // refused, or no such host
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  return -1.0;
}

void wait_for_drained_path(const char *base, double fastest_ping_ms) {
  char url[kUrlSize];
  std::snprintf(url, sizeof url, "%s/empty", base);
  const double quiet_ms = std::max(fastest_ping_ms * kDrainShare, fastest_ping_ms + kDrainSlackMs);
  const double give_up = now_seconds() + kDrainBoundSeconds;
  while (!cancel_requested() && now_seconds() < give_up) {
    const double ms = handshake_ms(url, give_up);
    // a server that no longer answers is the upload's to find out
    if (ms < 0 || ms <= quiet_ms) return;
  }
}

int internet_run(const char *base_url) {
  ensure_initialized();
  if (base_url == nullptr || base_url[0] == '\0') {
    set_last_error(VELKOR_E_INVALID, "Invalid or empty base_url");
    return -1;
  }
  char base[kBaseUrlSize];
  normalize_base_url(base_url, base);
  fill_upload_buffer();
  clear_cancel();
  clear_last_error();
  {
    std::lock_guard lock(g_mutex);
    copy_text(g_last_result.server, base);
    copy_text(g_last_result.phase, "ping");
    g_last_result.duration_ms = 0;
    update_json_locked();
  }
  double fastest_ping_ms = 0.0;
  if (run_ping_phase(base, &fastest_ping_ms) != 0) return -1;

  phase_result down = run_download_phase(base);
  if (!down.ok) return -1;
  {
    std::lock_guard lock(g_mutex);
    g_last_result.download_mbps = down.rate;
    copy_text(g_last_result.phase, "upload");
    update_json_locked();
  }
  if (cancel_requested()) return report_cancelled();
  // not part of either phase's time
  wait_for_drained_path(base, fastest_ping_ms);
  if (cancel_requested()) return report_cancelled();

  phase_result up = run_upload_phase(base);
  if (!up.ok) return -1;
  {
    std::lock_guard lock(g_mutex);
    g_last_result.upload_mbps = up.rate;
    g_last_result.duration_ms = static_cast<std::int32_t>((down.elapsed + up.elapsed) * 1000.0);
    copy_text(g_last_result.phase, "complete");
    update_json_locked();
  }
  emit("complete", 100, up.rate);
  return 0;
}

}  // namespace

}  // namespace velkor::detail

using namespace velkor::detail;

extern "C" {

VELKOR_API int velkor_internet_run(const char *base_url) VELKOR_NOEXCEPT {
  try {
    return internet_run(base_url);
  } catch (...) {
    return report_internal_error();
  }
}

}  // extern "C"
