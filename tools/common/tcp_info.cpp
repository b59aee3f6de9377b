// What the kernel's TCP counts of this process's own connections.
//
// <linux/tcp.h>'s tcp_info, not glibc's older copy: the segment and byte
// counts are among the fields glibc's lacks. The two headers cannot be in
// one file, so this one has it alone.
#include "tcp_info.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velkor::host {

bool tcp_segments(int fd, int *sent, int *resent) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // the segments TCP would send again: those with data, and the SYN (a
  // pure ACK that is lost is never resent, so it says nothing)
  *sent = static_cast<int>(info.tcpi_data_segs_out) + 1;
  *resent = static_cast<int>(info.tcpi_total_retrans);
  return true;
}

std::optional<double> tcp_min_rtt_ms(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_min_rtt == 0 ||
      info.tcpi_min_rtt == ~0U) {
    return std::nullopt;
  }
  return info.tcpi_min_rtt / 1000.0;
}

namespace {

bool same_peer(const sockaddr_storage &a, const sockaddr_storage &b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto &x = reinterpret_cast<const sockaddr_in &>(a);
    const auto &y = reinterpret_cast<const sockaddr_in &>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
    const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

constexpr std::uint64_t kLoadBytes = 64 * 1024;
constexpr std::uint8_t kEstablished = 1;  // the kernel's TCP_ESTABLISHED state

}  // namespace

std::vector<double> load_connection_rtts_ms(const sockaddr_storage &peer, bool receiving) {
  std::vector<double> out;
  DIR *dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent *e = ::readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage other{};
    socklen_t len = sizeof other;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&other), &len) != 0 ||
        !same_peer(peer, other)) {
      continue;
    }
    tcp_info info{};
    socklen_t info_len = sizeof info;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0 ||
        info.tcpi_state != kEstablished) {
      continue;
    }
    if (info.tcpi_bytes_acked + info.tcpi_bytes_received < kLoadBytes) continue;
    const std::uint32_t us = receiving ? info.tcpi_rcv_rtt : info.tcpi_rtt;
    if (us == 0) continue;  // not measured yet
    out.push_back(us / 1000.0);
  }
  ::closedir(dir);
  return out;
}

}  // namespace velkor::host
