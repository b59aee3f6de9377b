/*
 * Queues results in arrival order and replays them oldest first, a row leaving the queue only once
 * the caller's function has taken it.
 */
#include "store/backlog.h"

#include <utility>

namespace velkor::monitor {

void backlog::add(result_row r) {
  r.snapshot.shrink_to_fit();
  rows_.push_back(std::move(r));
  while (rows_.size() > most_) {
    rows_.pop_front();
    ++dropped_;
  }
}

bool backlog::flush(const std::function<bool(const result_row &)> &store) {
  while (!rows_.empty()) {
    // The row is dropped only after store took it, so a refusal keeps it first for the next flush.
    if (!store(rows_.front())) return false;
    rows_.pop_front();
  }
  return true;
}

}  // namespace velkor::monitor
