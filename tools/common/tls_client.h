// How the hosts' own HTTPS requests (to an Alertmanager, a webhook, a
// monitor's API) check the server and show themselves: a CA file in place
// of the system's store, and a client certificate with its key.
#ifndef VELKOR_TOOLS_COMMON_TLS_CLIENT_H
#define VELKOR_TOOLS_COMMON_TLS_CLIENT_H

#include <string>
#include <utility>

#include <curl/curl.h>

namespace velkor::common {

struct tls_client {
  tls_client() = default;
  tls_client(std::string ca, std::string cert, std::string key)
      : ca_file(std::move(ca)), cert_file(std::move(cert)), key_file(std::move(key)) {}

  std::string ca_file;    // empty: the system's store
  std::string cert_file;  // empty: none shown
  std::string key_file;   // empty with a certificate: the key is in its file

  // Reads the files, as every configured file is read (never blocking, a
  // regular file, bounded), before any request is made; libcurl is handed
  // their text and opens nothing. Throws std::runtime_error for a file that
  // cannot be read, or a key without its certificate.
  void load();
  // Sets the request's CA and client certificate; nothing for an empty one.
  void apply(CURL *request) const;

 private:
  std::string ca_, cert_, key_;  // the files' text, once loaded
};

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_TLS_CLIENT_H
