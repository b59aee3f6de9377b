#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <sqlite3.h>

namespace velkor::monitor {

namespace {

struct db_closer {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct statement_finalizer {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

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
};
static_assert(std::size(kMigrations) == kSchemaVersion, "one migration per version");

std::string message_of(sqlite3 *db) { return sqlite3_errmsg(db); }

void exec(sqlite3 *db, const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : message_of(db);
    sqlite3_free(err);
    throw store_error(why);
  }
}

statement prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw store_error(message_of(db));
  return statement(s);
}

int user_version(sqlite3 *db) {
  statement s = prepare(db, "PRAGMA user_version");
  return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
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
int take_writer_lock(const std::string &path) {
  const std::string lock_path = path + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw store_error("cannot open " + lock_path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = "";
    ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    std::string holder = n > 0 ? " (pid " + std::string(pid, static_cast<std::size_t>(n)) + ")" : "";
    throw store_error("another monitor" + holder + " is writing to " + path);
  }
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // only the second writer's message is poorer for it
  }
  return fd;
}

void bind_text(sqlite3_stmt *s, int i, const std::string &v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void bind_optional(sqlite3_stmt *s, int i, const std::optional<double> &v) {
  if (v) {
    sqlite3_bind_double(s, i, *v);
  } else {
    sqlite3_bind_null(s, i);
  }
}

std::optional<double> optional_column(sqlite3_stmt *s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s, i);
}

std::string text_column(sqlite3_stmt *s, int i) {
  const unsigned char *p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char *>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace

struct store::database {
  std::unique_ptr<sqlite3, db_closer> db;
  int lock_fd = -1;
  ~database() {
    db.reset();  // closed before the lock goes
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

store::store(std::unique_ptr<database> db) : db_(std::move(db)) {}
store::store(store &&) noexcept = default;
store &store::operator=(store &&) noexcept = default;
store::~store() = default;

store store::open_for_writing(const std::string &path) {
  auto d = std::make_unique<database>();
  d->lock_fd = take_writer_lock(path);
  d->db = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // WAL lets readers look while the monitor writes; FULL makes a commit
  // that returned survive a crash of the machine as well as of the process.
  exec(d->db.get(), "PRAGMA journal_mode = WAL");
  exec(d->db.get(), "PRAGMA synchronous = FULL");
  migrate(d->db.get(), path);
  return store(std::move(d));
}

store store::open_for_reading(const std::string &path) {
  auto d = std::make_unique<database>();
  d->db = open_database(path, SQLITE_OPEN_READONLY);
  int version = user_version(d->db.get());
  if (version != kSchemaVersion) {
    throw store_error(path + " has schema version " + std::to_string(version) + ", not " +
                      std::to_string(kSchemaVersion) + (version == 0 ? " (no results yet)" : ""));
  }
  return store(std::move(d));
}

bool store::insert(const result_row &row) {
  sqlite3 *db = db_->db.get();
  try {
    statement s = prepare(db,
                          "INSERT INTO results (started_ms, target, kind, ping_ms, jitter_ms,"
                          " download_mbps, upload_mbps, duration_ms, error, snapshot)"
                          " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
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
    // a single statement outside BEGIN is its own transaction, committed
    // (and synced) when the step returns
    if (sqlite3_step(s.get()) != SQLITE_DONE) throw store_error(message_of(db));
    error_.clear();
    return true;
  } catch (const store_error &e) {
    error_ = e.what();
    return false;
  }
}

std::vector<result_row> store::results(const result_query &q) const {
  statement s = prepare(db_->db.get(),
                        "SELECT started_ms, target, kind, ping_ms, jitter_ms, download_mbps,"
                        " upload_mbps, duration_ms, error, snapshot FROM results"
                        " WHERE (?1 = '' OR target = ?1)"
                        " AND (?2 IS NULL OR started_ms >= ?2)"
                        " AND (?3 IS NULL OR started_ms < ?3)"
                        " ORDER BY started_ms DESC, id DESC LIMIT ?4");
  bind_text(s.get(), 1, q.target);
  if (q.since_ms) sqlite3_bind_int64(s.get(), 2, *q.since_ms);
  if (q.until_ms) sqlite3_bind_int64(s.get(), 3, *q.until_ms);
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
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) throw store_error(message_of(db_->db.get()));
  return out;
}

std::vector<std::string> store::targets() const {
  statement s = prepare(db_->db.get(), "SELECT DISTINCT target FROM results ORDER BY target");
  std::vector<std::string> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(text_column(s.get(), 0));
  return out;
}

}  // namespace velkor::monitor
