// The responsiveness command: the IETF draft's test through the library,
// with a live line, and a table of each direction's figure, confidence and
// band, or the library's result as JSON.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "address.h"
#include "handlers.h"
#include "json.h"
#include "result.h"
#include "signals.h"
#include "velkor.h"
#include "velkor.hpp"

namespace velkor::tool {

namespace {

struct rpm_view {
  reporter &out;
  const std::string &url;
};

void show_rpm_event(const char *phase, int percent, double value, void *user) {
  auto &view = *static_cast<rpm_view *>(user);
  if (std::strcmp(phase, "check") == 0) {
    view.out.status("reading %s's /.well-known/nq...", view.url.c_str());
  } else if (std::strcmp(phase, "rpm") == 0) {
    view.out.status("responsiveness so far %.0f RPM", value);
  } else {
    view.out.show_event(view.url, phase, percent, value);
  }
}

std::optional<double> number(const common::json_value &o, const char *name) {
  const common::json_value *v = o.find(name);
  if (!v || v->kind != common::json_value::number) return std::nullopt;
  return v->num;
}

std::string text(const common::json_value &o, const char *name) {
  const common::json_value *v = o.find(name);
  return v && v->kind == common::json_value::string ? common::printable(v->text) : "";
}

std::string shown(const std::optional<double> &v, const char *format) {
  if (!v) return "-";
  char out[32];
  std::snprintf(out, sizeof out, format, *v);
  return out;
}

// The directions' table, and what it rests on.
void print_directions(const common::json_value &rpm) {
  // a run that failed before its first direction has only its cause to say
  const common::json_value *directions = rpm.find("directions");
  if (!directions || directions->members.empty()) return;
  std::printf("  %-10s %8s  %-10s %-10s %14s %6s %10s\n", "direction", "RPM", "band",
              "confidence", "goodput", "conns", "intervals");
  for (const auto &[name, d] : directions->members) {
    std::printf("  %-10s %8s  %-10s %-10s %14s %6s %10s\n", common::printable(name).c_str(),
                shown(number(d, "rpm"), "%.0f").c_str(), text(d, "band").c_str(),
                text(d, "confidence").c_str(),
                (shown(number(d, "goodput_mbps"), "%.2f") + " Mbit/s").c_str(),
                shown(number(d, "connections"), "%.0f").c_str(),
                shown(number(d, "intervals"), "%.0f").c_str());
  }
  for (const auto &[name, d] : directions->members) {
    std::printf("  %s: trimmed means tcp %s, tls %s, http %s, self %s ms; probes %s foreign, "
                "%s self, %s lost\n",
                common::printable(name).c_str(), shown(number(d, "tcp_ms"), "%.3f").c_str(),
                shown(number(d, "tls_ms"), "%.3f").c_str(), shown(number(d, "http_ms"), "%.3f").c_str(),
                shown(number(d, "self_ms"), "%.3f").c_str(),
                shown(number(d, "foreign_probes"), "%.0f").c_str(),
                shown(number(d, "self_probes"), "%.0f").c_str(),
                shown(number(d, "lost_probes"), "%.0f").c_str());
  }
  const std::string self_from = text(rpm, "self_from");
  std::printf("  as %s measures it, over HTTP/%s; the self term from %s\n", text(rpm, "draft").c_str(),
              text(rpm, "http_version").c_str(),
              self_from == "tcp_info" ? "the kernel's estimate (HTTP/1.1 cannot multiplex)"
                                      : "requests on the load connections");
}

}  // namespace

int cmd_responsiveness(const options &o, reporter &out) {
  std::string why;
  const std::optional<std::string> parsed = velkor::base_url(o.operands[0], &why);
  if (!parsed) throw usage_error("responsiveness: " + why);
  const std::string &url = *parsed;
  if (o.no_proxy) common::forget_proxy_environment();
  cancel_on_signal();
  velkor_options run;
  velkor_options_init(&run);
  run.url = url.c_str();
  run.test = "responsiveness";
  run.directions = o.direction.empty() ? nullptr : o.direction.c_str();
  run.max_ms = o.max_seconds * 1000;
  rpm_view view{out, url};
  velkor_measure(&run, show_rpm_event, &view);
  common::measured_run r = common::read_result(velkor_measure_json(), 0);
  if (r.code == VELKOR_E_INVALID) throw usage_error("responsiveness: " + r.error);
  const int status = out.finish("velkor responsiveness: " + url, r);
  const common::json_value *rpm = r.all.find("responsiveness");
  if (!o.json && rpm && !r.cut_short) print_directions(*rpm);
  return status;
}

}  // namespace velkor::tool
