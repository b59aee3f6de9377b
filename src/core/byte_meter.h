// What a call's connections moved each way, by the phase each closed in,
// as a metered link bills it: what TCP sent and received of payload,
// resends included (tcpi_bytes_sent, tcpi_bytes_received), and each
// segment's IP and TCP headers (52 bytes over IPv4, 72 over IPv6, with the
// timestamps option Linux sends).
#ifndef VELKOR_CORE_BYTE_METER_H
#define VELKOR_CORE_BYTE_METER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velkor::core {

struct moved_bytes {
  std::uint64_t sent = 0, received = 0;
};

// fd's bytes so far, as above; false when the kernel does not say.
bool wire_bytes(int fd, moved_bytes *out);

class byte_meter {
 public:
  // what closes from now on counts in phase (a static string)
  void set_phase(const char *phase) { phase_.store(phase); }
  // fd, about to close
  void count(int fd) const;
  // by phase, in the order first counted
  std::vector<std::pair<std::string, moved_bytes>> by_phase() const;

 private:
  std::atomic<const char *> phase_{"idle"};
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, moved_bytes>> phases_;
};

}  // namespace velkor::core

#endif  // VELKOR_CORE_BYTE_METER_H
