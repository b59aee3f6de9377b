// What `velkor monitor` runs and what `velkor history` shows: one test of
// one target through the library, turned into a stored row, and the rows
// turned back into text.
#ifndef VELKOR_MONITOR_RUNNER_H
#define VELKOR_MONITOR_RUNNER_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace velkor::monitor {

struct target {
  std::string kind;  // "internet" or "lan"
  std::string url;   // internet: the base URL, without trailing slashes
  std::string host;  // lan
  int port = 0;      // lan
  std::string name() const;  // as stored: the URL, or HOST:PORT
};

// "http://HOST:8080" or "HOST[:PORT]"; nullopt with *why set when unusable.
std::optional<target> internet_target(const std::string &text, std::string *why);
std::optional<target> lan_target(const std::string &text, int default_port, std::string *why);

// Runs one test; a failure is a row with its error. stop is the monitor's
// signal: a run it cut short is not a result (nullopt).
std::optional<result_row> run_once(const target &t, int lan_duration_ms,
                                   const std::atomic<bool> &stop);

// The line the monitor logs for a stored result.
std::string log_line(const result_row &r);

// "$XDG_STATE_HOME/velkor/results.db", else "~/.local/state/velkor/results.db".
std::string default_db_path();

// "24h", "7d" (back from now_ms) or "2026-12-01" (UTC midnight).
std::optional<std::int64_t> since_ms(const std::string &text, std::int64_t now_ms);

std::int64_t unix_now_ms();

std::string history_table(const std::vector<result_row> &rows);
std::string history_csv(const std::vector<result_row> &rows);
std::string history_json(const std::vector<result_row> &rows);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_RUNNER_H
