// One measurement through the C entry: each way a run fails comes back as
// its code and its text, with no figure for what was not measured; a
// complete run carries its figures and the probes'.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "internal.h"
#include "nginx_fixture.h"
#include "velkor.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using detail::unique_fd;
using test::fake_server;

const char *const kHost = "127.0.0.1";

class MeasureTest : public test::LibraryTest {};

// The LAN test against 127.0.0.1:port with the defaults but for these.
velkor_options lan_options(int port, int duration_ms, bool probes = true) {
  velkor_options o;
  velkor_options_init(&o);
  o.host = kHost;
  o.port = port;
  o.duration_ms = duration_ms;
  o.probes = probes ? 1 : 0;
  return o;
}

// Whether the result's text holds text.
bool result_says(const std::string &text) {
  return std::string(velkor_measure_json()).find(text) != std::string::npos;
}

// A LAN peer that answers the ping exchange, and ends a download after
// 300 ms of data: a server that ended early.
fake_server ends_downloads_early() {
  return fake_server([](unique_fd fd) {
    char cmd = 0;
    if (recv(fd.get(), &cmd, 1, 0) != 1) return unique_fd();
    if (cmd == 'P') {
      send(fd.get(), "P", 1, MSG_NOSIGNAL);
    } else if (cmd == 'D') {
      std::string block(detail::kBlockSize, static_cast<char>(detail::kDownloadFill));
      const auto until = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < until &&
             send(fd.get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      }
    }
    return unique_fd();  // closed here
  });
}

// An HTTP peer whose every answer is 200 with an empty body.
fake_server answers_empty() {
  return fake_server([](unique_fd fd) {
    timeval tv{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd.get(), &c, 1, 0) == 1) head += c;
    static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    test::send_all(fd.get(), ok.data(), ok.size());
    return unique_fd();
  });
}

// A port that takes the connection and never says a word.
fake_server holds_silent() {
  return fake_server([](unique_fd fd) { return fd; });
}

TEST_F(MeasureTest, EachFailureHasItsCode) {
  test::nginx_server web(true);
  ASSERT_TRUE(web.running()) << web.why();
  fake_server early = ends_downloads_early();
  fake_server empty = answers_empty();
  fake_server silent = holds_silent();
  const int lan = test::start_lan_server();
  const std::string wrong = "http://127.0.0.1:" + std::to_string(lan);
  const std::string missing = web.base_url() + "/nope";
  const std::string empty_url = "http://127.0.0.1:" + std::to_string(empty.port());
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_port());
  const std::string tls = web.tls_base_url();
  struct {
    const char *name;
    const char *url;
    int port;  // LAN, with url null
    const char *only;
    int code;
    const char *says;
  } cases[] = {
      {"a LAN server taken for a web server", wrong.c_str(), 0, nullptr, VELKOR_E_TRANSFER, wrong.c_str()},
      {"a web server that answers 404", missing.c_str(), 0, nullptr, VELKOR_E_NOT_SERVER, "404 Not Found"},
      {"an empty garbage", empty_url.c_str(), 0, nullptr, VELKOR_E_NOT_SERVER, "empty body"},
      {"a self-signed certificate", tls.c_str(), 0, nullptr, VELKOR_E_TLS, "certificate"},
      {"nothing listens", refused.c_str(), 0, nullptr, VELKOR_E_CONNECT, "ouldn't connect"},
      {"a frozen peer", nullptr, silent.port(), nullptr, VELKOR_E_SILENT, "did not answer the ping"},
      {"a server that ended early", nullptr, early.port(), "download", VELKOR_E_ENDED_EARLY,
       "the server ended the download after"},
      {"no test at all", nullptr, 0, nullptr, VELKOR_E_INVALID, "one of the two"},
      {"a transfer that is no step", nullptr, lan, "sideways", VELKOR_E_INVALID, "sideways"},
      {"a query in the base URL", "http://h/x?y", 0, nullptr, VELKOR_E_INVALID, "no query"},
  };
  for (const auto &c : cases) {
    velkor_options o;
    velkor_options_init(&o);
    o.url = c.url;
    o.host = c.url || c.port == 0 ? nullptr : kHost;
    o.port = c.port;
    o.duration_ms = 1000;
    o.only = c.only;
    o.probes = 0;
    EXPECT_EQ(velkor_measure(&o, nullptr, nullptr), -1) << c.name;
    EXPECT_EQ(velkor_last_error_code(), c.code)
        << c.name << ": " << velkor_error_name(velkor_last_error_code()) << " " << velkor_last_error();
    EXPECT_NE(std::strstr(velkor_last_error(), c.says), nullptr) << c.name << ": " << velkor_last_error();
    EXPECT_TRUE(result_says(std::string("\"error_code\":\"") + velkor_error_name(c.code) + "\""))
        << c.name << ": " << velkor_measure_json();
    // a refused run has no figure, whatever the record held
    EXPECT_TRUE(result_says("\"ping_ms\":null") || c.code == VELKOR_E_ENDED_EARLY) << c.name;
  }
}

TEST_F(MeasureTest, TheLibraryNamesWhyItsServerCouldNotStart) {
  const int lan = test::start_lan_server();
  velkor_stop_server();
  unique_fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(lan));
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  EXPECT_EQ(velkor_start_server(lan), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_PORT_IN_USE);
  EXPECT_STREQ(velkor_last_error(), "Server failed to bind or listen");
  if (geteuid() != 0) {
    EXPECT_EQ(velkor_start_server(1), -1);
    EXPECT_EQ(velkor_last_error_code(), VELKOR_E_PERMISSION);
  }
  EXPECT_STREQ(velkor_error_name(VELKOR_E_BUSY), "VELKOR_E_BUSY");
  EXPECT_STREQ(velkor_error_name(999), "");
}

// One measurement at a time: the record, the cancel flag and the progress
// slot are the process's. A second call while one runs is refused at once
// and leaves the first to finish as it would.
TEST_F(MeasureTest, ASecondMeasurementWhileOneRunsIsBusy) {
  velkor_options o = lan_options(test::start_lan_server(), 500, false);
  std::atomic<int> first_rc{1};
  std::thread first([&] { first_rc = velkor_measure(&o, nullptr, nullptr); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(velkor_measure(&o, nullptr, nullptr), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_BUSY);
  first.join();
  EXPECT_EQ(first_rc.load(), 0);
  EXPECT_TRUE(result_says("\"phase\":\"complete\"")) << velkor_measure_json();
}

// What a progress callback hears, on the run's thread, with the caller's pointer.
struct heard {
  std::string phases;
  std::thread::id thread;
  bool other_thread = false;
};

void hear(const char *phase, int percent, double, void *user) {
  auto *h = static_cast<heard *>(user);
  if (std::this_thread::get_id() != h->thread) h->other_thread = true;
  if (percent == 0 && h->phases.find(phase) == std::string::npos) h->phases += std::string(phase) + " ";
}

TEST_F(MeasureTest, ALoadedLanRunCarriesItsFiguresAndTheProbes) {
  velkor_options o = lan_options(test::start_lan_server(), 500);
  heard h{"", std::this_thread::get_id(), false};
  ASSERT_EQ(velkor_measure(&o, hear, &h), 0) << velkor_last_error();
  EXPECT_EQ(h.phases, "check ping download upload ");
  EXPECT_FALSE(h.other_thread);
  const std::string result = velkor_measure_json();
  EXPECT_EQ(result.rfind("{\"schema\":1,\"test\":\"lan\",\"ping_ms\":", 0), 0u) << result;
  for (const char *member : {"\"phase\":\"complete\"", "\"jitter_ms\":null", "\"loaded\":{\"idle\":",
                             "\"rpm\":"}) {
    EXPECT_NE(result.find(member), std::string::npos) << member << " in " << result;
  }
  EXPECT_EQ(result.find("\"error"), std::string::npos) << result;
  EXPECT_EQ(velkor_last_error_code(), VELKOR_OK);
}

// A cancel from another thread stops a run in each of its steps: the check,
// the quiet path and ping, and each transfer.
TEST_F(MeasureTest, ACancelStopsEachStep) {
  fake_server silent = holds_silent();
  const int lan = test::start_lan_server();
  struct {
    const char *name;
    int port;
    std::chrono::milliseconds after;
  } cases[] = {
      {"in the check", silent.port(), 300ms},
      {"in the idle probes", lan, 300ms},
      {"in the download", lan, 1800ms},
      {"in the upload", lan, 3500ms},
  };
  for (const auto &c : cases) {
    velkor_options o = lan_options(c.port, 1500);
    const double took = test::seconds_of([&] {
      test::delayed_cancel cancel(c.after);
      EXPECT_EQ(velkor_measure(&o, nullptr, nullptr), -1) << c.name;
    });
    EXPECT_EQ(velkor_last_error_code(), VELKOR_E_CANCELLED) << c.name << ": " << velkor_last_error();
    EXPECT_LT(took, std::chrono::duration<double>(c.after).count() + 3 * test::slowdown()) << c.name;
  }
}

// The same for the internet test, against nginx: the check and the quiet
// path, the ping, the download and the upload.
TEST_F(MeasureTest, ACancelStopsEachInternetStep) {
  test::nginx_server web;
  ASSERT_TRUE(web.running()) << web.why();
  const std::string url = web.base_url();
  for (auto after : {100ms, 1500ms, 3000ms, 6000ms}) {
    velkor_options o;
    velkor_options_init(&o);
    o.url = url.c_str();
    const double took = test::seconds_of([&] {
      test::delayed_cancel cancel(after);
      EXPECT_EQ(velkor_measure(&o, nullptr, nullptr), -1) << after.count() << " ms";
    });
    EXPECT_EQ(velkor_last_error_code(), VELKOR_E_CANCELLED)
        << after.count() << " ms: " << velkor_last_error();
    EXPECT_LT(took, std::chrono::duration<double>(after).count() + 3 * test::slowdown())
        << after.count() << " ms";
    EXPECT_TRUE(result_says("\"error_code\":\"VELKOR_E_CANCELLED\"")) << velkor_measure_json();
  }
}

}  // namespace
}  // namespace velkor
