#include "measure.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lan_peer.h"
#include "quiet.h"
#include "velkor.h"

namespace velkor::run {

namespace {

constexpr int kLanPings = 5;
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

}  // namespace

std::string zero_figure(const std::string &base, const snapshot &s, figure *which) {
  figure none;
  figure &f = which ? *which : none;
  if (s.number("download_mbps") == 0.0) {
    f = kDownload;
    return "the download from " + base + "/garbage moved no data";
  }
  if (s.number("upload_mbps") == 0.0) {
    f = kUpload;
    return "the upload to " + base + "/empty moved no data";
  }
  return "";
}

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

transfer_outcome lan_transfer(const std::string &host, int port, int duration_ms, bool download) {
  const char *what = download ? "download" : "upload";
  transfer_outcome t;
  auto start = std::chrono::steady_clock::now();
  t.mbps = download ? velkor_download(host.c_str(), port, duration_ms)
                    : velkor_upload(host.c_str(), port, duration_ms);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (t.mbps < 0) {
    t.failure = velkor_last_error();  // read at once, while it is still this call's
    t.code = velkor_last_error_code();
  } else if (t.mbps == 0.0) {
    t.failure = "no data moved";
    t.code = VELKOR_E_NO_DATA;
  } else {
    t.failure = transfer_time_fault(
        what, t.seconds, duration_ms / 1000.0, [&] { return check_lan_peer(host, port).empty(); },
        &t.code);
  }
  return t;
}

run_progress lan_outcome::progress() const {
  run_progress p;
  p.figures = kLan;
  p.failed = failed;
  if (ping_ms >= 0) p.measured |= kPing;
  if (download_mbps > 0 && !failed.count(kDownload)) p.measured |= kDownload;
  if (upload_mbps > 0 && !failed.count(kUpload)) p.measured |= kUpload;
  if (p.measured & (kDownload | kUpload)) p.measured |= kDuration;
  if (!stopped.empty()) {
    p.phase = stopped;
    p.cut_short = true;
  } else if (!refused.empty()) {
    p.phase = "idle";  // the check refused it: nothing of the test ran
  } else if (!failed.empty()) {
    p.phase = failed.count(kDownload) ? "download" : "upload";
  } else {
    p.phase = "complete";
  }
  return p;
}

lan_outcome run_lan_tests(const std::string &host, int port, int duration_ms,
                          const std::atomic<bool> &stop, bool probes,
                          const lan_run_hooks &hooks) {
  lan_outcome r;
  auto step = [&](const char *name) {
    if (hooks.on_step) hooks.on_step(name);
  };
  step("ping");
  if (stop.load()) return r.stopped = "ping", r;
  if (std::string cause = check_lan_peer(host, port, &r.code, &stop); !cause.empty()) {
    if (stop.load()) return r.code = VELKOR_OK, r.stopped = "ping", r;
    r.refused = cause;
    return r;
  }
  // what the run before left in the queues is gone before idle is timed,
  // and the download's before the upload starts
  auto quiet = [&] {
    quiet_outcome q = wait_for_quiet(lan_pings_to(host, port), stop);
    if (q.worth_telling() && !stop.load() && hooks.note) {
      hooks.note(unsettled_text(host_port_text(host, port), q));
    }
  };
  quiet();
  std::atomic<load> now{load::idle};
  std::optional<lan_prober> prober;
  auto stop_probing = [&] {
    if (!prober) return;
    prober->stop();
    r.loaded = prober->log().figures();
  };
  if (probes) {
    prober.emplace(host, port, [&now] { return now.load(); });
    sample_idle(prober->log(), stop);
  }
  if (!stop.load()) r.ping_ms = velkor_ping(host.c_str(), port, kLanPings);
  if (stop.load()) {
    stop_probing();
    r.ping_ms = -1;
    return r.stopped = "ping", r;
  }
  if (r.ping_ms < 0) {
    r.refused = host_port_text(host, port) + " did not answer as a velkor server (" +
                velkor_last_error() + ")";
    r.code = VELKOR_E_NOT_SERVER;
    return r;
  }
  for (bool download : {true, false}) {
    const char *name = download ? "download" : "upload";
    now = load::none;
    if (!download) quiet();
    step(name);
    if (!stop.load()) {
      now = download ? load::download : load::upload;
      transfer_outcome t = lan_transfer(host, port, duration_ms, download);
      (download ? r.download_mbps : r.upload_mbps) = t.mbps;
      if (!t.failure.empty()) {
        r.failed[download ? kDownload : kUpload] = t.failure;
        if (r.code == VELKOR_OK) r.code = t.code;
      }
    }
    if (stop.load()) {  // cut short: neither a figure nor a failure
      (download ? r.download_mbps : r.upload_mbps) = -1;
      r.failed.erase(download ? kDownload : kUpload);
      stop_probing();
      return r.stopped = name, r;
    }
  }
  stop_probing();
  return r;
}

}  // namespace velkor::run
