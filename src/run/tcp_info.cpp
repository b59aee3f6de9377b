// What the kernel's TCP counts of the test's connections.
//
// <linux/tcp.h>'s tcp_info, not glibc's older copy: the segment and byte
// counts are among the fields glibc's lacks. The two headers cannot be in
// one file, so this one has it alone.
#include "run/tcp_info.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "internal.h"

namespace velkor::run {

bool tcp_segments(int fd, int *sent, int *resent) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // the segments TCP would send again: those with data, and the SYN (a
  // pure ACK that is lost is never resent, so it says nothing)
  *sent = static_cast<int>(info.tcpi_data_segs_out) + 1;
  // less those the peer said it had twice (a D-SACK): sent again before
  // their ACK came, as a thin stream's tail-loss probe is, they were not lost
  std::uint32_t twice = 0;
  if (len >= offsetof(tcp_info, tcpi_dsack_dups) + sizeof info.tcpi_dsack_dups) {
    twice = info.tcpi_dsack_dups;
  }
  *resent = static_cast<int>(info.tcpi_total_retrans - std::min(twice, info.tcpi_total_retrans));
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

constexpr std::uint64_t kLoadBytes = 64 * 1024;
constexpr std::uint8_t kEstablished = 1;  // the kernel's TCP_ESTABLISHED state

}  // namespace

std::vector<double> load_connection_rtts_ms(const core::load_sockets &load, bool receiving) {
  std::vector<double> rtts_ms;
  load.for_each([&](int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        info.tcpi_state != kEstablished) {
      return;
    }
    if (info.tcpi_bytes_acked + info.tcpi_bytes_received < kLoadBytes) return;
    const std::uint32_t us = receiving ? info.tcpi_rcv_rtt : info.tcpi_rtt;
    if (us != 0) rtts_ms.push_back(us / 1000.0);  // 0: not measured yet
  });
  return rtts_ms;
}

void for_each_load_connection(const core::load_sockets &load,
                              const std::function<void(std::uint64_t, int, int)> &hear) {
  load.for_each([&](int fd) {
    std::uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    int sent = 0, resent = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0 &&
        tcp_segments(fd, &sent, &resent)) {
      hear(cookie, sent, resent);
    }
  });
}

}  // namespace velkor::run
