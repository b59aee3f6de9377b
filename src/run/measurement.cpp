#include "run/measurement.h"

#include <utility>

#include "internal.h"

namespace velkor::run {

namespace {

void add_member(std::string &out, const char *name, const std::string &value_json) {
  if (out.size() > 1) out += ',';
  out += detail::json_quoted(name) + ":" + value_json;
}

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

}  // namespace

std::string joined(const failures &failed) {
  std::string out;
  for (const auto &[which, why] : failed) {
    if (!out.empty()) out += "; ";
    out += std::string(name_of(which)) + " failed: " + why;
  }
  return out;
}

void measurement::set(figure f, double value) {
  switch (f) {
    case kPing: ping_ms = value; break;
    case kJitter: jitter_ms = value; break;
    case kDownload: download_mbps = value; break;
    case kUpload: upload_mbps = value; break;
    case kDuration: duration_ms = static_cast<std::int64_t>(value); break;
    default: return;
  }
  measured |= f;
}

void measurement::fail(int with_code, std::string why) {
  code = with_code == VELKOR_OK ? VELKOR_E_TRANSFER : with_code;
  error = std::move(why);
}

void measurement::cancel() {
  cut_short = true;
  code = VELKOR_E_CANCELLED;
  error = "Cancelled by user";
}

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
  if (!m.complete()) {
    add_member(out, "error", detail::json_quoted(m.error));
    add_member(out, "error_code", detail::json_quoted(detail::error_name(m.code)));
  }
  // the record's members, in its order
  for (figure f : {kPing, kDownload, kUpload, kDuration, kJitter}) {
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
  if (m.loaded) add_member(out, "loaded", loaded_json(*m.loaded, true));
  return out + "}";
}

}  // namespace velkor::run
