// The monitor as one object: it owns the results store (a writer and a
// reader), the metrics, the alerting with its receivers' threads, the
// HTTP side and, if asked, the LAN test server, and runs the targets on
// their schedule. The command only maps its options to a service_config.
#ifndef VELKOR_MONITOR_SERVICE_H
#define VELKOR_MONITOR_SERVICE_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/notify.h"
#include "alerts/rules.h"
#include "runner.h"
#include "schedule.h"
#include "http/web_config.h"

namespace velkor::monitor {

struct service_config {
  std::vector<target> targets;
  int duration_ms = 0;  // of each LAN transfer; 0: the library's own
  bool probes = true;   // latency under load beside each run
  milliseconds every{0}, splay{0};
  std::string db_path;
  // how long runs (with the alerts that ended meanwhile) and rollups are
  // kept; none: for ever
  std::optional<milliseconds> retain, retain_rollups;
  std::string listen_host;
  int listen_port = 0;        // 0: any free one
  std::string token;          // asked of every HTTP request; "" asks none
  // TLS, basic-auth users and headers for the HTTP side (--web-config)
  std::optional<web_config> web;
  std::vector<alert_rule> rules;
  std::vector<receiver_config> receivers;
  std::string version;
  // each run logged as {"event":"run","run":{...}}, a row as history --json
  // gives it, and each slot skipped as {"event":"skipped","slots":N},
  // instead of the lines for people
  bool json_log = false;
};

// Where the monitor's lines go: one sink writes every line, for people or,
// with --log-format json, as one JSON object for programs.
struct log_sink {
  // a note the monitor makes on its own: a proxy that carries a run, a
  // result it could not store
  std::function<void(const std::string &text)> note;
  // an event: its name ("run", "skipped"), its line for people, and its
  // members after "event" for programs ("\"slots\":3")
  std::function<void(const char *event, const std::string &text, const std::string &members)>
      event;
};

class service {
 public:
  // Opens the store, starts the HTTP side and the receivers; throws
  // std::runtime_error with the cause ("cannot listen on ..."). Every line
  // it logs goes to log.
  service(service_config config, log_sink log);
  ~service();

  // Runs the LAN test server on port as well, so that two monitors can test
  // each other; throws std::runtime_error with the cause ("cannot start the
  // LAN test server: port 5203 is in use").
  void serve_lan(int port);
  service(const service &) = delete;
  service &operator=(const service &) = delete;

  // Runs the targets at once and then on the schedule, one at a time (the
  // library's state is the process's), storing each result before the
  // next run starts, until stop: a run it cuts short is no result.
  void run(const std::atomic<bool> &stop);

  // Where the HTTP side listens, as "127.0.0.1:9737" or "[::1]:9737"; and
  // its base URL, "https://127.0.0.1:9737" over TLS.
  std::string served_on() const;
  std::string base_url() const;
  bool loopback() const;

  struct parts;

 private:
  void log_run(const result_row &row) const;
  // Stores row after any that wait; false when the store refused it (it
  // then waits too).
  bool store_in_order(const result_row &row);
  // Between rounds: retention's pruning, in short steps for a bounded
  // time, and the store's state for /metrics.
  void upkeep();

  service_config config_;
  std::function<void(const std::string &)> log_;  // the sink's notes
  log_sink sink_;
  std::unique_ptr<parts> parts_;
  long failed_writes_ = 0;
  // whether each target has answered its ping in a run, this start or before
  std::map<std::string, bool> answered_;
  bool answered_before(const std::string &target);
  std::int64_t pruned_ = 0;  // since the last line said so
};

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_SERVICE_H
