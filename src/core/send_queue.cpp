// <linux/tcp.h>'s tcp_info, not glibc's older copy: the delivery rate and
// the byte counts are among the fields glibc's lacks.
#include "core/send_queue.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace velkor::core {

namespace {

using clock_type = std::chrono::steady_clock;

// A test's queue is gone from any path within seconds; a handful of
// connections a test.
constexpr auto kRememberedFor = std::chrono::seconds(10);
constexpr std::size_t kMostRemembered = 32;

// Guards g_closed, which closing connections append to and recently_closed_loads() copies from.
std::mutex g_closed_mutex;
std::vector<closed_load> g_closed;

// The kernel may fill in fewer bytes than asked and still succeed, so callers pass a zeroed
// tcp_info: a field the kernel doesn't know then reads as 0.
bool info_of(int fd, tcp_info *info) {
  socklen_t len = sizeof *info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) == 0;
}

void set_unsent_bound(int fd, int bytes) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// Expired entries go first; if 32 are still left, the front one, the earliest added, makes room.
void remember(const closed_load &c) {
  std::lock_guard lock(g_closed_mutex);
  const auto now = clock_type::now();
  std::erase_if(g_closed, [&](const closed_load &old) { return now - old.at > kRememberedFor; });
  if (g_closed.size() >= kMostRemembered) g_closed.erase(g_closed.begin());
  g_closed.push_back(c);
}

}  // namespace

void bound_unsent(int fd) { set_unsent_bound(fd, kUnsentStartBytes); }

void follow_delivery_rate(int fd) {
  tcp_info info{};
  // With no rate measured yet, the bound already set stays in place.
  if (!info_of(fd, &info) || info.tcpi_delivery_rate == 0) return;
  const double bytes = static_cast<double>(info.tcpi_delivery_rate) * kUnsentSeconds;
  // At 125,000,000 bytes/s the bound is 625,000 bytes; at 125,000 bytes/s the product is 625, so
  // the 4096 floor applies. Clamping before the cast keeps a huge rate within int.
  set_unsent_bound(fd, static_cast<int>(std::clamp(bytes, static_cast<double>(kUnsentFloorBytes),
                                                   static_cast<double>(kUnsentCeilingBytes))));
}

clock_type::time_point closed_load::drained_by() const {
  // Without a rate there is nothing to divide by, so the path counts as drained at the close
  // itself. Otherwise 1,250,000 bytes in flight at 12,500,000 bytes/s give 100 ms after it.
  if (delivery_bytes_per_s <= 0) return at;
  const double seconds = static_cast<double>(in_flight_bytes) / delivery_bytes_per_s;
  return at + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

namespace {

std::string peer_ip_of(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const void *address = peer.ss_family == AF_INET6
                            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr)
                            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&peer)->sin_addr);
  return ::inet_ntop(peer.ss_family, address, text, sizeof text) ? text : "";
}

}  // namespace

// Takes over fd and closes it even when its state can't be read, so the caller must have given up
// ownership, as transfer() does with release(). The state has to be read before the close.
void abort_load(int fd) {
  tcp_info info{};
  closed_load c;
  if (info_of(fd, &info) && info.tcpi_unacked > 0) {
    c.peer_ip = peer_ip_of(fd);
    c.at = clock_type::now();
    // The kernel reports microseconds, and all bits set while it has no sample; that becomes 0.
    c.min_rtt_ms = info.tcpi_min_rtt == ~0U ? 0 : info.tcpi_min_rtt / 1000.0;
    // tcpi_unacked counts segments, not bytes: 100 of them at 1448 bytes make 144,800.
    c.in_flight_bytes = static_cast<std::uint64_t>(info.tcpi_unacked) * info.tcpi_snd_mss;
    c.delivery_bytes_per_s = static_cast<double>(info.tcpi_delivery_rate);
    remember(c);
  }
  // a reset: what the kernel holds unsent goes with the socket
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

std::vector<closed_load> recently_closed_loads() {
  std::lock_guard lock(g_closed_mutex);
  const auto now = clock_type::now();
  std::vector<closed_load> recent;
  for (const closed_load &c : g_closed) {
    // Age is checked again here because remember() prunes only when another load closes.
    if (now - c.at <= kRememberedFor) recent.push_back(c);
  }
  return recent;
}

}  // namespace velkor::core
