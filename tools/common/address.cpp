#include "address.h"

#include <charconv>
#include <cstdlib>

namespace velkor::common {

std::optional<int> parse_port(std::string_view text, int lowest) {
  int port = -1;
  const char *end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || at != end || port < lowest || port > 65535) {
    return std::nullopt;
  }
  return port;
}

parsed_address parse_host_port(std::string_view text, int default_port, int lowest_port) {
  parsed_address out;
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {{}, address_fault::no_host};
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {{}, address_fault::no_host};
      port = rest.substr(1);
    }
  } else if (std::size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return {{}, address_fault::no_host};
  out.where.host = std::string(host);
  if (port) {
    std::optional<int> p = parse_port(*port, lowest_port);
    if (!p) return {out.where, address_fault::bad_port};
    out.where.port = *p;
  } else if (default_port < 0) {
    return {out.where, address_fault::no_port};
  } else {
    out.where.port = default_port;
  }
  return out;
}

std::string host_port_text(const std::string &host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void forget_proxy_environment() {
  for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
}

}  // namespace velkor::common
