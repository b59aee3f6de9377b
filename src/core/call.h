// What one call into the library carries and gives back. A call's fault is
// a value (a code and its text) until the entry it came through stores it
// for the calling thread; its progress goes where the caller says; the
// load connections it opens are its own. Every entry that reaches the
// network holds a call_scope for its length, so that velkor_cleanup() can
// cancel what runs and wait for it before libcurl's global state goes.
#ifndef VELKOR_CORE_CALL_H
#define VELKOR_CORE_CALL_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_meter.h"
#include "velkor.h"

namespace velkor::core {

// Why a step failed: one of velkor.h's codes and a text for people.
struct fault {
  int code = VELKOR_OK;
  std::string text;

  fault() = default;
  fault(int c, std::string t) : code(c), text(std::move(t)) {}
  explicit operator bool() const { return code != VELKOR_OK; }
};

// The test's own load connections while they are open, so that what TCP
// knows of them (their round trip under load, their segments) is read
// without looking at any other socket of the process, or at another
// call's. A socket is forgotten before it is closed: its number may be
// reused at once.
class load_sockets {
 public:
  void remember(int fd);
  void forget(int fd);  // as it closes: its bytes are counted
  // the bytes of the call's connections, load and probes
  byte_meter meter;
  // Calls read(fd) for each, under the lock, so none is closed meanwhile.
  void for_each(const std::function<void(int fd)> &read) const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> fds_;  // a handful: the test's streams
};

// Where a step's progress goes: its phase ("ping", "download"...), the
// percent of the phase, and a sample (ms) or a rate so far (Mbit/s).
using progress_fn = std::function<void(const char *phase, int percent, double value)>;

// What a step is run with. The cancel flag is the process's one
// (velkor_cancel() raises it), read through cancelled().
struct call_context {
  progress_fn progress;           // may be empty
  load_sockets *load = nullptr;   // where load connections are registered, or nowhere
  int family = 0;                 // the internet test's addresses: 4, 6, or 0 for either

  bool cancelled() const;
  void emit(const char *phase, int percent, double value) const {
    if (progress) progress(phase, percent, value);
  }
  void remember(int fd) const {
    if (load) load->remember(fd);
  }
  void forget(int fd) const {
    if (load) load->forget(fd);
  }
};

// Registers a socket with a call for its life in one scope.
class load_socket {
 public:
  load_socket(const call_context &c, int fd) : c_(c), fd_(fd) {
    if (fd_ >= 0) c_.remember(fd_);
  }
  ~load_socket() { forget(); }
  void forget() {
    if (fd_ >= 0) c_.forget(fd_);
    fd_ = -1;
  }
  load_socket(const load_socket &) = delete;
  load_socket &operator=(const load_socket &) = delete;

 private:
  const call_context &c_;
  int fd_;
};

// Held by every entry that reaches the network or libcurl, for its whole
// length. While a cleanup runs, a new call waits for it to finish.
class call_scope {
 public:
  call_scope();
  ~call_scope();
  call_scope(const call_scope &) = delete;
  call_scope &operator=(const call_scope &) = delete;
};

// What velkor_cleanup() does about the calls under way: raises the cancel
// flag, waits until none runs (no new one starts meanwhile), then runs
// release. Asked from inside a call (a progress callback), it cannot wait
// for that call: it cancels, and release runs as the last call returns.
void end_calls_then(void (*release)());

}  // namespace velkor::core

#endif  // VELKOR_CORE_CALL_H
