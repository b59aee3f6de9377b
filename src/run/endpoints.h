// A measurement's first look at a web server before an internet run: does
// the base URL offer the test's endpoints, and does a proxy carry the
// traffic? It asks libcurl as the run will use it, environment and all.
#ifndef VELKOR_RUN_ENDPOINTS_H
#define VELKOR_RUN_ENDPOINTS_H

#include <functional>
#include <optional>
#include <string>

#include "core/byte_meter.h"

namespace velkor::run {

struct endpoint_check {
  // Empty when the endpoints answer as the test needs; otherwise names the
  // URL and the cause.
  std::string error;
  int code = 0;  // the error's: VELKOR_E_NOT_SERVER, VELKOR_E_TLS...
  // The proxy libcurl takes from the environment for this URL, without any
  // credentials, and the variable it came from; empty when it goes direct.
  std::string proxy;
  std::string proxy_variable;
  // The address its requests reached (the server's, or the proxy's), as
  // libcurl names it; empty when none connected.
  std::string server_ip;
  // Set when cancelled() said so before the check ended.
  bool interrupted = false;
  // With timed_requests: the median of that many GETs of BASE/empty on the
  // check's own connection, request to answer, once the check passed.
  std::optional<double> ping_ms;
};

// One GET of BASE/empty, one short GET of BASE/garbage and one POST of a
// 64 KiB body to BASE/empty, sent the way the run sends them. cancelled()
// is asked while they run.
// meter, when given, counts the bytes of the check's connection.
endpoint_check check_endpoints(const std::string &base, const std::function<bool()> &cancelled,
                               int family = 0, int timed_requests = 0,
                               const core::byte_meter *meter = nullptr);

// Whether BASE/empty answers a GET at the transport level within 2 s, as
// the run sends it (whatever the status).
bool server_answers(const std::string &base, int family = 0);

}  // namespace velkor::run

#endif  // VELKOR_RUN_ENDPOINTS_H
