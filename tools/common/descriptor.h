// A file descriptor that is closed once, when its owner goes. A leaf: it
// includes nothing of the project's.
#ifndef VELKOR_TOOLS_COMMON_DESCRIPTOR_H
#define VELKOR_TOOLS_COMMON_DESCRIPTOR_H

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::common {

class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);  // never retried: the number is gone even on EINTR
  }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  descriptor(descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  descriptor &operator=(descriptor &&other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What fd became ready for within timeout_ms (its poll revents, errors
// and hang-ups included), or 0 on time-out; a signal does not end the wait.
inline short ready_events(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? p.revents : 0;
}

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_DESCRIPTOR_H
