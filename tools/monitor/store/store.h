// The monitor's results database: one SQLite file, one row per run, with
// hourly, daily and weekly rollups beside the runs, and the alerts with
// what each receiver has had of them. One monitor writes it
// (a second is refused), any number of readers may look while it does. The
// file says it is velkor's with PRAGMA application_id, numbers its schema
// with PRAGMA user_version and is migrated forward when a writer opens it;
// any other SQLite file is refused and left as it is.
//
// A store may be shared between threads (the monitor's writer is used by
// its run loop and its alert delivery threads): each call takes its turn
// on the store's one connection. Its parts are three files by job: the
// schema and its migrations, the runs and their rollups, the alerts.
#ifndef VELKOR_MONITOR_STORE_H
#define VELKOR_MONITOR_STORE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "records.h"

struct sqlite3;

namespace velkor::monitor {

// A database that cannot be opened, or is not one this program can use.
struct store_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The schema version this program writes.
constexpr int kSchemaVersion = 8;

// PRAGMA application_id of a velkor results file: "VLKR".
constexpr std::int32_t kApplicationId = 0x564C4B52;

// "$XDG_STATE_HOME/velkor/results.db", else "~/.local/state/velkor/results.db".
std::string default_db_path();

class store {
 public:
  // For the monitor: creates the file if need be, takes the writer's lock
  // (PATH-lock beside it) and migrates the schema. Throws store_error.
  static store open_for_writing(const std::string &path);
  // For readers such as `velkor history`: the file must exist.
  static store open_for_reading(const std::string &path);
  // After a read failed: throws store_error naming the file, SQLite's
  // verdict and what to do, when the file is damaged; returns otherwise.
  // (Reading checks no page it does not need: a damaged file opens.)
  void refuse_if_damaged() const;

  store(store &&) noexcept;
  store &operator=(store &&) noexcept;
  ~store();

  // Stores one result in a transaction of its own, committed before it
  // returns. False, with error() saying why, when it could not be written.
  bool insert(const result_row &row);
  const std::string &error() const { return error_; }

  // Newest first.
  std::vector<result_row> results(const result_query &q) const;
  // How many results q matches, its limit aside.
  std::int64_t count(const result_query &q) const;
  std::vector<std::string> targets() const;

  // One target's results in [since, until), newest first, in at most
  // max_points rows: the runs themselves while they are few enough, else
  // the finest of the hourly, daily or weekly rollups that fits, each
  // bucket one row for its successes (their means) and one for its
  // failures (the last error), so no failure is lost from sight. A range
  // that not even the weekly rollups fit keeps its newest rows.
  std::vector<result_row> series(const std::string &target, std::optional<std::int64_t> since_ms,
                                 std::optional<std::int64_t> until_ms, std::size_t max_points) const;

  // Every target's state as of now_ms, in the order of targets().
  std::vector<target_summary> summaries(std::int64_t now_ms) const;

  // The median of a results column over a target's successful runs in
  // [since, until); nullopt when fewer than min_runs have it. column is
  // one of the program's own names, never a caller's text.
  std::optional<double> median(const std::string &target, const char *column,
                               std::int64_t since_ms, std::int64_t until_ms, int min_runs) const;

  // Upkeep, for the writer. Each throws store_error.
  //
  // One short transaction of retention: removes at most batch of the runs
  // that started before runs_before_ms (with the alerts that ended before
  // it), else of the rollup buckets that ended before rollups_before_ms,
  // and gives back what pages that freed; how many rows went (0: none was
  // due). nullopt keeps that kind for ever.
  std::int64_t prune(std::optional<std::int64_t> runs_before_ms,
                     std::optional<std::int64_t> rollups_before_ms, int batch);
  // Makes the file give back the pages pruning frees (SQLite's incremental
  // auto-vacuum), rewriting it once if it was made without; true when it
  // was rewritten.
  bool give_space_back();
  // The file's bytes (the database and its WAL) and its oldest run.
  struct file_state {
    std::int64_t bytes = 0;
    std::optional<std::int64_t> oldest_run_ms;
  };
  file_state state() const;

  // A consistent copy of the results database at from, made through
  // SQLite's backup API while a monitor may write to it, at to: written
  // beside it, synced and renamed into place, so that to is the old file
  // or the whole new one. The live file and its companions are refused.
  static void backup(const std::string &from, const std::string &to);

  // Alerts. Each throws store_error.
  // Stores a firing alert; its id.
  std::int64_t open_alert(const alert &a);
  // Ends the alert open for a's rule and target at a.ended_ms; its id, 0
  // when none was open.
  std::int64_t close_alert(const alert &a);
  std::vector<alert> firing_alerts() const;
  // The firing alerts and those that ended since since_ms, newest first.
  std::vector<alert> alerts(std::int64_t since_ms, int limit) const;
  // The receiver has had the alert's firing or resolved notice.
  void mark_delivered(std::int64_t alert_id, const std::string &receiver, bool resolved,
                      std::int64_t at_ms);
  // The notices the receiver is owed for the alerts since since_ms, oldest
  // first: each alert in its present state, if the receiver has not had
  // it. every_event: a receiver that hears each event (a webhook) is owed
  // the firing of an alert that resolved before it ever heard it fire,
  // and that first.
  std::vector<alert> undelivered(const std::string &receiver, std::int64_t since_ms,
                                 bool every_event = false) const;

 private:
  struct database;
  explicit store(std::unique_ptr<database> db);
  std::unique_ptr<database> db_;
  std::string path_;
  std::string error_;
};

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_STORE_H
