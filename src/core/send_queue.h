// What a load connection leaves in the kernel. A sender keeps at most a few
// milliseconds of the link unsent (TCP_NOTSENT_LOWAT, sized from the rate
// the connection delivers), so that what it sent, what was acknowledged
// and the link agree within that; at the end of a phase what is left is
// dropped, not drained (an abortive close), so that nothing of one test
// goes on loading the path after it. What a load connection had in flight
// as it closed is kept a moment, for the quiet step of the next test.
#ifndef VELKOR_CORE_SEND_QUEUE_H
#define VELKOR_CORE_SEND_QUEUE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::core {

// The unsent data a sender may hold: this long of the rate it delivers,
// between a floor (a rate not known yet, or a slow one) and a ceiling.
constexpr double kUnsentSeconds = 0.005;
constexpr int kUnsentFloorBytes = 4096;
constexpr int kUnsentStartBytes = 32 * 1024;
constexpr int kUnsentCeilingBytes = 4 * 1024 * 1024;

// Sets the bound of a sending socket before its rate is known.
void bound_unsent(int fd);

// Sizes the bound from the rate the connection has delivered so far; a
// sender calls it now and then (every tenth of a second will do).
void follow_delivery_rate(int fd);

// What the path holds of a load connection the library closed: when, to
// whom, the round trip it had idle, and what it had in flight.
struct closed_load {
  std::chrono::steady_clock::time_point at;
  std::string peer_ip;  // as inet_ntop writes it
  double min_rtt_ms = 0;
  std::uint64_t in_flight_bytes = 0;
  double delivery_bytes_per_s = 0;
  // When what it had in flight should have left the path's queues.
  std::chrono::steady_clock::time_point drained_by() const;
};

// Closes a load connection abortively: what it has not sent is dropped
// with it (a reset, no FIN after a queue), and what it had in flight is
// remembered for recently_closed_loads().
void abort_load(int fd);

// The load connections closed in the last few seconds, newest last.
std::vector<closed_load> recently_closed_loads();

}  // namespace velkor::core

#endif  // VELKOR_CORE_SEND_QUEUE_H
