// A measurement's options as the library takes them, normalised once where
// the call enters: read as far as the caller's size says, a zero or unset
// member at its default, the base URL parsed before anything is sent.
#ifndef VELKOR_RUN_OPTIONS_H
#define VELKOR_RUN_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "run/measurement.h"
#include "run/responsiveness.h"
#include "velkor.h"

namespace velkor::run {

// For the LAN test: the whole of it, or one step alone.
enum class lan_step { all, ping, download, upload };

struct request {
  const char *test = nullptr;  // "internet", "lan" or "responsiveness"
  std::string url;             // the internet test's base URL, without its trailing slashes
  std::string host;            // the LAN test's server
  int port = 0;
  int duration_ms = 0;         // each LAN transfer
  int pings = 0;               // the LAN ping's attempts
  bool probes = true;
  bool check = true;
  lan_step only = lan_step::all;
  rpm_directions directions = rpm_directions::in_turn;  // responsiveness
  int max_ms = 0;                                      // responsiveness: 0 for the draft's
  std::vector<std::string> candidates;  // internet: the base URLs to choose from, when several
  int family = 0;                       // internet: 4, 6, or 0 for either
};

// The request options make, or nullopt with *refusal: the measurement
// refused, VELKOR_E_INVALID and why (options with no size, neither or both
// of a URL and a host, a URL the test cannot take, a port out of range).
std::optional<request> read_request(const velkor_options &options, measurement *refusal);

}  // namespace velkor::run

#endif  // VELKOR_RUN_OPTIONS_H
