// The library's snapshot as the hosts read it and show a run as far as it
// got: no figure for what was not measured, the phase where it ended.
#include <string>

#include <gtest/gtest.h>

#include "measure.h"
#include "snapshot.h"

namespace {

using velkor::run::run_progress;

constexpr const char *kAfterUpload =
    "{\"ping_ms\":0.5,\"download_mbps\":912.25,\"upload_mbps\":6.09,\"duration_ms\":6004,"
    "\"jitter_ms\":0.125,\"server\":\"http://a/x\\\"y\",\"phase\":\"complete\"}";

TEST(Snapshot, AsFarAsTheRunGot) {
  using namespace velkor;
  using namespace velkor::run;
  struct {
    const char *name;
    unsigned figures, measured;
    const char *phase;
    const char *expected;
  } cases[] = {
      {"an internet upload that stalled", kInternet, kPing | kJitter | kDownload, "upload",
       "{\"ping_ms\":0.5,\"download_mbps\":912.25,\"upload_mbps\":null,\"duration_ms\":null,"
       "\"jitter_ms\":0.125,\"server\":\"http://a/x\\\"y\",\"phase\":\"upload\"}"},
      // a LAN run has no jitter, whatever an earlier internet run left
      {"refused before anything ran", kLan, 0, "idle",
       "{\"ping_ms\":null,\"download_mbps\":null,\"upload_mbps\":null,\"duration_ms\":null,"
       "\"jitter_ms\":null,\"server\":\"http://a/x\\\"y\",\"phase\":\"idle\"}"},
      {"a whole LAN run of single tests", kLan, kLan, "complete",
       "{\"ping_ms\":0.5,\"download_mbps\":912.25,\"upload_mbps\":6.09,\"duration_ms\":6004,"
       "\"jitter_ms\":null,\"server\":\"http://a/x\\\"y\",\"phase\":\"complete\"}"},
      {"a single download, its phase left as it is", kDownload | kDuration,
       kDownload | kDuration, "",
       "{\"ping_ms\":0.5,\"download_mbps\":912.25,\"upload_mbps\":6.09,\"duration_ms\":6004,"
       "\"jitter_ms\":null,\"server\":\"http://a/x\\\"y\",\"phase\":\"complete\"}"},
  };
  for (const auto &c : cases) {
    run_progress p;
    p.figures = c.figures;
    p.measured = c.measured;
    p.phase = c.phase;
    EXPECT_EQ(snapshot_as_far_as(kAfterUpload, p), c.expected) << c.name;
  }
  run_progress any;
  any.figures = kInternet;
  EXPECT_EQ(snapshot_as_far_as("garbage", any), "garbage") << "what cannot be read is left";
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
