#include "schedule.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace velkor::monitor {

std::optional<milliseconds> parse_duration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit_ms = 0;
  switch (text.back()) {
    case 's': unit_ms = 1000; break;
    case 'm': unit_ms = 60 * 1000; break;
    case 'h': unit_ms = 3600 * 1000; break;
    case 'd': unit_ms = 24 * 3600 * 1000; break;
    default: return std::nullopt;
  }
  std::int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
    // a year is plenty; beyond it the arithmetic would overflow soon
    if (n * unit_ms > 366LL * 24 * 3600 * 1000) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return milliseconds(n * unit_ms);
}

schedule::schedule(clock_type::time_point start, milliseconds every, milliseconds splay,
                   std::function<double()> random01)
    : start_(start), every_(every), splay_(std::min(splay, every)), random01_(std::move(random01)) {}

clock_type::time_point schedule::slot_time(long k) {
  // each slot draws its offset once, however often it is asked about
  if (offset_slot_ != k) {
    offset_slot_ = k;
    offset_ = milliseconds(static_cast<std::int64_t>(random01_() * static_cast<double>(splay_.count())));
  }
  return start_ + every_ * k + offset_;
}

clock_type::time_point schedule::next_after(clock_type::time_point now) {
  // Slots before the one now falls in have passed whatever their offset;
  // start looking there rather than walk through them one by one.
  long k = last_slot_ + 1;
  if (now > start_) {
    long now_slot = static_cast<long>((now - start_) / every_);
    k = std::max(k, now_slot);
  }
  while (slot_time(k) < now) ++k;
  skipped_ = k - last_slot_ - 1;
  last_slot_ = k;
  return slot_time(k);
}

}  // namespace velkor::monitor
