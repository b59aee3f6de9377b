/*
 * Keeps alerts in one table and, in a second, the last state each receiver was told of. A row
 * without an end time is a firing alert: open_alert inserts it so, close_alert sets the end, and
 * the readers tell the two states apart by that column alone. undelivered compares an alert's
 * present state with the one mark_delivered recorded, so a sender asks for what is owed, delivers
 * it and then marks it. Each method holds the store's turn while it uses the shared connection,
 * and throws store_error when a statement fails.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/store_sql.h"

// The store's alerts: each firing and resolved, and what each receiver has
// had of them.
namespace velkor::monitor {

namespace {

using namespace sql;

// alerts_of reads these by position, so a column added or moved here must change its indices too.
constexpr const char *kAlertColumns =
    "id, rule, target, kind, alertname, started_ms, ended_ms, value, threshold, unit, summary,"
    " cause, last_delivery_ms";

// SQLite reads a NULL integer as 0, so the type is checked first: a missing end time means firing,
// not an end at 0.
std::optional<std::int64_t> optional_integer(sqlite3_stmt *s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

// Expects a statement that selects kAlertColumns with its values already bound. A read that breaks
// off throws, so a partial list is never returned as the whole.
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

// For statements that give no row, or no further one: a row counts as an error here too.
void step_done(sqlite3 *db, sqlite3_stmt *s) {
  if (sqlite3_step(s) != SQLITE_DONE) throw store_error(message_of(db));
}

// An alert is one rule's on one target: its key in the statement's first two.
void bind_key(sqlite3_stmt *s, const alert &a) {
  bind_text(s, 1, a.rule);
  bind_text(s, 2, a.target);
}

}  // namespace

// ended_ms is left out of the insert and so stays NULL, which is what makes the alert firing. The
// turn is held until the id is read, since another thread's insert on the same connection would
// change the last rowid.
std::int64_t store::open_alert(const alert &a) {
  database::taking_turn turn(db_->turn);
  sqlite3 *db = db_->db.get();
  statement s = prepare(db,
                        "INSERT INTO alerts (rule, target, kind, alertname, started_ms, value,"
                        " threshold, unit, summary, cause) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  bind_key(s.get(), a);
  bind_text(s.get(), 3, a.kind);
  bind_text(s.get(), 4, a.alertname);
  sqlite3_bind_int64(s.get(), 5, a.started_ms);
  bind_optional(s.get(), 6, a.value);
  bind_optional(s.get(), 7, a.threshold);
  bind_text(s.get(), 8, a.unit);
  bind_text(s.get(), 9, a.summary);
  bind_text(s.get(), 10, a.cause);
  step_done(db, s.get());
  return sqlite3_last_insert_rowid(db);
}

// Only a row still without an end is touched, so closing the same alert twice gives 0 the second
// time and keeps the first end.
std::int64_t store::close_alert(const alert &a) {
  database::taking_turn turn(db_->turn);
  sqlite3 *db = db_->db.get();
  statement s = prepare(db,
                        "UPDATE alerts SET ended_ms = ?3 WHERE rule = ?1 AND target = ?2"
                        " AND ended_ms IS NULL RETURNING id");
  bind_key(s.get(), a);
  // NULL would leave the alert firing, so one passed without an end time is closed at 0.
  sqlite3_bind_int64(s.get(), 3, a.ended_ms.value_or(0));
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(s.get(), 0);
    // The returned id arrives before the statement has finished. Stepping on to the end completes
    // the update and lets a late error show, as would a second open row for the key.
    step_done(db, s.get());
    return id;
  }
  if (rc != SQLITE_DONE) throw store_error(message_of(db));
  return 0;
}

std::vector<alert> store::firing_alerts() const {
  database::taking_turn turn(db_->turn);
  statement s = prepare(db_->db.get(), (std::string("SELECT ") + kAlertColumns +
                                        " FROM alerts WHERE ended_ms IS NULL ORDER BY id")
                                           .c_str());
  return alerts_of(db_->db.get(), s.get());
}

// The first sort key is 0 for firing alerts and 1 for ended ones, so the firing come first
// whatever their age, and within each group the latest started leads.
std::vector<alert> store::alerts(std::int64_t since_ms, int limit) const {
  database::taking_turn turn(db_->turn);
  statement s = prepare(db_->db.get(),
                        (std::string("SELECT ") + kAlertColumns +
                         " FROM alerts WHERE ended_ms IS NULL OR ended_ms >= ?1"
                         " ORDER BY ended_ms IS NOT NULL, started_ms DESC, id DESC LIMIT ?2")
                            .c_str());
  sqlite3_bind_int64(s.get(), 1, since_ms);
  sqlite3_bind_int(s.get(), 2, limit);
  return alerts_of(db_->db.get(), s.get());
}

// There is one row per alert and receiver: the resolved notice overwrites the firing one, so the
// table holds the last state told, not a history.
void store::mark_delivered(std::int64_t alert_id, const std::string &receiver, bool resolved,
                           std::int64_t at_ms) {
  database::taking_turn turn(db_->turn);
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
  // The alert itself keeps the time of its latest delivery to any receiver.
  statement last = prepare(db, "UPDATE alerts SET last_delivery_ms = ?2 WHERE id = ?1");
  sqlite3_bind_int64(last.get(), 1, alert_id);
  sqlite3_bind_int64(last.get(), 2, at_ms);
  step_done(db, last.get());
}

std::vector<alert> store::undelivered(const std::string &receiver, std::int64_t since_ms,
                                      bool every_event) const {
  database::taking_turn turn(db_->turn);
  // An alert is owed when no delivery row has its present state. One marked 'firing' is not owed
  // while it fires; once it ends, the state looked for is 'resolved', the old row no longer
  // matches and it is owed again.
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
  if (!every_event) return owed;
  // no row at all: the receiver never heard it fire
  statement heard = prepare(db_->db.get(),
                            "SELECT 1 FROM alert_deliveries WHERE alert_id = ?1 AND receiver = ?2");
  std::vector<alert> out;
  for (alert &a : owed) {
    // A statement that has been stepped must be reset before it takes new values.
    sqlite3_reset(heard.get());
    sqlite3_bind_int64(heard.get(), 1, a.id);
    bind_text(heard.get(), 2, receiver);
    // An ended alert the receiver has no row for becomes two notices: a copy without its end,
    // which reads as firing, then the alert itself as resolved. A firing alert is passed on once,
    // without a lookup.
    if (!a.firing() && sqlite3_step(heard.get()) != SQLITE_ROW) {
      alert fired = a;
      fired.ended_ms.reset();
      out.push_back(std::move(fired));
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace velkor::monitor
