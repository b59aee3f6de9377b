// The LAN test server: a listener thread that accepts on all IPv4
// addresses, and one detached worker per connection serving one exchange.
#include <cerrno>
#include <memory>
#include <new>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>

#include "internal.h"

namespace velkor::detail {

std::atomic<int> g_server_running{0};
std::atomic<int> g_server_ready{0};

namespace {

// The listener owns the listening socket and alone closes it; a stopping
// thread only shuts it down to wake the listener. The lock keeps the two
// from meeting on a descriptor number that was closed and reused.
std::mutex g_server_sock_mutex;
int g_server_sock = -1;

// A plain handle, not a std::thread: a host that exits with the server
// still running must not meet std::terminate in a static destructor.
pthread_t g_server_thread;
bool g_server_thread_started = false;
// Serialises starting and stopping, which both touch g_server_thread.
std::mutex g_server_control_mutex;
// Workers still running; each decrements as its very last step.
std::atomic<int> g_live_workers{0};

constexpr int kBacklog = 64;
constexpr int kAcceptPollMs = 100;
constexpr int kReadyPolls = 200;
constexpr int kReadyPollMs = 10;

bool server_running() { return g_server_running.load(std::memory_order_relaxed) != 0; }

std::unique_ptr<unsigned char[]> allocate_block() {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kBlockSize]);
}

// Offers the whole block on every call; a short send is not completed.
void stream_download(int sock) {
  auto block = allocate_block();
  if (!block) return;
  std::memset(block.get(), kDownloadFill, kBlockSize);
  while (server_running()) {
    if (::send(sock, block.get(), kBlockSize, MSG_NOSIGNAL) <= 0) break;
  }
}

void drain_upload(int sock) {
  auto block = allocate_block();
  if (!block) return;
  while (server_running()) {
    if (::recv(sock, block.get(), kBlockSize, 0) <= 0) break;
  }
}

void serve_connection(connection conn) {
  set_socket_tuning(conn.get());
  char command = 0;
  if (::recv(conn.get(), &command, 1, 0) != 1) return;
  switch (command) {
    case 'P': {
      const char reply = 'P';
      ::send(conn.get(), &reply, 1, MSG_NOSIGNAL);
      break;
    }
    case 'D': stream_download(conn.get()); break;
    case 'U': drain_upload(conn.get()); break;
    default: break;
  }
}

}  // namespace

void *server_worker_thread(int sock) {
  serve_connection(connection(unique_fd(sock)));
  g_live_workers.fetch_sub(1, std::memory_order_release);
  return nullptr;
}

namespace {

// The thread argument carries the integer itself, so nothing is
// allocated that a failed start would have to give back.
void *int_arg(int v) { return reinterpret_cast<void *>(static_cast<std::intptr_t>(v)); }
int int_of(void *arg) { return static_cast<int>(reinterpret_cast<std::intptr_t>(arg)); }

void *worker_entry(void *arg) { return server_worker_thread(int_of(arg)); }
void *listener_entry(void *arg) { return server_listener_thread(int_of(arg)); }

void start_worker(unique_fd conn) {
  g_live_workers.fetch_add(1, std::memory_order_relaxed);
  pthread_t worker;
  if (pthread_create(&worker, nullptr, worker_entry, int_arg(conn.get())) != 0) {
    // no worker: the connection never reached an exchange, so it is only
    // closed (by conn's destructor)
    g_live_workers.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  conn.release();
  pthread_detach(worker);
}

unique_fd open_listener(int port) {
  unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return sock;
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), kBacklog) != 0) {
    sock.reset();
  }
  return sock;
}

void accept_until_stopped(int listener) {
  while (server_running()) {
    pollfd pfd{listener, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kAcceptPollMs);
    if (!server_running()) break;
    if (ready <= 0 || !(pfd.revents & POLLIN)) continue;
    unique_fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) start_worker(std::move(conn));
  }
}

}  // namespace

void *server_listener_thread(int port) {
  unique_fd listener = open_listener(port);
  if (!listener) {
    g_server_running.store(0, std::memory_order_relaxed);
    return nullptr;
  }
  {
    std::lock_guard lock(g_server_sock_mutex);
    g_server_sock = listener.get();
  }
  g_server_ready.store(1, std::memory_order_relaxed);
  accept_until_stopped(listener.get());
  std::lock_guard lock(g_server_sock_mutex);
  g_server_sock = -1;
  listener.reset();
  return nullptr;
}

namespace {

// Stops a server whose start has begun; the caller holds
// g_server_control_mutex. Used by a stop and by a start that failed.
void tear_down_server() {
  g_server_running.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(g_server_sock_mutex);
    if (g_server_sock >= 0) ::shutdown(g_server_sock, SHUT_RDWR);
  }
  if (g_server_thread_started) {
    pthread_join(g_server_thread, nullptr);
    g_server_thread_started = false;
  }
  g_server_ready.store(0, std::memory_order_relaxed);
}

bool wait_for_listener() {
  for (int i = 0; i < kReadyPolls; ++i) {
    if (g_server_ready.load(std::memory_order_relaxed) || !server_running()) break;
    sleep_ms(kReadyPollMs);
  }
  return g_server_ready.load(std::memory_order_relaxed) != 0;
}

int start_server(int port) {
  std::lock_guard control(g_server_control_mutex);
  if (server_running()) return 0;
  g_server_ready.store(0, std::memory_order_relaxed);
  g_server_running.store(1, std::memory_order_relaxed);
  if (pthread_create(&g_server_thread, nullptr, listener_entry, int_arg(port)) != 0) {
    g_server_running.store(0, std::memory_order_relaxed);
    set_last_error("Failed to create server listener thread");
    return -1;
  }
  g_server_thread_started = true;
  if (wait_for_listener()) return 0;
  tear_down_server();
  set_last_error("Server failed to bind or listen");
  return -1;
}

void stop_server() {
  std::lock_guard control(g_server_control_mutex);
  if (!server_running()) return;
  tear_down_server();
}

}  // namespace

int server_bound_port() {
  std::lock_guard lock(g_server_sock_mutex);
  if (g_server_sock < 0) return -1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(g_server_sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

int live_server_workers() { return g_live_workers.load(std::memory_order_acquire); }

void stop_server_and_wait_for_workers() {
  stop_server();
  // Workers notice the stop between two sends or receives, and a blocked
  // call returns within its 5-second time-out.
  while (live_server_workers() > 0) sleep_ms(5);
}

void set_socket_tuning(int sock) {
  int one = 1;
  int buf = 512 * 1024;
  timeval timeout{5, 0};
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace velkor::detail

using namespace velkor::detail;

extern "C" {

VELKOR_API int velkor_start_server(int port) VELKOR_NOEXCEPT {
  try {
    ensure_initialized();
    return start_server(port);
  } catch (...) {
    return -1;
  }
}

VELKOR_API void velkor_stop_server(void) VELKOR_NOEXCEPT {
  try {
    stop_server();
  } catch (...) {
  }
}

}  // extern "C"
