// <linux/tcp.h>'s tcp_info, not glibc's older copy, which lacks the byte
// and segment counts; the two headers cannot be in one file.
#include "core/byte_meter.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace velkor::core {

namespace {
constexpr std::uint64_t kHeadersV4 = 20 + 20 + 12;  // IP, TCP, timestamps
constexpr std::uint64_t kHeadersV6 = 40 + 20 + 12;
}  // namespace

bool wire_bytes(int fd, moved_bytes *out) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // An older kernel fills in a shorter struct and lowers len to match. tcpi_bytes_sent lies after
  // the other three fields read below, so a length that reaches its end covers them all.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) {
    return false;
  }
  sockaddr_storage self{};
  socklen_t self_len = sizeof self;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_len) == 0 &&
                  self.ss_family == AF_INET6;
  const std::uint64_t headers = v6 ? kHeadersV6 : kHeadersV4;
  // For example, 1000 payload bytes in 2 segments over IPv4 come to 1000 + 2 * 52 = 1104.
  out->sent = info.tcpi_bytes_sent + std::uint64_t{info.tcpi_segs_out} * headers;
  out->received = info.tcpi_bytes_received + std::uint64_t{info.tcpi_segs_in} * headers;
  return true;
}

void byte_meter::count(int fd) const {
  moved_bytes b;
  if (!wire_bytes(fd, &b)) return;
  const std::string phase = phase_.load();
  std::lock_guard lock(mutex_);
  // Names are compared as text, so a phase that is set again adds to its earlier entry.
  for (auto &[name, sum] : phases_) {
    if (name == phase) {
      sum.sent += b.sent;
      sum.received += b.received;
      return;
    }
  }
  phases_.emplace_back(phase, b);
}

std::vector<std::pair<std::string, moved_bytes>> byte_meter::by_phase() const {
  // The copy is made before the lock is released, so a concurrent count() cannot change the list
  // midway.
  std::lock_guard lock(mutex_);
  return phases_;
}

}  // namespace velkor::core
