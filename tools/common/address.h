// Where a peer or a listener is, as a user writes it: one port parser and
// one HOST[:PORT] parser for the whole tool. A leaf: it includes nothing
// of the project's.
#ifndef VELKOR_TOOLS_COMMON_ADDRESS_H
#define VELKOR_TOOLS_COMMON_ADDRESS_H

#include <optional>
#include <string>
#include <string_view>

namespace velkor::common {

// A decimal port from lowest (1, or 0 for "any free port") to 65535.
std::optional<int> parse_port(std::string_view text, int lowest = 1);

struct host_port {
  std::string host;  // without the brackets of an IPv6 address
  int port = 0;
};

enum class address_fault { none, no_host, bad_port, no_port };

struct parsed_address {
  host_port where;
  address_fault fault = address_fault::none;
};

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; an IPv6 address without
// brackets is a host with no port. Without a port, default_port is taken,
// or the fault is no_port when there is none (default_port < 0).
parsed_address parse_host_port(std::string_view text, int default_port, int lowest_port = 1);

// HOST:PORT as written back: "[::1]:9737" for an IPv6 address.
std::string host_port_text(const std::string &host, int port);

// Unsets the proxy variables libcurl reads, so that this process's runs
// go direct.
void forget_proxy_environment();

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_ADDRESS_H
