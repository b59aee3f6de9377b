// A file descriptor that is closed once, when its owner goes. A leaf: it
// includes nothing of the project's.
#ifndef VELKOR_TOOLS_COMMON_DESCRIPTOR_H
#define VELKOR_TOOLS_COMMON_DESCRIPTOR_H

#include <unistd.h>

namespace velkor::host {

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

}  // namespace velkor::host

#endif  // VELKOR_TOOLS_COMMON_DESCRIPTOR_H
