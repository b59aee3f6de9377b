// A managed queue where the kernel has none: a layer-2 bridge between two
// interfaces that sends each way at a set rate through FQ-CoDel, as the
// fq_codel qdisc does (RFC 8290): a queue per flow, served in turn with a
// quantum of bytes each, new flows first; in each, CoDel's drop rule, which
// drops from the head once its packets have waited more than the target
// (5 ms) for an interval (100 ms), more often the longer it lasts.
//
//   velkor-fq-codel-bridge IF_A IF_B RATE_MBIT
//
// Frames from IF_A leave on IF_B and the other way, each way its own
// queue. Runs until SIGTERM or SIGINT; prints its drops and its largest
// queueing delay each way when it ends. Needs CAP_NET_RAW (root in the
// lab's namespace).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTarget = 5ms;
constexpr auto kInterval = 100ms;
constexpr std::size_t kFlows = 1024;
constexpr int kQuantum = 1514;
constexpr std::size_t kLimit = 10240;  // packets, all flows together
constexpr std::size_t kFrameMax = 65536;

std::atomic<bool> g_stop{false};

struct packet {
  std::vector<unsigned char> frame;
  clock_type::time_point arrived;
};

// One flow's queue with CoDel's state.
struct flow {
  std::deque<packet> queue;
  std::size_t bytes = 0;
  int deficit = 0;
  bool listed = false;
  // CoDel
  bool dropping = false;
  int count = 0;
  int last_count = 0;
  clock_type::time_point first_above{};
  clock_type::time_point drop_next{};
};

// Which flow a frame is: its IPv4 addresses, protocol and ports, hashed.
std::size_t flow_of(const std::vector<unsigned char> &f) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](const unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ULL;
    }
  };
  if (f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00) {
    const unsigned char *ip = f.data() + 14;
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    mix(ip + 9, 1);    // protocol
    mix(ip + 12, 8);   // addresses
    if (f.size() >= 14 + ihl + 4) mix(ip + ihl, 4);  // ports
  } else {
    mix(f.data(), std::min<std::size_t>(f.size(), 14));
  }
  return static_cast<std::size_t>(h % kFlows);
}

// One way through the bridge: FQ-CoDel's queues and the rate they drain at.
class direction {
 public:
  explicit direction(double rate_mbit) : bytes_per_second_(rate_mbit * 1e6 / 8) {}

  void enqueue(std::vector<unsigned char> frame, clock_type::time_point now) {
    const std::size_t i = flow_of(frame);
    flow &f = flows_[i];
    f.bytes += frame.size();
    f.queue.push_back({std::move(frame), now});
    ++packets_;
    if (!f.listed) {
      f.listed = true;
      f.deficit = kQuantum;
      new_flows_.push_back(i);
    }
    if (packets_ > kLimit) drop_from_fattest();
  }

  // The next frame to send, if the rate allows one now; empty for none.
  std::vector<unsigned char> dequeue(clock_type::time_point now) {
    if (now < next_send_) return {};
    for (;;) {
      std::list<std::size_t> *list = !new_flows_.empty() ? &new_flows_ : &old_flows_;
      if (list->empty()) return {};
      const std::size_t i = list->front();
      flow &f = flows_[i];
      if (f.deficit <= 0) {
        f.deficit += kQuantum;
        list->pop_front();
        old_flows_.push_back(i);
        continue;
      }
      std::vector<unsigned char> frame = codel_dequeue(f, now);
      if (frame.empty()) {
        list->pop_front();
        // a new flow that emptied goes to the old list once, so it cannot
        // jump the queue again at once
        if (list == &new_flows_ && !old_flows_.empty()) {
          old_flows_.push_back(i);
        } else {
          f.listed = false;
        }
        continue;
      }
      f.deficit -= static_cast<int>(frame.size());
      const auto wire =
          std::chrono::duration<double>(static_cast<double>(frame.size()) / bytes_per_second_);
      next_send_ = std::max(next_send_, now - 2ms) +
                   std::chrono::duration_cast<clock_type::duration>(wire);
      return frame;
    }
  }

  // When the rate lets the next frame go, if there is one.
  std::optional<clock_type::time_point> next_at() const {
    if (packets_ == 0) return std::nullopt;
    return next_send_;
  }

  long drops() const { return drops_; }
  double worst_delay_ms() const { return worst_ms_; }

 private:
  packet pop(flow &f) {
    packet p = std::move(f.queue.front());
    f.queue.pop_front();
    f.bytes -= p.frame.size();
    --packets_;
    return p;
  }

  // Whether the head has waited too long, as CoDel judges it.
  bool above_target(flow &f, const packet &p, clock_type::time_point now) {
    if (now - p.arrived < kTarget || f.bytes <= static_cast<std::size_t>(kQuantum)) {
      f.first_above = {};
      return false;
    }
    if (f.first_above == clock_type::time_point{}) {
      f.first_above = now + kInterval;
      return false;
    }
    return now >= f.first_above;
  }

  clock_type::time_point control_law(clock_type::time_point t, int count) const {
    return t + std::chrono::duration_cast<clock_type::duration>(
                   std::chrono::duration<double>(kInterval) / std::sqrt(std::max(count, 1)));
  }

  std::vector<unsigned char> codel_dequeue(flow &f, clock_type::time_point now) {
    for (;;) {
      if (f.queue.empty()) {
        f.dropping = false;
        return {};
      }
      packet p = pop(f);
      const bool above = above_target(f, p, now);
      if (f.dropping) {
        if (!above) {
          f.dropping = false;
        } else if (now >= f.drop_next) {
          ++drops_;
          ++f.count;
          f.drop_next = control_law(f.drop_next, f.count);
          continue;  // dropped: the next one
        }
      } else if (above) {
        ++drops_;
        f.dropping = true;
        const int delta = f.count - f.last_count;
        f.count = (delta > 1 && now - f.drop_next < 16 * kInterval) ? delta : 1;
        f.last_count = f.count;
        f.drop_next = control_law(now, f.count);
        continue;
      }
      worst_ms_ = std::max(worst_ms_, std::chrono::duration<double, std::milli>(now - p.arrived).count());
      return std::move(p.frame);
    }
  }

  void drop_from_fattest() {
    auto fattest = std::max_element(flows_.begin(), flows_.end(),
                                    [](const flow &a, const flow &b) { return a.bytes < b.bytes; });
    if (fattest->queue.empty()) return;
    pop(*fattest);
    ++drops_;
  }

  double bytes_per_second_;
  std::array<flow, kFlows> flows_{};
  std::list<std::size_t> new_flows_, old_flows_;
  std::size_t packets_ = 0;
  clock_type::time_point next_send_{};
  long drops_ = 0;
  double worst_ms_ = 0;
};

int open_raw(const char *ifname) {
  const unsigned index = if_nametoindex(ifname);
  if (index == 0) return -1;
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(index);
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = static_cast<int>(index);
  promiscuous.mr_type = PACKET_MR_PROMISC;
  int one = 1;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0) {
    ::close(fd);
    return -1;
  }
  // what this process sends on the interface is not read back from it
  ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  return fd;
}

// Reads every frame waiting on from into to's queue.
void take_in(int from, direction &to) {
  std::vector<unsigned char> buffer(kFrameMax);
  for (;;) {
    sockaddr_ll src{};
    socklen_t len = sizeof src;
    const ssize_t n = ::recvfrom(from, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr *>(&src), &len);
    if (n <= 0) return;
    if (src.sll_pkttype == PACKET_OUTGOING) continue;
    to.enqueue(std::vector<unsigned char>(buffer.begin(), buffer.begin() + n), clock_type::now());
  }
}

void send_out(direction &d, int to) {
  for (;;) {
    std::vector<unsigned char> frame = d.dequeue(clock_type::now());
    if (frame.empty()) return;
    ::send(to, frame.data(), frame.size(), 0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IF_A IF_B RATE_MBIT\n", argv[0]);
    return 2;
  }
  const double rate = std::atof(argv[3]);
  const int a = open_raw(argv[1]);
  const int b = open_raw(argv[2]);
  if (a < 0 || b < 0 || rate <= 0) {
    std::fprintf(stderr, "cannot bridge %s and %s at %s Mbit/s: %s\n", argv[1], argv[2], argv[3],
                 std::strerror(errno));
    return 1;
  }
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  direction a_to_b(rate), b_to_a(rate);
  std::printf("bridging %s and %s at %.1f Mbit/s each way\n", argv[1], argv[2], rate);
  std::fflush(stdout);
  while (!g_stop.load()) {
    int timeout_ms = 100;
    const auto now = clock_type::now();
    for (const direction *d : {&a_to_b, &b_to_a}) {
      if (auto at = d->next_at()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now);
        timeout_ms = std::clamp(static_cast<int>(wait.count()), 0, timeout_ms);
      }
    }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    take_in(a, a_to_b);
    take_in(b, b_to_a);
    send_out(a_to_b, b);
    send_out(b_to_a, a);
  }
  std::printf("drops %ld and %ld; longest wait %.1f and %.1f ms\n", a_to_b.drops(),
              b_to_a.drops(), a_to_b.worst_delay_ms(), b_to_a.worst_delay_ms());
  return 0;
}
