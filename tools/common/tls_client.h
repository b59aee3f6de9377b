// How the hosts' own HTTPS requests (to an Alertmanager, a webhook, a
// monitor's API) check the server and show themselves: a CA file in place
// of the system's store, and a client certificate with its key.
#ifndef VELKOR_TOOLS_COMMON_TLS_CLIENT_H
#define VELKOR_TOOLS_COMMON_TLS_CLIENT_H

#include <string>

#include <curl/curl.h>

namespace velkor::host {

struct tls_client {
  std::string ca_file;    // empty: the system's store
  std::string cert_file;  // empty: none shown
  std::string key_file;   // empty with a certificate: the key is in its file

  // Throws std::runtime_error for a file that cannot be read, or a key
  // without its certificate, before any request is made.
  void check() const;
  // Sets the request's CA and client certificate; nothing for an empty one.
  void apply(CURL *request) const;
};

}  // namespace velkor::host

#endif  // VELKOR_TOOLS_COMMON_TLS_CLIENT_H
