// The receivers' delivery in process: names that keep a URL's secrets,
// the back-off, each kind's policy driven by hand with its transport and
// clock, and what a restart owes each receiver, from the alerts' tables in
// a real SQLite file.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/alertmanager.h"
#include "alerts/alerting.h"
#include "alerts/notify.h"
#include "alerts/rules.h"
#include "alerts/samples.h"
#include "clock.h"
#include "metrics.h"
#include "scratch_dir.h"
#include "store/store.h"

namespace {

using alert_samples::member;
using alert_samples::sample_alert;
using alert_samples::success;
using velkor::common::json_value;
using velkor::common::parse_json;
using velkor::monitor::alert;
using velkor::monitor::alert_engine;
using velkor::monitor::alert_rule;
using velkor::monitor::judge;
using velkor::monitor::parse_rule;
using velkor::monitor::parse_rules;
using velkor::monitor::result_row;
using velkor::monitor::store;
using velkor::monitor::verdict;

TEST(Receivers, NamesInLogsCarryNoSecretOfTheUrl) {
  using velkor::monitor::receiver_from;
  using velkor::monitor::receiver_config;
  struct {
    const char *kind;
    const char *url;
    const char *name;
  } cases[] = {
      {"webhook", "https://user:hunter2@hooks.example.com/T000/B000/XXXX?key=s3cret",
       "webhook https://hooks.example.com/..."},
      {"webhook", "http://127.0.0.1:8080", "webhook http://127.0.0.1:8080"},
      {"alertmanager", "http://127.0.0.1:9093/",
       "alertmanager http://127.0.0.1:9093"},
      {"alertmanager", "http://[::1]:9093", "alertmanager http://[::1]:9093"},
  };
  for (const auto &c : cases) {
    std::string why;
    std::optional<receiver_config> r =
        receiver_from(*velkor::monitor::receiver_kind_named(c.kind), c.url, &why);
    ASSERT_TRUE(r) << c.url << ": " << why;
    EXPECT_EQ(velkor::monitor::receiver_name(*r), c.name);
    const std::string key = velkor::monitor::receiver_key(*r);
    for (const char *secret : {"hunter2", "s3cret", "XXXX", "user"}) {
      EXPECT_EQ(key.find(secret), std::string::npos) << key;
    }
  }
  // two webhooks on one origin are two receivers
  std::string why;
  auto key_of = [&](const char *url) {
    return velkor::monitor::receiver_key(*receiver_from(*velkor::monitor::receiver_kind_named("webhook"), url, &why));
  };
  EXPECT_NE(key_of("http://h/a"), key_of("http://h/b"));
  for (const char *bad : {"ftp://h/", "hooks.example.com", "http://", "file:///etc/passwd"}) {
    EXPECT_FALSE(receiver_from(*velkor::monitor::receiver_kind_named("webhook"), bad, &why)) << bad;
    EXPECT_NE(why.find("--webhook takes an http:// or https:// URL"), std::string::npos);
  }
}

TEST(Receivers, RetriesBackOffFromASecondToFiveMinutes) {
  using std::chrono::milliseconds;
  using velkor::monitor::retry_delay;
  EXPECT_EQ(retry_delay(1), milliseconds(1000));
  EXPECT_EQ(retry_delay(2), milliseconds(2000));
  EXPECT_EQ(retry_delay(5), milliseconds(16000));
  EXPECT_EQ(retry_delay(9), milliseconds(256000));
  EXPECT_EQ(retry_delay(10), milliseconds(300000));
  EXPECT_EQ(retry_delay(1000), milliseconds(300000));
}

// A receiver's deliveries on a clock and a transport of the test's own.
class Deliveries : public ::testing::Test {
 protected:
  using time_point = velkor::monitor::delivery_world::time_point;

  velkor::monitor::delivery make(const char *kind) {
    velkor::monitor::receiver_config r;
    r.kind = velkor::monitor::receiver_kind_named(kind);
    r.url = "http://127.0.0.1:9/hook";
    velkor::monitor::delivery_hooks hooks{
        [this](const alert &a, const std::string &) { delivered_.push_back(a); },
        [this](const std::string &why) { failures_.push_back(why); }};
    velkor::monitor::delivery_world world{
        [this](const velkor::monitor::receiver_config &, const std::string &url,
               const std::string &, const std::atomic<bool> &) -> std::optional<std::string> {
          sent_to_.push_back(url);
          if (down_) return "Couldn't connect to server";
          return std::nullopt;
        },
        [this] { return now_; }};
    return velkor::monitor::delivery(r, hooks, "vm", "2.0.0", world);
  }
  void advance(std::chrono::milliseconds d) { now_ += d; }
  static alert numbered(std::int64_t id, bool resolved) {
    alert a = sample_alert(resolved);
    a.id = id;
    return a;
  }

  time_point now_ = std::chrono::steady_clock::now();
  bool down_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<alert> delivered_;
  std::vector<std::string> failures_, sent_to_;
};

TEST_F(Deliveries, AWebhookHoldsAtMostItsBoundWhileDownTheOldestGoingFirst) {
  auto d = make("webhook");
  down_ = true;
  const std::size_t bound = velkor::monitor::notifier::kQueueBound;
  for (std::size_t i = 0; i < bound + 2; ++i) d.add(numbered(static_cast<std::int64_t>(i), false));
  EXPECT_EQ(d.held(), bound);
  ASSERT_EQ(failures_.size(), 2u);
  EXPECT_NE(failures_[0].find("the oldest was dropped"), std::string::npos) << failures_[0];
  down_ = false;
  ASSERT_TRUE(d.attempt(stopping_));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].id, 2) << "the two oldest went";
}

TEST_F(Deliveries, FailuresBackOffAndASuccessStartsOver) {
  auto d = make("webhook");
  d.add(numbered(1, false));
  d.add(numbered(1, true));
  down_ = true;
  const std::chrono::milliseconds waits[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                             std::chrono::seconds(4)};
  for (auto wait : waits) {
    ASSERT_TRUE(d.attempt(stopping_));
    EXPECT_FALSE(d.due()) << "nothing before the retry";
    EXPECT_EQ(d.next_wake(), now_ + wait);
    advance(wait - std::chrono::milliseconds(1));
    EXPECT_FALSE(d.due());
    advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(d.due());
  }
  EXPECT_NE(failures_.back().find("retrying in 4 s"), std::string::npos) << failures_.back();
  down_ = false;
  ASSERT_TRUE(d.attempt(stopping_));
  ASSERT_TRUE(d.attempt(stopping_));
  // the firing, then the resolve: every event, in order
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_TRUE(delivered_[0].firing());
  EXPECT_FALSE(delivered_[1].firing());
  EXPECT_FALSE(d.due());
  d.add(numbered(2, false));
  down_ = true;
  ASSERT_TRUE(d.attempt(stopping_));
  EXPECT_EQ(d.next_wake(), now_ + std::chrono::seconds(1)) << "the back-off starts over";
}

TEST_F(Deliveries, AlertmanagerHearsWhatFiresAgainEachMinuteAndEachAlertIsHadOnce) {
  auto d = make("alertmanager");
  EXPECT_FALSE(d.due());
  d.add(numbered(1, false));
  ASSERT_TRUE(d.attempt(stopping_));
  EXPECT_EQ(sent_to_.back(), "http://127.0.0.1:9/hook/api/v2/alerts");
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_FALSE(d.due());
  EXPECT_EQ(d.next_wake(), now_ + velkor::monitor::kResendEvery);
  advance(velkor::monitor::kResendEvery);
  ASSERT_TRUE(d.attempt(stopping_));
  EXPECT_EQ(sent_to_.size(), 2u) << "re-sent";
  EXPECT_EQ(delivered_.size(), 1u) << "had once, not at each re-send";
  d.add(numbered(1, true));
  ASSERT_TRUE(d.attempt(stopping_));
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_FALSE(delivered_[1].firing());
  EXPECT_EQ(d.held(), 0u) << "a resolve, once heard, is let go";
  advance(velkor::monitor::kResendEvery);
  EXPECT_FALSE(d.due()) << "nothing fires: nothing to re-send";
}

// ---- The alerts' tables -------------------------------------------------------

class AlertStore : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    db_.emplace(store::open_for_writing(db_path()));
  }
  void TearDown() override {
    db_.reset();
    ScratchDirTest::TearDown();
  }
  std::optional<store> db_;
};

TEST_F(AlertStore, OneOpenAlertPerRuleAndTargetUntilItCloses) {
  alert a = sample_alert(false);
  const std::int64_t id = db_->open_alert(a);
  EXPECT_GT(id, 0);
  EXPECT_THROW(db_->open_alert(a), velkor::monitor::store_error);
  ASSERT_EQ(db_->firing_alerts().size(), 1u);
  EXPECT_EQ(db_->firing_alerts()[0].summary, a.summary);
  a.ended_ms = a.started_ms + 60000;
  EXPECT_EQ(db_->close_alert(a), id);
  EXPECT_EQ(db_->close_alert(a), 0);  // nothing open any more
  EXPECT_TRUE(db_->firing_alerts().empty());
  a.ended_ms.reset();
  EXPECT_GT(db_->open_alert(a), id);  // the rule may fire again
  std::vector<alert> listed = db_->alerts(0, 10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].firing());  // what fires comes first
  EXPECT_EQ(listed[1].ended_ms, a.started_ms + 60000);
  EXPECT_EQ(db_->alerts(a.started_ms + 60001, 10).size(), 1u);  // the old one ended before
}

TEST_F(AlertStore, EachReceiverIsOwedWhatItHasNotHadInTheAlertsPresentState) {
  alert a = sample_alert(false);
  a.id = db_->open_alert(a);
  EXPECT_EQ(db_->undelivered("webhook A", 0).size(), 1u);
  db_->mark_delivered(a.id, "webhook A", false, 500);
  EXPECT_TRUE(db_->undelivered("webhook A", 0).empty());
  EXPECT_EQ(db_->undelivered("webhook B", 0).size(), 1u);
  EXPECT_EQ(db_->firing_alerts()[0].last_delivery_ms, 500);
  a.ended_ms = a.started_ms + 1000;
  db_->close_alert(a);
  ASSERT_EQ(db_->undelivered("webhook A", 0).size(), 1u);  // now its resolve is owed
  EXPECT_FALSE(db_->undelivered("webhook A", 0)[0].firing());
  db_->mark_delivered(a.id, "webhook A", true, 600);
  EXPECT_TRUE(db_->undelivered("webhook A", 0).empty());
  EXPECT_TRUE(db_->undelivered("webhook B", *a.ended_ms + 1).empty());  // too old to owe
  // B never heard it fire: an Alertmanager is owed what stands now, a
  // receiver of every event both, the firing first
  ASSERT_EQ(db_->undelivered("webhook B", 0).size(), 1u);
  std::vector<alert> every = db_->undelivered("webhook B", 0, true);
  ASSERT_EQ(every.size(), 2u);
  EXPECT_TRUE(every[0].firing());
  EXPECT_FALSE(every[1].firing());
  EXPECT_EQ(every[0].id, every[1].id);
  // A heard both: owed nothing, whichever way it is asked
  EXPECT_TRUE(db_->undelivered("webhook A", 0, true).empty());
}

// A kind of receiver of the test's own: one row and one policy, and the
// monitor tells it at a restart what it is owed through the policy alone.
struct heard_notices {
  std::mutex mutex;
  std::vector<alert> added;
};
heard_notices g_heard;

class listening_policy : public velkor::monitor::receiver_policy {
 public:
  void add(const alert &a, const std::function<void(const std::string &)> &) override {
    std::lock_guard lock(g_heard.mutex);
    g_heard.added.push_back(a);
  }
  bool has_news(time_point) const override { return false; }
  std::optional<time_point> news_at(time_point) const override { return std::nullopt; }
  message next(std::int64_t) override { return {}; }
  void delivered(const message &, time_point, const std::function<void(const alert &)> &) override {}
  void failed(const message &) override {}
  std::size_t held() const override { return 0; }
};

TEST_F(AlertStore, ANewKindOfReceiverIsARowAndAPolicy) {
  static const velkor::monitor::receiver_kind kListener{
      .name = "listener",
      .url_of = [](const std::string &url) { return url; },
      .hears_every_event = true,
      .retold_what_fires = false,
      .takes_token = false,
      .policy = [](const velkor::monitor::receiver_config &, std::string, std::string,
                   std::chrono::steady_clock::time_point)
          -> std::unique_ptr<velkor::monitor::receiver_policy> {
        return std::make_unique<listening_policy>();
      }};
  alert fired = sample_alert(false);
  fired.started_ms = velkor::common::unix_now_ms() - 60000;  // recent enough to be owed
  fired.id = db_->open_alert(fired);
  std::string why;
  auto rule = velkor::monitor::parse_rule("download<400Mbit/s for 3 runs", &why);
  ASSERT_TRUE(rule) << why;
  auto listener = velkor::monitor::receiver_from(kListener, "http://127.0.0.1:9/", &why);
  ASSERT_TRUE(listener) << why;
  EXPECT_EQ(velkor::monitor::receiver_name(*listener), "listener http://127.0.0.1:9");
  velkor::monitor::metrics exposed;
  {
    velkor::monitor::alerting restarted({*rule}, {fired.target}, {*listener}, *db_, exposed,
                                        "2.1.0", [](const std::string &) {});
  }
  std::lock_guard lock(g_heard.mutex);
  ASSERT_EQ(g_heard.added.size(), 1u) << "the firing alert it never had";
  EXPECT_EQ(g_heard.added[0].id, fired.id);
  EXPECT_TRUE(g_heard.added[0].firing());
}

TEST_F(AlertStore, TheMedianOfASuccessfulFigureOverAWindow) {
  auto add = [&](std::int64_t t, std::optional<double> down, bool ok = true) {
    result_row r = success(0, 1, 1);
    r.started_ms = t;
    r.download_mbps = down;
    if (!ok) r.error = "refused";
    ASSERT_TRUE(db_->insert(r)) << db_->error();
  };
  for (int i = 1; i <= 5; ++i) add(i * 10, i * 100.0);  // 100..500
  add(60, 1e9, false);      // a failure's figure is no part of it
  add(70, std::nullopt);    // nor a run without the figure
  add(1000, 1.0);           // outside the window
  const char *column = "download_mbps";
  EXPECT_EQ(db_->median("192.0.2.10:5203", column, 0, 100, 5), 300);
  EXPECT_EQ(db_->median("192.0.2.10:5203", column, 0, 50, 1), 250);  // 100..400: the middle two
  EXPECT_EQ(db_->median("192.0.2.10:5203", column, 0, 100, 6), std::nullopt);  // too few
  EXPECT_EQ(db_->median("192.0.2.11:5203", column, 0, 100, 1), std::nullopt);
}


}  // namespace
