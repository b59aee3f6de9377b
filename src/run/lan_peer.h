// A LAN test server as a measurement first sees it, on a connection of its
// own: whether it answers the ping exchange, and if not, the cause in
// words, so that a refused run names what is wrong instead of the LAN
// client's "No pings succeeded".
#ifndef VELKOR_RUN_LAN_PEER_H
#define VELKOR_RUN_LAN_PEER_H

#include <functional>
#include <string>

namespace velkor::run {

// One ping exchange ('P' out, 'P' back; a connect of at most 4 s, a reply
// within 5 s). Empty when HOST:PORT answered as a velkor server; otherwise
// why not: "127.0.0.1:5999: connection refused", "cannot resolve
// nosuchhost.invalid", "the LAN test speaks IPv4 and ::1 is IPv6",
// "HOST:PORT accepted the connection but did not answer the ping"...
// *code, when given, gets its code: VELKOR_E_SILENT for that last, a port
// that takes connections and says nothing, which a velkor server that
// hangs does too. cancelled(), when given, ends the waits:
// VELKOR_E_CANCELLED.
std::string check_lan_peer(const std::string &host, int port, int *code = nullptr,
                           const std::function<bool()> &cancelled = {});

// The IPv4 address the LAN test reaches host at, as inet_ntop writes it;
// "" when it has none.
std::string ipv4_of(const std::string &host);

// HOST:PORT as the texts write it: "[::1]:9737" for an IPv6 address.
std::string host_port_text(const std::string &host, int port);

}  // namespace velkor::run

#endif  // VELKOR_RUN_LAN_PEER_H
