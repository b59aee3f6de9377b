// The part of YAML that configuration files such as Prometheus' web
// configuration are written in: block mappings and sequences by their
// indentation, flow sequences ("[a, b]"), plain, 'single' and "double"
// quoted scalars, comments and a leading "---". Anything else (anchors,
// tags, multi-line scalars, flow mappings with members) is refused with
// its line, never guessed at. Pure: text in, a tree out.
#ifndef VELKOR_MONITOR_YAML_H
#define VELKOR_MONITOR_YAML_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::monitor {

struct yaml_node {
  enum kind_type { scalar, mapping, sequence } kind = scalar;
  std::string text;   // a scalar's value, unquoted; empty for a key with nothing after it
  bool quoted = false;  // written in quotes: a string, whatever it reads as
  std::vector<std::pair<std::string, yaml_node>> members;  // a mapping's, in their order
  std::vector<yaml_node> items;                            // a sequence's
  int line = 0;  // where it starts, from 1

  const yaml_node *find(std::string_view key) const;
};

// The document as a tree; nullopt, with *why ("line 4: ..."), for text
// outside the subset or malformed. An empty document is an empty mapping.
std::optional<yaml_node> parse_yaml(std::string_view text, std::string *why);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_YAML_H
