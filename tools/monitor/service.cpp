#include "service.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "address.h"
#include "alerts/alerting.h"
#include "store/backlog.h"
#include "clock.h"
#include "format.h"
#include "http/http.h"
#include "result.h"
#include "metrics.h"
#include "store/store.h"
#include "velkor.h"
#include "web.h"

namespace velkor::monitor {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>());
}

http_options http_options_of(const service_config &c,
                             const std::function<void(const std::string &)> &log) {
  http_options o;
  o.access = http_access(c.token, c.web ? c.web->basic_auth_users
                                        : std::map<std::string, std::string>{});
  if (c.web) {
    o.tls = c.web->tls;
    o.headers = c.web->headers;
  }
  o.log = log;
  return o;
}

// Waits until t, or until stop; true when t was reached.
bool wait_until(clock_type::time_point t, const std::atomic<bool> &stop) {
  while (!stop.load()) {
    auto now = clock_type::now();
    if (now >= t) return true;
    std::this_thread::sleep_for(std::min<clock_type::duration>(t - now, 100ms));
  }
  return false;
}

}  // namespace

// In the order they are made, and go in reverse: the HTTP side reads the
// store and the metrics; the alerting writes the store.
struct service::parts {
  store writer;
  store reader;
  backlog waiting;  // results the writer refused, in order
  metrics exposed;  // what /metrics shows
  alerting alerts;
  web_site site;
  std::unique_ptr<http_server> http;

  parts(const service_config &c, const std::function<void(const std::string &)> &log)
      : writer(store::open_for_writing(c.db_path)),
        reader(store::open_for_reading(c.db_path)),
        alerts(c.rules, names_of(c.targets), c.receivers, writer, exposed, c.version, log),
        site{reader, exposed, c.version, read_file(kChartJsPath), c.rules} {
    // before anything is served: the one rewrite holds the file for its time
    if (c.retain || c.retain_rollups) {
      try {
        if (writer.give_space_back()) {
          log("rewrote " + c.db_path + " once, so that it gives back what retention prunes");
        }
      } catch (const store_error &e) {
        log("could not set " + c.db_path + " to give space back (it will not shrink): " +
            e.what());
      }
    }
    http = std::make_unique<http_server>(
        c.listen_host, c.listen_port, [this](const http_request &r) { return route(site, r); },
        [this](const http_request &r) { return quick_route(site, r); }, http_options_of(c, log));
  }
};

service::service(service_config config, log_sink log)
    : config_(std::move(config)), log_(log.note), sink_(std::move(log)) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(config_.db_path).parent_path(),
                                      ignored);
  parts_ = std::make_unique<parts>(config_, log_);
  if (!parts_->http->loopback()) {
    const bool asks = !config_.token.empty() || (config_.web && !config_.web->basic_auth_users.empty());
    log_("serving on " + base_url() + ", where the results can be read" +
         (asks ? "" : "; --token-file FILE or basic_auth_users in --web-config asks who reads") +
         (parts_->http->tls() ? "" : "; --web-config FILE serves them over TLS"));
  }
}

service::~service() = default;

void service::serve_lan(int port) {
  if (velkor_start_server(port) != 0) throw std::runtime_error(common::why_server_failed(port));
  log_("LAN test server on port " + std::to_string(port));
}

std::string service::served_on() const {
  return common::host_port_text(parts_->http->address(), parts_->http->port());
}

bool service::loopback() const { return parts_->http->loopback(); }

std::string service::base_url() const {
  return std::string(parts_->http->tls() ? "https://" : "http://") + served_on();
}

void service::log_run(const result_row &row) const {
  std::string members = "\"run\":";
  append_row_json(members, row);
  sink_.event("run", log_line(row), members);
}

bool service::store_in_order(const result_row &row) {
  auto insert = [this](const result_row &r) { return parts_->writer.insert(r); };
  const std::size_t waited = parts_->waiting.waiting();
  if (!parts_->waiting.flush(insert) || !insert(row)) {
    parts_->exposed.count_store_failure();
    parts_->waiting.add(row);
    ++failed_writes_;
    log_("could not store the result of " + row.target + " (" + std::to_string(failed_writes_) +
         " so far): " + parts_->writer.error() + "; " +
         std::to_string(parts_->waiting.waiting()) + " result(s) wait in memory (at most " +
         std::to_string(kMostWaiting) + ") until it can");
    return false;
  }
  if (waited > 0) {
    log_("stored the " + std::to_string(waited) + " result(s) that waited, in order");
  }
  return true;
}

bool service::answered_before(const std::string &target) {
  auto known = answered_.find(target);
  if (known != answered_.end()) return known->second;
  // from before this start: a run of the last ones that got its ping back
  bool answered = false;
  try {
    result_query q;
    q.target = target;
    q.limit = 100;
    for (const result_row &r : parts_->writer.results(q)) answered = answered || r.ping_ms;
  } catch (const store_error &) {
    // unreadable now: nothing is known of it yet
  }
  return answered_[target] = answered;
}

void service::upkeep() {
  const std::int64_t now = common::unix_now_ms();
  auto before = [now](const std::optional<milliseconds> &keep) -> std::optional<std::int64_t> {
    if (!keep) return std::nullopt;
    return now - keep->count();
  };
  // small steps, so that no write holds the file long; a bounded time a
  // round, so that a year to prune at first is taken over a few rounds
  constexpr int kBatch = 500;
  const auto budget = std::chrono::steady_clock::now() + 2s;
  try {
    while (std::chrono::steady_clock::now() < budget) {
      const std::int64_t n =
          parts_->writer.prune(before(config_.retain), before(config_.retain_rollups), kBatch);
      pruned_ += n;
      if (n == 0) break;
    }
    if (pruned_ >= 1000 || (pruned_ > 0 && config_.json_log)) {
      log_("retention pruned " + std::to_string(pruned_) + " row(s)");
      pruned_ = 0;
    }
    const store::file_state f = parts_->writer.state();
    parts_->exposed.set_store_state({f.bytes, f.oldest_run_ms, parts_->waiting.waiting(),
                                     parts_->waiting.dropped()});
  } catch (const store_error &e) {
    log_(std::string("retention could not prune: ") + e.what());
  }
}

void service::run(const std::atomic<bool> &stop) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  schedule plan(clock_type::now(), config_.every, config_.splay, [&] { return unit(rng); });
  std::set<std::string> told;  // each note once, not once a run
  auto note = [&](const std::string &text) {
    if (told.insert(text).second) log_(text);
  };
  upkeep();  // what was due while the monitor was not running
  for (auto next = plan.first(); wait_until(next, stop);) {
    for (const target &t : config_.targets) {
      std::optional<result_row> row =
          run_once(t, config_.duration_ms, config_.probes, stop, note, answered_before(t.name()));
      if (!row) break;  // cut short by a signal: not a result
      if (row->ping_ms) answered_[t.name()] = true;
      // stored before /metrics shows it, so that a scraper that sees a run
      // finds it in the API too
      store_in_order(*row);
      parts_->exposed.record(*row);
      // every run's line as it is run, stored or waiting in memory: a
      // full disk hides no figure from the log
      log_run(*row);
      parts_->alerts.observe(*row);
    }
    upkeep();
    next = plan.next_after(clock_type::now());
    if (plan.skipped() > 0) {
      sink_.event("skipped",
                  "the runs took longer than --every; " + std::to_string(plan.skipped()) +
                      " slot(s) skipped",
                  "\"slots\":" + std::to_string(plan.skipped()));
    }
  }
  if (const std::size_t lost = parts_->waiting.waiting(); lost > 0) {
    log_(std::to_string(lost) + " result(s) the store refused were still waiting and are lost: " +
         parts_->writer.error());
  }
}

}  // namespace velkor::monitor
