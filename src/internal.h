// Process-wide state and helpers shared by the library's units.
#ifndef VELKOR_INTERNAL_H
#define VELKOR_INTERNAL_H

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "velkor.h"

namespace velkor::detail {

// ---- Result record and snapshot -------------------------------------------

struct speed_result {
  double ping_ms;
  double download_mbps;
  double upload_mbps;
  std::int32_t duration_ms;
  double jitter_ms;
  char server[256];
  char phase[32];
};

// What velkor_init resets the record to.
constexpr speed_result kInitialRecord = {0.0, 0.0, 0.0, 0, 0.0, "lan", "idle"};

constexpr std::size_t kJsonBufSize = 1024;

// Guards g_last_result, g_json_buf and the writing of g_tick_cb. Held only
// for short updates: never across network operations, sleeps or callbacks.
extern std::mutex g_mutex;
extern speed_result g_last_result;
extern char g_json_buf[kJsonBufSize];

// Rebuilds g_json_buf from g_last_result; on any failure the previous text
// stays. The caller holds g_mutex.
void update_json_locked();

// Copies text into a fixed field, cutting it to fit and terminating it.
template <std::size_t N>
void copy_text(char (&dst)[N], const char *src) {
  std::size_t n = std::strlen(src);
  if (n > N - 1) n = N - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// ---- Lifecycle, cancellation, errors ---------------------------------------

extern std::atomic<int> g_initialized;
extern std::atomic<int> g_cancel_flag;
extern std::atomic<velkor_tick_cb> g_tick_cb;
// Raised by velkor_cancel() and lowered only when a measurement starts, so
// a cancel between its steps (whose calls lower g_cancel_flag) still stops it.
extern std::atomic<bool> g_measure_cancel;

// Runs velkor_init() unless the library is initialised; safe when several
// threads arrive at once.
void ensure_initialized();

inline bool cancel_requested() {
  return g_cancel_flag.load(std::memory_order_relaxed) != 0;
}
inline void clear_cancel() { g_cancel_flag.store(0, std::memory_order_relaxed); }

inline velkor_tick_cb current_tick_cb() {
  return g_tick_cb.load(std::memory_order_relaxed);
}

// Stores the code and message of a failure; writers are serialised.
void set_last_error(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "VELKOR_E_STALLED" for VELKOR_E_STALLED; "" for a code that is none.
const char *error_name(int code);
// A run velkor_cancel() stopped: its message, and the -1 it returns.
int report_cancelled();
void clear_last_error();

// What a failed request's libcurl code (a CURLcode) says of the server, as
// one of the library's codes.
int code_of_curl(int rc);

// What an exported function gives back when something inside it threw:
// the exception stops at the C boundary, the host sees a failure with a
// message. Returns -1.
int report_internal_error() noexcept;

// ---- Time --------------------------------------------------------------------

// The monotonic clock in seconds.
double now_seconds();
void sleep_ms(int ms);

// ---- JSON rendering ----------------------------------------------------------

// Renders the record as compact JSON into out. Returns the length, or 0 when
// the record cannot be rendered (a NaN or infinite number, a string that is
// not UTF-8) or the text would not fit in cap - 1 bytes.
std::size_t render_result_json(const speed_result &r, char *out, std::size_t cap);

// "text" as a JSON string, escaped as the record is; bytes that are not
// UTF-8 become U+FFFD.
std::string json_quoted(const std::string &text);

// True when the n bytes at s are well-formed UTF-8.
bool is_well_formed_utf8(const char *s, std::size_t n);

// ---- Descriptors -------------------------------------------------------------

// Owns a file descriptor and closes it once; close is never retried, since
// on Linux the descriptor is gone even when close reports EINTR.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A connection that carried an exchange: shut down before it is closed, so
// the peer sees the end of the stream at once.
class connection {
 public:
  explicit connection(unique_fd fd) : fd_(std::move(fd)) {}
  connection(connection &&) noexcept = default;
  connection &operator=(connection &&) = delete;
  ~connection() { end(); }

  int get() const { return fd_.get(); }
  void end() {
    if (fd_) {
      ::shutdown(fd_.get(), SHUT_RDWR);
      fd_.reset();
    }
  }

 private:
  unique_fd fd_;
};

// ---- Load connections ----------------------------------------------------------

// The test's own load connections while they are open, so that a
// measurement can read what TCP knows of them (their round trip under
// load) without looking at any other socket of the process. A socket is
// forgotten before it is closed: its number may be reused at once.
void remember_load_socket(int fd);
void forget_load_socket(int fd);
// Calls read(fd) for each, under the registry's lock, so none of them is
// closed meanwhile.
void for_each_load_socket(void (*read)(int fd, void *context), void *context);

// Registers a socket for its life in one scope.
class load_socket {
 public:
  explicit load_socket(int fd) : fd_(fd) {
    if (fd_ >= 0) remember_load_socket(fd_);
  }
  ~load_socket() { forget(); }
  void forget() {
    if (fd_ >= 0) forget_load_socket(fd_);
    fd_ = -1;
  }
  load_socket(const load_socket &) = delete;
  load_socket &operator=(const load_socket &) = delete;

 private:
  int fd_;
};

// ---- LAN test ----------------------------------------------------------------

// The protocol's payload: blocks of one byte value each way.
constexpr std::size_t kBlockSize = 65536;
constexpr unsigned char kDownloadFill = 0x5A;
constexpr unsigned char kUploadFill = 0xA5;

// The send and receive time-out of every connected LAN socket.
constexpr int kSocketTimeoutSeconds = 5;

// Applied to every connected LAN socket, on both ends.
void set_socket_tuning(int sock);

// Runs a blocking socket call again when a signal interrupted it: a socket
// with a time-out returns EINTR even for a handler installed with
// SA_RESTART. The time-out restarts with every call, so retries end once
// that much time has passed since the first interruption, or when stop()
// says so; the interrupted result is then returned as it is. A call that
// was not interrupted costs nothing more: the transfer loops make one per
// block.
template <class Call, class Stop>
ssize_t retry_interrupted(Call call, Stop stop) {
  ssize_t n = call();
  if (n >= 0 || errno != EINTR) return n;
  const double give_up = now_seconds() + kSocketTimeoutSeconds;
  while (!stop() && now_seconds() < give_up) {
    n = call();
    if (n >= 0 || errno != EINTR) return n;
  }
  return n;
}

// Stops the LAN server if one runs: wakes and joins the listener and every
// worker, so no thread runs library code once it returns.
void stop_server();

}  // namespace velkor::detail

#endif  // VELKOR_INTERNAL_H
