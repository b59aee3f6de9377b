/*
 * Writes each run together with its share of three rollup buckets and answers the questions asked
 * of them. insert does both in one transaction, so runs and rollups agree. Readers of single runs
 * go through results; series switches to the rollups when the runs are too many for the caller,
 * and summaries works from the runs themselves, keeping each target's weekly medians for a few
 * minutes. Every public method takes the store's turn, and some call each other while holding it.
 * In all the queries an empty error marks a success.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "figures.h"
#include "store/store.h"
#include "store/store_sql.h"

// The store's runs: each result with its hourly, daily and weekly rollups,
// and what is read back of them (results, series, summaries, medians).
namespace velkor::monitor {

namespace {

using namespace sql;

// The rollups' bucket widths, finest first: an hour, a day and a week.
constexpr std::int64_t kRollupWidths[] = {3600000, 86400000, 604800000};

// The columns of a run's loaded latency, in the order they are bound and
// read: nine for each phase, then the RPM and its confidence.
constexpr const char *kLoadedColumns =
    "idle_median_ms, idle_p90_ms, idle_samples, idle_probes, idle_lost, idle_segments,"
    " idle_retransmitted, idle_tls_median_ms, idle_tls_samples,"
    " download_median_ms, download_p90_ms, download_samples, download_probes, download_lost,"
    " download_segments, download_retransmitted, download_tls_median_ms, download_tls_samples,"
    " upload_median_ms, upload_p90_ms, upload_samples, upload_probes, upload_lost,"
    " upload_segments, upload_retransmitted, upload_tls_median_ms, upload_tls_samples, rpm,"
    " rpm_confidence";
// Three phases of nine columns and the last two: 3 * 9 + 2. It sets the number of placeholders and
// of NULLs bound, so it must change with the list above.
constexpr int kLoadedColumnCount = 29;

// "?, ?, ?" for n values
std::string placeholders(int n) {
  // The first value gets no comma; n of 0 gives an empty text.
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// An unknown count is stored as NULL, so that it reads back as unknown and not as 0.
void bind_optional_int(sqlite3_stmt *s, int i, const std::optional<int> &v) {
  if (v) {
    sqlite3_bind_int(s, i, *v);
  } else {
    sqlite3_bind_null(s, i);
  }
}

std::optional<int> optional_int_column(sqlite3_stmt *s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int(s, i);
}

// Fills kLoadedColumnCount parameters from first on, in the order of kLoadedColumns. A run without
// these figures gets NULL in each, the counts included, which is how loaded_columns knows it
// again.
void bind_loaded(sqlite3_stmt *s, int first, const std::optional<common::loaded_latency> &l) {
  if (!l) {
    for (int i = 0; i < kLoadedColumnCount; ++i) sqlite3_bind_null(s, first + i);
    return;
  }
  int i = first;
  for (common::load which : common::kLoads) {
    const common::latency_figures &f = l->of(which);
    bind_optional(s, i++, f.median_ms);
    bind_optional(s, i++, f.p90_ms);
    sqlite3_bind_int(s, i++, f.samples);
    sqlite3_bind_int(s, i++, f.probes);
    sqlite3_bind_int(s, i++, f.lost);
    bind_optional_int(s, i++, f.segments);
    bind_optional_int(s, i++, f.retransmitted);
    bind_optional(s, i++, f.tls_median_ms);
    sqlite3_bind_int(s, i++, f.tls_samples);
  }
  bind_optional(s, i++, l->rpm);
  // An empty confidence is stored as NULL, and a NULL leaves it empty when read.
  if (l->rpm_confidence.empty()) {
    sqlite3_bind_null(s, i);
  } else {
    sqlite3_bind_text(s, i, l->rpm_confidence.c_str(), -1, SQLITE_TRANSIENT);
  }
}

// Reads in the order bind_loaded writes; i moves on with every column, so a field added to one
// loop needs its twin in the other. The column tested first is idle_samples, the third of the
// list.
std::optional<common::loaded_latency> loaded_columns(sqlite3_stmt *s, int first) {
  // a run without probes has no counts: NULL, where a probed one has zeros
  if (sqlite3_column_type(s, first + 2) == SQLITE_NULL) return std::nullopt;
  common::loaded_latency l;
  int i = first;
  for (common::load which : common::kLoads) {
    common::latency_figures &f = l.of(which);
    f.median_ms = optional_column(s, i++);
    f.p90_ms = optional_column(s, i++);
    f.samples = sqlite3_column_int(s, i++);
    f.probes = sqlite3_column_int(s, i++);
    f.lost = sqlite3_column_int(s, i++);
    f.segments = optional_int_column(s, i++);
    f.retransmitted = optional_int_column(s, i++);
    f.tls_median_ms = optional_column(s, i++);
    f.tls_samples = sqlite3_column_int(s, i++);
  }
  l.rpm = optional_column(s, i++);
  if (const unsigned char *c = sqlite3_column_text(s, i)) l.rpm_confidence = reinterpret_cast<const char *>(c);
  return l;
}

// Adds one result to its hourly, daily and weekly buckets; a success
// counts its figures, a failure its error.
void roll_up(sqlite3 *db, const result_row &row) {
  // Whole division puts a run in its bucket: a start of 7500000 with the hour's width 3600000
  // gives 2, so bucket 7200000. A new bucket takes the values as they are, an existing one adds
  // them up. The right-hand sides all see the row as it was before the update, so last_error is
  // compared with the old last_failure_ms. Its test of excluded.failures keeps a success, whose
  // failure time is 0, from clearing the error of a bucket that also has 0 there.
  statement s = prepare(
      db,
      "INSERT INTO rollups (target, kind, width_ms, bucket_ms, runs, failures, ping_sum, ping_n,"
      " jitter_sum, jitter_n, download_sum, download_n, upload_sum, upload_n, duration_sum,"
      " last_ms, last_failure_ms, last_error, idle_sum, idle_n, loaded_download_sum,"
      " loaded_download_n, loaded_upload_sum, loaded_upload_n, rpm_sum, rpm_n)"
      " VALUES (?1, ?2, ?3, ?4 / ?3 * ?3, 1, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?4,"
      " ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)"
      " ON CONFLICT (target, width_ms, bucket_ms) DO UPDATE SET"
      " runs = runs + 1, failures = failures + excluded.failures,"
      " ping_sum = ping_sum + excluded.ping_sum, ping_n = ping_n + excluded.ping_n,"
      " jitter_sum = jitter_sum + excluded.jitter_sum, jitter_n = jitter_n + excluded.jitter_n,"
      " download_sum = download_sum + excluded.download_sum,"
      " download_n = download_n + excluded.download_n,"
      " upload_sum = upload_sum + excluded.upload_sum, upload_n = upload_n + excluded.upload_n,"
      " duration_sum = duration_sum + excluded.duration_sum,"
      " last_ms = max(last_ms, excluded.last_ms),"
      " last_error = CASE WHEN excluded.last_failure_ms >= last_failure_ms"
      "   AND excluded.failures > 0 THEN excluded.last_error ELSE last_error END,"
      " last_failure_ms = max(last_failure_ms, excluded.last_failure_ms),"
      " idle_sum = idle_sum + excluded.idle_sum, idle_n = idle_n + excluded.idle_n,"
      " loaded_download_sum = loaded_download_sum + excluded.loaded_download_sum,"
      " loaded_download_n = loaded_download_n + excluded.loaded_download_n,"
      " loaded_upload_sum = loaded_upload_sum + excluded.loaded_upload_sum,"
      " loaded_upload_n = loaded_upload_n + excluded.loaded_upload_n,"
      " rpm_sum = rpm_sum + excluded.rpm_sum, rpm_n = rpm_n + excluded.rpm_n");
  const bool ok = row.ok();
  // Binds a figure as a sum and a count. A failed run, or one without the figure, adds 0 to both,
  // so the mean later divides only by the runs that had it.
  auto figure = [&](int sum, int n, const std::optional<double> &v) {
    sqlite3_bind_double(s.get(), sum, ok && v ? *v : 0.0);
    sqlite3_bind_int(s.get(), n, ok && v ? 1 : 0);
  };
  const std::optional<common::loaded_latency> &l = row.loaded;
  // The same run goes into one bucket of each width; the statement is reset each time to be bound
  // and run again.
  for (std::int64_t width : kRollupWidths) {
    sqlite3_reset(s.get());
    bind_text(s.get(), 1, row.target);
    bind_text(s.get(), 2, row.kind);
    sqlite3_bind_int64(s.get(), 3, width);
    sqlite3_bind_int64(s.get(), 4, row.started_ms);
    sqlite3_bind_int(s.get(), 5, ok ? 0 : 1);
    figure(6, 7, row.ping_ms);
    figure(8, 9, row.jitter_ms);
    figure(10, 11, row.download_mbps);
    figure(12, 13, row.upload_mbps);
    // Unlike the figures, the duration counts for failed runs as well.
    sqlite3_bind_int64(s.get(), 14, row.duration_ms);
    sqlite3_bind_int64(s.get(), 15, ok ? 0 : row.started_ms);
    bind_text(s.get(), 16, row.error);
    figure(17, 18, l ? l->idle.median_ms : std::nullopt);
    figure(19, 20, l ? l->download.median_ms : std::nullopt);
    figure(21, 22, l ? l->upload.median_ms : std::nullopt);
    figure(23, 24, l ? l->rpm : std::nullopt);
    // The throw reaches insert, which rolls the run back with any buckets already changed.
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw store_error(message_of(db));
  }
}

}  // namespace

// A store_error is caught here and turned into false, with its text kept for error(); a later
// success clears that text.
bool store::insert(const result_row &row) {
  database::taking_turn turn(db_->turn);
  sqlite3 *db = db_->db.get();
  try {
    // the run and its rollups in one transaction, committed (and synced)
    // before this returns
    exec(db, "BEGIN IMMEDIATE");
    // Ten columns of the run and 29 of its loaded latency make 39 placeholders.
    statement s = prepare(db, (std::string("INSERT INTO results (started_ms, target, kind, ping_ms,"
                                           " jitter_ms, download_mbps, upload_mbps, duration_ms,"
                                           " error, snapshot, ") +
                               kLoadedColumns + ") VALUES (" +
                               placeholders(10 + kLoadedColumnCount) + ")")
                                  .c_str());
    sqlite3_bind_int64(s.get(), 1, row.started_ms);
    bind_text(s.get(), 2, row.target);
    bind_text(s.get(), 3, row.kind);
    bind_optional(s.get(), 4, row.ping_ms);
    bind_optional(s.get(), 5, row.jitter_ms);
    bind_optional(s.get(), 6, row.download_mbps);
    bind_optional(s.get(), 7, row.upload_mbps);
    sqlite3_bind_int64(s.get(), 8, row.duration_ms);
    bind_text(s.get(), 9, row.error);
    bind_text(s.get(), 10, row.snapshot);
    // Parameters count from 1, so the loaded latency follows the ten above at 11.
    bind_loaded(s.get(), 11, row.loaded);
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw store_error(message_of(db));
    roll_up(db, row);
    exec(db, "COMMIT");
    error_.clear();
    return true;
  } catch (const store_error &e) {
    error_ = e.what();
    // BEGIN itself may have failed, and SQLite ends the transaction on its own after some errors;
    // autocommit is then on and there is nothing to roll back. The cause was saved before this, so
    // the rollback cannot replace it.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
}

namespace {

// The conditions of q only, so that an index serves them; the SQL is made
// of fixed pieces and every value is bound (?1 target, ?2 since, ?3 until).
std::string conditions_of(const result_query &q) {
  // "WHERE 1" lets every condition start with AND. The parameters are numbered, so each keeps its
  // place when others are absent: with since alone the text is " WHERE 1 AND started_ms >= ?2". An
  // empty target means all targets.
  std::string sql = " WHERE 1";
  if (!q.target.empty()) sql += " AND target = ?1";
  if (q.since_ms) sql += " AND started_ms >= ?2";
  if (q.until_ms) sql += " AND started_ms < ?3";
  if (q.succeeded) sql += *q.succeeded ? " AND error = ''" : " AND error <> ''";
  return sql;
}

// Makes the same tests as conditions_of, so that only parameters present in the SQL are bound; a
// condition added there needs its value here.
void bind_conditions(sqlite3_stmt *s, const result_query &q) {
  if (!q.target.empty()) bind_text(s, 1, q.target);
  if (q.since_ms) sqlite3_bind_int64(s, 2, *q.since_ms);
  if (q.until_ms) sqlite3_bind_int64(s, 3, *q.until_ms);
}

}  // namespace

std::int64_t store::count(const result_query &q) const {
  database::taking_turn turn(db_->turn);
  statement s = prepare(db_->db.get(), ("SELECT COUNT(*) FROM results" + conditions_of(q)).c_str());
  bind_conditions(s.get(), q);
  // COUNT gives one row even when nothing matches, so no row means the read failed.
  if (sqlite3_step(s.get()) != SQLITE_ROW) throw store_error(message_of(db_->db.get()));
  return sqlite3_column_int64(s.get(), 0);
}

// Runs that started in the same millisecond are ordered by id, the later stored first, so that the
// order is fixed and a limit cuts at a definite place.
std::vector<result_row> store::results(const result_query &q) const {
  database::taking_turn turn(db_->turn);
  std::string sql =
      std::string("SELECT started_ms, target, kind, ping_ms, jitter_ms, download_mbps,"
                  " upload_mbps, duration_ms, error, snapshot, ") +
      kLoadedColumns + " FROM results" + conditions_of(q) +
      " ORDER BY started_ms DESC, id DESC LIMIT ?4";
  statement s = prepare(db_->db.get(), sql.c_str());
  bind_conditions(s.get(), q);
  sqlite3_bind_int(s.get(), 4, q.limit);
  std::vector<result_row> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    result_row r;
    r.started_ms = sqlite3_column_int64(s.get(), 0);
    r.target = text_column(s.get(), 1);
    r.kind = text_column(s.get(), 2);
    r.ping_ms = optional_column(s.get(), 3);
    r.jitter_ms = optional_column(s.get(), 4);
    r.download_mbps = optional_column(s.get(), 5);
    r.upload_mbps = optional_column(s.get(), 6);
    r.duration_ms = sqlite3_column_int64(s.get(), 7);
    r.error = text_column(s.get(), 8);
    r.snapshot = text_column(s.get(), 9);
    // Result columns count from 0, so the loaded latency starts at 10 here, where insert binds it
    // from 11.
    r.loaded = loaded_columns(s.get(), 10);
    out.push_back(std::move(r));
  }
  // Rows read before an error are not returned as if they were all.
  if (rc != SQLITE_DONE) throw store_error(message_of(db_->db.get()));
  return out;
}

// The query starts at the smallest name and steps each time to the smallest one above it, until
// MIN finds none and gives NULL. Runs of "a", "b" and "a" thus give "a", "b": each name once, in
// ascending order.
std::vector<std::string> store::targets() const {
  database::taking_turn turn(db_->turn);
  // one seek of the (target, time) index per target, not a pass over every run
  statement s = prepare(db_->db.get(),
                        "WITH RECURSIVE t(name) AS (SELECT MIN(target) FROM results"
                        " UNION ALL SELECT (SELECT MIN(target) FROM results WHERE target > t.name)"
                        " FROM t WHERE t.name IS NOT NULL)"
                        " SELECT name FROM t WHERE name IS NOT NULL");
  std::vector<std::string> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(text_column(s.get(), 0));
  return out;
}

namespace {

// How many rows of a series the query's rows make, counting no further
// than about limit + 1: all that matters is whether they fit. rows_sql is
// the number of series rows one selected row gives.
std::int64_t rows_of(sqlite3 *db, const std::string &rows_sql, const std::string &from,
                     const std::string &target, std::optional<std::int64_t> width,
                     std::int64_t since, std::int64_t until, std::int64_t limit) {
  // One more row than the limit is enough to decide, since each selected row counts for at least
  // one: with a limit of 100, 101 rows already show that they do not fit. TOTAL gives 0 where SUM
  // would give NULL for no rows.
  statement s = prepare(
      db, ("SELECT TOTAL(n) FROM (SELECT " + rows_sql + " AS n " + from + " LIMIT ?5)").c_str());
  bind_text(s.get(), 1, target);
  sqlite3_bind_int64(s.get(), 2, since);
  sqlite3_bind_int64(s.get(), 3, until);
  // Only the rollup query has ?4; the one over single runs passes no width.
  if (width) sqlite3_bind_int64(s.get(), 4, *width);
  sqlite3_bind_int64(s.get(), 5, limit + 1);
  return sqlite3_step(s.get()) == SQLITE_ROW
             ? static_cast<std::int64_t>(sqlite3_column_double(s.get(), 0))
             : 0;
}

// A count of 0 gives no value, which also keeps the division from a zero.
std::optional<double> mean(sqlite3_stmt *s, int sum, int n) {
  std::int64_t count = sqlite3_column_int64(s, n);
  if (count == 0) return std::nullopt;
  return sqlite3_column_double(s, sum) / static_cast<double>(count);
}

// A bucket gives a row for its failures and one for its successes.
constexpr const char *kBucketRows = "(failures > 0) + (runs > failures)";
// since is rounded down to the start of its bucket, so a bucket the range only partly covers is
// counted whole: with hourly buckets, a range from 09:20 takes in the one from 09:00. rows_of and
// buckets_of share this text, so what is counted is what is read.
constexpr const char *kBucketsInRange =
    "FROM rollups WHERE target = ?1 AND width_ms = ?4 AND bucket_ms >= ?2 / ?4 * ?4"
    " AND bucket_ms < ?3";

// Turns each bucket into one or two rows: its failures, if any, at the time of the last one, and
// its successes at the bucket's start.
std::vector<result_row> buckets_of(sqlite3 *db, const std::string &target, std::int64_t width,
                                   std::int64_t since, std::int64_t until) {
  statement s = prepare(db, (std::string("SELECT kind, bucket_ms, runs, failures, ping_sum, ping_n,"
                                         " jitter_sum, jitter_n, download_sum, download_n,"
                                         " upload_sum, upload_n, duration_sum, last_ms,"
                                         " last_failure_ms, last_error, idle_sum, idle_n,"
                                         " loaded_download_sum, loaded_download_n,"
                                         " loaded_upload_sum, loaded_upload_n, rpm_sum, rpm_n ") +
                             kBucketsInRange + " ORDER BY bucket_ms DESC")
                                .c_str());
  bind_text(s.get(), 1, target);
  sqlite3_bind_int64(s.get(), 2, since);
  sqlite3_bind_int64(s.get(), 3, until);
  sqlite3_bind_int64(s.get(), 4, width);
  std::vector<result_row> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    const std::int64_t runs = sqlite3_column_int64(s.get(), 2);
    const std::int64_t failures = sqlite3_column_int64(s.get(), 3);
    result_row ok;
    ok.target = target;
    ok.kind = text_column(s.get(), 0);
    ok.started_ms = sqlite3_column_int64(s.get(), 1);
    // The mean over all runs of the bucket, failed ones included, as the sum has them all; both
    // rows carry it.
    ok.duration_ms = runs ? sqlite3_column_int64(s.get(), 12) / runs : 0;
    if (failures > 0) {
      // Copied before the means are filled in, so the failure row carries no figures.
      result_row failed = ok;
      failed.started_ms = sqlite3_column_int64(s.get(), 14);
      failed.error = text_column(s.get(), 15);
      // A failure row with an empty error would read as a success.
      if (failed.error.empty()) failed.error = "failed";
      out.push_back(std::move(failed));
    }
    if (runs > failures) {
      ok.ping_ms = mean(s.get(), 4, 5);
      ok.jitter_ms = mean(s.get(), 6, 7);
      ok.download_mbps = mean(s.get(), 8, 9);
      ok.upload_mbps = mean(s.get(), 10, 11);
      // the means of its runs' medians, where they were probed
      if (sqlite3_column_int64(s.get(), 17) + sqlite3_column_int64(s.get(), 19) +
              sqlite3_column_int64(s.get(), 21) > 0) {
        // The rollups hold only these medians and the RPM; the sample and probe counts keep their
        // defaults.
        common::loaded_latency l;
        l.idle.median_ms = mean(s.get(), 16, 17);
        l.download.median_ms = mean(s.get(), 18, 19);
        l.upload.median_ms = mean(s.get(), 20, 21);
        l.rpm = mean(s.get(), 22, 23);
        ok.loaded = l;
      }
      out.push_back(std::move(ok));
    }
  }
  // newest first; a bucket's failure row is later than the bucket's start
  std::stable_sort(out.begin(), out.end(), [](const result_row &a, const result_row &b) {
    return a.started_ms > b.started_ms;
  });
  return out;
}

// The median of sorted, which is not empty.
double median_of_sorted(const std::vector<double> &sorted) {
  // With five values this is the third; with four, the mean of the second and third.
  const std::size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// Takes its own copy, as it has to sort it; no values give no median.
std::optional<double> median_of(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return median_of_sorted(v);
}

// The nearest-rank percentile (10, 90) of sorted v.
double percentile_of(const std::vector<double> &sorted, int percent) {
  // Adding 99 rounds the rank up: for 24 values the 10th percentile has rank (240 + 99) / 100 = 3,
  // the third smallest, and the 90th has rank 22. The result is always a value that was measured.
  // sorted must not be empty.
  const std::size_t rank = (sorted.size() * static_cast<std::size_t>(percent) + 99) / 100;
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

// Counts first and reads after: the runs if they fit, else each rollup width from the finest on.
std::vector<result_row> store::series(const std::string &target,
                                      std::optional<std::int64_t> since_ms,
                                      std::optional<std::int64_t> until_ms,
                                      std::size_t max_points) const {
  database::taking_turn turn(db_->turn);
  sqlite3 *db = db_->db.get();
  // A missing bound becomes the end of the 64-bit range, so the counting and rollup queries can
  // bind both every time.
  const std::int64_t since = since_ms.value_or(INT64_MIN);
  const std::int64_t until = until_ms.value_or(INT64_MAX);
  const auto budget = static_cast<std::int64_t>(max_points);
  // the runs themselves while they fit
  if (rows_of(db, "1", "FROM results WHERE target = ?1 AND started_ms >= ?2 AND started_ms < ?3",
              target, std::nullopt, since, until, budget) <= budget) {
    result_query q{target, since_ms, until_ms, static_cast<int>(max_points), std::nullopt};
    // results takes the turn again while this method holds it, so the turn has to be one that the
    // same thread can take twice.
    return results(q);
  }
  // else the finest rollup whose rows fit
  std::int64_t width = kRollupWidths[std::size(kRollupWidths) - 1];
  // The widths run from finest to coarsest, so the first that fits is the finest. If none does,
  // width keeps the weekly value set above.
  for (std::int64_t w : kRollupWidths) {
    if (rows_of(db, kBucketRows, kBucketsInRange, target, w, since, until, budget) <= budget) {
      width = w;
      break;
    }
  }
  std::vector<result_row> out = buckets_of(db, target, width, since, until);
  // The rows are newest first, so the cut takes the oldest.
  if (out.size() > max_points) out.resize(max_points);
  return out;
}

// Builds one summary per target from its last run, a single scan over its recent runs and the
// weekly medians kept in db_->weeks. The statements are prepared once and reset for each target.
std::vector<target_summary> store::summaries(std::int64_t now_ms) const {
  database::taking_turn turn(db_->turn);
  sqlite3 *db = db_->db.get();
  constexpr std::int64_t kDayMs = 24 * 3600 * 1000;
  // The week is read again only when its medians are this old; in between a call scans one day
  // instead of seven.
  constexpr std::int64_t kWeekReadAgainMs = 5 * 60 * 1000;
  // Finds the first run after the latest success: with a success at 100 and failures at 200 and
  // 300, it gives 200. For a target that has never succeeded, -1 stands in for the success, so its
  // oldest run is found.
  statement since_success = prepare(
      db,
      "SELECT MIN(started_ms) FROM results WHERE target = ?1 AND started_ms >"
      " COALESCE((SELECT MAX(started_ms) FROM results WHERE target = ?1 AND error = ''), -1)");
  // the stored figures, by the table's columns
  std::vector<const run_figure *> stored;
  std::string columns;
  for (const run_figure &f : run_figures()) {
    // A figure without a column or a setter cannot be read or filled in. stored and columns grow
    // together, so figure i is the scan's column i + 2, after the error test and the start time.
    if (!f.column || !f.set) continue;
    stored.push_back(&f);
    columns += std::string(", ") + f.column;
  }
  // one pass over the day, or over the week when its medians are due: the
  // day's runs are its newest
  statement scan = prepare(db, ("SELECT error = '', started_ms" + columns +
                                " FROM results WHERE target = ?1 AND started_ms >= ?2")
                                   .c_str());
  std::vector<target_summary> out;
  for (const std::string &target : targets()) {
    // A limit of 1 gives the newest run, from which the target's present state is taken.
    std::vector<result_row> last = results({target, std::nullopt, std::nullopt, 1, std::nullopt});
    if (last.empty()) continue;
    target_summary t;
    t.target = target;
    t.kind = last[0].kind;
    t.last = std::move(last[0]);
    if (!t.last.ok()) {
      sqlite3_reset(since_success.get());
      bind_text(since_success.get(), 1, target);
      if (sqlite3_step(since_success.get()) == SQLITE_ROW) {
        t.failing_since_ms = sqlite3_column_int64(since_success.get(), 0);
      }
    }
    // A reference into the kept medians, so the assignment further down updates them for later
    // calls, though this method is const. The turn guards them too.
    database::week_medians &week = db_->weeks[target];
    // Due when never read, when the kept time lies ahead of now_ms because the clock went back, or
    // when five minutes have passed.
    const bool week_due = week.read_ms == 0 || now_ms < week.read_ms ||
                          now_ms - week.read_ms >= kWeekReadAgainMs;
    sqlite3_reset(scan.get());
    bind_text(scan.get(), 1, target);
    sqlite3_bind_int64(scan.get(), 2, now_ms - (week_due ? 7 : 1) * kDayMs);
    std::vector<std::vector<double>> day_values(stored.size()), week_values(stored.size());
    int week_runs = 0;
    while (sqlite3_step(scan.get()) == SQLITE_ROW) {
      const bool ok = sqlite3_column_int(scan.get(), 0) != 0;
      // A weekly scan also brings older runs; this keeps them out of the day's counts and values.
      const bool today = sqlite3_column_int64(scan.get(), 1) >= now_ms - kDayMs;
      t.day_runs += today;
      t.day_failures += today && !ok;
      // Failed runs count towards the day's runs and failures but give no figures.
      if (!ok) continue;
      // Counts the week's successes only, and only when the scan covers the week.
      week_runs += week_due;
      for (std::size_t i = 0; i < stored.size(); ++i) {
        auto v = optional_column(scan.get(), static_cast<int>(i) + 2);
        if (!v) continue;
        if (week_due) week_values[i].push_back(*v);
        if (today) day_values[i].push_back(*v);
      }
    }
    // each figure's median; the probes' are the medians of the runs' medians
    t.day_median.target = target;
    t.day_median.kind = t.kind;
    t.day_p10.target = t.day_p90.target = target;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // A figure no run had today stays unset; the median and percentiles below need at least one
      // value.
      if (day_values[i].empty()) continue;
      std::sort(day_values[i].begin(), day_values[i].end());  // once, for all three
      stored[i]->set(t.day_median, median_of_sorted(day_values[i]));
      stored[i]->set(t.day_p10, percentile_of(day_values[i], 10));
      stored[i]->set(t.day_p90, percentile_of(day_values[i], 90));
    }
    if (week_due) {
      // The whole entry is replaced, so a figure without values this week does not keep its old
      // median.
      week = {now_ms, week_runs, {}};
      week.median.target = target;
      week.median.kind = t.kind;
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (auto m = median_of(week_values[i])) stored[i]->set(week.median, *m);
      }
    }
    // Taken from the kept entry, whether it was filled just now or by an earlier call.
    t.week_runs = week.runs;
    t.week_median = week.median;
    out.push_back(std::move(t));
  }
  return out;
}

// Counts the matching runs first, then lets SQLite sort them and pick the middle, so the values
// never have to be held here.
std::optional<double> store::median(const std::string &target, const char *column,
                                    std::int64_t since_ms, std::int64_t until_ms,
                                    int min_runs) const {
  database::taking_turn turn(db_->turn);
  // A column name cannot be bound as a parameter, so it becomes part of the SQL text; that is why
  // it must be one of the program's own. Both statements share these conditions and their first
  // three parameters.
  const std::string from = std::string(" FROM results WHERE target = ?1 AND error = ''"
                                       " AND started_ms >= ?2 AND started_ms < ?3 AND ") +
                           column + " IS NOT NULL";
  statement count = prepare(db_->db.get(), ("SELECT COUNT(*)" + from).c_str());
  bind_text(count.get(), 1, target);
  sqlite3_bind_int64(count.get(), 2, since_ms);
  sqlite3_bind_int64(count.get(), 3, until_ms);
  if (sqlite3_step(count.get()) != SQLITE_ROW) throw store_error(message_of(db_->db.get()));
  const std::int64_t n = sqlite3_column_int64(count.get(), 0);
  // The test for 0 holds even when min_runs is 0 or less.
  if (n < min_runs || n == 0) return std::nullopt;
  // the middle one, or the mean of the middle two
  statement middle = prepare(db_->db.get(), (std::string("SELECT AVG(v) FROM (SELECT ") + column +
                                              " AS v" + from + " ORDER BY v LIMIT ?4 OFFSET ?5)")
                                                 .c_str());
  bind_text(middle.get(), 1, target);
  sqlite3_bind_int64(middle.get(), 2, since_ms);
  sqlite3_bind_int64(middle.get(), 3, until_ms);
  // Six runs skip (6 - 1) / 2 = 2 and average the third and fourth; five skip 2 as well and take
  // the third alone, whose average is itself.
  sqlite3_bind_int64(middle.get(), 4, n % 2 == 0 ? 2 : 1);
  sqlite3_bind_int64(middle.get(), 5, (n - 1) / 2);
  if (sqlite3_step(middle.get()) != SQLITE_ROW) throw store_error(message_of(db_->db.get()));
  return optional_column(middle.get(), 0);
}

}  // namespace velkor::monitor
