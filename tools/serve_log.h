// A line for each client session of the LAN test server that `velkor serve`
// runs, a client's ping exchanges summed up in one. The library tells its host nothing of the clients it serves, so the
// sessions are heard of from the kernel's socket diagnostics instead: a
// notice as each connection to the port is destroyed (sock_diag's destroy
// group, which any process may read for its own network namespace), with
// the peer and the bytes each way, and a look at the port's connections
// every 100 ms for when each began.
#ifndef VELKOR_TOOLS_SERVE_LOG_H
#define VELKOR_TOOLS_SERVE_LOG_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velkor::tool {

class session_log {
 public:
  // Calls line with each finished session's text ("127.0.0.1:41234
  // download, 2500000000 bytes sent in 2.0 s") on a thread of its own.
  // Where the kernel offers no socket diagnostics it logs nothing.
  session_log(int port, std::function<void(const std::string &)> line);
  ~session_log();
  session_log(const session_log &) = delete;
  session_log &operator=(const session_log &) = delete;

  bool listening() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// What a session was, from the bytes the server sent and received: "ping",
// "download", "upload" or "no command".
std::string session_kind(unsigned long long sent, unsigned long long received);

// One client's run of ping exchanges (its check, its probes), as one line:
// "192.0.2.5 ping, 12 exchanges from 08:30:00.412 to 08:30:02.004 UTC".
std::string pings_text(const std::string &address, int count, std::int64_t first_ms,
                       std::int64_t last_ms);

}  // namespace velkor::tool

#endif  // VELKOR_TOOLS_SERVE_LOG_H
