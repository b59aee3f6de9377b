#include "run/progress.h"

#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "internal.h"

namespace velkor::run {

namespace {

// A phase's first event (percent 0, where a step starts) and the run's last
// say what happens; the ones between only how far it got, and the latest
// says that best.
bool merges_into(const char *phase, int percent, const char *queued_phase, int queued_percent) {
  return percent != 0 && queued_percent != 0 && std::strcmp(phase, queued_phase) == 0 &&
         std::strcmp(phase, "complete") != 0;
}

}  // namespace

void progress_pump::post(const char *phase, int percent, double value) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && merges_into(phase, percent, queue_.back().phase, queue_.back().percent)) {
      queue_.back() = {phase, percent, value};
    } else {
      queue_.push_back({phase, percent, value});
    }
  }
  posted_.notify_one();
}

bool progress_pump::run(const std::function<void()> &work) {
  std::exception_ptr thrown;
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      posted_.notify_one();
    });
  } catch (const std::system_error &) {
    return false;
  }
  for (;;) {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [this] { return done_ || !queue_.empty(); });
    if (queue_.empty() || (done_ && detail::cancel_requested())) break;
    const event e = queue_.front();
    queue_.pop_front();
    lock.unlock();
    cb_(e.phase, e.percent, e.value, user_);
  }
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
  return true;
}

}  // namespace velkor::run
