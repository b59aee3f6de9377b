// Renders the result record as compact JSON, byte for byte as yyjson's
// writer does with no flags: shortest round-trip reals, "\uXXXX" escapes for
// control characters, and rejection of NaN, infinities and broken UTF-8.
// The record's rendering allocates nothing, and no output depends on the
// locale.
#include <charconv>
#include <cmath>
#include <string_view>

#include "internal.h"

namespace velkor::detail {
namespace {

// Appends to a fixed buffer; once something does not fit, every later
// append is refused and the rendering as a whole fails.
class sink {
 public:
  sink(char *out, std::size_t cap) : out_(out), cap_(cap) {}

  void put(char c) {
    if (ok_ && len_ < cap_) {
      out_[len_++] = c;
    } else {
      ok_ = false;
    }
  }
  void put(std::string_view s) {
    if (ok_ && s.size() <= cap_ - len_) {
      std::memcpy(out_ + len_, s.data(), s.size());
      len_ += s.size();
    } else {
      ok_ = false;
    }
  }
  void put_zeros(int n) {
    for (int i = 0; i < n; ++i) put('0');
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  std::size_t size() const { return len_; }

 private:
  char *out_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool ok_ = true;
};

// Lays out the shortest digits the way yyjson does: plain decimal while the
// decimal point falls within (-6, 21] of the first digit, a bare exponent
// ("1e21", "6.02214076e23", "1e-7") otherwise; whole values keep ".0".
void put_real(sink &s, double v) {
  if (!std::isfinite(v)) {
    s.fail();
    return;
  }
  if (v == 0) {
    s.put(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char sci[40];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  if (ec != std::errc()) {
    s.fail();
    return;
  }
  // sci is "[-]d[.ddd]e(+|-)xx"
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  if (text.front() == '-') {
    s.put('-');
    text.remove_prefix(1);
  }
  std::size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  std::string_view exp_part = text.substr(e_pos + 1);
  if (exp_part.front() == '+') exp_part.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_part.data(), exp_part.data() + exp_part.size(), exp10);
  char digits[24] = {};
  int ndigits = 0;
  for (char c : mantissa) {
    if (c != '.') digits[ndigits++] = c;
  }
  std::string_view d(digits, static_cast<std::size_t>(ndigits));

  int dot_pos = exp10 + 1;  // digits before the decimal point
  if (dot_pos > -6 && dot_pos <= 21) {
    if (dot_pos <= 0) {
      s.put("0.");
      s.put_zeros(-dot_pos);
      s.put(d);
    } else if (dot_pos >= ndigits) {
      s.put(d);
      s.put_zeros(dot_pos - ndigits);
      s.put(".0");
    } else {
      s.put(d.substr(0, static_cast<std::size_t>(dot_pos)));
      s.put('.');
      s.put(d.substr(static_cast<std::size_t>(dot_pos)));
    }
    return;
  }
  s.put(d.front());
  if (ndigits > 1) {
    s.put('.');
    s.put(d.substr(1));
  }
  s.put('e');
  char exp_text[8];
  auto r = std::to_chars(exp_text, exp_text + sizeof exp_text, exp10);
  s.put(std::string_view(exp_text, static_cast<std::size_t>(r.ptr - exp_text)));
}

void put_int(sink &s, std::int64_t v) {
  char text[24];
  auto r = std::to_chars(text, text + sizeof text, v);
  s.put(std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}

// Length of the well-formed UTF-8 sequence at s[0..n), or 0 when it is
// broken: stray continuation bytes, overlong forms, surrogates, code points
// above U+10FFFF and sequences cut short are all refused.
std::size_t utf8_sequence_length(const unsigned char *s, std::size_t n) {
  unsigned char b = s[0];
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

void put_string(sink &s, const char *text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  std::size_t n = std::strlen(text);
  s.put('"');
  for (std::size_t i = 0; i < n && s.ok();) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(p + i, n - i);
      if (len == 0) {
        s.fail();
        return;
      }
      s.put(std::string_view(text + i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': s.put("\\\""); break;
      case '\\': s.put("\\\\"); break;
      case '\b': s.put("\\b"); break;
      case '\t': s.put("\\t"); break;
      case '\n': s.put("\\n"); break;
      case '\f': s.put("\\f"); break;
      case '\r': s.put("\\r"); break;
      default:
        if (c < 0x20) {
          s.put("\\u00");
          s.put(kHex[c >> 4]);
          s.put(kHex[c & 0xF]);
        } else {
          s.put(static_cast<char>(c));
        }
    }
    ++i;
  }
  s.put('"');
}

}  // namespace

bool is_well_formed_utf8(const char *s, std::size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  for (std::size_t i = 0; i < n;) {
    std::size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string json_quoted(const std::string &text) {
  // escaping makes a byte at most six; a text that is not UTF-8 is shown
  // with its broken bytes as U+FFFD, so the output always parses
  std::string valid;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(p + i, text.size() - i);
    if (len == 0) {
      valid += "\xEF\xBF\xBD";
      ++i;
    } else {
      valid.append(text, i, len);
      i += len;
    }
  }
  std::string out(6 * valid.size() + 3, '\0');
  sink s(out.data(), out.size());
  put_string(s, valid.c_str());
  out.resize(s.size());
  return out;
}

std::string json_real(double v) {
  char text[64];
  sink s(text, sizeof text);
  put_real(s, v);
  return s.ok() ? std::string(text, s.size()) : std::string("null");
}

std::size_t render_result_json(const speed_result &r, char *out, std::size_t cap) {
  if (cap == 0) return 0;
  sink s(out, cap - 1);  // room for the terminator
  s.put("{\"ping_ms\":");
  put_real(s, r.ping_ms);
  s.put(",\"download_mbps\":");
  put_real(s, r.download_mbps);
  s.put(",\"upload_mbps\":");
  put_real(s, r.upload_mbps);
  s.put(",\"duration_ms\":");
  put_int(s, r.duration_ms);
  s.put(",\"jitter_ms\":");
  put_real(s, r.jitter_ms);
  s.put(",\"server\":");
  put_string(s, r.server);
  s.put(",\"phase\":");
  put_string(s, r.phase);
  s.put('}');
  if (!s.ok()) return 0;
  out[s.size()] = '\0';
  return s.size();
}

}  // namespace velkor::detail
