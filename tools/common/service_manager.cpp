#include "service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "descriptor.h"

namespace velkor::common {

std::optional<std::string> tell_service_manager(const std::string &state) {
  const char *where = std::getenv("NOTIFY_SOCKET");
  if (!where || !*where) return std::nullopt;
  const std::string path = where;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof to.sun_path) {
    return "NOTIFY_SOCKET is neither a socket's path nor an abstract name: " + path;
  }
  std::memcpy(to.sun_path, path.data(), path.size());
  if (path[0] == '@') to.sun_path[0] = '\0';  // the abstract namespace
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  descriptor sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::string("no socket to tell the service manager: ") + std::strerror(errno);
  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr *>(&to), length);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(state.size())) {
    return "could not tell the service manager " + state + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace velkor::common
