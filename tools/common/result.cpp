#include "result.h"

#include "velkor.h"

namespace velkor::common {

namespace {

std::string string_in(const json_value &object, const char *name) {
  const json_value *v = object.find(name);
  return v && v->kind == json_value::string ? v->text : "";
}

int code_named(const std::string &name) {
  for (int code = VELKOR_OK;; ++code) {
    const char *known = velkor_error_name(code);
    if (!*known) return name.empty() ? VELKOR_OK : VELKOR_E_SYSTEM;
    if (name == known) return code;
  }
}

}  // namespace

const char *what_ping_is(unsigned figures) {
  return (figures & kJitter) ? "mean of 10" : "connect + exchange";
}

double measured_run::number(const std::string &member) const {
  const json_value *v = all.find(member);
  return v && v->kind == json_value::number ? v->num : 0.0;
}

std::string measured_run::text(const std::string &member) const {
  return printable(string_in(all, member.c_str()));
}

measured_run read_result(const std::string &json, unsigned figures) {
  measured_run r;
  r.all = parse_json(json).value_or(json_value{});
  r.figures = figures;
  for (figure f : kFigures) {
    const json_value *v = r.all.find(member_of(f));
    if ((figures & f) && v && v->kind == json_value::number) r.measured |= f;
  }
  const json_value *failed = r.all.find("failures");
  if (failed && failed->kind == json_value::object) {
    for (figure f : kFigures) {
      if (std::string why = string_in(*failed, name_of(f)); !why.empty()) r.failed[f] = why;
    }
  }
  r.phase = string_in(r.all, "phase");
  r.error = string_in(r.all, "error");
  r.code = code_named(string_in(r.all, "error_code"));
  r.cut_short = r.code == VELKOR_E_CANCELLED;
  r.loaded = read_loaded(r.all.find("loaded"));
  r.proxy = string_in(r.all, "proxy");
  r.proxy_variable = string_in(r.all, "proxy_variable");
  r.unsettled = string_in(r.all, "unsettled");
  r.drained = string_in(r.all, "drained");
  return r;
}

std::string why_server_failed(int port) {
  const std::string p = std::to_string(port);
  switch (velkor_last_error_code()) {
    case VELKOR_E_PORT_IN_USE: return "cannot start the LAN test server: port " + p + " is in use";
    case VELKOR_E_PERMISSION:
      return "cannot start the LAN test server: binding port " + p +
             " needs privileges (ports below 1024 do)";
    default: return std::string("cannot start the LAN test server: ") + velkor_last_error();
  }
}

}  // namespace velkor::common
