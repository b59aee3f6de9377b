#include "run/internet_run.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include "core/curl_owners.h"
#include "core/internet.h"
#include "run/endpoints.h"
#include "run/lan_run.h"
#include "run/probes.h"
#include "run/quiet.h"

namespace velkor::run {

namespace {

namespace internet = core::internet;

// Bytes that stopped growing this long before a phase's end stopped for good.
constexpr double kStallSeconds = 0.5;
// Probes of the download unanswered in a row to its end: about a second
// of them.
constexpr int kSilentProbes = 8;
// Requests each candidate server's idle latency is the median of.
constexpr int kTimedRequests = 5;
// A wait for the process's own queue shorter than this is not worth a word.
constexpr double kWorthNaming = 0.05;

// The figures of the phases before phase: what a run that ended there measured.
unsigned measured_before(const std::string &phase) {
  if (phase == "download") return kPing | kJitter;
  if (phase == "upload") return kPing | kJitter | kDownload;
  if (phase == "complete") return kInternet;
  return 0;
}

// What the steps of one internet measurement share.
struct internet_measurement {
  const request &r;
  const core::call_context &c;
  std::string url_;  // the server measured: the one given, or the nearest of several
  measurement m;
  std::atomic<load> now{load::none};  // what a probe sent now measures
  std::optional<internet_prober> prober;
  internet::phase_outcome down, up;

  internet_measurement(const request &req, const core::call_context &call)
      : r(req), c(call), url_(req.url) {
    m.test = "internet";
    m.figures = kInternet;
    m.server = url_;
  }

  bool cancelled() const { return c.cancelled(); }
  std::function<bool()> cancel_check() const {
    return [this] { return cancelled(); };
  }

  void stop_probing() {
    if (prober) prober->stop();
  }

  // The probes' figures, from the transfers that completed.
  void keep_probes() {
    if (!prober) return;
    unsigned completed = 0;
    for (figure f : {kDownload, kUpload}) {
      if ((m.measured & f) && !m.failed.count(f)) completed |= f;
    }
    m.loaded = prober->log().figures(completed);
  }

  measurement cut_short() {
    m.cancel();
    stop_probing();
    keep_probes();
    return m;
  }

  measurement failed_in(figure f, const core::fault &why) {
    m.failed[f] = why.text;
    m.fail(why.code, why.text);
    stop_probing();
    keep_probes();
    return m;
  }

  // Whether the server answers once the path has drained. A phase that
  // stalled on a deep queue (a loss-based sender waiting out a time-out) can
  // leave seconds of the run's own data ahead of the question, and a server
  // that answers behind them has not stopped.
  bool answers_once_drained() {
    wait_for_quiet(handshakes_with(url_, c.family), cancel_check());
    return server_answers(url_, c.family);
  }

  // A transfer phase that stalled while the server stopped answering, or
  // one that moved nothing: the figures from it on are no result.
  void judge() {
    // A download whose last probes went unanswered, followed by an upload
    // that stalled: the server stopped in the download, and what it had sent
    // before, draining from a queue, kept the download's bytes growing. (Lost
    // probes alone fail nothing: a server may answer the transfers and not
    // the probes.)
    const int silent = prober ? prober->log().unanswered_at_end(load::download) : 0;
    const bool gone_in_download = silent >= kSilentProbes && stalled_after(up.last_growth_s) >= 0;
    for (const char *phase : {"download", "upload"}) {
      const bool download = phase[0] == 'd';
      const double stalled = stalled_after((download ? down : up).last_growth_s);
      const bool probes_gone = download && gone_in_download;
      if ((stalled < 0 && !probes_gone) || answers_once_drained()) continue;
      char at[32];
      std::snprintf(at, sizeof at, "%.1f s", stalled);
      const std::string why =
          stalled >= 0 ? std::string("the ") + phase + " stalled after " + at + " of " +
                             seconds_text(internet::kPhaseSeconds) + ": the server stopped answering"
                       : std::string("the ") + phase + " stalled: the server stopped answering (its "
                         "last " + std::to_string(silent) + " probes went unanswered)";
      // the phases after it ran against a server that had stopped answering
      m.phase = phase;
      m.measured &= measured_before(phase);
      m.failed[download ? kDownload : kUpload] = why;
      m.fail(VELKOR_E_STALLED, why);
      return;
    }
    for (figure f : {kDownload, kUpload}) {
      if ((f == kDownload ? m.download_mbps : m.upload_mbps) != 0.0) continue;
      const std::string why = f == kDownload ? "the download from " + url_ + "/garbage moved no data"
                                             : "the upload to " + url_ + "/empty moved no data";
      m.phase = name_of(f);
      m.measured &= ~static_cast<unsigned>(f);
      m.failed[f] = why;
      m.fail(VELKOR_E_NO_DATA, why);
      return;
    }
  }

  // A check that could not reach a name over the family asked for, where
  // the name has no address of that family: libcurl says it could not
  // connect, which is true but not why.
  void explain_family(endpoint_check &check) const {
    core::curl_url_handle u(curl_url());
    char *host = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url_.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
      return;
    }
    std::string name = host;
    curl_free(host);
    if (name.size() > 1 && name.front() == '[') name = name.substr(1, name.size() - 2);
    if (has_address(name, AF_UNSPEC) && !has_address(name, c.family == 6 ? AF_INET6 : AF_INET)) {
      check.code = VELKOR_E_RESOLVE;
      check.error = url_ + ": " + name + " has no IPv" + std::to_string(c.family) + " address";
    }
  }

  static bool has_address(const std::string &name, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const bool any = getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found;
    if (found) freeaddrinfo(found);
    return any;
  }

  // The nearest of the candidates: each checked and its idle latency taken
  // on the connection its check made, the lowest median chosen. Every one
  // is in the result, with its latency or why it was skipped; with none
  // left, the first one's failure is the run's.
  endpoint_check choose_server() {
    std::optional<endpoint_check> chosen, first_failure;
    for (const std::string &url : r.candidates) {
      endpoint_check check = check_endpoints(url, cancel_check(), c.family, kTimedRequests, meter());
      if (check.interrupted || cancelled()) return check;
      candidate one{url, check.ping_ms, check.error, check.code};
      if (!check.error.empty()) {
        if (!first_failure) first_failure = check;
      } else if (!chosen || (check.ping_ms && (!chosen->ping_ms || *check.ping_ms < *chosen->ping_ms))) {
        chosen = check;
        url_ = url;
      }
      m.servers.push_back(std::move(one));
    }
    return chosen ? *chosen : *first_failure;
  }

  const core::byte_meter *meter() const { return c.load ? &c.load->meter : nullptr; }

  measurement run() {
    if (c.load) c.load->meter.set_phase("check");
    endpoint_check check;
    if (!r.candidates.empty()) {
      c.emit("check", 0, 0);
      check = choose_server();
      m.server = url_;
    } else if (r.check) {
      c.emit("check", 0, 0);
      check = check_endpoints(url_, cancel_check(), c.family, 0, meter());
    }
    if (!check.error.empty() && c.family != 0 && check.proxy.empty()) explain_family(check);
    m.family = check.server_ip.empty() ? "" : check.server_ip.find(':') == std::string::npos ? "4" : "6";
    m.address = check.server_ip;
    m.proxy = check.proxy;
    m.proxy_variable = check.proxy_variable;
    if (check.interrupted || cancelled()) return cut_short();
    if (!check.error.empty()) {
      m.fail(check.code, check.error);
      return m;
    }
    // what the endpoint check (or the run before) sent may still fill a
    // queue: idle is timed once it has drained
    c.emit("quiet", 0, 0);
    quiet_outcome quiet = wait_for_quiet(handshakes_with(url_, c.family), cancel_check(), kQuietBound,
                                         queue_left_toward(check.server_ip));
    if (quiet.worth_telling() && !cancelled()) m.unsettled = unsettled_text(url_, quiet);
    if (quiet.waited_for_own_s >= kWorthNaming && !cancelled()) {
      m.drained = drained_text(url_, quiet);
    }
    if (c.load) c.load->meter.set_phase("idle");
    if (r.probes && !cancelled()) {
      now = load::idle;
      prober.emplace(url_, *c.load, [this] { return now.load(); }, c.family);
      sample_idle(prober->log(), cancel_check());
    }
    if (cancelled()) return cut_short();

    m.phase = "ping";
    if (c.load) c.load->meter.set_phase("ping");
    now = load::idle;
    internet::ping_outcome ping = internet::ping(url_, c);
    if (ping.cancelled) return cut_short();
    if (ping.failure) return failed_in(kPing, ping.failure);
    m.set(kPing, ping.mean_ms);
    m.set(kJitter, ping.jitter_ms);

    m.phase = "download";
    if (c.load) c.load->meter.set_phase("download");
    now = load::download;
    down = internet::download(url_, c);
    if (down.cancelled) return cut_short();
    if (down.failure) return failed_in(kDownload, down.failure);
    m.set(kDownload, down.mbps);

    // the pause between the download and the upload is neither, and not
    // part of either phase's time
    m.phase = "upload";
    if (c.load) c.load->meter.set_phase("upload");
    now = load::none;
    internet::wait_for_drained_path(url_, ping.fastest_ms, c);
    if (cancelled()) return cut_short();
    now = load::upload;
    up = internet::upload(url_, c);
    now = load::none;
    if (up.cancelled) return cut_short();
    if (up.failure) return failed_in(kUpload, up.failure);
    m.set(kUpload, up.mbps);
    m.set(kDuration, static_cast<double>(static_cast<std::int64_t>((down.seconds + up.seconds) * 1000.0)));
    stop_probing();

    m.phase = "complete";
    judge();
    if (cancelled()) return cut_short();
    keep_probes();
    if (m.complete()) c.emit("complete", 100, m.upload_mbps);
    return m;
  }
};

}  // namespace

double stalled_after(double last_growth_s) {
  return last_growth_s > internet::kPhaseSeconds - kStallSeconds ? -1 : last_growth_s;
}

measurement run_internet(const request &r, const core::call_context &c) {
  internet_measurement run(r, c);
  return run.run();
}

}  // namespace velkor::run
