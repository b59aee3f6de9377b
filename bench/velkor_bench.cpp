// The benchmark's own host: measurements that need to sit inside the
// process that runs the library (memory, cancellation latency) or that give
// a bare reference next to the library's figure (a TCP connect plus one
// byte). Output is one JSON object on stdout.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velkor.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double worst(const std::vector<double> &v) {
  return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

// The cancel figures of a series of runs, as one JSON object.
void print_cancel_figures(const std::vector<double> &down, const std::vector<double> &up) {
  std::printf("{\"download_cancel_ms\":%.3f,\"upload_cancel_ms\":%.3f,"
              "\"download_cancel_worst_ms\":%.3f,\"upload_cancel_worst_ms\":%.3f}\n",
              median(down), median(up), worst(down), worst(up));
}

long rss_kib(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Peak resident memory of a whole internet run over what the process held
// once the library was initialised.
int cmd_rss(const char *url) {
  velkor_init();
  long before = rss_kib("VmHWM:");
  int rc = velkor_internet_run(url);
  long peak = rss_kib("VmHWM:");
  std::printf("{\"rc\":%d,\"hwm_before_kib\":%ld,\"hwm_after_kib\":%ld,\"growth_kib\":%ld}\n", rc,
              before, peak, peak - before);
  return rc == 0 ? 0 : 1;
}

std::atomic<clock_type::time_point> g_cancelled_at;

// Time from velkor_cancel to the test's return, cancelled mid-transfer.
template <class F>
double cancel_latency(F run, double after_seconds) {
  std::thread canceller([after_seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(after_seconds));
    g_cancelled_at = clock_type::now();
    velkor_cancel();
  });
  run();
  auto returned = clock_type::now();
  canceller.join();
  return std::chrono::duration<double>(returned - g_cancelled_at.load()).count() * 1000.0;
}

int cmd_cancel_lan(const char *host, int port, int rounds) {
  std::vector<double> down, up;
  for (int i = 0; i < rounds; ++i) {
    down.push_back(cancel_latency([&] { velkor_download(host, port, 60000); }, 0.5));
    up.push_back(cancel_latency([&] { velkor_upload(host, port, 60000); }, 0.5));
  }
  print_cancel_figures(down, up);
  return 0;
}

// Cancels at a moment inside the download (1.5 s after the run began plus
// the ping phase) and inside the upload phase.
int cmd_cancel_internet(const char *url, int rounds) {
  std::vector<double> down, up;
  for (int i = 0; i < rounds; ++i) {
    down.push_back(cancel_latency([&] { velkor_internet_run(url); }, 1.5));
    up.push_back(cancel_latency([&] { velkor_internet_run(url); }, 4.5));
  }
  print_cancel_figures(down, up);
  return 0;
}

// A bare connect plus one-byte round trip, as the library's ping does it,
// with no library in between.
double bare_ping_ms(const char *host, int port) {
  auto t0 = clock_type::now();
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  std::string port_text = std::to_string(port);
  if (getaddrinfo(host, port_text.c_str(), &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double ms = -1;
  char reply = 0;
  if (connect(fd, found->ai_addr, found->ai_addrlen) == 0 && send(fd, "P", 1, MSG_NOSIGNAL) == 1 &&
      recv(fd, &reply, 1, 0) == 1 && reply == 'P') {
    ms = seconds_since(t0) * 1000.0;
  }
  freeaddrinfo(found);
  shutdown(fd, SHUT_RDWR);
  close(fd);
  return ms;
}

int cmd_latency(const char *host, int port, int rounds) {
  std::vector<double> lib, bare;
  for (int i = 0; i < rounds; ++i) {
    double a = velkor_ping(host, port, 1);
    double b = bare_ping_ms(host, port);
    if (a > 0) lib.push_back(a);
    if (b > 0) bare.push_back(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double ml = median(lib), mb = median(bare);
  std::printf("{\"velkor_ping_ms\":%.4f,\"bare_connect_rtt_ms\":%.4f,\"overhead_ms\":%.4f,"
              "\"samples\":%zu}\n", ml, mb, ml - mb, lib.size());
  return lib.empty() ? 1 : 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One LAN transfer with the CPU time it cost this process, start-up (the
// loader, libcurl's global initialisation) left out.
int cmd_transfer(const char *direction, const char *host, int port, int duration_ms) {
  velkor_init();
  bool download = std::strcmp(direction, "download") == 0;
  double cpu0 = cpu_seconds();
  double mbps = download ? velkor_download(host, port, duration_ms)
                         : velkor_upload(host, port, duration_ms);
  double cpu = cpu_seconds() - cpu0;
  std::printf("{\"mbps\":%.6f,\"cpu_s\":%.6f}\n", mbps, cpu);
  return mbps < 0 ? 1 : 0;
}

// The host's commands: name, operands, and what runs them on argv[2...].
struct bench_command {
  const char *name;
  const char *operands;
  int count;  // how many operands
  int (*run)(char **args);
};

const bench_command kCommands[] = {
    {"transfer", "download|upload HOST PORT MS", 4,
     [](char **a) { return cmd_transfer(a[0], a[1], std::atoi(a[2]), std::atoi(a[3])); }},
    {"rss", "URL", 1, [](char **a) { return cmd_rss(a[0]); }},
    {"cancel-lan", "HOST PORT ROUNDS", 3,
     [](char **a) { return cmd_cancel_lan(a[0], std::atoi(a[1]), std::atoi(a[2])); }},
    {"cancel-internet", "URL ROUNDS", 2,
     [](char **a) { return cmd_cancel_internet(a[0], std::atoi(a[1])); }},
    {"latency", "HOST PORT ROUNDS", 3,
     [](char **a) { return cmd_latency(a[0], std::atoi(a[1]), std::atoi(a[2])); }},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    for (const bench_command &c : kCommands) {
      if (std::strcmp(argv[1], c.name) == 0 && argc - 2 == c.count) return c.run(argv + 2);
    }
  }
  std::fprintf(stderr, "usage:\n");
  for (const bench_command &c : kCommands) {
    std::fprintf(stderr, "  velkor_bench %s %s\n", c.name, c.operands);
  }
  return 2;
}
