/*
 * Turns the text of a web configuration into a web_config, or into one message about the first
 * fault met. read_web_config() loads the file and works out its folder; parse_web_config() gets a
 * tree from parse_yaml() and has config_of() walk it, with tls_of() and headers_of() taking the
 * larger sections. The helpers are given a node with its dotted name, such as
 * tls_server_config.min_version, and call refuse() when it does not fit. What refuse() throws ends
 * at parse_web_config(), so a half-filled result is dropped. The tables are constant and the code
 * keeps no state between calls.
 */
#include "http/web_config.h"

#include <cctype>
#include <stdexcept>

#include "config_file.h"
#include "http/yaml.h"

namespace velkor::monitor {

namespace {

// Carries a message from refuse() to the catch in parse_web_config(). It does not derive from
// std::exception, so a handler for that type would miss it.
struct fault {
  std::string why;
};

// Being noreturn, it lets boolean() and version_named() end on a call to it without a return
// value, and lets a check stand as a plain if with no else.
[[noreturn]] void refuse(const std::string &why) { throw fault{why}; }

// The names are matched exactly, case included. tls_of() spells them out again in its error
// message, so a change here needs one there.
const std::pair<const char *, client_auth> kClientAuth[] = {
    {"NoClientCert", client_auth::none},
    {"RequestClientCert", client_auth::request},
    {"RequireAnyClientCert", client_auth::require_any},
    {"VerifyClientCertIfGiven", client_auth::verify_if_given},
    {"RequireAndVerifyClientCert", client_auth::require_and_verify},
};

// The numbers rise with the version, which lets tls_of() compare min_version and max_version as
// plain integers.
const std::pair<const char *, int> kVersions[] = {
    {"TLS10", 0x0301}, {"TLS11", 0x0302}, {"TLS12", 0x0303}, {"TLS13", 0x0304}};

// Go's names of the suites it offers for TLS 1.2 and below, OpenSSL's
// names of the same, and whether velkor offers it when the file names
// none: forward secrecy (ECDHE) and AEAD only. TLS 1.3's suites are not
// configurable, in Go as here.
struct cipher_suite {
  const char *go;
  const char *openssl;
  // Decides only what default_cipher_suites() returns; a file may still name a suite marked false.
  bool by_default;
};
// The order of the rows marked true is the order default_cipher_suites() returns them in, so
// moving a row changes that list.
const cipher_suite kCipherSuites[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", true},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", true},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", true},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", false},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", false},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", false},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", false},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", false},
};

// The response headers the exporters let a file set, and the values they
// take where they check them.
const char *const kHeaders[] = {"Content-Security-Policy", "X-Frame-Options",
                                "X-Content-Type-Options", "X-XSS-Protection",
                                "Strict-Transport-Security"};

// Keys of the format that velkor does not support, with why.
const std::pair<const char *, const char *> kUnsupported[] = {
    {"cert", "give the certificate as cert_file"},
    {"key", "give the key as key_file"},
    {"client_ca", "give the client CA as client_ca_file"},
    {"client_allowed_sans", "client certificates are checked against client_ca_file only"},
    {"curve_preferences", "OpenSSL's curves are used"},
    {"rate_limit", "the monitor bounds connections per client address instead"},
};

std::string path_in(const std::string &folder, const std::string &name) {
  // An empty name stays empty: tls_of() tests for that to find a missing file, and joining the
  // folder to it would hide the gap. With folder "/etc/velkor", "server.crt" becomes
  // "/etc/velkor/server.crt", while "/srv/server.crt" is kept as it is.
  if (name.empty() || name.front() == '/' || folder.empty()) return name;
  return folder + "/" + name;
}

std::string where(const std::string &section, const std::string &key) {
  return section.empty() ? key : section + "." + key;
}

// The reference points into the node, so it is good only as long as the tree lives. An empty value
// passes here; what it means is left to the caller.
const std::string &scalar(const yaml_node &n, const std::string &key) {
  if (n.kind != yaml_node::scalar) refuse(key + " takes one value");
  return n.text;
}

bool boolean(const yaml_node &n, const std::string &key) {
  const std::string &v = scalar(n, key);
  if (v == "true") return true;
  if (v == "false") return false;
  refuse(key + " takes true or false, not '" + v + "'");
}

std::vector<std::string> list(const yaml_node &n, const std::string &key) {
  // A key with nothing after it arrives as an empty scalar and counts as an empty list. For
  // cipher_suites that leaves the setting empty, which stands for the defaults.
  if (n.kind == yaml_node::scalar && n.text.empty()) return {};
  if (n.kind != yaml_node::sequence) refuse(key + " takes a list");
  std::vector<std::string> out;
  for (const yaml_node &item : n.items) out.push_back(scalar(item, key));
  return out;
}

// Refuses a member not in known, naming it, and why when velkor leaves it out.
void only_known(const yaml_node &section, const std::string &name,
                std::initializer_list<std::string_view> known) {
  if (section.kind != yaml_node::mapping) {
    // A section with no keys below it is an empty scalar, not a mapping, and passes as one that
    // sets nothing.
    if (section.kind == yaml_node::scalar && section.text.empty()) return;
    refuse(name + " takes its keys indented below it");
  }
  for (const auto &[key, value] : section.members) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || k == key;
    if (ok) continue;
    // This table only picks the wording: a key found in it is refused just as an unknown one is.
    // It is searched for whichever section is being checked.
    for (const auto &[unsupported, why] : kUnsupported) {
      if (key == unsupported) refuse(where(name, key) + " is not supported: " + why);
    }
    refuse(where(name, key) + " is not a key velkor knows");
  }
}

int version_named(const std::string &v, const std::string &key) {
  for (const auto &[name, number] : kVersions) {
    if (v == name) return number;
  }
  refuse(key + " takes TLS10, TLS11, TLS12 or TLS13, not '" + v + "'");
}

tls_settings tls_of(const yaml_node &s, const std::string &folder) {
  const std::string name = "tls_server_config";
  // Checked before the keys are read, so that a misspelt cert_file is reported by its own name and
  // not as a missing one.
  only_known(s, name, {"cert_file", "key_file", "client_auth_type", "client_ca_file",
                       "min_version", "max_version", "cipher_suites",
                       "prefer_server_cipher_suites"});
  tls_settings t;
  // An absent key and a key with an empty value both give an empty string. The optional settings
  // below then keep the defaults of tls_settings.
  auto text_of = [&](const char *key) -> std::string {
    const yaml_node *n = s.find(key);
    return n ? scalar(*n, where(name, key)) : std::string();
  };
  t.cert_file = path_in(folder, text_of("cert_file"));
  t.key_file = path_in(folder, text_of("key_file"));
  if (t.cert_file.empty() || t.key_file.empty()) {
    refuse(name + " needs cert_file and key_file");
  }
  if (const std::string a = text_of("client_auth_type"); !a.empty()) {
    bool found = false;
    for (const auto &[n, policy] : kClientAuth) {
      if (a == n) {
        t.client = policy;
        found = true;
      }
    }
    if (!found) {
      refuse(where(name, "client_auth_type") + " takes NoClientCert, RequestClientCert, "
             "RequireAnyClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert, not '" +
             a + "'");
    }
  }
  t.client_ca_file = path_in(folder, text_of("client_ca_file"));
  // Only these two policies check a certificate against a CA, so only they insist on
  // client_ca_file. request and require_any are accepted with or without one.
  const bool verifies =
      t.client == client_auth::verify_if_given || t.client == client_auth::require_and_verify;
  if (verifies && t.client_ca_file.empty()) {
    refuse(where(name, "client_auth_type") + " verifies client certificates: it needs client_ca_file");
  }
  if (!t.client_ca_file.empty() && t.client == client_auth::none) {
    refuse(where(name, "client_ca_file") + " is given, and client_auth_type asks for no "
           "certificate: set it to RequireAndVerifyClientCert");
  }
  if (const std::string v = text_of("min_version"); !v.empty()) {
    t.min_version = version_named(v, where(name, "min_version"));
  }
  if (const std::string v = text_of("max_version"); !v.empty()) {
    t.max_version = version_named(v, where(name, "max_version"));
  }
  // Compared after both are read, since either may still be its default. A file with max_version
  // TLS11 alone is refused: the default minimum 0x0303 is above 0x0302.
  if (t.min_version > t.max_version) refuse(name + ": min_version is above max_version");
  if (const yaml_node *n = s.find("cipher_suites")) {
    for (const std::string &suite : list(*n, where(name, "cipher_suites"))) {
      const char *openssl = nullptr;
      for (const cipher_suite &c : kCipherSuites) {
        if (suite == c.go) openssl = c.openssl;
      }
      // One unknown name refuses the whole configuration; dropping it quietly would leave a
      // shorter list than the file asks for.
      if (!openssl) {
        refuse(where(name, "cipher_suites") + ": '" + suite + "' is not a suite for TLS 1.2 " +
               "or below that velkor offers (TLS 1.3's are not configurable)");
      }
      t.cipher_suites.emplace_back(openssl);
    }
  }
  if (const yaml_node *n = s.find("prefer_server_cipher_suites")) {
    t.prefer_server_cipher_suites = boolean(*n, where(name, "prefer_server_cipher_suites"));
  }
  return t;
}

void headers_of(const yaml_node &h, web_config &c) {
  const std::string name = "http_server_config.headers";
  if (h.kind == yaml_node::scalar && h.text.empty()) return;
  if (h.kind != yaml_node::mapping) refuse(name + " takes header names indented below it");
  for (const auto &[header, value] : h.members) {
    bool known = false;
    for (const char *k : kHeaders) known = known || header == k;
    if (!known) refuse(name + ": '" + header + "' is not a header velkor lets the file set");
    const std::string &v = scalar(value, where(name, header));
    // A CR or LF in a value would end the header line and let the rest be read as further headers
    // or as the body.
    if (v.find_first_of("\r\n") != std::string::npos) refuse(where(name, header) + " holds a line break");
    if (header == "X-Frame-Options" && !v.empty() && v != "deny" && v != "sameorigin") {
      refuse(where(name, header) + " takes deny or sameorigin, not '" + v + "'");
    }
    if (header == "X-Content-Type-Options" && !v.empty() && v != "nosniff") {
      refuse(where(name, header) + " takes nosniff, not '" + v + "'");
    }
    // A header with an empty value passes the checks above but is not added, so the file then sets
    // nothing for it.
    if (!v.empty()) c.headers.emplace_back(header, v);
  }
}

web_config config_of(const yaml_node &root, const std::string &folder) {
  web_config c;
  only_known(root, "", {"tls_server_config", "basic_auth_users", "http_server_config"});
  if (const yaml_node *tls = root.find("tls_server_config")) {
    // An empty section leaves c.tls unset, the same as no section. Once it holds a key, tls_of()
    // requires both the certificate and the key file.
    if (!(tls->kind == yaml_node::scalar && tls->text.empty())) c.tls = tls_of(*tls, folder);
  }
  if (const yaml_node *users = root.find("basic_auth_users");
      users && !(users->kind == yaml_node::scalar && users->text.empty())) {
    if (users->kind != yaml_node::mapping) refuse("basic_auth_users takes name: hash pairs");
    for (const auto &[user, hash] : users->members) {
      const std::string &h = scalar(hash, "basic_auth_users." + user);
      // Basic credentials are split at the first ':'. A user "a:b" with password "pw" would send
      // "a:b:pw", which reads as user "a" with password "b:pw", so that login could not match.
      if (user.find(':') != std::string::npos) {
        refuse("basic_auth_users: the user name '" + user + "' holds a ':'");
      }
      // The message names the user and leaves out the value, so a plain password written here by
      // mistake is not repeated in it.
      if (!is_bcrypt_hash(h)) {
        refuse("basic_auth_users." + user + " is not a bcrypt hash (htpasswd -nBC 10 \"\" makes one)");
      }
      c.basic_auth_users[user] = h;
    }
  }
  if (const yaml_node *server = root.find("http_server_config")) {
    only_known(*server, "http_server_config", {"headers", "http2"});
    if (const yaml_node *http2 = server->find("http2")) {
      boolean(*http2, "http_server_config.http2");  // served as HTTP/1.1 either way
    }
    if (const yaml_node *headers = server->find("headers")) headers_of(*headers, c);
  }
  return c;
}

}  // namespace

std::vector<std::string> default_cipher_suites() {
  std::vector<std::string> out;
  for (const cipher_suite &c : kCipherSuites) {
    if (c.by_default) out.emplace_back(c.openssl);
  }
  return out;
}

// Checks the form alone, not that a password exists for the hash. The length comes first, since
// the fixed positions read after it rely on it: 7 characters of prefix such as "$2y$10$" and 53
// after them make 60.
bool is_bcrypt_hash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(h[4])) ||
      !std::isdigit(static_cast<unsigned char>(h[5]))) {
    return false;
  }
  // The two digits as a number: '1' and '0' give 10. "03" and "32" are both digits, yet fall
  // outside the range and are refused.
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char ch : h.substr(7)) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '/') return false;
  }
  return true;
}

std::optional<web_config> parse_web_config(std::string_view text, const std::string &folder,
                                           std::string *why) {
  // On a syntax error the message is the one parse_yaml() was given why to fill; faults in the
  // meaning of the keys are written in the catch below. why must point to a string.
  std::optional<yaml_node> root = parse_yaml(text, why);
  if (!root) return std::nullopt;
  try {
    return config_of(*root, folder);
  } catch (const fault &f) {
    *why = f.why;
    return std::nullopt;
  }
}

web_config read_web_config(const std::string &path) {
  // a path that cannot be read never means "no TLS, no users"
  const std::string text = common::read_config_file(path, "the web configuration");
  const std::size_t slash = path.rfind('/');
  // "conf/web.yml" gives "conf", so its file names are taken from there. A bare "web.yml" gives an
  // empty folder, and path_in() then leaves relative names to the working directory.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string why;
  std::optional<web_config> c = parse_web_config(text, folder, &why);
  if (!c) throw std::runtime_error(path + ": " + why);
  return *c;
}

}  // namespace velkor::monitor
