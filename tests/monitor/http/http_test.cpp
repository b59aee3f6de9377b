// The monitor's HTTP server on its own, in process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.h"

namespace {

using velkor::monitor::http_request;
using velkor::monitor::http_response;
using velkor::monitor::http_server;

// A client that has had one answer and keeps its connection, as a
// Prometheus between two scrapes does; -1 if it could not.
int answered_client(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::string got;
  char buffer[4096];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return fd;
}

// Stopping closes every session between two requests, each on its own
// strand and at once on another I/O thread: the server's hold on a session
// may then be its last, and the session's end takes the server's lock. The
// server held it meanwhile, waited on itself, and the monitor never exited
// on SIGTERM (one of 250 in a fleet). Many rounds, many clients each: the
// stop must be done within seconds every time.
TEST(HttpServer, StopsWithEveryClientBetweenTwoRequests) {
  auto ok = [](const http_request &) { return std::optional(http_response{200, "text/plain", "ok"}); };
  for (int round = 0; round < 30; ++round) {
    auto server = std::make_unique<http_server>(
        "127.0.0.1", 0, [](const http_request &) { return http_response{200, "text/plain", "ok"}; },
        ok);
    std::vector<int> clients;
    for (int i = 0; i < 150; ++i) {
      const int fd = answered_client(server->port());
      ASSERT_GE(fd, 0) << "round " << round << ", client " << i;
      clients.push_back(fd);
    }
    // stopped on a thread of its own, left behind if it hangs
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    std::thread([s = server.release(), done] {
      delete s;
      done->set_value();
    }).detach();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "round " << round << ": the server did not stop";
    for (int fd : clients) ::close(fd);
  }
}

}  // namespace
