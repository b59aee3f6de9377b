// A LAN test server as the hosts see it on connections of their own:
// whether it answers the ping exchange, and if not, the cause in words, so
// that a refused run names what is wrong instead of the library's "No
// pings succeeded".
#ifndef VELKOR_TOOLS_COMMON_LAN_PEER_H
#define VELKOR_TOOLS_COMMON_LAN_PEER_H

#include <string>

namespace velkor::host {

// One ping exchange of the tool's own ('P' out, 'P' back; a connect of at
// most 4 s, a reply within 5 s). Empty when HOST:PORT answered as a velkor
// server; otherwise why not: "127.0.0.1:5999: connection refused", "cannot
// resolve nosuchhost.invalid", "the LAN test speaks IPv4 and ::1 is IPv6",
// "HOST:PORT accepted the connection but did not answer the ping"...
// *silent, when given, is set for that last: a port that takes connections
// and says nothing, which a velkor server that hangs does too.
std::string check_lan_peer(const std::string &host, int port, bool *silent = nullptr);

// Why velkor_start_server(port) failed, in words: the library says only
// "Server failed to bind or listen", so the port is tried here as the
// library binds it: "cannot start the LAN test server: port 5203 is in use".
std::string why_server_failed(int port);

}  // namespace velkor::host

#endif  // VELKOR_TOOLS_COMMON_LAN_PEER_H
