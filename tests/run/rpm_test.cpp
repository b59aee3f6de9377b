// The responsiveness draft's arithmetic, and the document that names a
// server's endpoints: the stability of a moving average, the figure from
// the trimmed means, the confidence and the band; what /.well-known/nq may
// and may not say.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run/measurement.h"
#include "run/nq.h"
#include "run/responsiveness.h"
#include "run/rpm.h"

namespace {

using namespace velkor::run;

TEST(Rpm, StableOnceTheMovingAveragesAgree) {
  struct {
    const char *name;
    std::vector<double> values;
    bool stable;
  } cases[] = {
      {"fewer intervals than the average spans", {10, 10, 10}, false},
      {"four equal intervals", {10, 10, 10, 10}, true},
      // slow start: the averages climb, and their spread is far from 5 %
      {"still rising", {2, 6, 9, 9.5}, false},
      {"risen, then held", {2, 6, 9, 9.5, 9.6, 9.5, 9.6, 9.5}, true},
      {"a tenth up and down", {9, 11, 9, 11, 9, 11}, true},
      {"halved and doubled", {5, 10, 5, 10, 5, 10, 20}, false},
  };
  for (const auto &c : cases) {
    rpm::series s;
    for (double v : c.values) s.add(v);
    EXPECT_EQ(s.stable(), c.stable) << c.name;
    EXPECT_EQ(s.intervals(), static_cast<int>(c.values.size())) << c.name;
  }
  // the responsiveness's averages are the probes' trimmed means over the
  // last intervals: they are not averaged again
  rpm::series given;
  for (double v : {9.0, 11.0, 9.0, 11.0, 9.0, 11.0}) given.add_moving_average(v);
  EXPECT_FALSE(given.stable()) << "a tenth up and down, as the averages themselves";
  EXPECT_EQ(given.moving_average(), 11.0);
  rpm::series four;
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0}) four.add(v);
  EXPECT_EQ(four.moving_average(), 3.5) << "over the last four";
}

TEST(Rpm, TheFigureIsTheMeanOfTheTwoResponsivenesses) {
  // foreign: (10 + 20 + 30) / 3 = 20 ms, 3000 RPM; self 100 ms, 600 RPM
  EXPECT_DOUBLE_EQ(*rpm::responsiveness(10, 20, 30, 100), (3000.0 + 600.0) / 2);
  // without TLS, the foreign term is of two
  EXPECT_DOUBLE_EQ(*rpm::responsiveness(10, std::nullopt, 30, 100), (3000.0 + 600.0) / 2);
  EXPECT_DOUBLE_EQ(*rpm::responsiveness(20, 20, 20, std::nullopt), 3000.0);
  EXPECT_FALSE(rpm::responsiveness(std::nullopt, std::nullopt, std::nullopt, 100));
  // one-sided: the worst 5 % go, the best stay
  std::vector<double> samples(19, 10.0);
  samples.push_back(1000);
  EXPECT_DOUBLE_EQ(*rpm::trimmed_mean(samples), 10.0);
  samples[0] = 0.5;
  EXPECT_LT(*rpm::trimmed_mean(samples), 10.0);
}

TEST(Rpm, ConfidenceAndBand) {
  using rpm::confidence;
  EXPECT_EQ(rpm::confidence_of(3, true, true), confidence::low);
  EXPECT_EQ(rpm::confidence_of(4, true, false), confidence::medium);
  EXPECT_EQ(rpm::confidence_of(6, false, true), confidence::medium);
  EXPECT_EQ(rpm::confidence_of(4, true, true), confidence::high);
  struct {
    double rpm;
    const char *band;
  } bands[] = {{50, "poor"}, {299.9, "poor"}, {300, "fair"}, {999, "fair"}, {1000, "good"},
               {5999, "good"}, {6000, "excellent"}, {90000, "excellent"}};
  for (const auto &b : bands) EXPECT_STREQ(rpm::band_of(b.rpm), b.band) << b.rpm;
  // at most 5 % of 10 Mbit/s: 62,500 bytes a second, 6,000 a pair
  EXPECT_NEAR(rpm::probe_pairs_per_second(1.25e6), 62500.0 / 6000, 1e-9);
  EXPECT_EQ(rpm::probe_pairs_per_second(1.25e9), 50) << "and at most 100 probes a second";
  // and never, over the load so far, more than 5 % of it: 6,000 bytes a pair
  EXPECT_FALSE(rpm::affords_probe_pair(0, 119999));
  EXPECT_TRUE(rpm::affords_probe_pair(0, 120000));
  EXPECT_FALSE(rpm::affords_probe_pair(10, 1.2e6));
  EXPECT_TRUE(rpm::affords_probe_pair(9, 1.2e6));
}

// The test's one figure is its worse direction's, as trusted as the less
// trusted; none while a direction has none.
TEST(Rpm, TheTestsFigureIsItsWorseDirectionsWithTheLowerConfidence) {
  auto with = [](std::optional<double> up_rpm) {
    measurement m;
    m.test = "responsiveness";
    rpm_outcome out;
    rpm_direction down, up;
    down.name = "download";
    down.rpm = 800;
    down.confidence = rpm::confidence::high;
    up.name = "upload";
    up.rpm = up_rpm;
    up.confidence = rpm::confidence::medium;
    out.directions = {down, up};
    m.responsiveness = out;
    return result_json(m);
  };
  const std::string both = with(240);
  EXPECT_NE(both.find("\"rpm\":240.0,\"confidence\":\"medium\""), std::string::npos) << both;
  const std::string one = with(std::nullopt);
  EXPECT_NE(one.find("\"rpm\":null,\"confidence\":null"), std::string::npos) << one;
}

TEST(Nq, WhatTheDocumentMayAndMayNotSay) {
  const std::string good =
      R"({"version":1,"urls":{"small_https_download_url":"https://h:8443/small",)"
      R"("large_https_download_url":"https://h:8443/large","https_upload_url":"https://h:8443/upload"},)"
      R"("test_endpoint":"h","extra":[1,2,{"a":null}]})";
  velkor::core::fault why;
  std::optional<nq_endpoints> e = parse_nq(good, &why);
  ASSERT_TRUE(e) << why.text;
  EXPECT_EQ(e->small, "https://h:8443/small");
  EXPECT_EQ(e->upload, "https://h:8443/upload");
  struct {
    const char *name;
    std::string document;
    const char *says;
  } refused[] = {
      {"no JSON", "{\"version\":1,", "not a JSON object"},
      {"another version", R"({"version":2,"urls":{}})", "version 1"},
      {"no upload", R"({"version":1,"urls":{"small_https_download_url":"https://h/s",)"
                    R"("large_https_download_url":"https://h/l"}})",
       "https_upload_url"},
      {"hosts that differ", R"({"version":1,"urls":{"small_https_download_url":"https://a/s",)"
                            R"("large_https_download_url":"https://b/l","https_upload_url":"https://a/u"}})",
       "more than one host"},
      {"a port that differs", R"({"version":1,"urls":{"small_https_download_url":"https://a/s",)"
                              R"("large_https_download_url":"https://a:444/l","https_upload_url":"https://a/u"}})",
       "more than one host"},
      {"a file URL", R"({"version":1,"urls":{"small_https_download_url":"file:///etc/passwd",)"
                     R"("large_https_download_url":"https://a/l","https_upload_url":"https://a/u"}})",
       "no http or https URL"},
      {"deep as a bomb", std::string(100000, '['), "not a JSON object"},
  };
  for (const auto &c : refused) {
    EXPECT_FALSE(parse_nq(c.document, &why)) << c.name;
    EXPECT_NE(why.text.find(c.says), std::string::npos) << c.name << ": " << why.text;
    EXPECT_EQ(why.code, VELKOR_E_NOT_SERVER) << c.name;
  }
  EXPECT_EQ(nq_document_url("https://h:8443/x/.well-known/nq"), "https://h:8443/x/.well-known/nq");
  EXPECT_EQ(nq_document_url("https://h:8443/speedtest"), "https://h:8443/.well-known/nq");
}

}  // namespace
