// The document's internet entry point: ten timed requests, three seconds of
// download and three of upload over the typed client, with the record
// written at the documented moments and every progress event handed to the
// registered callback on the run's thread.
#include "core/internet.h"
#include "internal.h"

namespace velkor::detail {

namespace {

namespace internet = core::internet;

// The callback slot is read afresh for each event, so a callback set or
// removed during the run takes effect at the next one.
void tick(const char *phase, int percent, double value) {
  if (velkor_tick_cb cb = current_tick_cb()) cb(phase, percent, value);
}

// A step that did not run to its end: its message, and the run's -1.
int report(const core::fault &f, bool was_cancelled) {
  if (was_cancelled) return report_cancelled();
  set_last_error(f.code, "%s", f.text.c_str());
  return -1;
}

int internet_run(const char *base_url) {
  ensure_initialized();
  if (base_url == nullptr || base_url[0] == '\0') {
    set_last_error(VELKOR_E_INVALID, "Invalid or empty base_url");
    return -1;
  }
  char cut[internet::kBaseUrlSize];
  internet::normalize_base_url(base_url, cut);
  const std::string base = cut;
  clear_cancel();
  clear_last_error();
  {
    std::lock_guard lock(g_mutex);
    copy_text(g_last_result.server, cut);
    copy_text(g_last_result.phase, "ping");
    g_last_result.duration_ms = 0;
    update_json_locked();
  }
  const core::call_context call{tick, nullptr};
  internet::ping_outcome ping = internet::ping(base, call);
  if (ping.failure || ping.cancelled) return report(ping.failure, ping.cancelled);
  {
    std::lock_guard lock(g_mutex);
    g_last_result.ping_ms = ping.mean_ms;
    g_last_result.jitter_ms = ping.jitter_ms;
    copy_text(g_last_result.phase, "download");
    update_json_locked();
  }
  if (cancel_requested()) return report_cancelled();

  internet::phase_outcome down = internet::download(base, call);
  if (down.failure || down.cancelled) return report(down.failure, down.cancelled);
  {
    std::lock_guard lock(g_mutex);
    g_last_result.download_mbps = down.mbps;
    copy_text(g_last_result.phase, "upload");
    update_json_locked();
  }
  if (cancel_requested()) return report_cancelled();
  // not part of either phase's time
  internet::wait_for_drained_path(base, ping.fastest_ms, call);
  if (cancel_requested()) return report_cancelled();

  internet::phase_outcome up = internet::upload(base, call);
  if (up.failure || up.cancelled) return report(up.failure, up.cancelled);
  {
    std::lock_guard lock(g_mutex);
    g_last_result.upload_mbps = up.mbps;
    g_last_result.duration_ms = static_cast<std::int32_t>((down.seconds + up.seconds) * 1000.0);
    copy_text(g_last_result.phase, "complete");
    update_json_locked();
  }
  tick("complete", 100, up.mbps);
  return 0;
}

}  // namespace

}  // namespace velkor::detail

extern "C" {

VELKOR_API int velkor_internet_run(const char *base_url) VELKOR_NOEXCEPT {
  try {
    velkor::core::call_scope call;
    return velkor::detail::internet_run(base_url);
  } catch (...) {
    return velkor::detail::report_internal_error();
  }
}

}  // extern "C"
