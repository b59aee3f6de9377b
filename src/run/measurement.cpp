/*
 * Turns what a run found into the one JSON object its callers read, and holds the small state
 * changes that mark a measurement as measured, failed or cancelled. A run fills a measurement
 * through set(), then ends it with fail() or cancel() if it did not complete; result_json() only
 * reads the record. The JSON is built as plain text: each object or list starts as its opening
 * bracket, members are appended, and the closing bracket comes last. Whether a figure prints as a
 * number or null is decided by the bits in figures and measured, not by its value, so a stored 0
 * does not pass for a measurement.
 */
#include "run/measurement.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal.h"

namespace velkor::run {

namespace {

// out must already hold its opening brace and nothing before it: a length above 1 is how a comma
// is known to be due. value_json goes in as it is, so text must be quoted by the caller first.
void add_member(std::string &out, const char *name, const std::string &value_json) {
  if (out.size() > 1) out += ',';
  out += detail::json_quoted(name) + ":" + value_json;
}

// Both bits are needed: one says the run makes the figure, the other that set() stored it. With
// either missing the number in the record is just its initial 0, so null is written.
std::string figure_json(const measurement &m, figure f) {
  if (!(m.figures & f) || !(m.measured & f)) return "null";
  switch (f) {
    case kPing: return detail::json_real(m.ping_ms);
    case kJitter: return detail::json_real(m.jitter_ms);
    case kDownload: return detail::json_real(m.download_mbps);
    case kUpload: return detail::json_real(m.upload_mbps);
    case kDuration: return std::to_string(m.duration_ms);
    default: return "null";
  }
}

// per sets the precision kept: with 1000, 12.34567 becomes 12345.67, rounds to 12346 and is
// written as 12.346; with 1 it becomes a whole number.
std::string number_or_null(const std::optional<double> &v, double per) {
  return v ? detail::json_real(std::round(*v * per) / per) : "null";
}

std::string direction_json(const rpm_direction &d) {
  std::string out = "{";
  add_member(out, "rpm", number_or_null(d.rpm, 1));
  add_member(out, "confidence", detail::json_quoted(rpm::name_of(d.confidence)));
  add_member(out, "band", d.rpm ? detail::json_quoted(rpm::band_of(*d.rpm)) : "null");
  add_member(out, "goodput_mbps", number_or_null(d.goodput_mbps, 1000));
  add_member(out, "connections", std::to_string(d.connections));
  add_member(out, "intervals", std::to_string(d.intervals));
  add_member(out, "goodput_stable", d.goodput_stable ? "true" : "false");
  add_member(out, "responsiveness_stable", d.responsiveness_stable ? "true" : "false");
  add_member(out, "tcp_ms", number_or_null(d.tcp_ms, 1000));
  add_member(out, "tls_ms", number_or_null(d.tls_ms, 1000));
  add_member(out, "http_ms", number_or_null(d.http_ms, 1000));
  add_member(out, "self_ms", number_or_null(d.self_ms, 1000));
  add_member(out, "foreign_probes", std::to_string(d.foreign_probes));
  add_member(out, "self_probes", std::to_string(d.self_probes));
  add_member(out, "lost_probes", std::to_string(d.lost_probes));
  add_member(out, "probe_share", number_or_null(d.probe_share, 10000));
  add_member(out, "seconds", number_or_null(d.seconds, 1000));
  return out + "}";
}

std::string responsiveness_json(const rpm_outcome &r) {
  std::string out = "{";
  add_member(out, "draft", detail::json_quoted(rpm::kDraft));
  add_member(out, "http_version", r.http_version.empty() ? "null" : detail::json_quoted(r.http_version));
  add_member(out, "self_from", r.self_from.empty() ? "null" : detail::json_quoted(r.self_from));
  std::string directions = "{";
  for (const rpm_direction &d : r.directions) add_member(directions, d.name, direction_json(d));
  // the test's one figure: its worse direction's, as trusted as the less
  // trusted of them; none while a direction has none
  std::optional<double> worst;
  // Starts at the top so that std::min can only lower it; this relies on the confidence values
  // being declared from least to most.
  rpm::confidence least = rpm::confidence::high;
  // With no directions the loop would leave this true, so the empty case is ruled out here.
  bool every = !r.directions.empty();
  for (const rpm_direction &d : r.directions) {
    every = every && d.rpm.has_value();
    // A lower rpm is worse. Download at 900 with high confidence and upload at 300 with low give
    // 300 and low.
    if (d.rpm && (!worst || *d.rpm < *worst)) worst = d.rpm;
    least = std::min(least, d.confidence);
  }
  // One direction without an rpm drops the whole figure, and the confidence below then becomes
  // null with it, even where the other direction has its own.
  if (!every) worst.reset();
  add_member(out, "rpm", number_or_null(worst, 1));
  add_member(out, "confidence", worst ? detail::json_quoted(rpm::name_of(least)) : "null");
  add_member(out, "directions", directions + "}");
  return out + "}";
}

}  // namespace

std::string joined(const failures &failed) {
  std::string out;
  for (const auto &[which, why] : failed) {
    if (!out.empty()) out += "; ";
    out += std::string(name_of(which)) + " failed: " + why;
  }
  return out;
}

// Stores the value and marks it measured in one step; writing the field directly would leave it
// printed as null.
void measurement::set(figure f, double value) {
  switch (f) {
    case kPing: ping_ms = value; break;
    case kJitter: jitter_ms = value; break;
    case kDownload: download_mbps = value; break;
    case kUpload: upload_mbps = value; break;
    case kDuration: duration_ms = static_cast<std::int64_t>(value); break;
    // Returns rather than breaks, so a figure with no field here does not get its measured bit.
    default: return;
  }
  measured |= f;
}

// An OK code is replaced, since complete() needs one that is not OK to see the failure when the
// text is empty.
void measurement::fail(int with_code, std::string why) {
  code = with_code == VELKOR_OK ? VELKOR_E_TRANSFER : with_code;
  error = std::move(why);
}

// Leaves phase and the figures already measured alone, so the result still shows how far the run
// came.
void measurement::cancel() {
  cut_short = true;
  code = VELKOR_E_CANCELLED;
  error = "Cancelled by user";
}

// No figure is set, so result_json() writes each of them as null and the phase keeps its initial
// "idle".
measurement refused(const char *test, unsigned figures, std::string server, int code,
                    std::string why) {
  measurement m;
  m.test = test;
  m.figures = figures;
  m.server = std::move(server);
  m.fail(code, std::move(why));
  return m;
}

std::string result_json(const measurement &m) {
  std::string out = "{";
  add_member(out, "schema", std::to_string(kResultSchema));
  add_member(out, "test", m.test ? detail::json_quoted(m.test) : "null");
  // Readers can tell a failed run by the presence of error, as a complete one has neither member.
  if (!m.complete()) {
    add_member(out, "error", detail::json_quoted(m.error));
    add_member(out, "error_code", detail::json_quoted(detail::error_name(m.code)));
  }
  // the record's members, in its order
  for (figure f : {kPing, kDownload, kUpload, kDuration, kJitter}) {
    // All five keys are written for each test, null where the test does not make the figure, so a
    // reader can count on them.
    add_member(out, member_of(f), figure_json(m, f));
  }
  add_member(out, "server", m.server.empty() ? "null" : detail::json_quoted(m.server));
  add_member(out, "phase", detail::json_quoted(m.phase));
  if (!m.failed.empty()) {
    std::string texts = "{";
    for (const auto &[which, why] : m.failed) {
      add_member(texts, name_of(which), detail::json_quoted(why));
    }
    add_member(out, "failures", texts + "}");
  }
  if (!m.proxy.empty()) {
    add_member(out, "proxy", detail::json_quoted(m.proxy));
    add_member(out, "proxy_variable", detail::json_quoted(m.proxy_variable));
  }
  if (!m.unsettled.empty()) add_member(out, "unsettled", detail::json_quoted(m.unsettled));
  if (!m.drained.empty()) add_member(out, "drained", detail::json_quoted(m.drained));
  if (!m.address.empty()) {
    add_member(out, "family", detail::json_quoted(m.family));
    add_member(out, "address", detail::json_quoted(m.address));
  }
  if (!m.servers.empty()) {
    std::string list = "[";
    for (const candidate &s : m.servers) {
      if (list.size() > 1) list += ',';
      std::string one = "{";
      add_member(one, "url", detail::json_quoted(s.url));
      add_member(one, "ping_ms", number_or_null(s.ping_ms, 1000));
      add_member(one, "error", s.error.empty() ? "null" : detail::json_quoted(s.error));
      add_member(one, "error_code", s.code == VELKOR_OK ? "null" : detail::json_quoted(detail::error_name(s.code)));
      list += one + "}";
    }
    add_member(out, "servers", list + "]");
  }
  if (!m.bytes.empty()) {
    std::string phases = "{";
    // Summed from the phases as they are written, so total agrees with the entries beside it.
    core::moved_bytes total;
    auto moved_json = [](const core::moved_bytes &b) {
      return "{\"sent\":" + std::to_string(b.sent) + ",\"received\":" + std::to_string(b.received) + "}";
    };
    for (const auto &[phase, b] : m.bytes) {
      add_member(phases, phase.c_str(), moved_json(b));
      total.sent += b.sent;
      total.received += b.received;
    }
    add_member(phases, "total", moved_json(total));
    add_member(out, "bytes", phases + "}");
  }
  if (m.loaded) add_member(out, "loaded", loaded_json(*m.loaded, true));
  if (m.responsiveness) add_member(out, "responsiveness", responsiveness_json(*m.responsiveness));
  return out + "}";
}

}  // namespace velkor::run
