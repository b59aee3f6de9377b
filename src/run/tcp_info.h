// What the kernel's TCP counts of the test's connections: the probes'
// segments and retransmissions, and the round trip of the load
// connections, read where the library's client holds them.
#ifndef VELKOR_RUN_TCP_INFO_H
#define VELKOR_RUN_TCP_INFO_H

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/call.h"

namespace velkor::run {

// What TCP counted of the connection fd so far: the segments it would send
// again if lost (its SYN and those with data), and those it sent again;
// false if fd is no TCP socket.
bool tcp_segments(int fd, int *sent, int *resent);

// The least round trip TCP measured on the connection fd, in ms (its SYN's,
// on a connection that moved little); nullopt if none.
std::optional<double> tcp_min_rtt_ms(int fd);

// The round trips, in ms, of the test's load connections (those of load,
// open now) that have moved at least 64 KiB. A
// sender's is TCP's smoothed RTT; a receiving connection (receiving: the
// download) sends little but requests and ACKs, so its smoothed RTT times
// those alone and never the queue the data waits in, and its own estimate
// of the data's round trip (tcpi_rcv_rtt) is taken.
std::vector<double> load_connection_rtts_ms(const core::load_sockets &load, bool receiving);

// Hears each load connection's socket cookie (one per connection, never
// reused) and its segments as tcp_segments counts them.
void for_each_load_connection(const core::load_sockets &load,
                              const std::function<void(std::uint64_t, int, int)> &hear);

}  // namespace velkor::run

#endif  // VELKOR_RUN_TCP_INFO_H
