// The files a host's configuration names (a web configuration, a
// certificate, a key, a CA, a token) are read through one door: opened
// without blocking, so that a FIFO or a device never holds the caller; a
// regular file only, after links; and no more than a bound, so that
// /dev/zero or a runaway file cannot take the memory. A leaf.
#ifndef VELKOR_TOOLS_COMMON_CONFIG_FILE_H
#define VELKOR_TOOLS_COMMON_CONFIG_FILE_H

#include <cstddef>
#include <string>

namespace velkor::common {

// Larger than any certificate chain or configuration a host is given.
inline constexpr std::size_t kMostConfigFileBytes = 4 * 1024 * 1024;

// The whole of path. Throws std::runtime_error "cannot read WHAT PATH:
// REASON", the reason the system's ("No such file or directory"), or "is a
// directory", "is not a regular file", "is larger than 4 MiB".
std::string read_config_file(const std::string &path, const std::string &what,
                             std::size_t most = kMostConfigFileBytes);

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_CONFIG_FILE_H
