// Hostile arguments at every exported function: each gives its documented
// return value and message within its bound, never a crash or a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"

using namespace std::chrono_literals;
using namespace velkor;
using velkor::detail::unique_fd;
using velkor::test::LibraryTest;
using velkor::test::seconds_of;
using velkor::test::unused_port;
using velkor::test::delayed_cancel;
using velkor::test::slowdown;

namespace {

// Drives the library's C calls with out-of-range ports, counts, durations, URLs and host names,
// and checks the return value together with velkor_last_error(). Most cases also time the call, so
// a hang fails as surely as a wrong message. LAN cases start a loopback server first, while
// refusals come from a port with no listener. The two tests that may reach the resolver skip
// themselves unless network_isolated() finds loopback as the sole interface.
const char *const kHost = "127.0.0.1";

TEST_F(LibraryTest, HostilePortsAtTheLanClient) {
  const int live = test::start_lan_server();
  // Ports of zero or less are refused up front with one message for both kinds of call; ports
  // above 65535 fail later, with different messages for pings and transfers. With live = 40000,
  // 65536 + live is 105536, whose low 16 bits are 40000 again: a client that cut the port would
  // reach the live server and succeed.
  struct {
    int port;
    const char *ping_error;
    const char *transfer_error;
  } cases[] = {
      {INT_MIN, "Invalid host or port", "Invalid host or port"},
      {-1, "Invalid host or port", "Invalid host or port"},
      {0, "Invalid host or port", "Invalid host or port"},
      {65536 + live, "No pings succeeded", "Connect to host failed"},
      {INT_MAX, "No pings succeeded", "Connect to host failed"},
  };
  for (const auto &c : cases) {
    double took = seconds_of([&] {
      EXPECT_EQ(velkor_ping(kHost, c.port, 1), -1.0);
      EXPECT_STREQ(velkor_last_error(), c.ping_error) << c.port;
      EXPECT_EQ(velkor_download(kHost, c.port, 100), -1.0);
      EXPECT_STREQ(velkor_last_error(), c.transfer_error) << c.port;
      EXPECT_EQ(velkor_upload(kHost, c.port, 100), -1.0);
      EXPECT_STREQ(velkor_last_error(), c.transfer_error) << c.port;
    });
    EXPECT_LT(took, 2.0 * slowdown()) << c.port;
  }
  // None of the failed calls may move the record out of its starting phase.
  EXPECT_EQ(std::string(test::record().phase), "idle");
}

TEST_F(LibraryTest, HostileCountsAndDurations) {
  const int live = test::start_lan_server();
  for (int count : {INT_MIN, -1}) {
    EXPECT_GT(velkor_ping(kHost, live, count), 0.0) << count << " means 5 attempts";
  }
  // a huge count against nothing: refused attempts follow each other until
  // the cancellation
  {
    // The block ends this cancel's lifetime before the next one is armed.
    delayed_cancel cancel(200ms);
    double took = seconds_of([&] { EXPECT_EQ(velkor_ping(kHost, unused_port(), INT_MAX), -1.0); });
    EXPECT_LT(took, 3.0 * slowdown());
    // A cancelled ping run with no success keeps the ordinary ping message, unlike the download
    // below, which reports the cancellation.
    EXPECT_STREQ(velkor_last_error(), "No pings succeeded");
  }
  {
    delayed_cancel cancel(300ms);
    // Starting at -1 makes the later check prove that the cancelled download returned a rate
    // rather than an error.
    double rate = -1;
    double took = seconds_of([&] { rate = velkor_download(kHost, live, INT_MAX); });
    EXPECT_LT(took, 3.0 * slowdown());
    EXPECT_GE(rate, 0.0);
    EXPECT_STREQ(velkor_last_error(), "Cancelled by user");
    const detail::speed_result rec = test::record();
    // The record holds the duration asked for, not the roughly 300 ms that ran.
    EXPECT_EQ(rec.duration_ms, INT_MAX);
  }
  {
    delayed_cancel cancel(300ms);
    // Here a cancellation does turn into -1, unlike in the single download above.
    EXPECT_EQ(velkor_run_all(kHost, live, INT_MAX), -1);
  }
  // INT_MIN means the default of 2000 ms
  double took = seconds_of([&] { EXPECT_GE(velkor_upload(kHost, live, INT_MIN), 0.0); });
  // A lower bound needs no slowdown factor, because a slow machine can only lengthen the run.
  EXPECT_GE(took, 2.0);
  const detail::speed_result rec = test::record();
  EXPECT_EQ(rec.duration_ms, 2000);
}

TEST_F(LibraryTest, HostilePortsAtTheServer) {
  // only the low 16 bits of a port are used
  int probe = unused_port();
  // With probe = 40000, 105536 keeps 40000 in its low 16 bits. INT_MIN and -65536 have sixteen
  // zero bits there, so they act as port 0 and the system picks the port.
  struct {
    int port;
    int bound;  // 0: any ephemeral port
  } cases[] = {{65536 + probe, probe}, {INT_MIN, 0}, {-65536, 0}};
  for (const auto &c : cases) {
    ASSERT_EQ(velkor_start_server(c.port), 0) << c.port << ": " << velkor_last_error();
    if (c.bound) {
      EXPECT_EQ(detail::server_bound_port(), c.bound);
    } else {
      EXPECT_GT(detail::server_bound_port(), 0);
    }
    // Stopping within the loop lets the next round bind its own port and read that one back.
    velkor_stop_server();
  }
}

TEST_F(LibraryTest, HostileBaseUrls) {
  // Nothing listens here, so the odd paths below end in a refused connection instead of depending
  // on a server's answer.
  const std::string closed = "http://127.0.0.1:" + std::to_string(unused_port());
  // Just the empty string counts as an invalid base_url. A run of slashes, a broken address or a
  // foreign scheme is accepted as an argument and fails at the ping.
  struct {
    std::string url;
    const char *error;
  } cases[] = {
      {"", "Invalid or empty base_url"},
      {closed + "/" + std::string(10000, 'a'), "Ping failed against server"},
      {closed + "/\xFF\xFE\xC0", "Ping failed against server"},
      {closed + "/\r\nX-Injected: 1", "Ping failed against server"},
      {closed + "/%00%ff/../..", "Ping failed against server"},
      {"http://127.0.0.1:99999", "Ping failed against server"},
      {"http://[::1", "Ping failed against server"},
      {"javascript:alert(1)", "Ping failed against server"},
      {"gopher://127.0.0.1:1/", "Ping failed against server"},
      {"dict://127.0.0.1:1/", "Ping failed against server"},
      {"telnet://127.0.0.1:1", "Ping failed against server"},
      {std::string(1, '\x01'), "Ping failed against server"},
      {std::string(300, '/'), "Ping failed against server"},
  };
  for (const auto &c : cases) {
    double took = seconds_of([&] { EXPECT_EQ(velkor_internet_run(c.url.c_str()), -1); });
    // The cut keeps the 10000-character URL from flooding a failure message.
    EXPECT_STREQ(velkor_last_error(), c.error) << c.url.substr(0, 60);
    EXPECT_LT(took, 5.0 * slowdown()) << c.url.substr(0, 60);
  }
  EXPECT_EQ(velkor_internet_run(nullptr), -1);
  EXPECT_STREQ(velkor_last_error(), "Invalid or empty base_url");
}

TEST_F(LibraryTest, IPv6LiteralIsRefusedWithoutALookup) {
  EXPECT_EQ(velkor_ping("::1", 5203, 1), -1.0);
  EXPECT_STREQ(velkor_last_error(), "No pings succeeded");
}

// Host names that would be looked up by the machine's resolver: run only in
// a network namespace of their own (see tests/CMakeLists.txt), where no
// query can leave the machine.
bool network_isolated() {
  if (!std::getenv("VELKOR_NET_ISOLATED")) return false;
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  // The header lines of /proc/net/dev hold no colon and are skipped. An unreadable file leaves the
  // count at 0, which the final comparison also treats as not isolated.
  while (std::getline(dev, line)) {
    if (line.find(':') == std::string::npos) continue;
    if (line.find("lo:") == std::string::npos) return false;
    ++interfaces;
  }
  return interfaces == 1;
}

TEST_F(LibraryTest, IsolatedHostileHostNames) {
  if (!network_isolated()) GTEST_SKIP() << "runs only inside its own network namespace";
  const std::string names[] = {
      "", std::string(10000, 'a'), "\xFF\xFE", "host with spaces", "a..b", "-flag",
      "name.invalid", std::string(300, '.'), "127.0.0.1:80", "256.256.256.256",
  };
  for (const auto &host : names) {
    double took = seconds_of([&] {
      EXPECT_EQ(velkor_ping(host.c_str(), 5203, 1), -1.0);
      EXPECT_STREQ(velkor_last_error(), "No pings succeeded");
      EXPECT_EQ(velkor_download(host.c_str(), 5203, 100), -1.0);
      EXPECT_STREQ(velkor_last_error(), "Connect to host failed");
      EXPECT_EQ(velkor_run_all(host.c_str(), 5203, 100), -1);
      EXPECT_STREQ(velkor_last_error(), "All tests failed");
    });
    EXPECT_LT(took, 30.0 * slowdown()) << host.substr(0, 40);
  }
  EXPECT_EQ(velkor_internet_run("http://name.invalid"), -1);
  EXPECT_STREQ(velkor_last_error(), "Ping failed against server");
}

// A name server that takes the question and never answers: the lookup is
// the name's fault, told in the time the message gives, not in the
// resolver's own time-outs after it.
TEST_F(LibraryTest, IsolatedSilentResolver) {
  if (!network_isolated() || !std::getenv("VELKOR_SILENT_RESOLVER")) {
    GTEST_SKIP() << "runs only in a namespace whose resolver is 127.0.0.1";
  }
  // The socket is bound but never read, so queries queue in the kernel. Without it the closed port
  // would be refused at once and the lookup would fail early instead of timing out. It must stay
  // open until the call returns.
  unique_fd resolver(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(resolver.get(), reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  const double took =
      seconds_of([] { EXPECT_EQ(velkor_check_internet("http://silent.example:8080"), -1); });
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_RESOLVE) << velkor_last_error();
  // The text stops after "500" so that 5000 to 5009 milliseconds match, for instance 5001.
  EXPECT_NE(std::strstr(velkor_last_error(), "Resolving timed out after 500"), nullptr)
      << velkor_last_error();
  EXPECT_LT(took, 7.5) << velkor_last_error();
}

}  // namespace
