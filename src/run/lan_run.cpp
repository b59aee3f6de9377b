#include "run/lan_run.h"

#include <atomic>
#include <cstdio>
#include <optional>

#include "core/lan.h"
#include "run/lan_peer.h"
#include "run/probes.h"
#include "run/quiet.h"

namespace velkor::run {

namespace {

namespace lan = core::lan;

// A transfer that took less than this share of its time was ended early.
// One that returned later than its time waited in a send or a receive that
// moved nothing: a healthy one returns within a block's time of it,
// milliseconds on a clean link; on a lossy, bloated one a send may wait out
// a retransmission time-out or two. So a second late is a stall when the
// server no longer answers, two seconds whatever it does now (a peer that
// froze and came back).
constexpr double kEarlyEnd = 0.95;
constexpr double kLateSeconds = 1.0;
constexpr double kLateAnywaySeconds = 2.0;
// A wait for the process's own queue shorter than this is not worth a word.
constexpr double kWorthNaming = 0.05;

// What the steps of one LAN measurement share.
struct lan_measurement {
  const request &r;
  const core::call_context &c;
  const std::string where = host_port_text(r.host, r.port);
  measurement m;
  std::atomic<load> now{load::none};  // what a probe sent now measures
  std::optional<lan_prober> prober;

  lan_measurement(const request &req, const core::call_context &call) : r(req), c(call) {
    m.test = "lan";
    m.figures = kLan;
    m.server = where;
  }

  bool cancelled() const { return c.cancelled(); }

  // What the run before left in the queues is gone before idle is timed,
  // and the download's before the upload starts.
  void quiet() {
    quiet_outcome q = wait_for_quiet(lan_pings_to(r.host, r.port), [this] { return cancelled(); },
                                     kQuietBound, queue_left_toward(ipv4_of(r.host)));
    if (cancelled()) return;
    if (q.worth_telling()) m.unsettled = unsettled_text(where, q);
    if (q.waited_for_own_s >= kWorthNaming) m.drained = drained_text(where, q);
  }

  // The probes' figures, from the phases that completed.
  void stop_probing() {
    if (!prober) return;
    prober->stop();
    unsigned completed = 0;
    for (figure f : {kDownload, kUpload}) {
      if ((m.measured & f) && !m.failed.count(f)) completed |= f;
    }
    m.loaded = prober->log().figures(completed);
  }

  measurement cut_short_in(const char *phase) {
    m.phase = phase;
    m.cancel();
    stop_probing();
    return m;
  }

  // A step starts: its first event, and what probes sent from now measure.
  void begin(const char *step, load under) {
    m.phase = step;
    c.emit(step, 0, 0);
    now = under;
  }

  bool ping() {
    begin("ping", load::idle);
    lan::ping_outcome p = lan::ping(r.host.c_str(), r.port, r.pings, c);
    if (p.cancelled || cancelled()) return false;
    if (const std::optional<double> mean = p.mean_ms()) {
      m.set(kPing, *mean);
    } else {
      m.fail(VELKOR_E_NOT_SERVER, where + " did not answer as a velkor server (No pings succeeded)");
      m.failed[kPing] = m.error;
    }
    return true;
  }

  // One transfer, judged: false once a cancel cut it short.
  bool transfer(lan::direction d) {
    const bool download = d == lan::direction::download;
    const char *what = download ? "download" : "upload";
    const figure rate = download ? kDownload : kUpload;
    begin(what, download ? load::download : load::upload);
    lan::transfer_outcome t = lan::transfer(r.host.c_str(), r.port, r.duration_ms, d, c);
    now = load::none;
    if (t.cancelled || cancelled()) return false;
    int code = VELKOR_OK;
    std::string why;
    if (t.failure) {
      code = t.failure.code;
      why = t.failure.text;
    } else if (t.bytes == 0) {
      code = VELKOR_E_NO_DATA;
      // alone, the step's failure is the run's whole cause, and names it
      why = r.only == lan_step::all ? "no data moved"
                                    : std::string("the ") + what + (download ? " from " : " to ") +
                                          where + " moved no data";
    } else {
      why = transfer_time_fault(what, t.seconds, r.duration_ms / 1000.0,
                                [&] { return check_lan_peer(r.host, r.port).empty(); }, &code);
    }
    if (why.empty()) {
      m.set(rate, t.mbps);
      m.set(kDuration, r.duration_ms);
    } else {
      m.failed[rate] = why;
      if (m.code == VELKOR_OK) m.code = code;
    }
    return true;
  }

  measurement run() {
    c.emit("check", 0, 0);
    int code = VELKOR_OK;
    std::string cause = check_lan_peer(r.host, r.port, &code, [this] { return cancelled(); });
    if (cancelled()) return cut_short_in("idle");
    if (!cause.empty()) return refused("lan", kLan, where, code, cause);
    const bool whole = r.only == lan_step::all;
    if (whole) {
      c.emit("quiet", 0, 0);
      quiet();
      if (r.probes) {
        now = load::idle;
        prober.emplace(r.host, r.port, *c.load, [this] { return now.load(); });
        sample_idle(prober->log(), [this] { return cancelled(); });
      }
    }
    if (r.only == lan_step::ping) {
      // the ping alone is an idle figure too: timed on a quiet path
      c.emit("quiet", 0, 0);
      quiet();
    }
    if (whole || r.only == lan_step::ping) {
      if (!ping()) return cut_short_in("ping");
      if (!m.complete()) {
        stop_probing();
        return m;
      }
    }
    for (lan::direction d : {lan::direction::download, lan::direction::upload}) {
      const bool download = d == lan::direction::download;
      if (!whole && r.only != (download ? lan_step::download : lan_step::upload)) continue;
      if (whole && !download) quiet();
      if (c.load) c.load->meter.set_phase(download ? "download" : "upload");
      if (cancelled() || !transfer(d)) return cut_short_in(download ? "download" : "upload");
    }
    stop_probing();
    if (!m.failed.empty()) {
      // alone, a step's failure is the whole cause
      m.error = whole ? joined(m.failed) : m.failed.begin()->second;
      m.phase = m.failed.count(kDownload) ? "download" : "upload";
      return m;
    }
    // a step alone ends named for itself, as the record names it
    m.phase = whole ? "complete" : r.only == lan_step::ping ? "ping"
                                 : r.only == lan_step::download ? "download" : "upload";
    c.emit("complete", 100, r.only == lan_step::ping       ? m.ping_ms
                            : r.only == lan_step::download ? m.download_mbps
                                                           : m.upload_mbps);
    return m;
  }
};

}  // namespace

std::string seconds_text(double seconds) {
  char text[32];
  if (seconds == static_cast<double>(static_cast<long>(seconds))) {
    std::snprintf(text, sizeof text, "%ld s", static_cast<long>(seconds));
  } else {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  }
  return text;
}

std::string transfer_time_fault(const char *what, double seconds, double asked,
                                const std::function<bool()> &server_answers, int *code) {
  int ignored = 0;
  int &c = code ? *code : ignored;
  c = VELKOR_E_ENDED_EARLY;
  char text[32];
  if (seconds < asked * kEarlyEnd) {
    // the library ends a transfer only at its time, or when the other end
    // closed or failed the connection
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return std::string("the server ended the ") + what + " after " + text + " of " +
           seconds_text(asked);
  }
  const double late = seconds - asked;
  if (late > kLateAnywaySeconds || (late > kLateSeconds && !server_answers())) {
    // the last send or receive began before the time was up and moved
    // nothing until it returned. How late it returned says little of how
    // long the server was gone (the library gives up on a silent peer in
    // its own time), so the text says what the verdict rests on, the same
    // every time.
    c = VELKOR_E_STALLED;
    return std::string("the ") + what + " stalled: the server stopped answering for more than " +
           seconds_text(kLateSeconds);
  }
  c = VELKOR_OK;
  return "";
}

measurement run_lan(const request &r, const core::call_context &c) {
  lan_measurement run(r, c);
  return run.run();
}

}  // namespace velkor::run
