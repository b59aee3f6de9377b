// The LAN test server: a listener thread that accepts on all IPv4
// addresses, and one worker thread per connection serving one exchange,
// joined once it has finished or when the server stops.
#include <cerrno>
#include <list>
#include <memory>
#include <new>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>

#include "core/call.h"
#include "core/send_queue.h"
#include "internal.h"
#include "test_hooks.h"

namespace velkor::detail {

std::atomic<int> g_server_running{0};
std::atomic<int> g_server_ready{0};
// Why the listener could not open its socket: the errno of the step that
// failed, for the code the starter reports.
std::atomic<int> g_listener_errno{0};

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

// One accepted connection and the thread serving it. Workers are joined,
// never detached: once a stop has returned, no thread runs library code,
// so the host may unload the library.
struct worker {
  pthread_t thread{};
  // The connection; a stop shuts it down to wake a blocked call. The worker
  // sets it to -1 under the lock before closing, so a stop never meets a
  // descriptor number that was closed and reused.
  int sock = -1;
  std::atomic<bool> finished{false};
};
std::mutex g_workers_mutex;
std::list<worker> g_workers;  // a list: a worker keeps its address

constexpr int kBacklog = 64;
constexpr int kAcceptPollMs = 100;
constexpr int kReadyPolls = 200;
constexpr int kReadyPollMs = 10;
constexpr int kBackOffSteps = 10;
constexpr int kBackOffStepMs = 10;

bool server_running() { return g_server_running.load(std::memory_order_relaxed) != 0; }

std::unique_ptr<unsigned char[]> allocate_block() {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kBlockSize]);
}

// Offers the whole block on every call; a short send is not completed.
// What it leaves unsent follows the rate it delivers, every tenth of a
// second, so that the client's figure and what the link carried agree.
void stream_download(int sock) {
  constexpr double kFollowEvery = 0.1;
  auto block = allocate_block();
  if (!block) return;
  std::memset(block.get(), kDownloadFill, kBlockSize);
  core::bound_unsent(sock);
  auto stopped = [] { return !server_running(); };
  double followed = now_seconds();
  while (server_running()) {
    auto send_block = [&] { return ::send(sock, block.get(), kBlockSize, MSG_NOSIGNAL); };
    if (retry_interrupted(send_block, stopped) <= 0) break;
    if (const double now = now_seconds(); now - followed >= kFollowEvery) {
      followed = now;
      core::follow_delivery_rate(sock);
    }
  }
}

// The bytes are discarded in the kernel (MSG_TRUNC): copying them out only
// to throw them away took 40 % of the receiving side and held the upload
// back wherever that side is the slower one, as on loopback.
void drain_upload(int sock) {
  auto block = allocate_block();
  if (!block) return;
  auto stopped = [] { return !server_running(); };
  while (server_running()) {
    auto receive = [&] { return ::recv(sock, block.get(), kBlockSize, MSG_TRUNC); };
    if (retry_interrupted(receive, stopped) <= 0) break;
  }
}

// Serves one exchange; true when it was a download, whose socket is then
// closed abortively: what it has not sent is no one's to receive.
bool serve_exchange(int sock) {
  set_socket_tuning(sock);
  char command = 0;
  auto stopped = [] { return !server_running(); };
  if (retry_interrupted([&] { return ::recv(sock, &command, 1, 0); }, stopped) != 1) return false;
  switch (command) {
    case 'P': {
      const char reply = 'P';
      retry_interrupted([&] { return ::send(sock, &reply, 1, MSG_NOSIGNAL); }, stopped);
      return false;
    }
    case 'D': stream_download(sock); return true;
    case 'U': drain_upload(sock); return false;
    default: return false;
  }
}

void *worker_entry(void *arg) {
  auto *self = static_cast<worker *>(arg);
  const bool downloaded = serve_exchange(self->sock);
  int sock;
  {
    std::lock_guard lock(g_workers_mutex);
    sock = std::exchange(self->sock, -1);
  }
  if (downloaded) {
    core::abort_load(sock);
  } else {
    connection(unique_fd(sock)).end();
  }
  // the last thing it does: whoever joins it may free the entry
  self->finished.store(true, std::memory_order_release);
  return nullptr;
}

// The thread argument carries the integer itself, so nothing is
// allocated that a failed start would have to give back.
void *int_arg(int v) { return reinterpret_cast<void *>(static_cast<std::intptr_t>(v)); }
int int_of(void *arg) { return static_cast<int>(reinterpret_cast<std::intptr_t>(arg)); }


void start_worker(unique_fd conn) {
  std::lock_guard lock(g_workers_mutex);
  worker &w = g_workers.emplace_back();
  w.sock = conn.get();
  if (pthread_create(&w.thread, nullptr, worker_entry, &w) != 0) {
    // no worker: the connection never reached an exchange, so it is only
    // closed (by conn's destructor)
    g_workers.pop_back();
    return;
  }
  conn.release();
}

// Joins the workers that have finished, so their stacks do not pile up
// while the server runs.
void reap_finished_workers() {
  std::list<worker> done;
  {
    std::lock_guard lock(g_workers_mutex);
    for (auto it = g_workers.begin(); it != g_workers.end();) {
      auto next = std::next(it);
      if (it->finished.load(std::memory_order_acquire)) done.splice(done.end(), g_workers, it);
      it = next;
    }
  }
  for (worker &w : done) pthread_join(w.thread, nullptr);
}

// Wakes every worker by shutting its connection down, then joins them all.
// Called once the listener has ended, so no worker is added meanwhile.
void end_all_workers() {
  std::list<worker> all;
  {
    std::lock_guard lock(g_workers_mutex);
    for (worker &w : g_workers) {
      if (w.sock >= 0) ::shutdown(w.sock, SHUT_RDWR);
    }
    // splicing keeps every entry where its worker points
    all.splice(all.end(), g_workers);
  }
  for (worker &w : all) pthread_join(w.thread, nullptr);
}

unique_fd open_listener(int port) {
  unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    g_listener_errno.store(errno, std::memory_order_relaxed);
    return sock;
  }
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), kBacklog) != 0) {
    g_listener_errno.store(errno, std::memory_order_relaxed);
    sock.reset();
  }
  return sock;
}

// Failures of accept that last until something else frees resources: the
// pending connection stays queued and poll keeps reporting it.
bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Waits out a shortage of descriptors or memory in short steps, so that
// a stop is still noticed at once.
void back_off() {
  for (int i = 0; i < kBackOffSteps && server_running(); ++i) sleep_ms(kBackOffStepMs);
}

void accept_until_stopped(int listener) {
  while (server_running()) {
    pollfd pfd{listener, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kAcceptPollMs);
    reap_finished_workers();
    if (!server_running()) break;
    if (ready <= 0 || !(pfd.revents & POLLIN)) continue;
    unique_fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) {
      start_worker(std::move(conn));
    } else if (out_of_resources(errno)) {
      back_off();
    }
  }
}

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

void *listener_entry(void *arg) { return server_listener_thread(int_of(arg)); }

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
  end_all_workers();
  g_server_ready.store(0, std::memory_order_relaxed);
}

bool wait_for_listener() {
  for (int i = 0; i < kReadyPolls; ++i) {
    if (g_server_ready.load(std::memory_order_relaxed) || !server_running()) break;
    sleep_ms(kReadyPollMs);
  }
  return g_server_ready.load(std::memory_order_relaxed) != 0;
}

// The listener's errno as a code: a port another socket holds, or one
// below 1024 without the privilege to bind it.
int bind_failure_code() {
  switch (g_listener_errno.load(std::memory_order_relaxed)) {
    case EADDRINUSE: return VELKOR_E_PORT_IN_USE;
    case EACCES:
    case EPERM: return VELKOR_E_PERMISSION;
    default: return VELKOR_E_SYSTEM;
  }
}

}  // namespace

core::fault start_server(int port) {
  std::lock_guard control(g_server_control_mutex);
  if (server_running()) return {};
  g_server_ready.store(0, std::memory_order_relaxed);
  g_listener_errno.store(0, std::memory_order_relaxed);
  g_server_running.store(1, std::memory_order_relaxed);
  if (pthread_create(&g_server_thread, nullptr, listener_entry, int_arg(port)) != 0) {
    g_server_running.store(0, std::memory_order_relaxed);
    return {VELKOR_E_SYSTEM, "Failed to create server listener thread"};
  }
  g_server_thread_started = true;
  if (wait_for_listener()) return {};
  tear_down_server();
  return {bind_failure_code(), "Server failed to bind or listen"};
}

void stop_server() {
  std::lock_guard control(g_server_control_mutex);
  if (!server_running()) return;
  tear_down_server();
}

int server_bound_port() {
  std::lock_guard lock(g_server_sock_mutex);
  if (g_server_sock < 0) return -1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(g_server_sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

int live_server_workers() {
  std::lock_guard lock(g_workers_mutex);
  int n = 0;
  for (const worker &w : g_workers) n += w.finished.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

void set_socket_tuning(int sock) {
  int one = 1;
  int buf = 512 * 1024;
  timeval timeout{kSocketTimeoutSeconds, 0};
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
    const velkor::core::fault f = start_server(port);
    if (!f) return 0;
    set_last_error(f.code, "%s", f.text.c_str());
    return -1;
  } catch (...) {
    return report_internal_error();
  }
}

VELKOR_API void velkor_stop_server(void) VELKOR_NOEXCEPT {
  try {
    stop_server();
  } catch (...) {
  }
}

}  // extern "C"
