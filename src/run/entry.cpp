// The measurement entry points: one whole test, its checks on their own,
// and its result.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "endpoints.h"
#include "internal.h"
#include "internet_run.h"
#include "lan_peer.h"
#include "measure.h"
#include "measurement.h"
#include "velkor.h"

namespace velkor::run {

namespace {

// One measurement at a time: the record, the cancel flag and the progress
// slot are process-wide.
std::mutex g_measuring;

// The last measurement's JSON, for any thread to read.
std::mutex g_result_mutex;
// An empty JSON object until the first measurement finishes, so an early reader still gets valid
// JSON.
std::string g_result_json = "{}";

// Takes the same mutex as velkor_measure_json(), so a reader on another thread copies the old text
// or the new one, never a mix.
void keep_result(const std::string &json) {
  std::lock_guard lock(g_result_mutex);
  g_result_json = json;
}

// The caller's options, each member it knows of; the rest at their defaults.
struct request {
  std::string url, host, only;
  // 0 lies outside the ports measure() accepts, so a LAN request whose options carry no port is
  // refused, not sent to a guessed one.
  int port = 0;
  int duration_ms = 0;
  bool probes = true;
  bool check = true;
};

// A member counts only when its last byte lies within the size the caller declared: one of 8 bytes
// at offset 16 ends at 24, so a size of 24 knows it and 20 does not. The pointer must be to a
// member of o itself, as the offset is taken from o's address.
template <class Member>
bool knows(const velkor_options &o, const Member *member) {
  const auto end = reinterpret_cast<const char *>(member) + sizeof(Member) -
                   reinterpret_cast<const char *>(&o);
  return o.size >= static_cast<std::size_t>(end);
}

// Each knows() comes before its member is read, since memory past the declared size may not be the
// caller's. A null string stays empty, which measure() takes as not given.
request read_options(const velkor_options &o) {
  request r;
  if (knows(o, &o.url) && o.url) r.url = o.url;
  if (knows(o, &o.host) && o.host) r.host = o.host;
  if (knows(o, &o.port)) r.port = o.port;
  if (knows(o, &o.duration_ms)) r.duration_ms = o.duration_ms;
  if (knows(o, &o.probes)) r.probes = o.probes != 0;
  if (knows(o, &o.only) && o.only) r.only = o.only;
  if (knows(o, &o.check)) r.check = o.check != 0;
  return r;
}

// Hears the run's progress and passes it on to the caller's callback.
class progress_sink {
 public:
  progress_sink(velkor_progress_cb cb, void *user) : cb_(cb), user_(user) {}
  // noexcept matters here: a callback that throws ends the process, and the exception never
  // unwinds through the run to the catch in velkor_measure().
  void operator()(const char *phase, int percent, double value) const noexcept {
    if (!cb_) return;
    cb_(phase, percent, value, user_);
  }

 private:
  velkor_progress_cb cb_;
  void *user_;
};

// A run that measured nothing: the check refused it, or it was cancelled
// before it began.
measurement refused(const char *test, unsigned figures, std::string why, int code) {
  measurement m;
  m.test = test;
  m.progress.figures = figures;
  m.error = std::move(why);
  m.code = code;
  m.record = velkor_result_json();
  return m;
}

constexpr const char *kCancelled = "Cancelled by user";

measurement measure_internet(const request &r, const progress_sink &progress) {
  std::string why;
  const std::optional<std::string> base = base_url(r.url, &why);
  if (!base) return refused("internet", kInternet, why, VELKOR_E_INVALID);
  const std::atomic<bool> &stop = detail::g_measure_cancel;
  endpoint_check check;
  // With the check turned off, the default endpoint_check has no error and no interruption, so
  // control falls through to the run and the proxy fields stay empty.
  if (r.check) {
    progress("check", 0, 0);
    check = check_endpoints(*base, stop);
  }
  measurement m;
  if (check.interrupted) {
    m = refused("internet", kInternet, kCancelled, VELKOR_E_CANCELLED);
  } else if (!check.error.empty()) {
    m = refused("internet", kInternet, check.error, check.code);
  } else {
    progress("quiet", 0, 0);
    internet_outcome run = run_internet(
        *base, [&](const internet_event &e) { progress(e.phase, e.percent, e.value); }, r.probes,
        stop);
    m.test = "internet";
    m.progress = run.progress;
    m.record = run.snapshot_text;
    m.loaded = run.loaded;
    m.unsettled = run.unsettled;
    // A cancelled run reports the cancellation in place of whatever error the stop itself caused;
    // the code below follows the same choice.
    m.error = run.progress.cut_short ? kCancelled : run.error;
    m.code = run.progress.cut_short ? VELKOR_E_CANCELLED : run.code;
  }
  // Set after the branches because each refusal replaces m whole; a refused check thus still tells
  // which proxy it went through.
  m.proxy = check.proxy;
  m.proxy_variable = check.proxy_variable;
  return m;
}

measurement measure_lan(const request &r, const progress_sink &progress) {
  const std::atomic<bool> &stop = detail::g_measure_cancel;
  lan_run_hooks hooks;
  measurement m;
  hooks.on_step = [&](const char *step) { progress(step, 0, 0); };
  // The hook writes into m while the tests run, so m has to exist before they start; a later note
  // replaces an earlier one.
  hooks.note = [&](const std::string &text) { m.unsettled = text; };
  progress("check", 0, 0);
  lan_outcome o = run_lan_tests(r.host, r.port, r.duration_ms, stop, r.probes, hooks);
  if (!o.refused.empty()) {
    measurement refusal = refused("lan", kLan, o.refused, o.code);
    refusal.loaded = o.loaded;
    return refusal;
  }
  m.test = "lan";
  m.progress = o.progress();
  m.record = velkor_result_json();
  m.loaded = o.loaded;
  // A stop outranks the failures: their joined text is used only when nothing stopped the run.
  if (!o.stopped.empty()) {
    m.error = kCancelled;
    m.code = VELKOR_E_CANCELLED;
  } else {
    m.error = joined(o.failed);
    m.code = o.code;
  }
  return m;
}

// One LAN transfer on its own, checked as in the whole test.
measurement measure_lan_transfer(const request &r, const progress_sink &progress) {
  // measure() lets only "download" and "upload" through to here, so anything but the first means
  // upload.
  const bool download = r.only == "download";
  const figure rate = download ? kDownload : kUpload;
  const std::string peer = host_port_text(r.host, r.port);
  progress("check", 0, 0);
  int code = VELKOR_OK;
  std::string why = check_lan_peer(r.host, r.port, &code, &detail::g_measure_cancel);
  if (!why.empty()) return refused("lan", rate | kDuration, why, code);
  progress(download ? "download" : "upload", 0, 0);
  transfer_outcome t = lan_transfer(r.host, r.port, r.duration_ms, download);
  measurement m;
  m.test = "lan";
  m.record = velkor_result_json();
  run_progress &p = m.progress;
  p.figures = rate | kDuration;
  p.phase = download ? "download" : "upload";
  // Asked before the rate: a transfer cancelled early may have moved nothing, and would otherwise
  // be reported as VELKOR_E_NO_DATA.
  if (detail::g_measure_cancel.load()) {
    p.cut_short = true;
    m.error = kCancelled;
    m.code = VELKOR_E_CANCELLED;
  } else if (t.mbps == 0.0) {
    // The same text goes to the figure and to the whole measurement, as in "the upload to PEER
    // moved no data".
    m.error = p.failed[rate] = "the " + p.phase + (download ? " from " : " to ") + peer +
                               " moved no data";
    m.code = VELKOR_E_NO_DATA;
  } else if (!t.failure.empty()) {
    m.error = p.failed[rate] = t.failure;
    m.code = t.code;
  } else {
    // Reached only by a transfer that moved data, met no failure and was not cancelled; on the
    // other paths neither the rate nor the duration is marked as measured.
    p.measured = p.figures;
  }
  return m;
}

measurement measure(const request &r, const progress_sink &progress) {
  // Equal emptiness means both were given or neither was, and either case is refused. Past this
  // point exactly one is set, so an empty url implies a host.
  if (r.url.empty() == r.host.empty()) {
    return refused("", kInternet, "a measurement takes a base URL or a LAN server, one of the two",
                   VELKOR_E_INVALID);
  }
  // A URL decides the test by itself: port and only are not looked at for an internet run.
  if (!r.url.empty()) return measure_internet(r, progress);
  if (r.port <= 0 || r.port > 65535) {
    return refused("lan", kLan, "the LAN server's port is from 1 to 65535, not " +
                                    std::to_string(r.port), VELKOR_E_INVALID);
  }
  if (r.only.empty()) return measure_lan(r, progress);
  if (r.only == "download" || r.only == "upload") return measure_lan_transfer(r, progress);
  return refused("lan", kLan, "only takes \"download\" or \"upload\", not \"" + r.only + "\"",
                 VELKOR_E_INVALID);
}

// Refusals and failures are kept as JSON too, before the return value is chosen, so the caller can
// read the details after a -1.
int finish(const measurement &m) {
  keep_result(result_json(m));
  if (m.code == VELKOR_OK && m.error.empty()) return 0;
  // An error text without a code still has to fail, so it goes out as VELKOR_E_TRANSFER. The "%s"
  // keeps a percent sign in the text, such as one from a URL, from being read as a format.
  detail::set_last_error(m.code == VELKOR_OK ? VELKOR_E_TRANSFER : m.code, "%s", m.error.c_str());
  return -1;
}

}  // namespace

}  // namespace velkor::run

using namespace velkor;

extern "C" {

VELKOR_API void velkor_options_init(velkor_options *options) VELKOR_NOEXCEPT {
  if (!options) return;
  std::memset(options, 0, sizeof *options);
  // Must follow the memset, which would wipe it: with a size of 0, knows() would turn down every
  // member and the caller's settings would be ignored.
  options->size = sizeof *options;
  options->probes = 1;
  options->check = 1;
}

VELKOR_API int velkor_measure(const velkor_options *options, velkor_progress_cb progress,
                              void *user) VELKOR_NOEXCEPT {
  try {
    // Held until the function returns, so the result is stored before another measurement can
    // begin. A second caller is turned away at once and does not wait.
    std::unique_lock busy(run::g_measuring, std::try_to_lock);
    if (!busy.owns_lock()) {
      detail::set_last_error(VELKOR_E_BUSY, "a measurement already runs in this process");
      return -1;
    }
    velkor_init();  // a fresh record, no cancel left from before
    // Cleared only with the lock held; a refused second call that cleared it could undo a cancel
    // meant for the running measurement.
    detail::g_measure_cancel.store(false);
    if (!options) {
      detail::set_last_error(VELKOR_E_INVALID, "no options");
      return -1;
    }
    const run::progress_sink sink(progress, user);
    return run::finish(run::measure(run::read_options(*options), sink));
  } catch (...) {
    return detail::report_internal_error();
  }
}

VELKOR_API const char *velkor_measure_json(void) VELKOR_NOEXCEPT {
  // One copy per thread: the returned pointer stays good until this thread calls again or ends,
  // even if another measurement replaces the result meanwhile.
  thread_local std::string copy;
  try {
    std::lock_guard lock(run::g_result_mutex);
    copy = run::g_result_json;
  } catch (...) {
    // A failed copy yields an empty string, not a null pointer and not "{}".
    copy.clear();
  }
  return copy.c_str();
}

VELKOR_API int velkor_check_internet(const char *base_url) VELKOR_NOEXCEPT {
  try {
    detail::ensure_initialized();
    std::string why;
    // A null URL is passed on as an empty one, so the parser decides on both alike.
    std::optional<std::string> base = velkor::base_url(base_url ? base_url : "", &why);
    if (!base) {
      detail::set_last_error(VELKOR_E_INVALID, "%s", why.c_str());
      return -1;
    }
    // Nothing sets this flag, so a cancel meant for a measurement does not reach this check. It
    // takes no measuring lock and leaves the stored JSON as it was.
    static const std::atomic<bool> never{false};
    run::endpoint_check check = run::check_endpoints(*base, never);
    if (check.error.empty()) return 0;
    detail::set_last_error(check.code, "%s", check.error.c_str());
    return -1;
  } catch (...) {
    return detail::report_internal_error();
  }
}

VELKOR_API int velkor_check_lan(const char *host, int port) VELKOR_NOEXCEPT {
  try {
    detail::ensure_initialized();
    // The port is checked at both ends: 0 and 65536 are refused, 1 and 65535 pass.
    if (!host || port <= 0 || port > 65535) {
      detail::set_last_error(VELKOR_E_INVALID, "Invalid host or port");
      return -1;
    }
    int code = VELKOR_OK;
    // The text decides the outcome: empty means the peer passed, and code is read only when there
    // is a cause to report.
    std::string why = run::check_lan_peer(host, port, &code);
    if (why.empty()) return 0;
    detail::set_last_error(code, "%s", why.c_str());
    return -1;
  } catch (...) {
    return detail::report_internal_error();
  }
}

}  // extern "C"
