// Any bytes as the record's server text, and any double as a figure: the
// snapshot is either the previous text or valid JSON that reads back as the
// record. Any bytes as a base URL: the normalised form is a cut of the
// input without trailing slashes, and stays UTF-8 when the input was.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/internet.h"
#include "fuzz_support.h"
#include "internal.h"

using namespace velkor::detail;
using velkor::core::internet::kBaseUrlSize;
using velkor::core::internet::normalize_base_url;
using velkor::fuzz::check;

namespace {

void check_base_url(const std::string &input) {
  char base[kBaseUrlSize];
  normalize_base_url(input.c_str(), base);
  std::size_t n = std::strlen(base);
  std::size_t given = std::strlen(input.c_str());
  check(n <= 255, "base URL fits its buffer");
  check(std::memcmp(base, input.c_str(), n) == 0, "base URL is a cut of the input");
  check(n == 0 || base[n - 1] != '/', "no trailing slash");
  if (is_well_formed_utf8(input.c_str(), given)) {
    check(is_well_formed_utf8(base, n), "a UTF-8 input stays UTF-8");
  }
}

void check_snapshot(const std::string &server, double figure) {
  std::lock_guard lock(g_mutex);
  const std::string before = g_json_buf;
  copy_text(g_last_result.server, server.c_str());
  g_last_result.ping_ms = figure;
  update_json_locked();
  const std::string after = g_json_buf;

  auto parsed = velkor::fuzz::flat_json_reader(after).read();
  check(parsed.has_value(), "the snapshot is always valid JSON");
  char rendering[kJsonBufSize];
  if (render_result_json(g_last_result, rendering, sizeof rendering) == 0) {
    // NaN, infinity, broken UTF-8 or too long once escaped
    check(after == before, "a record that cannot be rendered keeps the previous text");
    return;
  }
  check(after == rendering, "a rendering that fits replaces the text whole");
  auto &members = *parsed;
  check(std::get<std::string>(members["server"]) == g_last_result.server,
        "the server reads back as the input");
  double back = std::get<double>(members["ping_ms"]);
  check(back == figure && std::signbit(back) == std::signbit(figure),
        "a real reads back as the same double");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static bool initialised = [] {
    velkor_init();
    return true;
  }();
  (void)initialised;
  double figure = 0.0;
  if (size >= sizeof figure) {
    std::memcpy(&figure, data, sizeof figure);
    data += sizeof figure;
    size -= sizeof figure;
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  check_base_url(text);
  check_snapshot(text, figure);
  return 0;
}
