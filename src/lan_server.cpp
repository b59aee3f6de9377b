// The LAN test server.
#include "internal.h"

namespace velkor::detail {

// Nothing runs yet; the server joins here when it exists.
void stop_server_and_wait_for_workers() {}

}  // namespace velkor::detail
