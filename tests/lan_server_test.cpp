// The LAN test server, driven by raw sockets: the one-byte protocol, its
// life cycle, and the resources it gives back.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "fixtures.h"

using namespace std::chrono_literals;
using namespace velkor;
using velkor::test::LibraryTest;
using velkor::test::raw_connect;
using velkor::test::read_until_end;
using velkor::test::send_all;
using velkor::test::start_lan_server;
using velkor::test::wait_until;

namespace {

// Exercises the LAN server from outside, with raw sockets that send one command byte and compare
// what comes back, and from inside, through the detail state that shows the bound port, the
// running flag and the live workers. The fixture starts a server before each test and keeps its
// port; tests that must control the first start themselves use LibraryTest directly. Exiting with
// a live server and running out of descriptors affect the whole process, so those two run in child
// processes through EXPECT_EXIT.
class LanServerTest : public LibraryTest {
 protected:
  void SetUp() override {
    // This override hides the base version, which runs only because it is called here, before the
    // server starts.
    LibraryTest::SetUp();
    port_ = start_lan_server();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // invalid port.
    ASSERT_GT(port_, 0);
  }
  int port_ = 0;
};

TEST_F(LanServerTest, ShortExchanges) {
  struct {
    const char *name;
    std::string sent;
    std::string expected;
  } cases[] = {
      {"ping is answered with P, then end of stream", "P", "P"},
      {"an unknown command is closed without a reply", "X", ""},
      {"a second command after a ping is never read", "PD", "P"},
      {"a lower-case command is unknown", "p", ""},
  };
  for (const auto &c : cases) {
    auto fd = raw_connect(port_);
    ASSERT_TRUE(fd) << c.name;
    ASSERT_TRUE(send_all(fd.get(), c.sent.data(), c.sent.size())) << c.name;
    // The read goes on to the end of the stream, so a match also shows that the server closed the
    // connection and sent nothing more.
    EXPECT_EQ(read_until_end(fd.get()), c.expected) << c.name;
  }
}

TEST_F(LanServerTest, DownloadStreamsBlocksOfZ) {
  auto fd = raw_connect(port_);
  ASSERT_TRUE(send_all(fd.get(), "D", 1));
  // 3 * 65536 + 17 is 196625 bytes: three whole blocks and the start of a fourth, so the joins
  // between blocks are compared too.
  std::string got = read_until_end(fd.get(), 3 * 65536 + 17);
  ASSERT_EQ(got.size(), 3u * 65536 + 17) << "the stream does not end on its own";
  EXPECT_EQ(got.find_first_not_of('\x5A'), std::string::npos);
}

TEST_F(LanServerTest, UploadIsDrainedUntilTheClientEnds) {
  auto fd = raw_connect(port_);
  ASSERT_TRUE(send_all(fd.get(), "U", 1));
  std::string block(65536, '\xA5');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(send_all(fd.get(), block.data(), block.size()));
  // Ends only the sending direction: the server sees the end of the upload while the client can
  // still read what comes back.
  shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(read_until_end(fd.get()), "") << "the server never answers an upload";
}

TEST_F(LanServerTest, SilentConnectionIsClosedAfterTheReceiveTimeOut) {
  auto fd = raw_connect(port_, 30000);
  double took = test::seconds_of([&] { EXPECT_EQ(read_until_end(fd.get()), ""); });
  // No command is sent, so the server's receive time-out is what ends the connection; the bounds
  // bracket it without fixing its exact length.
  EXPECT_GE(took, 4.0);
  EXPECT_LT(took, 15.0 * test::slowdown());
}

TEST_F(LanServerTest, StartingTwiceKeepsTheFirstPort) {
  // Asks for a neighbouring port, going down from 65535 because 65536 is no port. The call still
  // returns 0 and the request is ignored.
  EXPECT_EQ(velkor_start_server(port_ == 65535 ? 65534 : port_ + 1), 0);
  EXPECT_EQ(detail::server_bound_port(), port_);
  auto fd = raw_connect(port_);
  ASSERT_TRUE(send_all(fd.get(), "P", 1));
  EXPECT_EQ(read_until_end(fd.get()), "P");
}

TEST_F(LibraryTest, PortInUseFailsAndALaterStartSucceeds) {
  // a plain listener of the test's own holds the port
  detail::unique_fd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // With sin_port left at 0 the kernel picks a free port, which getsockname reads back below.
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder.get(), 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder.get(), reinterpret_cast<sockaddr *>(&addr), &len);
  int busy = ntohs(addr.sin_port);

  EXPECT_EQ(velkor_start_server(busy), -1);
  EXPECT_STREQ(velkor_last_error(), "Server failed to bind or listen");
  // Both flags must be back at 0 after a failed start, or the library would go on reporting a
  // server that does not exist.
  EXPECT_EQ(detail::g_server_running.load(), 0);
  EXPECT_EQ(detail::g_server_ready.load(), 0);

  EXPECT_EQ(velkor_start_server(0), 0);
  EXPECT_GT(detail::server_bound_port(), 0);
}

TEST_F(LibraryTest, StopWithNoServerReturnsAtOnce) {
  double took = test::seconds_of([] { velkor_stop_server(); });
  EXPECT_LT(took, 0.5);
  velkor_stop_server();
}

TEST_F(LibraryTest, StartInitialisesAndLeavesTheLastErrorAndCancelFlag) {
  // Undoes the initialisation, so that the start below has to do it by itself.
  velkor_cleanup();
  detail::set_last_error(VELKOR_E_TRANSFER, "Connect to host failed");
  ASSERT_EQ(velkor_start_server(0), 0);
  EXPECT_EQ(detail::g_initialized.load(), 1);
  // the automatic initialisation empties the error; a start on a running
  // library leaves it and the cancel flag alone
  detail::set_last_error(VELKOR_E_TRANSFER, "Connect to host failed");
  velkor_cancel();
  // The stop lies between raising the flag and checking it, so it must leave the flag alone as
  // well.
  velkor_stop_server();
  ASSERT_EQ(velkor_start_server(0), 0);
  EXPECT_STREQ(velkor_last_error(), "Connect to host failed");
  EXPECT_TRUE(detail::cancel_requested());
}

// A port below the kernel's ephemeral range, which the other tests (all
// binding port 0) never take while this one has let go of it.
int start_below_the_ephemeral_range() {
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The range ends below 32768, where Linux's ephemeral ports begin by default. A pick may still
    // be taken by another program, hence the repeated attempts.
    int port = std::uniform_int_distribution<int>(20000, 29999)(pick);
    if (velkor_start_server(port) == 0) return port;
  }
  return -1;
}

TEST_F(LanServerTest, StopWakesTheListenerAndClosesThePort) {
  // The fixture's server has to go first: a start on a running server returns 0 and keeps the old
  // port, so the helper would report a port that was never bound.
  velkor_stop_server();
  const int port = start_below_the_ephemeral_range();
  ASSERT_GT(port, 0);
  double took = test::seconds_of([] { velkor_stop_server(); });
  EXPECT_LT(took, 1.0 * test::slowdown());
  EXPECT_EQ(detail::server_bound_port(), -1);
  EXPECT_FALSE(raw_connect(port)) << "nothing listens after the stop";
  // and the server starts again on the same port
  EXPECT_EQ(velkor_start_server(port), 0);
  EXPECT_EQ(detail::server_bound_port(), port);
}

TEST(LanServerExit, HostMayExitWithTheServerRunning) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // would copy none of the parent's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second start returns 0 on a running server, so status 3 means there was none. std::exit
  // then runs the static destructors while the server is still up, and a crash there would change
  // the status.
  EXPECT_EXIT(
      {
        velkor_start_server(0);
        std::exit(velkor_start_server(0) == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LanServerTest, StopDuringADownloadEndsTheStream) {
  auto fd = raw_connect(port_);
  ASSERT_TRUE(send_all(fd.get(), "D", 1));
  // Reading one whole block proves that the worker is streaming before it is counted and stopped.
  ASSERT_EQ(read_until_end(fd.get(), 65536).size(), 65536u);
  ASSERT_EQ(detail::live_server_workers(), 1);
  velkor_stop_server();
  // the worker ends after its current block: what follows is finite
  std::string rest = read_until_end(fd.get(), 64u << 20);
  // 64u << 20 is 67108864 bytes, the most the read accepts; getting fewer means that the stream
  // ended by itself.
  EXPECT_LT(rest.size(), 64u << 20);
  EXPECT_TRUE(wait_until([] { return detail::live_server_workers() == 0; }, 5s));
}

TEST_F(LanServerTest, StopAndCleanupWakeWorkersWhateverTheClientsDo) {
  // each client keeps its worker blocked: in the receive of the command,
  // in a send the client never reads, in the receive of an upload
  struct {
    const char *name;
    std::string sent;
    bool by_cleanup;
  } cases[] = {
      {"silent client, stop", "", false},
      {"silent client, cleanup", "", true},
      {"download never read, stop", "D", false},
      {"upload that stalls, cleanup", "U", true},
  };
  for (const auto &c : cases) {
    // Each case ends with the server stopped or the library cleaned up, so the next needs a start
    // of its own.
    int port = start_lan_server();
    auto fd = raw_connect(port, 30000);
    ASSERT_TRUE(fd) << c.name;
    ASSERT_TRUE(c.sent.empty() || send_all(fd.get(), c.sent.data(), c.sent.size())) << c.name;
    // Without this wait the stop could come before the connection has a worker, and the case would
    // prove nothing about waking one.
    ASSERT_TRUE(wait_until([] { return detail::live_server_workers() == 1; }, 5s)) << c.name;
    std::this_thread::sleep_for(100ms);  // let a download fill the buffers and block
    double took = test::seconds_of([&] { c.by_cleanup ? velkor_cleanup() : velkor_stop_server(); });
    EXPECT_LT(took, 1.0 * test::slowdown()) << c.name << ": the workers are woken, not waited out";
    EXPECT_EQ(detail::live_server_workers(), 0) << c.name << ": and joined";
    EXPECT_EQ(detail::g_server_running.load(), 0);
    EXPECT_EQ(detail::server_bound_port(), -1);
    // The download's client still has blocks in its receive buffer, so only the other cases can
    // expect an empty read.
    if (c.sent != "D") {
      EXPECT_EQ(read_until_end(fd.get()), "") << c.name;
    }
  }
}

// Run in a child process: lowers the descriptor limit, takes every free
// descriptor while a client waits in the accept queue, and checks that the
// listener neither spins nor gives up. Returns 0, or the step that failed.
int serve_through_descriptor_exhaustion() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Only ever lowers the soft limit; at most 256 descriptors keep the filling loop short.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  if (velkor_start_server(0) != 0) return 11;
  const int port = detail::server_bound_port();
  // Created before the table fills up, because connecting later needs no further descriptor on the
  // client's side.
  detail::unique_fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<detail::unique_fd> fillers;
  for (;;) {
    detail::unique_fd f(dup(client.get()));
    if (!f) break;
    fillers.push_back(std::move(f));
  }
  if (errno != EMFILE) return 12;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Succeeds although the listener cannot accept: the kernel completes the handshake and queues
  // the connection.
  if (connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 13;
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double cpu0 = cpu();
  std::this_thread::sleep_for(1s);
  double spent = cpu() - cpu0;
  std::fprintf(stderr, "CPU while out of descriptors: %.3f s\n", spent);
  // A listener retrying accept in a tight loop would burn close to a full second of CPU during the
  // one-second sleep.
  if (spent > 0.3) return 14;
  fillers.clear();  // descriptors free again: the waiting client is served
  if (!send_all(client.get(), "P", 1)) return 15;
  timeval tv{5, 0};
  // If the listener has given up, the read ends after 5 s and the child returns 16 instead of
  // hanging.
  setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (read_until_end(client.get()) != "P") return 16;
  velkor_cleanup();
  return 0;
}

TEST(LanServerLimits, ListenerWaitsOutDescriptorExhaustion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(serve_through_descriptor_exhaustion()), ::testing::ExitedWithCode(0), "");
}

TEST_F(LanServerTest, ManyClientsInWavesAreAllServed) {
  // waves stay below the listen backlog of 64
  constexpr int kWaves = 5;
  constexpr int kPerWave = 40;
  std::atomic<int> answered{0};
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> clients;
    for (int i = 0; i < kPerWave; ++i) {
      clients.emplace_back([&, i] {
        auto fd = raw_connect(port_);
        if (!fd) return;
        // Spreads the commands by index: of 40 clients, 14 send P, 13 send D and 13 send U.
        const char cmd = "PDU"[i % 3];
        if (!send_all(fd.get(), &cmd, 1)) return;
        if (cmd == 'P') {
          if (read_until_end(fd.get()) == "P") ++answered;
        } else if (cmd == 'D') {
          if (read_until_end(fd.get(), 65536).size() == 65536) ++answered;
        } else {
          std::string block(65536, '\xA5');
          // An upload gets no reply, so handing over the whole block counts as being served.
          if (send_all(fd.get(), block.data(), block.size())) ++answered;
        }
      });
    }
    // Joining before the next wave keeps the clients at 40 at a time, although 200 connect in all.
    for (auto &t : clients) t.join();
  }
  EXPECT_EQ(answered.load(), kWaves * kPerWave);
}

TEST_F(LibraryTest, DescriptorsAndThreadsReturnToTheBaseline) {
  // Taken before the server starts, so that the server's own threads and descriptors count as
  // something to give back.
  test::baseline before;
  int port = start_lan_server();
  ASSERT_GT(port, 0);
  EXPECT_GT(velkor_ping("127.0.0.1", port, 3), 0.0);
  // Unlike the ping, the transfers may measure 0.0 here: this test is about resources, and only a
  // failure matters.
  EXPECT_GE(velkor_download("127.0.0.1", port, 200), 0.0);
  EXPECT_GE(velkor_upload("127.0.0.1", port, 200), 0.0);
  EXPECT_EQ(velkor_run_all("127.0.0.1", port, 100), 0);
  {
    auto silent = raw_connect(port);  // given up before its exchange
    auto unknown = raw_connect(port);
    send_all(unknown.get(), "?", 1);
  }
  velkor_stop_server();
  before.expect_restored();
}

}  // namespace
