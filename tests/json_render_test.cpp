// The renderer against renderings made by yyjson 0.10.0's writer with no
// flags: each value is placed in the record and its member read back.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal.h"

using velkor::detail::render_result_json;
using velkor::detail::speed_result;

namespace {

// The record comes back by value, so a case can overwrite one field of its own copy and the next
// case starts again from the same defaults.
speed_result initial_record() { return velkor::detail::kInitialRecord; }

// The rendering of the whole record; *ok tells whether it was accepted.
std::string render(const speed_result &r, bool *ok) {
  // The renderer is handed the size of this array and writes into it directly; the tests of
  // tighter limits call it with their own buffer instead of using this helper.
  char out[velkor::detail::kJsonBufSize];
  // The return value is the length without the terminator, and 0 stands for a refusal. No accepted
  // rendering can be empty, since it has at least its braces, so the two cannot be confused.
  std::size_t n = render_result_json(r, out, sizeof out);
  *ok = n > 0;
  // On a refusal the buffer is not read at all, so whatever the renderer left in it does not
  // matter; the caller gets an empty string.
  return *ok ? std::string(out, n) : std::string();
}

// Cuts out the raw text between "key": and the following ,"next":, so next must name the member
// rendered directly after key. With {"ping_ms":1.5,"download_mbps":... the opening text is found
// at 1 and is 10 long, so the value starts at 11, the comma is at 14 and the result is 1.5. Quotes
// around a string value are kept.
std::string member(const std::string &json, const std::string &key, const std::string &next) {
  std::string open = "\"" + key + "\":";
  std::size_t from = json.find(open);
  std::size_t to = json.find(",\"" + next + "\":");
  // The placeholder equals none of the expected renderings, so a missing or renamed member shows
  // up as a readable mismatch instead of an exception from substr.
  if (from == std::string::npos || to == std::string::npos) return "<missing>";
  from += open.size();
  return json.substr(from, to - from);
}

struct real_case {
  double value;
  const char *expected;  // nullptr: the writer rejects the document
};

const real_case kRealCases[] = {
    {0, "0.0"},
    {1, "1.0"},
    {-1, "-1.0"},
    {0.5, "0.5"},
    {0.10000000000000001, "0.1"},
    {1.5, "1.5"},
    {12.345000000000001, "12.345"},
    {941.28374650000001, "941.2837465"},
    {9.9999999999999995e-08, "1e-7"},
    {9.9999999999999995e-07, "0.000001"},
    {0.00012300000000000001, "0.000123"},
    {123456789, "123456789.0"},
    {1000000000000000, "1000000000000000.0"},
    {10000000000000000, "10000000000000000.0"},
    {1e+17, "100000000000000000.0"},
    {1e+20, "100000000000000000000.0"},
    {1e+21, "1e21"},
    {1e+22, "1e22"},
    {1.7976931348623157e+308, "1.7976931348623157e308"},
    {4.9406564584124654e-324, "5e-324"},
    {2.2250738585072014e-308, "2.2250738585072014e-308"},
    {-0.0, "-0.0"},
    {3.0000000000000004, "3.0000000000000004"},
    {0.30000000000000004, "0.30000000000000004"},
    {100, "100.0"},
    {9007199254740992, "9007199254740992.0"},
    {1234567.125, "1234567.125"},
    {2.5000000000000001e-05, "0.000025"},
    {33.333333333333336, "33.333333333333336"},
    {6.0221407599999999e+23, "6.02214076e23"},
    {1e-300, "1e-300"},
    {1.23e-18, "1.23e-18"},
    {4294967296, "4294967296.0"},
    {0.001, "0.001"},
    {0.0001, "0.0001"},
    {1.0000000000000001e-05, "0.00001"},
    {std::numeric_limits<double>::quiet_NaN(), nullptr},
    {std::numeric_limits<double>::infinity(), nullptr},
    {-std::numeric_limits<double>::infinity(), nullptr},
};

struct int_case {
  std::int32_t value;
  const char *expected;
};

// INT32_MIN is listed because its magnitude, 2147483648, does not fit a signed 32-bit integer;
// rendering it by negating first would overflow.
const int_case kIntCases[] = {
    {0, "0"},
    {1, "1"},
    {-1, "-1"},
    {2147483647, "2147483647"},
    {INT32_MIN, "-2147483648"},
    {6012, "6012"},
};

struct string_case {
  const char *value;
  const char *expected;  // nullptr: the writer rejects the document
};

const string_case kStringCases[] = {
    {"\x01""", "\"\\u0001\""},
    {"\x02""", "\"\\u0002\""},
    {"\x03""", "\"\\u0003\""},
    {"\x04""", "\"\\u0004\""},
    {"\x05""", "\"\\u0005\""},
    {"\x06""", "\"\\u0006\""},
    {"\x07""", "\"\\u0007\""},
    {"\x08""", "\"\\b\""},
    {"\x09""", "\"\\t\""},
    {"\x0A""", "\"\\n\""},
    {"\x0B""", "\"\\u000B\""},
    {"\x0C""", "\"\\f\""},
    {"\x0D""", "\"\\r\""},
    {"\x0E""", "\"\\u000E\""},
    {"\x0F""", "\"\\u000F\""},
    {"\x10""", "\"\\u0010\""},
    {"\x11""", "\"\\u0011\""},
    {"\x12""", "\"\\u0012\""},
    {"\x13""", "\"\\u0013\""},
    {"\x14""", "\"\\u0014\""},
    {"\x15""", "\"\\u0015\""},
    {"\x16""", "\"\\u0016\""},
    {"\x17""", "\"\\u0017\""},
    {"\x18""", "\"\\u0018\""},
    {"\x19""", "\"\\u0019\""},
    {"\x1A""", "\"\\u001A\""},
    {"\x1B""", "\"\\u001B\""},
    {"\x1C""", "\"\\u001C\""},
    {"\x1D""", "\"\\u001D\""},
    {"\x1E""", "\"\\u001E\""},
    {"\x1F""", "\"\\u001F\""},
    {" ", "\" \""},
    {"!", "\"!\""},
    {"\"", "\"\\\"\""},
    {"#", "\"#\""},
    {"$", "\"$\""},
    {"%", "\"%\""},
    {"&", "\"&\""},
    {"'", "\"'\""},
    {"(", "\"(\""},
    {")", "\")\""},
    {"*", "\"*\""},
    {"+", "\"+\""},
    {",", "\",\""},
    {"-", "\"-\""},
    {".", "\".\""},
    {"/", "\"/\""},
    {"0", "\"0\""},
    {"1", "\"1\""},
    {"2", "\"2\""},
    {"3", "\"3\""},
    {"4", "\"4\""},
    {"5", "\"5\""},
    {"6", "\"6\""},
    {"7", "\"7\""},
    {"8", "\"8\""},
    {"9", "\"9\""},
    {":", "\":\""},
    {";", "\";\""},
    {"<", "\"<\""},
    {"=", "\"=\""},
    {">", "\">\""},
    {"?", "\"?\""},
    {"@", "\"@\""},
    {"A", "\"A\""},
    {"B", "\"B\""},
    {"C", "\"C\""},
    {"D", "\"D\""},
    {"E", "\"E\""},
    {"F", "\"F\""},
    {"G", "\"G\""},
    {"H", "\"H\""},
    {"I", "\"I\""},
    {"J", "\"J\""},
    {"K", "\"K\""},
    {"L", "\"L\""},
    {"M", "\"M\""},
    {"N", "\"N\""},
    {"O", "\"O\""},
    {"P", "\"P\""},
    {"Q", "\"Q\""},
    {"R", "\"R\""},
    {"S", "\"S\""},
    {"T", "\"T\""},
    {"U", "\"U\""},
    {"V", "\"V\""},
    {"W", "\"W\""},
    {"X", "\"X\""},
    {"Y", "\"Y\""},
    {"Z", "\"Z\""},
    {"[", "\"[\""},
    {"\\", "\"\\\\\""},
    {"]", "\"]\""},
    {"^", "\"^\""},
    {"_", "\"_\""},
    {"`", "\"`\""},
    {"a", "\"a\""},
    {"b", "\"b\""},
    {"c", "\"c\""},
    {"d", "\"d\""},
    {"e", "\"e\""},
    {"f", "\"f\""},
    {"g", "\"g\""},
    {"h", "\"h\""},
    {"i", "\"i\""},
    {"j", "\"j\""},
    {"k", "\"k\""},
    {"l", "\"l\""},
    {"m", "\"m\""},
    {"n", "\"n\""},
    {"o", "\"o\""},
    {"p", "\"p\""},
    {"q", "\"q\""},
    {"r", "\"r\""},
    {"s", "\"s\""},
    {"t", "\"t\""},
    {"u", "\"u\""},
    {"v", "\"v\""},
    {"w", "\"w\""},
    {"x", "\"x\""},
    {"y", "\"y\""},
    {"z", "\"z\""},
    {"{", "\"{\""},
    {"|", "\"|\""},
    {"}", "\"}\""},
    {"~", "\"~\""},
    {"\x7F""", "\"\x7F""\""},
    {"h\xC3""\xA9""llo", "\"h\xC3""\xA9""llo\""},
    {"\xE2""\x82""\xAC""", "\"\xE2""\x82""\xAC""\""},
    {"\xF0""\x9F""\x98""\x80""", "\"\xF0""\x9F""\x98""\x80""\""},
    {"\xFF""", nullptr},
    {"\xC3""", nullptr},
    {"\xC0""\xAF""", nullptr},
    {"\xED""\xA0""\x80""", nullptr},
    {"\xF4""\x90""\x80""\x80""", nullptr},
    {"a\x80""b", nullptr},
    {"http://x/y?z=1&w=\"2\"", "\"http://x/y?z=1&w=\\\"2\\\"\""},
};

TEST(JsonRender, RealsMatchTheReferenceWriter) {
  for (const auto &c : kRealCases) {
    // Running the whole table through each of the four double members shows that they share one
    // format, and that a bad number is refused wherever it stands.
    for (double speed_result::*field :
         {&speed_result::ping_ms, &speed_result::download_mbps, &speed_result::upload_mbps,
          &speed_result::jitter_ms}) {
      speed_result r = initial_record();
      r.*field = c.value;
      bool ok = false;
      std::string json = render(r, &ok);
      if (c.expected == nullptr) {
        EXPECT_FALSE(ok) << "value " << c.value << " rendered as " << json;
        // A refused document has no member to read back, so the comparison below is skipped.
        continue;
      }
      ASSERT_TRUE(ok) << "value " << c.value;
      // The chain maps the member pointer to its JSON name, with jitter_ms as the remaining case;
      // the chain after it must stay in step with the rendered order.
      const char *key = field == &speed_result::ping_ms         ? "ping_ms"
                        : field == &speed_result::download_mbps ? "download_mbps"
                        : field == &speed_result::upload_mbps   ? "upload_mbps"
                                                                : "jitter_ms";
      // The integer duration_ms sits between upload_mbps and jitter_ms, so it ends the upload
      // value although the loop never sets it.
      const char *next = field == &speed_result::ping_ms         ? "download_mbps"
                         : field == &speed_result::download_mbps ? "upload_mbps"
                         : field == &speed_result::upload_mbps   ? "duration_ms"
                                                                 : "server";
      EXPECT_EQ(member(json, key, next), c.expected) << "value " << c.value;
    }
  }
}

TEST(JsonRender, IntegersMatchTheReferenceWriter) {
  for (const auto &c : kIntCases) {
    speed_result r = initial_record();
    r.duration_ms = c.value;
    bool ok = false;
    std::string json = render(r, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(member(json, "duration_ms", "jitter_ms"), c.expected);
  }
}

TEST(JsonRender, StringsMatchTheReferenceWriter) {
  for (const auto &c : kStringCases) {
    // Both positions are tried because server is followed by another member while phase ends the
    // object.
    for (bool in_phase : {false, true}) {
      speed_result r = initial_record();
      if (in_phase) {
        velkor::detail::copy_text(r.phase, c.value);
      } else {
        velkor::detail::copy_text(r.server, c.value);
      }
      bool ok = false;
      std::string json = render(r, &ok);
      if (c.expected == nullptr) {
        EXPECT_FALSE(ok) << "input rendered as " << json;
        continue;
      }
      ASSERT_TRUE(ok);
      // The phase has no successor for member() to stop at, so everything after its key is taken;
      // 9 is the length of ,"phase": with its comma, quotes and colon.
      std::string got = in_phase ? json.substr(json.find(",\"phase\":") + 9)
                                 : member(json, "server", "phase");
      if (in_phase) got.pop_back();  // the closing brace
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Pins the complete text, including the member order that the lookups by key and next depend on.
TEST(JsonRender, InitialRecord) {
  bool ok = false;
  EXPECT_EQ(render(initial_record(), &ok),
            "{\"ping_ms\":0.0,\"download_mbps\":0.0,\"upload_mbps\":0.0,\"duration_ms\":0,"
            "\"jitter_ms\":0.0,\"server\":\"lan\",\"phase\":\"idle\"}");
  EXPECT_TRUE(ok);
}

// A server text of 255 characters grows by its escapes. Each 0x01 becomes six bytes, 1530 in all,
// which is over a kilobyte and refused. Each newline becomes two, 510 in all; the initial
// rendering has 115 bytes, so dropping the 3 of lan and adding 510 gives 622.
TEST(JsonRender, TextLimitIsOneKilobyteWithTerminator) {
  struct {
    char fill;
    bool fits;
    std::size_t length;
  } cases[] = {{'\x01', false, 0}, {'\n', true, 622}};
  for (const auto &c : cases) {
    speed_result r = initial_record();
    // The fill leaves the last of the 256 bytes for the terminator, so the server array must hold
    // at least that many.
    std::memset(r.server, c.fill, 255);
    r.server[255] = '\0';
    bool ok = false;
    std::string json = render(r, &ok);
    EXPECT_EQ(ok, c.fits);
    EXPECT_EQ(json.size(), c.length);
  }
}

TEST(JsonRender, RefusesWhatDoesNotFitTheBufferExactly) {
  // A rendering of n bytes needs n + 1 with its terminator.
  speed_result r = initial_record();
  char out[200];
  std::size_t n = render_result_json(r, out, sizeof out);
  ASSERT_EQ(n, 115u);
  // With n at 115, a limit of 116 is just enough, and a limit of 115 gives 0 rather than a
  // shortened text.
  EXPECT_EQ(render_result_json(r, out, n + 1), n);
  EXPECT_EQ(render_result_json(r, out, n), 0u);
}

TEST(JsonRender, Utf8Validation) {
  // The rejected rows sit next to the limits: C1 BF would decode to U+007F, E0 9F BF to U+07FF and
  // F0 8F BF BF to U+FFFF, all of which have shorter forms, and ED BF BF would be the surrogate
  // U+DFFF.
  struct {
    const char *bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC2\x80", true},                // U+0080, the first two-byte code point
      {"\xEF\xBF\xBF", true},            // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF, the last code point
      {"\xC1\xBF", false},               // overlong
      {"\xE0\x9F\xBF", false},           // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},       // overlong four-byte form
      {"\xED\xBF\xBF", false},           // surrogate
      {"\xF5\x80\x80\x80", false},       // beyond U+10FFFF
      {"\xE2\x82", false},               // cut short
      {"\xE2\x28\xA1", false},           // bad continuation
  };
  // The loop variable is a reference into the array, so subtracting the array from its address
  // gives the index of the failing row.
  for (const auto &c : cases) {
    EXPECT_EQ(velkor::detail::is_well_formed_utf8(c.bytes, std::strlen(c.bytes)), c.valid)
        << "case " << &c - cases;
  }
}

}  // namespace
