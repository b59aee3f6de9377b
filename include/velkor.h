/* velkor: network performance measurement for the application that loads it.
 *
 * Every function may be called from any thread. Tests run on the calling
 * thread and block it; velkor_cancel() stops them from another thread.
 * Failures return -1 (or -1.0) and leave a message for velkor_last_error().
 * Results are kept in one record, rendered as JSON by velkor_result_json().
 */
#ifndef VELKOR_H
#define VELKOR_H

#include "velkor_version.h"

#if defined(VELKOR_BUILDING)
#define VELKOR_API __attribute__((visibility("default")))
#else
#define VELKOR_API
#endif

#if defined(__cplusplus)
#define VELKOR_NOEXCEPT noexcept
#else
#define VELKOR_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Progress events of the internet test: phase is a static string ("ping",
 * "download", "upload", "complete"), percent runs from 0 to 100, value is
 * the sample in milliseconds for "ping" and the rate in Mbit/s otherwise.
 * The callback runs on the thread of the run. */
typedef void (*velkor_tick_cb)(const char *phase, int percent, double value);

/* Lifecycle. velkor_init() resets the result record and the last error and
 * always returns 0; the test entry points call it themselves when needed.
 * velkor_cleanup() stops the LAN server, waits for its connections to end
 * and releases libcurl's global state. */
VELKOR_API int velkor_init(void) VELKOR_NOEXCEPT;
VELKOR_API void velkor_cleanup(void) VELKOR_NOEXCEPT;
VELKOR_API const char *velkor_version(void) VELKOR_NOEXCEPT;

/* Registers the progress callback; NULL unregisters. */
VELKOR_API void velkor_set_tick(velkor_tick_cb cb) VELKOR_NOEXCEPT;

/* Asks the running test to stop at its next check. */
VELKOR_API void velkor_cancel(void) VELKOR_NOEXCEPT;

/* The text of the most recent failure ("" when none since the last reset).
 * The pointer belongs to the calling thread and stays valid for its life;
 * each call refreshes the text. */
VELKOR_API const char *velkor_last_error(void) VELKOR_NOEXCEPT;

/* The result record as one line of JSON. The pointer belongs to the calling
 * thread and stays valid for its life; each call refreshes the text. */
VELKOR_API const char *velkor_result_json(void) VELKOR_NOEXCEPT;

/* LAN test server: listens on every IPv4 address of the port; returns 0
 * once listening (also when it already runs), -1 on failure. */
VELKOR_API int velkor_start_server(int port) VELKOR_NOEXCEPT;
VELKOR_API void velkor_stop_server(void) VELKOR_NOEXCEPT;

/* LAN tests against a server started by another copy of the library.
 * velkor_ping returns the mean round-trip time in ms over count attempts
 * (0 or less: 5); velkor_download and velkor_upload return Mbit/s over
 * duration_ms (0 or less: 2000); each returns -1.0 on failure.
 * velkor_run_all runs the three and returns 0, or -1. */
VELKOR_API double velkor_ping(const char *host, int port, int count) VELKOR_NOEXCEPT;
VELKOR_API double velkor_download(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT;
VELKOR_API double velkor_upload(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT;
VELKOR_API int velkor_run_all(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT;

/* Internet test against a web server offering "empty" and "garbage" under
 * base_url: latency and jitter, then 3 s of download and 3 s of upload.
 * Returns 0, or -1; the figures arrive in the snapshot and through the
 * progress callback. */
VELKOR_API int velkor_internet_run(const char *base_url) VELKOR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_H */
