#include "measurement.h"

#include "internal.h"

namespace velkor::run {

namespace {

void add_member(std::string &out, const char *name, const std::string &value_json) {
  if (out.size() > 1) out += ',';
  out += detail::json_quoted(name) + ":" + value_json;
}

}  // namespace

std::string result_json(const measurement &m) {
  std::string out = "{";
  add_member(out, "schema", std::to_string(kResultSchema));
  add_member(out, "test", detail::json_quoted(m.test));
  if (!m.error.empty() || m.code != VELKOR_OK) {
    add_member(out, "error", detail::json_quoted(m.error));
    add_member(out, "error_code", detail::json_quoted(detail::error_name(m.code)));
  }
  // the record's members, each figure the run did not measure as null
  const std::string record = snapshot_as_far_as(m.record, m.progress);
  if (record.size() > 2) out += "," + record.substr(1, record.size() - 2);
  if (!m.progress.failed.empty()) {
    std::string texts = "{";
    for (const auto &[which, why] : m.progress.failed) {
      add_member(texts, name_of(which), detail::json_quoted(why));
    }
    add_member(out, "failures", texts + "}");
  }
  if (!m.proxy.empty()) {
    add_member(out, "proxy", detail::json_quoted(m.proxy));
    add_member(out, "proxy_variable", detail::json_quoted(m.proxy_variable));
  }
  if (!m.unsettled.empty()) add_member(out, "unsettled", detail::json_quoted(m.unsettled));
  add_member(out, "loaded", m.loaded ? loaded_json(*m.loaded, true) : "null");
  return out + "}";
}

}  // namespace velkor::run
