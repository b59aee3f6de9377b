#include "quiet.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <curl/curl.h>

#include "curl_owners.h"
#include "descriptor.h"

namespace velkor::run {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSettledRun = 3;
constexpr double kToleranceMs = 2.0;
constexpr double kToleranceShare = 0.25;
// between two round trips, so that a loopback path is not hammered
constexpr auto kPause = 20ms;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Ready for events, without an error or a hang-up.
bool wait_for(int fd, short events, int timeout_ms) {
  const short r = ready_events(fd, events, timeout_ms);
  return r != 0 && (r & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

}  // namespace

std::optional<double> quiet_outcome::least_ms() const {
  if (trips_ms.empty()) return std::nullopt;
  return *std::min_element(trips_ms.begin(), trips_ms.end());
}

bool settled(const std::vector<double> &round_trips_ms) {
  if (round_trips_ms.size() < kSettledRun) return false;
  const double least = *std::min_element(round_trips_ms.begin(), round_trips_ms.end());
  const double within = least + std::max(kToleranceMs, kToleranceShare * least);
  return std::all_of(round_trips_ms.end() - kSettledRun, round_trips_ms.end(),
                     [within](double ms) { return ms <= within; });
}

quiet_outcome wait_for_quiet(const round_trip &once, const std::atomic<bool> &stop,
                             std::chrono::milliseconds bound) {
  quiet_outcome q;
  std::vector<double> trips;
  const auto start = clock_type::now();
  const auto give_up = start + bound;
  while (!stop.load()) {
    const auto now = clock_type::now();
    if (now >= give_up) break;
    const int left_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now).count());
    std::optional<double> ms = once(std::max(left_ms, 1));
    if (!ms) {
      // nothing answers: the measurement will find out why, at once
      q.unanswered = true;
      q.settled = trips.empty() || settled(trips);
      break;
    }
    trips.push_back(*ms);
    if (settled(trips)) {
      q.settled = true;
      break;
    }
    std::this_thread::sleep_for(kPause);
  }
  q.waited_s = ms_between(start, clock_type::now()) / 1000;
  q.trips_ms = std::move(trips);
  return q;
}

round_trip handshakes_with(const std::string &base_url) {
  const std::string url = base_url + "/empty";
  return [url](int timeout_ms) -> std::optional<double> {
    // the multi handle outlives the easy one: removed, then cleaned up, then the multi
    curl_multi multi(curl_multi_init());
    curl_easy easy(curl_easy_init());
    if (!easy || !multi) return std::nullopt;
    CURL *h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return std::nullopt;
    std::optional<double> ms;
    const auto give_up = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < give_up) {
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      curl_off_t looked_up = 0, connected = 0;
      curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected > 0) {
        ms = static_cast<double>(connected - looked_up) / 1000.0;
        break;
      }
      int left = 0;
      CURLMsg *m = curl_multi_info_read(multi.get(), &left);
      if (m && m->msg == CURLMSG_DONE) break;  // refused, or no such host
      curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    // dropped before a request or a TLS handshake could follow
    curl_multi_remove_handle(multi.get(), h);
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
    sockaddr_in to = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);
    descriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return std::nullopt;
    const auto start = clock_type::now();
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
      if (errno != EINPROGRESS || !wait_for(sock.get(), POLLOUT, timeout_ms)) return std::nullopt;
      int pending = 0;
      socklen_t len = sizeof pending;
      ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
      if (pending != 0) return std::nullopt;
    }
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
    last += (last.empty() ? "" : i + 1 == q.trips_ms.size() ? " and " : ", ") + ms(q.trips_ms[i]);
  }
  char within[32];
  std::snprintf(within, sizeof within, "%.0f s", q.waited_s);
  std::string seen;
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
