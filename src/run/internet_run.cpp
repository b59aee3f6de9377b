#include "internet_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "endpoints.h"
#include "internal.h"
#include "quiet.h"
#include "velkor.h"

namespace velkor::run {

namespace {

// The library's transfer phases are this long, and its events come about
// every tenth of a second with a percent of the phase.
constexpr double kPhaseSeconds = 3.0;
// Bytes that stopped growing this long before a phase's end stopped for
// good; a percent is whole, so a step of less than this share is no growth.
constexpr double kStallSeconds = 0.5;
constexpr double kGrowth = 1.02;
// Probes of the download unanswered in a row to its end: about a second
// of them.
constexpr int kSilentProbes = 8;


// What the progress callback needs of the run under way.
struct run_state {
  std::mutex mutex;  // serialises runs: the callback slot is process-wide
  const std::function<void(const internet_event &)> *on_event = nullptr;
  std::chrono::steady_clock::time_point start;
  std::map<std::string, std::vector<std::pair<int, double>>> progress;
  // whether the upload's own events have begun: the snapshot reads "upload"
  // from the download's end, while the library waits for the path to drain
  std::atomic<bool> uploading{false};
  const std::atomic<bool> *stop = nullptr;
  velkor_tick_cb host_tick = nullptr;  // the host's own, which hears every event too
};
run_state g_run;

void on_tick(const char *phase, int percent, double value) noexcept {
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_run.start).count();
  if (std::strcmp(phase, "download") == 0 || std::strcmp(phase, "upload") == 0) {
    g_run.progress[phase].emplace_back(percent, value);
    if (phase[0] == 'u') g_run.uploading = true;
  }
  // the library's run lowers its cancel flag as it starts: a stop raised
  // just before is raised again
  if (g_run.stop->load()) velkor_cancel();
  if (*g_run.on_event) (*g_run.on_event)({phase, percent, value, t});
  if (g_run.host_tick) g_run.host_tick(phase, percent, value);
}

}  // namespace

double stalled_after(const std::vector<std::pair<int, double>> &progress) {
  // rate x elapsed is the bytes so far; percent stands for the elapsed time
  double last_growth = 0;
  double bytes_before = 0;
  for (const auto &[percent, mbps] : progress) {
    double bytes = mbps * percent;
    if (bytes > bytes_before * kGrowth) last_growth = percent / 100.0 * kPhaseSeconds;
    bytes_before = std::max(bytes_before, bytes);
  }
  if (progress.empty() || last_growth > kPhaseSeconds - kStallSeconds) return -1;
  return last_growth;
}

load load_of_phase(const snapshot &s) {
  const std::string phase = s.text("phase");
  if (phase == "idle" || phase == "ping") return load::idle;
  if (phase == "download") return load::download;
  if (phase == "upload") return load::upload;
  return load::none;  // complete: the run is over
}

namespace {

// The figures of the phases before phase: what a run that ended there measured.
unsigned measured_before(const std::string &phase) {
  if (phase == "download") return kPing | kJitter;
  if (phase == "upload") return kPing | kJitter | kDownload;
  if (phase == "complete") return kInternet;
  return 0;
}

// Whether the server answers once the path has drained. A phase that
// stalled on a deep queue (a loss-based sender waiting out a time-out) can
// leave seconds of the run's own data ahead of the question, and a server
// that answers behind them has not stopped.
bool answers_once_drained(const std::string &base, const std::atomic<bool> &stop) {
  wait_for_quiet(handshakes_with(base), stop);
  return server_answers(base);
}

// What the checks find wrong with a run the library's client completed: a transfer
// phase that stalled while the server stopped answering, or one that
// moved nothing. Sets out's error and progress; false when there is none.
bool found_fault(const std::string &base, internet_outcome &out, const std::atomic<bool> &stop,
                 const probe_log *probes) {
  // A download whose last probes went unanswered, followed by an upload
  // that stalled: the server stopped in the download, and what it had sent
  // before, draining from a queue, kept the download's bytes growing. (Lost
  // probes alone fail nothing: a server may answer the transfers and not
  // the probes.)
  const int silent = probes ? probes->unanswered_at_end(load::download) : 0;
  const bool gone_in_download =
      silent >= kSilentProbes && stalled_after(g_run.progress["upload"]) >= 0;
  for (const char *phase : {"download", "upload"}) {
    const double stalled = stalled_after(g_run.progress[phase]);
    const bool probes_gone = phase[0] == 'd' && gone_in_download;
    if ((stalled >= 0 || probes_gone) && !answers_once_drained(base, stop)) {
      char at[32];
      std::snprintf(at, sizeof at, "%.1f s", stalled);
      out.error = stalled >= 0 ? std::string("the ") + phase + " stalled after " + at + " of " +
                                     seconds_text(kPhaseSeconds) + ": the server stopped answering"
                               : std::string("the ") + phase + " stalled: the server stopped "
                                 "answering (its last " + std::to_string(silent) +
                                 " probes went unanswered)";
      // the phases after it ran against a server that had stopped answering
      out.progress.phase = phase;
      out.progress.measured &= measured_before(phase);
      out.progress.failed[phase[0] == 'd' ? kDownload : kUpload] = out.error;
      out.code = VELKOR_E_STALLED;
      return true;
    }
  }
  figure zero = kDownload;
  out.error = zero_figure(base, out.figures, &zero);
  if (out.error.empty()) return false;
  out.code = VELKOR_E_NO_DATA;
  out.progress.phase = name_of(zero);
  out.progress.measured &= ~static_cast<unsigned>(zero);
  out.progress.failed[zero] = out.error;
  return true;
}

}  // namespace

internet_outcome run_internet(const std::string &base,
                              const std::function<void(const internet_event &)> &on_event,
                              bool probes, const std::atomic<bool> &stop) {
  std::lock_guard lock(g_run.mutex);
  internet_outcome out;
  // what the endpoint check (or the run before) sent may still fill a
  // queue: idle is timed once it has drained
  quiet_outcome quiet = wait_for_quiet(handshakes_with(base), stop);
  if (quiet.worth_telling() && !stop.load()) out.unsettled = unsettled_text(base, quiet);
  std::optional<internet_prober> prober;
  if (probes && !stop.load()) {
    prober.emplace(base, [] {
      // the pause between the download and the upload is neither
      const load now = load_of_phase(record_snapshot());
      return now == load::upload && !g_run.uploading.load() ? load::none : now;
    });
    sample_idle(prober->log(), stop);
  }
  g_run.on_event = &on_event;
  g_run.start = std::chrono::steady_clock::now();
  g_run.progress.clear();
  g_run.uploading = false;
  g_run.stop = &stop;
  g_run.host_tick = detail::current_tick_cb();
  velkor_set_tick(on_tick);
  const int rc = stop.load() ? -1 : velkor_internet_run(base.c_str());
  velkor_set_tick(g_run.host_tick);
  if (prober) {
    prober->stop();
    out.loaded = prober->log().figures();
  }
  out.snapshot_text = velkor_result_json();
  out.figures = record_snapshot();
  run_progress &p = out.progress;
  p.figures = kInternet;
  const std::string reached = rc == 0 ? "complete" : out.figures.text("phase");
  p.measured = measured_before(reached);
  p.phase = reached;
  if (stop.load()) {
    p.cut_short = true;
    out.error = "Interrupted";
    out.code = VELKOR_E_CANCELLED;
    return out;
  }
  if (rc != 0) {
    out.error = velkor_last_error();
    out.code = velkor_last_error_code();
    // the ping phase's failure is the ping's (its jitter goes with it)
    if (unsigned failing = figures_of_phase(reached)) {
      p.failed[(failing & kPing) ? kPing : static_cast<figure>(failing)] = out.error;
    }
    return out;
  }
  found_fault(base, out, stop, prober ? &prober->log() : nullptr);
  return out;
}

}  // namespace velkor::run
