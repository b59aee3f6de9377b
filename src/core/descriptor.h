// The library's owners of descriptors: a socket or file closed once, a
// connection shut down before it is closed, and a wait on one that a
// signal may interrupt. A leaf: it includes nothing of the library's.
#ifndef VELKOR_CORE_DESCRIPTOR_H
#define VELKOR_CORE_DESCRIPTOR_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velkor::core {

// Owns a file descriptor and closes it once; close is never retried, since
// on Linux the descriptor is gone even when close reports EINTR.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A connection that carried an exchange: shut down before it is closed, so
// the peer sees the end of the stream at once.
class connection {
 public:
  explicit connection(unique_fd fd) : fd_(std::move(fd)) {}
  connection(connection &&) noexcept = default;
  connection &operator=(connection &&) = delete;
  ~connection() { end(); }

  int get() const { return fd_.get(); }
  void end() {
    if (fd_) {
      ::shutdown(fd_.get(), SHUT_RDWR);
      fd_.reset();
    }
  }

 private:
  unique_fd fd_;
};

// The events of fd that are ready within timeout_ms; 0 for none.
inline short ready_events(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? p.revents : 0;
}

}  // namespace velkor::core

#endif  // VELKOR_CORE_DESCRIPTOR_H
