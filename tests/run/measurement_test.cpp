// A measurement's result as every host reads it: no figure for what was
// not measured, whatever the run made; the phase where it ended; the
// failures and the cause. And the rule a LAN transfer's time is judged by.
#include <string>

#include <gtest/gtest.h>

#include "run/lan_run.h"
#include "run/measurement.h"

namespace {

using velkor::run::measurement;

// A run that measured all it makes, before the cases take some of it away.
measurement measured_all(const char *test, unsigned figures) {
  using namespace velkor;
  measurement m;
  m.test = test;
  m.figures = figures;
  m.server = "http://a/x\"y";
  for (figure f : kFigures) {
    if (figures & f) m.set(f, f == kDuration ? 6004 : f == kPing ? 0.5 : 912.25);
  }
  m.phase = "complete";
  return m;
}

TEST(Result, NoFigureForWhatWasNotMeasured) {
  using namespace velkor;
  using namespace velkor::run;
  measurement stalled = measured_all("internet", kInternet);
  stalled.measured &= ~static_cast<unsigned>(kUpload | kDuration);
  stalled.phase = "upload";
  stalled.failed[kUpload] = "the upload stalled";
  stalled.fail(VELKOR_E_STALLED, "the upload stalled");
  // a LAN run makes no jitter: null, whatever it was given
  measurement lan = measured_all("lan", kLan);
  lan.jitter_ms = 7.5;
  measurement cut = measured_all("lan", kLan);
  cut.measured = kPing;
  cut.phase = "download";
  cut.cancel();
  struct {
    const char *name;
    measurement m;
    const char *expected;
  } cases[] = {
      {"an internet upload that stalled", stalled,
       "{\"schema\":1,\"test\":\"internet\",\"error\":\"the upload stalled\","
       "\"error_code\":\"VELKOR_E_STALLED\",\"ping_ms\":0.5,\"download_mbps\":912.25,"
       "\"upload_mbps\":null,\"duration_ms\":null,\"jitter_ms\":912.25,"
       "\"server\":\"http://a/x\\\"y\",\"phase\":\"upload\","
       "\"failures\":{\"upload\":\"the upload stalled\"}}"},
      {"a whole LAN run", lan,
       "{\"schema\":1,\"test\":\"lan\",\"ping_ms\":0.5,\"download_mbps\":912.25,"
       "\"upload_mbps\":912.25,\"duration_ms\":6004,\"jitter_ms\":null,"
       "\"server\":\"http://a/x\\\"y\",\"phase\":\"complete\"}"},
      {"cut short in the download", cut,
       "{\"schema\":1,\"test\":\"lan\",\"error\":\"Cancelled by user\","
       "\"error_code\":\"VELKOR_E_CANCELLED\",\"ping_ms\":0.5,\"download_mbps\":null,"
       "\"upload_mbps\":null,\"duration_ms\":null,\"jitter_ms\":null,"
       "\"server\":\"http://a/x\\\"y\",\"phase\":\"download\"}"},
      {"refused before the kind was known",
       refused(nullptr, 0, "", VELKOR_E_INVALID, "no options"),
       "{\"schema\":1,\"test\":null,\"error\":\"no options\","
       "\"error_code\":\"VELKOR_E_INVALID\",\"ping_ms\":null,\"download_mbps\":null,"
       "\"upload_mbps\":null,\"duration_ms\":null,\"jitter_ms\":null,\"server\":null,"
       "\"phase\":\"idle\"}"},
  };
  for (const auto &c : cases) EXPECT_EQ(result_json(c.m), c.expected) << c.name;
}

TEST(LanTransfer, ATransferIsJudgedByItsTime) {
  struct {
    double seconds, asked;
    bool answers;  // the server, asked once the transfer returned
    const char *fault;
    bool asked_it;  // whether the server had to be asked
  } cases[] = {
      {2.003, 2, false, "", false},
      {2.9, 2, false, "", false},     // within a second of its time: a slow last block
      {1.92, 2, false, "", false},    // the library's clock starts after the connect
      {1.5, 5, true, "the server ended the download after 1.5 s of 5 s", false},
      {3.2, 2, false, "the download stalled: the server stopped answering for more than 1 s",
       true},
      {3.2, 2, true, "", true},       // a lossy path's retransmission time-outs
      {4.3, 2, true, "the download stalled: the server stopped answering for more than 1 s",
       false},                        // a peer that froze and came back
      {5.83, 2, false, "the download stalled: the server stopped answering for more than 1 s",
       false},
      {10.01, 5, true, "the download stalled: the server stopped answering for more than 1 s",
       false},
  };
  for (const auto &c : cases) {
    bool asked = false;
    auto answers = [&] {
      asked = true;
      return c.answers;
    };
    EXPECT_EQ(velkor::run::transfer_time_fault("download", c.seconds, c.asked, answers), c.fault)
        << c.seconds << " of " << c.asked;
    EXPECT_EQ(asked, c.asked_it) << c.seconds << " of " << c.asked;
  }
}

}  // namespace
