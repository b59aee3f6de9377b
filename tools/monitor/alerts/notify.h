// Telling receivers of alerts: Alertmanager's API v2 and plain webhooks.
// Each receiver has a thread of its own with a bounded queue, time-outs
// and retries with back-off, so that a slow, failing or hanging receiver
// never holds up a test, the store or another receiver. What a receiver
// has had is told back (the store keeps it), so that a restart sends what
// is owed and nothing twice: delivery is at least once.
#ifndef VELKOR_MONITOR_NOTIFY_H
#define VELKOR_MONITOR_NOTIFY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "tls_client.h"

namespace velkor::monitor {

class receiver_policy;
struct receiver_config;

// A kind of receiver, one row: its name (its flag is "--" + name), the URL
// as it keeps it, what it is owed when the monitor starts again, and the
// policy that tells it. A new kind is a row of receiver_kinds() and a
// policy; nothing else asks which kind a receiver is.
struct receiver_kind {
  const char *name;  // "alertmanager", "webhook"
  // the URL as the kind takes it: Alertmanager's base, without trailing slashes
  std::string (*url_of)(const std::string &url);
  // owed at a restart: every event it missed (true), or only what stands now
  bool hears_every_event;
  // told again at a restart what fires, delivered before or not
  bool retold_what_fires;
  bool takes_token;  // sent --webhook-token-file's token as a bearer token
  std::unique_ptr<receiver_policy> (*policy)(const receiver_config &r, std::string monitor,
                                             std::string version,
                                             std::chrono::steady_clock::time_point now);
};
const std::vector<receiver_kind> &receiver_kinds();
// nullptr for a name that is none.
const receiver_kind *receiver_kind_named(std::string_view name);

struct receiver_config {
  const receiver_kind *kind = nullptr;
  std::string url;
  std::string token;  // sent as a bearer token when set (a kind that takes one)
  common::tls_client tls;  // for an https URL
};

// A receiver as logs show it: its kind and origin, nothing of the URL's
// user, password, path or query, any of which may be a secret.
std::string receiver_name(const receiver_config &r);
// As the store keys it: the name and a fingerprint of the whole URL, so
// that two webhooks on one origin are told apart.
std::string receiver_key(const receiver_config &r);
// nullopt with *why when the URL is not an http:// or https:// one.
std::optional<receiver_config> receiver_from(const receiver_kind &kind, const std::string &url,
                                             std::string *why);

// What a receiver's deliveries tell the monitor.
struct delivery_hooks {
  // the receiver (by key) has had a's notice in its present state
  std::function<void(const alert &a, const std::string &key)> delivered;
  // a delivery failed, or a notice was dropped; why names the receiver
  std::function<void(const std::string &why)> failed;
};

// The world a receiver's deliveries meet: how a body is sent (a POST of
// JSON; the fault in words, or nullopt) and what time it is. The
// notifier's are libcurl and the steady clock; a test's stand in for both.
struct delivery_world {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<std::optional<std::string>(const receiver_config &r, const std::string &url,
                                           const std::string &body,
                                           const std::atomic<bool> &stopping)>
      post;
  std::function<time_point()> now;
};
delivery_world real_world(const std::string &version);

// What a kind of receiver makes of the alerts it is told: what it holds,
// when it has something to say, and the message that says it. A webhook
// hears each notice in order; Alertmanager hears the whole of what fires
// (and what resolved since it last heard), again each kResendEvery.
class receiver_policy {
 public:
  using time_point = delivery_world::time_point;
  struct message {
    std::string url, body;
    std::vector<alert> alerts;  // what it tells
  };
  virtual ~receiver_policy() = default;
  // a's present state; dropped(why) for a notice the bound pushed out
  virtual void add(const alert &a, const std::function<void(const std::string &)> &dropped) = 0;
  virtual bool has_news(time_point now) const = 0;
  // when it will have news without being told more, if ever
  virtual std::optional<time_point> news_at(time_point now) const = 0;
  virtual message next(std::int64_t now_ms) = 0;
  // the message reached the receiver; told(a) for each alert it had anew
  virtual void delivered(const message &m, time_point now,
                         const std::function<void(const alert &)> &told) = 0;
  virtual void failed(const message &m) = 0;
  virtual std::size_t held() const = 0;
};
std::unique_ptr<receiver_policy> policy_for(const receiver_config &r, std::string monitor,
                                            std::string version, delivery_world::time_point now);

// One receiver's deliveries, without a thread of their own: the notifier
// runs each on one, and a test drives it by hand. Retries back off after
// each failure (retry_delay); a success resets it.
class delivery {
 public:
  using time_point = delivery_world::time_point;
  delivery(const receiver_config &r, delivery_hooks told, std::string monitor, std::string version,
           delivery_world world);

  void add(const alert &a);
  bool due() const;
  // When next to look: the retry, the next re-send, or an hour on.
  time_point next_wake() const;
  // Takes what is due to send (due() first), and settles it with the fault
  // its send met; the caller sends between the two, with no lock held.
  receiver_policy::message take();
  void settle(const receiver_policy::message &m, const std::optional<std::string> &fault);
  // take, send and settle at once, for a caller with nothing to unlock;
  // false when nothing was due
  bool attempt(const std::atomic<bool> &stopping);
  std::size_t held() const { return policy_->held(); }

  const receiver_config config;
  const std::string name, key;
  delivery_world world;

 private:
  delivery_hooks told_;
  std::unique_ptr<receiver_policy> policy_;
  time_point retry_at_;
  int failures_ = 0;
};

class notifier {
 public:
  using hooks = delivery_hooks;

  // monitor names the sender in every notice (its host name).
  notifier(std::vector<receiver_config> receivers, hooks h, std::string monitor,
           std::string version);
  ~notifier();  // stops at once; what was not delivered is owed to the next start
  notifier(const notifier &) = delete;
  notifier &operator=(const notifier &) = delete;

  // a's present state, to every receiver.
  void notify(const alert &a);
  // At start: what one receiver (by key) is owed, and for Alertmanager
  // every firing alert, which it expects to hear again.
  void resume(const std::string &key, const std::vector<alert> &owed);

  const std::vector<receiver_config> &receivers() const { return configs_; }

  // The most notices one receiver holds while it cannot be reached; the
  // oldest goes first.
  static constexpr std::size_t kQueueBound = 1000;

 private:
  struct worker;
  std::vector<receiver_config> configs_;
  std::vector<std::unique_ptr<worker>> workers_;
};

// The wait before retry n (1, 2, 3...): a second, doubling, at most five
// minutes.
std::chrono::milliseconds retry_delay(int n);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_NOTIFY_H
