// A measurement's sockets: owned as the library's others are, and waited on
// with poll, which a signal may interrupt.
#ifndef VELKOR_RUN_DESCRIPTOR_H
#define VELKOR_RUN_DESCRIPTOR_H

#include <poll.h>

#include <cerrno>

#include "internal.h"

namespace velkor::run {

using descriptor = detail::unique_fd;

// The events of fd that are ready within timeout_ms; 0 for none.
inline short ready_events(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? p.revents : 0;
}

}  // namespace velkor::run

#endif  // VELKOR_RUN_DESCRIPTOR_H
