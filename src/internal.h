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

#include "core/call.h"
#include "core/descriptor.h"
#include "velkor.h"

namespace velkor::detail {

using core::connection;
using core::unique_fd;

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
// Raised while velkor_cleanup() ends the calls under way: a call that
// lowers the cancel flag as it starts is still stopped.
extern std::atomic<bool> g_ending;

// Runs velkor_init() unless the library is initialised; safe when several
// threads arrive at once.
void ensure_initialized();

inline bool cancel_requested() {
  return g_cancel_flag.load(std::memory_order_relaxed) != 0 ||
         g_ending.load(std::memory_order_relaxed);
}
inline void clear_cancel() { g_cancel_flag.store(0, std::memory_order_relaxed); }

inline velkor_tick_cb current_tick_cb() {
  return g_tick_cb.load(std::memory_order_relaxed);
}

// Stores the code and message of a failure for the calling thread, as
// errno is kept: no other thread's call sets or clears it.
void set_last_error(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "VELKOR_E_STALLED" for VELKOR_E_STALLED; "" for a code that is none.
const char *error_name(int code);
// A run velkor_cancel() stopped: its message, and the -1 it returns.
int report_cancelled();
void clear_last_error();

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

// A real as the record writes it: the shortest text that reads back the
// same, a whole value with ".0"; "null" for one that is not finite.
std::string json_real(double v);

// True when the n bytes at s are well-formed UTF-8.
bool is_well_formed_utf8(const char *s, std::size_t n);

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

// Starts the LAN server on every IPv4 address of port, or says why not
// (a port in use keeps its own code); nothing when one runs already.
core::fault start_server(int port);

// Stops the LAN server if one runs: wakes and joins the listener and every
// worker, so no thread runs library code once it returns.
void stop_server();

}  // namespace velkor::detail

#endif  // VELKOR_INTERNAL_H
