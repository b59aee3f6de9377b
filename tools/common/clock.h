// Time as the hosts read and write it: the wall clock in Unix
// milliseconds, UTC timestamps as text, and durations as people type them.
// A leaf: it includes nothing of the project's.
#ifndef VELKOR_TOOLS_COMMON_CLOCK_H
#define VELKOR_TOOLS_COMMON_CLOCK_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::common {

using milliseconds = std::chrono::milliseconds;

// Now, as Unix time in milliseconds.
std::int64_t unix_now_ms();

// "2026-12-24T02:19:20Z"
std::string utc_text(std::int64_t unix_ms);

// "90s", "15m", "1h", "2d", "2h30m": whole numbers with their units, the
// largest first. Anything else, or zero, is nullopt.
std::optional<milliseconds> parse_duration(std::string_view text);

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_CLOCK_H
