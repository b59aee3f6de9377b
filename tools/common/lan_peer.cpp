#include "lan_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "address.h"
#include "descriptor.h"
#include "velkor.h"

namespace velkor::host {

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

addresses resolve(const std::string &host, int port, int family, int *error) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  *error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  return addresses(*error == 0 ? found : nullptr);
}

// Waits for fd to be ready for events (or failed: the caller asks why);
// false on time-out.
bool wait_for(int fd, short events, int timeout_ms) {
  return ready_events(fd, events, timeout_ms) != 0;
}

}  // namespace

std::string check_lan_peer(const std::string &host, int port, bool *silent) {
  if (silent) *silent = false;
  const std::string where = host_port_text(host, port);
  int error = 0;
  addresses v4 = resolve(host, port, AF_INET, &error);
  if (!v4) {
    if (error != EAI_NONAME && error != EAI_NODATA && error != EAI_ADDRFAMILY &&
        error != EAI_FAMILY) {
      return "cannot resolve " + host + ": " + gai_strerror(error);
    }
    if (resolve(host, port, AF_INET6, &error)) {
      return host.find(':') != std::string::npos
                 ? "the LAN test speaks IPv4 and " + host + " is IPv6"
                 : "the LAN test speaks IPv4 and " + host + " has only IPv6 addresses";
    }
    return "cannot resolve " + host;
  }
  descriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return where + ": " + std::strerror(errno);
  if (::connect(sock.get(), v4->ai_addr, v4->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return where + ": " + std::strerror(errno);
    if (!wait_for(sock.get(), POLLOUT, kConnectMs)) {
      return where + " did not accept a connection within " + std::to_string(kConnectMs / 1000) +
             " s";
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &len);
    if (pending == ECONNREFUSED) return where + ": connection refused";
    if (pending != 0) return where + ": " + std::strerror(pending);
  }
  const char ping = 'P';
  if (::send(sock.get(), &ping, 1, MSG_NOSIGNAL) != 1) return where + ": " + std::strerror(errno);
  if (!wait_for(sock.get(), POLLIN, kReplyMs)) {
    if (silent) *silent = true;
    return where + " accepted the connection but did not answer the ping";
  }
  char reply = 0;
  ssize_t n = ::recv(sock.get(), &reply, 1, 0);
  if (n == 0) return where + " accepted the connection but closed it without answering the ping";
  if (n < 0) return where + ": " + std::strerror(errno);
  if (reply != 'P') return where + " answered the ping as no velkor server does";
  return "";
}

std::string why_server_failed(int port) {
  descriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::string("cannot start the LAN test server: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string why;
  if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), 1) != 0) {
    why = errno == EADDRINUSE ? "port " + std::to_string(port) + " is in use"
          : errno == EACCES   ? "binding port " + std::to_string(port) +
                                  " needs privileges (ports below 1024 do)"
                              : std::string(std::strerror(errno));
  }
  return why.empty() ? velkor_last_error() : "cannot start the LAN test server: " + why;
}

}  // namespace velkor::host
