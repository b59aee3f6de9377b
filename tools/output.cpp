#include "output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "json.h"
#include "measure.h"
#include "velkor.h"

namespace velkor::tool {

using host::json_quoted;

namespace {


// A JSON object with members of the tool's own around the object's own:
// front before them, back after; each a comma-separated list of members.
std::string json_with(const std::string &object, const std::string &front,
                      const std::string &back) {
  std::string inner = object.size() >= 2 ? object.substr(1, object.size() - 2) : "";
  std::string out = "{" + front;
  if (!front.empty() && !inner.empty()) out += ",";
  out += inner;
  if (!back.empty() && (!front.empty() || !inner.empty())) out += ",";
  return out + back + "}";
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

void reporter::add_json_member(const std::string &member) {
  if (!tail_.empty()) tail_ += ",";
  tail_ += member;
}

void reporter::print_json(const std::string &object, const std::string &front) {
  std::printf("%s\n", json_with(object, front, tail_).c_str());
  std::fflush(stdout);
}

void reporter::note(const std::string &text) {
  clear_status();
  std::fprintf(stderr, "velkor: %s\n", text.c_str());
}

std::string reporter::stop_text() const {
  return std::string("Interrupted by SIG") + sigabbrev_np(stop_.signal);
}

int reporter::fail(const std::string &message, unsigned figures) {
  host::run_progress nothing;
  nothing.figures = figures;
  return finish("", nothing, velkor_result_json(), message);
}

int reporter::fail_with_library_error(unsigned figures) {
  return fail(velkor_last_error(), figures);
}

int reporter::finish(const std::string &title, const host::run_progress &p,
                     const std::string &snapshot_json, const std::string &error) {
  using namespace host;
  clear_status();
  const bool by_signal = was_interrupted();
  const bool failed = !error.empty() || !p.failed.empty();
  const int status = by_signal ? kExitBySignal + stop_.signal.load()
                     : failed  ? kExitFailed
                               : kExitSuccess;
  std::string why = by_signal ? stop_text() : !error.empty() ? error : joined(p.failed);
  // a run that measured nothing has nothing to sum up: its cause is all
  const bool nothing = (p.measured & p.figures) == 0;
  if (json_) {
    print_json(snapshot_as_far_as(snapshot_json, p), status == 0 ? "" : "\"error\":" + json_quoted(why));
  }
  if (status != 0 && (nothing || by_signal) && (json_ || nothing)) {
    std::fprintf(stderr, "velkor: %s\n", why.c_str());
  }
  if (json_ || (status != 0 && nothing)) return status;
  snapshot s = parse_snapshot(snapshot_json);
  const unsigned cut = p.cut_short ? figures_of_phase(p.phase) : 0;
  std::printf("%s%s\n", title.c_str(), by_signal ? " (cut short)" : "");
  if (idle_ms_ && (p.figures & kPing)) {
    std::printf("  %-10s %10.3f ms  idle, one round trip\n", "latency", *idle_ms_);
  }
  for (figure f : kFigures) {
    if (!(p.figures & f)) continue;
    const char *label = name_of(f);
    if (auto reason = p.failed.find(f); reason != p.failed.end()) {
      std::printf("  %-10s failed: %s\n", label, reason->second.c_str());
    } else if (cut & f) {
      std::printf("  %-10s cut short\n", label);
    } else if (p.measured & f) {
      const double v = s.number(member_of(f));
      switch (f) {
        case kPing:
          std::printf("  %-10s %10.3f ms%s%s\n", label, v, idle_ms_ ? "  " : "",
                      idle_ms_ ? what_ping_is(p.figures) : "");
          break;
        case kJitter: std::printf("  %-10s %10.3f ms\n", label, v); break;
        case kDownload:
        case kUpload: std::printf("  %-10s %10.2f Mbit/s\n", label, v); break;
        default: std::printf("  %-10s %10.0f ms\n", label, v); break;
      }
    }
  }
  std::printf("  %-10s %s\n", "server", s.text("server").c_str());
  std::fflush(stdout);
  if (by_signal) std::fprintf(stderr, "velkor: %s\n", why.c_str());
  return status;
}

void print_loaded(const host::loaded_latency &l) {
  const bool tls = l.idle.tls_samples + l.download.tls_samples + l.upload.tls_samples > 0;
  std::printf("  %-10s %10s %10s %8s %11s%s\n", "latency", "median", "p90", "loss",
              "unanswered", tls ? "        tls" : "");
  for (host::load which : host::kLoads) {
    const host::latency_figures &f = l.of(which);
    char median[32] = "-", p90[32] = "-", loss[32] = "-", handshake[32] = "-";
    // a phase most of whose probes went unanswered has no latency to show:
    // the few that came back are the ones that got through, not the phase's
    const bool mostly_lost = f.probes > 0 && 2 * f.lost > f.probes;
    if (f.median_ms && !mostly_lost) std::snprintf(median, sizeof median, "%.3f ms", *f.median_ms);
    if (f.p90_ms && !mostly_lost) std::snprintf(p90, sizeof p90, "%.3f ms", *f.p90_ms);
    if (auto r = f.loss_ratio()) std::snprintf(loss, sizeof loss, "%.1f %%", 100 * *r);
    if (f.tls_median_ms) std::snprintf(handshake, sizeof handshake, "%.3f ms", *f.tls_median_ms);
    char unanswered[32];
    std::snprintf(unanswered, sizeof unanswered, "%d of %d", f.lost, f.probes);
    std::printf("  %-10s %10s %10s %8s %11s", host::name_of(which), median,
                p90, loss, unanswered);
    if (tls) std::printf(" %10s", handshake);
    std::printf("\n");
  }
  if (l.rpm) std::printf("  responsiveness %.0f RPM (round trips a minute under load)\n", *l.rpm);
}

}  // namespace velkor::tool
