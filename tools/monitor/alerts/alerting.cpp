/*
 * Joins the alert engine to the store, the metrics, the log and the receivers' threads. At
 * construction it reads what was firing, lets the engine keep or give up each alert, and queues
 * what each receiver is still owed. After that observe() feeds runs to the engine, and changed()
 * stores, logs and sends what comes out, in that order, because a notice needs its id before it is
 * sent.
 */
#include "alerts/alerting.h"

#include <unistd.h>

#include <climits>
#include <map>

#include "clock.h"
#include "json.h"

namespace velkor::monitor {

std::string monitor_host_name() {
  char name[HOST_NAME_MAX + 1] = "";
  if (::gethostname(name, sizeof name) != 0) return "localhost";
  // gethostname may leave a name it had to cut short without a terminator.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

alerting::alerting(std::vector<alert_rule> rules, const std::vector<std::string> &targets,
                   std::vector<receiver_config> receivers, store &db, metrics &exposed,
                   std::string version, std::function<void(const std::string &)> log)
    : engine_(std::move(rules)), db_(db), exposed_(exposed), log_(std::move(log)) {
  const std::int64_t now = common::unix_now_ms();
  std::vector<alert> firing = db_.firing_alerts();
  std::vector<alert> gone = engine_.restore(firing, targets, now);
  std::map<std::string, std::vector<alert>> owed;
  for (const receiver_config &r : receivers) {
    const std::string key = receiver_key(r);
    owed[key] = db_.undelivered(key, now - kRecentAlertsMs, r.kind->hears_every_event);
    // What fires is added even if this receiver has already had it, since its policy starts empty
    // in a new process; the id check keeps an alert from being listed twice.
    if (r.kind->retold_what_fires) {
      for (const alert &a : firing) {
        bool listed = false;
        for (const alert &o : owed[key]) listed = listed || o.id == a.id;
        if (!listed) owed[key].push_back(a);
      }
    }
  }
  notifier::hooks hooks{
      [this](const alert &a, const std::string &key) {
        exposed_.count_notification(true);
        // Ids of zero or below belong to alerts with no row in the store, so there is nothing to
        // mark.
        if (a.id <= 0) return;
        try {
          db_.mark_delivered(a.id, key, !a.firing(), common::unix_now_ms());
        } catch (const store_error &e) {
          log_("could not note a delivered notice: " + std::string(e.what()));
        }
      },
      [this](const std::string &why) {
        exposed_.count_notification(false);
        log_("notice to " + why);
      }};
  if (!receivers.empty()) {
    // The hooks hold this and run with a worker's mutex held, so they must not call notify().
    // notifier_ is the last member and so is destroyed first, which joins the threads while log_
    // still exists.
    notifier_ = std::make_unique<notifier>(std::move(receivers), hooks, monitor_host_name(),
                                           std::move(version));
    for (const auto &[key, alerts] : owed) notifier_->resume(key, alerts);
  }
  // This comes after resume(): a policy that keeps alerts by id must see the resolved copy last,
  // or the older firing one would replace it.
  for (alert &a : gone) {
    log_("this monitor no longer runs '" + a.rule + "' for " + common::printable(a.target) +
         ": its alert resolves");
    changed(std::move(a));
  }
  exposed_.set_alerts(engine_.states());
}

void alerting::observe(const result_row &run) {
  baseline_fn baseline = [this](const alert_rule &rule, const std::string &target,
                                std::int64_t before_ms) -> std::optional<double> {
    try {
      return db_.median(target, rule.baseline_column(), before_ms - kBaselineMs, before_ms,
                        kBaselineRuns);
    } catch (const store_error &e) {
      log_("could not read the 7-day median of " + target + ": " + e.what());
      return std::nullopt;
    }
  };
  for (alert &a : engine_.observe(run, baseline)) changed(std::move(a));
  exposed_.set_alerts(engine_.states());
}

// An alert that fired or resolved: stored, logged and sent.
void alerting::changed(alert a) {
  try {
    const std::int64_t id = a.firing() ? db_.open_alert(a) : db_.close_alert(a);
    // A return of 0 leaves the alert the id it came with.
    a.id = id != 0 ? id : a.id;
  } catch (const store_error &e) {
    log_("could not store the alert " + a.alertname + " for " + common::printable(a.target) + ": " +
         e.what());
  }
  // Refused alerts get -1, then -2 and so on, so that policies keyed by id keep them apart.
  if (a.id == 0) a.id = --unstored_;
  const std::string which = a.alertname + " (" + a.rule + ") on " + common::printable(a.target);
  log_(a.firing() ? "alert firing: " + which + ": " + common::printable(a.summary)
                  : "alert resolved: " + which + ", firing since " + common::utc_text(a.started_ms));
  if (notifier_) notifier_->notify(a);
}

}  // namespace velkor::monitor
