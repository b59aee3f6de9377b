// What Alertmanager is told: API v2's alerts, with their labels,
// annotations and when they end.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "alerts/alertmanager.h"
#include "alerts/samples.h"
#include "json.h"

namespace {

using alert_samples::member;
using alert_samples::sample_alert;
using velkor::common::json_value;
using velkor::common::parse_json;
using velkor::monitor::alert;

TEST(Receivers, AlertmanagerHearsLabelsAnnotationsAndWhenItEnds) {
  alert failed = sample_alert(false);
  failed.id = 4;
  failed.rule = "failed";
  failed.alertname = "VelkorRunFailed";
  failed.value.reset();
  failed.threshold.reset();
  failed.unit = "";
  failed.cause = "connection refused";
  const std::int64_t now = 1798070400000;  // 2026-12-24T00:00:00Z
  std::optional<json_value> body = parse_json(
      velkor::monitor::alertmanager_body({sample_alert(false), sample_alert(true), failed}, "vm",
                                         now));
  ASSERT_TRUE(body);
  ASSERT_EQ(body->items.size(), 3u);
  const json_value &firing = body->items[0];
  const json_value &labels = member(firing, "labels");
  EXPECT_EQ(labels.members.size(), 5u);
  EXPECT_EQ(member(labels, "alertname").text, "VelkorDownloadLow");
  EXPECT_EQ(member(labels, "target").text, "192.0.2.10:5203");
  EXPECT_EQ(member(labels, "kind").text, "lan");
  EXPECT_EQ(member(labels, "rule").text, "download<400Mbit/s for 3 runs");
  EXPECT_EQ(member(labels, "monitor").text, "vm");
  const json_value &notes = member(firing, "annotations");
  EXPECT_EQ(member(notes, "value").text, "312.5");
  EXPECT_EQ(member(notes, "threshold").text, "400");
  EXPECT_EQ(member(notes, "unit").text, "Mbit/s");
  EXPECT_EQ(member(firing, "startsAt").text, "2026-12-23T23:59:20Z");
  // firing: ends unless heard again within four re-sends
  EXPECT_EQ(member(firing, "endsAt").text, "2026-12-24T00:04:00Z");
  EXPECT_EQ(member(body->items[1], "endsAt").text, "2026-12-24T00:01:20Z");
  // only what an alert has: a failure's cause, no empty figures
  const json_value &failed_notes = member(body->items[2], "annotations");
  EXPECT_EQ(member(failed_notes, "cause").text, "connection refused");
  EXPECT_FALSE(failed_notes.find("value"));
  EXPECT_FALSE(failed_notes.find("unit"));
}


}  // namespace
