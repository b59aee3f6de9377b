// The LAN test client as values: a ping over new connections, a timed
// download or upload over one, each saying what it did (samples, bytes,
// seconds, whether a cancel cut it short, the fault that kept it from
// running). No record, tick slot or last error on the way: the entries
// that call these decide what to store and what to tell.
#ifndef VELKOR_CORE_LAN_H
#define VELKOR_CORE_LAN_H

#include <cstdint>
#include <optional>
#include <vector>

#include "core/call.h"

namespace velkor::core::lan {

constexpr int kDefaultPings = 5;
constexpr int kDefaultDurationMs = 2000;

// A connected, blocking socket carrying the LAN socket settings, or -1
// when host:port cannot be reached within timeout_ms. Only the first IPv4
// address is tried.
int connect_to_host(const char *host, int port, int timeout_ms);

struct ping_outcome {
  std::vector<double> samples_ms;  // the exchanges answered, in order
  bool cancelled = false;          // a cancel ended the attempts
  std::optional<double> mean_ms() const;
};

// count attempts, each a new connection and the 'P' exchange, timed from
// before the connect; 20 ms apart where a connection was made. Each
// answered one raises a "ping" event (percent of the attempts, the sample).
ping_outcome ping(const char *host, int port, int count, const call_context &c);

enum class direction { download, upload };

struct transfer_outcome {
  fault failure;           // no transfer at all: no connection, no command, no memory
  std::uint64_t bytes = 0;  // received; for the upload, what the server acknowledged
  double seconds = 0;      // from the first block to the end
  double mbps = 0;
  bool cancelled = false;  // a cancel ended it before its time
};

// One connection moving blocks for duration_ms, until the peer closes or
// a send or receive fails or times out. Raises an event about every 0.1 s
// (percent of the time, the rate so far, of acknowledged bytes for the
// upload).
transfer_outcome transfer(const char *host, int port, int duration_ms, direction d,
                          const call_context &c);

// The download leaves up to a queue's worth of data on its way when it
// ends; the upload's acknowledgements would wait behind it. So the upload
// waits, at most 3 s, until a ping exchange is as quick as ping_ms again.
void wait_for_drained_path(const char *host, int port, double ping_ms, const call_context &c);

}  // namespace velkor::core::lan

#endif  // VELKOR_CORE_LAN_H
