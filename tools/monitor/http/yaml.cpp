#include "http/yaml.h"

#include <cstddef>

namespace velkor::monitor {

const yaml_node *yaml_node::find(std::string_view key) const {
  for (const auto &[name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

namespace {

struct line_of_text {
  int number;
  std::size_t indent;
  std::string_view content;  // without the indentation and any trailing comment
};

struct fault {
  std::string why;
};

[[noreturn]] void refuse(int line, const std::string &what) {
  throw fault{"line " + std::to_string(line) + ": " + what};
}

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates) with
// no control character but a tab: YAML is Unicode text, and a name with
// stray bytes in it would be matched against nothing a client can send.
bool is_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && !(b == '\r' && i + 1 == s.size())) || b == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t more;
    unsigned long cp;
    if (b >= 0xc2 && b <= 0xdf) {
      more = 1, cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      more = 2, cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      more = 3, cp = b & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= more; ++k) {
      if (i + k >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3f);
    }
    const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// The text before a comment: a '#' at the start or after a space, outside
// quotes.
std::string_view without_comment(std::string_view s, int line) {
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      if (i == 0 || s[i - 1] == ' ' || s[i - 1] == '[' || s[i - 1] == ',' || s[i - 1] == ':' ||
          s[i - 1] == '-') {
        quote = c;
      }
    } else if (c == '#' && (i == 0 || s[i - 1] == ' ')) {
      s = s.substr(0, i);
      break;
    }
  }
  if (quote) refuse(line, "a quoted scalar is not closed on its line");
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<line_of_text> lines_of(std::string_view text) {
  std::vector<line_of_text> out;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!is_text(raw)) refuse(number, "is not UTF-8 text, or holds a control character");
    std::size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    if (indent < raw.size() && raw[indent] == '\t') refuse(number, "indented with a tab");
    std::string_view content = without_comment(raw.substr(indent), number);
    if (content.empty()) continue;
    if (out.empty() && indent == 0 && content == "---") continue;
    if (content == "---" || content == "...") refuse(number, "one document only");
    out.push_back({number, indent, content});
  }
  return out;
}

std::string unquoted(std::string_view s, int line) {
  const char q = s.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (q == '\'' && c == '\'') {
      if (s[i + 1] != '\'') refuse(line, "a quote inside a 'single' scalar is written ''");
      ++i;
    } else if (q == '"' && c == '\\') {
      c = s[++i];
      switch (c) {
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case '"': case '\\': case '/': break;
        default: refuse(line, std::string("the escape \\") + c + " is not supported");
      }
    }
    out += c;
  }
  return out;
}

yaml_node scalar_of(std::string_view s, int line) {
  yaml_node n;
  n.line = line;
  if (s.empty()) return n;
  const char first = s.front();
  if (first == '"' || first == '\'') {
    if (s.size() < 2 || s.back() != first) refuse(line, "text after a quoted scalar");
    n.text = unquoted(s, line);
    n.quoted = true;
    return n;
  }
  if (first == '&' || first == '*' || first == '!' || first == '|' || first == '>' ||
      first == '{' || first == '@' || first == '`') {
    refuse(line, std::string("'") + first + "' begins YAML this reader does not take");
  }
  n.text = std::string(s);
  return n;
}

// "[a, 'b', c]"
yaml_node flow_sequence(std::string_view s, int line) {
  if (s.back() != ']') refuse(line, "a flow sequence ends with ']'");
  yaml_node n;
  n.kind = yaml_node::sequence;
  n.line = line;
  std::string_view rest = s.substr(1, s.size() - 2);
  while (true) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = 0;
    if (rest.front() == '"' || rest.front() == '\'') {
      end = rest.find(rest.front(), 1);
      if (end == std::string_view::npos) refuse(line, "a quoted scalar is not closed");
      ++end;
    } else {
      end = rest.find(',');
      if (end == std::string_view::npos) end = rest.size();
    }
    std::string_view item = rest.substr(0, end);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty() || item.front() == '[') refuse(line, "a flow sequence holds scalars only");
    n.items.push_back(scalar_of(item, line));
    rest.remove_prefix(end);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    if (rest.front() != ',') refuse(line, "items of a flow sequence are separated by ','");
    rest.remove_prefix(1);
  }
  return n;
}

yaml_node value_of(std::string_view s, int line) {
  if (!s.empty() && s.front() == '[') return flow_sequence(s, line);
  if (s == "{}") {
    yaml_node n;
    n.kind = yaml_node::mapping;
    n.line = line;
    return n;
  }
  return scalar_of(s, line);
}

bool is_item(std::string_view content) {
  return content == "-" || content.substr(0, 2) == "- ";
}

class reader {
 public:
  explicit reader(std::vector<line_of_text> lines) : lines_(std::move(lines)) {}

  yaml_node document() {
    yaml_node n;
    n.kind = yaml_node::mapping;
    if (lines_.empty()) return n;
    if (lines_[0].indent != 0) refuse(lines_[0].number, "the document starts indented");
    n = block(0);
    if (at_ < lines_.size()) refuse(lines_[at_].number, "indented as nothing before it is");
    return n;
  }

 private:
  yaml_node block(std::size_t indent) {
    return is_item(lines_[at_].content) ? sequence(indent) : mapping(indent);
  }

  yaml_node sequence(std::size_t indent) {
    yaml_node n;
    n.kind = yaml_node::sequence;
    n.line = lines_[at_].number;
    while (at_ < lines_.size() && lines_[at_].indent == indent && is_item(lines_[at_].content)) {
      const line_of_text &l = lines_[at_++];
      std::string_view rest = l.content.substr(1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.empty() || rest.front() == '-' || key_end(rest) != std::string_view::npos) {
        refuse(l.number, "a sequence holds scalars only here");
      }
      n.items.push_back(value_of(rest, l.number));
    }
    return n;
  }

  // Where "key:" ends in s (at the ':'), or npos when s is no key.
  static std::size_t key_end(std::string_view s) {
    if (s.front() == '"' || s.front() == '\'') {
      const std::size_t close = s.find(s.front(), 1);
      if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
        return std::string_view::npos;
      }
      return close + 1;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return i;
    }
    return std::string_view::npos;
  }

  yaml_node mapping(std::size_t indent) {
    yaml_node n;
    n.kind = yaml_node::mapping;
    n.line = lines_[at_].number;
    while (at_ < lines_.size() && lines_[at_].indent == indent) {
      const line_of_text &l = lines_[at_++];
      if (is_item(l.content)) refuse(l.number, "a sequence item where a key was expected");
      const std::size_t colon = key_end(l.content);
      if (colon == std::string_view::npos) refuse(l.number, "a key is followed by ':'");
      std::string_view key_text = l.content.substr(0, colon);
      std::string key = (key_text.front() == '"' || key_text.front() == '\'')
                            ? unquoted(key_text, l.number)
                            : std::string(key_text);
      if (key.empty()) refuse(l.number, "an empty key");
      if (n.find(key)) refuse(l.number, "'" + key + "' is given twice");
      std::string_view rest = l.content.substr(colon + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      yaml_node value;
      if (!rest.empty()) {
        value = value_of(rest, l.number);
      } else if (at_ < lines_.size() &&
                 (lines_[at_].indent > indent ||
                  (lines_[at_].indent == indent && is_item(lines_[at_].content)))) {
        value = block(lines_[at_].indent);
      } else {
        value.line = l.number;  // nothing: an empty scalar
      }
      n.members.emplace_back(std::move(key), std::move(value));
    }
    if (at_ < lines_.size() && lines_[at_].indent > indent) {
      refuse(lines_[at_].number, "indented as nothing before it is");
    }
    return n;
  }

  std::vector<line_of_text> lines_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<yaml_node> parse_yaml(std::string_view text, std::string *why) {
  try {
    return reader(lines_of(text)).document();
  } catch (const fault &f) {
    *why = f.why;
    return std::nullopt;
  }
}

}  // namespace velkor::monitor
