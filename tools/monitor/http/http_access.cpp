#include "http/http_access.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velkor::monitor {

namespace {

// At most this many logins are remembered; then the memory starts again.
constexpr std::size_t kMostRemembered = 256;

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guessed secret was right.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

bool same_word_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Standard base64, padding required; nullopt for anything else.
std::optional<std::string> base64_decoded(std::string_view s) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = sextet(c)) < 0) {
        return std::nullopt;
      }
    }
    unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

struct credentials {
  enum { none, bearer, basic, malformed, other } scheme = none;
  std::string user;
  std::string secret;  // the token, or the password
};

credentials credentials_of(std::string_view authorization) {
  credentials c;
  if (authorization.empty()) return c;
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) {
    c.scheme = credentials::malformed;
    return c;
  }
  std::string_view scheme = authorization.substr(0, space);
  std::string_view rest = authorization.substr(space);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (same_word_any_case(scheme, "Bearer")) {
    c.scheme = credentials::bearer;
    c.secret = std::string(rest);
    return c;
  }
  if (!same_word_any_case(scheme, "Basic")) {
    c.scheme = credentials::other;
    return c;
  }
  std::optional<std::string> pair = base64_decoded(rest);
  const std::size_t colon = pair ? pair->find(':') : std::string::npos;
  if (colon == std::string::npos) {
    c.scheme = credentials::malformed;
    return c;
  }
  c.scheme = credentials::basic;
  c.user = pair->substr(0, colon);
  c.secret = pair->substr(colon + 1);
  return c;
}

}  // namespace

bool bcrypt_matches(const std::string &password, const std::string &hash) {
  // crypt_data is tens of KiB: on the heap, not a worker's stack
  auto data = std::make_unique<crypt_data>();
  const char *out = crypt_r(password.c_str(), hash.c_str(), data.get());
  return out && out[0] != '*' && same_secret(out, hash);
}

namespace {

// A hash of the dearest cost among users, of a password no one knows: a
// name that is not in the file is checked against it, so that a wrong
// password costs the same for a name that exists and one that does not.
std::string stand_in_hash(const std::map<std::string, std::string> &users) {
  int cost = 0;
  for (const auto &[name, hash] : users) {
    // "$2y$10$...": the cost is the two digits after the third '$'
    if (hash.size() > 6 && std::isdigit(static_cast<unsigned char>(hash[4])) &&
        std::isdigit(static_cast<unsigned char>(hash[5]))) {
      cost = std::max(cost, (hash[4] - '0') * 10 + (hash[5] - '0'));
    }
  }
  if (cost == 0) return {};
  unsigned char random[16];
  RAND_bytes(random, sizeof random);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                        reinterpret_cast<const char *>(random), sizeof random, salt, sizeof salt)) {
    return {};
  }
  auto data = std::make_unique<crypt_data>();
  const char *out = crypt_r("velkor: no such user", salt, data.get());
  return out && out[0] != '*' ? std::string(out) : std::string();
}

}  // namespace

http_access::http_access(std::string token, std::map<std::string, std::string> users)
    : token_(std::move(token)), users_(std::move(users)), stand_in_(stand_in_hash(users_)) {}

// A copy starts with an empty memory of the logins that passed.
http_access::http_access(const http_access &other)
    : token_(other.token_), users_(other.users_), stand_in_(other.stand_in_) {}

http_access &http_access::operator=(const http_access &other) {
  if (this != &other) {
    token_ = other.token_;
    users_ = other.users_;
    stand_in_ = other.stand_in_;
    std::lock_guard lock(mutex_);
    passed_.clear();
  }
  return *this;
}

std::string http_access::digest_of(const std::string &user, const std::string &password) const {
  const std::string material = user + '\0' + password + '\0' + users_.at(user);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(material.data(), material.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char *>(out), n);
}

http_access::verdict http_access::check(std::string_view authorization, std::string *why) const {
  if (open()) return verdict::allowed;
  const credentials c = credentials_of(authorization);
  switch (c.scheme) {
    case credentials::none: *why = "no credentials"; return verdict::refused;
    case credentials::malformed: *why = "malformed credentials"; return verdict::refused;
    case credentials::other: *why = "an authorization scheme other than Bearer and Basic"; return verdict::refused;
    case credentials::bearer:
      if (!token_.empty() && same_secret(c.secret, token_)) return verdict::allowed;
      *why = token_.empty() ? "a bearer token, and none is taken" : "a wrong token";
      return verdict::refused;
    case credentials::basic: break;
  }
  // a browser's login with the token as its password, whatever the name
  if (!token_.empty() && same_secret(c.secret, token_)) return verdict::allowed;
  if (users_.empty()) {
    *why = "a wrong token";
    return verdict::refused;
  }
  // crypt() reads a password up to its first NUL: "secret\0anything" would
  // pass for "secret". A password is compared whole, so such a one is none.
  if (c.secret.find('\0') != std::string::npos || c.user.find('\0') != std::string::npos) {
    *why = "a user name or password holding a NUL byte";
    return verdict::refused;
  }
  if (users_.count(c.user)) {
    std::lock_guard lock(mutex_);
    if (passed_.count(digest_of(c.user, c.secret))) return verdict::allowed;
  }
  // a name not in the file is checked too, against a stand-in: the time a
  // refusal takes must not tell which names exist
  return verdict::needs_hash;
}

bool http_access::check_hash(std::string_view authorization, std::string *why) {
  if (const verdict v = check(authorization, why); v != verdict::needs_hash) {
    return v == verdict::allowed;
  }
  const credentials c = credentials_of(authorization);
  auto user = users_.find(c.user);
  if (user == users_.end()) {
    bcrypt_matches(c.secret, stand_in_);  // for its time alone
    *why = "no user '" + c.user + "'";
    return false;
  }
  if (bcrypt_matches(c.secret, user->second)) {
    std::lock_guard lock(mutex_);
    if (passed_.size() >= kMostRemembered) passed_.clear();
    passed_.insert(digest_of(c.user, c.secret));
    return true;
  }
  *why = "a wrong password for '" + c.user + "'";
  return false;
}

std::string http_access::asked() const {
  if (users_.empty()) return "a token is needed: as a bearer token, or as the password of any user";
  if (token_.empty()) return "a user name and password are needed";
  return "a user name and password are needed, or the token (as a bearer token)";
}

bool authorized(std::string_view authorization, const std::string &token) {
  std::string why;
  return http_access(token, {}).check(authorization, &why) == http_access::verdict::allowed;
}

}  // namespace velkor::monitor
