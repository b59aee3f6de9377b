// The LAN client: connecting with a time limit, ping, download, upload and
// the full run, against the library's own server and scripted peers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/internet.h"
#include "core/lan.h"
#include "fixtures.h"

using namespace std::chrono_literals;
using namespace velkor;
using velkor::detail::unique_fd;
using velkor::test::fake_server;
using velkor::test::LibraryTest;
using velkor::test::seconds_of;
using velkor::test::slowdown;
using velkor::test::snapshot;
using velkor::test::start_lan_server;
using velkor::test::wait_until;

namespace {

// Drives the LAN client over loopback, against the library's own server or a fake_server whose
// lambda scripts one connection at a time. After a call the tests compare its return value, the
// calling thread's last error text and the shared result record, which snapshot() and
// test::record() read. A scripted lambda that returns an empty unique_fd lets its own descriptor
// close, ending the exchange; one that returns fd keeps the connection open. Upper time bounds
// that depend on the machine are scaled by slowdown().
const char *const kHost = "127.0.0.1";

TEST_F(LibraryTest, InvalidHostOrPortIsRefusedBeforeAnyWork) {
  struct {
    const char *host;
    int port;
  } cases[] = {{nullptr, 5201}, {kHost, 0}, {kHost, -7}};
  for (const auto &c : cases) {
    const std::string before = snapshot();
    // Raised on purpose, so that the last check of the loop can see it survive four refused calls.
    velkor_cancel();
    EXPECT_EQ(velkor_ping(c.host, c.port, 1), -1.0);
    EXPECT_EQ(velkor_download(c.host, c.port, 100), -1.0);
    EXPECT_EQ(velkor_upload(c.host, c.port, 100), -1.0);
    EXPECT_EQ(velkor_run_all(c.host, c.port, 100), -1);
    EXPECT_STREQ(velkor_last_error(), "Invalid host or port");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(detail::cancel_requested()) << "the flag is cleared only once the checks pass";
  }
}

TEST_F(LibraryTest, NothingListening) {
  const int port = test::unused_port();
  const std::string before = snapshot();

  // refused attempts follow each other without the 20 ms pause: 200 of them
  // with pauses would take at least 4 s
  double took = seconds_of([&] { EXPECT_EQ(velkor_ping(kHost, port, 200), -1.0); });
  // Single refused attempts are not reported as such: a ping run gives one text for the whole,
  // unlike the transfers below, which name the connect.
  EXPECT_STREQ(velkor_last_error(), "No pings succeeded");
  EXPECT_LT(took, 3.0);

  EXPECT_EQ(velkor_download(kHost, port, 100), -1.0);
  EXPECT_STREQ(velkor_last_error(), "Connect to host failed");
  EXPECT_EQ(velkor_upload(kHost, port, 100), -1.0);
  EXPECT_STREQ(velkor_last_error(), "Connect to host failed");
  // a port above 65535 passes the checks and fails to connect
  EXPECT_EQ(velkor_download(kHost, 65536 + port, 100), -1.0);
  EXPECT_STREQ(velkor_last_error(), "Connect to host failed");

  EXPECT_EQ(velkor_run_all(kHost, port, 100), -1);
  // The full run replaces the texts of its failed parts with its own.
  EXPECT_STREQ(velkor_last_error(), "All tests failed");
  EXPECT_EQ(snapshot(), before) << "failed tests write nothing";
}

TEST_F(LibraryTest, PingCountsAttempts) {
  struct {
    int count;
    int attempts;
  } cases[] = {{0, 5}, {-3, 5}, {1, 1}, {3, 3}};
  // A count of zero or below falls back to five attempts, as {-3, 5} shows; a positive count is
  // taken as it is.
  for (const auto &c : cases) {
    // Each attempt opens a connection of its own, so a new peer for each case lets accepted()
    // count from zero.
    fake_server peer([](unique_fd fd) {
      char cmd = 0;
      if (recv(fd.get(), &cmd, 1, 0) == 1 && cmd == 'P') send(fd.get(), "P", 1, MSG_NOSIGNAL);
      return unique_fd();
    });
    EXPECT_GT(velkor_ping(kHost, peer.port(), c.count), 0.0);
    // The peer counts on another thread, so its tally is waited for, not read once.
    EXPECT_TRUE(wait_until([&] { return peer.accepted() == c.attempts; }, 2s))
        << "count " << c.count << ": " << peer.accepted() << " attempts";
  }
}

TEST_F(LibraryTest, PingStoresMeanServerAndPhaseButNotJitter) {
  int port = start_lan_server();
  // Planted so that a ping which wrote a jitter of its own, or reset the field, would show.
  test::change_record([](detail::speed_result &r) { r.jitter_ms = 7.5; });
  double ms = velkor_ping(kHost, port, 3);
  ASSERT_GT(ms, 0.0) << velkor_last_error();
  const detail::speed_result rec = test::record();
  EXPECT_EQ(rec.ping_ms, ms);
  EXPECT_EQ(rec.jitter_ms, 7.5);
  EXPECT_EQ(std::string(rec.server), "127.0.0.1:" + std::to_string(port));
  EXPECT_STREQ(rec.phase, "ping");
}

TEST_F(LibraryTest, PingReplyOtherThanPIsNotASuccess) {
  fake_server peer([](unique_fd fd) {
    char cmd = 0;
    recv(fd.get(), &cmd, 1, 0);
    // Connection and reply both work here, so only the value of the byte can make the attempt
    // fail.
    send(fd.get(), "Q", 1, MSG_NOSIGNAL);
    return unique_fd();
  });
  EXPECT_EQ(velkor_ping(kHost, peer.port(), 2), -1.0);
  EXPECT_STREQ(velkor_last_error(), "No pings succeeded");
  EXPECT_EQ(std::string(test::record().phase), "idle");
}

TEST_F(LibraryTest, SuccessLeavesAnEarlierErrorInPlace) {
  int port = start_lan_server();
  // Nothing failed to connect: the text is planted, and a success that cleared or replaced it
  // would show.
  detail::set_last_error(VELKOR_E_TRANSFER, "Connect to host failed");
  EXPECT_GT(velkor_ping(kHost, port, 1), 0.0);
  EXPECT_STREQ(velkor_last_error(), "Connect to host failed");
}

TEST_F(LibraryTest, CancelBeforeATestIsForgottenByIt) {
  int port = start_lan_server();
  velkor_cancel();
  EXPECT_GT(velkor_ping(kHost, port, 2), 0.0);
  // Raised again because the ping has already cleared the first one.
  velkor_cancel();
  EXPECT_GT(velkor_download(kHost, port, 200), 0.0);
  EXPECT_STREQ(velkor_last_error(), "");
}

TEST_F(LibraryTest, TransfersMeasureAndStoreTheirFigures) {
  int port = start_lan_server();
  struct {
    // Since C++17 noexcept is part of the function type, so the table takes only entry points
    // declared with it. The member pointer lets one loop check a different field of the record for
    // each.
    double (*fn)(const char *, int, int) noexcept;
    const char *phase;
    double detail::speed_result::*field;
  } cases[] = {{velkor_download, "download", &detail::speed_result::download_mbps},
               {velkor_upload, "upload", &detail::speed_result::upload_mbps}};
  for (const auto &c : cases) {
    double rate = c.fn(kHost, port, 300);
    ASSERT_GT(rate, 0.0) << c.phase << ": " << velkor_last_error();
    const detail::speed_result rec = test::record();
    EXPECT_EQ(rec.*c.field, rate);
    EXPECT_EQ(rec.duration_ms, 300);
    EXPECT_STREQ(rec.phase, c.phase);
    EXPECT_EQ(std::string(rec.server), "127.0.0.1:" + std::to_string(port));
  }
  EXPECT_STREQ(velkor_last_error(), "");
}

TEST_F(LibraryTest, ZeroDurationRunsTwoSecondsAndStores2000) {
  int port = start_lan_server();
  double took = seconds_of([&] { EXPECT_GT(velkor_upload(kHost, port, 0), 0.0); });
  // The lower bound needs no margin for a slow machine, which can only lengthen the run.
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 6.0 * slowdown());
  const detail::speed_result rec = test::record();
  EXPECT_EQ(rec.duration_ms, 2000);
}

TEST_F(LibraryTest, PeerThatClosesAtOnceGivesZeroWithoutError) {
  fake_server peer([](unique_fd fd) {
    char cmd = 0;
    // The command is read before the close because closing with unread bytes makes TCP send a
    // reset instead of an orderly end of stream.
    recv(fd.get(), &cmd, 1, 0);
    return unique_fd();  // closed here
  });
  // Once connected, a transfer that moved nothing is a result of 0.0; -1.0 is kept for failures
  // such as a refused connect.
  EXPECT_EQ(velkor_download(kHost, peer.port(), 500), 0.0);
  EXPECT_STREQ(velkor_last_error(), "");
  const detail::speed_result rec = test::record();
  EXPECT_EQ(rec.download_mbps, 0.0);
  EXPECT_EQ(rec.duration_ms, 500) << "the requested duration, not the time run";
  EXPECT_STREQ(rec.phase, "download");
}

TEST_F(LibraryTest, CancelDuringADownloadReturnsThePartialRate) {
  int port = start_lan_server();
  double rate = 0;
  double took = seconds_of([&] {
    test::delayed_cancel c(300ms);
    // The 20 s asked for lie far beyond the 5 s bound below, so only the cancellation can end the
    // call in time.
    rate = velkor_download(kHost, port, 20000);
  });
  EXPECT_LT(took, 5.0 * slowdown());
  EXPECT_GT(rate, 0.0);
  // A cancelled download gives both a positive rate and an error text, so the return value alone
  // does not tell a partial figure from a full one.
  EXPECT_STREQ(velkor_last_error(), "Cancelled by user");
  const detail::speed_result rec = test::record();
  EXPECT_EQ(rec.download_mbps, rate);
  EXPECT_STREQ(rec.phase, "download");
}

TEST_F(LibraryTest, CancelDuringPingsKeepsTheSuccessesSoFar) {
  int port = start_lan_server();
  double ms = 0;
  double took = seconds_of([&] {
    test::delayed_cancel c(300ms);
    // With a 20 ms pause between answered pings, 100000 of them would take over 2000 s.
    ms = velkor_ping(kHost, port, 100000);
  });
  EXPECT_LT(took, 5.0 * slowdown());
  EXPECT_GT(ms, 0.0);
  EXPECT_STREQ(velkor_last_error(), "Cancelled by user");
  EXPECT_EQ(std::string(test::record().phase), "ping");
}

TEST_F(LibraryTest, CancelDuringPingsWithoutSuccessReportsNoPings) {
  // a peer that never answers: each attempt waits out the 5-second receive
  fake_server peer([](unique_fd fd) { return fd; });
  double ms = 0;
  {
    test::delayed_cancel c(500ms);
    // The cancellation at 500 ms falls inside the first attempt's receive, so the second and third
    // attempts are never made.
    ms = velkor_ping(kHost, peer.port(), 3);
  }
  EXPECT_EQ(ms, -1.0);
  // Having no success outranks the cancellation: the text is not "Cancelled by user" as in the
  // test above.
  EXPECT_STREQ(velkor_last_error(), "No pings succeeded");
  EXPECT_EQ(peer.accepted(), 1) << "the cancellation stops the attempts";
}

TEST_F(LibraryTest, RunAllMeasuresEverythingAndCompletes) {
  int port = start_lan_server();
  ASSERT_EQ(velkor_run_all(kHost, port, 300), 0) << velkor_last_error();
  const detail::speed_result rec = test::record();
  EXPECT_GT(rec.ping_ms, 0.0);
  EXPECT_GT(rec.download_mbps, 0.0);
  EXPECT_GT(rec.upload_mbps, 0.0);
  EXPECT_EQ(rec.duration_ms, 300);
  // A single test leaves its own name as the phase; only the full run ends on "complete".
  EXPECT_STREQ(rec.phase, "complete");
}

TEST_F(LibraryTest, RunAllCancelledDuringTheDownloadNeverUploads) {
  int port = start_lan_server();
  int rc = 0;
  std::string error;  // the run's own thread's
  // The last error belongs to the thread that made the call, so it is copied inside the lambda. rc
  // and error are read only after join(), which orders these writes before the reads.
  std::thread run([&] {
    rc = velkor_run_all(kHost, port, 20000);
    error = velkor_last_error();
  });
  // the ping stores its figure, then the download starts at once
  ASSERT_TRUE(wait_until([] { return std::string(test::record().phase) == "ping"; }, 10s));
  // Gives the download time to move some data, which the check for a positive partial rate needs.
  std::this_thread::sleep_for(300ms);
  velkor_cancel();
  run.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, "Cancelled by user");
  const detail::speed_result rec = test::record();
  EXPECT_STREQ(rec.phase, "download");
  EXPECT_GT(rec.download_mbps, 0.0);
  EXPECT_EQ(rec.upload_mbps, 0.0);
}

TEST_F(LibraryTest, RunAllWithSomeTestsFailingStillCompletes) {
  // answers pings only: the transfers end at once with a rate of 0.0
  fake_server peer([](unique_fd fd) {
    char cmd = 0;
    if (recv(fd.get(), &cmd, 1, 0) == 1 && cmd == 'P') send(fd.get(), "P", 1, MSG_NOSIGNAL);
    return unique_fd();
  });
  // A rate of 0.0 is no failure, so the run returns 0; it returns -1 in NothingListening, where
  // ping and both transfers fail.
  EXPECT_EQ(velkor_run_all(kHost, peer.port(), 200), 0);
  EXPECT_EQ(std::string(test::record().phase), "complete");
  EXPECT_EQ(std::string(test::record().server), "127.0.0.1:" + std::to_string(peer.port()));
}

TEST(ConnectToHost, RefusesPortsOutOfRangeAndMissingHost) {
  struct {
    const char *host;
    int port;
  } cases[] = {{kHost, 0}, {kHost, 65536}, {kHost, -1}, {nullptr, 80}};
  // The upper limit of 65535 is enforced at this level, not by the entry points' own checks. That
  // is why velkor_download with 65536 + port reports a failed connect and not an invalid port.
  for (const auto &c : cases) EXPECT_EQ(core::lan::connect_to_host(c.host, c.port, 100), -1);
}

TEST(ConnectToHost, AnIPv6OnlyHostFails) {
  EXPECT_EQ(core::lan::connect_to_host("::1", 80, 100), -1);
}

TEST(ConnectToHost, ReturnsABlockingSocketWithTheTimeOuts) {
  fake_server peer([](unique_fd fd) { return fd; });
  unique_fd sock(core::lan::connect_to_host(kHost, peer.port(), 1000));
  ASSERT_TRUE(sock);
  // The time-outs checked below act only on a blocking socket; with O_NONBLOCK left on, a receive
  // would return at once when no data is there.
  EXPECT_EQ(fcntl(sock.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(sock.get(), F_GETFD) & FD_CLOEXEC, 0);
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(sock.get(), SOL_SOCKET, opt, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(tv.tv_usec, 0);
  }
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  // With TCP_NODELAY set, small writes such as the one-byte commands are not held back to be
  // merged with later data.
  getsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);
}

TEST(ConnectToHost, ASilentHostCostsTheTimeLimit) {
  test::silent_listener silent;
  double took = seconds_of([&] { EXPECT_EQ(core::lan::connect_to_host(kHost, silent.port(), 700), -1); });
  // Slightly under the 700 ms passed in, which leaves room for timer rounding.
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 3.0 * slowdown()) << "not the system's connect time-out";
}

TEST_F(LibraryTest, DownloadFromASilentHostFailsAfterItsLimit) {
  test::silent_listener silent;
  double took = seconds_of([&] { EXPECT_EQ(velkor_download(kHost, silent.port(), 100), -1.0); });
  EXPECT_STREQ(velkor_last_error(), "Connect to host failed");
  // The wait comes from the client's own connect limit; the 100 ms asked for are the transfer's
  // duration and do not shorten it.
  EXPECT_GE(took, 2.8);
  EXPECT_LT(took, 8.0 * slowdown());
}

}  // namespace

TEST_F(LibraryTest, UploadCountsWhatThePeerReceived) {
  // The peer takes the command, then reads nothing: whatever the client
  // hands over beyond the peer's receive buffer never arrives.
  std::mutex mutex;
  // Declared before peer and so destroyed after it, since the peer's handler holds references to
  // both the mutex and this descriptor.
  unique_fd stalled;
  fake_server peer([&](unique_fd fd) {
    char cmd = 0;
    recv(fd.get(), &cmd, 1, 0);
    std::lock_guard lock(mutex);
    // Moved out rather than returned, so that the connection stays open and the test itself can
    // ask how many bytes wait in its receive buffer.
    stalled = std::move(fd);
    return unique_fd();
  });
  double seconds = 0.0;
  double rate = 0.0;
  seconds = seconds_of([&] { rate = velkor_upload(kHost, peer.port(), 300); });
  ASSERT_GE(rate, 0.0) << velkor_last_error();
  std::lock_guard lock(mutex);
  ASSERT_TRUE(stalled);
  const double received = static_cast<double>(test::bytes_waiting(stalled.get()));
  // Turns Mbit/s back into bytes: a rate of 8 over 5.3 s is 8 * 1e6 / 8 * 5.3 = 5300000 bytes.
  const double counted = rate * 1e6 / 8.0 * seconds;
  // the blocked send ends after its 5-second time-out, so the elapsed time
  // the rate divides by is within a few milliseconds of the call's
  EXPECT_LE(counted, received * 1.01 + 4096) << "counted " << counted << ", received " << received;
  // The lower bound catches the opposite error, a client that leaves out bytes which did arrive.
  EXPECT_GE(counted, received * 0.95) << "counted " << counted << ", received " << received;
  EXPECT_DOUBLE_EQ(test::record().upload_mbps, rate);
}
