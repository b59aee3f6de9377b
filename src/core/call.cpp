#include "core/call.h"

#include <algorithm>
#include <condition_variable>

#include "internal.h"

namespace velkor::core {

void load_sockets::remember(int fd) {
  std::lock_guard lock(mutex_);
  fds_.push_back(fd);
}

void load_sockets::forget(int fd) {
  meter.count(fd);
  std::lock_guard lock(mutex_);
  auto it = std::find(fds_.begin(), fds_.end(), fd);
  if (it != fds_.end()) fds_.erase(it);
}

void load_sockets::for_each(const std::function<void(int fd)> &read) const {
  std::lock_guard lock(mutex_);
  for (int fd : fds_) read(fd);
}

bool call_context::cancelled() const { return detail::cancel_requested(); }

namespace {

std::mutex g_calls_mutex;
std::condition_variable g_calls_changed;
int g_calls = 0;          // calls under way, on every thread
bool g_releasing = false;  // a cleanup is waiting for them, or releasing
void (*g_deferred)() = nullptr;  // a cleanup asked from inside a call
// Calls under way on this thread: a callback's call runs inside another.
thread_local int t_depth = 0;

// Runs release with no call under way and none let in; the caller holds
// lock, which is free while release runs.
void release_alone(std::unique_lock<std::mutex> &lock, void (*release)()) {
  g_releasing = true;
  detail::g_ending.store(true, std::memory_order_relaxed);
  g_calls_changed.wait(lock, [] { return g_calls == 0; });
  lock.unlock();
  release();
  lock.lock();
  detail::g_ending.store(false, std::memory_order_relaxed);
  g_releasing = false;
  g_calls_changed.notify_all();
}

}  // namespace

call_scope::call_scope() {
  std::unique_lock lock(g_calls_mutex);
  // a call made from a callback of another never waits for a cleanup that
  // waits for the outer one
  if (t_depth == 0) g_calls_changed.wait(lock, [] { return !g_releasing; });
  ++g_calls;
  ++t_depth;
}

call_scope::~call_scope() {
  std::unique_lock lock(g_calls_mutex);
  --t_depth;
  if (--g_calls > 0) return;
  g_calls_changed.notify_all();
  if (void (*release)() = std::exchange(g_deferred, nullptr)) release_alone(lock, release);
}

void end_calls_then(void (*release)()) {
  std::unique_lock lock(g_calls_mutex);
  detail::g_ending.store(true, std::memory_order_relaxed);  // the calls under way stop
  if (t_depth > 0) {
    g_deferred = release;
    return;
  }
  g_calls_changed.wait(lock, [] { return !g_releasing; });  // one cleanup at a time
  release_alone(lock, release);
}

}  // namespace velkor::core
