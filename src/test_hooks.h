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

}  // namespace velkor::detail

#endif  // VELKOR_TEST_HOOKS_H
