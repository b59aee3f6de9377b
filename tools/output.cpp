#include "output.h"

#include <unistd.h>

#include <algorithm>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "json.h"
#include "velkor.h"

namespace velkor::tool {

using common::json_quoted;

namespace {

// object with its "error" member set to error, where one is given: a
// signal's word in place of the library's cancel.
common::json_value with_error(common::json_value object, const std::string &error) {
  if (error.empty()) return object;
  auto &members = object.members;
  common::json_value text;
  text.kind = common::json_value::string;
  text.text = error;
  auto it = std::find_if(members.begin(), members.end(),
                         [](const auto &m) { return m.first == "error"; });
  if (it != members.end()) {
    it->second = text;
  } else {
    auto at = std::find_if(members.begin(), members.end(),
                           [](const auto &m) { return m.first != "schema" && m.first != "test"; });
    members.insert(at, {"error", text});
  }
  return object;
}

common::json_value string_value(const std::string &s) {
  common::json_value v;
  v.kind = common::json_value::string;
  v.text = s;
  return v;
}

}  // namespace

reporter::reporter(bool json, const interruption &stop)
    : json_(json), tty_(isatty(STDERR_FILENO) != 0), stop_(stop) {}

void reporter::status(const char *fmt, ...) {
  if (!live()) return;
  va_list ap;
  va_start(ap, fmt);
  std::fputs("\r\033[K", stderr);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

void reporter::clear_status() {
  if (live()) std::fputs("\r\033[K", stderr);
}

void reporter::print_json(const common::json_value &object) const {
  std::printf("%s\n", common::json_text(object).c_str());
  std::fflush(stdout);
}

void reporter::show_event(const std::string &where, const char *phase, int percent, double value) {
  const std::string step = phase;
  if (step == "check") {
    status("checking %s...", where.c_str());
  } else if (step == "quiet") {
    status("waiting for the path to %s to be quiet...", where.c_str());
  } else if (percent == 0 && step != "complete") {
    status("%-9s %s...", phase, where.c_str());
  } else {
    status("%-9s %3d%%  %10.2f %s", phase, percent, value, step == "ping" ? "ms" : "Mbit/s");
  }
}

void reporter::note(const std::string &text) {
  clear_status();
  std::fprintf(stderr, "velkor: %s\n", text.c_str());
}

std::string reporter::stop_text() const {
  return std::string("Interrupted by SIG") + sigabbrev_np(stop_.signal);
}

int reporter::fail(const std::string &message, int code) {
  clear_status();
  const bool by_signal = was_interrupted();
  const std::string why = by_signal ? stop_text() : message;
  if (json_) {
    common::json_value error;
    error.kind = common::json_value::object;
    error.members.push_back({"error", string_value(why)});
    if (code != VELKOR_OK && !by_signal) {
      error.members.push_back({"error_code", string_value(velkor_error_name(code))});
    }
    print_json(error);
  }
  std::fprintf(stderr, "velkor: %s\n", why.c_str());
  return by_signal ? kExitBySignal + stop_.signal.load() : kExitFailed;
}

int reporter::fail_with_library_error() {
  return fail(velkor_last_error(), velkor_last_error_code());
}

int reporter::finish(const std::string &title, const common::measured_run &r) {
  using namespace common;
  clear_status();
  const bool by_signal = was_interrupted();
  const bool failed = !r.complete() || !r.failed.empty();
  const int status = by_signal ? kExitBySignal + stop_.signal.load()
                     : failed  ? kExitFailed
                               : kExitSuccess;
  const std::string why = by_signal ? stop_text() : r.error;
  // a run that measured nothing has nothing to sum up: its cause is all
  const bool nothing = (r.measured & r.figures) == 0;
  if (json_) print_json(with_error(r.all, by_signal ? why : ""));
  if (status != 0 && (nothing || by_signal) && (json_ || nothing)) {
    std::fprintf(stderr, "velkor: %s\n", why.c_str());
  }
  if (json_ || (status != 0 && nothing)) return status;
  const unsigned cut = r.cut_short ? figures_of_phase(r.phase) : 0;
  std::printf("%s%s\n", title.c_str(), by_signal ? " (cut short)" : "");
  if (idle_ms_ && (r.figures & kPing)) {
    std::printf("  %-10s %10.3f ms  idle, one round trip\n", "latency", *idle_ms_);
  }
  for (figure f : kFigures) {
    if (!(r.figures & f)) continue;
    const char *label = name_of(f);
    if (auto reason = r.failed.find(f); reason != r.failed.end()) {
      std::printf("  %-10s failed: %s\n", label, reason->second.c_str());
    } else if (cut & f) {
      std::printf("  %-10s cut short\n", label);
    } else if (r.measured & f) {
      const double v = r.number(member_of(f));
      switch (f) {
        case kPing:
          std::printf("  %-10s %10.3f ms%s%s\n", label, v, idle_ms_ ? "  " : "",
                      idle_ms_ ? what_ping_is(r.figures) : "");
          break;
        case kJitter: std::printf("  %-10s %10.3f ms\n", label, v); break;
        case kDownload:
        case kUpload: std::printf("  %-10s %10.2f Mbit/s\n", label, v); break;
        default: std::printf("  %-10s %10.0f ms\n", label, v); break;
      }
    }
  }
  std::printf("  %-10s %s\n", "server", r.text("server").c_str());
  std::fflush(stdout);
  if (by_signal) std::fprintf(stderr, "velkor: %s\n", why.c_str());
  return status;
}

namespace {

// A phase's loss as the table shows it: the ratio, or for none resent the
// bound its count allows ("<25 %" for none in 12); and the count itself.
void loss_cells(const common::latency_figures &f, char (&loss)[32], char (&resent)[32]) {
  std::snprintf(loss, sizeof loss, "-");
  std::snprintf(resent, sizeof resent, "-");
  if (auto bound = f.loss_bound()) {
    const double percent = 100 * *bound;
    std::snprintf(loss, sizeof loss, percent >= 10 ? "<%.0f %%" : percent >= 1 ? "<%.1f %%" : "<%.2g %%",
                  percent);
  } else if (auto r = f.loss_ratio()) {
    // under a point, two figures: 23 of 200,154 reads 0.011 %, not 0.0 %
    std::snprintf(loss, sizeof loss, 100 * *r >= 1 ? "%.1f %%" : "%.2g %%", 100 * *r);
  }
  if (f.segments && f.retransmitted && *f.segments > 0) {
    std::snprintf(resent, sizeof resent, "%d of %d", *f.retransmitted, *f.segments);
  }
}

}  // namespace

void print_loaded(const common::loaded_latency &l) {
  const bool tls = l.idle.tls_samples + l.download.tls_samples + l.upload.tls_samples > 0;
  std::printf("  %-10s %10s %10s %9s %14s %11s%s\n", "latency", "median", "p90", "loss",
              "resent", "unanswered", tls ? "        tls" : "");
  for (common::load which : common::kLoads) {
    const common::latency_figures &f = l.of(which);
    char median[32] = "-", p90[32] = "-", handshake[32] = "-", loss[32], resent[32];
    // a phase most of whose probes went unanswered has no latency to show:
    // the few that came back are the ones that got through, not the phase's
    const bool mostly_lost = f.probes > 0 && 2 * f.lost > f.probes;
    if (f.median_ms && !mostly_lost) std::snprintf(median, sizeof median, "%.3f ms", *f.median_ms);
    if (f.p90_ms && !mostly_lost) std::snprintf(p90, sizeof p90, "%.3f ms", *f.p90_ms);
    loss_cells(f, loss, resent);
    if (f.tls_median_ms) std::snprintf(handshake, sizeof handshake, "%.3f ms", *f.tls_median_ms);
    char unanswered[32];
    std::snprintf(unanswered, sizeof unanswered, "%d of %d", f.lost, f.probes);
    std::printf("  %-10s %10s %10s %9s %14s %11s", common::name_of(which), median, p90, loss, resent,
                unanswered);
    if (tls) std::printf(" %10s", handshake);
    std::printf("\n");
  }
  if (l.rpm) {
    std::printf("  responsiveness %.0f RPM (round trips a minute under load)\n", *l.rpm);
    if (l.rpm_confidence == "low") {
      std::printf("  %-14s low confidence: three-second phases, fewer intervals than the draft's\n"
                  "  %-14s moving average spans (velkor responsiveness runs its own test)\n", "", "");
    }
  }
}

}  // namespace velkor::tool
