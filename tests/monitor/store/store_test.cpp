// The monitor's results store against real SQLite files in a temporary
// directory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/backlog.h"
#include "clock.h"
#include "runner.h"
#include "scratch_dir.h"
#include "store/store.h"

namespace {

using velkor::monitor::result_query;
using velkor::monitor::result_row;
using velkor::monitor::store;
using velkor::monitor::store_error;
namespace fs = std::filesystem;

// ---- Store ----------------------------------------------------------------------

class StoreTest : public ScratchDirTest {
 protected:
  // The base class goes first: db_path() is built from dir_, which is empty until the base has set
  // it.
  void SetUp() override {
    ScratchDirTest::SetUp();
    path_ = db_path();
  }

  // The database each test works on. SQLite's log and the store's lock are this path with "-wal"
  // or ".lock" added, which the tests use to look for them.
  std::string path_;
};

// A run for the tests to store. Without an error it has all four figures; with one they stay
// unset, as a failed run measured nothing. The duration and the snapshot are given either way.
result_row row(std::int64_t started_ms, const std::string &target, const std::string &error = "") {
  result_row r;
  r.started_ms = started_ms;
  r.target = target;
  r.kind = "internet";
  if (error.empty()) {
    r.ping_ms = 12.5;
    r.jitter_ms = 1.25;
    r.download_mbps = 94.0;
    r.upload_mbps = 91.5;
  }
  r.duration_ms = 6000;
  r.error = error;
  r.snapshot = "{\"phase\":\"complete\"}";
  return r;
}

// The first column of the first row of sql, as text.
std::string query(const std::string &path, const std::string &sql) {
  // This is a connection of its own, apart from any store the test holds, so it sees only what has
  // been committed to the file.
  sqlite3 *db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *s = nullptr;
  // Returned when the statement does not compile or has no row. It resembles no value the tests
  // expect, so such a query fails its comparison.
  std::string out = "<none>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    // The text belongs to the statement and is gone once that is finalized, so it is copied
    // before.
    out = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
  }
  // The statement goes before the connection: sqlite3_close() refuses to close while one is still
  // open. Finalizing a null statement does nothing.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

std::string pragma(const std::string &path, const char *name) {
  return query(path, std::string("PRAGMA ") + name);
}

// Runs one or more statements behind the store's back, to make files the store itself would not
// write. Unlike query() it opens for writing and creates the file if there is none.
void run_sql(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char *err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST_F(StoreTest, ANewDatabaseIsMigratedToTheCurrentSchemaInWalMode) {
  { store w = store::open_for_writing(path_); }
  // The writer was closed by the end of its block, so these read what stayed in the file. WAL mode
  // is kept there too, which is why a new connection reports it.
  EXPECT_EQ(pragma(path_, "user_version"), std::to_string(velkor::monitor::kSchemaVersion));
  EXPECT_EQ(pragma(path_, "journal_mode"), "wal");
  EXPECT_EQ(pragma(path_, "integrity_check"), "ok");
}

TEST_F(StoreTest, ResultsComeBackNewestFirstByTargetAndTime) {
  store w = store::open_for_writing(path_);
  ASSERT_TRUE(w.insert(row(1000, "http://a")));
  ASSERT_TRUE(w.insert(row(2000, "lan b:5203")));
  ASSERT_TRUE(w.insert(row(3000, "http://a", "Ping failed against server")));
  ASSERT_TRUE(w.insert(row(4000, "http://a")));

  // An empty query sets no target and no time range, so the runs of both targets come back.
  auto all = w.results({});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].started_ms, 4000);
  EXPECT_EQ(all[3].started_ms, 1000);

  // The fields are the target, since, until and the most rows wanted. Of this target's runs at
  // 1000, 3000 and 4000, the first is before since and the last is exactly at until, which leaves
  // 3000.
  auto a = w.results({"http://a", 1500, 4000, 10, {}});
  ASSERT_EQ(a.size(), 1u) << "since is inclusive, until exclusive";
  EXPECT_EQ(a[0].started_ms, 3000);
  EXPECT_FALSE(a[0].ok());
  EXPECT_EQ(a[0].error, "Ping failed against server");
  EXPECT_FALSE(a[0].download_mbps) << "a failure stores no figures";

  // The limit cuts after the sorting, so one row means the newest run and not the first one
  // stored.
  auto newest = w.results({"http://a", std::nullopt, std::nullopt, 1, {}});
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].started_ms, 4000);
  EXPECT_EQ(newest[0].download_mbps, 94.0);
  EXPECT_EQ(newest[0].snapshot, "{\"phase\":\"complete\"}");
  EXPECT_EQ(w.targets(), (std::vector<std::string>{"http://a", "lan b:5203"}));
}

// A kind of test is one row of the kinds' table: found by its name, and
// admitted by the database's schema (a new kind needs a migration there).
TEST_F(StoreTest, EveryKindOfTestIsFoundByNameAndStored) {
  store w = store::open_for_writing(path_);
  std::int64_t at = 1000;
  for (const velkor::monitor::test_kind &k : velkor::monitor::test_kinds()) {
    // Addresses are compared, so kind_named() must hand out the table's own entry and not a copy.
    // Other code can then tell kinds apart by pointer, as the target checks below do.
    EXPECT_EQ(velkor::monitor::kind_named(k.name), &k);
    result_row r = row(at += 1000, std::string("target of ") + k.name);
    // row() calls every run "internet". The kind under test replaces it before the insert, where
    // the schema's check on that column would refuse an unknown one.
    r.kind = k.name;
    EXPECT_TRUE(w.insert(r)) << k.name << ": " << w.error();
  }
  EXPECT_EQ(velkor::monitor::kind_named("carrier pigeon"), nullptr);
  std::string why;
  auto internet = velkor::monitor::internet_target("http://h:8080/", &why);
  ASSERT_TRUE(internet) << why;
  EXPECT_EQ(internet->kind, velkor::monitor::kind_named("internet"));
  EXPECT_EQ(internet->name(), "http://h:8080");
  auto lan = velkor::monitor::lan_target("192.0.2.10", 5203, &why);
  ASSERT_TRUE(lan) << why;
  EXPECT_EQ(lan->kind, velkor::monitor::kind_named("lan"));
  EXPECT_EQ(lan->name(), "192.0.2.10:5203");
}

TEST_F(StoreTest, HostileTextIsStoredAsIs) {
  store w = store::open_for_writing(path_);
  // The name holds a quote that would end an SQL string, a statement, markup and a newline. It is
  // used both to store and to look up, so both paths must pass it as a value and not as SQL.
  const std::string name = "http://x/'); DROP TABLE results; --<script>\"\n";
  ASSERT_TRUE(w.insert(row(1, name)));
  auto back = w.results({name, std::nullopt, std::nullopt, 10, {}});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].target, name);
}

TEST_F(StoreTest, ASecondWriterIsRefusedAndAReaderMayLook) {
  // The first writer has to stay open through the attempt below, since its lock lasts only as long
  // as it does.
  store first = store::open_for_writing(path_);
  try {
    store second = store::open_for_writing(path_);
    ADD_FAILURE() << "a second writer opened the database";
  } catch (const store_error &e) {
    // The pid is this process's own: the lock holds even between two stores of one process.
    EXPECT_EQ(std::string(e.what()),
              "another monitor (pid " + std::to_string(getpid()) + ") is writing to " + path_);
  }
  // The reader is opened before the insert, so what it returns next shows that a connection
  // already open sees later commits, and that insert() commits before it returns.
  store reader = store::open_for_reading(path_);
  ASSERT_TRUE(first.insert(row(5, "http://a")));
  EXPECT_EQ(reader.results({}).size(), 1u) << "a reader sees each result once it is committed";
}

// The schema of the first release, written without the store.
const char *const kVersion1Schema =
    "CREATE TABLE results (id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL,"
    " target TEXT NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('internet', 'lan')),"
    " ping_ms REAL, jitter_ms REAL, download_mbps REAL, upload_mbps REAL,"
    " duration_ms INTEGER NOT NULL, error TEXT NOT NULL DEFAULT '',"
    " snapshot TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX results_by_target_time ON results (target, started_ms);";

TEST_F(StoreTest, TheFirstSchemaVersionOpensWithItsData) {
  {
    // a database as the first version made it, written without the store
    sqlite3 *db = nullptr;
    // Plain SQLite is used because the store would create the current schema at once.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    const std::string v1 = std::string(kVersion1Schema) +
                           "INSERT INTO results (started_ms, target, kind, download_mbps,"
                           " duration_ms) VALUES (7, 'http://old', 'internet', 50.0, 6000);"
                           "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db, v1.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  store w = store::open_for_writing(path_);
  EXPECT_EQ(pragma(path_, "user_version"), std::to_string(velkor::monitor::kSchemaVersion));
  auto rows = w.results({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, "http://old");
  EXPECT_EQ(rows[0].download_mbps, 50.0);
  // The insert gave no ping, so the column is NULL and must read as unknown, not as 0.
  EXPECT_FALSE(rows[0].ping_ms);
  // the runs of the first version are rolled up too, into their buckets
  EXPECT_EQ(query(path_, "SELECT runs || ' ' || download_sum FROM rollups WHERE width_ms = 3600000"),
            "1 50.0");
  // Opening for writing also marks the file as velkor's, which a file of version 1 was not.
  EXPECT_EQ(pragma(path_, "application_id"), std::to_string(velkor::monitor::kApplicationId));
}

TEST_F(StoreTest, LongSeriesComeFromRollupsWithTheirMeans) {
  store w = store::open_for_writing(path_);
  // three days of a run every five minutes: 864 runs, one in ten failing
  const std::int64_t day0 = 1'700'006'400'000;  // a UTC midnight
  const std::int64_t step = 5 * 60 * 1000;
  for (int i = 0; i < 864; ++i) {
    // Runs 9, 19, 29 and so on fail. Any twelve in a row include one of them, so each of the 72
    // hours has a failure.
    result_row r = row(day0 + i * step, "http://a", i % 10 == 9 ? "Ping failed against server" : "");
    if (r.ok()) r.download_mbps = 100.0 + i % 12;  // an hour's twelve runs average 105.5 (less the failed)
    ASSERT_TRUE(w.insert(r)) << w.error();
  }
  auto raw = w.series("http://a", std::nullopt, std::nullopt, 1000);
  EXPECT_EQ(raw.size(), 864u) << "few enough: the runs themselves";

  // The 864 runs exceed 200 points, so hourly buckets are used: 72 rows of means and 72 rows of
  // failures, 144 in all.
  auto hourly = w.series("http://a", std::nullopt, std::nullopt, 200);
  ASSERT_LE(hourly.size(), 200u);
  ASSERT_GE(hourly.size(), 72u) << "three days of hourly buckets";
  // the first hour: runs 0..11, of which run 9 failed
  double sum = 0;
  // The twelve values 100 to 111 add up to 1266. Run 9 would have been 109, so the sum is 1157 and
  // the mean of the eleven others about 105.18. Dividing by twelve would count the failure as a
  // zero.
  for (int i = 0; i < 12; ++i) sum += i == 9 ? 0 : 100.0 + i;
  const result_row *first_ok = nullptr, *first_failed = nullptr;
  for (const auto &r : hourly) {
    // A bucket's row of means carries the time the bucket starts, while its failure row carries
    // the time of the failing run itself. That is how the two are told apart here.
    if (r.started_ms == day0 && r.ok()) first_ok = &r;
    if (r.started_ms == day0 + 9 * step && !r.ok()) first_failed = &r;
  }
  ASSERT_TRUE(first_ok && first_failed);
  EXPECT_DOUBLE_EQ(*first_ok->download_mbps, sum / 11);
  EXPECT_EQ(first_failed->error, "Ping failed against server");

  // Hourly rows would be 144, far over 6, so the next width is taken: three days with two rows
  // each fit exactly.
  auto daily = w.series("http://a", std::nullopt, std::nullopt, 6);
  EXPECT_EQ(daily.size(), 6u) << "three days, each a success row and a failure row";
  EXPECT_TRUE(std::all_of(daily.begin(), daily.end(), [&](const result_row &r) {
    return (r.started_ms - day0) % (24 * 3600 * 1000) == 0 || !r.ok();
  })) << "daily buckets";
  // The range holds 288 runs, too many for 100 points, and 24 hours with two rows each make 48.
  // Since is the start of the second day and until the start of the third, so no bucket of a
  // neighbouring day comes in.
  auto ranged = w.series("http://a", day0 + 24 * 3600 * 1000, day0 + 48 * 3600 * 1000, 100);
  EXPECT_EQ(ranged.size(), 48u) << "one day of hourly buckets, each with a failure";
}

// The schema of the release before the file said whose it is: version 2,
// no application id.
const std::string kVersion2Schema = std::string(kVersion1Schema) +
    "CREATE TABLE rollups (target TEXT NOT NULL, kind TEXT NOT NULL, width_ms INTEGER NOT NULL,"
    " bucket_ms INTEGER NOT NULL, runs INTEGER NOT NULL, failures INTEGER NOT NULL,"
    " ping_sum REAL NOT NULL, ping_n INTEGER NOT NULL, jitter_sum REAL NOT NULL,"
    " jitter_n INTEGER NOT NULL, download_sum REAL NOT NULL, download_n INTEGER NOT NULL,"
    " upload_sum REAL NOT NULL, upload_n INTEGER NOT NULL, duration_sum INTEGER NOT NULL,"
    " last_ms INTEGER NOT NULL, last_failure_ms INTEGER NOT NULL, last_error TEXT NOT NULL,"
    " PRIMARY KEY (target, width_ms, bucket_ms)) WITHOUT ROWID;"
    "CREATE INDEX results_by_time ON results (started_ms);"
    "PRAGMA user_version = 2;";

// The whole file as it stands on disk, for comparing it before and after. A file that cannot be
// opened gives an empty string.
std::string file_bytes(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST_F(StoreTest, AFileOfThePreviousReleaseIsRecognisedAndMigrated) {
  run_sql(path_, kVersion2Schema +
                     "INSERT INTO results (started_ms, target, kind, download_mbps, duration_ms)"
                     " VALUES (7, 'http://old', 'internet', 50.0, 6000);");
  // The file must really lack the id, or the test would not show that a velkor file is also
  // recognised by its tables.
  ASSERT_EQ(pragma(path_, "application_id"), "0");
  store w = store::open_for_writing(path_);
  EXPECT_EQ(pragma(path_, "application_id"), std::to_string(velkor::monitor::kApplicationId));
  EXPECT_EQ(pragma(path_, "user_version"), std::to_string(velkor::monitor::kSchemaVersion));
  auto rows = w.results({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].download_mbps, 50.0);
}

// The values go by position, so they depend on the order of the fields in the struct. The upload
// has no TLS median and no TLS samples, which puts an unset value through the store as well. rpm
// follows from the median: 100 ms gives 600.
velkor::common::loaded_latency loaded_of(double download_median) {
  velkor::common::loaded_latency l;
  l.idle = {10.0, 12.0, 20, 20, 0, 220.0, 80, 0, 15.5, 10};
  l.download = {download_median, download_median * 2, 30, 30, 2, 0, 120, 4, 40.0, 15};
  l.upload = {50.0, 80.0, 28, 30, 1, 0, 118, 2, std::nullopt, 0};
  l.rpm = 60000 / download_median;
  return l;
}

// Two absent values are equal, and an absent one never equals a present one. The figures are
// compared exactly, because SQLite stores a double without loss.
bool same_loaded(const std::optional<velkor::common::loaded_latency> &a,
                 const std::optional<velkor::common::loaded_latency> &b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  for (auto which : velkor::common::kLoads) {
    const auto &x = a->of(which), &y = b->of(which);
    if (x.median_ms != y.median_ms || x.p90_ms != y.p90_ms || x.samples != y.samples ||
        x.probes != y.probes || x.lost != y.lost || x.segments != y.segments ||
        x.retransmitted != y.retransmitted || x.tls_median_ms != y.tls_median_ms ||
        x.tls_samples != y.tls_samples) {
      return false;
    }
  }
  return a->rpm == b->rpm;
}

// A run probed before the segments and the TLS handshakes were counted
// keeps its figures, and reads those as unknown, never as zero.
TEST_F(StoreTest, ProbedRunsOfTheSchemaBeforeReadTheirNewCountsAsUnknown) {
  {
    // The current store writes the run first, and its block closes it before the schema is taken
    // back underneath.
    store w = store::open_for_writing(path_);
    result_row probed = row(7000, "http://old");
    probed.loaded = loaded_of(100.0);
    ASSERT_TRUE(w.insert(probed)) << w.error();
  }
  // The file is turned back to schema 5 in one transaction: four columns for each of three phases,
  // an index and the version number. With the version left as it was, the store would not migrate
  // and would look for columns that are gone.
  std::string back = "BEGIN;";
  for (const char *phase : {"idle", "download", "upload"}) {
    for (const char *column : {"segments", "retransmitted", "tls_median_ms", "tls_samples"}) {
      back += std::string("ALTER TABLE results DROP COLUMN ") + phase + "_" + column + ";";
    }
  }
  run_sql(path_, back + "DROP INDEX rollups_by_bucket; PRAGMA user_version = 5; COMMIT;");
  store w = store::open_for_writing(path_);
  EXPECT_EQ(pragma(path_, "user_version"), std::to_string(velkor::monitor::kSchemaVersion));
  auto rows = w.results({});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].loaded);
  EXPECT_EQ(rows[0].loaded->download.median_ms, 100.0);
  // This count was already in the older schema, so the migration must carry it over unchanged.
  EXPECT_EQ(rows[0].loaded->download.lost, 2);
  EXPECT_FALSE(rows[0].loaded->download.segments);
  // The ratio is worked out from the counts that are unknown, so it has to be unknown too. A zero
  // would claim that nothing was lost.
  EXPECT_FALSE(rows[0].loaded->download.loss_ratio());
  EXPECT_FALSE(rows[0].loaded->idle.tls_median_ms);
  EXPECT_EQ(pragma(path_, "integrity_check"), "ok");
}

// Files of every earlier schema open with their runs as they were, the
// runs without probes, and then take runs with them.
TEST_F(StoreTest, EveryEarlierSchemaIsMigratedWithItsRunsIntact) {
  const std::string one_run =
      "INSERT INTO results (started_ms, target, kind, ping_ms, download_mbps, upload_mbps,"
      " duration_ms, error) VALUES (7000, 'http://old', 'internet', 12.5, 50.0, 20.0, 6000, '');";
  // The second row needs no version of its own, as kVersion2Schema ends by setting it to 2. The
  // third uses the same tables, adds the application id and then replaces that version with 3.
  struct {
    const char *version;
    std::string sql;
  } cases[] = {
      {"1", std::string(kVersion1Schema) + one_run + "PRAGMA user_version = 1;"},
      {"2", kVersion2Schema + one_run},
      {"3", kVersion2Schema + one_run + "PRAGMA application_id = 1447840594;" +
                "PRAGMA user_version = 3;"},
  };
  for (const auto &c : cases) {
    const std::string path = (dir_ / (std::string("v") + c.version + ".db")).string();
    run_sql(path, c.sql);
    store w = store::open_for_writing(path);
    EXPECT_EQ(pragma(path, "user_version"), std::to_string(velkor::monitor::kSchemaVersion));
    auto rows = w.results({});
    ASSERT_EQ(rows.size(), 1u) << c.version;
    EXPECT_EQ(rows[0].started_ms, 7000);
    EXPECT_EQ(rows[0].ping_ms, 12.5);
    EXPECT_EQ(rows[0].download_mbps, 50.0);
    EXPECT_EQ(rows[0].upload_mbps, 20.0);
    EXPECT_FALSE(rows[0].loaded) << c.version << ": no probes, not zeros";
    // A migrated file must take the columns it did not have before. This run is later than the old
    // one, so it is the first of the results read back below.
    result_row probed = row(8000, "http://old");
    probed.loaded = loaded_of(100.0);
    ASSERT_TRUE(w.insert(probed)) << c.version << ": " << w.error();
    EXPECT_TRUE(same_loaded(w.results({})[0].loaded, probed.loaded)) << c.version;
    EXPECT_EQ(pragma(path, "integrity_check"), "ok");
  }
}

TEST_F(StoreTest, LoadedLatencyComesBackAndItsRollupsAreMeans) {
  store w = store::open_for_writing(path_);
  const std::int64_t hour0 = 1'700'006'400'000;
  for (int i = 0; i < 6; ++i) {
    result_row r = row(hour0 + i * 600'000, "http://a");
    // The last two runs have no probes at all, so a mean over six would differ from a mean over
    // the four that were probed.
    if (i < 4) r.loaded = loaded_of(100.0 + 20 * i);  // 100, 120, 140, 160; two runs unprobed
    ASSERT_TRUE(w.insert(r)) << w.error();
  }
  auto raw = w.results({});
  ASSERT_EQ(raw.size(), 6u);
  // Newest first puts run 0 at index 5 and run 5, which was not probed, at index 0.
  EXPECT_TRUE(same_loaded(raw[5].loaded, loaded_of(100.0)));
  EXPECT_FALSE(raw[0].loaded);
  auto hourly = w.series("http://a", std::nullopt, std::nullopt, 1);  // one bucket
  ASSERT_EQ(hourly.size(), 1u);
  ASSERT_TRUE(hourly[0].loaded);
  // (100 + 120 + 140 + 160) / 4 is 130. Counting the two unprobed runs as zeros would give about
  // 86.7.
  EXPECT_DOUBLE_EQ(*hourly[0].loaded->download.median_ms, 130.0) << "the probed runs' mean";
  EXPECT_DOUBLE_EQ(*hourly[0].loaded->idle.median_ms, 10.0);
  // The mean is taken over each run's own rpm, 600, 500, about 428.6 and 375, which gives about
  // 475.9. Working it out from the mean latency, 60000 / 130, would give about 461.5.
  EXPECT_DOUBLE_EQ(*hourly[0].loaded->rpm,
                   (600.0 + 500.0 + 60000.0 / 140 + 375.0) / 4);
}

TEST_F(StoreTest, AnotherProgramsSqliteFileIsRefusedAndLeftAsItIs) {
  // The second and third rows carry version numbers that velkor itself has used, so the number
  // alone must not be enough to accept a file. The third even has a table of the right name, and
  // only its columns give it away.
  struct {
    const char *what;
    std::string sql;
    const char *why;
  } cases[] = {
      {"another application's id", "PRAGMA application_id = 305419896; CREATE TABLE t (x);",
       "its SQLite application id is 0x12345678, not velkor's"},
      {"our user_version, someone else's tables",
       "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me'); PRAGMA user_version = 2;",
       "it has neither velkor's application id nor the tables an earlier velkor made"},
      {"a table named results of another shape",
       "CREATE TABLE results (id INTEGER PRIMARY KEY, score REAL); PRAGMA user_version = 1;",
       "it has neither velkor's application id nor the tables an earlier velkor made"},
      {"no version and tables of its own", "CREATE TABLE settings (k, v);",
       "it has neither velkor's application id nor the tables an earlier velkor made"},
  };
  for (const auto &c : cases) {
    const std::string path = (dir_ / (std::string(c.what) + ".db")).string();
    run_sql(path, c.sql);
    const std::string before = file_bytes(path);
    const std::string expected = path + " is not a velkor results database: " + c.why;
    // Reading and writing have to refuse alike, in the same words. Writing comes first, so a
    // change it made would also be there for the reader.
    for (bool writing : {true, false}) {
      try {
        if (writing) {
          store::open_for_writing(path);
        } else {
          store::open_for_reading(path);
        }
        ADD_FAILURE() << c.what << ": opened";
      } catch (const store_error &e) {
        EXPECT_EQ(std::string(e.what()), expected) << c.what;
      }
    }
    // Even switching to WAL mode rewrites bytes in the header, so the file has to be recognised
    // before anything is set on it.
    EXPECT_EQ(file_bytes(path), before) << c.what << ": the file was changed";
    EXPECT_FALSE(fs::exists(path + ".lock")) << c.what << ": a lock file was left beside it";
    EXPECT_FALSE(fs::exists(path + "-wal")) << c.what;
  }
}

// A series never has more rows than asked for, and no failure drops out of
// it: each bucket with failures keeps a row of its own.
TEST_F(StoreTest, ASeriesStaysWithinItsPointsWithItsFailures) {
  store w = store::open_for_writing(path_);
  const std::int64_t hour0 = 1'700'006'400'000;  // a UTC midnight
  const std::int64_t step = 2 * 60 * 1000;
  // ten hours of a run every two minutes; in hours 1, 3, 5, 7 and 9 one fails
  for (int i = 0; i < 300; ++i) {
    // An hour has 30 runs. The eighth one fails, and only in odd hours, so five hours have a
    // failure and five have none.
    const bool fails = i % 30 == 7 && (i / 30) % 2 == 1;
    ASSERT_TRUE(w.insert(row(hour0 + i * step, "http://a", fails ? "refused" : ""))) << w.error();
  }
  // With 15 points the ten hours and five failures just fit. With 14 they do not, and all ten
  // hours lie in one UTC day, which makes one bucket and one failure row. With one point even a
  // week would need two rows, so the result is cut to the newest.
  struct {
    std::size_t max_points;
    std::size_t rows;  // what comes back
    std::int64_t width_ms;
  } cases[] = {
      {300, 300, 0},           // the runs themselves
      {15, 15, 3600000},       // ten hourly buckets and five failure rows fit exactly
      {14, 2, 86400000},       // they do not fit: one daily bucket and its failure row
      {1, 1, 604800000},       // not even a week fits: the newest row
  };
  for (const auto &c : cases) {
    auto s = w.series("http://a", std::nullopt, std::nullopt, c.max_points);
    EXPECT_EQ(s.size(), c.rows) << c.max_points;
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end(), [](const result_row &a, const result_row &b) {
      return a.started_ms > b.started_ms;
    })) << "newest first";
    // Single runs have no width, and a remainder by zero is undefined, so that case must stop
    // here. The lone row of the last case may be a failure, which carries its own time and not a
    // bucket's.
    if (c.width_ms == 0 || c.max_points == 1) continue;
    std::size_t failed = 0;
    for (const auto &r : s) {
      if (r.ok()) {
        EXPECT_EQ((r.started_ms - hour0) % c.width_ms, 0) << "a bucket starts on its width";
      } else {
        ++failed;
        EXPECT_EQ(r.error, "refused");
      }
    }
    // Failures that share a bucket share one row, so the five hourly ones become one when the
    // bucket is a day.
    EXPECT_EQ(failed, c.width_ms == 3600000 ? 5u : 1u) << c.max_points;
  }
}

TEST_F(StoreTest, SummariesTellStateLastRunAndTheDaysMedians) {
  store w = store::open_for_writing(path_);
  const std::int64_t now = 1'700'100'000'000;
  const std::int64_t minute = 60 * 1000;
  // Stores a run the given number of minutes before now. A failure ignores the speed, as a failed
  // run has none.
  auto at = [&](std::int64_t minutes_ago, double down, const std::string &error = "") {
    result_row r = row(now - minutes_ago * minute, "http://a", error);
    if (error.empty()) r.download_mbps = down;
    ASSERT_TRUE(w.insert(r));
  };
  at(8 * 24 * 60, 5000.0);  // older than a week: in neither
  at(26 * 60, 1000.0);      // older than a day: in the week's medians alone
  at(120, 90.0);
  at(90, 100.0);
  at(60, 80.0);
  at(30, 0, "refused");
  at(10, 0, "refused");
  ASSERT_TRUE(w.insert(row(now - 5 * minute, "http://b")));
  // The day has five runs, two of them failed, and the median of 80, 90 and 100 is 90. The week
  // adds the 1000 from 26 hours ago; with an even count the median is the mean of the middle two,
  // 90 and 100.
  auto s = w.summaries(now);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].target, "http://a");
  EXPECT_EQ(s[0].last.started_ms, now - 10 * minute);
  EXPECT_EQ(s[0].last.error, "refused");
  // The last success was 60 minutes ago. The failure 30 minutes ago began the streak, and the one
  // at 10 minutes only continued it.
  EXPECT_EQ(s[0].failing_since_ms, now - 30 * minute) << "the first failure after the last success";
  EXPECT_EQ(s[0].day_runs, 5);
  EXPECT_EQ(s[0].day_failures, 2);
  EXPECT_EQ(s[0].day_median.download_mbps, 90.0);
  EXPECT_EQ(s[0].day_median.ping_ms, 12.5);
  EXPECT_EQ(s[0].week_runs, 4) << "the successes of the week";
  EXPECT_EQ(s[0].week_median.download_mbps, 95.0) << "of 80, 90, 100 and 1000";
  // the week is read again once it is 5 minutes old, the day every time
  at(3 * 24 * 60, 10.0);
  // The run of three days ago can change the week alone, while this one falls in both the day and
  // the week. The two calls below therefore show which of them was read again.
  at(1, 50.0);
  // Four minutes after the first call the week's figures are still the remembered ones, although
  // two more successes are in the file. At five minutes they are read again.
  s = w.summaries(now + 4 * minute);
  EXPECT_EQ(s[0].week_runs, 4);
  EXPECT_EQ(s[0].week_median.download_mbps, 95.0);
  EXPECT_EQ(s[0].day_median.download_mbps, 85.0) << "of 50, 80, 90 and 100";
  s = w.summaries(now + 5 * minute);
  EXPECT_EQ(s[0].week_runs, 6);
  EXPECT_EQ(s[0].week_median.download_mbps, 85.0) << "of 10, 50, 80, 90, 100 and 1000";
  EXPECT_EQ(s[1].target, "http://b");
  EXPECT_FALSE(s[1].failing_since_ms);
  EXPECT_TRUE(s[1].last.ok());
}

TEST_F(StoreTest, ADatabaseFromANewerVersionIsRefused) {
  // The file carries velkor's own id, so the version is the one reason left to refuse it.
  run_sql(path_, "PRAGMA application_id = " + std::to_string(velkor::monitor::kApplicationId) +
                     "; PRAGMA user_version = 99");
  try {
    store::open_for_writing(path_);
    ADD_FAILURE() << "a newer schema was opened";
  } catch (const store_error &e) {
    EXPECT_EQ(std::string(e.what()), path_ + " has schema version 99, made by a newer velkor;"
                                             " this one knows up to " +
                                         std::to_string(velkor::monitor::kSchemaVersion));
  }
  EXPECT_THROW(store::open_for_reading(path_), store_error);
  // A reader needs a file that exists; it gets an error and not an empty database.
  EXPECT_THROW(store::open_for_reading((dir_ / "missing.db").string()), store_error);
}

// In a child: stores results until it is killed, writing each one's number
// to fd once its insert returned, as the monitor prints its log line.
[[noreturn]] void write_until_killed(const std::string &path, int fd) {
  store w = store::open_for_writing(path);
  for (std::int64_t i = 0;; ++i) {
    // The exit codes tell a failed insert from a failed pipe. _exit() leaves at once, without
    // running the exit handlers the child inherited from the test program.
    if (!w.insert(row(i, "http://a"))) _exit(3);
    // The number is written after the insert returned, so whatever the parent reads had been
    // reported as stored. Eight bytes go into a pipe in one piece, so a kill cannot leave half a
    // number.
    if (write(fd, &i, sizeof i) != sizeof i) _exit(4);
  }
}

TEST_F(StoreTest, KilledMidWriteKeepsEveryResultItReported) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The parent has no database open at this point. A SQLite connection must not be carried across
  // a fork.
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    write_until_killed(path_, pipe_fds[1]);
  }
  // The parent gives up its own writing end; otherwise the read loop after the kill would never
  // see the end of the pipe.
  close(pipe_fds[1]);
  std::int64_t last = -1, n = 0;
  while (n < 200 && read(pipe_fds[0], &n, sizeof n) == sizeof n) last = n;
  kill(child, SIGKILL);
  int status = 0;
  // Waiting makes sure the child is gone, and its hold on the database with it, before the file is
  // opened again.
  waitpid(child, &status, 0);
  while (read(pipe_fds[0], &n, sizeof n) == sizeof n) last = n;  // reported before it died
  close(pipe_fds[0]);
  // A child whose insert or write failed would have left by itself with 3 or 4, and the test would
  // then have killed nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  ASSERT_GE(last, 0);

  EXPECT_EQ(pragma(path_, "integrity_check"), "ok");
  store w = store::open_for_writing(path_);  // the dead writer's lock went with it
  auto rows = w.results({"", std::nullopt, std::nullopt, 1000000, {}});
  // There may be one row more than was reported: the child can die after the commit and before it
  // writes the number.
  ASSERT_GE(static_cast<std::int64_t>(rows.size()), last + 1);
  for (std::int64_t i = 0; i <= last; ++i) {
    // The rows are newest first, so run i is counted from the end: run 0 is the last row.
    EXPECT_EQ(rows[rows.size() - 1 - static_cast<std::size_t>(i)].started_ms, i);
  }
}

// In a child whose files may not grow: the write fails, is reported, and
// the store goes on taking results once space is back.
int insert_on_a_full_disk(const std::string &path) {
  // Returns 0 if all went well and otherwise a code from 10 to 14 for the step that failed, since
  // an exit code is all the parent gets to see besides stderr.
  store w = store::open_for_writing(path);
  if (!w.insert(row(1, "http://a"))) return 10;
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. Once it is
  // ignored, the write fails with an error instead, and the store has to deal with that.
  signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is set to zero. The hard one stays unlimited, so that the process may
  // raise the soft one again below.
  rlimit none{0, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &none);
  result_row big = row(2, "http://a");
  big.snapshot.assign(1 << 20, 'x');  // more than the WAL holds already
  bool stored = w.insert(big);
  rlimit back{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &back);  // stderr goes to a file here as well
  if (stored) return 11;
  std::fprintf(stderr, "write failed: %s\n", w.error().c_str());
  if (w.error().empty()) return 12;
  if (!w.insert(row(3, "http://a"))) return 13;
  // Runs 1 and 3 are there, and nothing is left of the one that failed.
  return w.results({}).size() == 2 ? 0 : 14;
}

TEST_F(StoreTest, AFailingWriteIsReportedAndTheStoreGoesOn) {
  // The child is started afresh and runs this test alone, so the size limit and the ignored signal
  // never touch the process running the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(insert_on_a_full_disk(path_)), ::testing::ExitedWithCode(0),
              "write failed: ");
}

}  // namespace

namespace upkeep {

using velkor::monitor::backlog;

// A store holding runs every `step` ms from `from` to `to`, two targets.
void fill(store &w, std::int64_t from, std::int64_t to, std::int64_t step) {
  // Each step stores two runs, one per target, a millisecond apart. Every tenth run of the second
  // target fails, where t is a multiple of ten steps; the first target never fails. The end is
  // exclusive.
  for (std::int64_t t = from; t < to; t += step) {
    ASSERT_TRUE(w.insert(row(t, "http://a"))) << w.error();
    ASSERT_TRUE(w.insert(row(t + 1, "192.0.2.1:5203", t % (10 * step) ? "" : "refused"))) << w.error();
  }
}

std::int64_t count_of(const std::string &path, const char *table) {
  return std::stoll(query(path, std::string("SELECT COUNT(*) FROM ") + table));
}

TEST_F(StoreTest, RetentionPrunesOldRunsAlertsAndRollupsAndTheFileShrinks) {
  constexpr std::int64_t kHour = 3'600'000, kDay = 24 * kHour;
  // A whole number of days, so that the cuts below fall exactly on the edges of daily buckets.
  const std::int64_t now = 400 * kDay;
  store w = store::open_for_writing(path_);
  EXPECT_TRUE(w.give_space_back());   // a new file is rewritten once
  EXPECT_FALSE(w.give_space_back());  // and then is as it should be
  fill(w, now - 60 * kDay, now, 1'800'000);  // 60 days, every half hour
  velkor::monitor::alert old;
  old.rule = "failed";
  old.target = "192.0.2.1:5203";
  old.kind = "lan";
  old.alertname = "VelkorRunFailed";
  old.started_ms = now - 50 * kDay;
  // The id ties the delivery noted below to this alert, so that pruning has a dependent row to
  // take away with it.
  const std::int64_t old_id = w.open_alert(old);
  old.ended_ms = now - 49 * kDay;
  w.close_alert(old);
  w.mark_delivered(old_id, "webhook", true, now - 49 * kDay);
  velkor::monitor::alert firing = old;
  firing.ended_ms.reset();
  firing.started_ms = now - 40 * kDay;  // still firing: kept, however old
  w.open_alert(firing);
  // the file's own size, once the WAL is in it
  auto checkpointed_bytes = [&] {
    // New pages sit in the WAL until a checkpoint moves them into the database. Without this the
    // file's size would lag behind what was stored or removed.
    run_sql(path_, "PRAGMA wal_checkpoint(TRUNCATE);");
    return file_bytes(path_).size();
  };
  const std::size_t bytes_before = checkpointed_bytes();

  // the runs older than 30 days, in batches, with the alert that ended then
  std::int64_t steps = 0, removed = 0;
  // prune() takes a limit for the runs, one for the rollups and the most to remove in a step. It
  // returns how many it removed, and zero ends the loop. 2880 runs at 200 a step take about
  // fifteen steps.
  while (std::int64_t n = w.prune(now - 30 * kDay, std::nullopt, 200)) {
    removed += n;
    ++steps;
  }
  EXPECT_GT(steps, 10);  // small steps, not one long transaction
  // What stays is 30 days of 48 half hours for two targets, 2880 runs. As many go, and the one
  // more counted below is the alert that ended.
  EXPECT_EQ(count_of(path_, "results"), 2 * 30 * 48);
  EXPECT_EQ(removed, 2 * 30 * 48 + 1);
  EXPECT_EQ(count_of(path_, "alerts"), 1);  // the one that fires
  // The delivery went with its alert, though it is not part of the count that prune() returned.
  EXPECT_EQ(count_of(path_, "alert_deliveries"), 0);
  // A run exactly at the limit stays; only those before it are removed.
  EXPECT_EQ(w.state().oldest_run_ms, now - 30 * kDay);
  // the rollups are kept for their own time: the daily ones still chart 60 days
  const std::int64_t rollups = count_of(path_, "rollups");
  EXPECT_EQ(w.series("http://a", now - 60 * kDay, now, 100).size(), 60u);  // daily buckets
  while (w.prune(std::nullopt, now - 45 * kDay, 500)) {
  }
  EXPECT_LT(count_of(path_, "rollups"), rollups);
  // A bucket goes once its end has reached the limit. One that only begins before it is kept, as
  // it still covers time to be charted.
  EXPECT_EQ(query(path_, "SELECT COUNT(*) FROM rollups WHERE bucket_ms + width_ms <= " +
                             std::to_string(now - 45 * kDay)),
            "0");
  // the file gives the pages back as it goes
  EXPECT_LT(checkpointed_bytes(), bytes_before * 3 / 4) << bytes_before;
  EXPECT_EQ(pragma(path_, "integrity_check"), "ok");
}

TEST_F(StoreTest, ABackupWhileTheWriterGoesOnHoldsEveryRunCommittedBeforeIt) {
  store w = store::open_for_writing(path_);
  fill(w, 0, 2000 * 600'000, 600'000);
  // Both variables are shared between two threads, hence atomic. The store itself is used by the
  // writer alone until it has been joined; the backup works from the path.
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> written{0};
  std::thread writer([&] {
    // These times lie far beyond those of fill(), and the target is another one, so the live runs
    // can be counted separately.
    for (std::int64_t t = 1'000'000'000'000; !done.load(); t += 1000) {
      if (!w.insert(row(t, "http://live"))) break;
      ++written;
    }
  });
  while (written.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before the backup starts. The counter goes up only after an insert has returned, so every
  // run counted here was committed and must be in the copy.
  const std::int64_t before = written.load();
  const std::string copy = (dir_ / "backup.db").string();
  store::backup(path_, copy);
  done = true;
  writer.join();
  EXPECT_EQ(pragma(copy, "integrity_check"), "ok");
  // The copy is not in WAL mode, so it is one complete file that can be moved without companions.
  EXPECT_EQ(pragma(copy, "journal_mode"), "delete");
  store back = store::open_for_reading(copy);
  // At least, not exactly: the writer went on, and runs stored while the copy was being made may
  // be in it as well.
  EXPECT_GE(static_cast<std::int64_t>(back.results({"http://live", {}, {}, 100000, {}}).size()), before);
  EXPECT_EQ(back.results({"http://a", {}, {}, 100000, {}}).size(), 2000u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_) == false);
  // The copy is built under a temporary name, and none of those may be left once it is done.
  for (const auto &e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find(".partial-"), std::string::npos) << e.path();
  }
  // the live file and its companions are never the copy
  for (const std::string &live : {path_, path_ + "-wal", path_ + ".lock"}) {
    EXPECT_THROW(store::backup(path_, live), store_error) << live;
  }
}

TEST_F(StoreTest, ADamagedFileIsRefusedNamingItAndWhatToDoAndLeftAsItIs) {
  {
    store w = store::open_for_writing(path_);
    fill(w, 0, 300 * 600'000, 600'000);
  }
  const std::string good = file_bytes(path_);
  // Large enough for the cuts below to differ from each other, and for the page zeroed in the
  // middle to exist.
  ASSERT_GT(good.size(), 64u * 1024);
  // A fixed seed, so that the noise is the same in every run of the test.
  std::mt19937 rng(7);
  std::string noise(good.size(), '\0');
  for (char &c : noise) c = static_cast<char>(rng());
  std::string zeroed = good;
  // A SQLite file begins with a header of 100 bytes. Without it nothing says that this is a
  // database, although all the rest is intact.
  std::fill(zeroed.begin(), zeroed.begin() + 100, '\0');
  std::string hole = good;  // a page of runs in the middle, zeroed
  // The ninth page of 4096 bytes, from 32768 up to 36864. The header stays valid, so the file
  // still opens, and the damage shows only when the contents are checked. That is why this case
  // has a message of its own.
  std::fill(hole.begin() + 8 * 4096, hole.begin() + 9 * 4096, '\0');
  struct {
    const char *what;
    std::string bytes;
    const char *says;
  } cases[] = {
      {"truncated to half", good.substr(0, good.size() / 2), "is not a SQLite database, or is damaged"},
      {"truncated to a quarter", good.substr(0, good.size() / 4),
       "is not a SQLite database, or is damaged"},
      {"a page zeroed", hole, "is damaged (SQLite's check: "},
      {"truncated inside its first page", good.substr(0, 1000), "is not a SQLite database, or is damaged"},
      {"a zeroed header", zeroed, "is not a SQLite database, or is damaged"},
      {"random bytes", noise, "is not a SQLite database, or is damaged"},
  };
  for (const auto &c : cases) {
    const std::string path = (dir_ / (std::string(c.what) + ".db")).string();
    {
      std::ofstream out(path, std::ios::binary);
      out << c.bytes;
    }
    try {
      store::open_for_writing(path);
      ADD_FAILURE() << c.what << ": opened";
    } catch (const store_error &e) {
      const std::string why = e.what();
      EXPECT_EQ(why.rfind(path + " " + c.says, 0), 0u) << c.what << ": " << why;
      EXPECT_NE(why.find("restore it from a backup (velkor history --backup FILE makes one) or "
                         "move it aside"),
                std::string::npos)
          << why;
    }
    // The damaged file may be all that is left of the data, so the refusal must not write to it,
    // not even to repair it.
    EXPECT_EQ(file_bytes(path), c.bytes) << c.what << ": the file was changed";
    EXPECT_FALSE(std::filesystem::exists(path + ".lock")) << c.what;
  }
  // a WAL without its database
  const std::string gone = (dir_ / "gone.db").string();
  { std::ofstream(gone + "-wal") << "wal"; }
  try {
    store::open_for_writing(gone);
    ADD_FAILURE() << "opened without its database";
  } catch (const store_error &e) {
    EXPECT_EQ(std::string(e.what()).rfind(gone + "-wal is there without its database", 0), 0u)
        << e.what();
  }
  // Creating an empty database beside the leftover WAL would hide that the real one is gone.
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST(Backlog, WhatTheStoreRefusedWaitsInOrderBoundedAndGoesInWhenItCan) {
  // It holds three runs at most. Five are added, so 0 and 1 have to make way for 3 and 4.
  backlog waiting(3);
  for (int i = 0; i < 5; ++i) waiting.add(row(i, "t"));
  EXPECT_EQ(waiting.waiting(), 3u);
  EXPECT_EQ(waiting.dropped(), 2);  // the oldest two
  std::vector<std::int64_t> stored;
  bool full = true;
  auto into = [&](const result_row &r) {
    if (full) return false;
    stored.push_back(r.started_ms);
    return true;
  };
  // A refusal stops the flush and returns false, and the runs stay in the backlog for the next
  // attempt.
  EXPECT_FALSE(waiting.flush(into));
  EXPECT_EQ(waiting.waiting(), 3u);
  full = false;
  EXPECT_TRUE(waiting.flush(into));
  // The oldest goes in first, so the store gets the runs in the order they were made.
  EXPECT_EQ(stored, (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(waiting.waiting(), 0u);
}

TEST_F(StoreTest, KilledWhilePruningOrBackingUpLosesNothingItKeeps) {
  constexpr std::int64_t kDay = 86'400'000;
  {
    store w = store::open_for_writing(path_);
    fill(w, 0, 20 * kDay, 600'000);
  }
  const std::string copy = (dir_ / "copy.db").string();
  // The first round kills a child that prunes, the second one that copies the file over and over.
  // Both use the same database, so the second also starts from whatever the first left half
  // pruned.
  for (int what = 0; what < 2; ++what) {
    const pid_t child = fork();
    if (child == 0) {
      if (what == 0) {
        store w = store::open_for_writing(path_);
        while (w.prune(10 * kDay, std::nullopt, 50)) {
        }
      } else {
        for (;;) store::backup(path_, copy);
      }
      // The pruning child may finish before it is killed, so unlike the earlier kill test, how it
      // ended is not checked.
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(what == 0 ? 40 : 150));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(pragma(path_, "integrity_check"), "ok");
    store r = store::open_for_reading(path_);
    // every run not due for pruning is there
    EXPECT_EQ(r.count({"http://a", 10 * kDay, {}, 1, {}}), 10 * 144);
    // The child may have been killed before its first copy was complete, and then there is no file
    // to check.
    if (what == 1 && std::filesystem::exists(copy)) {
      EXPECT_EQ(pragma(copy, "integrity_check"), "ok");  // the old copy or a whole new one
    }
  }
}

}  // namespace upkeep
