#include "runner.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "endpoints.h"
#include "measure.h"
#include "output.h"
#include "schedule.h"
#include "velkor.h"

namespace velkor::monitor {

namespace {

std::string utc_text(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::string number(const std::optional<double> &v, const char *format) {
  if (!v) return "";
  char out[32];
  std::snprintf(out, sizeof out, format, *v);
  return out;
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Control characters would let a stored name rewrite the terminal.
std::string printable(const std::string &s) {
  std::string out;
  for (unsigned char c : s) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  return out;
}

}  // namespace

std::string target::name() const {
  return kind == "internet" ? url : host + ":" + std::to_string(port);
}

std::optional<target> internet_target(const std::string &text, std::string *why) {
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) {
    *why = "--internet takes an http:// or https:// base URL, not '" + text + "'";
    return std::nullopt;
  }
  std::optional<std::string> url = tool::base_url(text, why);
  if (!url) {
    *why = "--internet: " + *why;
    return std::nullopt;
  }
  return target{"internet", *url, "", 0};
}

std::optional<target> lan_target(const std::string &text, int default_port, std::string *why) {
  std::string host = text;
  int port = default_port;
  std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    char *end = nullptr;
    long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || p < 1 || p > 65535 || colon + 1 == text.size()) {
      *why = "--lan takes HOST or HOST:PORT with a port from 1 to 65535, not '" + text + "'";
      return std::nullopt;
    }
    port = static_cast<int>(p);
  }
  if (host.empty()) {
    *why = "--lan takes HOST or HOST:PORT, not '" + text + "'";
    return std::nullopt;
  }
  return target{"lan", "", host, port};
}

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The internet test, with the tool's own check of the endpoints first, so
// that a wrong server's figures are never stored as a success.
void run_internet(const target &t, const std::atomic<bool> &stop, result_row &r) {
  tool::endpoint_check check = tool::check_endpoints(t.url, stop);
  if (!check.error.empty()) {
    r.error = check.error;
    return;
  }
  if (velkor_internet_run(t.url.c_str()) != 0) {
    r.error = velkor_last_error();
    return;
  }
  tool::snapshot s = tool::parse_snapshot(velkor_result_json());
  r.ping_ms = s.numbers["ping_ms"];
  r.jitter_ms = s.numbers["jitter_ms"];
  r.download_mbps = s.numbers["download_mbps"];
  r.upload_mbps = s.numbers["upload_mbps"];
  r.error = tool::zero_figure(t.url, s);
}

void run_lan(const target &t, int duration_ms, const std::atomic<bool> &stop, result_row &r) {
  tool::lan_outcome o = tool::run_lan_tests(t.host, t.port, duration_ms,
                                            [&](const char *) { return !stop.load(); });
  if (!o.refused.empty()) {
    r.error = o.refused;
    return;
  }
  if (o.ping_ms >= 0) r.ping_ms = o.ping_ms;
  if (o.download_mbps > 0) r.download_mbps = o.download_mbps;
  if (o.upload_mbps > 0) r.upload_mbps = o.upload_mbps;
  r.error = tool::joined(o.failed);
}

}  // namespace

std::optional<result_row> run_once(const target &t, int lan_duration_ms,
                                   const std::atomic<bool> &stop) {
  result_row r;
  r.started_ms = unix_now_ms();
  r.target = t.name();
  r.kind = t.kind;
  auto start = clock_type::now();
  velkor_init();  // each run starts from a fresh record
  if (t.kind == "internet") {
    run_internet(t, stop, r);
  } else {
    run_lan(t, lan_duration_ms, stop, r);
  }
  if (stop.load()) return std::nullopt;
  r.duration_ms = std::chrono::duration_cast<milliseconds>(clock_type::now() - start).count();
  r.snapshot = velkor_result_json();
  return r;
}

std::string log_line(const result_row &r) {
  std::string line = "velkor monitor: " + utc_text(r.started_ms) + " " + r.kind + " " +
                     printable(r.target) + ":";
  if (r.ping_ms) line += " ping " + number(r.ping_ms, "%.3f") + " ms";
  if (r.jitter_ms) line += ", jitter " + number(r.jitter_ms, "%.3f") + " ms";
  if (r.download_mbps) line += ", download " + number(r.download_mbps, "%.2f") + " Mbit/s";
  if (r.upload_mbps) line += ", upload " + number(r.upload_mbps, "%.2f") + " Mbit/s";
  if (!r.ok()) line += (r.ping_ms ? "; failed: " : " failed: ") + printable(r.error);
  return line;
}

std::string default_db_path() {
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/velkor/results.db";
  const char *home = std::getenv("HOME");
  return std::string(home && home[0] ? home : ".") + "/.local/state/velkor/results.db";
}

std::optional<std::int64_t> since_ms(const std::string &text, std::int64_t now_ms) {
  if (auto back = parse_duration(text)) return now_ms - back->count();
  std::tm tm{};
  const char *end = strptime(text.c_str(), "%Y-%m-%d", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

std::string history_table(const std::vector<result_row> &rows) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %-8s %9s %9s %11s %11s  %s\n", "time (UTC)", "kind",
                "ping ms", "jitter ms", "down Mbit/s", "up Mbit/s", "target / result");
  out += line;
  for (const result_row &r : rows) {
    std::snprintf(line, sizeof line, "%-20s %-8s %9s %9s %11s %11s  %s\n",
                  utc_text(r.started_ms).c_str(), r.kind.c_str(), number(r.ping_ms, "%.3f").c_str(),
                  number(r.jitter_ms, "%.3f").c_str(), number(r.download_mbps, "%.2f").c_str(),
                  number(r.upload_mbps, "%.2f").c_str(), printable(r.target).c_str());
    out += line;
    if (!r.ok()) out += std::string(73, ' ') + "failed: " + printable(r.error) + "\n";
  }
  return out;
}

std::string history_csv(const std::vector<result_row> &rows) {
  std::string out = "time,kind,target,ping_ms,jitter_ms,download_mbps,upload_mbps,duration_ms,error\n";
  for (const result_row &r : rows) {
    out += utc_text(r.started_ms) + "," + r.kind + "," + csv_field(r.target) + "," +
           number(r.ping_ms, "%.17g") + "," + number(r.jitter_ms, "%.17g") + "," +
           number(r.download_mbps, "%.17g") + "," + number(r.upload_mbps, "%.17g") + "," +
           std::to_string(r.duration_ms) + "," + csv_field(r.error) + "\n";
  }
  return out;
}

namespace {

// The shortest text that reads back as the same double; null for none.
void append_number(std::string &out, const std::optional<double> &v) {
  if (!v || !std::isfinite(*v)) {
    out += "null";
    return;
  }
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, *v).ptr;
  out.append(text, end);
}

void append_integer(std::string &out, std::int64_t v) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, v).ptr;
  out.append(text, end);
}

}  // namespace

// Built by appending into one string: the API sends thousands of these.
std::string history_json(const std::vector<result_row> &rows) {
  std::string out;
  out.reserve(rows.size() * 240 + 4);
  out += '[';
  for (const result_row &r : rows) {
    if (out.size() > 1) out += ',';
    out += "{\"time\":\"";
    out += utc_text(r.started_ms);
    out += "\",\"started_ms\":";
    append_integer(out, r.started_ms);
    out += ",\"kind\":";
    out += tool::json_quoted(r.kind);
    out += ",\"target\":";
    out += tool::json_quoted(r.target);
    out += ",\"ping_ms\":";
    append_number(out, r.ping_ms);
    out += ",\"jitter_ms\":";
    append_number(out, r.jitter_ms);
    out += ",\"download_mbps\":";
    append_number(out, r.download_mbps);
    out += ",\"upload_mbps\":";
    append_number(out, r.upload_mbps);
    out += ",\"duration_ms\":";
    append_integer(out, r.duration_ms);
    out += r.ok() ? ",\"ok\":true,\"error\":null}" : ",\"ok\":false,\"error\":";
    if (!r.ok()) {
      out += tool::json_quoted(r.error);
      out += '}';
    }
  }
  out += "]\n";
  return out;
}

}  // namespace velkor::monitor
