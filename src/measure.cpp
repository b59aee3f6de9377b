// The measurement entry points: one whole test, its checks on their own,
// and its result. Each stands on the typed core alone: the record, the
// tick slot and the other entries are the document's functions', not
// these.
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/internet.h"
#include "core/lan.h"
#include "internal.h"
#include "run/endpoints.h"
#include "run/internet_run.h"
#include "run/lan_peer.h"
#include "run/lan_run.h"
#include "run/measurement.h"
#include "run/options.h"
#include "run/progress.h"
#include "run/rpm_run.h"

namespace velkor::run {

namespace {

// One measurement at a time in a process: its result is the process's to
// read. A flag, not a mutex, so that a callback's second call on the same
// thread is told it is busy.
std::atomic<bool> g_measuring{false};

class measuring_slot {
 public:
  measuring_slot() : taken_(!g_measuring.exchange(true)) {}
  ~measuring_slot() {
    if (taken_) g_measuring.store(false);
  }
  measuring_slot(const measuring_slot &) = delete;
  measuring_slot &operator=(const measuring_slot &) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

// The last measurement's JSON, for any thread to read.
std::mutex g_result_mutex;
std::string g_result_json = "{}";

void keep_result(const std::string &json) {
  std::lock_guard lock(g_result_mutex);
  g_result_json = json;
}

std::function<bool()> cancel_check() {
  return [] { return detail::cancel_requested(); };
}

measurement measure(const request &r, const core::call_context &c) {
  if (std::strcmp(r.test, "responsiveness") == 0) return run_responsiveness_test(r, c);
  return std::strcmp(r.test, "internet") == 0 ? run_internet(r, c) : run_lan(r, c);
}

// Runs r. With a callback, the measurement runs on a thread of its own and
// its events are delivered on this one, so the callback never holds it.
measurement run_measurement(const request &r, velkor_progress_cb progress, void *user) {
  core::load_sockets load;
  if (!progress) {
    measurement m = measure(r, {{}, &load, r.family});
    m.bytes = load.meter.by_phase();
    return m;
  }
  progress_pump pump(progress, user);
  const core::call_context c{[&pump](const char *phase, int percent, double value) {
                               pump.post(phase, percent, value);
                             },
                             &load, r.family};
  measurement m;
  if (!pump.run([&] {
        m = measure(r, c);
        m.bytes = load.meter.by_phase();
      })) {
    const bool lan = std::strcmp(r.test, "lan") == 0;
    const unsigned figures = lan ? unsigned{kLan} : std::strcmp(r.test, "internet") == 0 ? unsigned{kInternet} : 0u;
    return refused(r.test, figures,
                   lan ? host_port_text(r.host, r.port) : r.url, VELKOR_E_SYSTEM,
                   "cannot start a thread for the measurement");
  }
  return m;
}

// Keeps the result for velkor_measure_json() and tells the caller.
int finish(const measurement &m) {
  keep_result(result_json(m));
  if (m.complete()) return 0;
  detail::set_last_error(m.code, "%s", m.error.c_str());
  return -1;
}

int check_result(int code, const std::string &why) {
  if (code == VELKOR_OK && why.empty()) return 0;
  detail::set_last_error(code == VELKOR_OK ? VELKOR_E_TRANSFER : code, "%s", why.c_str());
  return -1;
}

}  // namespace

}  // namespace velkor::run

using namespace velkor;

extern "C" {

VELKOR_API void velkor_options_init(velkor_options *options) VELKOR_NOEXCEPT {
  if (!options) return;
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->duration_ms = core::lan::kDefaultDurationMs;
  options->probes = 1;
  options->check = 1;
  options->pings = core::lan::kDefaultPings;
}

VELKOR_API int velkor_measure(const velkor_options *options, velkor_progress_cb progress,
                              void *user) VELKOR_NOEXCEPT {
  try {
    core::call_scope call;
    run::measuring_slot slot;
    if (!slot.taken()) {
      detail::set_last_error(VELKOR_E_BUSY, "a measurement already runs in this process");
      return -1;
    }
    detail::ensure_initialized();
    detail::clear_last_error();
    if (!options) {
      return run::finish(run::refused(nullptr, 0, "", VELKOR_E_INVALID, "no options"));
    }
    run::measurement refusal;
    const std::optional<run::request> r = run::read_request(*options, &refusal);
    if (!r) return run::finish(refusal);
    detail::clear_cancel();
    return run::finish(run::run_measurement(*r, progress, user));
  } catch (...) {
    return detail::report_internal_error();
  }
}

VELKOR_API const char *velkor_measure_json(void) VELKOR_NOEXCEPT {
  thread_local std::string copy;
  try {
    std::lock_guard lock(run::g_result_mutex);
    copy = run::g_result_json;
  } catch (...) {
    copy.clear();
  }
  return copy.c_str();
}

VELKOR_API int velkor_check_internet(const char *base_url) VELKOR_NOEXCEPT {
  try {
    core::call_scope call;
    detail::ensure_initialized();
    core::fault why;
    const std::optional<std::string> base =
        core::internet::parse_base_url(base_url ? base_url : "", &why);
    if (!base) return run::check_result(why.code, why.text);
    detail::clear_cancel();
    const run::endpoint_check check = run::check_endpoints(*base, run::cancel_check());
    return run::check_result(check.code, check.error);
  } catch (...) {
    return detail::report_internal_error();
  }
}

VELKOR_API int velkor_check_lan(const char *host, int port) VELKOR_NOEXCEPT {
  try {
    core::call_scope call;
    detail::ensure_initialized();
    if (!host || !*host || port <= 0 || port > 65535) {
      return run::check_result(VELKOR_E_INVALID, "Invalid host or port");
    }
    detail::clear_cancel();
    int code = VELKOR_OK;
    const std::string why = run::check_lan_peer(host, port, &code, run::cancel_check());
    return run::check_result(code, why);
  } catch (...) {
    return detail::report_internal_error();
  }
}

}  // extern "C"
