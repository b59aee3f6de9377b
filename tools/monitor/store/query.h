// The bounds of a results query as people and programs write them, read
// the same way by `velkor history` and by /api/results: since and until,
// a limit and a target. What cannot be read is refused with a text that
// names the bound and what it takes, never taken as no bound at all.
#ifndef VELKOR_MONITOR_QUERY_H
#define VELKOR_MONITOR_QUERY_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "records.h"

namespace velkor::monitor {

// The forms a point in time takes, as the texts that refuse one say it.
constexpr const char *kWhenForms =
    "24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z";

// "24h" or "7d" back from now_ms; a date (its UTC midnight); a time as
// history prints it (RFC 3339: 2026-12-01T08:30:00Z, with or without the
// seconds, with an offset instead of Z; without either, UTC); with unix_ms
// also a whole number of Unix milliseconds. nullopt when it is none of these.
std::optional<std::int64_t> parse_when(const std::string &text, std::int64_t now_ms,
                                       bool unix_ms = false);

// The largest limit a query takes, and the longest target name: stored
// names are a base URL or HOST:PORT, well under it.
constexpr int kMaxLimit = 10000000;
constexpr std::size_t kMaxTargetBytes = 1024;

// /api/results' parameters as a query; nullopt, with *why naming the
// parameter and what it takes, for one that cannot be read. Without a
// limit, the query has none.
std::optional<result_query> query_from_parameters(const std::map<std::string, std::string> &params,
                                                  std::int64_t now_ms, std::string *why);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_QUERY_H
