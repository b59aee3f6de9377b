// The monitor's HTTP side: a small read-only HTTP/1.1 server (GET and
// HEAD) on Boost.Beast, over TLS when a web configuration asks, owned by
// one object. Its I/O runs on up to four threads, each connection on a
// strand of its own; the handler that reads the store runs on a small pool
// of workers, so that a quick answer (/metrics, the page's files) never
// waits behind a slow one; bcrypt's password checks have threads of their
// own, so that a flood of wrong passwords never holds up the others; the
// certificate is read again on a thread of its own, so that a reload never
// stalls serving. Every answer, its own refusals included, goes out with
// the same security headers. It holds out against careless and hostile
// clients: a request's head (with the TLS handshake before the first) must
// be complete within seconds of the connection, whatever trickles in
// meanwhile; heads, targets and query strings are bounded; connections are
// kept alive for a bounded number of requests; beyond loopback each client
// address has a bounded number of connections; each address has a bounded
// number of password checks waiting, taken in turn with other addresses';
// and an answer keeps no copy of its body once it is written.
#ifndef VELKOR_MONITOR_HTTP_H
#define VELKOR_MONITOR_HTTP_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_access.h"
#include "http/web_config.h"

namespace velkor::monitor {

struct http_request {
  std::string path;  // as sent, without the query
  std::map<std::string, std::string> query;
};

struct http_response {
  http_response() = default;
  http_response(int s, std::string t, std::string b)
      : status(s), type(std::move(t)), body(std::move(b)) {}

  http_response(int s, std::string t, std::shared_ptr<const std::string> b)
      : status(s), type(std::move(t)), shared_body(std::move(b)) {}

  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  // a body that lives on (a page's file), sent from where it is, never copied
  std::shared_ptr<const std::string> shared_body;
  std::string total_count;  // sent as X-Total-Count when not empty

  const std::string &text() const { return shared_body ? *shared_body : body; }
};

struct http_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The bounds the server holds every client to.
struct http_limits {
  std::chrono::milliseconds head_deadline{5000};  // first byte of a head to its end
  std::chrono::milliseconds keep_alive_idle{75000};  // between two requests
  std::chrono::milliseconds write_deadline{30000};
  std::size_t head_bytes = 32 * 1024;
  std::size_t target_bytes = 8 * 1024;
  std::size_t query_parameters = 64;
  int requests_per_connection = 100;
  // over TLS a handshake costs what a few hundred answers do: kept longer
  int requests_per_tls_connection = 1000;
  std::size_t connections = 1024;
  std::size_t connections_per_address = 32;  // only when listening beyond loopback
  std::size_t refused_body_bytes = 64 * 1024;  // read and dropped before a refusal closes
  std::size_t workers = 2;          // threads the handler runs on
  std::size_t waiting_requests = 256;  // for the workers, beyond which a request is told 503
  // bcrypt is slow by design: its checks have threads of their own, and a
  // queue per client address taken in turn, past which an address is told 429
  std::size_t password_checkers = 2;
  std::size_t password_checks_per_address = 16;
  std::chrono::milliseconds certificate_check{2000};  // how often the files are looked at
};

// What the server asks of its clients and tells them, besides the limits.
struct http_options {
  http_access access;                 // open unless it holds a token or users
  std::optional<tls_settings> tls;    // none: plain HTTP
  // sent with every answer in place of the server's own header of that name
  std::vector<std::pair<std::string, std::string>> headers;
  // a client refused (and why), a certificate read again or kept; called on
  // an I/O thread or the reloader's, at most a few lines a second
  std::function<void(const std::string &)> log;
  http_limits limits;
};

class http_server {
 public:
  // On a worker: any request.
  using handler = std::function<http_response(const http_request &)>;
  // On the I/O thread, first: the answers that need neither the store nor
  // much time; nullopt hands the request to the workers.
  using quick_handler = std::function<std::optional<http_response>(const http_request &)>;

  // Listens on address ("127.0.0.1", "0.0.0.0", "::1", or a name such as
  // "localhost": its first IPv4 address) and port (0: any free one).
  // Throws http_error, naming the cause (a certificate that cannot be
  // used among them).
  http_server(const std::string &address, int port, handler h, quick_handler quick,
              http_options options = {});
  ~http_server();
  http_server(const http_server &) = delete;
  http_server &operator=(const http_server &) = delete;

  int port() const;
  std::string address() const;  // as bound: "127.0.0.1", "::1"
  bool loopback() const;
  bool tls() const;

  // Reads the certificate, key and client CA again now, as it does when
  // they change: a pair that cannot be used keeps the old one, and is
  // logged. Any thread.
  void reload_certificate();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// The parts of the server's decisions that need no socket.

// "a=1&b=%20x" into its parameters, percent-decoded ('+' is a space); a
// later repeat of a name wins. nullopt, with *why, for a malformed escape
// or more than most parameters.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query,
                                                              std::size_t most, std::string *why);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_HTTP_H
