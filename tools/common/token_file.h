// The bearer tokens the hosts read from files, so that a token never shows
// in a process list: the monitor's own (--token-file), the one history
// sends it, and the webhooks' (--webhook-token-file). One rule for all.
#ifndef VELKOR_TOOLS_COMMON_TOKEN_FILE_H
#define VELKOR_TOOLS_COMMON_TOKEN_FILE_H

#include <string>

namespace velkor::common {

// The first line of file, trailing spaces and CR left off; "" when file is
// "" (no token asked for). Throws std::runtime_error for a file it cannot
// read ("cannot read the token file F: why", as read_config_file() reads
// it) or one that holds no token ("the token file F is empty"): an empty
// token would ask for nothing, or send nothing, where a token was meant.
std::string token_in(const std::string &file);

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_TOKEN_FILE_H
