#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velkor::common {

std::string json_quoted(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void append_json_number(std::string &out, const std::optional<double> &v) {
  if (!v || !std::isfinite(*v)) {
    out += "null";
    return;
  }
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, *v).ptr;
  out.append(text, end);
}

double decimal_scaled(double v, int exponent) {
  if (!std::isfinite(v) || v == 0) return v;
  // the shortest digits in scientific form always carry an exponent to move
  char text[40];
  char *end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific).ptr;
  char *e = std::find(text, end, 'e');
  int written = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, written);
  const std::string scaled = std::string(text, e) + "e" + std::to_string(written + exponent);
  double out = v;
  std::from_chars(scaled.data(), scaled.data() + scaled.size(), out);
  return out;
}

void append_json_integer(std::string &out, std::int64_t v) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, v).ptr;
  out.append(text, end);
}

std::string printable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  return out;
}

const json_value *json_value::find(const std::string &name) const {
  for (const auto &[key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string json_text(const json_value &v) {
  switch (v.kind) {
    case json_value::null: return "null";
    case json_value::boolean: return v.flag ? "true" : "false";
    case json_value::number: {
      std::string out;
      append_json_number(out, v.num);
      return out;
    }
    case json_value::string: return json_quoted(v.text);
    case json_value::array: {
      std::string out = "[";
      for (const json_value &item : v.items) out += (out.size() > 1 ? "," : "") + json_text(item);
      return out + "]";
    }
    case json_value::object: break;
  }
  std::string out = "{";
  for (const auto &[key, value] : v.members) {
    out += (out.size() > 1 ? "," : "") + json_quoted(key) + ":" + json_text(value);
  }
  return out + "}";
}

namespace {

class json_reader {
 public:
  explicit json_reader(const std::string &s) : s_(s) {}

  std::optional<json_value> whole() {
    auto v = value(0);
    space();
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 32;

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(const char *w) {
    std::size_t n = std::char_traits<char>::length(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }

  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            int d = h >= '0' && h <= '9' ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (d < 0) return std::nullopt;
            cp = cp * 16 + static_cast<unsigned>(d);
          }
          // UTF-8 of a code point of the basic plane; the API escapes only
          // control characters this way
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: out += e;
      }
    }
    return std::nullopt;
  }

  std::optional<json_value> value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    space();
    if (i_ >= s_.size()) return std::nullopt;
    json_value v;
    char c = s_[i_];
    if (c == '"') {
      auto t = string();
      if (!t) return std::nullopt;
      v.kind = json_value::string;
      v.text = std::move(*t);
    } else if (c == '[') {
      ++i_;
      v.kind = json_value::array;
      if (eat(']')) return v;
      do {
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
    } else if (c == '{') {
      ++i_;
      v.kind = json_value::object;
      if (eat('}')) return v;
      do {
        auto key = string();
        if (!key || !eat(':')) return std::nullopt;
        auto member = value(depth + 1);
        if (!member) return std::nullopt;
        v.members.emplace_back(std::move(*key), std::move(*member));
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    } else if (word("true")) {
      v.kind = json_value::boolean;
      v.flag = true;
    } else if (word("false")) {
      v.kind = json_value::boolean;
    } else if (word("null")) {
      v.kind = json_value::null;
    } else {
      const char *start = s_.c_str() + i_;
      char *end = nullptr;
      v.num = std::strtod(start, &end);
      if (end == start) return std::nullopt;
      v.kind = json_value::number;
      i_ += static_cast<std::size_t>(end - start);
    }
    return v;
  }

  const std::string &s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<json_value> parse_json(const std::string &text) { return json_reader(text).whole(); }

}  // namespace velkor::common
