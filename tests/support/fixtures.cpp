#include "fixtures.h"

#include <dirent.h>

#include <cstdlib>
#include <thread>

namespace velkor::test {

double slowdown() {
  const char *s = std::getenv("VELKOR_TEST_SLOWDOWN");
  double f = s ? std::atof(s) : 1.0;
  return f >= 1.0 ? f : 1.0;
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(static_cast<long>(deadline.count() * slowdown()));
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {
int count_entries(const char *dir) {
  int n = 0;
  if (DIR *d = opendir(dir)) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
}  // namespace

int open_fd_count() { return count_entries("/proc/self/fd") - 1; }
int thread_count() { return count_entries("/proc/self/task"); }

void change_record(const std::function<void(detail::speed_result &)> &change) {
  std::lock_guard lock(detail::g_mutex);
  change(detail::g_last_result);
  detail::update_json_locked();
}

baseline::baseline() {
  std::thread([] {}).join();  // a sanitizer's helper thread starts with the first
  fds_ = open_fd_count();
  threads_ = thread_count();
}

void baseline::expect_restored() const {
  using namespace std::chrono_literals;
  EXPECT_TRUE(wait_until([] { return detail::live_server_workers() == 0; }, 10s));
  EXPECT_TRUE(wait_until([&] { return open_fd_count() == fds_; }, 10s))
      << open_fd_count() << " descriptors open, " << fds_ << " before";
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads_; }, 10s))
      << thread_count() << " threads, " << threads_ << " before";
}

void set_record_server(const std::string &server) {
  change_record([&](detail::speed_result &r) { detail::copy_text(r.server, server.c_str()); });
}

void set_record_ping(double ping_ms) {
  change_record([&](detail::speed_result &r) { r.ping_ms = ping_ms; });
}

std::string snapshot() { return velkor_result_json(); }

double seconds_of(const std::function<void()> &fn) {
  double start = detail::now_seconds();
  fn();
  return detail::now_seconds() - start;
}

}  // namespace velkor::test

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace velkor::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  return ntohs(addr.sin_port);
}

detail::unique_fd listen_on_loopback(int backlog, int *port) {
  detail::unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), backlog) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  *port = bound_port(fd.get());
  return fd;
}

}  // namespace

detail::unique_fd raw_connect(int port, int recv_timeout_ms) {
  detail::unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr = loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

bool send_all(int fd, const void *data, std::size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::string read_until_end(int fd, std::size_t limit) {
  std::string got;
  char buf[65536];
  while (got.size() < limit) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::size_t bytes_waiting(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

int start_lan_server() {
  EXPECT_EQ(velkor_start_server(0), 0) << velkor_last_error();
  return detail::server_bound_port();
}

fake_server::fake_server(script s) : script_(std::move(s)) {
  listener_ = listen_on_loopback(64, &port_);
  thread_ = std::thread([this] { run(); });
}

fake_server::~fake_server() {
  stop_ = true;
  thread_.join();
}

void fake_server::run() {
  while (!stop_) {
    pollfd pfd{listener_.get(), POLLIN, 0};
    if (poll(&pfd, 1, 20) <= 0) continue;
    detail::unique_fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    ++accepted_;
    detail::unique_fd kept = script_(std::move(conn));
    if (kept) held_.push_back(std::move(kept));
  }
}

int unused_port() {
  int port = 0;
  listen_on_loopback(1, &port);  // closed again at once
  return port;
}

detail::speed_result record() {
  std::lock_guard lock(detail::g_mutex);
  return detail::g_last_result;
}

delayed_cancel::delayed_cancel(std::chrono::milliseconds delay)
    : thread_([delay] {
        std::this_thread::sleep_for(delay);
        velkor_cancel();
      }) {}

delayed_cancel::~delayed_cancel() { thread_.join(); }

silent_listener::silent_listener() {
  // With a backlog of 0 the accept queue holds one connection; once it is
  // taken, the kernel drops further SYNs instead of answering them.
  listener_ = listen_on_loopback(0, &port_);
  for (int i = 0; i < 2; ++i) {
    detail::unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr = loopback(port_);
    connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    fillers_.push_back(std::move(fd));
  }
  // let the handshakes of the fillers complete
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace velkor::test
