// The LAN test client: connecting with a time limit, ping, download and
// upload against a LAN test server, singly and together.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <netdb.h>
#include <poll.h>

#include "internal.h"
#include "test_hooks.h"

namespace velkor::detail {

namespace {

struct addrinfo_deleter {
  void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

// Waits for a non-blocking connect to finish; true once it succeeded. An
// interrupted connect goes on in the background, like one in progress; an
// interrupted wait goes on for what is left of the time limit.
bool finish_connect(int sock, int timeout_ms) {
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return false;
  pollfd pfd{sock, POLLOUT, 0};
  const double deadline = now_seconds() + timeout_ms / 1000.0;
  for (;;) {
    int left_ms = static_cast<int>((deadline - now_seconds()) * 1000.0);
    int ready = ::poll(&pfd, 1, left_ms > 0 ? left_ms : 0);
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR || left_ms <= 0) return false;
  }
  if ((pfd.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != POLLOUT) return false;
  int pending = 0;
  socklen_t len = sizeof pending;
  return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0;
}

}  // namespace

int connect_to_host(const char *host, int port, int timeout_ms) {
  if (port < 1 || port > 65535 || host == nullptr) return -1;
  char port_text[16];
  std::snprintf(port_text, sizeof port_text, "%d", port);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, port_text, &hints, &found) != 0 || found == nullptr) return -1;
  addrinfo_list list(found);

  // only the first address is tried
  unique_fd sock(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!sock) return -1;
  set_socket_tuning(sock.get());
  int flags = ::fcntl(sock.get(), F_GETFL, 0);
  ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(sock.get(), found->ai_addr, found->ai_addrlen);
  list.reset();
  if (rc != 0 && !finish_connect(sock.get(), timeout_ms)) return -1;
  ::fcntl(sock.get(), F_SETFL, flags);
  return sock.release();
}

namespace {

constexpr int kDefaultPingCount = 5;
constexpr int kPingConnectMs = 2000;
constexpr int kPingPauseMs = 20;
constexpr int kDefaultDurationMs = 2000;
constexpr int kTransferConnectMs = 3000;
constexpr double kMinElapsed = 0.0001;

// The opening of every LAN entry point: initialise if needed, then check
// the target; false (with the message stored) when it is unusable.
bool accept_target(const char *host, int port) {
  ensure_initialized();
  if (host != nullptr && port > 0) return true;
  set_last_error(VELKOR_E_INVALID, "Invalid host or port");
  return false;
}

int duration_or_default(int duration_ms) {
  return duration_ms > 0 ? duration_ms : kDefaultDurationMs;
}

void store_server_locked(const char *host, int port) {
  std::snprintf(g_last_result.server, sizeof g_last_result.server, "%s:%d", host, port);
}

// One ping exchange over its own connection; the clock starts before the
// connection is made, so the sample covers resolution and the handshake.
// Returns the round trip in ms, or a negative value when the attempt
// failed; *connected tells whether the connection was made at all.
double ping_once(const char *host, int port, bool *connected) {
  double t0 = now_seconds();
  unique_fd sock(connect_to_host(host, port, kPingConnectMs));
  *connected = static_cast<bool>(sock);
  if (!sock) return -1.0;
  connection conn(std::move(sock));
  const char command = 'P';
  char reply = 0;
  auto send_command = [&] { return ::send(conn.get(), &command, 1, MSG_NOSIGNAL); };
  auto receive_reply = [&] { return ::recv(conn.get(), &reply, 1, 0); };
  if (retry_interrupted(send_command, cancel_requested) != 1) return -1.0;
  if (retry_interrupted(receive_reply, cancel_requested) != 1 || reply != 'P') return -1.0;
  return (now_seconds() - t0) * 1000.0;
}

// The attempts of velkor_ping after its checks; leaves the cancel flag as
// it finds it.
double measure_ping(const char *host, int port, int count) {
  double sum = 0.0;
  int successes = 0;
  for (int attempts = 1;; ++attempts) {
    if (cancel_requested()) {
      set_last_error(VELKOR_E_CANCELLED, "Cancelled by user");
      break;
    }
    bool connected = false;
    double sample = ping_once(host, port, &connected);
    if (sample >= 0.0) {
      sum += sample;
      ++successes;
    }
    if (attempts >= count) break;
    // a refused connection is retried at once; an exchange gets its pause
    if (!connected || cancel_requested()) continue;
    sleep_ms(kPingPauseMs);
    if (cancel_requested()) {
      set_last_error(VELKOR_E_CANCELLED, "Cancelled by user");
      break;
    }
  }
  if (successes == 0) {
    set_last_error(VELKOR_E_NOT_SERVER, "No pings succeeded");
    return -1.0;
  }
  double mean = sum / successes;
  std::lock_guard lock(g_mutex);
  g_last_result.ping_ms = mean;
  store_server_locked(host, port);
  copy_text(g_last_result.phase, "ping");
  update_json_locked();
  return mean;
}

enum class direction { download, upload };

struct direction_traits {
  char command;
  const char *command_failed;
  const char *phase;
  double speed_result::*field;
};

constexpr direction_traits traits_of(direction d) {
  return d == direction::download
             ? direction_traits{'D', "Send download command failed", "download",
                                &speed_result::download_mbps}
             : direction_traits{'U', "Send upload command failed", "upload",
                                &speed_result::upload_mbps};
}

// Moves blocks until the limit, a cancellation or the end of the stream;
// returns the bytes the system calls reported.
std::uint64_t transfer_blocks(int sock, unsigned char *block, direction d, double start,
                              double limit) {
  std::uint64_t bytes = 0;
  auto move_block = [&] {
    return d == direction::download ? ::recv(sock, block, kBlockSize, 0)
                                    : ::send(sock, block, kBlockSize, MSG_NOSIGNAL);
  };
  auto cancelled_or_over = [&] { return cancel_requested() || now_seconds() - start >= limit; };
  for (;;) {
    if (cancel_requested()) {
      set_last_error(VELKOR_E_CANCELLED, "Cancelled by user");
      break;
    }
    ssize_t n = retry_interrupted(move_block, cancelled_or_over);
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
    if (now_seconds() - start >= limit) break;
  }
  return bytes;
}

// Of the payload bytes handed to the socket, those the peer has
// acknowledged: what still waits in the send queue never reached it. The
// queue also holds the command byte until that is acknowledged.
std::uint64_t acknowledged_payload(int sock, std::uint64_t handed) {
  int queued = 0;
  if (::ioctl(sock, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  auto unacked = static_cast<std::uint64_t>(queued);
  return handed > unacked ? handed - unacked : 0;
}

// velkor_download and velkor_upload after their checks; leaves the cancel
// flag as it finds it.
double measure_transfer(const char *host, int port, int duration_ms, direction d) {
  const direction_traits t = traits_of(d);
  unique_fd sock(connect_to_host(host, port, kTransferConnectMs));
  if (!sock) {
    set_last_error(VELKOR_E_CONNECT, "Connect to host failed");
    return -1.0;
  }
  load_socket load(sock.get());  // declared after sock: forgotten before it is closed
  if (::send(sock.get(), &t.command, 1, MSG_NOSIGNAL) != 1) {
    set_last_error(VELKOR_E_TRANSFER, "%s", t.command_failed);
    return -1.0;
  }
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlockSize]);
  if (!block) {
    set_last_error(VELKOR_E_SYSTEM, "Out of memory");
    return -1.0;
  }
  if (d == direction::upload) std::memset(block.get(), kUploadFill, kBlockSize);

  connection conn(std::move(sock));
  double start = now_seconds();
  std::uint64_t bytes = transfer_blocks(conn.get(), block.get(), d, start, duration_ms / 1000.0);
  double end = now_seconds();
  if (d == direction::upload) bytes = acknowledged_payload(conn.get(), bytes);
  block.reset();
  load.forget();
  conn.end();

  double elapsed = end - start;
  if (elapsed < kMinElapsed) elapsed = kMinElapsed;
  double rate = static_cast<double>(bytes) * 8.0 / (1e6 * elapsed);
  std::lock_guard lock(g_mutex);
  g_last_result.*t.field = rate;
  g_last_result.duration_ms = duration_ms;
  store_server_locked(host, port);
  copy_text(g_last_result.phase, t.phase);
  update_json_locked();
  return rate;
}

double ping_entry(const char *host, int port, int count) {
  if (!accept_target(host, port)) return -1.0;
  clear_cancel();
  return measure_ping(host, port, count > 0 ? count : kDefaultPingCount);
}

double transfer_entry(const char *host, int port, int duration_ms, direction d) {
  if (!accept_target(host, port)) return -1.0;
  int duration = duration_or_default(duration_ms);
  clear_cancel();
  return measure_transfer(host, port, duration, d);
}

// The download leaves up to a queue's worth of data on its way here when it
// ends; the upload's acknowledgements would wait behind it, and a sender
// that paces itself by its losses would ramp up at that round trip. So the
// upload waits, a bounded moment, until a ping exchange is as quick as the
// ping's mean again.
constexpr double kDrainBoundSeconds = 3.0;
constexpr double kDrainShare = 1.25;
constexpr double kDrainSlackMs = 2.0;

void wait_for_drained_path(const char *host, int port, double ping_ms) {
  if (ping_ms < 0) return;  // nothing to compare with
  const double quiet_ms = std::max(ping_ms * kDrainShare, ping_ms + kDrainSlackMs);
  const double give_up = now_seconds() + kDrainBoundSeconds;
  while (!cancel_requested() && now_seconds() < give_up) {
    bool connected = false;
    const double ms = ping_once(host, port, &connected);
    if (!connected || ms < 0 || ms <= quiet_ms) return;
  }
}

// The inner tests leave the cancel flag alone, so a cancellation that lands
// between two of them still stops the run.
int run_all(const char *host, int port, int duration_ms) {
  if (!accept_target(host, port)) return -1;
  int duration = duration_or_default(duration_ms);
  clear_cancel();
  // a cancel that comes between two phases is told as one within them is
  double ping = measure_ping(host, port, kDefaultPingCount);
  if (cancel_requested()) return report_cancelled();
  double down = measure_transfer(host, port, duration, direction::download);
  if (cancel_requested()) return report_cancelled();
  wait_for_drained_path(host, port, ping);
  if (cancel_requested()) return report_cancelled();
  double up = measure_transfer(host, port, duration, direction::upload);
  if (cancel_requested()) return report_cancelled();
  if (ping < 0 && down < 0 && up < 0) {
    set_last_error(VELKOR_E_TRANSFER, "All tests failed");
    return -1;
  }
  std::lock_guard lock(g_mutex);
  copy_text(g_last_result.phase, "complete");
  update_json_locked();
  return 0;
}

}  // namespace

}  // namespace velkor::detail

using namespace velkor::detail;

extern "C" {

VELKOR_API double velkor_ping(const char *host, int port, int count) VELKOR_NOEXCEPT {
  try {
    return ping_entry(host, port, count);
  } catch (...) {
    return report_internal_error();
  }
}

VELKOR_API double velkor_download(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT {
  try {
    return transfer_entry(host, port, duration_ms, direction::download);
  } catch (...) {
    return report_internal_error();
  }
}

VELKOR_API double velkor_upload(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT {
  try {
    return transfer_entry(host, port, duration_ms, direction::upload);
  } catch (...) {
    return report_internal_error();
  }
}

VELKOR_API int velkor_run_all(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT {
  try {
    return run_all(host, port, duration_ms);
  } catch (...) {
    return report_internal_error();
  }
}

}  // extern "C"
