// A measurement's progress on its way to the host's callback. The
// measurement runs on a thread of its own and posts its events here; the
// caller's thread delivers them, so a callback that takes its time holds
// neither a transfer nor a phase's clock. Events of a phase that pile up
// behind a slow callback are merged into the latest; each phase's first
// event and the last one ("complete") are always delivered.
#ifndef VELKOR_RUN_PROGRESS_H
#define VELKOR_RUN_PROGRESS_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "velkor.h"

namespace velkor::run {

class progress_pump {
 public:
  progress_pump(velkor_progress_cb cb, void *user) : cb_(cb), user_(user) {}
  progress_pump(const progress_pump &) = delete;
  progress_pump &operator=(const progress_pump &) = delete;

  // From the measurement's thread; never waits on the callback.
  void post(const char *phase, int percent, double value);

  // Runs work on a thread of its own and delivers its events on this one
  // until it has ended; what work threw is thrown here. Once a cancel has
  // stopped the work, what is still queued is dropped: the caller hears of
  // it at once. False when no thread could be started: work did not run.
  bool run(const std::function<void()> &work);

 private:
  struct event {
    const char *phase;  // a static string
    int percent;
    double value;
  };
  velkor_progress_cb cb_;
  void *user_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<event> queue_;  // a handful at most: a phase's events merge
  bool done_ = false;
};

}  // namespace velkor::run

#endif  // VELKOR_RUN_PROGRESS_H
