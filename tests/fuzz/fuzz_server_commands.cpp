// Random bytes on connections to a live LAN test server: 'P' first gets
// exactly "P", 'D' first gets a stream of 0x5A, anything else gets nothing;
// the server keeps serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "internal.h"
#include "test_hooks.h"

using namespace velkor::detail;
using velkor::fuzz::check;

namespace {

int server_port() {
  static int port = [] {
    if (velkor_start_server(0) != 0) std::abort();
    return server_bound_port();
  }();
  return port;
}

unique_fd connect_to_server() {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(server_port()));
  // libFuzzer's SIGALRM may interrupt a connect that waits (a full backlog
  // drops the SYN for a second): the handshake goes on, and is waited for
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  for (int waited = 0; rc != 0 && (errno == EINTR || errno == EALREADY) && waited < 100; ++waited) {
    pollfd ready{fd.get(), POLLOUT, 0};
    ::poll(&ready, 1, 100);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc != 0 && errno == EISCONN) rc = 0;
  }
  if (rc != 0) std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
  check(rc == 0, "the server keeps accepting");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 4096) return 0;
  unique_fd fd = connect_to_server();
  std::size_t sent = 0;
  // libFuzzer's -timeout runs a periodic SIGALRM: an interrupted call is
  // made again, not taken for the end of the exchange
  while (sent < size) {
    ssize_t n = ::send(fd.get(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);

  constexpr std::size_t kEnough = 3 * 65536;
  std::string got;
  char buf[65536];
  while (got.size() < kEnough) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  char first = size > 0 ? static_cast<char>(data[0]) : '\0';
  if (first == 'P') {
    check(got == "P", "a ping is answered with exactly P");
  } else if (first == 'D') {
    check(got.size() >= kEnough, "a download streams until the client closes");
    check(got.find_first_not_of('\x5A') == std::string::npos, "the stream is all 0x5A");
  } else {
    check(got.empty(), "anything else gets no reply");
  }
  // The exchange's worker frees its buffer as it ends. Waiting for that
  // keeps libFuzzer's leak check, which compares the allocations and frees
  // made during an input, from taking a worker still at work for a leak.
  fd.reset();
  for (int i = 0; i < 5000 && live_server_workers() > 0; ++i) ::usleep(1000);
  return 0;
}
