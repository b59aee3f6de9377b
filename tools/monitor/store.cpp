/*
 * Keeps a monitor's runs, their rollups and its alerts in one SQLite file. A writer takes a lock
 * file, checks that the database is velkor's and migrates it step by step; a reader opens it
 * read-only and accepts just the current schema version. A run and its three rollup buckets go in
 * with one transaction, and series later answers from the runs or from the finest buckets that fit
 * the caller's limit. Alerts are opened, closed and marked as delivered per receiver, which is how
 * undelivered knows what is still owed. Insert, median and the alert methods take the database's
 * mutex; count, results, targets, series and summaries take none, so their caller must keep other
 * threads off the connection. Failures surface as store_error, except in insert, which returns
 * false and keeps the message.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <sqlite3.h>

#include "figures.h"

namespace velkor::monitor {

namespace {

// sqlite3_close_v2 puts off the real close until the last statement is finalized, so a statement
// that outlives the handle for a moment does not make the close fail.
struct db_closer {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
// Finalizing in a destructor matters on the paths that throw or return before the last row: a
// statement left halfway through a read would keep its read transaction open.
struct statement_finalizer {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

// How long SQLite keeps retrying while another connection holds a lock it needs; after that the
// call fails as busy and comes out as a store_error.
constexpr int kBusyTimeoutMs = 5000;

// Forward migrations: entry i takes the schema from version i to i + 1.
// Each runs in one transaction with the new user_version.
const char *const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE results ("
    "  id INTEGER PRIMARY KEY,"
    "  started_ms INTEGER NOT NULL,"
    "  target TEXT NOT NULL,"
    "  kind TEXT NOT NULL CHECK (kind IN ('internet', 'lan')),"
    "  ping_ms REAL,"
    "  jitter_ms REAL,"
    "  download_mbps REAL,"
    "  upload_mbps REAL,"
    "  duration_ms INTEGER NOT NULL,"
    "  error TEXT NOT NULL DEFAULT '',"  // empty for a success
    "  snapshot TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX results_by_target_time ON results (target, started_ms);",
    // 1 -> 2: hourly, daily and weekly rollups, so that years of results come back
    // fast; the runs so far are rolled up once here.
    "CREATE TABLE rollups ("
    "  target TEXT NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  width_ms INTEGER NOT NULL,"
    "  bucket_ms INTEGER NOT NULL,"
    "  runs INTEGER NOT NULL,"
    "  failures INTEGER NOT NULL,"
    "  ping_sum REAL NOT NULL, ping_n INTEGER NOT NULL,"
    "  jitter_sum REAL NOT NULL, jitter_n INTEGER NOT NULL,"
    "  download_sum REAL NOT NULL, download_n INTEGER NOT NULL,"
    "  upload_sum REAL NOT NULL, upload_n INTEGER NOT NULL,"
    "  duration_sum INTEGER NOT NULL,"
    "  last_ms INTEGER NOT NULL,"
    "  last_failure_ms INTEGER NOT NULL,"
    "  last_error TEXT NOT NULL,"
    "  PRIMARY KEY (target, width_ms, bucket_ms)) WITHOUT ROWID;"
    "INSERT INTO rollups SELECT target, kind, w.width, started_ms / w.width * w.width,"
    "  COUNT(*), SUM(error <> ''),"
    "  TOTAL(CASE WHEN error = '' THEN ping_ms END), COUNT(CASE WHEN error = '' THEN ping_ms END),"
    "  TOTAL(CASE WHEN error = '' THEN jitter_ms END), COUNT(CASE WHEN error = '' THEN jitter_ms END),"
    "  TOTAL(CASE WHEN error = '' THEN download_mbps END),"
    "  COUNT(CASE WHEN error = '' THEN download_mbps END),"
    "  TOTAL(CASE WHEN error = '' THEN upload_mbps END),"
    "  COUNT(CASE WHEN error = '' THEN upload_mbps END),"
    "  TOTAL(duration_ms), MAX(started_ms), MAX(CASE WHEN error <> '' THEN started_ms ELSE 0 END),"
    "  MAX(error)"
    "  FROM results,"
    "  (SELECT 3600000 AS width UNION ALL SELECT 86400000 UNION ALL SELECT 604800000) AS w"
    "  GROUP BY target, w.width, started_ms / w.width;"
    "CREATE INDEX results_by_time ON results (started_ms);",
    // 2 -> 3: the file says it is velkor's, so that no other SQLite file
    // is ever taken for one
    "PRAGMA application_id = 1447840594;",
    // 3 -> 4: latency idle and under load, and the responsiveness, of the
    // runs that were probed (NULL where none were); the rollups keep the
    // sums of the loaded medians and RPMs
    "ALTER TABLE results ADD COLUMN idle_median_ms REAL;"
    "ALTER TABLE results ADD COLUMN idle_p90_ms REAL;"
    "ALTER TABLE results ADD COLUMN idle_samples INTEGER;"
    "ALTER TABLE results ADD COLUMN idle_probes INTEGER;"
    "ALTER TABLE results ADD COLUMN idle_lost INTEGER;"
    "ALTER TABLE results ADD COLUMN download_median_ms REAL;"
    "ALTER TABLE results ADD COLUMN download_p90_ms REAL;"
    "ALTER TABLE results ADD COLUMN download_samples INTEGER;"
    "ALTER TABLE results ADD COLUMN download_probes INTEGER;"
    "ALTER TABLE results ADD COLUMN download_lost INTEGER;"
    "ALTER TABLE results ADD COLUMN upload_median_ms REAL;"
    "ALTER TABLE results ADD COLUMN upload_p90_ms REAL;"
    "ALTER TABLE results ADD COLUMN upload_samples INTEGER;"
    "ALTER TABLE results ADD COLUMN upload_probes INTEGER;"
    "ALTER TABLE results ADD COLUMN upload_lost INTEGER;"
    "ALTER TABLE results ADD COLUMN rpm REAL;"
    "ALTER TABLE rollups ADD COLUMN idle_sum REAL NOT NULL DEFAULT 0;"
    "ALTER TABLE rollups ADD COLUMN idle_n INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE rollups ADD COLUMN loaded_download_sum REAL NOT NULL DEFAULT 0;"
    "ALTER TABLE rollups ADD COLUMN loaded_download_n INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE rollups ADD COLUMN loaded_upload_sum REAL NOT NULL DEFAULT 0;"
    "ALTER TABLE rollups ADD COLUMN loaded_upload_n INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE rollups ADD COLUMN rpm_sum REAL NOT NULL DEFAULT 0;"
    "ALTER TABLE rollups ADD COLUMN rpm_n INTEGER NOT NULL DEFAULT 0;",
    // 4 -> 5: alerts, at most one open for a rule and a target, and what
    // each receiver has had of each, so that a restart neither fires again
    // what fires nor forgets to resolve it
    "CREATE TABLE alerts ("
    "  id INTEGER PRIMARY KEY,"
    "  rule TEXT NOT NULL,"
    "  target TEXT NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  alertname TEXT NOT NULL,"
    "  started_ms INTEGER NOT NULL,"
    "  ended_ms INTEGER,"  // NULL while it fires
    "  value REAL,"
    "  threshold REAL,"
    "  unit TEXT NOT NULL,"
    "  summary TEXT NOT NULL,"
    "  cause TEXT NOT NULL,"
    "  last_delivery_ms INTEGER);"
    "CREATE UNIQUE INDEX alerts_open ON alerts (rule, target) WHERE ended_ms IS NULL;"
    "CREATE INDEX alerts_by_end ON alerts (ended_ms);"
    "CREATE TABLE alert_deliveries ("
    "  alert_id INTEGER NOT NULL REFERENCES alerts (id),"
    "  receiver TEXT NOT NULL,"
    "  state TEXT NOT NULL CHECK (state IN ('firing', 'resolved')),"
    "  delivered_ms INTEGER NOT NULL,"
    "  PRIMARY KEY (alert_id, receiver)) WITHOUT ROWID;",
    // 5 -> 6: of each phase's probes, the segments TCP sent and sent again
    // (the path's loss), and the TLS handshakes timed apart; NULL for the
    // runs before, which did not count them
    "ALTER TABLE results ADD COLUMN idle_segments INTEGER;"
    "ALTER TABLE results ADD COLUMN idle_retransmitted INTEGER;"
    "ALTER TABLE results ADD COLUMN idle_tls_median_ms REAL;"
    "ALTER TABLE results ADD COLUMN idle_tls_samples INTEGER;"
    "ALTER TABLE results ADD COLUMN download_segments INTEGER;"
    "ALTER TABLE results ADD COLUMN download_retransmitted INTEGER;"
    "ALTER TABLE results ADD COLUMN download_tls_median_ms REAL;"
    "ALTER TABLE results ADD COLUMN download_tls_samples INTEGER;"
    "ALTER TABLE results ADD COLUMN upload_segments INTEGER;"
    "ALTER TABLE results ADD COLUMN upload_retransmitted INTEGER;"
    "ALTER TABLE results ADD COLUMN upload_tls_median_ms REAL;"
    "ALTER TABLE results ADD COLUMN upload_tls_samples INTEGER;",
};
// The migration is a plain string and cannot use the constant, so the number stands in both places
// and this keeps them equal.
static_assert(kApplicationId == 1447840594, "the migration writes the same id");

// The rollups' bucket widths, finest first: an hour, a day and a week.
constexpr std::int64_t kRollupWidths[] = {3600000, 86400000, 604800000};
// migrate indexes kMigrations with each version below kSchemaVersion, so a raised version without
// its entry would read past the array. A new migration goes at the end; the entries before it have
// already run on existing files.
static_assert(std::size(kMigrations) == kSchemaVersion, "one migration per version");

// SQLite keeps just the latest error of a connection, so this has to be read before another call
// on the same connection replaces it.
std::string message_of(sqlite3 *db) { return sqlite3_errmsg(db); }

// Runs each statement in sql, which lets one migration string hold many. For statements that need
// neither bound values nor rows back.
void exec(sqlite3 *db, const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases SQLite's buffer; where SQLite allocated
    // none, the connection's own message serves.
    std::string why = err ? err : message_of(db);
    sqlite3_free(err);
    throw store_error(why);
  }
}

// Compiles the first statement in sql. The text is needed only during the call, so callers may
// pass c_str() of a temporary string.
statement prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw store_error(message_of(db));
  return statement(s);
}

int pragma_int(sqlite3 *db, const char *pragma) {
  statement s = prepare(db, pragma);
  return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
}

int user_version(sqlite3 *db) { return pragma_int(db, "PRAGMA user_version"); }

// Column 0 of the query must be text and not NULL, since a string cannot be built from a null
// pointer; the callers select schema and column names.
std::vector<std::string> names_of(sqlite3 *db, const char *sql) {
  statement s = prepare(db, sql);
  std::vector<std::string> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0)));
  }
  return out;
}

// Whether a file without our application id was written by an earlier
// velkor: its user_version is one of ours and its tables are the ones
// that version made.
bool made_by_earlier_velkor(sqlite3 *db, int version) {
  // The 2 -> 3 migration writes the application id, so only files at versions 1 and 2 can be
  // velkor's and still lack it.
  if (version < 1 || version > 2) return false;
  // The 1 -> 2 migration adds a table and indexes but leaves the columns of results as they were,
  // so one list serves both versions.
  static const std::vector<std::string> v1_columns = {
      "id", "started_ms", "target", "kind", "ping_ms", "jitter_ms", "download_mbps",
      "upload_mbps", "duration_ms", "error", "snapshot"};
  // Sorted by name so that the comparison below is exact: one table too many, or one missing, and
  // the file does not count as velkor's.
  std::vector<std::string> tables =
      names_of(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  std::vector<std::string> expected = {"results"};
  if (version == 2) expected = {"results", "rollups"};
  return tables == expected &&
         names_of(db, "SELECT name FROM pragma_table_info('results') ORDER BY cid") == v1_columns;
}

// Refuses, without writing to it, a file that is not a velkor results
// database: another application's id, or no id and tables of its own.
void check_ours(sqlite3 *db, const std::string &path) {
  // 0 is what SQLite reports for a file that never had an id set, so it proves nothing by itself
  // and leads to the closer look at version and tables below.
  const int id = pragma_int(db, "PRAGMA application_id");
  if (id == kApplicationId) return;
  if (id != 0) {
    char hex[16];
    // The id is a signed 32-bit number; the cast prints a negative one as its eight hex digits.
    // "0x", eight digits and the terminator make 11 bytes, within the 16.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(id));
    throw store_error(path + " is not a velkor results database: its SQLite application id is " +
                      hex + ", not velkor's");
  }
  const int version = user_version(db);
  // A file just created has version 0 and no schema entries and passes, to be filled by migrate.
  // Version 0 with so much as one table or index in it is somebody else's file and is refused.
  const bool empty =
      version == 0 && names_of(db, "SELECT name FROM sqlite_schema LIMIT 1").empty();
  if (empty || made_by_earlier_velkor(db, version)) return;
  throw store_error(path +
                    " is not a velkor results database: it has neither velkor's application id"
                    " nor the tables an earlier velkor made");
}

// Climbs one version at a time from the one stored in the file: a file at version 4 runs entries 4
// and 5 and ends at 6. Each step commits by itself, so a failure at entry 5 leaves a valid version
// 5 file from which the next opening goes on.
void migrate(sqlite3 *db, const std::string &path) {
  int version = user_version(db);
  if (version > kSchemaVersion) {
    throw store_error(path + " has schema version " + std::to_string(version) +
                      ", made by a newer velkor; this one knows up to " +
                      std::to_string(kSchemaVersion));
  }
  for (; version < kSchemaVersion; ++version) {
    // IMMEDIATE takes the write lock at the start, so the step waits for another connection here
    // and not halfway through its changes.
    exec(db, "BEGIN IMMEDIATE");
    try {
      exec(db, kMigrations[version]);
      exec(db, "PRAGMA user_version = " + std::to_string(version + 1));
      exec(db, "COMMIT");
    } catch (...) {
      // Called directly and its result ignored: exec could throw here and hide the error that made
      // the migration fail.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
}

std::unique_ptr<sqlite3, db_closer> open_database(const std::string &path, int flags) {
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is looked at, because SQLite usually hands out a handle even when opening
  // fails. That handle carries the message used below and has to be closed as well.
  std::unique_ptr<sqlite3, db_closer> db(raw);
  if (rc != SQLITE_OK) {
    throw store_error("cannot open " + path + ": " + (raw ? message_of(raw) : "out of memory"));
  }
  // The timeout belongs to the connection, not to the file, so each opening sets it again.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// The writer's lock: an flock on PATH.lock, held for as long as the store
// is open. The file keeps the holder's pid for the message a second writer
// gets; an flock goes with its process, so a crash leaves nothing held.
int take_writer_lock(const std::string &path) {
  const std::string lock_path = path + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A lock file this user may not write, such as one made by another user, can still be locked
  // through a read-only descriptor. The holder's pid then cannot be stored in it, which the write
  // further down tolerates.
  if (fd < 0) fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw store_error("cannot open " + lock_path + ": " + std::strerror(errno));
  // LOCK_NB makes a second writer fail at once instead of waiting for the first to end. The lock
  // belongs to this opening of the file, so a second store opened for writing in the same process
  // is turned away too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = "";
    ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    // An empty or unreadable lock file gives n <= 0, and the message then leaves out the pid.
    std::string holder = n > 0 ? " (pid " + std::string(pid, static_cast<std::size_t>(n)) + ")" : "";
    throw store_error("another monitor" + holder + " is writing to " + path);
  }
  std::string pid = std::to_string(::getpid());
  // Emptied first so that no digits of a longer, older pid remain: 99 written over 12345 would
  // otherwise read as 99345.
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // only the second writer's message is poorer for it
  }
  // The caller owns the descriptor, and closing it gives up the lock. store::database keeps it for
  // that reason.
  return fd;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary. An empty string is bound
// as '' and not as NULL, which the NOT NULL text columns depend on.
void bind_text(sqlite3_stmt *s, int i, const std::string &v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// A figure that was not measured is stored as NULL, so it stays distinct from a measured 0;
// optional_column turns it back.
void bind_optional(sqlite3_stmt *s, int i, const std::optional<double> &v) {
  if (v) {
    sqlite3_bind_double(s, i, *v);
  } else {
    sqlite3_bind_null(s, i);
  }
}

// The type is asked first because sqlite3_column_double reads a NULL as 0.0, which would pass for
// a measurement.
std::optional<double> optional_column(sqlite3_stmt *s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s, i);
}

// The length is asked after the text, so that it counts the bytes of the UTF-8 form just fetched;
// with it, a zero byte inside the text does not cut the string short. NULL becomes an empty
// string.
std::string text_column(sqlite3_stmt *s, int i) {
  const unsigned char *p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char *>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace

// The connection, the lock that entitles it to write, and the mutex for its use live and end
// together. lock_fd stays -1 in a store opened for reading.
struct store::database {
  std::unique_ptr<sqlite3, db_closer> db;
  int lock_fd = -1;
  // the connection is opened without SQLite's own mutex: the monitor's
  // threads that write take turns here
  std::mutex turn;
  // Were the lock given up first, another monitor could start writing while this connection was
  // still finishing its own work on the file.
  ~database() {
    db.reset();  // closed before the lock goes
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

store::store(std::unique_ptr<database> db) : db_(std::move(db)) {}
// The mutex cannot be moved, but it sits behind db_, so a move hands over the pointer. The store
// moved from has no database left and may only be assigned to or destroyed.
store::store(store &&) noexcept = default;
store &store::operator=(store &&) noexcept = default;
store::~store() = default;

store store::open_for_writing(const std::string &path) {
  // a foreign file is refused before anything, a lock file included, is
  // made beside it
  if (::access(path.c_str(), F_OK) == 0) {
    check_ours(open_database(path, SQLITE_OPEN_READONLY).get(), path);
  }
  auto d = std::make_unique<database>();
  // Taken before the file is opened for writing, so two monitors cannot both create or migrate it.
  // d owns the descriptor from here on, and a throw in a later step releases the lock.
  d->lock_fd = take_writer_lock(path);
  d->db = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Looked at again under the lock, because the file may have appeared or changed since the first
  // look, or been created by the line above.
  check_ours(d->db.get(), path);  // before anything is written
  // WAL lets readers look while the monitor writes; FULL makes a commit
  // that returned survive a crash of the machine as well as of the process.
  exec(d->db.get(), "PRAGMA journal_mode = WAL");
  // Unlike the WAL mode, which the file remembers, synchronous lasts only as long as the
  // connection and must be set at each opening.
  exec(d->db.get(), "PRAGMA synchronous = FULL");
  migrate(d->db.get(), path);
  return store(std::move(d));
}

// Takes no writer lock, so history can be read while a monitor runs. Since a read-only connection
// cannot migrate, a file of another version, older or newer, is refused here rather than failing
// later on a missing column.
store store::open_for_reading(const std::string &path) {
  auto d = std::make_unique<database>();
  d->db = open_database(path, SQLITE_OPEN_READONLY);
  check_ours(d->db.get(), path);
  int version = user_version(d->db.get());
  // An empty database passes check_ours with version 0, and that is the case explained as having
  // no results yet.
  if (version != kSchemaVersion) {
    throw store_error(path + " has schema version " + std::to_string(version) + ", not " +
                      std::to_string(kSchemaVersion) + (version == 0 ? " (no results yet)" : ""));
  }
  return store(std::move(d));
}

namespace {

// The columns of a run's loaded latency, in the order they are bound and
// read: nine for each phase, then the RPM.
constexpr const char *kLoadedColumns =
    "idle_median_ms, idle_p90_ms, idle_samples, idle_probes, idle_lost, idle_segments,"
    " idle_retransmitted, idle_tls_median_ms, idle_tls_samples,"
    " download_median_ms, download_p90_ms, download_samples, download_probes, download_lost,"
    " download_segments, download_retransmitted, download_tls_median_ms, download_tls_samples,"
    " upload_median_ms, upload_p90_ms, upload_samples, upload_probes, upload_lost,"
    " upload_segments, upload_retransmitted, upload_tls_median_ms, upload_tls_samples, rpm";
// 3 phases of 9 columns and the RPM: 3 * 9 + 1 = 28. The column list, bind_loaded and
// loaded_columns must change together with it, or figures land in the wrong columns.
constexpr int kLoadedColumnCount = 28;

// "?, ?, ?" for n values
std::string placeholders(int n) {
  // SQLite numbers bare question marks from 1 in order, so the nth one here is the parameter bound
  // with index n.
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// An unset count goes in as NULL; a 0 would claim that the segments had been counted and none was
// found.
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

// Fills 28 parameters starting at first. With first = 11, as in insert, the three phases take
// 11-19, 20-28 and 29-37, and the RPM takes 38. This relies on kLoads giving idle, download and
// upload in the order of kLoadedColumns.
void bind_loaded(sqlite3_stmt *s, int first, const std::optional<host::loaded_latency> &l) {
  if (!l) {
    for (int i = 0; i < kLoadedColumnCount; ++i) sqlite3_bind_null(s, first + i);
    return;
  }
  int i = first;
  for (host::load which : host::kLoads) {
    const host::latency_figures &f = l->of(which);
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
  bind_optional(s, i, l->rpm);
}

// The mirror of bind_loaded, with one shift to mind: parameters count from 1 and columns from 0,
// so what insert binds from 11 is read here from 10.
std::optional<host::loaded_latency> loaded_columns(sqlite3_stmt *s, int first) {
  // a run without probes has no counts: NULL, where a probed one has zeros
  if (sqlite3_column_type(s, first + 2) == SQLITE_NULL) return std::nullopt;
  host::loaded_latency l;
  int i = first;
  for (host::load which : host::kLoads) {
    host::latency_figures &f = l.of(which);
    f.median_ms = optional_column(s, i++);
    f.p90_ms = optional_column(s, i++);
    f.samples = sqlite3_column_int(s, i++);
    f.probes = sqlite3_column_int(s, i++);
    f.lost = sqlite3_column_int(s, i++);
    f.segments = optional_int_column(s, i++);
    f.retransmitted = optional_int_column(s, i++);
    f.tls_median_ms = optional_column(s, i++);
    // A probed run stored before the 5 -> 6 migration has NULL here, which sqlite3_column_int
    // reads as 0, while its segment counts above come back unset.
    f.tls_samples = sqlite3_column_int(s, i++);
  }
  l.rpm = optional_column(s, i);
  return l;
}

// Adds one result to its hourly, daily and weekly buckets; a success
// counts its figures, a failure its error.
void roll_up(sqlite3 *db, const result_row &row) {
  // Integer division finds the bucket: a run at 7500000 with the hourly width gives 7500000 /
  // 3600000 = 2, so bucket 7200000. The first run of a bucket inserts the row and later ones add
  // to it. In the update, bare names mean the values before it, so last_error is judged against
  // the old last_failure_ms whatever the order of the assignments. A failure older than the last
  // one known still counts but leaves last_error alone.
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
  // Binds a sum and its count as a pair. A failed run or a missing figure adds 0 to both, so the
  // count is of the runs that really gave the figure, and a mean is not pulled down by the others.
  auto figure = [&](int sum, int n, const std::optional<double> &v) {
    sqlite3_bind_double(s.get(), sum, ok && v ? *v : 0.0);
    sqlite3_bind_int(s.get(), n, ok && v ? 1 : 0);
  };
  const std::optional<host::loaded_latency> &l = row.loaded;
  // One statement serves the three widths; it must be reset before it can be bound again. No
  // transaction is opened here: insert calls this inside its own, so a failure at the second width
  // undoes the first as well.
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
    sqlite3_bind_int64(s.get(), 14, row.duration_ms);
    // 0 for a success, so that the max() in the update leaves the time of the last failure as it
    // was.
    sqlite3_bind_int64(s.get(), 15, ok ? 0 : row.started_ms);
    bind_text(s.get(), 16, row.error);
    figure(17, 18, l ? l->idle.median_ms : std::nullopt);
    figure(19, 20, l ? l->download.median_ms : std::nullopt);
    figure(21, 22, l ? l->upload.median_ms : std::nullopt);
    figure(23, 24, l ? l->rpm : std::nullopt);
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw store_error(message_of(db));
  }
}

}  // namespace

// Returns false when the database refuses the run and leaves the reason in error_, which the next
// successful insert clears. The lock spans the whole transaction: a transaction belongs to the
// connection, so another thread's write in between would become part of it, and be lost if it were
// rolled back.
bool store::insert(const result_row &row) {
  std::lock_guard lock(db_->turn);
  sqlite3 *db = db_->db.get();
  try {
    // the run and its rollups in one transaction, committed (and synced)
    // before this returns
    exec(db, "BEGIN IMMEDIATE");
    // Ten columns of the run itself and 28 of its latency make 38 placeholders, numbered as they
    // are bound below.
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
    bind_loaded(s.get(), 11, row.loaded);
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw store_error(message_of(db));
    roll_up(db, row);
    exec(db, "COMMIT");
    error_.clear();
    return true;
  } catch (const store_error &e) {
    error_ = e.what();
    // If BEGIN itself failed, or SQLite has already rolled back on its own, the connection is in
    // autocommit mode and there is nothing left to undo. The statement was finalized as the
    // exception left the try block.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
}

namespace {

// The conditions of q only, so that an index serves them; the SQL is made
// of fixed pieces and every value is bound (?1 target, ?2 since, ?3 until).
std::string conditions_of(const result_query &q) {
  // The always true 1 lets each condition start with AND, whichever comes first. since_ms is
  // inclusive and until_ms exclusive, so two ranges that meet at a time do not both count a run at
  // that time.
  std::string sql = " WHERE 1";
  if (!q.target.empty()) sql += " AND target = ?1";
  if (q.since_ms) sql += " AND started_ms >= ?2";
  if (q.until_ms) sql += " AND started_ms < ?3";
  return sql;
}

// Has to test the same fields as conditions_of: a parameter named in the SQL but left unbound is
// NULL, and a comparison with NULL matches no row.
void bind_conditions(sqlite3_stmt *s, const result_query &q) {
  if (!q.target.empty()) bind_text(s, 1, q.target);
  if (q.since_ms) sqlite3_bind_int64(s, 2, *q.since_ms);
  if (q.until_ms) sqlite3_bind_int64(s, 3, *q.until_ms);
}

}  // namespace

// Counts what matches in full; q.limit plays no part, so the number can exceed what results
// returns for the same query.
std::int64_t store::count(const result_query &q) const {
  statement s = prepare(db_->db.get(), ("SELECT COUNT(*) FROM results" + conditions_of(q)).c_str());
  bind_conditions(s.get(), q);
  if (sqlite3_step(s.get()) != SQLITE_ROW) throw store_error(message_of(db_->db.get()));
  return sqlite3_column_int64(s.get(), 0);
}

std::vector<result_row> store::results(const result_query &q) const {
  // The id settles the order of runs that started in the same millisecond, the later stored first.
  // The limit is written ?4 so that it keeps its number when conditions_of leaves out some of the
  // first three.
  std::string sql =
      std::string("SELECT started_ms, target, kind, ping_ms, jitter_ms, download_mbps,"
                  " upload_mbps, duration_ms, error, snapshot, ") +
      kLoadedColumns + " FROM results" + conditions_of(q) +
      " ORDER BY started_ms DESC, id DESC LIMIT ?4";
  statement s = prepare(db_->db.get(), sql.c_str());
  bind_conditions(s.get(), q);
  // SQLite takes a negative limit as no limit at all.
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
    r.loaded = loaded_columns(s.get(), 10);
    out.push_back(std::move(r));
  }
  // The loop ends on an error as well as on the last row; without this check a read that broke off
  // would pass for a complete, shorter list.
  if (rc != SQLITE_DONE) throw store_error(message_of(db_->db.get()));
  return out;
}

// Starts at the smallest name and asks each time for the next one above it. With runs for a and b
// the recursion holds a, b and then NULL, which stops it and is filtered out, as is the single
// NULL of an empty table. The names come out in ascending order.
std::vector<std::string> store::targets() const {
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
  // The inner LIMIT bounds the work. Each selected row stands for at least one series row, so
  // reaching limit + 1 of them already proves that they do not fit: with a limit of 100, a million
  // runs are counted as 101. TOTAL gives 0.0 when nothing matches, where SUM would give NULL.
  statement s = prepare(
      db, ("SELECT TOTAL(n) FROM (SELECT " + rows_sql + " AS n " + from + " LIMIT ?5)").c_str());
  bind_text(s.get(), 1, target);
  sqlite3_bind_int64(s.get(), 2, since);
  sqlite3_bind_int64(s.get(), 3, until);
  // Only the rollup range mentions ?4; the query over the runs themselves passes no width.
  if (width) sqlite3_bind_int64(s.get(), 4, *width);
  sqlite3_bind_int64(s.get(), 5, limit + 1);
  return sqlite3_step(s.get()) == SQLITE_ROW
             ? static_cast<std::int64_t>(sqlite3_column_double(s.get(), 0))
             : 0;
}

// Divides by the number of runs that gave the figure, not by the bucket's runs: of 10 runs with 2
// failures and one success without jitter, jitter_n is 7. A count of 0 gives no value instead of a
// division by zero.
std::optional<double> mean(sqlite3_stmt *s, int sum, int n) {
  std::int64_t count = sqlite3_column_int64(s, n);
  if (count == 0) return std::nullopt;
  return sqlite3_column_double(s, sum) / static_cast<double>(count);
}

// A bucket gives a row for its failures and one for its successes.
constexpr const char *kBucketRows = "(failures > 0) + (runs > failures)";
// Rounds since down to the start of its bucket: with hourly buckets 5400000 becomes 3600000. A
// range that does not meet the bucket edges therefore takes in its first and last bucket whole.
constexpr const char *kBucketsInRange =
    "FROM rollups WHERE target = ?1 AND width_ms = ?4 AND bucket_ms >= ?2 / ?4 * ?4"
    " AND bucket_ms < ?3";

// Turns each bucket into at most two rows, one for its failures and one with the means of its
// successes, which are the rows kBucketRows counts for series. The two must agree, or the limit is
// judged on the wrong number.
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
    // The mean over the bucket's runs, failed ones included, in whole milliseconds; both rows of
    // the bucket carry it.
    ok.duration_ms = runs ? sqlite3_column_int64(s.get(), 12) / runs : 0;
    if (failures > 0) {
      // Copied before the means are filled in below, so the failure row carries no figures.
      result_row failed = ok;
      // Stands at the time of the bucket's latest failure, whereas the row of successes stands at
      // the start of the bucket.
      failed.started_ms = sqlite3_column_int64(s.get(), 14);
      failed.error = text_column(s.get(), 15);
      // An empty error marks a success, so the row needs some text to count as a failure.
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
        host::loaded_latency l;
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

// Takes its own copy because it sorts. 10, 30, 20 gives the middle one, 20; 10, 20, 30, 40 gives
// (20 + 30) / 2 = 25.
std::optional<double> median_of(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

std::vector<result_row> store::series(const std::string &target,
                                      std::optional<std::int64_t> since_ms,
                                      std::optional<std::int64_t> until_ms,
                                      std::size_t max_points) const {
  sqlite3 *db = db_->db.get();
  // A missing bound becomes the far end of the range, so the SQL needs no variants for open
  // ranges.
  const std::int64_t since = since_ms.value_or(INT64_MIN);
  const std::int64_t until = until_ms.value_or(INT64_MAX);
  const auto budget = static_cast<std::int64_t>(max_points);
  // the runs themselves while they fit
  if (rows_of(db, "1", "FROM results WHERE target = ?1 AND started_ms >= ?2 AND started_ms < ?3",
              target, std::nullopt, since, until, budget) <= budget) {
    result_query q{target, since_ms, until_ms, static_cast<int>(max_points)};
    return results(q);
  }
  // else the finest rollup whose rows fit
  std::int64_t width = kRollupWidths[std::size(kRollupWidths) - 1];
  // Ninety days with a successful run every 5 minutes make 25920 runs and about 2160 hourly
  // buckets. For max_points = 500 neither fits, but the 90 or so daily rows do, so the day is
  // chosen. If no width fits, the weekly one set above stays.
  for (std::int64_t w : kRollupWidths) {
    if (rows_of(db, kBucketRows, kBucketsInRange, target, w, since, until, budget) <= budget) {
      width = w;
      break;
    }
  }
  std::vector<result_row> out = buckets_of(db, target, width, since, until);
  // Reached when even the weekly rows are too many. The newest come first, so it is the oldest
  // that are cut.
  if (out.size() > max_points) out.resize(max_points);
  return out;
}

// A relative XDG_STATE_HOME is ignored, as the XDG base directory specification asks. With HOME
// unset or empty the path starts at the working directory. Only the path is made here, not its
// directories.
std::string default_db_path() {
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/velkor/results.db";
  const char *home = std::getenv("HOME");
  return std::string(home && home[0] ? home : ".") + "/.local/state/velkor/results.db";
}

std::vector<target_summary> store::summaries(std::int64_t now_ms) const {
  sqlite3 *db = db_->db.get();
  constexpr std::int64_t kDayMs = 24 * 3600 * 1000;
  // Finds the start of the present streak of failures: the earliest run after the latest success.
  // With a success at 1000 and failures at 2000 and 3000 it gives 2000. For a target that never
  // succeeded the -1 lets its very first run count.
  statement since_success = prepare(
      db,
      "SELECT MIN(started_ms) FROM results WHERE target = ?1 AND started_ms >"
      " COALESCE((SELECT MAX(started_ms) FROM results WHERE target = ?1 AND error = ''), -1)");
  // the stored figures, by the table's columns
  std::vector<const run_figure *> stored;
  std::string columns;
  for (const run_figure &f : run_figures()) {
    if (!f.column || !f.set) continue;
    // The pointers are used long after this loop, so run_figures() has to refer to a table that
    // outlives the call. The place in stored also fixes the place in columns and in values.
    stored.push_back(&f);
    columns += std::string(", ") + f.column;
  }
  statement day = prepare(db, ("SELECT error = ''" + columns +
                               " FROM results WHERE target = ?1 AND started_ms >= ?2")
                                  .c_str());
  std::vector<target_summary> out;
  for (const std::string &target : targets()) {
    std::vector<result_row> last = results({target, std::nullopt, std::nullopt, 1});
    if (last.empty()) continue;
    target_summary t;
    t.target = target;
    // Copied before the next line moves last[0] away.
    t.kind = last[0].kind;
    t.last = std::move(last[0]);
    if (!t.last.ok()) {
      sqlite3_reset(since_success.get());
      bind_text(since_success.get(), 1, target);
      if (sqlite3_step(since_success.get()) == SQLITE_ROW) {
        t.failing_since_ms = sqlite3_column_int64(since_success.get(), 0);
      }
    }
    sqlite3_reset(day.get());
    bind_text(day.get(), 1, target);
    // The last 24 hours counted back from now_ms, not a calendar day.
    sqlite3_bind_int64(day.get(), 2, now_ms - kDayMs);
    std::vector<std::vector<double>> values(stored.size());
    while (sqlite3_step(day.get()) == SQLITE_ROW) {
      ++t.day_runs;
      // Column 0 is the test error = '', so 0 means a failed run: it counts among the day's runs
      // and failures but gives no figure to the medians.
      if (sqlite3_column_int(day.get(), 0) == 0) {
        ++t.day_failures;
        continue;
      }
      for (std::size_t i = 0; i < stored.size(); ++i) {
        // The figures start at column 1, after the success flag. A NULL is skipped, so each figure
        // has its median over the runs that measured it.
        if (auto v = optional_column(day.get(), static_cast<int>(i) + 1)) values[i].push_back(*v);
      }
    }
    // each figure's median over the day; the probes' are the medians of
    // the runs' medians
    t.day_median.target = target;
    t.day_median.kind = t.kind;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // A figure without a single value in the day stays unset in day_median.
      if (auto m = median_of(values[i])) stored[i]->set(t.day_median, *m);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The median is taken by SQLite over successful runs that have the figure, from since_ms up to but
// not including until_ms. column becomes part of the SQL text, so it must be the name of a column
// of results and never text from outside.
std::optional<double> store::median(const std::string &target, const char *column,
                                    std::int64_t since_ms, std::int64_t until_ms,
                                    int min_runs) const {
  // Held over both queries, so that no insert through this store comes between the count and the
  // offset worked out from it.
  std::lock_guard lock(db_->turn);
  const std::string from = std::string(" FROM results WHERE target = ?1 AND error = ''"
                                       " AND started_ms >= ?2 AND started_ms < ?3 AND ") +
                           column + " IS NOT NULL";
  statement count = prepare(db_->db.get(), ("SELECT COUNT(*)" + from).c_str());
  bind_text(count.get(), 1, target);
  sqlite3_bind_int64(count.get(), 2, since_ms);
  sqlite3_bind_int64(count.get(), 3, until_ms);
  if (sqlite3_step(count.get()) != SQLITE_ROW) throw store_error(message_of(db_->db.get()));
  const std::int64_t n = sqlite3_column_int64(count.get(), 0);
  // The test for 0 matters when min_runs is 0 or less: without it an empty range would go on to
  // look for a middle.
  if (n < min_runs || n == 0) return std::nullopt;
  // the middle one, or the mean of the middle two
  statement middle = prepare(db_->db.get(), (std::string("SELECT AVG(v) FROM (SELECT ") + column +
                                              " AS v" + from + " ORDER BY v LIMIT ?4 OFFSET ?5)")
                                                 .c_str());
  bind_text(middle.get(), 1, target);
  sqlite3_bind_int64(middle.get(), 2, since_ms);
  sqlite3_bind_int64(middle.get(), 3, until_ms);
  // For n = 5 this skips 2 values and takes 1, the third; for n = 4 it skips 1 and takes 2, the
  // second and third, whose average is the median.
  sqlite3_bind_int64(middle.get(), 4, n % 2 == 0 ? 2 : 1);
  sqlite3_bind_int64(middle.get(), 5, (n - 1) / 2);
  if (sqlite3_step(middle.get()) != SQLITE_ROW) throw store_error(message_of(db_->db.get()));
  return optional_column(middle.get(), 0);
}

namespace {

// alerts_of reads these by position, so the order here and the indices there must change together.
constexpr const char *kAlertColumns =
    "id, rule, target, kind, alertname, started_ms, ended_ms, value, threshold, unit, summary,"
    " cause, last_delivery_ms";

// The 64-bit counterpart of optional_int_column, for times in milliseconds, which do not fit in an
// int.
std::optional<std::int64_t> optional_integer(sqlite3_stmt *s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

// s must select kAlertColumns and have its values bound already; db is there only for the error
// message. A read that breaks off throws instead of returning the alerts read so far.
std::vector<alert> alerts_of(sqlite3 *db, sqlite3_stmt *s) {
  std::vector<alert> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    alert a;
    a.id = sqlite3_column_int64(s, 0);
    a.rule = text_column(s, 1);
    a.target = text_column(s, 2);
    a.kind = text_column(s, 3);
    a.alertname = text_column(s, 4);
    a.started_ms = sqlite3_column_int64(s, 5);
    a.ended_ms = optional_integer(s, 6);
    a.value = optional_column(s, 7);
    a.threshold = optional_column(s, 8);
    a.unit = text_column(s, 9);
    a.summary = text_column(s, 10);
    a.cause = text_column(s, 11);
    a.last_delivery_ms = optional_integer(s, 12);
    out.push_back(std::move(a));
  }
  if (rc != SQLITE_DONE) throw store_error(message_of(db));
  return out;
}

// For statements that should yield no more rows; a row counts as a failure here too.
void step_done(sqlite3 *db, sqlite3_stmt *s) {
  if (sqlite3_step(s) != SQLITE_DONE) throw store_error(message_of(db));
}

}  // namespace

// Stores the alert as firing: ended_ms is left out of the insert and so is NULL. The unique index
// alerts_open refuses a second open alert for the same rule and target, which comes out as a
// store_error. a.id is not used; the caller gets the new one.
std::int64_t store::open_alert(const alert &a) {
  std::lock_guard lock(db_->turn);
  sqlite3 *db = db_->db.get();
  statement s = prepare(db,
                        "INSERT INTO alerts (rule, target, kind, alertname, started_ms, value,"
                        " threshold, unit, summary, cause) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  bind_text(s.get(), 1, a.rule);
  bind_text(s.get(), 2, a.target);
  bind_text(s.get(), 3, a.kind);
  bind_text(s.get(), 4, a.alertname);
  sqlite3_bind_int64(s.get(), 5, a.started_ms);
  bind_optional(s.get(), 6, a.value);
  bind_optional(s.get(), 7, a.threshold);
  bind_text(s.get(), 8, a.unit);
  bind_text(s.get(), 9, a.summary);
  bind_text(s.get(), 10, a.cause);
  step_done(db, s.get());
  // This is the connection's latest insert, so it must be read before the lock is released and
  // another thread stores a run or an alert.
  return sqlite3_last_insert_rowid(db);
}

// Finds the alert by rule and target rather than by a.id; the index alerts_open leaves at most one
// open for the pair. Returns the id of the alert it closed, or 0 if none was open.
std::int64_t store::close_alert(const alert &a) {
  std::lock_guard lock(db_->turn);
  sqlite3 *db = db_->db.get();
  statement s = prepare(db,
                        "UPDATE alerts SET ended_ms = ?3 WHERE rule = ?1 AND target = ?2"
                        " AND ended_ms IS NULL RETURNING id");
  bind_text(s.get(), 1, a.rule);
  bind_text(s.get(), 2, a.target);
  sqlite3_bind_int64(s.get(), 3, a.ended_ms.value_or(0));
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(s.get(), 0);
    // The id arrives as a row before the statement has finished. Stepping on to the end completes
    // the update, so an error in committing it is thrown here and not lost when the statement is
    // finalized.
    step_done(db, s.get());
    return id;
  }
  if (rc != SQLITE_DONE) throw store_error(message_of(db));
  return 0;
}

std::vector<alert> store::firing_alerts() const {
  std::lock_guard lock(db_->turn);
  statement s = prepare(db_->db.get(), (std::string("SELECT ") + kAlertColumns +
                                        " FROM alerts WHERE ended_ms IS NULL ORDER BY id")
                                           .c_str());
  return alerts_of(db_->db.get(), s.get());
}

// ended_ms IS NOT NULL is 0 for a firing alert and 1 for an ended one, so those firing come first
// whatever their age, and a tight limit drops the oldest of the ended ones first. since_ms does
// not hold back alerts that still fire.
std::vector<alert> store::alerts(std::int64_t since_ms, int limit) const {
  std::lock_guard lock(db_->turn);
  statement s = prepare(db_->db.get(),
                        (std::string("SELECT ") + kAlertColumns +
                         " FROM alerts WHERE ended_ms IS NULL OR ended_ms >= ?1"
                         " ORDER BY ended_ms IS NOT NULL, started_ms DESC, id DESC LIMIT ?2")
                            .c_str());
  sqlite3_bind_int64(s.get(), 1, since_ms);
  sqlite3_bind_int(s.get(), 2, limit);
  return alerts_of(db_->db.get(), s.get());
}

// Keeps one row per alert and receiver with the last state delivered, so a resolved overwrites the
// firing before it. The times kept in alerts are per alert, whichever receiver the latest call was
// for.
void store::mark_delivered(std::int64_t alert_id, const std::string &receiver, bool resolved,
                           std::int64_t at_ms) {
  std::lock_guard lock(db_->turn);
  sqlite3 *db = db_->db.get();
  statement s = prepare(db,
                        "INSERT INTO alert_deliveries (alert_id, receiver, state, delivered_ms)"
                        " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (alert_id, receiver) DO UPDATE SET"
                        " state = excluded.state, delivered_ms = excluded.delivered_ms");
  sqlite3_bind_int64(s.get(), 1, alert_id);
  bind_text(s.get(), 2, receiver);
  bind_text(s.get(), 3, resolved ? "resolved" : "firing");
  sqlite3_bind_int64(s.get(), 4, at_ms);
  step_done(db, s.get());
  statement last = prepare(db, "UPDATE alerts SET last_delivery_ms = ?2 WHERE id = ?1");
  sqlite3_bind_int64(last.get(), 1, alert_id);
  sqlite3_bind_int64(last.get(), 2, at_ms);
  step_done(db, last.get());
}

// An alert is owed when the receiver's stored state differs from the present one. A firing alert
// is owed until firing is stored; an ended one is owed while there is no row or the row still says
// firing. since_ms leaves out alerts that ended before it.
std::vector<alert> store::undelivered(const std::string &receiver, std::int64_t since_ms,
                                      bool every_event) const {
  std::lock_guard lock(db_->turn);
  statement s = prepare(
      db_->db.get(),
      (std::string("SELECT ") + kAlertColumns +
       " FROM alerts a WHERE (ended_ms IS NULL OR ended_ms >= ?2) AND NOT EXISTS"
       " (SELECT 1 FROM alert_deliveries d WHERE d.alert_id = a.id AND d.receiver = ?1"
       "  AND d.state = CASE WHEN a.ended_ms IS NULL THEN 'firing' ELSE 'resolved' END)"
       " ORDER BY id")
          .c_str());
  bind_text(s.get(), 1, receiver);
  sqlite3_bind_int64(s.get(), 2, since_ms);
  std::vector<alert> owed = alerts_of(db_->db.get(), s.get());
  // Without every_event, an alert that fired and ended before the receiver heard of it comes back
  // once, as ended.
  if (!every_event) return owed;
  // no row at all: the receiver never heard it fire
  statement heard = prepare(db_->db.get(),
                            "SELECT 1 FROM alert_deliveries WHERE alert_id = ?1 AND receiver = ?2");
  std::vector<alert> out;
  for (alert &a : owed) {
    // Needed before the new id is bound, as the previous pass may have left the statement on a
    // row.
    sqlite3_reset(heard.get());
    sqlite3_bind_int64(heard.get(), 1, a.id);
    bind_text(heard.get(), 2, receiver);
    // An ended alert the receiver never heard of yields two entries, first as firing and then as
    // ended, so that a resolve does not arrive for something unknown. If it had heard the firing,
    // only the end is owed.
    if (!a.firing() && sqlite3_step(heard.get()) != SQLITE_ROW) {
      alert fired = a;
      // With ended_ms cleared, the copy reads as still firing; it keeps the same id, so both
      // entries are marked on the same delivery row.
      fired.ended_ms.reset();
      out.push_back(std::move(fired));
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace velkor::monitor
