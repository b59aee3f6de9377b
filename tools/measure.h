// The tests as the tool and the monitor both run them, with the same
// rules for what counts as a result.
#ifndef VELKOR_TOOLS_MEASURE_H
#define VELKOR_TOOLS_MEASURE_H

#include <functional>
#include <optional>
#include <string>

#include "output.h"

namespace velkor::tool {

// The base URL as the library will use it: without its trailing slashes,
// and no longer than the library keeps. nullopt, with *why, for none.
std::optional<std::string> base_url(const std::string &url, std::string *why);

// Why an internet run's snapshot is no result: a download or upload that
// moved nothing. Empty when both moved data.
std::string zero_figure(const std::string &base, snapshot &s);

struct lan_outcome {
  std::string refused;  // the ping failed: not a velkor server, nothing more tried
  double ping_ms = -1;
  double download_mbps = -1;
  double upload_mbps = -1;
  failures failed;      // the transfers that failed or moved nothing
  bool stopped = false;
};

// Ping first: a velkor server always answers it, so a host that does not
// is not one and the transfers are not tried. Then each transfer on its
// own, so that each failure is told apart. before(step) hears of each
// step ("ping", "download", "upload") and returns false to stop there.
lan_outcome run_lan_tests(const std::string &host, int port, int duration_ms,
                          const std::function<bool(const char *step)> &before);

}  // namespace velkor::tool

#endif  // VELKOR_TOOLS_MEASURE_H
