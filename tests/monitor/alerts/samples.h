// What the alerts' tests share: a run that succeeded, an alert as
// receivers are told it, and a JSON member that must be there.
#ifndef VELKOR_TESTS_MONITOR_ALERTS_SAMPLES_H
#define VELKOR_TESTS_MONITOR_ALERTS_SAMPLES_H

#include <string>

#include <gtest/gtest.h>

#include "json.h"
#include "records.h"

namespace alert_samples {

inline velkor::monitor::result_row success(double down, double up, double ping) {
  velkor::monitor::result_row r;
  r.started_ms = 1000;
  r.target = "192.0.2.10:5203";
  r.kind = "lan";
  r.download_mbps = down;
  r.upload_mbps = up;
  r.ping_ms = ping;
  return r;
}

inline velkor::monitor::alert sample_alert(bool resolved) {
  velkor::monitor::alert a;
  a.id = 3;
  a.rule = "download<400Mbit/s for 3 runs";
  a.target = "192.0.2.10:5203";
  a.kind = "lan";
  a.alertname = "VelkorDownloadLow";
  a.started_ms = 1798070360000;  // 2026-12-23T23:59:20Z
  if (resolved) a.ended_ms = 1798070480000;
  a.value = 312.5;
  a.threshold = 400;
  a.unit = "Mbit/s";
  a.summary = "download 312.5 Mbit/s, below 400 Mbit/s for 3 runs";
  return a;
}

inline const velkor::common::json_value &member(const velkor::common::json_value &o, const char *name) {
  const velkor::common::json_value *v = o.find(name);
  static const velkor::common::json_value none;
  EXPECT_TRUE(v) << name;
  return v ? *v : none;
}

}  // namespace alert_samples

#endif  // VELKOR_TESTS_MONITOR_ALERTS_SAMPLES_H
