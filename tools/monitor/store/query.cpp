/*
 * Reads the text bounds of a results query into the numbers the store compares with.
 * query_from_parameters takes one parameter after another, and the first that cannot be read ends
 * it with nullopt and a text in *why. Its points in time go through parse_when, which tries the
 * forms in turn: a whole number if allowed, a duration back from now, a date, a full time. All of
 * them come out as Unix milliseconds in UTC.
 */
#include "store/query.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "clock.h"
#include "json.h"

namespace velkor::monitor {

namespace {

// The whole text must be the number: "12x" stops before the end and is refused, as are an empty
// text and a value too large for 64 bits.
std::optional<std::int64_t> whole_number(const std::string &text) {
  std::int64_t v = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "2026-12-01", a day that exists, as its UTC midnight.
std::optional<std::int64_t> date(const std::string &text) {
  // tail catches what follows the day: "2026-12-1x" also has ten characters, but there the %c
  // takes the x, sscanf gives 4 and the text is refused.
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  std::time_t t = timegm(&tm);
  // timegm rolls 2026-02-30 over into March: such a day is refused
  if (tm.tm_year != y - 1900 || tm.tm_mon != m - 1 || tm.tm_mday != d) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

// "2026-12-01T08:30:00Z", "2026-12-01T08:30Z", "2026-12-01 08:30:00.250+01:00"...
std::optional<std::int64_t> timestamp(const std::string &text) {
  // Sixteen characters is the shortest form, "2026-12-01T08:30".
  if (text.size() < 16 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;
  std::optional<std::int64_t> day = date(text.substr(0, 10));
  int h = -1, m = -1, consumed = 0;
  // %n is not counted among the conversions; it must show five characters read, so "8:30" with its
  // four is refused.
  if (!day || std::sscanf(text.c_str() + 11, "%2d:%2d%n", &h, &m, &consumed) != 2 || consumed != 5 ||
      h > 23 || m > 59) {
    return std::nullopt;
  }
  std::int64_t ms = *day + (h * 60 + m) * 60'000LL;
  std::size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    int s = -1;
    // A second of 60, a leap second, is accepted and counts as the first of the next minute.
    if (std::sscanf(text.c_str() + at + 1, "%2d%n", &s, &consumed) != 1 || consumed != 2 || s > 60) {
      return std::nullopt;
    }
    ms += s * 1000LL;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      // ".25" adds 200 and then 50. From the fourth digit on scale is 0, so finer digits are read
      // but add nothing.
      std::int64_t scale = 100;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
        ms += (text[at] - '0') * scale;
      }
    }
  }
  std::string zone = text.substr(at);
  if (zone.empty() || zone == "Z" || zone == "z") return ms;
  int zh = -1, zm = -1;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
      std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &zh, &zm, &consumed) != 2 || consumed != 5 ||
      zh > 23 || zm > 59) {
    return std::nullopt;
  }
  // 08:30+01:00 is 07:30 UTC, so an offset ahead of UTC is taken off and one behind it is added.
  const std::int64_t offset = (zh * 60 + zm) * 60'000LL;
  return zone[0] == '+' ? ms - offset : ms + offset;
}

// A bound given twice over is the later one; an empty one is none.
const std::string *parameter(const std::map<std::string, std::string> &params, const char *name) {
  auto it = params.find(name);
  return it == params.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::int64_t> parse_when(const std::string &text, std::int64_t now_ms, bool unix_ms) {
  // Tried first, so a bare number means Unix milliseconds before any other form is considered.
  if (unix_ms) {
    if (auto ms = whole_number(text)) return ms;
  }
  if (auto back = common::parse_duration(text)) return now_ms - back->count();
  if (auto day = date(text)) return day;
  return timestamp(text);
}

std::optional<result_query> query_from_parameters(const std::map<std::string, std::string> &params,
                                                  std::int64_t now_ms, std::string *why) {
  result_query q;
  // This stands when the parameters name no limit.
  q.limit = kMaxLimit;
  for (const char *name : {"since", "until"}) {
    const std::string *text = parameter(params, name);
    if (!text) continue;
    std::optional<std::int64_t> when = parse_when(*text, now_ms, true);
    if (!when) {
      *why = std::string(name) + " takes Unix milliseconds, " + kWhenForms + ", not '" +
             common::printable(*text) + "'";
      return std::nullopt;
    }
    (std::string(name) == "since" ? q.since_ms : q.until_ms) = when;
  }
  if (const std::string *text = parameter(params, "limit")) {
    std::optional<std::int64_t> limit = whole_number(*text);
    // The range is checked while the value still has 64 bits, so the cast to int below cannot cut
    // it.
    if (!limit || *limit < 1 || *limit > kMaxLimit) {
      *why = "limit takes a whole number from 1 to " + std::to_string(kMaxLimit) + ", not '" +
             common::printable(*text) + "'";
      return std::nullopt;
    }
    q.limit = static_cast<int>(*limit);
  }
  if (const std::string *text = parameter(params, "result")) {
    if (*text != "ok" && *text != "failed") {
      *why = "result takes ok or failed, not '" + common::printable(*text) + "'";
      return std::nullopt;
    }
    // Set for either word; left unset without the parameter, which matches successes and failures
    // alike.
    q.succeeded = *text == "ok";
  }
  if (const std::string *text = parameter(params, "target")) {
    if (text->size() > kMaxTargetBytes) {
      *why = "target takes a target's name as the monitor stores it, at most " +
             std::to_string(kMaxTargetBytes) + " bytes";
      return std::nullopt;
    }
    q.target = *text;
  }
  return q;
}

}  // namespace velkor::monitor
