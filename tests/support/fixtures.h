// Shared test fixtures: the library reset, waiting with a deadline, and
// process resource counts.
#ifndef VELKOR_TEST_FIXTURES_H
#define VELKOR_TEST_FIXTURES_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "test_hooks.h"
#include "velkor.h"

namespace velkor::test {

// Every test starts from a freshly initialised library and leaves nothing
// running behind it.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { velkor_init(); }
  void TearDown() override {
    velkor_set_tick(nullptr);
    velkor_cleanup();
  }
};

// How much slower this build runs than a plain one (sanitizers).
double slowdown();

// Polls pred until it holds or the deadline (scaled by slowdown()) passes.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds deadline);

int open_fd_count();
int thread_count();

// Changes the record under the library's lock and renders it again, as a
// measurement would.
void change_record(const std::function<void(detail::speed_result &)> &change);
void set_record_server(const std::string &server);
void set_record_ping(double ping_ms);

std::string snapshot();

// Seconds spent running fn.
double seconds_of(const std::function<void()> &fn);

// A blocking TCP connection to 127.0.0.1:port with a receive time-out, or
// an empty descriptor.
detail::unique_fd raw_connect(int port, int recv_timeout_ms = 10000);

// Sends all of data; false on failure.
bool send_all(int fd, const void *data, std::size_t n);

// Reads until the peer ends the stream, a time-out or limit bytes; returns
// what arrived.
std::string read_until_end(int fd, std::size_t limit = 1 << 20);

// The bytes that have arrived on fd and wait to be read. Unlike reading
// them, asking opens no window, so the sender can deliver no more.
std::size_t bytes_waiting(int fd);

// Starts the library's LAN server on an ephemeral port and returns it.
int start_lan_server();

// A scripted peer on 127.0.0.1, bound to an ephemeral port: every accepted
// connection is handed to the script on the accepting thread. The script
// may keep the descriptor (hold it open) by returning it; the fixture
// closes every held descriptor when it goes.
class fake_server {
 public:
  using script = std::function<detail::unique_fd(detail::unique_fd)>;
  explicit fake_server(script s);
  ~fake_server();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  script script_;
  detail::unique_fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<detail::unique_fd> held_;
  std::thread thread_;
};

// A loopback port nothing listens on: bound by a probe, then released. A
// server may take it, and a connection to it is refused.
int unused_port();

// A copy of the result record, taken under the lock.
detail::speed_result record();

// The process's descriptors and threads when it is made; expect_restored()
// checks, with some patience, that every one taken since is given back and
// that no server worker is left.
class baseline {
 public:
  baseline();
  void expect_restored() const;

 private:
  int fds_ = 0;
  int threads_ = 0;
};

// Calls velkor_cancel from another thread after delay; joins on scope exit.
class delayed_cancel {
 public:
  explicit delayed_cancel(std::chrono::milliseconds delay);
  ~delayed_cancel();
  delayed_cancel(const delayed_cancel &) = delete;
  delayed_cancel &operator=(const delayed_cancel &) = delete;

 private:
  std::thread thread_;
};

// A loopback listener that never accepts, with its accept queue filled, so
// further connection attempts get no answer at all: a host that is silent
// without leaving the machine.
class silent_listener {
 public:
  silent_listener();
  int port() const { return port_; }

 private:
  detail::unique_fd listener_;
  std::vector<detail::unique_fd> fillers_;
  int port_ = 0;
};

}  // namespace velkor::test

#endif  // VELKOR_TEST_FIXTURES_H
