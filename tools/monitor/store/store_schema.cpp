#include "store/store.h"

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

#include <sqlite3.h>

#include "store/store_sql.h"

// The store's file: opening it, the writer's lock, and the schema, made
// and migrated forward.
namespace velkor::monitor {

namespace {

using namespace sql;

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
    // 6 -> 7: the rollups by age, which retention prunes them by (the
    // runs' is results_by_time)
    "CREATE INDEX rollups_by_bucket ON rollups (bucket_ms);",
    // 7 -> 8: a third kind, the responsiveness test, which the kind's check
    // admits only in a table made anew; and the confidence of a run's RPM
    "CREATE TABLE results_next ("
    "  id INTEGER PRIMARY KEY,"
    "  started_ms INTEGER NOT NULL,"
    "  target TEXT NOT NULL,"
    "  kind TEXT NOT NULL CHECK (kind IN ('internet', 'lan', 'responsiveness')),"
    "  ping_ms REAL, jitter_ms REAL, download_mbps REAL, upload_mbps REAL,"
    "  duration_ms INTEGER NOT NULL,"
    "  error TEXT NOT NULL DEFAULT '',"
    "  snapshot TEXT NOT NULL DEFAULT '',"
    "  idle_median_ms REAL, idle_p90_ms REAL, idle_samples INTEGER, idle_probes INTEGER,"
    "  idle_lost INTEGER,"
    "  download_median_ms REAL, download_p90_ms REAL, download_samples INTEGER,"
    "  download_probes INTEGER, download_lost INTEGER,"
    "  upload_median_ms REAL, upload_p90_ms REAL, upload_samples INTEGER,"
    "  upload_probes INTEGER, upload_lost INTEGER,"
    "  rpm REAL,"
    "  idle_segments INTEGER, idle_retransmitted INTEGER, idle_tls_median_ms REAL,"
    "  idle_tls_samples INTEGER,"
    "  download_segments INTEGER, download_retransmitted INTEGER,"
    "  download_tls_median_ms REAL, download_tls_samples INTEGER,"
    "  upload_segments INTEGER, upload_retransmitted INTEGER, upload_tls_median_ms REAL,"
    "  upload_tls_samples INTEGER,"
    "  rpm_confidence TEXT);"
    "INSERT INTO results_next SELECT id, started_ms, target, kind, ping_ms, jitter_ms,"
    "  download_mbps, upload_mbps, duration_ms, error, snapshot,"
    "  idle_median_ms, idle_p90_ms, idle_samples, idle_probes, idle_lost,"
    "  download_median_ms, download_p90_ms, download_samples, download_probes, download_lost,"
    "  upload_median_ms, upload_p90_ms, upload_samples, upload_probes, upload_lost, rpm,"
    "  idle_segments, idle_retransmitted, idle_tls_median_ms, idle_tls_samples,"
    "  download_segments, download_retransmitted, download_tls_median_ms, download_tls_samples,"
    "  upload_segments, upload_retransmitted, upload_tls_median_ms, upload_tls_samples,"
    // every RPM so far was the speed test's: of low confidence, by the draft's rule
    "  CASE WHEN rpm IS NOT NULL THEN 'low' END FROM results;"
    "DROP TABLE results;"
    "ALTER TABLE results_next RENAME TO results;"
    "CREATE INDEX results_by_target_time ON results (target, started_ms);"
    "CREATE INDEX results_by_time ON results (started_ms);",
};
static_assert(kApplicationId == 1447840594, "the migration writes the same id");

static_assert(std::size(kMigrations) == kSchemaVersion, "one migration per version");

int pragma_int(sqlite3 *db, const char *pragma) {
  statement s = prepare(db, pragma);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int(s.get(), 0);
  if (rc != SQLITE_DONE) throw store_error(message_of(db));
  return 0;
}

int user_version(sqlite3 *db) { return pragma_int(db, "PRAGMA user_version"); }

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
  if (version < 1 || version > 2) return false;
  static const std::vector<std::string> v1_columns = {
      "id", "started_ms", "target", "kind", "ping_ms", "jitter_ms", "download_mbps",
      "upload_mbps", "duration_ms", "error", "snapshot"};
  std::vector<std::string> tables =
      names_of(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  std::vector<std::string> expected = {"results"};
  if (version == 2) expected = {"results", "rollups"};
  return tables == expected &&
         names_of(db, "SELECT name FROM pragma_table_info('results') ORDER BY cid") == v1_columns;
}

// What a user does with a file the monitor cannot use.
constexpr const char *kDamagedAdvice =
    ": restore it from a backup (velkor history --backup FILE makes one) or move it aside, "
    "and the monitor starts a new one";

// Refuses, without writing to it, a file that is not a velkor results
// database: another application's id, or no id and tables of its own.
void check_ours(sqlite3 *db, const std::string &path) {
  int id = 0, version = 0;
  bool empty = false, earlier = false;
  try {
    id = pragma_int(db, "PRAGMA application_id");
    if (id == kApplicationId) return;
    version = user_version(db);
    empty = version == 0 && names_of(db, "SELECT name FROM sqlite_schema LIMIT 1").empty();
    earlier = !empty && made_by_earlier_velkor(db, version);
  } catch (const store_error &e) {
    throw store_error(path + " is not a SQLite database, or is damaged (" + e.what() + ")" +
                      kDamagedAdvice);
  }
  if (id != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(id));
    throw store_error(path + " is not a velkor results database: its SQLite application id is " +
                      hex + ", not velkor's");
  }
  if (empty || earlier) return;
  throw store_error(path +
                    " is not a velkor results database: it has neither velkor's application id"
                    " nor the tables an earlier velkor made");
}

// Refuses a file whose pages SQLite finds damaged (a truncated file among
// them), reading it only.
void check_whole(sqlite3 *db, const std::string &path) {
  std::string verdict;
  try {
    statement s = prepare(db, "PRAGMA quick_check(1)");
    if (sqlite3_step(s.get()) == SQLITE_ROW) verdict = text_column(s.get(), 0);
    else verdict = message_of(db);
  } catch (const store_error &e) {
    verdict = e.what();
  }
  if (verdict != "ok") {
    throw store_error(path + " is damaged (SQLite's check: " + verdict + ")" + kDamagedAdvice);
  }
}

// Refuses, before anything is made, a folder the monitor cannot write in,
// and a WAL whose database is gone (SQLite would start an empty file
// beside it and drop what the WAL holds).
void check_place(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::access(folder.c_str(), W_OK) != 0) {
    throw store_error("cannot write in " + folder + ", where the results database " + path +
                      " is (" + std::strerror(errno) + "); --db PATH puts it elsewhere");
  }
  if (::access(path.c_str(), F_OK) != 0 && ::access((path + "-wal").c_str(), F_OK) == 0) {
    throw store_error(path + "-wal is there without its database " + path +
                      ": restore the database from a backup, or move the WAL aside to start anew");
  }
}

void migrate(sqlite3 *db, const std::string &path) {
  int version = user_version(db);
  if (version > kSchemaVersion) {
    throw store_error(path + " has schema version " + std::to_string(version) +
                      ", made by a newer velkor; this one knows up to " +
                      std::to_string(kSchemaVersion));
  }
  for (; version < kSchemaVersion; ++version) {
    exec(db, "BEGIN IMMEDIATE");
    try {
      exec(db, kMigrations[version]);
      exec(db, "PRAGMA user_version = " + std::to_string(version + 1));
      exec(db, "COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
}

std::unique_ptr<sqlite3, db_closer> open_database(const std::string &path, int flags) {
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, db_closer> db(raw);
  if (rc != SQLITE_OK) {
    throw store_error("cannot open " + path + ": " + (raw ? message_of(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// The writer's lock: an flock on PATH.lock, held for as long as the store
// is open. The file keeps the holder's pid for the message a second writer
// gets; an flock goes with its process, so a crash leaves nothing held.
common::descriptor take_writer_lock(const std::string &path) {
  const std::string lock_path = path + ".lock";
  common::descriptor fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) fd = common::descriptor(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw store_error("cannot open " + lock_path + ": " + std::strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = "";
    ssize_t n = ::pread(fd.get(), pid, sizeof pid - 1, 0);
    std::string holder = n > 0 ? " (pid " + std::string(pid, static_cast<std::size_t>(n)) + ")" : "";
    throw store_error("another monitor" + holder + " is writing to " + path);
  }
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd.get(), 0) == 0 && ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    // only the second writer's message is poorer for it
  }
  return fd;
}

}  // namespace

store::store(std::unique_ptr<database> db) : db_(std::move(db)) {}
store::store(store &&) noexcept = default;
store &store::operator=(store &&) noexcept = default;
store::~store() = default;

store store::open_for_writing(const std::string &path) {
  // a foreign or damaged file is refused before anything, a lock file
  // included, is made beside it
  check_place(path);
  if (::access(path.c_str(), F_OK) == 0) {
    auto look = open_database(path, SQLITE_OPEN_READONLY);
    check_ours(look.get(), path);
    check_whole(look.get(), path);
  }
  auto d = std::make_unique<database>();
  d->lock = take_writer_lock(path);
  d->db = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  check_ours(d->db.get(), path);  // before anything is written
  // WAL lets readers look while the monitor writes; FULL makes a commit
  // that returned survive a crash of the machine as well as of the process.
  exec(d->db.get(), "PRAGMA journal_mode = WAL");
  exec(d->db.get(), "PRAGMA synchronous = FULL");
  // the WAL is cut back to 1 MiB at each checkpoint, so that it does not
  // keep the size of the busiest moment (a burst of pruning, say)
  exec(d->db.get(), "PRAGMA journal_size_limit = 1048576");
  migrate(d->db.get(), path);
  store s(std::move(d));
  s.path_ = path;
  return s;
}

store store::open_for_reading(const std::string &path) {
  auto d = std::make_unique<database>();
  d->db = open_database(path, SQLITE_OPEN_READONLY);
  check_ours(d->db.get(), path);
  int version = user_version(d->db.get());
  if (version != kSchemaVersion) {
    throw store_error(path + " has schema version " + std::to_string(version) + ", not " +
                      std::to_string(kSchemaVersion) + (version == 0 ? " (no results yet)" : ""));
  }
  store s(std::move(d));
  s.path_ = path;
  return s;
}

void store::refuse_if_damaged() const { check_whole(db_->db.get(), path_); }

std::string default_db_path() {
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/velkor/results.db";
  const char *home = std::getenv("HOME");
  return std::string(home && home[0] ? home : ".") + "/.local/state/velkor/results.db";
}

}  // namespace velkor::monitor
