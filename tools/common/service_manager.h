// Telling the service manager how the process stands, as systemd's notify
// protocol has it: one datagram of "READY=1" or "STOPPING=1" to the
// socket $NOTIFY_SOCKET names (a path, or "@name" in the abstract
// namespace). Without $NOTIFY_SOCKET nothing is sent; it is no error not
// to run under one.
#ifndef VELKOR_TOOLS_COMMON_SERVICE_MANAGER_H
#define VELKOR_TOOLS_COMMON_SERVICE_MANAGER_H

#include <optional>
#include <string>

namespace velkor::common {

// nullopt when it was told or there is none to tell; else why it could not
// be told (for the log: the service manager then waits for its time-out).
std::optional<std::string> tell_service_manager(const std::string &state);

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_SERVICE_MANAGER_H
