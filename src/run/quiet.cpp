/*
 * Holds an idle measurement back until the path to its server is quiet. The waiting loop calls a
 * function that times one round trip, either a TCP handshake toward a base URL or the connect of a
 * LAN ping, and collects the results in order. After each one it asks whether the latest trips lie
 * near the least seen and, once they do, whether the queue left by the process's own closed load
 * connections is gone too. The outcome carries the trips and the time waited, from which the two
 * text functions build what the user is told.
 */
#include "run/quiet.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/descriptor.h"
#include "core/internet.h"
#include "core/send_queue.h"

namespace velkor::run {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSettledRun = 3;
// The larger of the two applies. They meet at 8 ms: a 1 ms reference allows 3 ms, a 40 ms one 50
// ms.
constexpr double kToleranceMs = 2.0;
constexpr double kToleranceShare = 0.25;
// between two round trips, so that a loopback path is not hammered
constexpr auto kPause = 20ms;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

using descriptor = core::unique_fd;

// Ready for events, without an error or a hang-up.
bool wait_for(int fd, short events, int timeout_ms) {
  // poll reports errors and hang-ups even when they were not asked for, so a non-zero result alone
  // does not mean the socket can be used.
  const short r = core::ready_events(fd, events, timeout_ms);
  return r != 0 && (r & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

}  // namespace

std::optional<double> quiet_outcome::least_ms() const {
  if (trips_ms.empty()) return std::nullopt;
  return *std::min_element(trips_ms.begin(), trips_ms.end());
}

namespace {

// The last few round trips all within the tolerance of reference_ms.
bool last_near(const std::vector<double> &round_trips_ms, double reference_ms) {
  const double within = reference_ms + std::max(kToleranceMs, kToleranceShare * reference_ms);
  return std::all_of(round_trips_ms.end() - kSettledRun, round_trips_ms.end(),
                     [within](double ms) { return ms <= within; });
}

// Whether the queue the process's own last test left is gone, as far as
// round trips timed until now can tell.
bool own_queue_gone(const std::vector<double> &round_trips_ms, const own_queue &own) {
  // A default own_queue passes both tests: its time is the clock's epoch and it has no idle round
  // trip. With an idle 20 ms, steady trips of 200 ms fail here, as the limit is 25.
  if (clock_type::now() < own.drained_by) return false;
  return !own.idle_rtt_ms || last_near(round_trips_ms, *own.idle_rtt_ms);
}

}  // namespace

// The least is taken over all trips, the last three included. Trips of 40, 12, 10 and 11 ms have
// settled: the limit is 12.5 and the 40 no longer counts.
bool settled(const std::vector<double> &round_trips_ms) {
  if (round_trips_ms.size() < kSettledRun) return false;
  return last_near(round_trips_ms,
                   *std::min_element(round_trips_ms.begin(), round_trips_ms.end()));
}

own_queue queue_left_toward(const std::string &peer_ip) {
  own_queue own;
  for (const core::closed_load &c : core::recently_closed_loads()) {
    own.drained_by = std::max(own.drained_by, c.drained_by());
    // The last match in the list wins. A round trip of 0 is passed over, since as a reference it
    // would allow only 2 ms.
    if ((peer_ip.empty() || c.peer_ip == peer_ip) && c.min_rtt_ms > 0) own.idle_rtt_ms = c.min_rtt_ms;
  }
  return own;
}

quiet_outcome wait_for_quiet(const round_trip &once, const std::function<bool()> &cancelled,
                             std::chrono::milliseconds bound, const own_queue &own) {
  quiet_outcome q;
  std::vector<double> trips;
  const auto start = clock_type::now();
  const auto give_up = start + bound;
  // when the round trips alone said settled, while the own queue was not gone
  std::optional<clock_type::time_point> settled_alone;
  while (!cancelled()) {
    const auto now = clock_type::now();
    if (now >= give_up) break;
    const int left_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now).count());
    // The cast drops fractions, so in the bound's last millisecond left_ms is 0; the timeout
    // handed on is at least 1.
    std::optional<double> ms = once(std::max(left_ms, 1));
    if (!ms) {
      // nothing answers: the measurement will find out why, at once
      q.unanswered = true;
      q.settled = trips.empty() || settled(trips);
      break;
    }
    trips.push_back(*ms);
    if (settled(trips)) {
      if (own_queue_gone(trips, own)) {
        q.settled = true;
        break;
      }
      // Set once and kept even if later trips rise again, so waited_for_own_s runs from the first
      // time the trips looked settled to the end of the wait.
      if (!settled_alone) settled_alone = clock_type::now();
    }
    std::this_thread::sleep_for(kPause);
  }
  const auto ended = clock_type::now();
  q.waited_s = ms_between(start, ended) / 1000;
  if (settled_alone) q.waited_for_own_s = ms_between(*settled_alone, ended) / 1000;
  q.trips_ms = std::move(trips);
  return q;
}

round_trip handshakes_with(const std::string &base_url, int family) {
  const std::string url = base_url + "/empty";
  // The URL is captured by value, so the returned function may outlive the arguments.
  return [url, family](int timeout_ms) -> std::optional<double> {
    const double ms = core::internet::handshake_ms(url, timeout_ms, family);
    if (ms < 0) return std::nullopt;
    return ms;
  };
}

round_trip lan_pings_to(const std::string &host, int port) {
  return [host, port](int timeout_ms) -> std::optional<double> {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
      return std::nullopt;
    }
    // Copied out because freeaddrinfo releases the list it points into.
    sockaddr_in to = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);
    descriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return std::nullopt;
    const auto start = clock_type::now();
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
      // A non-blocking connect normally reports EINPROGRESS; one that succeeds at once skips this
      // wait.
      if (errno != EINPROGRESS || !wait_for(sock.get(), POLLOUT, timeout_ms)) return std::nullopt;
      // A socket also turns writable when its connect has failed, so SO_ERROR decides whether it
      // was made.
      int pending = 0;
      socklen_t len = sizeof pending;
      ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
      if (pending != 0) return std::nullopt;
    }
    // Taken before the ping is sent, so the time the server needs to reply is not in the figure.
    const double ms = ms_between(start, clock_type::now());
    const char ping = 'P';
    char reply = 0;
    if (::send(sock.get(), &ping, 1, MSG_NOSIGNAL) != 1 || !wait_for(sock.get(), POLLIN, timeout_ms) ||
        ::recv(sock.get(), &reply, 1, 0) != 1 || reply != 'P') {
      return std::nullopt;  // a server that takes connections and does not answer
    }
    return ms;
  };
}

std::string drained_text(const std::string &where, const quiet_outcome &q) {
  char text[96];
  std::snprintf(text, sizeof text, "waited %.1f s for the queue the last test left toward ",
                q.waited_for_own_s);
  // The name is appended outside the fixed buffer, so a long one is not cut off.
  return text + where;
}

std::string unsettled_text(const std::string &where, const quiet_outcome &q) {
  auto ms = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return std::string(text);
  };
  // the last three, or as many as came
  const std::size_t n = std::min<std::size_t>(q.trips_ms.size(), kSettledRun);
  std::string last;
  for (std::size_t i = q.trips_ms.size() - n; i < q.trips_ms.size(); ++i) {
    // The first has no separator and the last gets "and": 812, 640 and 390. With a single trip the
    // first case wins.
    last += (last.empty() ? "" : i + 1 == q.trips_ms.size() ? " and " : ", ") + ms(q.trips_ms[i]);
  }
  char within[32];
  std::snprintf(within, sizeof within, "%.0f s", q.waited_s);
  std::string seen;
  // With no trips at all n is 0 and the list is left out: "only 0 round trips came back".
  if (q.trips_ms.size() < kSettledRun) {
    seen = "only " + std::to_string(q.trips_ms.size()) + " round trip" +
           (q.trips_ms.size() == 1 ? "" : "s") + " came back" + (n ? ": " + last + " ms" : "");
  } else {
    seen = "the last round trips " + last + " ms, the least " + ms(q.least_ms().value_or(0)) + " ms";
  }
  return "the path to " + where + " did not settle within " + within + " (" + seen +
         "); measured anyway";
}

}  // namespace velkor::run
