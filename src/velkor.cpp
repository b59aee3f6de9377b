// The library frame: process-wide state, lifecycle, cancellation, the
// last failure of each thread, the progress-callback slot and the result
// snapshot.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include <curl/curl.h>

#include "core/call.h"
#include "internal.h"

namespace velkor::detail {

std::mutex g_mutex;
speed_result g_last_result = kInitialRecord;
// Seen only if the very first rendering fails: velkor_result_json()
// initialises the library, which renders the record, before handing it out.
char g_json_buf[kJsonBufSize] =
    "{\"ping_ms\":0.00,\"download_mbps\":0.00,\"upload_mbps\":0.00,"
    "\"duration_ms\":0,\"jitter_ms\":0.00,\"server\":\"lan\",\"phase\":\"idle\"}";

std::atomic<int> g_initialized{0};
std::atomic<int> g_cancel_flag{0};
std::atomic<velkor_tick_cb> g_tick_cb{nullptr};
std::atomic<bool> g_ending{false};

namespace {

// Serialises velkor_init, velkor_cleanup and automatic initialisation, and
// guards g_curl_initialized, which only they touch.
std::mutex g_lifecycle_mutex;
int g_curl_initialized = 0;

// A call's failure is its own thread's, as errno is: a call on another
// thread neither sets nor clears it. Plain data, so a thread that ends
// leaves nothing to destroy.
constexpr std::size_t kErrorTextSize = 512;
struct last_failure {
  int code;
  char text[kErrorTextSize];
};
thread_local last_failure t_last_failure{VELKOR_OK, ""};

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void reset_record_locked() {
  g_last_result = kInitialRecord;
  update_json_locked();
}

// The three steps of velkor_init; the caller holds g_lifecycle_mutex.
void init_with_lifecycle_held() {
  ignore_sigpipe();
  if (!g_curl_initialized && curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
    g_curl_initialized = 1;
  }
  std::lock_guard lock(g_mutex);
  reset_record_locked();
  clear_last_error();
  clear_cancel();
  g_initialized.store(1, std::memory_order_relaxed);
}

// What velkor_cleanup() releases, once no call runs: the server, then
// libcurl's global state, which no transfer may outlive.
void release_everything() {
  stop_server();
  std::lock_guard life(g_lifecycle_mutex);
  if (g_curl_initialized) {
    curl_global_cleanup();
    g_curl_initialized = 0;
  }
  g_initialized.store(0, std::memory_order_relaxed);
}

}  // namespace

void ensure_initialized() {
  if (g_initialized.load(std::memory_order_relaxed)) return;
  std::lock_guard life(g_lifecycle_mutex);
  if (!g_initialized.load(std::memory_order_relaxed)) init_with_lifecycle_held();
}

void clear_last_error() {
  t_last_failure.code = VELKOR_OK;
  t_last_failure.text[0] = '\0';
}

void set_last_error(int code, const char *fmt, ...) {
  t_last_failure.code = code;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t_last_failure.text, sizeof t_last_failure.text, fmt, ap);
  va_end(ap);
}

const char *error_name(int code) {
  static constexpr const char *kNames[] = {
      "VELKOR_OK",           "VELKOR_E_INVALID",     "VELKOR_E_CANCELLED",   "VELKOR_E_RESOLVE",
      "VELKOR_E_CONNECT",    "VELKOR_E_TLS",         "VELKOR_E_NOT_SERVER",  "VELKOR_E_SILENT",
      "VELKOR_E_STALLED",    "VELKOR_E_ENDED_EARLY", "VELKOR_E_NO_DATA",     "VELKOR_E_TRANSFER",
      "VELKOR_E_PORT_IN_USE", "VELKOR_E_PERMISSION", "VELKOR_E_SYSTEM",      "VELKOR_E_BUSY",
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  static_assert(kCount == VELKOR_E_BUSY + 1, "a name for every code");
  return code >= 0 && code < kCount ? kNames[code] : "";
}

int report_cancelled() {
  set_last_error(VELKOR_E_CANCELLED, "Cancelled by user");
  return -1;
}

int report_internal_error() noexcept {
  try {
    set_last_error(VELKOR_E_SYSTEM, "Internal error");
  } catch (...) {
  }
  return -1;
}

void update_json_locked() {
  char scratch[kJsonBufSize];
  std::size_t n = render_result_json(g_last_result, scratch, sizeof scratch);
  if (n > 0) std::memcpy(g_json_buf, scratch, n + 1);
}

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_ms(int ms) {
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace velkor::detail

using namespace velkor::detail;

extern "C" {

VELKOR_API int velkor_init(void) VELKOR_NOEXCEPT {
  try {
    std::lock_guard life(g_lifecycle_mutex);
    init_with_lifecycle_held();
  } catch (...) {
  }
  return 0;
}

VELKOR_API void velkor_cleanup(void) VELKOR_NOEXCEPT {
  try {
    velkor::core::end_calls_then(release_everything);
  } catch (...) {
  }
}

VELKOR_API const char *velkor_version(void) VELKOR_NOEXCEPT { return VELKOR_VERSION_STRING; }

VELKOR_API void velkor_set_tick(velkor_tick_cb cb) VELKOR_NOEXCEPT {
  try {
    std::lock_guard lock(g_mutex);
    g_tick_cb.store(cb, std::memory_order_relaxed);
  } catch (...) {
    g_tick_cb.store(cb, std::memory_order_relaxed);
  }
}

VELKOR_API void velkor_cancel(void) VELKOR_NOEXCEPT {
  g_cancel_flag.store(1, std::memory_order_relaxed);
}

// The calling thread's own: only its calls write it.
VELKOR_API const char *velkor_last_error(void) VELKOR_NOEXCEPT { return t_last_failure.text; }

VELKOR_API int velkor_last_error_code(void) VELKOR_NOEXCEPT { return t_last_failure.code; }

VELKOR_API const char *velkor_error_name(int code) VELKOR_NOEXCEPT {
  return error_name(code);
}

VELKOR_API const char *velkor_result_json(void) VELKOR_NOEXCEPT {
  thread_local char copy[kJsonBufSize];
  try {
    ensure_initialized();
    std::lock_guard lock(g_mutex);
    std::memcpy(copy, g_json_buf, sizeof copy);
    return copy;
  } catch (...) {
    return g_json_buf;
  }
}

}  // extern "C"
