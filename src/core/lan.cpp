#include "core/lan.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "core/send_queue.h"
#include "internal.h"

namespace velkor::core::lan {

namespace {

struct addrinfo_deleter {
  void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

constexpr int kPingConnectMs = 2000;
constexpr int kPingPauseMs = 20;
constexpr int kTransferConnectMs = 3000;
constexpr double kMinElapsed = 0.0001;
constexpr double kEventSpacing = 0.098;

// Waits for a non-blocking connect to finish; true once it succeeded. An
// interrupted connect goes on in the background, like one in progress; an
// interrupted wait goes on for what is left of the time limit.
bool finish_connect(int sock, int timeout_ms) {
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return false;
  pollfd pfd{sock, POLLOUT, 0};
  const double deadline = detail::now_seconds() + timeout_ms / 1000.0;
  for (;;) {
    int left_ms = static_cast<int>((deadline - detail::now_seconds()) * 1000.0);
    int ready = ::poll(&pfd, 1, left_ms > 0 ? left_ms : 0);
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR || left_ms <= 0) return false;
  }
  if ((pfd.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != POLLOUT) return false;
  int pending = 0;
  socklen_t len = sizeof pending;
  return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0;
}

bool cancelled() { return detail::cancel_requested(); }

// One ping exchange over its own connection; the clock starts before the
// connection is made, so the sample covers resolution and the handshake.
// Returns the round trip in ms, or a negative value when the attempt
// failed; *connected tells whether the connection was made at all.
double ping_once(const char *host, int port, bool *connected) {
  double t0 = detail::now_seconds();
  unique_fd sock(connect_to_host(host, port, kPingConnectMs));
  *connected = static_cast<bool>(sock);
  if (!sock) return -1.0;
  connection conn(std::move(sock));
  const char command = 'P';
  char reply = 0;
  auto send_command = [&] { return ::send(conn.get(), &command, 1, MSG_NOSIGNAL); };
  auto receive_reply = [&] { return ::recv(conn.get(), &reply, 1, 0); };
  if (detail::retry_interrupted(send_command, cancelled) != 1) return -1.0;
  if (detail::retry_interrupted(receive_reply, cancelled) != 1 || reply != 'P') return -1.0;
  return (detail::now_seconds() - t0) * 1000.0;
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

double mbps(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) * 8.0 / (1e6 * std::max(seconds, kMinElapsed));
}

// Moves blocks until the limit, a cancellation or the end of the stream;
// returns the bytes the system calls reported. Every tenth of a second the
// upload's bound on what it leaves unsent follows its rate, and an event
// says how far it got.
std::uint64_t transfer_blocks(int sock, unsigned char *block, direction d, double start,
                              double limit, const call_context &c, bool *stopped) {
  const char *event = d == direction::download ? "download" : "upload";
  std::uint64_t bytes = 0;
  double last_tick = start;
  auto move_block = [&] {
    return d == direction::download ? ::recv(sock, block, detail::kBlockSize, 0)
                                    : ::send(sock, block, detail::kBlockSize, MSG_NOSIGNAL);
  };
  auto cancelled_or_over = [&] { return cancelled() || detail::now_seconds() - start >= limit; };
  for (;;) {
    if (cancelled()) {
      *stopped = true;
      break;
    }
    ssize_t n = detail::retry_interrupted(move_block, cancelled_or_over);
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
    const double now = detail::now_seconds();
    if (now - start >= limit) break;
    if (now - last_tick < kEventSpacing) continue;
    last_tick = now;
    if (d == direction::upload) follow_delivery_rate(sock);
    if (c.progress) {
      // what the figure will count: the upload's acknowledged bytes
      const std::uint64_t counted =
          d == direction::upload ? acknowledged_payload(sock, bytes) : bytes;
      c.emit(event, std::min(100, static_cast<int>((now - start) / limit * 100.0)),
             mbps(counted, now - start));
    }
  }
  return bytes;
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
  detail::set_socket_tuning(sock.get());
  int flags = ::fcntl(sock.get(), F_GETFL, 0);
  ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(sock.get(), found->ai_addr, found->ai_addrlen);
  list.reset();
  if (rc != 0 && !finish_connect(sock.get(), timeout_ms)) return -1;
  ::fcntl(sock.get(), F_SETFL, flags);
  return sock.release();
}

std::optional<double> ping_outcome::mean_ms() const {
  if (samples_ms.empty()) return std::nullopt;
  double sum = 0.0;
  for (double ms : samples_ms) sum += ms;
  return sum / static_cast<double>(samples_ms.size());
}

ping_outcome ping(const char *host, int port, int count, const call_context &c) {
  ping_outcome out;
  for (int attempts = 1;; ++attempts) {
    if (cancelled()) {
      out.cancelled = true;
      break;
    }
    bool connected = false;
    double sample = ping_once(host, port, &connected);
    if (sample >= 0.0) {
      out.samples_ms.push_back(sample);
      c.emit("ping", std::min(100, 100 * attempts / count), sample);
    }
    if (attempts >= count) break;
    // a refused connection is retried at once; an exchange gets its pause
    if (!connected || cancelled()) continue;
    detail::sleep_ms(kPingPauseMs);
    if (cancelled()) {
      out.cancelled = true;
      break;
    }
  }
  return out;
}

transfer_outcome transfer(const char *host, int port, int duration_ms, direction d,
                          const call_context &c) {
  transfer_outcome out;
  unique_fd sock(connect_to_host(host, port, kTransferConnectMs));
  if (!sock) {
    out.failure = {VELKOR_E_CONNECT, "Connect to host failed"};
    return out;
  }
  load_socket load(c, sock.get());  // declared after sock: forgotten before it is closed
  const char command = d == direction::download ? 'D' : 'U';
  if (::send(sock.get(), &command, 1, MSG_NOSIGNAL) != 1) {
    out.failure = {VELKOR_E_TRANSFER, d == direction::download ? "Send download command failed"
                                                               : "Send upload command failed"};
    return out;
  }
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[detail::kBlockSize]);
  if (!block) {
    out.failure = {VELKOR_E_SYSTEM, "Out of memory"};
    return out;
  }
  if (d == direction::upload) {
    std::memset(block.get(), detail::kUploadFill, detail::kBlockSize);
    bound_unsent(sock.get());
  }

  const double start = detail::now_seconds();
  out.bytes = transfer_blocks(sock.get(), block.get(), d, start, duration_ms / 1000.0, c,
                              &out.cancelled);
  const double end = detail::now_seconds();
  if (d == direction::upload) out.bytes = acknowledged_payload(sock.get(), out.bytes);
  block.reset();
  load.forget();
  // the test ends here: what the upload has not sent is dropped, and the
  // download's sender is told to stop at once
  abort_load(sock.release());
  out.seconds = end - start;
  out.mbps = mbps(out.bytes, out.seconds);
  return out;
}

namespace {
constexpr double kDrainBoundSeconds = 3.0;
constexpr double kDrainShare = 1.25;
constexpr double kDrainSlackMs = 2.0;
}  // namespace

void wait_for_drained_path(const char *host, int port, double ping_ms, const call_context &c) {
  if (ping_ms < 0) return;  // nothing to compare with
  const double quiet_ms = std::max(ping_ms * kDrainShare, ping_ms + kDrainSlackMs);
  const double give_up = detail::now_seconds() + kDrainBoundSeconds;
  while (!c.cancelled() && detail::now_seconds() < give_up) {
    bool connected = false;
    const double ms = ping_once(host, port, &connected);
    if (!connected || ms < 0 || ms <= quiet_ms) return;
  }
}

}  // namespace velkor::core::lan
