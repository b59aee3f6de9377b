// The internet test's client as values: ten timed requests, three seconds
// of four parallel downloads and of two parallel uploads against a web
// server offering "empty" and "garbage" under a base URL, each saying what
// it did (samples, bytes, seconds, the last moment its bytes grew, the
// fault that kept it from running). No record, tick slot or last error on
// the way: the entries that call these decide what to store and tell.
#ifndef VELKOR_CORE_INTERNET_H
#define VELKOR_CORE_INTERNET_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/call.h"
#include "velkor.hpp"

namespace velkor::core::internet {

// Each transfer phase runs this long.
constexpr double kPhaseSeconds = 3.0;
// The base URL is kept in this many bytes, its terminator included.
constexpr std::size_t kBaseUrlSize = kMaxBaseUrl + 1;

// Cuts the host's base URL to fit base and removes its trailing slashes,
// as velkor_internet_run() takes whatever it is given.
void normalize_base_url(const char *url, char (&base)[kBaseUrlSize]);

// The base URL as a measurement takes it, before anything is sent:
// velkor::base_url()'s rule, then libcurl's own reading of it (a host, a
// port from 1 to 65535, brackets that close). nullopt, with *why
// (VELKOR_E_INVALID), for one it cannot take.
std::optional<std::string> parse_base_url(const std::string &text, fault *why);

// What a failed request's libcurl code says of the server, as a fault
// naming url. The handle tells how far the request got: a time-out before
// the name resolved is the name's, one before the connection was made the
// connection's, one after it a server that took it and said nothing.
fault fault_of(CURL *h, CURLcode rc, const std::string &url, const char *error_buffer);

// Settings every request of the test shares: only HTTP and HTTPS are ever
// spoken, over HTTP/1.1, and no signal is raised.
void set_common_options(CURL *h, int family = 0);

struct ping_outcome {
  fault failure;  // no sample: why
  bool cancelled = false;
  std::vector<double> samples_ms;  // the requests answered, in order
  double mean_ms = 0, jitter_ms = 0;
  double fastest_ms = 0;  // the path's round trip when idle, at most
};

// Ten requests for the empty resource on one handle, which keeps its
// connection between them where the server allows it; a "ping" event
// after each answered one (10 x its number, the sample). A sample is the
// request's round trip: a connection it had to make first (the first
// one's, or each one's where the server closes after an answer) is not
// timed in it.
ping_outcome ping(const std::string &base, const call_context &c);

struct phase_outcome {
  fault failure;  // the phase could not run
  bool cancelled = false;
  std::uint64_t bytes = 0;  // received; for the upload, what the server acknowledged
  double seconds = 0;       // the phase's length, its clean-up included
  double mbps = 0;
  // When the counted bytes last grew, in seconds into the phase; a phase
  // whose bytes stopped well before its end stopped being measured then.
  double last_growth_s = 0;
};

// Three seconds of four GETs of the garbage resource, each restarted as it
// ends; "download" events about every 0.1 s (percent of the phase, Mbit/s
// so far).
phase_outcome download(const std::string &base, const call_context &c);

// The same with two POSTs of 10 MiB bodies to the empty resource,
// counting what the server acknowledged.
phase_outcome upload(const std::string &base, const call_context &c);

// One TCP handshake with the server of url, or the proxy that carries the
// run, in ms; negative when none completed within timeout_ms. The
// connection is dropped once made: no request and no TLS handshake.
double handshake_ms(const std::string &url, int timeout_ms, int family = 0);

// The download leaves up to a queue's worth of data on its way when its
// connections close; the upload's acknowledgements would wait behind it,
// and a loss-based sender would ramp up at that round trip. So the upload
// waits, at most 3 s, until a handshake is as quick as the ping's fastest.
void wait_for_drained_path(const std::string &base, double fastest_ping_ms,
                           const call_context &c);

// One upload transfer's body counters, and libcurl's read callback that
// hands the body out in slices of one buffer (the body is never built).
struct upload_stream {
  std::uint64_t sent;       // bytes of the current request handed to libcurl
  std::uint64_t body_size;  // size of every request body
  std::uint64_t total;      // bytes handed to libcurl over the whole phase
};
std::size_t read_upload_body(char *buffer, std::size_t size, std::size_t nitems, void *stream);

}  // namespace velkor::core::internet

#endif  // VELKOR_CORE_INTERNET_H
