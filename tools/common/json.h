// JSON text as the tool and the monitor write it: quoted strings and
// numbers that read back as the same double. A leaf: it includes nothing
// of the project's.
#ifndef VELKOR_TOOLS_COMMON_JSON_H
#define VELKOR_TOOLS_COMMON_JSON_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::common {

// "text" with the quotation mark, the backslash and control characters
// escaped.
std::string json_quoted(const std::string &text);

// The shortest text that reads back as the same double; null for none or
// for a value JSON cannot hold (NaN, infinity).
void append_json_number(std::string &out, const std::optional<double> &v);
void append_json_integer(std::string &out, std::int64_t v);

// v times 10 to the power exponent, as the decimal that v's shortest text
// writes: 0.13 ms is 0.00013 s, where 0.13 / 1000 is 0.00013000000000000002.
double decimal_scaled(double v, int exponent);

// The text with control characters shown as '?', so that a stored name
// cannot rewrite a terminal.
std::string printable(const std::string &text);

// A JSON value as read back from the monitor's own API.
struct json_value {
  enum kind_type { null, boolean, number, string, array, object } kind = null;
  bool flag = false;
  double num = 0;
  std::string text;
  std::vector<json_value> items;                            // array
  std::vector<std::pair<std::string, json_value>> members;  // object, in order

  // An object's member, or nullptr.
  const json_value *find(const std::string &name) const;
};

// v as compact JSON text: members in their order, numbers as
// append_json_number writes them.
std::string json_text(const json_value &v);

// The whole of text as one JSON value; nullopt for anything else (depth
// bounded, so no input can exhaust the stack).
std::optional<json_value> parse_json(const std::string &text);

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_JSON_H
