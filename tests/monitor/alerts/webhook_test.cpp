// The webhook's body against golden bodies: a firing event, its resolve,
// and a failed run's alert with its cause (no figures, no unit). The body
// is version 1 for good: a change to these files is a change of version.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "alerts/samples.h"
#include "alerts/webhook.h"

namespace {

using alert_samples::sample_alert;
using velkor::monitor::alert;

std::string golden(const char *name) {
  std::ifstream in(std::string(VELKOR_SOURCE_DIR) + "/tests/monitor/alerts/golden/" + name);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  std::string body = text.str();
  if (!body.empty() && body.back() == '\n') body.pop_back();  // the file's own line end
  return body;
}

alert failed_run() {
  alert a;
  a.id = 4;
  a.rule = "failed for 2 runs";
  a.target = "http://speed.example:8080";
  a.kind = "internet";
  a.alertname = "VelkorRunFailed";
  a.started_ms = 1798070360000;
  a.cause = "Couldn't connect to server \"a\\b\"";
  a.summary = "2 runs in a row failed; the last: " + a.cause;
  return a;
}

TEST(Webhook, EachEventsBodyIsItsGoldenOne) {
  EXPECT_EQ(velkor::monitor::webhook_body(sample_alert(false), "gw1", "2.0.0"),
            golden("webhook-firing.json"));
  EXPECT_EQ(velkor::monitor::webhook_body(sample_alert(true), "gw1", "2.0.0"),
            golden("webhook-resolved.json"));
  EXPECT_EQ(velkor::monitor::webhook_body(failed_run(), "gw1", "2.0.0"), golden("webhook-failed.json"));
}

TEST(Webhook, WhatTheApiAddsToAnAlertIsNoPartOfTheBody) {
  alert a = sample_alert(false);
  a.last_delivery_ms = 1798070400000;  // /api/alerts shows it; the body never did
  EXPECT_EQ(velkor::monitor::webhook_body(a, "gw1", "2.0.0"), golden("webhook-firing.json"));
}

}  // namespace
