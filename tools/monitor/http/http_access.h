// Who may read the monitor's HTTP side: a bearer token, and the basic-auth
// users of a web configuration with their bcrypt hashes. A browser's
// login may also give the token as the password of any user name. Secrets
// are compared in constant time; a bcrypt check is slow by design (tens of
// ms at cost 10), so it is a step of its own that the server runs off its
// I/O thread, and a login that passed it is remembered by a digest, never
// by its password.
#ifndef VELKOR_MONITOR_HTTP_ACCESS_H
#define VELKOR_MONITOR_HTTP_ACCESS_H

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace velkor::monitor {

class http_access {
 public:
  http_access() = default;  // open: nothing is asked
  http_access(std::string token, std::map<std::string, std::string> users);
  http_access(const http_access &other);
  http_access &operator=(const http_access &other);

  bool open() const { return token_.empty() && users_.empty(); }
  // What a refused client is told it needs.
  std::string asked() const;

  enum class verdict { allowed, refused, needs_hash };
  // What an Authorization header's value is worth, where that is quick to
  // tell; refused with *why for the log ("no credentials", "a wrong
  // token", a NUL byte); needs_hash for a user's password not remembered,
  // which check_hash() decides: for a name not in the file too, which
  // costs a check against a stand-in hash as a known name's does.
  verdict check(std::string_view authorization, std::string *why) const;
  // The slow part: the password against the user's bcrypt hash. Any thread.
  bool check_hash(std::string_view authorization, std::string *why);

 private:
  std::string digest_of(const std::string &user, const std::string &password) const;

  std::string token_;
  std::map<std::string, std::string> users_;  // name: bcrypt hash
  std::string stand_in_;  // what a name not among users_ is checked against
  mutable std::mutex mutex_;
  std::set<std::string> passed_;  // digests of logins that passed check_hash()
};

// Whether an Authorization header carries the token: "Bearer TOKEN", or
// "Basic" with any user name and the token as the password; the schemes in
// any case, the token compared in constant time.
bool authorized(std::string_view authorization, const std::string &token);

// "$2y$..." checked through libcrypt's bcrypt: whether password hashes to it.
bool bcrypt_matches(const std::string &password, const std::string &hash);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_HTTP_ACCESS_H
