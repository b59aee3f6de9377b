#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "descriptor.h"
#include "store/store.h"
#include "store/store_sql.h"

// The store's upkeep: retention in short transactions, the space it frees
// given back, the file's size, and online backups.
namespace velkor::monitor {

namespace {

using namespace sql;

// Pages handed back to the file system after each pruning step: 1 MiB at
// SQLite's default page size, a few ms of writing.
constexpr int kPagesGivenBack = 256;

// A path that cannot be read gives 0, so a database with no -wal file beside it needs no special
// case.
std::int64_t file_bytes(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The SQL must take the cutoff as ?1 and the batch as ?2. The count covers rows the statement
// itself deleted, not rows removed by triggers or cascades.
std::int64_t changes_of(sqlite3 *db, const char *sql, std::int64_t before, int batch) {
  statement s = prepare(db, sql);
  sqlite3_bind_int64(s.get(), 1, before);
  sqlite3_bind_int(s.get(), 2, batch);
  if (sqlite3_step(s.get()) != SQLITE_DONE) throw store_error(message_of(db));
  return sqlite3_changes64(db);
}

// Best effort: a path that cannot be opened or synced is passed over silently.
void sync_path(const std::string &path, int flags) {
  const common::descriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Compares device and inode, so links and other spellings of one path match. If either path does
// not exist the answer is false, which lets a new backup name through.
bool same_file(const std::string &a, const std::string &b) {
  struct stat x {}, y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

}  // namespace

// Returns the runs, alerts and rollups removed; deliveries are deleted but not counted. Each later
// stage runs only while the total is below batch, yet has a full batch of its own: with batch 500,
// 499 runs and then 500 alerts give 999, and rollups wait for another call.
std::int64_t store::prune(std::optional<std::int64_t> runs_before_ms,
                          std::optional<std::int64_t> rollups_before_ms, int batch) {
  database::taking_turn turn(db_->turn);
  sqlite3 *db = db_->db.get();
  std::int64_t removed = 0;
  // Takes the write lock at the start, so a clash with another writer shows here and not halfway
  // through the deletes.
  exec(db, "BEGIN IMMEDIATE");
  try {
    if (runs_before_ms) {
      removed = changes_of(db,
                           "DELETE FROM results WHERE id IN (SELECT id FROM results"
                           " WHERE started_ms < ?1 ORDER BY started_ms LIMIT ?2)",
                           *runs_before_ms, batch);
      // alerts that ended before the oldest run kept, with their deliveries
      if (removed < batch) {
        // Deliveries go first because they are found through their alerts, which the next
        // statement deletes.
        changes_of(db,
                   "DELETE FROM alert_deliveries WHERE alert_id IN (SELECT id FROM alerts"
                   " WHERE ended_ms IS NOT NULL AND ended_ms < ?1 LIMIT ?2)",
                   *runs_before_ms, batch);
        removed += changes_of(db,
                              "DELETE FROM alerts WHERE id IN (SELECT id FROM alerts"
                              " WHERE ended_ms IS NOT NULL AND ended_ms < ?1 LIMIT ?2)",
                              *runs_before_ms, batch);
      }
    }
    // A rollup goes only once its whole bucket is past: start 3600000 and width 3600000 end at
    // 7200000, so a cutoff of 7200000 removes it and 7199999 keeps it.
    if (rollups_before_ms && removed < batch) {
      removed += changes_of(db,
                            "DELETE FROM rollups WHERE (target, width_ms, bucket_ms) IN"
                            " (SELECT target, width_ms, bucket_ms FROM rollups"
                            " WHERE bucket_ms + width_ms <= ?1 ORDER BY bucket_ms LIMIT ?2)",
                            *rollups_before_ms, batch);
    }
    exec(db, "COMMIT");
  } catch (...) {
    // Called directly because exec would throw on a failed rollback and hide the first error.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (removed > 0) {
    // (a transaction of its own: the pages the deletes freed go back)
    exec(db, "PRAGMA incremental_vacuum(" + std::to_string(kPagesGivenBack) + ")");
  }
  return removed;
}

// Returns true only when the file was rewritten.
bool store::give_space_back() {
  database::taking_turn turn(db_->turn);
  sqlite3 *db = db_->db.get();
  statement s = prepare(db, "PRAGMA auto_vacuum");
  const int mode = sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
  // Finalized now because VACUUM fails while another statement is open on the connection.
  s.reset();
  if (mode == 2) return false;  // incremental already
  // A file made without it takes the setting only with a rewrite: once.
  exec(db, "PRAGMA auto_vacuum = INCREMENTAL");
  exec(db, "VACUUM");
  return true;
}

store::file_state store::state() const {
  database::taking_turn turn(db_->turn);
  file_state f;
  f.bytes = file_bytes(path_) + file_bytes(path_ + "-wal");
  statement s = prepare(db_->db.get(), "SELECT MIN(started_ms) FROM results");
  // MIN over an empty table still gives one row, holding NULL; oldest_run_ms is then left unset.
  if (sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_type(s.get(), 0) != SQLITE_NULL) {
    f.oldest_run_ms = sqlite3_column_int64(s.get(), 0);
  }
  return f;
}

void store::backup(const std::string &from, const std::string &to) {
  for (const char *companion : {"", "-wal", "-shm", ".lock"}) {
    // The text comparison catches a companion that does not exist yet, and same_file catches links
    // to one that does.
    if (to == from + companion || same_file(to, from + companion)) {
      throw store_error("--backup " + to + " is the results database itself" +
                        (companion[0] ? std::string(" (its ") + (companion + 1) + ")" : "") +
                        ": give the backup a file of its own");
    }
  }
  store source = open_for_reading(from);
  // Kept in the target's directory so the final rename stays within one file system; the process
  // id keeps two backups running at once apart.
  const std::string partial = to + ".partial-" + std::to_string(::getpid());
  ::unlink(partial.c_str());
  sqlite3 *raw = nullptr;
  if (sqlite3_open_v2(partial.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // SQLite leaves the handle null only when it could not allocate one; a handle from a failed
    // open must still be closed.
    const std::string why = raw ? message_of(raw) : "out of memory";
    sqlite3_close_v2(raw);
    throw store_error("cannot write the backup beside " + to + ": " + why);
  }
  std::unique_ptr<sqlite3, db_closer> copy(raw);
  // Closes the copy before unlinking it and returns the error for the caller to throw. The reason
  // is already a string of its own, so closing the handle does not disturb it.
  auto fail = [&](const std::string &why) {
    copy.reset();
    ::unlink(partial.c_str());
    return store_error("the backup to " + to + " failed: " + why);
  };
  {
    database::taking_turn turn(source.db_->turn);
    sqlite3_backup *b = sqlite3_backup_init(copy.get(), "main", source.db_->db.get(), "main");
    if (!b) throw fail(message_of(copy.get()));
    // all pages in one step: one read transaction, so one consistent state
    // of the file, while the writer goes on in its WAL
    int rc;
    // A busy or locked database is tried again every 50 ms, for as long as it stays so.
    while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Finished before rc is tested, so the backup object is released on failure too.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw fail(sqlite3_errstr(rc));
  }
  // the copy as one file, not a WAL beside it
  char *err = nullptr;
  // The copied header carries the source's WAL setting, so the mode has to be changed in the copy
  // itself.
  if (sqlite3_exec(copy.get(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, &err) !=
      SQLITE_OK) {
    const std::string why = err ? err : "journal mode";
    sqlite3_free(err);
    throw fail(why);
  }
  // The copy is closed before it is synced and renamed, so SQLite has nothing left to write.
  copy.reset();
  sync_path(partial, O_RDONLY);
  if (::rename(partial.c_str(), to.c_str()) != 0) {
    // Read before unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(partial.c_str());
    throw store_error("cannot put the backup in place at " + to + ": " + why);
  }
  // Syncing the directory makes the rename itself durable: "b.db" syncs ".", "/b.db" syncs "/",
  // and "/var/b.db" syncs "/var".
  const std::size_t slash = to.rfind('/');
  sync_path(slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash),
            O_RDONLY | O_DIRECTORY);
}

}  // namespace velkor::monitor
