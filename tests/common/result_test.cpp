// The library's result as the hosts read it: what was measured, what failed
// and why, where a run ended, and the latency figures back as a record.
#include "result.h"

#include <gtest/gtest.h>

namespace velkor::common {
namespace {

// Each case gives the JSON a host receives and the figures its run was to make, then what
// read_result should find. The stalled download keeps ping and jitter as measured, since only its
// null members are missing. The cancelled run differs from it in cut_short and in having no
// failure text, though both stop in a phase that gave no figure.
TEST(Result, ReadAsFarAsTheRunGot) {
  struct {
    const char *name;
    const char *json;
    unsigned figures;
    unsigned measured;
    const char *phase;
    bool cut_short;
    int code;
    const char *download_failure;
  } cases[] = {
      {"complete",
       R"({"schema":1,"test":"internet","ping_ms":4.5,"download_mbps":91.5,"upload_mbps":9.25,)"
       R"("duration_ms":6100,"jitter_ms":0.5,"server":"http://h","phase":"complete","loaded":null})",
       kInternet, kInternet, "complete", false, VELKOR_OK, ""},
      {"a download that stalled",
       R"({"schema":1,"test":"internet","error":"the download stalled","error_code":"VELKOR_E_STALLED",)"
       R"("ping_ms":4.5,"download_mbps":null,"upload_mbps":null,"duration_ms":null,"jitter_ms":0.5,)"
       R"("server":"http://h","phase":"download","failures":{"download":"the download stalled"}})",
       kInternet, kPing | kJitter, "download", false, VELKOR_E_STALLED, "the download stalled"},
      {"a LAN run cancelled in its upload",
       R"({"schema":1,"test":"lan","error":"Cancelled by user","error_code":"VELKOR_E_CANCELLED",)"
       R"("ping_ms":0.2,"download_mbps":900.0,"upload_mbps":null,"duration_ms":2000,"jitter_ms":null,)"
       R"("server":"h:5203","phase":"upload"})",
       kLan, kPing | kDownload | kDuration, "upload", true, VELKOR_E_CANCELLED, ""},
      {"not JSON at all", "{", kLan, 0, "", false, VELKOR_OK, ""},
  };
  for (const auto &c : cases) {
    const measured_run r = read_result(c.json, c.figures);
    EXPECT_EQ(r.measured, c.measured) << c.name;
    EXPECT_EQ(r.phase, c.phase) << c.name;
    EXPECT_EQ(r.cut_short, c.cut_short) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.complete(), c.code == VELKOR_OK) << c.name;
    auto failed = r.failed.find(kDownload);
    // A download without an entry counts as an empty text, so the cases that expect no failure go
    // through the same comparison.
    EXPECT_EQ(failed == r.failed.end() ? "" : failed->second, c.download_failure) << c.name;
  }
  EXPECT_EQ(read_result(cases[0].json, kInternet).number("download_mbps"), 91.5);
  // The stalled run's download is null in the JSON and reads as 0.0, so the number alone does not
  // tell a missing figure from a zero; measured does.
  EXPECT_EQ(read_result(cases[1].json, kInternet).number("download_mbps"), 0.0);
}

// Writes the figures, parses the text, reads them back and writes them again. Comparing the two
// texts covers what loaded_json writes, whichever members those are.
TEST(Result, TheLatencyFiguresReadBackAsWritten) {
  loaded_latency l;
  l.idle = {12.5, 14.0, 20, 20, 0, 262.5, 80, 0, std::nullopt, 0};
  l.download = {250.25, 400.0, 58, 30, 1, 15000, 150, 3, 41.25, 30};
  l.rpm = 231;
  const std::string json = loaded_json(l, true);
  const std::optional<json_value> parsed = parse_json(json);
  // An assertion and not an expectation, because the next lines dereference the result.
  ASSERT_TRUE(parsed);
  const std::optional<loaded_latency> back = read_loaded(&*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(loaded_json(*back, true), json);
  // A value missing from both texts would go unnoticed above, so these two are read from the
  // record itself.
  EXPECT_EQ(back->download.sum_ms, 15000);
  EXPECT_EQ(back->under_load_ms(), 250.25);
  // A null member and an absent one both mean that there are no latency figures, and neither may
  // yield a record of zeros.
  json_value null_member;
  EXPECT_FALSE(read_loaded(&null_member));
  EXPECT_FALSE(read_loaded(nullptr));
}

}  // namespace
}  // namespace velkor::common
