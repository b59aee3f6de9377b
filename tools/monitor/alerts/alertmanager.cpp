#include "alerts/alertmanager.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "clock.h"
#include "json.h"

namespace velkor::monitor {

namespace {

std::string text_of(const std::optional<double> &v) {
  std::string out;
  if (v) common::append_json_number(out, v);
  return out;
}

// Alertmanager: the whole of what fires, and what resolved since it last
// heard, whenever that changes and again each kResendEvery.
class alertmanager_policy : public receiver_policy {
 public:
  alertmanager_policy(std::string base, std::string monitor, time_point now)
      : url_(std::move(base) + "/api/v2/alerts"), monitor_(std::move(monitor)),
        resend_at_(now + kResendEvery) {}

  void add(const alert &a, const std::function<void(const std::string &)> &dropped) override {
    current_[a.id] = a;
    changed_ = true;
    // while it cannot be reached, what resolved piles up: the oldest goes
    while (current_.size() > notifier::kQueueBound) {
      auto oldest = std::find_if(current_.begin(), current_.end(),
                                 [](const auto &e) { return !e.second.firing(); });
      if (oldest == current_.end()) break;
      current_.erase(oldest);
      dropped("too many notices waiting; the oldest resolved one was dropped");
    }
  }
  bool has_news(time_point now) const override {
    return changed_ || (now >= resend_at_ && any_firing());
  }
  std::optional<time_point> news_at(time_point) const override {
    if (!any_firing()) return std::nullopt;
    return resend_at_;
  }
  message next(std::int64_t now_ms) override {
    message m{url_, "", {}};
    for (const auto &[id, a] : current_) m.alerts.push_back(a);
    m.body = alertmanager_body(m.alerts, monitor_, now_ms);
    changed_ = false;
    return m;
  }
  void delivered(const message &m, time_point now,
                 const std::function<void(const alert &)> &told) override {
    resend_at_ = now + kResendEvery;
    for (const alert &a : m.alerts) {
      auto now_held = current_.find(a.id);
      const bool unchanged = now_held != current_.end() && now_held->second.ended_ms == a.ended_ms;
      if (!a.firing() && unchanged) current_.erase(now_held);
      // a firing alert is marked had once, not at each re-send
      if (a.firing() ? had_firing_.insert(a.id).second : true) told(a);
    }
  }
  void failed(const message &) override { changed_ = true; }
  std::size_t held() const override { return current_.size(); }

 private:
  bool any_firing() const {
    return std::any_of(current_.begin(), current_.end(),
                       [](const auto &e) { return e.second.firing(); });
  }
  std::string url_, monitor_;
  std::map<std::int64_t, alert> current_;  // by id
  std::set<std::int64_t> had_firing_;
  bool changed_ = false;
  time_point resend_at_;
};

}  // namespace

std::string alertmanager_body(const std::vector<alert> &alerts, const std::string &monitor,
                              std::int64_t now_ms) {
  // a firing alert ends, for Alertmanager, unless heard again in time
  const std::int64_t firing_until =
      now_ms + 4 * std::chrono::duration_cast<std::chrono::milliseconds>(kResendEvery).count();
  std::string out = "[";
  for (const alert &a : alerts) {
    if (out.size() > 1) out += ',';
    out += "{\"labels\":{\"alertname\":" + common::json_quoted(a.alertname) +
           ",\"target\":" + common::json_quoted(a.target) + ",\"kind\":" + common::json_quoted(a.kind) +
           ",\"rule\":" + common::json_quoted(a.rule) + ",\"monitor\":" + common::json_quoted(monitor) +
           "},\"annotations\":{\"summary\":" + common::json_quoted(a.summary);
    // only what the alert has: a failed run has a cause and no figures
    const std::pair<const char *, std::string> more[] = {
        {"value", text_of(a.value)}, {"threshold", text_of(a.threshold)}, {"unit", a.unit},
        {"cause", a.cause}};
    for (const auto &[name, text] : more) {
      if (!text.empty()) out += ",\"" + std::string(name) + "\":" + common::json_quoted(text);
    }
    out += "},\"startsAt\":" + common::json_quoted(common::utc_text(a.started_ms)) +
           ",\"endsAt\":" + common::json_quoted(common::utc_text(a.ended_ms.value_or(firing_until))) +
           "}";
  }
  return out + "]";
}

receiver_kind alertmanager_kind() {
  return {.name = "alertmanager",
          // the base URL, as Alertmanager's own tools take it
          .url_of =
              [](const std::string &url) {
                std::string base = url;
                while (!base.empty() && base.back() == '/') base.pop_back();
                return base;
              },
          // it hears what stands now, and expects to hear again what fires
          .hears_every_event = false,
          .retold_what_fires = true,
          .takes_token = false,
          .policy = [](const receiver_config &r, std::string monitor, std::string,
                       delivery_world::time_point now) -> std::unique_ptr<receiver_policy> {
            return std::make_unique<alertmanager_policy>(r.url, std::move(monitor), now);
          }};
}

}  // namespace velkor::monitor
