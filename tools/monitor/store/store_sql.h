// What the store's parts share: the one connection a store owns (and the
// writer's lock beside it), and the few SQLite calls they all make, each
// failure a store_error. For the store's own files only.
#ifndef VELKOR_MONITOR_STORE_SQL_H
#define VELKOR_MONITOR_STORE_SQL_H

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "descriptor.h"
#include "store/store.h"

namespace velkor::monitor::sql {

struct db_closer {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct statement_finalizer {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

inline std::string message_of(sqlite3 *db) { return sqlite3_errmsg(db); }

inline void exec(sqlite3 *db, const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : message_of(db);
    sqlite3_free(err);
    throw store_error(why);
  }
}

inline statement prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw store_error(message_of(db));
  return statement(s);
}

inline void bind_text(sqlite3_stmt *s, int i, const std::string &v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

inline void bind_optional(sqlite3_stmt *s, int i, const std::optional<double> &v) {
  if (v) {
    sqlite3_bind_double(s, i, *v);
  } else {
    sqlite3_bind_null(s, i);
  }
}

inline std::optional<double> optional_column(sqlite3_stmt *s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(s, i);
}

inline std::string text_column(sqlite3_stmt *s, int i) {
  const unsigned char *p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char *>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace velkor::monitor::sql

namespace velkor::monitor {

// The one connection a store owns. It is opened without SQLite's own
// mutex, so every call of a store takes its turn here, reads as well as
// writes: the writer is shared by the run loop and the alert delivery
// threads. Recursive, for the calls made of other calls (a summary reads
// the targets and their last results).
struct store::database {
  std::unique_ptr<sqlite3, sql::db_closer> db;
  common::descriptor lock;  // the writer's lock; none for a reader
  std::recursive_mutex turn;
  // Each target's 7-day medians as a summary last read them: a week moves
  // slowly, and reading it is a scan of a week of runs.
  struct week_medians {
    std::int64_t read_ms = 0;
    int runs = 0;
    result_row median;
  };
  std::map<std::string, week_medians> weeks;
  using taking_turn = std::lock_guard<std::recursive_mutex>;
  ~database() { db.reset(); }  // closed before the lock goes
};

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_STORE_SQL_H
