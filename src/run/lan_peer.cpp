/*
 * Asks a LAN server for one byte over a non-blocking TCP connection of its own, and turns whatever
 * goes wrong into a text and a code. The check resolves, connects, sends, waits and receives in
 * that order. The code is set ahead of a stage to what failing there means, so an early return
 * mostly needs only its text. Both waits share one sliced poll, which lets a cancel end them.
 */
#include "run/lan_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/descriptor.h"
#include "velkor.h"

namespace velkor::run {

namespace {

// Time for the handshake to be sent three times (at 0, 1 and 3 s): a path
// that loses a few percent of its packets needs a second now and then, and
// a server asked whether it still answers must not be taken for frozen.
constexpr int kConnectMs = 4000;
constexpr int kReplyMs = 5000;

struct addrinfo_deleter {
  void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using addresses = std::unique_ptr<addrinfo, addrinfo_deleter>;

// Null on failure, with getaddrinfo's own result left in *error so that the caller can tell a
// missing address from a failed lookup.
addresses resolve(const std::string &host, int port, int family, int *error) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  *error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  return addresses(*error == 0 ? found : nullptr);
}

using core::ready_events;
using descriptor = core::unique_fd;

// Waits for fd to be ready for events (or failed: the caller asks why);
// false on time-out, or once stop() says so.
bool wait_for(int fd, short events, int timeout_ms, const std::function<bool()> &stop) {
  constexpr int kSliceMs = 100;
  // Time is counted in slices, not read from a clock: 4000 ms is 40 slices of 100. stop() is asked
  // before each, so a cancel waits for one slice at most.
  for (int waited = 0; waited < timeout_ms && !stop(); waited += kSliceMs) {
    if (ready_events(fd, events, std::min(kSliceMs, timeout_ms - waited)) != 0) return true;
  }
  return false;
}

}  // namespace

std::string check_lan_peer(const std::string &host, int port, int *code,
                           const std::function<bool()> &cancelled) {
  // Calling an empty std::function throws, so a missing one becomes a callable that never stops.
  const std::function<bool()> stop = cancelled ? cancelled : [] { return false; };
  int ignored = 0;
  int &c = code ? *code : ignored;
  c = VELKOR_OK;
  const std::string where = host_port_text(host, port);
  int error = 0;
  addresses v4 = resolve(host, port, AF_INET, &error);
  if (!v4) {
    // These four mean no IPv4 address was found for the name; another error is the lookup itself
    // failing, and is told in the resolver's words.
    if (error != EAI_NONAME && error != EAI_NODATA && error != EAI_ADDRFAMILY &&
        error != EAI_FAMILY) {
      c = VELKOR_E_RESOLVE;
      return "cannot resolve " + host + ": " + gai_strerror(error);
    }
    c = VELKOR_E_RESOLVE;
    // Asked only to word the failure: the code is the same either way.
    if (resolve(host, port, AF_INET6, &error)) {
      return host.find(':') != std::string::npos
                 ? "the LAN test speaks IPv4 and " + host + " is IPv6"
                 : "the LAN test speaks IPv4 and " + host + " has only IPv6 addresses";
    }
    return "cannot resolve " + host;
  }
  descriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  c = VELKOR_E_SYSTEM;
  if (sock.get() < 0) return where + ": " + std::strerror(errno);
  c = VELKOR_E_CONNECT;
  if (::connect(sock.get(), v4->ai_addr, v4->ai_addrlen) != 0) {
    // A non-blocking connect normally returns EINPROGRESS.
    if (errno != EINPROGRESS) return where + ": " + std::strerror(errno);
    if (!wait_for(sock.get(), POLLOUT, kConnectMs, stop)) {
      if (stop()) return c = VELKOR_E_CANCELLED, "Cancelled by user";
      return where + " did not accept a connection within " + std::to_string(kConnectMs / 1000) +
             " s";
    }
    // Writable says only that the connect ended; SO_ERROR says how.
    int pending = 0;
    socklen_t len = sizeof pending;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
    if (pending == ECONNREFUSED) return where + ": connection refused";
    if (pending != 0) return where + ": " + std::strerror(pending);
  }
  const char ping = 'P';
  c = VELKOR_E_NOT_SERVER;
  // MSG_NOSIGNAL makes a connection already closed an EPIPE here instead of a SIGPIPE that would
  // end the process.
  if (::send(sock.get(), &ping, 1, MSG_NOSIGNAL) != 1) return where + ": " + std::strerror(errno);
  if (!wait_for(sock.get(), POLLIN, kReplyMs, stop)) {
    if (stop()) return c = VELKOR_E_CANCELLED, "Cancelled by user";
    c = VELKOR_E_SILENT;
    return where + " accepted the connection but did not answer the ping";
  }
  char reply = 0;
  // A close or an error also ends the wait, so the result of recv tells them from a reply.
  ssize_t n = ::recv(sock.get(), &reply, 1, 0);
  if (n == 0) return where + " accepted the connection but closed it without answering the ping";
  if (n < 0) return where + ": " + std::strerror(errno);
  if (reply != 'P') return where + " answered the ping as no velkor server does";
  c = VELKOR_OK;
  return "";
}

std::string ipv4_of(const std::string &host) {
  int error = 0;
  addresses found = resolve(host, 0, AF_INET, &error);
  if (!found) return "";
  char text[INET_ADDRSTRLEN] = "";
  // The cast holds because the lookup asked for AF_INET alone.
  const auto *v4 = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
  return ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) ? text : "";
}

std::string host_port_text(const std::string &host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

}  // namespace velkor::run
