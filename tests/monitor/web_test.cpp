// The monitor's pure units, in process: stored results to metrics
// exposition lines, and the routes of its HTTP side against a real store.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "format.h"
#include "http/http.h"
#include "json.h"
#include "figures.h"
#include "metrics.h"
#include "latency.h"
#include "store/query.h"
#include "alerts/rules.h"
#include "scratch_dir.h"
#include "store/store.h"
#include "web.h"

namespace {

using velkor::monitor::authorized;
using velkor::monitor::http_request;
using velkor::monitor::parse_query;
using velkor::monitor::query_from_parameters;
using velkor::monitor::metrics;
using velkor::monitor::result_row;
using velkor::monitor::store;
namespace fs = std::filesystem;

// Splits at each newline and drops it. Blank lines inside the text stay as empty strings, while a
// final newline adds no extra entry, so callers can go through exposition text line by line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, not substrings: an expected sample ending in " 1" must not be satisfied by
// one ending in " 12500000", nor a metric name by a longer one that contains it.
bool has_line(const std::string &text, const std::string &line) {
  auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The baseline row that the tests copy and then alter. It sets no error, which is what makes it
// count as a success, and it carries no latency probes and no snapshot. The start time ends in 500
// ms so that a conversion to whole seconds would show up as a lost ".5".
result_row internet_success() {
  result_row r;
  r.started_ms = 1'766'000'000'500;
  r.target = "http://a";
  r.kind = "internet";
  r.ping_ms = 12.5;
  r.jitter_ms = 0.25;
  r.download_mbps = 100.0;
  r.upload_mbps = 40.0;
  r.duration_ms = 6001;
  return r;
}

// Milliseconds are divided by 1000 and Mbit/s multiplied by 125000, so 12.5 ms becomes 0.0125 and
// 100 Mbit/s becomes 12500000 bytes per second. One success and one failure on different targets
// show that the two sets of series do not mix.
TEST(Metrics, StoredResultsBecomeExpositionLinesInBaseUnits) {
  metrics m;
  m.record(internet_success());
  result_row lan_failure;
  lan_failure.started_ms = 1'766'000'100'000;
  lan_failure.target = "192.0.2.10:5203";
  lan_failure.kind = "lan";
  lan_failure.duration_ms = 250;
  // The error text alone turns a row into a failure: up reads 0 and the failure counter goes to 1,
  // while the run's duration is still exported.
  lan_failure.error = "refused";
  m.record(lan_failure);
  // Counted apart from the recorded runs, so the write failure counter reads 1 and neither
  // target's run totals change.
  m.count_store_failure();
  const std::string text = m.exposition("2.0.0");
  const std::string a = "{target=\"http://a\",kind=\"internet\"}";
  const std::string b = "{target=\"192.0.2.10:5203\",kind=\"lan\"}";
  // Both result values appear for each target, the one that has not happened as 0. The number form
  // is the shorter of the two notations: 5e+06 beats 5000000, but 12500000 stays plain because
  // 1.25e+07 is no shorter.
  const char *const expected[] = {
      "velkor_ping_seconds{target=\"http://a\",kind=\"internet\"} 0.0125",
      "velkor_jitter_seconds{target=\"http://a\",kind=\"internet\"} 0.00025",
      "velkor_download_bytes_per_second{target=\"http://a\",kind=\"internet\"} 12500000",
      "velkor_upload_bytes_per_second{target=\"http://a\",kind=\"internet\"} 5e+06",  // as Go writes it
      "velkor_last_run_timestamp_seconds{target=\"http://a\",kind=\"internet\"} 1766000000.5",
      "velkor_last_success_timestamp_seconds{target=\"http://a\",kind=\"internet\"} 1766000000.5",
      "velkor_run_duration_seconds{target=\"http://a\",kind=\"internet\"} 6.001",
      "velkor_up{target=\"http://a\",kind=\"internet\"} 1",
      "velkor_up{target=\"192.0.2.10:5203\",kind=\"lan\"} 0",
      "velkor_run_duration_seconds{target=\"192.0.2.10:5203\",kind=\"lan\"} 0.25",
      "velkor_runs_total{target=\"http://a\",kind=\"internet\",result=\"success\"} 1",
      "velkor_runs_total{target=\"http://a\",kind=\"internet\",result=\"failure\"} 0",
      "velkor_runs_total{target=\"192.0.2.10:5203\",kind=\"lan\",result=\"failure\"} 1",
      "velkor_runs_total{target=\"192.0.2.10:5203\",kind=\"lan\",result=\"success\"} 0",
      "velkor_store_write_failures_total 1",
      "velkor_build_info{version=\"2.0.0\"} 1",
      "# TYPE velkor_runs_total counter",
      "# TYPE velkor_up gauge",
  };
  // The order of the lines is not checked. A miss prints the wanted line and then the whole
  // exposition, so that the nearest match can be found by eye.
  for (const char *line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  // a failure leaves no figures and no success time
  for (const char *family : {"velkor_ping_seconds", "velkor_download_bytes_per_second",
                             "velkor_last_success_timestamp_seconds"}) {
    // The label set follows the family name directly, so the joined string finds a sample of this
    // target whatever its value.
    EXPECT_EQ(text.find(std::string(family) + b), std::string::npos) << family;
  }
}

// The second target holds a quote, a backslash and a newline, the characters that must be escaped
// in a label value. A raw newline would cut its samples in two and the pieces would be read here
// as lines of their own. One row succeeds and one fails, so series written for either outcome are
// compared.
TEST(Metrics, EverySampleOfAFamilyCarriesTheSameLabels) {
  metrics m;
  m.record(internet_success());
  result_row other = internet_success();
  other.target = "x\"y\\z\nw";
  other.error = "refused";
  m.record(other);
  std::map<std::string, std::string> label_names;  // family -> label names of its first sample
  for (const std::string &line : lines_of(m.exposition("2.0.0"))) {
    // Comment lines such as "# TYPE" carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The name ends at the brace or, for a sample without labels, at the space before its value.
    std::string family = line.substr(0, line.find_first_of("{ "));
    std::string names;
    std::size_t open = line.find('{');
    // A brace opens the label set only when it comes before the first space. A sample without
    // labels keeps an empty list of names, which is compared like any other.
    if (open != std::string::npos && open < line.find(' ')) {
      // label names are the words before each '="'
      for (std::size_t at = open; (at = line.find("=\"", at)) != std::string::npos; at += 2) {
        std::size_t start = line.find_last_of("{,", at) + 1;
        names += line.substr(start, at - start) + ",";
        // skip the value, which may hold escaped quotes
        std::size_t v = at + 2;
        while (v < line.size() && line[v] != '"') v += line[v] == '\\' ? 2 : 1;
        // v stands on the closing quote, and the loop's own step of 2 then lands just past it.
        // Without this jump, text inside a value could be taken for another label. A backslash
        // moves v by two, so an escaped quote does not end the value early.
        at = v - 1;
      }
    }
    // emplace leaves an existing entry alone, so the iterator points at the names of the family's
    // first sample: that one is compared with itself, and later ones are compared with it. The
    // names are kept in written order, so a changed order fails as well.
    auto [it, fresh] = label_names.emplace(family, names);
    EXPECT_EQ(it->second, names) << line;
  }
  // Indexing a family that was never seen would create an empty string, so these two lines also
  // prove that the loop met both families.
  EXPECT_EQ(label_names["velkor_up"], "target,kind,");
  EXPECT_EQ(label_names["velkor_runs_total"], "target,kind,result,");
}

// The second argument of the parser is the number of parameters it takes, 4 here, so the five
// names of the last case are refused. A refusal gives no map at all, not the part read so far.
TEST(Http, QueryStrings) {
  using params = std::map<std::string, std::string>;
  // Both %20 and + decode to a space and %2F to a slash. Empty pieces between ampersands are
  // skipped, and "a=" and a bare "b" both give an empty value. An escape needs two hex digits, so
  // %zz and the cut-off %4 are refused.
  struct {
    const char *query;
    std::optional<params> expected;
    const char *why;
  } cases[] = {
      {"", params{}, ""},
      {"a=1&b=2", params{{"a", "1"}, {"b", "2"}}, ""},
      {"since=1&since=2", params{{"since", "2"}}, ""},  // the later one
      {"t=a%20b+c%2F", params{{"t", "a b c/"}}, ""},
      {"&&a=&b", params{{"a", ""}, {"b", ""}}, ""},
      {"t=%zz", std::nullopt, "the query string has a malformed %-escape"},
      {"t=%4", std::nullopt, "the query string has a malformed %-escape"},
      {"a&b&c&d&e", std::nullopt, "at most 4 query parameters are taken"},
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_EQ(parse_query(c.query, 4, &why), c.expected) << c.query;
    // Compared on success too: a query that parses must leave the reason empty.
    EXPECT_EQ(why, c.why) << c.query;
  }
}

// The scheme is matched in any case and may be followed by more than one space, but at least one
// is required. The token must match exactly, in case and in length: one character short, one too
// many or upper case are all refused.
TEST(Http, BearerOrBasicInAnyCaseAndOnlyTheToken) {
  // For Basic the decoded text needs a colon, and what follows the user must be the whole token.
  // The user may be empty, but the token in the user's place is refused, and so is base64 without
  // its padding or with a character outside its alphabet.
  struct {
    const char *header;
    bool accepted;
  } cases[] = {
      {"Bearer s3cret", true},      {"bearer s3cret", true},    {"BEARER s3cret", true},
      {"Bearer  s3cret", true},     {"Bearer s3cre", false},    {"Bearer s3cret2", false},
      {"Bearer", false},            {"", false},                {"Token s3cret", false},
      {"Bearers3cret", false},      {"Basic s3cret", false},    {"Bearer S3CRET", false},
      // a browser's login: any user, the token as the password
      {"Basic dXNlcjpzM2NyZXQ=", true},        // user:s3cret
      {"basic OnMzY3JldA==", true},            // :s3cret
      {"Basic dXNlcjpzM2NyZXQ6eA==", false},   // user:s3cret:x
      {"Basic czNjcmV0OnVzZXI=", false},       // s3cret:user
      {"Basic dXNlcjpzM2NyZQ==", false},       // user:s3cre
      {"Basic dXNlcnMzY3JldA==", false},       // users3cret, no colon
      {"Basic dXNlcjpzM2NyZXQ", false},        // unpadded
      {"Basic d*Nlcjpz", false},
  };
  for (const auto &c : cases) EXPECT_EQ(authorized(c.header, "s3cret"), c.accepted) << c.header;
}

// A parameter that cannot be read gives no query and a reason that names the parameter, so a
// mistyped bound cannot silently widen the result.
TEST(Query, UnreadableBoundsAreNamedNotIgnored) {
  // The caller passes the current time in, so relative bounds such as 24h and 7d can be checked
  // against fixed numbers.
  const std::int64_t now = 1'766'000'000'000;
  // Dates are checked against the calendar, not just by range: 2026-02-30 fails like month 13. The
  // twenty nines do not fit in 64 bits. The newline after "soon" comes back as a question mark,
  // which keeps the message on one line. The limit's upper end is inclusive, so 10000001 is the
  // first value above it to fail.
  struct {
    std::map<std::string, std::string> params;
    const char *why;  // empty: read
  } cases[] = {
      {{{"since", "1766000000000"}, {"until", "24h"}, {"limit", "10"}, {"target", "http://a"}}, ""},
      {{{"since", "2026-12-01"}}, ""},
      {{{"since", ""}}, ""},  // empty: no bound
      {{{"since", "garbage"}},
       "since takes Unix milliseconds, 24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z, not 'garbage'"},
      {{{"since", "1e30"}},
       "since takes Unix milliseconds, 24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z, not '1e30'"},
      {{{"since", "99999999999999999999"}},
       "since takes Unix milliseconds, 24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z, not "
       "'99999999999999999999'"},
      {{{"since", "2026-13-45"}},
       "since takes Unix milliseconds, 24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z, not '2026-13-45'"},
      {{{"since", "2026-02-30"}},
       "since takes Unix milliseconds, 24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z, not '2026-02-30'"},
      {{{"until", "soon\n"}},
       "until takes Unix milliseconds, 24h, 7d, a date such as 2026-12-01 or a time such as 2026-12-01T08:30:00Z, not 'soon?'"},
      {{{"limit", "abc"}}, "limit takes a whole number from 1 to 10000000, not 'abc'"},
      {{{"limit", "0"}}, "limit takes a whole number from 1 to 10000000, not '0'"},
      {{{"limit", "10000001"}}, "limit takes a whole number from 1 to 10000000, not '10000001'"},
      {{{"target", std::string(2000, 'x')}},
       "target takes a target's name as the monitor stores it, at most 1024 bytes"},
      {{{"result", "good"}}, "result takes ok or failed, not 'good'"},
  };
  for (const auto &c : cases) {
    std::string why;
    auto q = query_from_parameters(c.params, now, &why);
    EXPECT_EQ(why, c.why);
    // The result and the reason must agree: a query exists exactly when no reason was given.
    EXPECT_EQ(q.has_value(), std::string(c.why).empty()) << c.why;
  }
  // Checks the values themselves. 7d counts back from now: 1766000000000 less 604800000 is
  // 1765395200000. Bare digits are a time in Unix milliseconds, so until is 1000. Here since lies
  // after until and is still accepted, as the two bounds are not compared with each other.
  std::string why;
  auto q = query_from_parameters({{"since", "7d"}, {"until", "1000"}, {"limit", "5"}}, now, &why);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->since_ms, now - 7 * 86'400'000LL);
  EXPECT_EQ(q->until_ms, 1000);
  EXPECT_EQ(q->limit, 5);
}

// Shared by the JSON and the metrics tests, whose expected numbers are worked out from these
// figures; a change here has to be carried into both.
velkor::common::loaded_latency some_loaded() {
  velkor::common::loaded_latency l;
  // Filled by position: median, 90th percentile, samples, probes, lost, sum of the samples in ms,
  // segments, retransmitted, TLS median, TLS samples. Swapping two of the same type would still
  // compile.
  l.idle = {12.5, 14.0, 20, 20, 0, 262.5, 80, 0, std::nullopt, 0};
  // Chosen so that the two loss figures differ: 3 of 150 segments sent again is 0.02, while 1 of
  // 30 probes lost is 0.0333.
  l.download = {250.25, 400.0, 58, 30, 1, 15000, 150, 3, 41.25, 30};
  // every probe lost; a run before the segments were counted
  l.upload = {std::nullopt, std::nullopt, 0, 30, 30, 0, std::nullopt, std::nullopt,
              std::nullopt, 0};
  // Not a whole number on purpose: the JSON rounds it to 240, while the metrics keep 239.8.
  l.rpm = 239.8;
  return l;
}

// Compares the whole string, so key order and nulls are part of what is held. loss_ratio comes
// from the segments, 3 / 150 = 0.02, and not from the lost probes. It is null for the upload,
// where segments were not counted, but 0 for idle, where they were and none was sent again. With
// no upload median, under_load_ms is the download's 250.25.
TEST(Probes, TheLoadedObject) {
  EXPECT_EQ(velkor::common::loaded_json(some_loaded()),
            "{\"idle\":{\"median_ms\":12.5,\"p90_ms\":14,\"samples\":20,\"probes\":20,"
            "\"lost\":0,\"loss_ratio\":0,\"segments\":80,\"retransmitted\":0,"
            "\"tls_median_ms\":null,\"tls_samples\":0},"
            "\"download\":{\"median_ms\":250.25,\"p90_ms\":400,\"samples\":58,"
            "\"probes\":30,\"lost\":1,\"loss_ratio\":0.02,\"segments\":150,"
            "\"retransmitted\":3,\"tls_median_ms\":41.25,\"tls_samples\":30},"
            "\"upload\":{\"median_ms\":null,\"p90_ms\":null,"
            "\"samples\":0,\"probes\":30,\"lost\":30,\"loss_ratio\":null,\"segments\":null,"
            "\"retransmitted\":null,\"tls_median_ms\":null,\"tls_samples\":0},"
            "\"under_load_ms\":250.25,\"rpm\":240}");
}

// Quantiles and ratios are gauges of the last run, while the sum and count of the summary grow
// with each record call for the same target.
TEST(Metrics, LatencyUnderLoadInSeconds) {
  metrics m;
  result_row probed = internet_success();
  probed.loaded = some_loaded();
  m.record(probed);
  result_row unprobed = internet_success();
  unprobed.target = "http://b";
  m.record(unprobed);
  m.record(probed);  // the summary's sum and count take in every run
  const std::string text = m.exposition("2.0.0");
  const char *const expected[] = {
      "velkor_latency_seconds{target=\"http://a\",kind=\"internet\",load=\"idle\",quantile=\"0.5\"}"
      " 0.0125",
      "velkor_latency_seconds{target=\"http://a\",kind=\"internet\",load=\"idle\",quantile=\"0.9\"}"
      " 0.014",
      "velkor_latency_seconds{target=\"http://a\",kind=\"internet\",load=\"download\","
      "quantile=\"0.5\"} 0.25025",
      // what TCP sent again; an answer that came too late is counted apart
      "velkor_probe_loss_ratio{target=\"http://a\",kind=\"internet\",load=\"idle\"} 0",
      "velkor_probe_loss_ratio{target=\"http://a\",kind=\"internet\",load=\"download\"} 0.02",
      // and the count it rests on
      "velkor_probe_segments{target=\"http://a\",kind=\"internet\",load=\"download\"} 150",
      "velkor_probe_unanswered_ratio{target=\"http://a\",kind=\"internet\",load=\"idle\"} 0",
      "velkor_probe_unanswered_ratio{target=\"http://a\",kind=\"internet\",load=\"download\"}"
      " 0.03333333333333333",
      "velkor_probe_unanswered_ratio{target=\"http://a\",kind=\"internet\",load=\"upload\"} 1",
      "velkor_responsiveness_rpm{target=\"http://a\",kind=\"internet\",confidence=\"low\"} 239.8",
      "# TYPE velkor_latency_seconds summary",
      "velkor_latency_seconds_sum{target=\"http://a\",kind=\"internet\",load=\"idle\"} 0.525",
      "velkor_latency_seconds_count{target=\"http://a\",kind=\"internet\",load=\"idle\"} 40",
      "velkor_latency_seconds_sum{target=\"http://a\",kind=\"internet\",load=\"download\"} 30",
      "velkor_latency_seconds_count{target=\"http://a\",kind=\"internet\",load=\"download\"} 116",
      "velkor_latency_seconds_count{target=\"http://a\",kind=\"internet\",load=\"upload\"} 0",
  };
  for (const char *line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  // no loss ratio where the segments were not counted
  EXPECT_EQ(text.find("velkor_probe_loss_ratio{target=\"http://a\",kind=\"internet\","
                      "load=\"upload\"}"),
            std::string::npos);
  // no upload quantiles where every probe was lost; nothing at all for a run without probes
  EXPECT_EQ(text.find("load=\"upload\",quantile"), std::string::npos);
  EXPECT_EQ(text.find("velkor_latency_seconds{target=\"http://b\""), std::string::npos);
  EXPECT_EQ(text.find("velkor_responsiveness_rpm{target=\"http://b\""), std::string::npos);
}

// Every figure in the decimal it was measured in: 0.13 ms divided by 1000
// reads 0.00013000000000000002, and sums of such gather more digits.
TEST(Metrics, EveryNumberInTheShortestFormOfItsDecimal) {
  // Covers both ways digits can go astray: one value scaled to its base unit, and a sum built up
  // over two runs.
  metrics m;
  result_row r = internet_success();
  r.ping_ms = 0.13;
  r.jitter_ms = 0.07;
  // 18.37 Mbit/s times 125000 is exactly 2296250 bytes per second and must print without a
  // fraction.
  r.download_mbps = 18.37;
  r.loaded = some_loaded();
  r.loaded->idle.median_ms = 0.13;
  r.loaded->idle.sum_ms = 0.1;
  m.record(r);
  // The second run adds 0.2 ms to the first one's 0.1 ms. In binary floating point 0.1 + 0.2 gives
  // 0.30000000000000004, yet the exported sum has to read 3e-04. That form wins over 0.0003
  // because it is one character shorter.
  r.loaded->idle.sum_ms = 0.2;
  m.record(r);
  const std::string text = m.exposition("2.0.0");
  const char *const expected[] = {
      "velkor_ping_seconds{target=\"http://a\",kind=\"internet\"} 0.00013",
      "velkor_jitter_seconds{target=\"http://a\",kind=\"internet\"} 7e-05",
      "velkor_download_bytes_per_second{target=\"http://a\",kind=\"internet\"} 2296250",
      "velkor_latency_seconds{target=\"http://a\",kind=\"internet\",load=\"idle\",quantile=\"0.5\"}"
      " 0.00013",
      "velkor_latency_seconds_sum{target=\"http://a\",kind=\"internet\",load=\"idle\"} 3e-04",
  };
  for (const char *line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
}

// What every run moved, failed runs too, summed since the monitor started;
// a run stored before it was counted adds nothing.
TEST(Metrics, TheBytesEveryRunMovedEachWay) {
  metrics m;
  result_row r = internet_success();
  // The counters take the "total" object. The "download" part lies within it, so adding its 100
  // and 9000 as well would count those bytes twice.
  r.snapshot = "{\"bytes\":{\"download\":{\"sent\":100,\"received\":9000},"
               "\"total\":{\"sent\":1500,\"received\":12000}}}";
  m.record(r);
  result_row failed = r;
  // The copy keeps the snapshot, so the failed run moves the same bytes: 2 x 1500 = 3000 sent and
  // 2 x 12000 = 24000 received.
  failed.error = "the upload stalled";
  m.record(failed);
  result_row before = internet_success();  // no "bytes" in its snapshot
  m.record(before);
  const std::string text = m.exposition("2.0.0");
  EXPECT_TRUE(has_line(text, "# TYPE velkor_bytes_total counter")) << text;
  EXPECT_TRUE(has_line(text, "velkor_bytes_total{target=\"http://a\",kind=\"internet\",direction=\"sent\"} 3000"))
      << text;
  EXPECT_TRUE(has_line(text,
                       "velkor_bytes_total{target=\"http://a\",kind=\"internet\",direction=\"received\"} 24000"))
      << text;
  // A run without byte counts gives no value rather than zero, which keeps "not counted" apart
  // from "moved nothing".
  EXPECT_EQ(velkor::monitor::bytes_of_run(before), std::nullopt);
}

// Runs the routes with no socket or server: tests write rows and alerts through writer_, and the
// site answers from reader_, a second handle on the same path. Later writes show up in later
// requests without reopening anything.
class RoutesTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    path_ = db_path();
    writer_.emplace(store::open_for_writing(path_));
    reader_.emplace(store::open_for_reading(path_));
    site_.emplace(velkor::monitor::web_site{*reader_, exposed_, "2.0.0", nullptr, {}});
  }
  // Takes things down in the reverse of the order they were set up, the site before the store it
  // reads. Left to the destructors, the stores would still be open while the base class's TearDown
  // runs.
  void TearDown() override {
    site_.reset();
    reader_.reset();
    writer_.reset();
    ScratchDirTest::TearDown();
  }
  // Sends a path with no query parameters. Tests that need some build their own request.
  velkor::monitor::http_response get(const std::string &path) {
    http_request r;
    r.path = path;
    return velkor::monitor::route(*site_, r);
  }

  fs::path dir_;
  std::string path_;
  metrics exposed_;
  // Optional because a store can be opened only once SetUp knows the path.
  std::optional<store> writer_, reader_;
  std::optional<velkor::monitor::web_site> site_;
};

// Paths have to match in full: the empty path, one without its leading slash and one without its
// extension all give 404. "/" and "/index.html" both serve the page.
TEST_F(RoutesTest, TheDashboardsFilesAreServedWithTheirTypes) {
  struct {
    const char *path;
    int status;
    const char *type;
    const char *holds;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<title>velkor monitor</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "/dashboard.js"},
      {"/dashboard.js", 200, "text/javascript; charset=utf-8", "\"use strict\";"},
      {"/dashboard.css", 200, "text/css; charset=utf-8", "font-family"},
      {"/favicon.svg", 200, "image/svg+xml", "<svg"},
      {"/chart.min.js", 404, "text/plain; charset=utf-8", "not found"},  // none installed here
      {"/dashboard", 404, "text/plain; charset=utf-8", "not found"},
      {"", 404, "text/plain; charset=utf-8", "not found"},
      {"dashboard.js", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto &c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.type, c.type) << c.path;
    // Looks for a telling fragment instead of the full content, so the files can be edited without
    // touching this test.
    EXPECT_NE(r.text().find(c.holds), std::string::npos) << c.path;
  }
}

// Follows alerts from the store to the JSON and back through alerts_from_json, first with the
// default period and then with a wider one.
TEST_F(RoutesTest, AlertsListWhatFiresWhatEndedLatelyAndTheRules) {
  std::string why;
  // Rules are separated by semicolons. The first is bound to one target by "on"; the second names
  // none, which the JSON below shows as a null target.
  site_->rules = *velkor::monitor::parse_rules("download<400Mbit/s for 3 runs on http://a; failed",
                                               &why);
  // The request carries no current time, so the ages below are set against the real clock instead
  // of a fixed one.
  const std::int64_t now = velkor::common::unix_now_ms();
  velkor::monitor::alert old;
  old.rule = "failed";
  old.target = "http://a";
  old.kind = "internet";
  old.alertname = "VelkorRunFailed";
  old.started_ms = now - 20LL * 86400000;
  old.ended_ms = now - 10LL * 86400000;
  old.summary = "the run failed: refused";
  // Opened and then closed, so the store holds it as an alert that has ended.
  writer_->open_alert(old);
  writer_->close_alert(old);
  // Copied from the ended alert, so the end time has to be cleared: an alert without one counts as
  // firing.
  velkor::monitor::alert firing = old;
  firing.rule = "download<400Mbit/s for 3 runs";
  firing.alertname = "VelkorDownloadLow";
  firing.ended_ms.reset();
  firing.started_ms = now - 60000;
  firing.threshold = 400;
  writer_->open_alert(firing);

  auto r = get("/api/alerts");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/json");
  std::optional<std::vector<velkor::monitor::alert>> listed =
      velkor::monitor::alerts_from_json(r.text());
  ASSERT_TRUE(listed) << r.text();
  ASSERT_EQ(listed->size(), 1u);  // the one that ended ten days ago is not recent
  EXPECT_EQ((*listed)[0].alertname, "VelkorDownloadLow");
  EXPECT_TRUE((*listed)[0].firing());
  // The rules come back in the order they were written, each with its parsed parts. The failure
  // rule has no limit to compare with, so its threshold and unit are null.
  EXPECT_NE(r.text().find("\"rules\":[{\"rule\":\"download<400Mbit/s for 3 runs on http://a\","
                        "\"target\":\"http://a\",\"alertname\":\"VelkorDownloadLow\",\"figure\":"
                        "\"download\",\"above\":false,\"relative\":false,\"threshold\":400,\"unit\":"
                        "\"Mbit/s\"},{\"rule\":\"failed\",\"target\":null,\"alertname\":"
                        "\"VelkorRunFailed\",\"figure\":\"failed\",\"above\":false,\"relative\":false,"
                        "\"threshold\":null,\"unit\":null}]"),
            std::string::npos)
      << r.text();

  // Thirty days reach back past the alert that ended ten days ago, so both are listed now.
  http_request since;
  since.path = "/api/alerts";
  since.query["since"] = "30d";
  EXPECT_EQ(velkor::monitor::alerts_from_json(velkor::monitor::route(*site_, since).text())->size(),
            2u);
  // An unreadable period is answered with 400 and the parser's own reason, not with the default
  // period.
  since.query["since"] = "garbage";
  auto refused = velkor::monitor::route(*site_, since);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.text().find("since takes"), std::string::npos);
}

TEST_F(RoutesTest, RunsComeInPagesFilteredByTargetAndResult) {
  for (int i = 0; i < 30; ++i) {
    result_row r = internet_success();
    r.started_ms = 1000 + i * 1000;
    r.target = i % 3 ? "http://a" : "http://b";
    if (i % 5 == 0) r.error = "refused";
    ASSERT_TRUE(writer_->insert(r));
  }
  // Returns the start times in the order served, with the total as the response carries it, a
  // string. A body that cannot be read gives an empty list, so the comparison fails instead of the
  // test crashing.
  auto page = [&](std::map<std::string, std::string> query) {
    http_request r;
    r.path = "/api/runs";
    r.query = std::move(query);
    auto got = velkor::monitor::route(*site_, r);
    EXPECT_EQ(got.status, 200) << got.text();
    auto rows = velkor::monitor::rows_from_json(got.text());
    std::vector<std::int64_t> times;
    for (const auto &row : rows.value_or(std::vector<result_row>{})) times.push_back(row.started_ms);
    return std::make_pair(times, got.total_count);
  };
  // the newest five of http://a's successes, then the next page, from the last one shown
  auto [first, total] = page({{"target", "http://a"}, {"result", "ok"}, {"limit", "5"}});
  EXPECT_EQ(first, (std::vector<std::int64_t>{30000, 29000, 27000, 24000, 23000}));
  EXPECT_EQ(total, "16");  // 20 runs of http://a, 4 of them failed
  auto [next, _] = page({{"target", "http://a"}, {"result", "ok"}, {"limit", "5"},
                         {"until", std::to_string(first.back())}});
  EXPECT_EQ(next, (std::vector<std::int64_t>{20000, 18000, 17000, 15000, 14000}));
  auto [failed, failures] = page({{"result", "failed"}});
  EXPECT_EQ(failed, (std::vector<std::int64_t>{26000, 21000, 16000, 11000, 6000, 1000}));
  EXPECT_EQ(failures, "6");
}

TEST_F(RoutesTest, TheSummaryNamesStateLastRunAndMedians) {
  result_row ok = internet_success();
  // The default start is 0, so this run is at 1 ms and the failed one at 1001. Both lie far
  // outside the last day and week, which is why those parts of the summary count 0 runs although
  // two are stored.
  ok.started_ms = velkor::monitor::result_row{}.started_ms + 1;  // long ago
  ASSERT_TRUE(writer_->insert(ok));
  result_row failed = internet_success();
  failed.started_ms = ok.started_ms + 1000;
  // A failed run has no figures; the duration stays, and the summary shows it.
  failed.ping_ms = failed.jitter_ms = failed.download_mbps = failed.upload_mbps = std::nullopt;
  failed.error = "Ping failed against server";
  ASSERT_TRUE(writer_->insert(failed));
  auto r = get("/api/summary");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/json");
  // Holds the full body, closing newline included. The state follows the last run, and
  // failing_since_ms is 1001, the start of the first failure after the last success. The time is
  // cut to whole seconds, so 1001 ms reads 00:00:01.
  EXPECT_EQ(r.text(),
            "[{\"target\":\"http://a\",\"kind\":\"internet\",\"jitter\":true,"
            "\"ping_is\":\"mean of 10\",\"state\":\"failing\",\"firing\":[],"
            "\"last\":{\"time\":"
            "\"1970-01-01T00:00:01Z\",\"started_ms\":1001,\"kind\":\"internet\",\"target\":"
            "\"http://a\",\"ping_ms\":null,\"jitter_ms\":null,\"download_mbps\":null,"
            "\"upload_mbps\":null,\"run_duration_ms\":6001,\"loaded\":null,\"loss_percent\":null,"
      "\"bytes_sent\":null,\"bytes_received\":null,\"server\":null,\"family\":null,"
      "\"address\":null,"
            "\"ok\":false,\"error\":"
            "\"Ping failed against server\"},\"failing_since_ms\":1001,\"day\":{\"runs\":0,"
            "\"failures\":0,\"median\":{\"ping_ms\":null,\"jitter_ms\":null,"
            "\"download_mbps\":null,\"upload_mbps\":null,\"loaded\":null}},"
            "\"week\":{\"runs\":0,\"needed\":10},"
            "\"figures\":{\"shown\":[\"ping\",\"jitter\",\"download\",\"upload\","
            "\"idle_latency\",\"under_load\",\"rpm\",\"loss\"],"
            "\"last\":{\"ping\":null,\"jitter\":null,\"download\":null,\"upload\":null,"
            "\"idle_latency\":null,\"under_load\":null,\"rpm\":null,\"loss\":null},"
            "\"day\":{\"ping\":null,\"jitter\":null,\"download\":null,\"upload\":null,"
            "\"idle_latency\":null,\"under_load\":null,\"rpm\":null,\"loss\":null},"
            "\"day_p10\":{\"ping\":null,\"jitter\":null,\"download\":null,\"upload\":null,"
            "\"idle_latency\":null,\"under_load\":null,\"rpm\":null,\"loss\":null},"
            "\"day_p90\":{\"ping\":null,\"jitter\":null,\"download\":null,\"upload\":null,"
            "\"idle_latency\":null,\"under_load\":null,\"rpm\":null,\"loss\":null},"
            "\"week\":{\"ping\":null,\"jitter\":null,\"download\":null,\"upload\":null,"
            "\"idle_latency\":null,\"under_load\":null,\"rpm\":null,\"loss\":null},"
            "\"bound\":{\"loss\":null}},"
            "\"responsiveness\":null}]\n");

  // the runs succeed again while an alert fires for them: degraded, and which
  result_row again = internet_success();
  again.started_ms = failed.started_ms + 1000;
  ASSERT_TRUE(writer_->insert(again));
  // No end time is set, so the alert is firing. Its target matches the run's, which ties it to
  // this entry of the summary.
  velkor::monitor::alert slow;
  slow.rule = "download<400Mbit/s for 3 runs";
  slow.target = "http://a";
  slow.kind = "internet";
  slow.alertname = "VelkorDownloadLow";
  slow.started_ms = again.started_ms;
  slow.unit = "Mbit/s";
  slow.summary = "download 312 Mbit/s, below 400 Mbit/s for 3 runs";
  writer_->open_alert(slow);
  // The parsed document is kept in a variable because t below refers into it.
  std::optional<velkor::common::json_value> summary = velkor::common::parse_json(get("/api/summary").text());
  ASSERT_TRUE(summary && summary->items.size() == 1);
  const velkor::common::json_value &t = summary->items[0];
  EXPECT_EQ(t.find("state")->text, "degraded");
  ASSERT_EQ(t.find("firing")->items.size(), 1u);
  EXPECT_EQ(t.find("firing")->items[0].find("alertname")->text, "VelkorDownloadLow");
  // The newer success ends the failing stretch, so there is no start to give even though the state
  // is not yet good.
  EXPECT_EQ(t.find("failing_since_ms")->kind, velkor::common::json_value::null);
}

}  // namespace
