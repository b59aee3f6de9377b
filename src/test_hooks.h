// Test seams: internals of single units, declared here so that the tests
// can reach them. Only the unit that defines each and the tests include
// this; the library's units never call each other through it.
#ifndef VELKOR_TEST_HOOKS_H
#define VELKOR_TEST_HOOKS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velkor::detail {

// ---- LAN server (lan_server.cpp) ----------------------------------------------

extern std::atomic<int> g_server_running;
extern std::atomic<int> g_server_ready;

// The port the listener is bound to, or -1 when none listens: a server
// started on port 0 does not tell.
int server_bound_port();

// Workers serving a connection and not yet finished.
int live_server_workers();

// ---- LAN client (lan_client.cpp) ------------------------------------------------

// Opens a connected, blocking socket carrying the LAN socket settings, or
// returns -1 when the host cannot be reached within timeout_ms.
int connect_to_host(const char *host, int port, int timeout_ms);

// ---- Internet test (internet.cpp) -----------------------------------------------

constexpr std::size_t kBaseUrlSize = 256;

// Cuts the host's base URL to fit base and removes its trailing slashes.
void normalize_base_url(const char *url, char (&base)[kBaseUrlSize]);

// One upload transfer's body counters.
struct upload_stream {
  std::uint64_t sent;       // bytes of the current request handed to libcurl
  std::uint64_t body_size;  // size of every request body
  std::uint64_t total;      // bytes handed to libcurl over the whole phase
};

// libcurl's read callback of an upload transfer; userdata is its stream.
std::size_t curl_internet_up_cb(char *buffer, std::size_t size, std::size_t nitems,
                                void *userdata);

}  // namespace velkor::detail

#endif  // VELKOR_TEST_HOOKS_H
