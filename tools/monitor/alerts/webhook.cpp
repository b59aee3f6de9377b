#include "alerts/webhook.h"

#include <deque>
#include <optional>
#include <utility>

#include "clock.h"
#include "json.h"

namespace velkor::monitor {

namespace {

void append_time(std::string &out, const std::optional<std::int64_t> &ms) {
  out += ms ? common::json_quoted(common::utc_text(*ms)) : "null";
}

void append_integer(std::string &out, const std::optional<std::int64_t> &v) {
  if (v) {
    common::append_json_integer(out, *v);
  } else {
    out += "null";
  }
}

// The alert as version 1 of the body has it, member for member.
void append_alert(std::string &out, const alert &a) {
  out += "{\"id\":";
  common::append_json_integer(out, a.id);
  out += ",\"alertname\":" + common::json_quoted(a.alertname);
  out += ",\"rule\":" + common::json_quoted(a.rule);
  out += ",\"target\":" + common::json_quoted(a.target);
  out += ",\"kind\":" + common::json_quoted(a.kind);
  out += ",\"firing\":";
  out += a.firing() ? "true" : "false";
  out += ",\"started\":";
  append_time(out, a.started_ms);
  out += ",\"started_ms\":";
  common::append_json_integer(out, a.started_ms);
  out += ",\"ended\":";
  append_time(out, a.ended_ms);
  out += ",\"ended_ms\":";
  append_integer(out, a.ended_ms);
  out += ",\"value\":";
  common::append_json_number(out, a.value);
  out += ",\"threshold\":";
  common::append_json_number(out, a.threshold);
  out += ",\"unit\":";
  out += a.unit.empty() ? "null" : common::json_quoted(a.unit);  // a failed run's alert has none
  out += ",\"summary\":" + common::json_quoted(a.summary);
  out += ",\"cause\":" + common::json_quoted(a.cause);
  out += '}';
}

// A webhook: each notice in order, one POST each.
class webhook_policy : public receiver_policy {
 public:
  webhook_policy(std::string url, std::string monitor, std::string version)
      : url_(std::move(url)), monitor_(std::move(monitor)), version_(std::move(version)) {}

  void add(const alert &a, const std::function<void(const std::string &)> &dropped) override {
    queue_.push_back(a);
    if (queue_.size() > notifier::kQueueBound) {
      queue_.pop_front();
      dropped("too many notices waiting; the oldest was dropped");
    }
  }
  bool has_news(time_point) const override { return !queue_.empty(); }
  std::optional<time_point> news_at(time_point) const override { return std::nullopt; }
  message next(std::int64_t) override {
    return {url_, webhook_body(queue_.front(), monitor_, version_), {queue_.front()}};
  }
  void delivered(const message &m, time_point,
                 const std::function<void(const alert &)> &told) override {
    queue_.pop_front();
    told(m.alerts.front());
  }
  void failed(const message &) override {}
  std::size_t held() const override { return queue_.size(); }

 private:
  std::string url_, monitor_, version_;
  std::deque<alert> queue_;
};

}  // namespace

std::string webhook_body(const alert &a, const std::string &monitor, const std::string &version) {
  std::string out = "{\"version\":" + std::to_string(kWebhookVersion) +
                    ",\"event\":" + common::json_quoted(a.firing() ? "firing" : "resolved") +
                    ",\"alert\":";
  append_alert(out, a);
  return out + ",\"monitor\":{\"host\":" + common::json_quoted(monitor) +
         ",\"version\":" + common::json_quoted(version) + "}}";
}

receiver_kind webhook_kind() {
  return {.name = "webhook",
          .url_of = [](const std::string &url) { return url; },
          // it hears every event, in order, and nothing twice
          .hears_every_event = true,
          .retold_what_fires = false,
          .takes_token = true,
          .policy = [](const receiver_config &r, std::string monitor, std::string version,
                       delivery_world::time_point) -> std::unique_ptr<receiver_policy> {
            return std::make_unique<webhook_policy>(r.url, std::move(monitor), std::move(version));
          }};
}

}  // namespace velkor::monitor
