// The internet test against a real nginx and against scripted HTTP peers
// for the misbehaviour nginx will not show.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/internet.h"
#include "core/lan.h"
#include "fixtures.h"
#include "nginx_fixture.h"

using namespace std::chrono_literals;
using namespace velkor;
using velkor::detail::unique_fd;
using velkor::test::fake_server;
using velkor::test::LibraryTest;
using velkor::test::nginx_server;
using velkor::test::record;
using velkor::test::snapshot;

namespace {

// Runs the internet test end to end and checks the record, the JSON snapshot, the progress events
// and, with nginx, the requests it logged. Events reach record_tick, which stores them in the
// shared g_log and then runs the current hook; tests use hooks to cancel, take snapshots or swap
// the callback mid-run. InternetTest empties that log before installing the callback and drops the
// hook afterwards. http_peer builds scripted servers that answer pings and leave the other
// requests to the test. BaseUrl and UploadCallback call the core functions directly, without a
// server.
struct event {
  std::string phase;
  int percent;
  double value;
};

// Progress events arrive through a plain function pointer, so they are
// gathered in one place; hooks let a test act from inside the callback.
struct event_log {
  // Guards both events and hook; readers take copies under it.
  std::mutex mutex;
  std::vector<event> events;
  std::function<void(const event &)> hook;
};
event_log g_log;

void record_tick(const char *phase, int percent, double value) {
  event e{phase, percent, value};
  // The hook is copied under the lock but called after its release. A hook that used events_of()
  // or on_event() would otherwise lock the same mutex twice and hang.
  std::function<void(const event &)> hook;
  {
    std::lock_guard lock(g_log.mutex);
    g_log.events.push_back(e);
    hook = g_log.hook;
  }
  if (hook) hook(e);
}

// Counts events once a test has swapped callbacks; other_tick runs no hook and stores nothing in
// g_log.
std::atomic<int> g_other_ticks{0};
void other_tick(const char *, int, double) { ++g_other_ticks; }

std::vector<event> events_of(const std::string &phase) {
  std::lock_guard lock(g_log.mutex);
  std::vector<event> out;
  for (const auto &e : g_log.events) {
    if (e.phase == phase) out.push_back(e);
  }
  return out;
}

std::vector<event> all_events() {
  std::lock_guard lock(g_log.mutex);
  return g_log.events;
}

class InternetTest : public LibraryTest {
 protected:
  // The log is emptied before record_tick is installed, so a test sees its own events alone.
  void SetUp() override {
    LibraryTest::SetUp();
    {
      std::lock_guard lock(g_log.mutex);
      g_log.events.clear();
      g_log.hook = nullptr;
    }
    velkor_set_tick(record_tick);
  }
  // Hooks often capture the test body's locals by reference, and those are gone by now, so the
  // hook is dropped before the base class tears the library down.
  void TearDown() override {
    {
      std::lock_guard lock(g_log.mutex);
      g_log.hook = nullptr;
    }
    LibraryTest::TearDown();
  }

  // Starts nginx; one that will not start fails the test, saying why.
  std::unique_ptr<nginx_server> start_nginx(bool tls = false) {
    // ADD_FAILURE does not leave the function, and a stopped server is still returned. Callers
    // therefore assert running() before they use its URL.
    auto server = std::make_unique<nginx_server>(tls);
    if (!server->running()) ADD_FAILURE() << server->why();
    return server;
  }

  // Replaces the previous hook; nullptr leaves none, which record_tick checks for.
  void on_event(std::function<void(const event &)> hook) {
    std::lock_guard lock(g_log.mutex);
    g_log.hook = std::move(hook);
  }
};

// Reads one request's head; false when the peer went away first.
bool read_request_head(int fd, std::string *head) {
  // Reading one byte at a time stops exactly after the blank line, so body bytes stay in the
  // socket. The upload test depends on this when it counts what is still waiting there.
  char c;
  while (head->find("\r\n\r\n") == std::string::npos) {
    // End of stream, an error and the receive timeout set by http_peer all end here.
    if (recv(fd, &c, 1, 0) != 1) return false;
    *head += c;
  }
  return true;
}

// An HTTP peer that answers pings ("GET /empty?...") properly and treats
// every other request as the script says.
fake_server http_peer(std::function<unique_fd(unique_fd, const std::string &)> other) {
  // The script is captured by value because the returned server outlives this call. Returning an
  // empty unique_fd lets the connection close as the handler ends, while returning fd passes
  // ownership to the fake_server.
  return fake_server([other](unique_fd fd) {
    // A client that connects and sends nothing holds the handler for at most five seconds per
    // read.
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    if (!read_request_head(fd.get(), &head)) return unique_fd();
    if (head.rfind("GET /empty?t=", 0) == 0) {
      // One request is read per connection, so the answer announces the close and the client opens
      // a new connection for its next ping.
      static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      test::send_all(fd.get(), ok.data(), ok.size());
      return unique_fd();
    }
    return other(std::move(fd), head);
  });
}

TEST(BaseUrl, Normalisation) {
  // Padding to 254 bytes puts the first two-byte é at bytes 255 and 256. A plain cut at 255 would
  // keep its lead byte alone, so the expected result stops at 254.
  const std::string accents = [] {
    std::string s = "http://h/";
    while (s.size() < 254) s += "a";
    return s + "\xC3\xA9\xC3\xA9";  // é straddles the 255-byte cut
  }();
  // The row with 254 x's and "//yy" fixes the order of steps: the cut at 255 leaves one slash at
  // the end, and stripping that gives 254 bytes. Stripping first would find "yy" at the end and
  // leave the slash in place.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://h", "http://h"},
      {"http://h/", "http://h"},
      {"http://h///", "http://h"},
      {"///", ""},
      {"http://h/a/b/", "http://h/a/b"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(254, 'x') + "//" + "yy", std::string(254, 'x')},
      // a valid text is cut before a character that would be split
      {accents, accents.substr(0, 254)},
      // a text that is not UTF-8 is cut at 255 bytes, as it is
      {std::string(254, 'x') + "\xC3\xA9\xFF", std::string(254, 'x') + "\xC3"},
  };
  for (const auto &c : cases) {
    char base[core::internet::kBaseUrlSize];
    core::internet::normalize_base_url(c.in.c_str(), base);
    EXPECT_EQ(std::string(base), c.out) << c.in;
  }
}

TEST(UploadCallback, SlicesTheBodyAndAbortsOnCancel) {
  // The cancel flag is shared by the whole process, and this test has no fixture to reset it.
  detail::clear_cancel();
  // The three values are the bytes sent in this request, the body's size and the running total.
  core::internet::upload_stream s{0, 10485760, 0};
  // The room offered is 1 MiB, so the 65536 limit checked below must come from the callback
  // itself. The body then takes 10485760 / 65536 = 160 calls, and the next one returns 0.
  static char buffer[1 << 20];
  std::uint64_t body = 0;
  std::size_t largest = 0;
  for (;;) {
    std::size_t n = core::internet::read_upload_body(buffer, 1, sizeof buffer, &s);
    if (n == 0) break;
    largest = std::max(largest, n);
    body += n;
  }
  EXPECT_EQ(body, 10485760u);
  EXPECT_EQ(largest, 65536u) << "never more than one block per call";
  EXPECT_EQ(s.total, 10485760u);

  // a smaller room is filled exactly; a restarted request keeps the total
  s.sent = 0;
  EXPECT_EQ(core::internet::read_upload_body(buffer, 1, 1000, &s), 1000u);
  EXPECT_EQ(s.total, 10485760u + 1000u);
  velkor_cancel();
  // An abort must differ from 0, which libcurl would take for the normal end of the body.
  EXPECT_EQ(core::internet::read_upload_body(buffer, 1, 1000, &s), std::size_t{CURL_READFUNC_ABORT});
  // The flag is cleared again so that the cancellation does not reach a later test.
  detail::clear_cancel();
}

TEST_F(InternetTest, FullRunAgainstNginx) {
  auto nginx = start_nginx();
  ASSERT_TRUE(nginx->running());
  // The two extra slashes must be gone from the stored server text, which is compared with the
  // plain base URL below.
  ASSERT_EQ(velkor_internet_run((nginx->base_url() + "//").c_str()), 0) << velkor_last_error();

  auto r = record();
  EXPECT_STREQ(r.phase, "complete");
  EXPECT_EQ(std::string(r.server), nginx->base_url());
  EXPECT_GT(r.ping_ms, 0.0);
  EXPECT_GE(r.jitter_ms, 0.0);
  EXPECT_GT(r.download_mbps, 1.0);
  EXPECT_GT(r.upload_mbps, 1.0);
  // Download and upload take three seconds each, so 6000 ms is the floor; the allowance above it
  // grows with the machine's slowdown.
  EXPECT_GE(r.duration_ms, 6000);
  EXPECT_LT(r.duration_ms, 6000 + 1000 * test::slowdown());
  EXPECT_STREQ(velkor_last_error(), "");

  // the requests as nginx saw them
  auto requests = nginx->requests();
  std::set<std::string> ping_uris;
  int pings = 0, downloads = 0, uploads = 0;
  for (const auto &q : requests) {
    if (q.method == "GET" && q.uri.rfind("/empty?t=", 0) == 0) {
      // "/empty?t=" is nine characters long, so the rest starts with the attempt's index and an
      // underscore, such as "2_" for the third ping. Two characters are enough because ten
      // attempts give indexes 0 to 9.
      std::string stamp = q.uri.substr(9);
      EXPECT_EQ(stamp.substr(0, 2), std::to_string(pings) + "_") << q.uri;
      ping_uris.insert(q.uri);
      ++pings;
    } else if (q.method == "GET" && q.uri == "/garbage?ckSize=25") {
      ++downloads;
    } else if (q.method == "POST" && q.uri == "/empty") {
      EXPECT_EQ(q.content_length, 10485760);
      ++uploads;
    } else {
      ADD_FAILURE() << "unexpected request " << q.method << " " << q.uri;
    }
  }
  EXPECT_EQ(pings, 10);
  EXPECT_EQ(ping_uris.size(), 10u) << "every ping URL is distinct";
  EXPECT_GE(downloads, 4);
  // Each POST that sat out libcurl's one-second wait for "100 Continue"
  // would allow at most a few in three seconds on two streams.
  EXPECT_GE(uploads, 8);

  // progress: pings by attempt, phases rising to at most 100, complete last
  auto pings_seen = events_of("ping");
  ASSERT_EQ(pings_seen.size(), 10u);
  for (std::size_t i = 0; i < pings_seen.size(); ++i) {
    // The formula holds because all ten pings succeed here; a failed attempt would leave a gap in
    // the percents.
    EXPECT_EQ(pings_seen[i].percent, 10 * static_cast<int>(i + 1));
    EXPECT_GT(pings_seen[i].value, 0.0);
  }
  for (const char *phase : {"download", "upload"}) {
    auto seen = events_of(phase);
    ASSERT_GE(seen.size(), 5u) << phase;
    EXPECT_LE(seen.front().percent, 10) << phase << " starts near 3";
    EXPECT_GE(seen.back().percent, 90) << phase;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i].percent, seen[i - 1].percent) << phase;
      EXPECT_LE(seen[i].percent, 100) << phase;
    }
  }
  auto all = all_events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().phase, "complete");
  EXPECT_EQ(all.back().percent, 100);
  // Exact equality is meant: the event carries the very double that the record stores.
  EXPECT_EQ(all.back().value, r.upload_mbps);
  EXPECT_EQ(events_of("complete").size(), 1u);
}

TEST_F(InternetTest, InvalidBaseUrlChangesNothing) {
  // Comparing the whole snapshot shows that a refused argument is turned away before the record is
  // touched.
  const std::string before = snapshot();
  EXPECT_EQ(velkor_internet_run(nullptr), -1);
  EXPECT_STREQ(velkor_last_error(), "Invalid or empty base_url");
  EXPECT_EQ(velkor_internet_run(""), -1);
  EXPECT_STREQ(velkor_last_error(), "Invalid or empty base_url");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(InternetTest, UnreachableOrUnusableBaseUrls) {
  const int closed_port = test::unused_port();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);

  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("velkor-file-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "empty") << "";
  std::ofstream(dir / "garbage") << std::string(1 << 16, 'g');

  struct {
    std::string url;
    std::string server;
  } cases[] = {
      {"///", ""},
      {closed + "/", closed},
      // libcurl would read these files; only HTTP and HTTPS are spoken
      {"file://" + dir.string(), "file://" + dir.string()},
      {"ftp://127.0.0.1:" + std::to_string(closed_port), "ftp://127.0.0.1:" + std::to_string(closed_port)},
  };
  // A failed ping still leaves the normalised URL and the "ping" phase in the record, but no
  // duration. "///" shows that the invalid-argument check looks at the text as given, since its
  // normalised form is empty.
  for (const auto &c : cases) {
    EXPECT_EQ(velkor_internet_run(c.url.c_str()), -1) << c.url;
    EXPECT_STREQ(velkor_last_error(), "Ping failed against server") << c.url;
    auto r = record();
    EXPECT_EQ(std::string(r.server), c.server);
    EXPECT_STREQ(r.phase, "ping");
    EXPECT_EQ(r.duration_ms, 0);
  }
  // Failed attempts send no progress event.
  EXPECT_TRUE(events_of("ping").empty());
  fs::remove_all(dir);
}

TEST_F(InternetTest, ServerTextIsEscapedOrCutInTheSnapshot) {
  const int closed_port = test::unused_port();
  const std::string host = "http://127.0.0.1:" + std::to_string(closed_port);
  const std::string long_url = host + "/" + std::string(300, 'p');
  struct {
    std::string url;
    std::string in_snapshot;
  } cases[] = {
      {host + "/a\"b\x01", "\"server\":\"" + host + "/a\\\"b\\u0001\""},
      {long_url, "\"server\":\"" + long_url.substr(0, 255) + "\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(velkor_internet_run(c.url.c_str()), -1);
    EXPECT_NE(snapshot().find(c.in_snapshot), std::string::npos) << snapshot();
    EXPECT_NE(snapshot().find("\"phase\":\"ping\""), std::string::npos);
  }
}

TEST_F(InternetTest, NonUtf8BaseUrlFreezesTheSnapshotButRuns) {
  auto nginx = start_nginx();
  ASSERT_TRUE(nginx->running());
  const std::string before = snapshot();
  std::vector<std::string> seen;
  // Taking a snapshot at each event shows that the text stays frozen throughout the run, not just
  // at its end. The record itself still advances, because only its rendering fails on the bad
  // byte.
  on_event([&](const event &) { seen.push_back(snapshot()); });
  // an odd byte in the path, not in the host name
  std::string url = nginx->base_url() + "/\xFF";
  ASSERT_EQ(velkor_internet_run(url.c_str()), 0) << velkor_last_error();
  EXPECT_STREQ(record().phase, "complete");
  EXPECT_EQ(snapshot(), before);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(seen.empty());
  for (const auto &s : seen) EXPECT_EQ(s, before);
}

TEST_F(InternetTest, HttpErrorStatusesStillCount) {
  auto nginx = start_nginx();
  ASSERT_TRUE(nginx->running());
  // nothing is served below this path: every request gets a 404 page
  ASSERT_EQ(velkor_internet_run((nginx->base_url() + "/missing").c_str()), 0)
      << velkor_last_error();
  auto r = record();
  EXPECT_GT(r.ping_ms, 0.0);
  EXPECT_GT(r.download_mbps, 0.0) << "the bodies of the 404 answers are counted";
  EXPECT_EQ(events_of("ping").size(), 10u);
  for (const auto &q : nginx->requests()) EXPECT_EQ(q.status, 404) << q.uri;
}

TEST_F(InternetTest, TlsVerificationStaysOn) {
  auto nginx = start_nginx(true);
  ASSERT_TRUE(nginx->running());
  // The handshake fails at the first ping, so the error is the ordinary ping failure.
  EXPECT_EQ(velkor_internet_run(nginx->tls_base_url().c_str()), -1);
  EXPECT_STREQ(velkor_last_error(), "Ping failed against server");
  EXPECT_TRUE(nginx->requests().empty()) << "no request crosses an unverified connection";
}

TEST_F(InternetTest, TransfersThatNeverDeliverGiveZeroRates) {
  // The first script lets its unnamed descriptor close on return; the second hands it back, so the
  // client waits on a silent connection.
  struct {
    const char *name;
    std::function<unique_fd(unique_fd, const std::string &)> script;
  } cases[] = {
      {"closes every transfer at once", [](unique_fd, const std::string &) { return unique_fd(); }},
      {"stops answering after the pings", [](unique_fd fd, const std::string &) { return fd; }},
  };
  for (const auto &c : cases) {
    fake_server peer = http_peer(c.script);
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
    // Successful pings are enough for the run to return 0, even when the transfers move next to
    // nothing.
    ASSERT_EQ(velkor_internet_run(url.c_str()), 0) << c.name << ": " << velkor_last_error();
    auto r = record();
    EXPECT_STREQ(r.phase, "complete") << c.name;
    EXPECT_LT(r.download_mbps, 0.1) << c.name;
    // Connections that close at once must not shorten the phases: both still run their full three
    // seconds.
    EXPECT_GE(r.duration_ms, 6000) << c.name;
  }
}

TEST_F(InternetTest, UploadCountsWhatTheServerReceived) {
  // The server invites each body with "100 Continue" and then reads
  // nothing: what does not fit its receive buffers never arrives.
  std::mutex mutex;
  // Declared before the peer, so this list and the mutex outlive the handlers that use them.
  std::vector<unique_fd> stalled;
  fake_server peer = http_peer([&](unique_fd fd, const std::string &head) {
    if (head.rfind("POST /empty", 0) != 0) return fd;  // downloads get no answer
    static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    test::send_all(fd.get(), go_on.data(), go_on.size());
    std::lock_guard lock(mutex);
    // Keeping the descriptor open and unread holds the received bytes in the kernel, where
    // bytes_waiting() counts them after the run.
    stalled.push_back(std::move(fd));
    return unique_fd();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(velkor_internet_run(url.c_str()), 0) << velkor_last_error();

  std::lock_guard lock(mutex);
  ASSERT_EQ(stalled.size(), 2u) << "one connection per upload stream";
  double received = 0;
  for (const auto &fd : stalled) received += static_cast<double>(test::bytes_waiting(fd.get()));
  auto r = record();
  auto uploads = events_of("upload");
  ASSERT_FALSE(uploads.empty());
  // the upload phase's elapsed time: the whole duration less the download's
  const double upload_seconds = 3.0;
  // Turns the rate back into bytes: 8 Mbps over three seconds is 3000000 bytes.
  const double counted = r.upload_mbps * 1e6 / 8.0 * upload_seconds;
  // The slack is two percent plus 65536 bytes, the size of one upload block. Counting bytes that
  // merely sat in the client's send buffers would exceed it.
  EXPECT_LE(counted, received * 1.02 + 65536) << "counted " << counted << ", received " << received;
  EXPECT_GE(counted, received * 0.9) << "counted " << counted << ", received " << received;
  EXPECT_EQ(all_events().back().value, r.upload_mbps) << "the complete event carries it too";
}

TEST_F(InternetTest, SomePingsFailingLeaveTheirPercentsOut) {
  // answers attempts 0, 2 and 3; others are cut off without an answer
  std::atomic<int> n{0};
  fake_server peer([&](unique_fd fd) {
    std::string head;
    if (!read_request_head(fd.get(), &head)) return unique_fd();
    // Numbers the requests by arrival, one per connection, so i matches the ping attempt as long
    // as pings come one after another.
    int i = n++;
    if (head.rfind("GET /empty?t=", 0) == 0 && (i == 0 || i == 2 || i == 3)) {
      static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      test::send_all(fd.get(), ok.data(), ok.size());
    }
    return unique_fd();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
  // Only the pings matter here, so the run is cut short at the first download event and therefore
  // returns -1.
  on_event([](const event &e) {
    if (e.phase == "download") velkor_cancel();
  });
  EXPECT_EQ(velkor_internet_run(url.c_str()), -1);
  auto pings = events_of("ping");
  ASSERT_EQ(pings.size(), 3u);
  // A percent follows the attempt and not the number of successes: attempts 0, 2 and 3 give 10, 30
  // and 40.
  EXPECT_EQ(pings[0].percent, 10);
  EXPECT_EQ(pings[1].percent, 30);
  EXPECT_EQ(pings[2].percent, 40);
  auto r = record();
  // Failed attempts count in neither figure. Pings of 1, 4 and 2 ms would give a mean of 7 / 3 and
  // a jitter of (3 + 2) / 2 = 2.5, the third being compared with the one before it in the list.
  EXPECT_DOUBLE_EQ(r.ping_ms, (pings[0].value + pings[1].value + pings[2].value) / 3);
  EXPECT_DOUBLE_EQ(r.jitter_ms, (std::fabs(pings[1].value - pings[0].value) +
                                 std::fabs(pings[2].value - pings[1].value)) / 2);
}

TEST_F(InternetTest, CancellationInEachPhase) {
  auto nginx = start_nginx();
  ASSERT_TRUE(nginx->running());
  // A rate is stored when its phase completes, so only a cancellation during the upload leaves a
  // download rate behind.
  struct {
    const char *cancel_on;
    const char *phase_after;
    bool download_stored;
  } cases[] = {
      {"ping", "ping", false},
      {"download", "download", false},
      {"upload", "upload", true},
  };
  for (const auto &c : cases) {
    velkor_init();
    {
      std::lock_guard lock(g_log.mutex);
      // The count of events checked below must cover this round alone.
      g_log.events.clear();
    }
    std::string cancel_on = c.cancel_on;
    on_event([cancel_on](const event &e) {
      if (e.phase == cancel_on) velkor_cancel();
    });
    double took = test::seconds_of([&] {
      EXPECT_EQ(velkor_internet_run(nginx->base_url().c_str()), -1) << c.cancel_on;
    });
    EXPECT_STREQ(velkor_last_error(), "Cancelled by user") << c.cancel_on;
    auto r = record();
    EXPECT_STREQ(r.phase, c.phase_after) << c.cancel_on;
    EXPECT_EQ(r.download_mbps > 0.0, c.download_stored) << c.cancel_on;
    // This holds for the upload round too: a partial upload rate is not stored.
    EXPECT_EQ(r.upload_mbps, 0.0) << c.cancel_on;
    EXPECT_TRUE(events_of("complete").empty()) << c.cancel_on;
    EXPECT_EQ(events_of(c.cancel_on).size(), 1u) << c.cancel_on << ": stopped at the next check";
    // The limit has to leave room for the last round, which sits through the whole download before
    // its first upload event.
    EXPECT_LT(took, 8.0 * test::slowdown()) << c.cancel_on;
  }
}

TEST_F(InternetTest, CallbackMayCallBackIntoTheLibrary) {
  auto nginx = start_nginx();
  ASSERT_TRUE(nginx->running());
  g_other_ticks = 0;
  std::vector<std::string> snapshots;
  on_event([&](const event &e) {
    // The text is copied into a std::string at once, so later changes to the library's snapshot do
    // not alter it.
    snapshots.push_back(velkor_result_json());
    if (e.phase == "download") velkor_set_tick(other_tick);  // takes effect at the next event
  });
  ASSERT_EQ(velkor_internet_run(nginx->base_url().c_str()), 0) << velkor_last_error();
  EXPECT_EQ(events_of("download").size(), 1u);
  EXPECT_TRUE(events_of("upload").empty());
  EXPECT_GT(g_other_ticks.load(), 10);
  // Ten ping events and the first download event reach record_tick; the rest go to other_tick,
  // which takes no snapshots.
  ASSERT_EQ(snapshots.size(), 11u);
  EXPECT_NE(snapshots.back().find("\"phase\":\"download\""), std::string::npos);
}

TEST_F(InternetTest, UploadsNeverBuildTheirBodies) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own allocations hide the figure";
#endif
  auto nginx = start_nginx();
  ASSERT_TRUE(nginx->running());
  // On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so what the warm-up
  // run allocates must be included before the baseline is read.
  auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  // warm libcurl and the connection pool before the baseline
  on_event([](const event &e) {
    if (e.phase == "download") velkor_cancel();
  });
  velkor_internet_run(nginx->base_url().c_str());
  // Leaving the hook in place would cancel the measured run at its first download event.
  on_event(nullptr);
  long before = peak_kib();
  ASSERT_EQ(velkor_internet_run(nginx->base_url().c_str()), 0) << velkor_last_error();
  // One upload body is 10 MiB, so building even a single one in memory would exceed the 8 MiB
  // allowed.
  EXPECT_LT(peak_kib() - before, 8 * 1024) << "peak RSS grew by KiB";
}

}  // namespace
