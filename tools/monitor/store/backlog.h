// The results the store refused (a full disk, say), kept in memory in the
// order they came until the store takes them again: bounded, the oldest
// dropped and counted beyond it. A restart loses what waits; the monitor
// says so when it stops.
#ifndef VELKOR_MONITOR_BACKLOG_H
#define VELKOR_MONITOR_BACKLOG_H

#include <cstddef>
#include <deque>
#include <functional>

#include "store/store.h"

namespace velkor::monitor {

// About a week of one run a minute, a few MB.
constexpr std::size_t kMostWaiting = 10000;

class backlog {
 public:
  explicit backlog(std::size_t most = kMostWaiting) : most_(most) {}

  // Keeps r after those already waiting; beyond the bound, the oldest goes.
  void add(result_row r);
  // Hands what waits to store, oldest first, until it refuses one (which
  // stays first); true when nothing waits any more.
  bool flush(const std::function<bool(const result_row &)> &store);

  std::size_t waiting() const { return rows_.size(); }
  long dropped() const { return dropped_; }

 private:
  std::size_t most_;
  std::deque<result_row> rows_;
  long dropped_ = 0;
};

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_BACKLOG_H
