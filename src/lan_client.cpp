// The document's LAN entry points: ping, download and upload against a LAN
// test server, singly and together, over the typed client. Each keeps its
// documented process-wide behaviour: it clears the cancel flag as it
// starts, stores its figure in the record and its failure for the caller.
#include <cstdio>

#include "core/lan.h"
#include "internal.h"

namespace velkor::detail {

namespace {

namespace lan = core::lan;

// The opening of every LAN entry point: initialise if needed, then check
// the target; false (with the message stored) when it is unusable.
bool accept_target(const char *host, int port) {
  ensure_initialized();
  if (host != nullptr && port > 0) return true;
  set_last_error(VELKOR_E_INVALID, "Invalid host or port");
  return false;
}

int duration_or_default(int duration_ms) {
  return duration_ms > 0 ? duration_ms : lan::kDefaultDurationMs;
}

void store_server_locked(const char *host, int port) {
  std::snprintf(g_last_result.server, sizeof g_last_result.server, "%s:%d", host, port);
}

// The attempts of velkor_ping after its checks: the mean stored, or why
// there is none. A cancel with answers in hand keeps them and says so.
double ping_and_store(const char *host, int port, int count) {
  lan::ping_outcome p = lan::ping(host, port, count, {});
  if (p.cancelled) set_last_error(VELKOR_E_CANCELLED, "Cancelled by user");
  const std::optional<double> mean = p.mean_ms();
  if (!mean) {
    set_last_error(VELKOR_E_NOT_SERVER, "No pings succeeded");
    return -1.0;
  }
  std::lock_guard lock(g_mutex);
  g_last_result.ping_ms = *mean;
  store_server_locked(host, port);
  copy_text(g_last_result.phase, "ping");
  update_json_locked();
  return *mean;
}

// velkor_download and velkor_upload after their checks. A cancel ends the
// transfer with the figure of the time it ran, and says so; a peer that
// closed mid-way only shortens it.
double transfer_and_store(const char *host, int port, int duration_ms, lan::direction d) {
  lan::transfer_outcome t = lan::transfer(host, port, duration_ms, d, {});
  if (t.failure) {
    set_last_error(t.failure.code, "%s", t.failure.text.c_str());
    return -1.0;
  }
  if (t.cancelled) set_last_error(VELKOR_E_CANCELLED, "Cancelled by user");
  const bool download = d == lan::direction::download;
  std::lock_guard lock(g_mutex);
  (download ? g_last_result.download_mbps : g_last_result.upload_mbps) = t.mbps;
  g_last_result.duration_ms = duration_ms;
  store_server_locked(host, port);
  copy_text(g_last_result.phase, download ? "download" : "upload");
  update_json_locked();
  return t.mbps;
}

double ping_entry(const char *host, int port, int count) {
  if (!accept_target(host, port)) return -1.0;
  clear_cancel();
  return ping_and_store(host, port, count > 0 ? count : lan::kDefaultPings);
}

double transfer_entry(const char *host, int port, int duration_ms, lan::direction d) {
  if (!accept_target(host, port)) return -1.0;
  int duration = duration_or_default(duration_ms);
  clear_cancel();
  return transfer_and_store(host, port, duration, d);
}

// The inner tests leave the cancel flag alone, so a cancellation that lands
// between two of them still stops the run.
int run_all(const char *host, int port, int duration_ms) {
  if (!accept_target(host, port)) return -1;
  int duration = duration_or_default(duration_ms);
  clear_cancel();
  // a cancel that comes between two phases is told as one within them is
  double ping = ping_and_store(host, port, lan::kDefaultPings);
  if (cancel_requested()) return report_cancelled();
  double down = transfer_and_store(host, port, duration, lan::direction::download);
  if (cancel_requested()) return report_cancelled();
  lan::wait_for_drained_path(host, port, ping, {});
  if (cancel_requested()) return report_cancelled();
  double up = transfer_and_store(host, port, duration, lan::direction::upload);
  if (cancel_requested()) return report_cancelled();
  if (ping < 0 && down < 0 && up < 0) {
    set_last_error(VELKOR_E_TRANSFER, "All tests failed");
    return -1;
  }
  std::lock_guard lock(g_mutex);
  copy_text(g_last_result.phase, "complete");
  update_json_locked();
  return 0;
}

}  // namespace

}  // namespace velkor::detail

using namespace velkor::detail;
using velkor::core::call_scope;
using velkor::core::lan::direction;

extern "C" {

VELKOR_API double velkor_ping(const char *host, int port, int count) VELKOR_NOEXCEPT {
  try {
    call_scope call;
    return ping_entry(host, port, count);
  } catch (...) {
    return report_internal_error();
  }
}

VELKOR_API double velkor_download(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT {
  try {
    call_scope call;
    return transfer_entry(host, port, duration_ms, direction::download);
  } catch (...) {
    return report_internal_error();
  }
}

VELKOR_API double velkor_upload(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT {
  try {
    call_scope call;
    return transfer_entry(host, port, duration_ms, direction::upload);
  } catch (...) {
    return report_internal_error();
  }
}

VELKOR_API int velkor_run_all(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT {
  try {
    call_scope call;
    return run_all(host, port, duration_ms);
  } catch (...) {
    return report_internal_error();
  }
}

}  // extern "C"
