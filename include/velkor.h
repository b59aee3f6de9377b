/* velkor: network performance measurement for the application that loads it.
 *
 * Every function may be called from any thread. Tests run on the calling
 * thread and block it; velkor_cancel() stops them from another thread.
 * Failures return -1 (or -1.0) and leave a message for velkor_last_error()
 * and a code for velkor_last_error_code(). Results are kept in one record,
 * rendered as JSON by velkor_result_json(); velkor_measure() runs a whole
 * test, checks and verdicts included, and velkor_measure_json() gives its
 * result.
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

/* Lifecycle. velkor_init() resets the result record and the calling
 * thread's last error and always returns 0; the test entry points call it
 * themselves when needed. velkor_cleanup() cancels the tests under way and
 * waits for them, stops the LAN server, waits for its connections to end
 * and releases libcurl's global state. */
VELKOR_API int velkor_init(void) VELKOR_NOEXCEPT;
VELKOR_API void velkor_cleanup(void) VELKOR_NOEXCEPT;
VELKOR_API const char *velkor_version(void) VELKOR_NOEXCEPT;

/* Registers the progress callback of velkor_internet_run(); NULL
 * unregisters. velkor_measure() takes its own callback instead. */
VELKOR_API void velkor_set_tick(velkor_tick_cb cb) VELKOR_NOEXCEPT;

/* Asks the running test to stop at its next check. */
VELKOR_API void velkor_cancel(void) VELKOR_NOEXCEPT;

/* The text of the calling thread's most recent failure ("" when none since
 * its last reset), as errno is kept: a call on another thread neither sets
 * nor clears it. The pointer belongs to the calling thread and stays valid
 * for its life. */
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
 * velkor_run_all runs the three and returns 0, or -1. Each writes the
 * process-wide record. velkor_measure() with options.host covers them,
 * its server checked and its figures judged: options.only "ping",
 * "download" or "upload" for one of them alone. */
VELKOR_API double velkor_ping(const char *host, int port, int count) VELKOR_NOEXCEPT;
VELKOR_API double velkor_download(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT;
VELKOR_API double velkor_upload(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT;
VELKOR_API int velkor_run_all(const char *host, int port, int duration_ms) VELKOR_NOEXCEPT;

/* Internet test against a web server offering "empty" and "garbage" under
 * base_url: latency and jitter, then 3 s of download and 3 s of upload.
 * Returns 0, or -1; the figures arrive in the snapshot and through the
 * progress callback. velkor_measure() with options.url covers it, the
 * endpoints checked first and the figures judged. */
VELKOR_API int velkor_internet_run(const char *base_url) VELKOR_NOEXCEPT;

/* ---- Error codes -------------------------------------------------------
 * Every failure leaves a code beside its text; the codes keep their numbers
 * from one release to the next, and a new one is only ever added. */
enum velkor_error_code {
  VELKOR_OK = 0,
  VELKOR_E_INVALID = 1,      /* an argument or option the call cannot take */
  VELKOR_E_CANCELLED = 2,    /* velkor_cancel() stopped it */
  VELKOR_E_RESOLVE = 3,      /* the server's name does not resolve */
  VELKOR_E_CONNECT = 4,      /* the connection was refused, or could not be made */
  VELKOR_E_TLS = 5,          /* the TLS handshake failed: a certificate that does not verify */
  VELKOR_E_NOT_SERVER = 6,   /* it answered, but not as the test's server */
  VELKOR_E_SILENT = 7,       /* it took the connection and did not answer */
  VELKOR_E_STALLED = 8,      /* a transfer stopped: the server stopped answering */
  VELKOR_E_ENDED_EARLY = 9,  /* the server ended a transfer before its time */
  VELKOR_E_NO_DATA = 10,     /* a transfer moved no data */
  VELKOR_E_TRANSFER = 11,    /* a transfer failed otherwise: the connection broke */
  VELKOR_E_PORT_IN_USE = 12, /* the LAN server's port is taken */
  VELKOR_E_PERMISSION = 13,  /* the LAN server's port needs privileges */
  VELKOR_E_SYSTEM = 14,      /* the system refused: no threads, no memory, no sockets */
  VELKOR_E_BUSY = 15         /* a measurement already runs in this process */
};

/* The code of the calling thread's failure that velkor_last_error() tells
 * of (VELKOR_OK when none), and the code's name ("VELKOR_E_STALLED"; ""
 * for an unknown one). */
VELKOR_API int velkor_last_error_code(void) VELKOR_NOEXCEPT;
VELKOR_API const char *velkor_error_name(int code) VELKOR_NOEXCEPT;

/* ---- One measurement ---------------------------------------------------
 * What a host needs to run a whole test the way the velkor command does:
 * the server checked first, the path left to drain, the test itself with
 * latency probed idle and under load beside it, and its figures checked
 * before they count (a transfer that stalled, ended early or moved nothing
 * is a failure, and no figure stands for what was not measured). */

/* Progress of a measurement: phase is a static string ("check", "quiet",
 * "ping", "download", "upload", "complete"), percent runs from 0 to 100
 * within the phase, value is the sample in ms for "ping", the rate so far
 * in Mbit/s for a transfer, 0 otherwise; user is the caller's pointer. It
 * runs on the thread that called velkor_measure(), while the measurement
 * goes on without it: events that pile up behind a slow callback are
 * merged into the latest. It may call velkor_cancel() and read
 * velkor_measure_json(); a second measurement from it fails with
 * VELKOR_E_BUSY. */
typedef void (*velkor_progress_cb)(const char *phase, int percent, double value, void *user);

/* What to measure. Members are only ever added at the end: size tells the
 * library which ones the caller knows, so a host built against an older
 * header keeps working. Fill it with velkor_options_init() and set what
 * differs; a number left at 0 means its default. */
typedef struct velkor_options {
  unsigned size;        /* sizeof(velkor_options) as the caller knows it */
  const char *url;      /* the internet test's base URL, or NULL */
  const char *host;     /* the LAN test's server, or NULL; one of the two */
  int port;             /* the LAN server's port */
  int duration_ms;      /* each LAN transfer (0: 2000) */
  int probes;           /* nonzero (the default): latency idle and under load */
  const char *only;     /* LAN: NULL for the whole test, "ping", "download" or
                           "upload" for that step alone (no probes) */
  int check;            /* nonzero (the default): the internet test's endpoints
                           are checked before anything is measured */
  int pings;            /* the LAN ping's attempts (0: 5) */
  const char *test;     /* NULL (or "speed") for the speed test the url or host
                           says; "responsiveness" for the IETF draft's test
                           against url (a base URL or its /.well-known/nq) */
  const char *directions; /* responsiveness: NULL (or "in turn") for the download
                           and then the upload, "download", "upload", or
                           "together" for both at once */
  int max_ms;           /* responsiveness: the bound on the whole test (0: the
                           draft's intervals, at most 40 s a direction) */
  const char *const *urls; /* the internet test against the nearest of several
                           base URLs, NULL-terminated (url NULL then): each is
                           checked and its idle latency taken, the lowest
                           measured */
  const char *family;   /* the internet test's addresses: NULL (or "any") for
                           the resolver's order, "4" for IPv4 only, "6" for
                           IPv6 only */
} velkor_options;

VELKOR_API void velkor_options_init(velkor_options *options) VELKOR_NOEXCEPT;

/* Runs one measurement; progress may be NULL. Returns 0 for a complete
 * run, -1 for one that failed or was cancelled; either way the result
 * holds what was measured, and the process-wide record is left alone.
 * Only one runs at a time in a process (another call fails with
 * VELKOR_E_BUSY); velkor_cancel() stops it, and so does velkor_cleanup(),
 * which waits for it. */
VELKOR_API int velkor_measure(const velkor_options *options, velkor_progress_cb progress,
                              void *user) VELKOR_NOEXCEPT;

/* The last measurement's result as one JSON object (see libvelkor(3));
 * "{}" before the first. Readable from any thread; the pointer belongs to
 * the calling thread and stays valid until its next call. */
VELKOR_API const char *velkor_measure_json(void) VELKOR_NOEXCEPT;

/* The checks a measurement starts with, on their own: whether base_url
 * offers the internet test's endpoints (answered, not an error page; a
 * POST read whole; a certificate that verifies), and whether host:port
 * answers as a LAN test server. 0, or -1 with the code and text. */
VELKOR_API int velkor_check_internet(const char *base_url) VELKOR_NOEXCEPT;
VELKOR_API int velkor_check_lan(const char *host, int port) VELKOR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_H */
