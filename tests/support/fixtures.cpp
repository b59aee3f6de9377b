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

void set_record_server(const std::string &server) {
  std::lock_guard lock(detail::g_mutex);
  detail::copy_text(detail::g_last_result.server, server.c_str());
  detail::update_json_locked();
}

void set_record_ping(double ping_ms) {
  std::lock_guard lock(detail::g_mutex);
  detail::g_last_result.ping_ms = ping_ms;
  detail::update_json_locked();
}

std::string snapshot() { return velkor_result_json(); }

double seconds_of(const std::function<void()> &fn) {
  double start = detail::now_seconds();
  fn();
  return detail::now_seconds() - start;
}

}  // namespace velkor::test
