#include "clock.h"

#include <cctype>
#include <iterator>
#include <utility>
#include <ctime>

namespace velkor::common {

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utc_text(std::int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::optional<milliseconds> parse_duration(std::string_view text) {
  // whole numbers with their units, largest unit first, each at most once
  static const std::pair<char, std::int64_t> units[] = {
      {'d', 24 * 3600 * 1000}, {'h', 3600 * 1000}, {'m', 60 * 1000}, {'s', 1000}};
  constexpr std::int64_t kYearMs = 366LL * 24 * 3600 * 1000;  // plenty, and far from overflow
  std::int64_t total = 0;
  std::size_t next_unit = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::int64_t n = 0;
    std::size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
      n = n * 10 + (text[i] - '0');
      if (n > kYearMs) return std::nullopt;
    }
    if (digits == 0 || i == text.size()) return std::nullopt;
    while (next_unit < std::size(units) && units[next_unit].first != text[i]) ++next_unit;
    if (next_unit == std::size(units)) return std::nullopt;
    total += n * units[next_unit++].second;
    if (total > kYearMs) return std::nullopt;
    ++i;
  }
  if (total == 0) return std::nullopt;
  return milliseconds(total);
}

}  // namespace velkor::common
