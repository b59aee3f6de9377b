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
#include "alerting.h"
#include "format.h"
#include "http.h"
#include "lan_peer.h"
#include "metrics.h"
#include "store.h"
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
  metrics exposed;  // what /metrics shows
  alerting alerts;
  web_site site;
  std::unique_ptr<http_server> http;

  parts(const service_config &c, const std::function<void(const std::string &)> &log)
      : writer(store::open_for_writing(c.db_path)),
        reader(store::open_for_reading(c.db_path)),
        alerts(c.rules, names_of(c.targets), c.receivers, writer, exposed, c.version, log),
        site{reader, exposed, c.version, read_file(kChartJsPath), c.rules} {
    http = std::make_unique<http_server>(
        c.listen_host, c.listen_port, [this](const http_request &r) { return route(site, r); },
        [this](const http_request &r) { return quick_route(site, r); }, http_options_of(c, log));
  }
};

service::service(service_config config, std::function<void(const std::string &)> log)
    : config_(std::move(config)), log_(std::move(log)) {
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
  if (velkor_start_server(port) != 0) throw std::runtime_error(host::why_server_failed(port));
  log_("LAN test server on port " + std::to_string(port));
}

std::string service::served_on() const {
  return host::host_port_text(parts_->http->address(), parts_->http->port());
}

bool service::loopback() const { return parts_->http->loopback(); }

std::string service::base_url() const {
  return std::string(parts_->http->tls() ? "https://" : "http://") + served_on();
}

void service::log_run(const result_row &row) const {
  if (!config_.json_log) {
    std::fprintf(stderr, "%s\n", log_line(row).c_str());
    return;
  }
  std::string line = "{\"event\":\"run\",\"run\":";
  append_row_json(line, row);
  std::fprintf(stderr, "%s}\n", line.c_str());
}

void service::run(const std::atomic<bool> &stop) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  schedule plan(clock_type::now(), config_.every, config_.splay, [&] { return unit(rng); });
  long failed_writes = 0;
  std::set<std::string> told;  // each note once, not once a run
  auto note = [&](const std::string &text) {
    if (told.insert(text).second) log_(text);
  };
  for (auto next = plan.first(); wait_until(next, stop);) {
    for (const target &t : config_.targets) {
      std::optional<result_row> row = run_once(t, config_.duration_ms, config_.probes, stop, note);
      if (!row) break;  // cut short by a signal: not a result
      // stored before /metrics shows it, so that a scraper that sees a run
      // finds it in the API too
      const bool stored = parts_->writer.insert(*row);
      parts_->exposed.record(*row);
      if (stored) {
        log_run(*row);
      } else {
        parts_->exposed.count_store_failure();
        ++failed_writes;
        log_("could not store the result of " + t.name() + " (" + std::to_string(failed_writes) +
             " so far): " + parts_->writer.error());
      }
      parts_->alerts.observe(*row);
    }
    next = plan.next_after(clock_type::now());
    if (plan.skipped() > 0 && config_.json_log) {
      std::fprintf(stderr, "{\"event\":\"skipped\",\"slots\":%ld}\n", plan.skipped());
    } else if (plan.skipped() > 0) {
      log_("the runs took longer than --every; " + std::to_string(plan.skipped()) +
           " slot(s) skipped");
    }
  }
}

}  // namespace velkor::monitor
