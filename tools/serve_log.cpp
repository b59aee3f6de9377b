#include "serve_log.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>
#include <utility>

#include "address.h"
#include "clock.h"
#include "descriptor.h"

namespace velkor::tool {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kDumpEveryMs = 100;
// The states of a connection the server still serves. A socket the server
// closed first lingers in TIME_WAIT with the same peer, never reported as
// destroyed: counted as a session's, it would give the next connection
// from that port (clients reuse them) a start minutes old.
// The kernel's numbers: ESTABLISHED 1, SYN_RECV 3, FIN_WAIT1 4, FIN_WAIT2
// 5, CLOSE_WAIT 8, LAST_ACK 9, CLOSING 11 (TIME_WAIT is 6, LISTEN 10).
constexpr unsigned kServingStates =
    (1U << 1) | (1U << 3) | (1U << 4) | (1U << 5) | (1U << 8) | (1U << 9) | (1U << 11);
// A connection no dump has shown for this long, and of which no end was
// heard, is forgotten.
constexpr auto kForgetAfter = std::chrono::seconds(10);
// A client's ping exchanges (its probes come ten a second) are one line:
// written once none has come from it for this long.
constexpr auto kPingsQuietFor = std::chrono::seconds(2);

// A connection as the kernel names it: the peer's address and port.
using peer_key = std::pair<std::string, int>;

// The kernel's cookie for a socket: one socket's, never another's, as a
// peer's address and port are not once the peer reuses them.
std::uint64_t cookie_of(const inet_diag_msg &m) {
  return static_cast<std::uint64_t>(m.id.idiag_cookie[1]) << 32 | m.id.idiag_cookie[0];
}

peer_key peer_of(const inet_diag_msg &m) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(m.idiag_family, m.id.idiag_dst, text, sizeof text);
  return {text, ntohs(m.id.idiag_dport)};
}

// A dump of the TCP connections whose local port is port, filtered by the
// kernel: "source port equals" (its bytecode), in a state that serves.
std::string dump_request(int port) {
  inet_diag_bc_op ops[2] = {};
  ops[0].code = INET_DIAG_BC_S_EQ;
  ops[0].yes = sizeof ops;        // matched: past the end, kept
  ops[0].no = sizeof ops + 4;     // not matched: beyond the end, dropped
  ops[1].no = static_cast<unsigned short>(port);
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = kServingStates;
  rtattr attr{};
  attr.rta_type = INET_DIAG_REQ_BYTECODE;
  attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof ops));
  nlmsghdr head{};
  head.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof req) + RTA_SPACE(sizeof ops));
  head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  std::string out(head.nlmsg_len, '\0');
  std::memcpy(out.data(), &head, sizeof head);
  std::memcpy(out.data() + NLMSG_HDRLEN, &req, sizeof req);
  std::memcpy(out.data() + NLMSG_LENGTH(sizeof req), &attr, sizeof attr);
  std::memcpy(out.data() + NLMSG_LENGTH(sizeof req) + RTA_LENGTH(0), ops, sizeof ops);
  return out;
}

// The connection's tcp_info, as far as the kernel sent it; zero elsewhere.
tcp_info info_of(const nlmsghdr *h) {
  tcp_info info{};
  const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (auto *a = reinterpret_cast<const rtattr *>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == INET_DIAG_INFO) {
      std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
    }
  }
  return info;
}

}  // namespace

std::string session_kind(unsigned long long sent, unsigned long long received) {
  if (sent == 0 && received <= 1) return "no command";
  if (sent <= 1 && received <= 1) return "ping";
  return sent >= received ? "download" : "upload";
}

namespace {

// "08:30:00.412": the time of day in UTC, to the millisecond.
std::string time_of_day(std::int64_t unix_ms) {
  const std::string day = common::utc_text(unix_ms);  // 2026-12-24T08:30:00Z
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(unix_ms % 1000));
  return day.substr(11, 8) + ms;
}

// One client's ping exchanges, until they pause.
struct ping_run {
  int count = 0;
  std::int64_t first_ms = 0, last_ms = 0;  // Unix time
  clock_type::time_point last;
};

}  // namespace

std::string pings_text(const std::string &address, int count, std::int64_t first_ms,
                       std::int64_t last_ms) {
  if (count == 1) return address + " ping, 1 exchange at " + time_of_day(first_ms) + " UTC";
  return address + " ping, " + std::to_string(count) + " exchanges from " + time_of_day(first_ms) +
         " to " + time_of_day(last_ms) + " UTC";
}

struct session_log::impl {
  int port;
  std::function<void(const std::string &)> line;
  std::map<std::string, ping_run> pings;  // by the client's address
  common::descriptor notices{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  common::descriptor dumps{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  common::descriptor stop{::eventfd(0, EFD_CLOEXEC)};
  bool ok = false;
  struct seen_connection {
    clock_type::time_point began, last_seen;
  };
  std::map<std::uint64_t, seen_connection> began;  // by socket cookie
  std::thread thread;

  void run();
  void read_dump();
  void read_notices();
  // the ping runs that paused (all of them with everything)
  void write_pings(bool everything);
};

namespace {

// Each socket-diagnostics message waiting on fd: every datagram is read, since
// a notice left for the next wake-up may be one the buffer no longer has room for.
template <class Each>
void for_each_message(int fd, Each each) {
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // ENOBUFS: some were dropped
    if (n <= 0) return;
    int left = static_cast<int>(n);
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        each(h, *static_cast<const inet_diag_msg *>(NLMSG_DATA(h)));
      }
    }
  }
}

// The kernel reports the end of every TCP socket in the namespace; a busy host
// ends thousands a second. This filter queues only the notices of sockets whose
// own port is ours, so that the others can neither crowd ours out of the buffer
// nor keep the thread from them.
void keep_only_port(int fd, int port) {
  constexpr unsigned kSourcePort = NLMSG_HDRLEN + offsetof(inet_diag_msg, id.idiag_sport);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kSourcePort),  // loaded in network order, as sent
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(port), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

}  // namespace

void session_log::impl::read_dump() {
  const auto now = clock_type::now();
  for_each_message(dumps.get(), [&](const nlmsghdr *, const inet_diag_msg &m) {
    began.try_emplace(cookie_of(m), seen_connection{now, now}).first->second.last_seen = now;
  });
  // an end the kernel's notices missed (they may be dropped) leaves nothing behind
  std::erase_if(began, [&](const auto &c) { return now - c.second.last_seen > kForgetAfter; });
}

void session_log::impl::read_notices() {
  for_each_message(notices.get(), [this](const nlmsghdr *h, const inet_diag_msg &m) {
    // the server's own end of a client's connection; not the listener
    if (ntohs(m.id.idiag_sport) != port || m.id.idiag_dport == 0) return;
    const peer_key peer = peer_of(m);
    const tcp_info info = info_of(h);
    // the kernel counts the SYN among the bytes acked and the client's FIN
    // among those received
    const unsigned long long sent = info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
    const unsigned long long received =
        info.tcpi_bytes_received > 0 ? info.tcpi_bytes_received - 1 : 0;
    const std::string kind = session_kind(sent, received);
    auto start = began.find(cookie_of(m));
    const bool seen = start != began.end();  // a session under 0.1 s is never seen begin
    char took[48] = "under 0.1 s";
    if (seen) {
      std::snprintf(took, sizeof took, "%.1f s",
                    std::chrono::duration<double>(clock_type::now() - start->second.began).count());
      began.erase(start);
    }
    if (kind == "ping") {
      ping_run &run = pings[peer.first];
      const std::int64_t now_ms = common::unix_now_ms();
      if (run.count++ == 0) run.first_ms = now_ms;
      run.last_ms = now_ms;
      run.last = clock_type::now();
      return;
    }
    std::string text = common::host_port_text(peer.first, peer.second) + " " + kind;
    if (kind == "download") text += ", " + std::to_string(sent) + " bytes sent in " + took;
    if (kind == "upload") text += ", " + std::to_string(received) + " bytes received in " + took;
    if (kind == "no command" && seen) text += std::string(", closed after ") + took;
    line(text);
  });
}

void session_log::impl::write_pings(bool everything) {
  const auto now = clock_type::now();
  for (auto it = pings.begin(); it != pings.end();) {
    const ping_run &run = it->second;
    if (!everything && now - run.last < kPingsQuietFor) {
      ++it;
      continue;
    }
    const std::string address =
        it->first.find(':') == std::string::npos ? it->first : "[" + it->first + "]";
    line(pings_text(address, run.count, run.first_ms, run.last_ms));
    it = pings.erase(it);
  }
}

void session_log::impl::run() {
  const std::string request = dump_request(port);
  auto next_dump = clock_type::now();
  for (;;) {
    if (clock_type::now() >= next_dump) {
      ::send(dumps.get(), request.data(), request.size(), 0);
      next_dump = clock_type::now() + std::chrono::milliseconds(kDumpEveryMs);
    }
    pollfd p[3] = {{notices.get(), POLLIN, 0}, {dumps.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    next_dump - clock_type::now())
                                    .count());
    if (::poll(p, 3, std::max(wait, 0)) < 0 && errno != EINTR) return;
    if (p[2].revents) {  // the sessions that ended before the stop are still logged
      read_notices();
      write_pings(true);
      return;
    }
    // the notices first: a connection that ended must not be seen anew
    if (p[0].revents) read_notices();
    if (p[1].revents) read_dump();
    write_pings(false);
  }
}

session_log::session_log(int port, std::function<void(const std::string &)> line)
    : impl_(std::make_unique<impl>()) {
  impl_->port = port;
  impl_->line = std::move(line);
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = 1U << (SKNLGRP_INET_TCP_DESTROY - 1);
  sockaddr_nl plain{};
  plain.nl_family = AF_NETLINK;
  impl_->ok = impl_->notices.get() >= 0 && impl_->dumps.get() >= 0 && impl_->stop.get() >= 0 &&
              ::bind(impl_->notices.get(), reinterpret_cast<sockaddr *>(&groups), sizeof groups) == 0 &&
              ::bind(impl_->dumps.get(), reinterpret_cast<sockaddr *>(&plain), sizeof plain) == 0;
  // without the filter every notice is still read and checked for the port
  if (impl_->ok) keep_only_port(impl_->notices.get(), port);
  if (impl_->ok) impl_->thread = std::thread([this] { impl_->run(); });
}

session_log::~session_log() {
  if (!impl_->thread.joinable()) return;
  std::uint64_t one = 1;
  // an eventfd takes a write of eight bytes whenever its count is below its limit
  while (::write(impl_->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
}

bool session_log::listening() const { return impl_->ok; }

}  // namespace velkor::tool
