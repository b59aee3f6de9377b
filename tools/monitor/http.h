// The monitor's HTTP side: a read-only server (GET and HEAD) on
// libmicrohttpd, owned by one object. It turns each request into a call of
// the handler and the handler's answer into a response carrying the same
// security headers every time.
#ifndef VELKOR_MONITOR_HTTP_H
#define VELKOR_MONITOR_HTTP_H

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

struct MHD_Daemon;

namespace velkor::monitor {

struct http_request {
  std::string path;
  std::map<std::string, std::string> query;
};

struct http_response {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
};

struct http_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class http_server {
 public:
  using handler = std::function<http_response(const http_request &)>;

  // Listens on address ("127.0.0.1", "0.0.0.0", "::1"...) and port (0: any
  // free one). A non-empty token makes every request need
  // "Authorization: Bearer TOKEN". Throws http_error.
  http_server(const std::string &address, int port, std::string token, handler h);
  ~http_server();
  http_server(const http_server &) = delete;
  http_server &operator=(const http_server &) = delete;

  int port() const { return port_; }

 private:
  struct daemon_stopper {
    void operator()(MHD_Daemon *d) const;
  };
  std::string token_;
  handler handler_;
  std::unique_ptr<MHD_Daemon, daemon_stopper> daemon_;
  int port_ = 0;

  friend struct http_glue;
};

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_HTTP_H
