// The library frame: lifecycle, last error, callback slot, snapshot rules
// and their behaviour under concurrent readers and writers.
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

using namespace velkor;
using velkor::test::LibraryTest;
using velkor::test::set_record_ping;
using velkor::test::set_record_server;
using velkor::test::snapshot;

namespace {

const std::string kInitialText =
    "{\"ping_ms\":0.0,\"download_mbps\":0.0,\"upload_mbps\":0.0,\"duration_ms\":0,"
    "\"jitter_ms\":0.0,\"server\":\"lan\",\"phase\":\"idle\"}";

std::string with_server(const std::string &escaped) {
  std::string text = kInitialText;
  text.replace(text.find("\"lan\""), 5, "\"" + escaped + "\"");
  return text;
}

void recorded_tick(const char *, int, double) {}

TEST(Frame, VersionNeedsNoInitialisation) {
  EXPECT_STREQ(velkor_version(), VELKOR_VERSION_STRING);
  EXPECT_EQ(detail::g_initialized.load(), 0);
}

TEST(Frame, LastErrorIsEmptyAtLoadAndAfterInit) {
  EXPECT_STREQ(velkor_last_error(), "");
  detail::set_last_error(VELKOR_E_TRANSFER, "Ping failed against server");
  EXPECT_STREQ(velkor_last_error(), "Ping failed against server");
  EXPECT_EQ(velkor_init(), 0);
  EXPECT_STREQ(velkor_last_error(), "");
}

TEST(Frame, LastErrorIsCutTo511Characters) {
  std::string long_text(600, 'x');
  detail::set_last_error(VELKOR_E_TRANSFER, "%s", long_text.c_str());
  EXPECT_EQ(std::string(velkor_last_error()), std::string(511, 'x'));
}

TEST(Frame, InitAgainResetsRecordErrorAndCancel) {
  velkor_init();
  set_record_server("10.1.2.3:5201");
  set_record_ping(3.25);
  detail::set_last_error(VELKOR_E_TRANSFER, "No pings succeeded");
  velkor_cancel();
  ASSERT_NE(snapshot(), kInitialText);

  EXPECT_EQ(velkor_init(), 0);
  EXPECT_EQ(snapshot(), kInitialText);
  EXPECT_STREQ(velkor_last_error(), "");
  EXPECT_FALSE(detail::cancel_requested());
}

TEST(Frame, ResultJsonInitialisesOnDemand) {
  // uninitialised as at load time, whatever ran before in this process
  velkor_cleanup();
  ASSERT_EQ(detail::g_initialized.load(), 0);
  EXPECT_EQ(snapshot(), kInitialText);
  EXPECT_EQ(detail::g_initialized.load(), 1);
  velkor_cleanup();
}

TEST(Frame, CleanupThenResultJsonStartsAfresh) {
  velkor_init();
  set_record_ping(12.5);
  detail::set_last_error(VELKOR_E_TRANSFER, "Connect to host failed");
  velkor_cleanup();
  EXPECT_EQ(detail::g_initialized.load(), 0);
  // cleanup leaves the last error alone; the re-initialisation empties it
  EXPECT_STREQ(velkor_last_error(), "Connect to host failed");
  EXPECT_EQ(snapshot(), kInitialText);
  EXPECT_STREQ(velkor_last_error(), "");
  velkor_cleanup();
}

TEST(Frame, CleanupWithoutInitIsHarmless) {
  velkor_cleanup();
  velkor_cleanup();
  EXPECT_EQ(velkor_init(), 0);
  EXPECT_EQ(snapshot(), kInitialText);
  velkor_cleanup();
}

TEST(Frame, CallbackSurvivesInitAndCleanup) {
  velkor_set_tick(recorded_tick);
  velkor_init();
  EXPECT_EQ(detail::current_tick_cb(), &recorded_tick);
  velkor_cleanup();
  EXPECT_EQ(detail::current_tick_cb(), &recorded_tick);
  velkor_set_tick(nullptr);
  EXPECT_EQ(detail::current_tick_cb(), nullptr);
}

TEST(Frame, CancelIsALevelUntilCleared) {
  velkor_cancel();
  velkor_cancel();
  EXPECT_TRUE(detail::cancel_requested());
  detail::clear_cancel();
  EXPECT_FALSE(detail::cancel_requested());
}

TEST_F(LibraryTest, SnapshotEscapesQuotesBackslashesAndControls) {
  struct {
    std::string server;
    std::string escaped;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"tab\there\r\n", "tab\\there\\r\\n"},
      {std::string("bell\x07" "esc\x1B"), "bell\\u0007esc\\u001B"},
      {"http://x/y", "http://x/y"},
      {"\x7F", "\x7F"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
  };
  for (const auto &c : cases) {
    set_record_server(c.server);
    EXPECT_EQ(snapshot(), with_server(c.escaped)) << c.escaped;
  }
}

TEST_F(LibraryTest, SnapshotKeepsPreviousTextWhenRenderingFails) {
  set_record_ping(1.5);
  const std::string before = snapshot();
  ASSERT_NE(before.find("\"ping_ms\":1.5,"), std::string::npos);

  const std::string rejected[] = {
      std::string(255, '\x01'),  // 255 six-character escapes overflow 1 KiB
      "\xC0\xAF",                // not UTF-8
      "ok\xE2\x82",              // cut short
  };
  for (const auto &server : rejected) {
    set_record_server(server);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(std::string(test::record().server), server) << "the record keeps the value";
  }

  set_record_server("lan");
  set_record_ping(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(snapshot(), with_server("lan").replace(11, 3, "1.5"));
  set_record_ping(std::numeric_limits<double>::infinity());
  EXPECT_EQ(snapshot(), with_server("lan").replace(11, 3, "1.5"));
}

TEST_F(LibraryTest, LongestServerOfLineFeedsStillFits) {
  set_record_server(std::string(255, '\n'));
  std::string escaped;
  for (int i = 0; i < 255; ++i) escaped += "\\n";
  EXPECT_EQ(snapshot(), with_server(escaped));
  EXPECT_EQ(snapshot().size(), 622u);
}

// Readers on other threads always see one whole rendering, never a mix of
// two, while a writer keeps changing the record.
TEST_F(LibraryTest, ConcurrentSnapshotReadersSeeWholeTexts) {
  const std::string a = std::string(200, 'a');
  const std::string b = "b";
  const std::set<std::string> allowed = {kInitialText, with_server(a), with_server(b)};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!allowed.count(velkor_result_json())) ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) set_record_server(i % 2 ? a : b);
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(LibraryTest, ConcurrentErrorReadersSeeWholeMessages) {
  const std::string a(300, 'a');
  const std::string b = "No pings succeeded";
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::string seen = velkor_last_error();
        if (seen != a && seen != b && !seen.empty()) ++torn;
      }
    });
  }
  // two writers, as two failing tests on two threads would be
  for (const std::string *msg : {&a, &b}) {
    threads.emplace_back([&, msg] {
      for (int i = 0; i < 20000; ++i) detail::set_last_error(VELKOR_E_TRANSFER, "%s", msg->c_str());
    });
  }
  threads[3].join();
  threads[4].join();
  stop = true;
  for (int i = 0; i < 3; ++i) threads[static_cast<std::size_t>(i)].join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Frame, ConcurrentAutomaticInitialisationRunsCleanly) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (kInitialText != velkor_result_json()) ++wrong;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(detail::g_initialized.load(), 1);
  velkor_cleanup();
}

TEST(Frame, InitAndCleanupRacingWithReadersDoNotCrash) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        std::string json = velkor_result_json();
        EXPECT_EQ(json.front(), '{');
        (void)velkor_last_error();
        velkor_set_tick(i % 2 ? recorded_tick : nullptr);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    velkor_init();
    velkor_cleanup();
  }
  stop = true;
  for (auto &t : readers) t.join();
  velkor_cleanup();
}

}  // namespace
