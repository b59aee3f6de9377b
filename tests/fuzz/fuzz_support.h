// What the fuzz targets share: check(), which aborts so that libFuzzer
// reports the input, and a strict reader for the snapshot's JSON (one flat
// object of string keys with number or string values), with which the
// snapshot target checks that every accepted rendering reads back as its
// input.
#ifndef VELKOR_FUZZ_SUPPORT_H
#define VELKOR_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace velkor::fuzz {

// Aborts on a broken property, and parses one flat JSON object by hand. read() drives string() and
// number(), which move a single cursor through peek() and eat(); a mismatch anywhere ends the
// parse as nullopt. The cursor only moves forward and is not reset, so a reader object is good for
// one read().
inline void check(bool ok, const char *property) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", property);
    std::abort();
  }
}

using json_value = std::variant<double, std::string>;

class flat_json_reader {
 public:
  explicit flat_json_reader(const std::string &text) : s_(text) {}

  std::optional<std::map<std::string, json_value>> read() {
    std::map<std::string, json_value> out;
    if (!eat('{')) return std::nullopt;
    // No whitespace is skipped anywhere, and bytes left after the closing brace make the whole
    // text invalid.
    if (eat('}')) return at_end() ? std::optional(out) : std::nullopt;
    for (;;) {
      auto key = string();
      if (!key || !eat(':')) return std::nullopt;
      if (peek() == '"') {
        auto v = string();
        if (!v) return std::nullopt;
        // A key that appears twice keeps its later value; the parse does not fail on it.
        out[*key] = *v;
      } else {
        auto v = number();
        if (!v) return std::nullopt;
        out[*key] = *v;
      }
      // After a comma the loop demands another quoted key, so {"a":1,} is refused.
      if (eat(',')) continue;
      if (eat('}')) break;
      return std::nullopt;
    }
    return at_end() ? std::optional(out) : std::nullopt;
  }

 private:
  // The end of the text reads as NUL, which matches no character the grammar asks for, so callers
  // need no bounds check of their own.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool at_end() const { return i_ == s_.size(); }

  // Example: 0xE9 takes the two-byte branch and gives 0xC3 0xA9.
  static void put_utf8(std::string &out, unsigned cp) {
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
  }

  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) return std::nullopt;  // raw control characters are not JSON
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          std::string hex = s_.substr(i_, 4);
          char *end = nullptr;
          unsigned cp = static_cast<unsigned>(std::strtoul(hex.c_str(), &end, 16));
          if (end != hex.c_str() + 4) return std::nullopt;
          put_utf8(out, cp);
          i_ += 4;
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // JSON's number grammar, checked by hand; strtod alone is more lenient.
  std::optional<double> number() {
    std::size_t start = i_;
    eat('-');
    // A leading zero must stand alone. In 01 the 1 stays unread, and read() then finds neither a
    // comma nor a brace and fails.
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return std::nullopt;
    }
    if (eat('.')) {
      if (!(peek() >= '0' && peek() <= '9')) return std::nullopt;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!(peek() >= '0' && peek() <= '9')) return std::nullopt;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    // strtod sees just the span the grammar accepted, so its extra forms such as inf or hex floats
    // cannot get in.
    return std::strtod(s_.substr(start, i_ - start).c_str(), nullptr);
  }

  // The text is borrowed, not copied, and must outlive the reader.
  const std::string &s_;
  std::size_t i_ = 0;
};

}  // namespace velkor::fuzz

#endif
