/*
 * Copies the library's shared result record for a measurement, and rewrites the record's JSON for
 * a run that may have ended early. record_snapshot takes the copy under g_mutex and sorts it into
 * maps read by member name. snapshot_as_far_as works on the text instead: raw_members splits it
 * into keys and raw values, which are put together again in the same order, so a value that is not
 * replaced keeps its exact digits.
 */
#include "snapshot.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal.h"

namespace velkor::run {

namespace {

// The members of a flat JSON object as written: each key (unescaped: the
// library's keys are plain words) with its value's text. nullopt for
// anything else.
std::optional<std::vector<std::pair<std::string, std::string>>> raw_members(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  auto string_end = [&](std::size_t at) -> std::size_t {  // at: the opening quote
    for (std::size_t k = at + 1; k < s.size(); ++k) {
      if (s[k] == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++k;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return std::string_view::npos;
  };
  if (s.empty() || s[0] != '{') return std::nullopt;
  i = 1;
  if (i < s.size() && s[i] == '}') return out;
  while (i < s.size()) {
    if (s[i] != '"') return std::nullopt;
    std::size_t key_end = string_end(i);
    if (key_end == std::string_view::npos || key_end >= s.size() || s[key_end] != ':') {
      return std::nullopt;
    }
    // key_end is one past the closing quote. In {"a":1} i is 1 and key_end is 4, so one character
    // is taken from index 2.
    std::string key(s.substr(i + 1, key_end - i - 2));
    std::size_t value = key_end + 1;
    std::size_t value_end = value;
    if (value < s.size() && s[value] == '"') {
      value_end = string_end(value);
      if (value_end == std::string_view::npos) return std::nullopt;
    } else {
      while (value_end < s.size() && s[value_end] != ',' && s[value_end] != '}') ++value_end;
    }
    if (value_end >= s.size()) return std::nullopt;
    out.emplace_back(std::move(key), std::string(s.substr(value, value_end - value)));
    // The first closing brace must be the last character. A nested object such as {"a":{"b":1}}
    // stops at its inner brace and is refused here, as is text after the object.
    if (s[value_end] == '}') return value_end + 1 == s.size() ? std::optional(out) : std::nullopt;
    i = value_end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string joined(const failures &failed) {
  std::string out;
  for (const auto &[which, why] : failed) {
    if (!out.empty()) out += "; ";
    out += std::string(name_of(which)) + " failed: " + why;
  }
  return out;
}

double snapshot::number(const std::string &member) const {
  auto it = numbers.find(member);
  return it == numbers.end() ? 0.0 : it->second;
}

std::string snapshot::text(const std::string &member) const {
  auto it = strings.find(member);
  return it == strings.end() ? std::string() : it->second;
}

snapshot record_snapshot() {
  detail::speed_result r;
  {
    // Held for the copy alone; the maps are built after it is released.
    std::lock_guard lock(detail::g_mutex);
    r = detail::g_last_result;
  }
  snapshot s;
  s.numbers = {{"ping_ms", r.ping_ms},         {"download_mbps", r.download_mbps},
               {"upload_mbps", r.upload_mbps}, {"duration_ms", r.duration_ms},
               {"jitter_ms", r.jitter_ms}};
  s.strings = {{"server", r.server}, {"phase", r.phase}};
  return s;
}

std::string snapshot_as_far_as(std::string_view json, const run_progress &p) {
  auto members = raw_members(json);
  if (!members) return std::string(json);
  std::string out = "{";
  for (auto &[key, value] : *members) {
    for (figure f : kFigures) {
      // Null takes both conditions: the run makes this figure and did not measure it. An upload in
      // figures but not in measured turns its member null.
      if (key == member_of(f) && (p.figures & f) && !(p.measured & f)) value = "null";
    }
    // the LAN test has no jitter: the record may hold an earlier internet
    // run's, which is no figure of this one
    if (key == member_of(kJitter) && !(p.figures & kJitter)) value = "null";
    if (key == "phase" && !p.phase.empty()) value = detail::json_quoted(p.phase);
    if (out.size() > 1) out += ',';
    out += detail::json_quoted(key) + ":" + value;
  }
  return out + "}";
}

}  // namespace velkor::run
