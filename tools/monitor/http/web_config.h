// The monitor's web configuration: the file Prometheus' exporters take
// with --web.config.file (TLS with client certificates, bcrypt basic-auth
// users, response headers), so that one written for them works here for
// the keys velkor supports. A key velkor does not support, or does not
// know, is an error that names it; nothing is silently ignored.
//
//   tls_server_config:
//     cert_file: server.crt
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: ca.crt
//     min_version: TLS12
//   basic_auth_users:
//     prometheus: $2y$10$...
//   http_server_config:
//     headers:
//       Strict-Transport-Security: max-age=31536000
#ifndef VELKOR_MONITOR_WEB_CONFIG_H
#define VELKOR_MONITOR_WEB_CONFIG_H

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::monitor {

// As Go's crypto/tls names its policies.
enum class client_auth {
  none,                  // NoClientCert
  request,               // RequestClientCert: asked for, not checked
  require_any,           // RequireAnyClientCert: required, not checked
  verify_if_given,       // VerifyClientCertIfGiven
  require_and_verify,    // RequireAndVerifyClientCert
};

struct tls_settings {
  std::string cert_file;  // as written; relative to the configuration file's folder
  std::string key_file;
  client_auth client = client_auth::none;
  std::string client_ca_file;  // empty: none
  int min_version = 0x0303;    // TLS 1.2, as the protocol numbers it
  int max_version = 0x0304;    // TLS 1.3
  // for TLS 1.2 and below, in OpenSSL's names and in the order given;
  // empty: default_cipher_suites()
  std::vector<std::string> cipher_suites;
  bool prefer_server_cipher_suites = true;
};

struct web_config {
  std::optional<tls_settings> tls;
  std::map<std::string, std::string> basic_auth_users;  // name: its bcrypt hash
  // each sent with every response, in place of the monitor's own of that name
  std::vector<std::pair<std::string, std::string>> headers;
};

// The file's text; nullopt with *why naming the key or line at fault.
// Relative file names are taken from folder.
std::optional<web_config> parse_web_config(std::string_view text, const std::string &folder,
                                           std::string *why);
// The file at path; throws std::runtime_error naming it and the fault.
web_config read_web_config(const std::string &path);

// What TLS 1.2 offers when cipher_suites names none, in OpenSSL's names:
// the ECDHE suites with AES-GCM or ChaCha20-Poly1305, so that every
// session has forward secrecy.
std::vector<std::string> default_cipher_suites();

// Whether hash is one bcrypt makes: "$2a$", "$2b$" or "$2y$", a cost of 4
// to 31, and 53 characters of salt and digest.
bool is_bcrypt_hash(std::string_view hash);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_WEB_CONFIG_H
