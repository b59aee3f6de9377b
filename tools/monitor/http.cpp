#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <microhttpd.h>

namespace velkor::monitor {

namespace {

constexpr unsigned kConnectionLimit = 64;
constexpr unsigned kConnectionTimeoutSeconds = 10;
constexpr std::size_t kConnectionMemory = 32 * 1024;  // bounds a request's head

struct response_destroyer {
  void operator()(MHD_Response *r) const { MHD_destroy_response(r); }
};
using response_ptr = std::unique_ptr<MHD_Response, response_destroyer>;

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guessed token was right.
bool same_secret(const std::string &a, const std::string &b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// Every response is built here, so none goes out without these headers.
MHD_Result send(MHD_Connection *c, const http_response &r) {
  response_ptr response(MHD_create_response_from_buffer(
      r.body.size(), const_cast<char *>(r.body.data()), MHD_RESPMEM_MUST_COPY));
  if (!response) return MHD_NO;
  MHD_Response *p = response.get();
  MHD_add_response_header(p, "Content-Type", r.type.c_str());
  MHD_add_response_header(p, "Content-Security-Policy",
                          "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
  MHD_add_response_header(p, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(p, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(p, "Cache-Control", "no-store");
  if (r.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(p, "Allow", "GET, HEAD");
  if (r.status == MHD_HTTP_UNAUTHORIZED) MHD_add_response_header(p, "WWW-Authenticate", "Bearer");
  return MHD_queue_response(c, static_cast<unsigned>(r.status), p);
}

MHD_Result collect_argument(void *cls, MHD_ValueKind, const char *key, const char *value) {
  (*static_cast<std::map<std::string, std::string> *>(cls))[key] = value ? value : "";
  return MHD_YES;
}

http_response plain(int status, const char *text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

}  // namespace

struct http_glue {
  static MHD_Result access(void *cls, MHD_Connection *c, const char *url, const char *method,
                           const char *, const char *, std::size_t *, void **) {
    auto *self = static_cast<http_server *>(cls);
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
      return send(c, plain(MHD_HTTP_METHOD_NOT_ALLOWED, "read-only: GET and HEAD only"));
    }
    if (!self->token_.empty()) {
      const char *given = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
      if (!given || !same_secret(given, "Bearer " + self->token_)) {
        return send(c, plain(MHD_HTTP_UNAUTHORIZED, "a bearer token is needed"));
      }
    }
    http_request request;
    request.path = url;
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_argument, &request.query);
    try {
      return send(c, self->handler_(request));
    } catch (const std::exception &e) {
      return send(c, plain(MHD_HTTP_INTERNAL_SERVER_ERROR, e.what()));
    }
  }
};

void http_server::daemon_stopper::operator()(MHD_Daemon *d) const { MHD_stop_daemon(d); }

http_server::http_server(const std::string &address, int port, std::string token, handler h)
    : token_(std::move(token)), handler_(std::move(h)) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  sockaddr *addr = nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    addr = reinterpret_cast<sockaddr *>(&v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr = reinterpret_cast<sockaddr *>(&v6);
    flags |= MHD_USE_IPv6;
  } else {
    throw http_error("--listen takes a numeric address, not '" + address + "'");
  }
  daemon_.reset(MHD_start_daemon(
      flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &http_glue::access, this,
      MHD_OPTION_SOCK_ADDR, addr, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_END));
  if (!daemon_) {
    throw http_error("cannot listen on " + address + ":" + std::to_string(port) +
                     " (in use, or not an address of this machine)");
  }
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_.get(), MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : port;
}

http_server::~http_server() = default;

}  // namespace velkor::monitor
