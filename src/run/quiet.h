// A quiet path before an idle measurement. What ran just before (the
// endpoint check's upload, the previous target's run, a LAN download) may
// still fill a queue on the way for most of a second, and a round trip
// timed then is that queue's, not the path's. So an idle measurement waits,
// within a bound, until round trips of its own have settled at the
// lowest it sees.
#ifndef VELKOR_RUN_QUIET_H
#define VELKOR_RUN_QUIET_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor::run {

// How long an idle measurement waits for the path, at most.
constexpr std::chrono::milliseconds kQuietBound{5000};

// Whether round trips timed one after another have settled: the last
// three each within a millisecond, or a quarter, of the least of all. A
// queue that drains gives round trips that fall from one to the next, so
// it does not look settled until it has drained.
bool settled(const std::vector<double> &round_trips_ms);

// What the process's own tests left on the way to a server: when the
// queue of the load connections they closed should have drained, and the
// round trip the newest of them had to that server when idle, which the
// round trips must come back to (a queue kept full looks settled too).
struct own_queue {
  std::chrono::steady_clock::time_point drained_by{};
  std::optional<double> idle_rtt_ms;
};

// What the load connections closed in the last seconds left toward
// peer_ip (any, for ""): every one's queue counts in the time, the
// server's own in the round trip.
own_queue queue_left_toward(const std::string &peer_ip);

struct quiet_outcome {
  bool settled = false;
  // a round trip went unanswered: the peer is at fault, not the path, and
  // the measurement will say so
  bool unanswered = false;
  double waited_s = 0;
  std::vector<double> trips_ms;    // each, in order
  // How long it waited, past what its round trips alone asked, for the
  // queue the process's own last test left.
  double waited_for_own_s = 0;
  // The least of them; nullopt for none.
  std::optional<double> least_ms() const;
  // Whether the user is told the path did not settle.
  bool worth_telling() const { return !settled && !unanswered; }
};

// One round trip, in ms, or nullopt when none came back within timeout_ms.
using round_trip = std::function<std::optional<double>(int timeout_ms)>;

// Times round trips until they settle (and, where own says the process's
// own last test left a queue, until it has drained), cancelled() says so
// or bound passes. A path with no answer at all is left to the measurement
// to find out.
quiet_outcome wait_for_quiet(const round_trip &once, const std::function<bool()> &cancelled,
                             std::chrono::milliseconds bound = kQuietBound,
                             const own_queue &own = {});

// For the user, when the quiet step waited for the process's own queue:
// "waited 1.2 s for the queue the last test left toward WHERE".
std::string drained_text(const std::string &where, const quiet_outcome &q);

// Round trips to a base URL's server (or the proxy that carries the run):
// TCP handshakes made as libcurl makes the run's, dropped once made, so no
// request is sent.
round_trip handshakes_with(const std::string &base_url, int family = 0);

// Round trips to a LAN test server: the connect of a ping exchange of the
// measurement's own (the exchange is made too, so the server sees a ping, not an
// empty connection); none when the ping goes unanswered, which is the
// server's fault, not the path's.
round_trip lan_pings_to(const std::string &host, int port);

// For the user, when the path did not settle: "the path to WHERE did not
// settle within 5 s (the last round trips 812, 640 and 390 ms, the least
// 0.3 ms); measured anyway", or "(only 2 round trips came back: 31.2 and
// 31.4 ms)".
std::string unsettled_text(const std::string &where, const quiet_outcome &q);

}  // namespace velkor::run

#endif  // VELKOR_RUN_QUIET_H
