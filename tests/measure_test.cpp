// One measurement through the C entry: each way a run fails comes back as
// its code and its text, with no figure for what was not measured; a
// complete run carries its figures and the probes'.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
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

// A scripted LAN peer: it answers the ping exchange, streams a download
// for download_for (until the client goes, for none), and holds an upload
// unread when told to.
fake_server lan_peer(std::optional<std::chrono::milliseconds> download_for, bool hold_uploads) {
  return fake_server([=](unique_fd fd) {
    char cmd = 0;
    if (recv(fd.get(), &cmd, 1, 0) != 1) return unique_fd();
    if (cmd == 'P') {
      send(fd.get(), "P", 1, MSG_NOSIGNAL);
    } else if (cmd == 'D') {
      std::string block(detail::kBlockSize, static_cast<char>(detail::kDownloadFill));
      const auto until = std::chrono::steady_clock::now() + download_for.value_or(1h);
      while (std::chrono::steady_clock::now() < until &&
             send(fd.get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      }
    } else if (cmd == 'U' && hold_uploads) {
      return fd;  // held, never read
    }
    return unique_fd();  // closed here
  });
}

// A server that ends a download after 300 ms of data.
fake_server ends_downloads_early() { return lan_peer(300ms, false); }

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
  test::silent_listener drops_syns;
  const std::string no_handshake = "http://127.0.0.1:" + std::to_string(drops_syns.port());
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
      // what libcurl would be handed is refused before any traffic
      {"a file URL", "file:///etc/passwd", 0, nullptr, VELKOR_E_INVALID, "only HTTP and HTTPS"},
      {"an FTP URL", "ftp://127.0.0.1/", 0, nullptr, VELKOR_E_INVALID, "only HTTP and HTTPS"},
      {"a gopher URL", "gopher://127.0.0.1/", 0, nullptr, VELKOR_E_INVALID, "only HTTP and HTTPS"},
      {"a line feed in the URL", "http://127.0.0.1/a\nb", 0, nullptr, VELKOR_E_INVALID,
       "control character"},
      {"a carriage return in the URL", "http://127.0.0.1/\r", 0, nullptr, VELKOR_E_INVALID,
       "control character"},
      {"a port past 65535", "http://127.0.0.1:99999", 0, nullptr, VELKOR_E_INVALID, "Port number"},
      {"a bracket left open", "http://[::1", 0, nullptr, VELKOR_E_INVALID, "IPv6"},
      {"SYNs dropped", no_handshake.c_str(), 0, nullptr, VELKOR_E_CONNECT, "onnect"},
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

TEST_F(MeasureTest, TheResponsivenessTestsOptionsAreRefusedWithTheirCause) {
  const int lan = test::start_lan_server();
  struct {
    const char *name;
    const char *test;
    const char *url;
    const char *directions;
    int max_ms;
    const char *says;
  } cases[] = {
      {"a test that is none", "latency", "http://127.0.0.1/", nullptr, 0, "\"latency\""},
      {"a LAN server", "responsiveness", nullptr, nullptr, 0, "takes a URL"},
      {"a direction that is none", "responsiveness", "http://127.0.0.1/", "sideways", 0, "sideways"},
      {"a bound below 0", "responsiveness", "http://127.0.0.1/", nullptr, -1, "not -1"},
      {"a URL with a query", "responsiveness", "http://127.0.0.1/?a", nullptr, 0, "no query"},
      {"directions for the speed test", nullptr, "http://127.0.0.1/", "upload", 0, "duration_ms"},
      {"a bound for the speed test", "speed", nullptr, nullptr, 5000, "duration_ms"},
  };
  for (const auto &c : cases) {
    velkor_options o;
    velkor_options_init(&o);
    o.test = c.test;
    o.url = c.url;
    o.host = c.url ? nullptr : kHost;
    o.port = c.url ? 0 : lan;
    o.directions = c.directions;
    o.max_ms = c.max_ms;
    EXPECT_EQ(velkor_measure(&o, nullptr, nullptr), -1) << c.name;
    EXPECT_EQ(velkor_last_error_code(), VELKOR_E_INVALID) << c.name << ": " << velkor_last_error();
    EXPECT_NE(std::strstr(velkor_last_error(), c.says), nullptr) << c.name << ": " << velkor_last_error();
  }
}

TEST_F(MeasureTest, SeveralServersAndAFamilyAreTheInternetTestsAndRefusedWithTheirCause) {
  const int lan = test::start_lan_server();
  const char *const two[] = {"http://127.0.0.1:1/", "http://127.0.0.1:2/", nullptr};
  const char *const none[] = {nullptr};
  const char *const bad[] = {"http://127.0.0.1:1/", "ftp://127.0.0.1/", nullptr};
  struct {
    const char *name;
    const char *url;
    const char *const *urls;
    const char *family;
    bool lan;
    const char *says;
  } cases[] = {
      {"a url and urls", "http://127.0.0.1/", two, nullptr, false, "url or urls, not both"},
      {"urls naming none", nullptr, none, nullptr, false, "names no server"},
      {"a candidate the test cannot take", nullptr, bad, nullptr, false, "only HTTP and HTTPS"},
      {"a family that is none", "http://127.0.0.1/", nullptr, "5", false, "not \"5\""},
      {"a family for the LAN test", nullptr, nullptr, "6", true, "internet speed test's"},
  };
  for (const auto &c : cases) {
    velkor_options o;
    velkor_options_init(&o);
    o.url = c.url;
    o.urls = c.urls;
    o.family = c.family;
    o.host = c.lan ? kHost : nullptr;
    o.port = c.lan ? lan : 0;
    EXPECT_EQ(velkor_measure(&o, nullptr, nullptr), -1) << c.name;
    EXPECT_EQ(velkor_last_error_code(), VELKOR_E_INVALID) << c.name << ": " << velkor_last_error();
    EXPECT_NE(std::strstr(velkor_last_error(), c.says), nullptr) << c.name << ": " << velkor_last_error();
  }
  // an older caller's size leaves them unread
  velkor_options old;
  velkor_options_init(&old);
  old.size = offsetof(velkor_options, urls);
  old.host = kHost;
  old.port = lan;
  old.only = "ping";
  old.urls = two;  // beyond its size: never read
  EXPECT_EQ(velkor_measure(&old, nullptr, nullptr), 0) << velkor_last_error();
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
  EXPECT_EQ(h.phases, "check quiet ping download upload ");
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


// Every refusal writes its own result: the kind asked for, what it was
// asked of, and no figure; the one before it is gone.
TEST_F(MeasureTest, ARefusalWritesItsOwnResult) {
  velkor_options o = lan_options(test::start_lan_server(), 300, false);
  ASSERT_EQ(velkor_measure(&o, nullptr, nullptr), 0) << velkor_last_error();
  EXPECT_EQ(velkor_measure(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_INVALID);
  EXPECT_TRUE(result_says("\"test\":null,\"error\":\"no options\"")) << velkor_measure_json();
  EXPECT_TRUE(result_says("\"ping_ms\":null")) << velkor_measure_json();

  test::nginx_server web;
  ASSERT_TRUE(web.running()) << web.why();
  const std::string missing = web.base_url() + "/nope";
  velkor_options i;
  velkor_options_init(&i);
  i.url = missing.c_str();
  EXPECT_EQ(velkor_measure(&i, nullptr, nullptr), -1);
  EXPECT_TRUE(result_says("\"test\":\"internet\"")) << velkor_measure_json();
  EXPECT_TRUE(result_says("\"server\":\"" + missing + "\"")) << velkor_measure_json();

  // a structure nobody filled: its size says so
  velkor_options zeroed;
  std::memset(&zeroed, 0, sizeof zeroed);
  zeroed.url = missing.c_str();
  EXPECT_EQ(velkor_measure(&zeroed, nullptr, nullptr), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_INVALID);
  EXPECT_NE(std::strstr(velkor_last_error(), "velkor_options_init()"), nullptr) << velkor_last_error();
}

// A member left at 0 is its default, normalised where the call enters; a
// step alone has no figure for the steps it did not run.
TEST_F(MeasureTest, ZeroMeansTheDefaultAndNoStepRunsTwice) {
  const int lan = test::start_lan_server();
  velkor_options o = lan_options(lan, 0, false);
  ASSERT_EQ(velkor_measure(&o, nullptr, nullptr), 0) << velkor_last_error();
  EXPECT_TRUE(result_says("\"duration_ms\":2000,")) << velkor_measure_json();
  EXPECT_TRUE(result_says("\"phase\":\"complete\"")) << velkor_measure_json();
  o.only = "download";
  o.duration_ms = 300;
  ASSERT_EQ(velkor_measure(&o, nullptr, nullptr), 0) << velkor_last_error();
  for (const char *member : {"\"ping_ms\":null", "\"upload_mbps\":null", "\"jitter_ms\":null",
                             "\"duration_ms\":300", "\"phase\":\"download\""}) {
    EXPECT_TRUE(result_says(member)) << member << " in " << velkor_measure_json();
  }
  o.only = "ping";
  o.pings = 2;
  ASSERT_EQ(velkor_measure(&o, nullptr, nullptr), 0) << velkor_last_error();
  EXPECT_TRUE(result_says("\"download_mbps\":null")) << velkor_measure_json();
  o.duration_ms = -5;
  EXPECT_EQ(velkor_measure(&o, nullptr, nullptr), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_INVALID);
}

// The checks take what the measurement takes, and honour a cancel.
TEST_F(MeasureTest, TheChecksTakeTheMeasurementsRulesAndItsCancel) {
  EXPECT_EQ(velkor_check_lan("", 5203), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_INVALID);
  EXPECT_EQ(velkor_check_internet("ftp://127.0.0.1/"), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_INVALID);
  test::silent_listener drops_syns;
  const std::string no_handshake = "http://127.0.0.1:" + std::to_string(drops_syns.port());
  EXPECT_EQ(velkor_check_internet(no_handshake.c_str()), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_CONNECT) << velkor_last_error();

  fake_server frozen = holds_silent();
  const std::string url = "http://127.0.0.1:" + std::to_string(frozen.port());
  const double took = test::seconds_of([&] {
    test::delayed_cancel cancel(500ms);
    EXPECT_EQ(velkor_check_internet(url.c_str()), -1);
  });
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_CANCELLED) << velkor_last_error();
  EXPECT_LT(took, 3 * test::slowdown());
}

// A call's code and text are its own thread's: another thread's calls,
// failing or refused as busy, neither set nor clear them.
TEST_F(MeasureTest, ACallsCodeIsItsOwnThreads) {
  const int lan = test::start_lan_server();
  const int refused = test::unused_port();
  std::atomic<bool> done{false};
  std::atomic<int> wrong_b{0}, busy{0}, wrong_a{0};
  std::thread b([&] {
    while (!done.load()) {
      if (velkor_check_lan(kHost, refused) != -1 || velkor_last_error_code() != VELKOR_E_CONNECT) {
        ++wrong_b;
      }
      velkor_options o = lan_options(lan, 100, false);
      if (velkor_measure(&o, nullptr, nullptr) == -1 && velkor_last_error_code() == VELKOR_E_BUSY) {
        ++busy;
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    velkor_options o = lan_options(lan, 200, false);
    const int rc = velkor_measure(&o, nullptr, nullptr);
    // a run B's attempt found busy is still this thread's complete run
    if (rc == 0 && velkor_last_error_code() != VELKOR_OK) ++wrong_a;
  }
  done = true;
  b.join();
  EXPECT_EQ(wrong_b.load(), 0);
  EXPECT_EQ(wrong_a.load(), 0);
  EXPECT_GT(busy.load(), 0) << "the threads never met";
}

// A cleanup during a run cancels it and waits for it: the run ends as
// cancelled, never with a verdict of the transfers cleanup cut.
TEST_F(MeasureTest, ACleanupDuringARunCancelsItAndWaits) {
  test::nginx_server web;
  ASSERT_TRUE(web.running()) << web.why();
  const std::string url = web.base_url();
  for (auto after : {1500ms, 4000ms}) {
    velkor_options o;
    velkor_options_init(&o);
    o.url = url.c_str();
    o.probes = 0;
    std::atomic<bool> returned{false};
    int rc = 0, code = 0;
    std::thread run([&] {
      rc = velkor_measure(&o, nullptr, nullptr);
      code = velkor_last_error_code();
      returned = true;
    });
    std::this_thread::sleep_for(after);
    const double took = test::seconds_of([] { velkor_cleanup(); });
    // the run's call has returned; its thread is about to say so
    EXPECT_TRUE(test::wait_until([&] { return returned.load(); }, 500ms))
        << "cleanup returned before the run";
    run.join();
    EXPECT_EQ(rc, -1) << after.count();
    EXPECT_EQ(code, VELKOR_E_CANCELLED) << after.count() << " ms: " << velkor_measure_json();
    EXPECT_LT(took, 3 * test::slowdown());
  }
}

// What a callback hears, and how long it takes to hear it.
struct listener {
  std::chrono::milliseconds each{0};
  std::map<std::string, int> events;
  bool completed = false;
};

void listen(const char *phase, int, double, void *user) {
  auto *l = static_cast<listener *>(user);
  ++l->events[phase];
  if (std::strcmp(phase, "complete") == 0) l->completed = true;
  std::this_thread::sleep_for(l->each);
}

velkor_options internet_options(const std::string &url) {
  velkor_options o;
  velkor_options_init(&o);
  o.url = url.c_str();
  o.probes = 0;
  return o;
}

double number_in_result(const char *member) {
  const std::string json = velkor_measure_json();
  const std::string key = std::string("\"") + member + "\":";
  const std::size_t at = json.find(key);
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size());
}

// The transfers and the phases' clock never wait on the host's callback:
// one that takes half a second an event stretches no phase and slows no
// transfer; it hears fewer events, the latest of each.
TEST_F(MeasureTest, ASlowCallbackHoldsNoTransfer) {
  test::nginx_server web;
  ASSERT_TRUE(web.running()) << web.why();
  const std::string url = web.base_url();
  velkor_options o = internet_options(url);
  ASSERT_EQ(velkor_measure(&o, nullptr, nullptr), 0) << velkor_last_error();
  const double unhindered = number_in_result("download_mbps");
  listener slow{500ms, {}, false};
  ASSERT_EQ(velkor_measure(&o, listen, &slow), 0) << velkor_last_error();
  EXPECT_TRUE(slow.completed);
  EXPECT_LT(number_in_result("duration_ms"), 6800) << velkor_measure_json();
  EXPECT_GT(number_in_result("download_mbps"), 0.3 * unhindered) << velkor_measure_json();
  EXPECT_GT(slow.events["download"], 0);
}

// A measurement's progress is its own: the document's tick slot, changed
// from another thread, neither hears it nor cuts it off.
TEST_F(MeasureTest, TheTickSlotIsNotTheMeasurements) {
  test::nginx_server web;
  ASSERT_TRUE(web.running()) << web.why();
  const std::string url = web.base_url();
  velkor_options o = internet_options(url);
  static std::atomic<int> ticks{0};
  ticks = 0;
  std::thread meddler([] {
    std::this_thread::sleep_for(300ms);
    velkor_set_tick([](const char *, int, double) { ++ticks; });
    std::this_thread::sleep_for(1200ms);
    velkor_set_tick(nullptr);
  });
  listener heard;
  EXPECT_EQ(velkor_measure(&o, listen, &heard), 0) << velkor_last_error();
  meddler.join();
  EXPECT_EQ(ticks.load(), 0);
  EXPECT_GE(heard.events["download"], 15);
  EXPECT_GE(heard.events["upload"], 15);
  EXPECT_EQ(heard.events["complete"], 1);
}

// A server that serves downloads, then takes an upload and never reads
// it: the upload stalls.
fake_server freezes_in_uploads() { return lan_peer(std::nullopt, true); }

// A LAN run hears each step and the transfers' progress; one that stalled
// hears no "complete", and its latency under load comes only from the
// transfer that completed.
TEST_F(MeasureTest, ALanRunsEventsAndAStalledUploadsFigures) {
  listener healthy;
  velkor_options o = lan_options(test::start_lan_server(), 1000, false);
  ASSERT_EQ(velkor_measure(&o, listen, &healthy), 0) << velkor_last_error();
  for (const char *phase : {"check", "quiet", "ping", "download", "upload"}) {
    EXPECT_GT(healthy.events[phase], 0) << phase;
  }
  EXPECT_GT(healthy.events["download"], 3) << "progress during the transfer";
  EXPECT_TRUE(healthy.completed);

  fake_server frozen = freezes_in_uploads();
  listener stalled;
  velkor_options f = lan_options(frozen.port(), 1000, true);
  EXPECT_EQ(velkor_measure(&f, listen, &stalled), -1);
  EXPECT_EQ(velkor_last_error_code(), VELKOR_E_STALLED) << velkor_last_error();
  EXPECT_FALSE(stalled.completed);
  const std::string result = velkor_measure_json();
  EXPECT_TRUE(result_says("\"upload_mbps\":null")) << result;
  EXPECT_NE(result.find("\"upload\":{\"median_ms\":null"), std::string::npos) << result;
  EXPECT_EQ(result.find("\"rpm\":null"), std::string::npos) << "the download's: " << result;
}

}  // namespace
}  // namespace velkor
