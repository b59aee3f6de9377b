#include "http.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <utility>  // before Boost 1.74's asio, which uses std::exchange unannounced

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velkor::monitor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guessed token was right.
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      int hi = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_query(std::string_view query,
                                                              std::size_t most, std::string *why) {
  std::map<std::string, std::string> out;
  std::size_t count = 0;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (++count > most) {
      *why = "at most " + std::to_string(most) + " query parameters are taken";
      return std::nullopt;
    }
    std::size_t eq = pair.find('=');
    auto name = percent_decoded(pair.substr(0, eq));
    auto value = percent_decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) {
      *why = "the query string has a malformed %-escape";
      return std::nullopt;
    }
    out[*name] = *value;
  }
  return out;
}

namespace {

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

}  // namespace

bool authorized(std::string_view authorization, const std::string &token) {
  std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view scheme = authorization.substr(0, space);
  std::string_view credentials = authorization.substr(space);
  while (!credentials.empty() && credentials.front() == ' ') credentials.remove_prefix(1);
  if (same_word_any_case(scheme, "Bearer")) return same_secret(credentials, token);
  if (!same_word_any_case(scheme, "Basic")) return false;
  // a browser's login: any user name, the token as the password
  std::optional<std::string> pair = base64_decoded(credentials);
  if (!pair) return false;
  std::size_t colon = pair->find(':');
  if (colon == std::string::npos) return false;
  return same_secret(std::string_view(*pair).substr(colon + 1), token);
}

namespace {

using response_type = bhttp::response<bhttp::string_body>;

http_response plain(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

// Every response is built here, so none goes out without these headers.
response_type build(const http_response &r, bool head_only, bool keep_alive, unsigned version) {
  response_type out{static_cast<bhttp::status>(r.status), version};
  out.set(bhttp::field::content_type, r.type);
  out.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
  out.set("X-Content-Type-Options", "nosniff");
  out.set("Referrer-Policy", "no-referrer");
  out.set(bhttp::field::cache_control, "no-store");
  if (!r.total_count.empty()) out.set("X-Total-Count", r.total_count);
  if (r.status == 405) out.set(bhttp::field::allow, "GET, HEAD");
  if (r.status == 401) {
    // scrapers send a bearer token; a browser asks its user for a password
    out.insert(bhttp::field::www_authenticate, "Bearer");
    out.insert(bhttp::field::www_authenticate, "Basic realm=\"velkor monitor\", charset=\"UTF-8\"");
  }
  out.keep_alive(keep_alive);
  // a HEAD is told the length of what a GET would get, and no body
  out.content_length(r.body.size());
  if (!head_only) out.body() = r.body;
  return out;
}

bool is_loopback(const asio::ip::address &a) {
  return a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                             asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
}

// Enough descriptors for the connection limit: the soft limit is often
// 1024, the hard one far more.
std::size_t descriptors_for(std::size_t wanted) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return 256;
  rlim_t need = static_cast<rlim_t>(wanted) + 256;
  if (l.rlim_cur < need) {
    l.rlim_cur = std::min(need, l.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
    getrlimit(RLIMIT_NOFILE, &l);
  }
  return l.rlim_cur > 512 ? static_cast<std::size_t>(l.rlim_cur - 256) : 256;
}

// A name such as "localhost": its first IPv4 address, else its first one.
asio::ip::address resolved(asio::io_context &io, const std::string &name) {
  error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(name, "", ec);
  if (ec || found.empty()) throw http_error("--listen: cannot resolve '" + name + "'");
  for (const auto &entry : found) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  return found.begin()->endpoint().address();
}

class session;

}  // namespace

struct http_server::impl {
  impl(std::string t, handler h, http_limits l)
      : token(std::move(t)), handle(std::move(h)), limits(l) {}

  // what the sessions share; touched on the server's thread only
  std::string token;
  handler handle;
  http_limits limits;
  bool limit_per_address = false;
  std::map<asio::ip::address, std::size_t> per_address;
  std::set<session *> sessions;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  int bound_port = 0;
  asio::ip::address bound_address;
  std::thread thread;

  void accept();
  void stop();
};

namespace {

class session : public std::enable_shared_from_this<session> {
 public:
  session(http_server::impl &server, tcp::socket socket, asio::ip::address peer)
      : server_(server), stream_(std::move(socket)), peer_(peer),
        buffer_(2 * server.limits.head_bytes + 8192) {  // the head's limit comes first
    server_.sessions.insert(this);
    ++server_.per_address[peer_];
  }
  ~session() {
    server_.sessions.erase(this);
    if (--server_.per_address[peer_] == 0) server_.per_address.erase(peer_);
  }

  // The first head is due a head's time after the connection came.
  void start() { read_head(); }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  const http_limits &limits() const { return server_.limits; }

  // Between two requests a client may take its time, until the first byte
  // of the next head; bytes already here (pipelined) start it at once.
  void await_next() {
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(limits().keep_alive_idle);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().head_bytes));
    // A body is never read, only refused, so any length is let past the head.
    // (Boost 1.74 compares a length with an empty limit as larger: none
    // would refuse every body as too long.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(limits().head_deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               self->on_head(ec);
                             });
  }

  void on_head(error_code ec) {
    if (ec == bhttp::error::header_limit) {
      // the request line alone did not fit, or the fields after it
      std::string_view seen(static_cast<const char *>(buffer_.data().data()), buffer_.size());
      bool line_too_long = seen.find("\r\n") == std::string_view::npos;
      return refuse(line_too_long ? plain(414, "the request target is too long")
                                  : plain(431, "the request's header fields are too large"));
    }
    // a complete head announcing a body: refused below, the body never read
    if (ec == bhttp::error::unexpected_body && parser_->is_header_done()) ec = {};
    if (ec == bhttp::error::bad_version) return refuse(plain(505, "HTTP/1.0 and HTTP/1.1 only"));
    if (ec) {
      // gone, or too slow to finish its head: nothing to answer
      const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (!malformed) return close();
      return refuse(plain(400, "malformed request"));
    }
    const auto &req = parser_->get();
    if (req.version() != 10 && req.version() != 11) {
      return refuse(plain(505, "HTTP/1.0 and HTTP/1.1 only"));
    }
    const bool head = req.method() == bhttp::verb::head;
    if (!head && req.method() != bhttp::verb::get) {
      return refuse(plain(405, "read-only: GET and HEAD only"));
    }
    if (parser_->chunked() || parser_->content_length().value_or(0) > 0) {
      return refuse(plain(400, "a GET or HEAD takes no body"));
    }
    std::string_view target(req.target().data(), req.target().size());
    if (target.size() > limits().target_bytes) return refuse(plain(414, "the request target is too long"));
    if (target.empty() || target.front() != '/') return refuse(plain(400, "malformed request target"));
    if (!server_.token.empty()) {
      auto given = req.find(bhttp::field::authorization);
      std::string_view value = given == req.end()
                                   ? std::string_view()
                                   : std::string_view(given->value().data(), given->value().size());
      if (!authorized(value, server_.token)) {
        return respond(plain(401, "a token is needed: as a bearer token, or as the password of any user"),
                       head);
      }
    }
    http_request request;
    std::size_t mark = target.find('?');
    request.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) {
      std::string why;
      auto query = parse_query(target.substr(mark + 1), limits().query_parameters, &why);
      if (!query) return refuse(plain(400, why));
      request.query = std::move(*query);
    }
    http_response response;
    try {
      response = server_.handle(request);
    } catch (const std::exception &e) {
      response = plain(500, e.what());
    }
    respond(response, head);
  }

  // A well-formed request's answer; the connection stays for the next
  // unless the client or the count of requests says otherwise.
  void respond(const http_response &r, bool head) {
    const auto &req = parser_->get();
    const bool keep = req.keep_alive() && ++served_ < limits().requests_per_connection;
    send(build(r, head, keep, req.version()), keep);
  }

  // An answer after which the connection ends. Whatever the client still
  // sends (a body, the rest of a head) is read and dropped up to a bound,
  // so that closing does not reset the connection before the answer is read.
  void refuse(const http_response &r) { send(build(r, false, false, 11), false); }

  void send(response_type response, bool keep) {
    response_ = std::move(response);
    stream_.expires_after(limits().write_deadline);
    bhttp::async_write(stream_, response_,
                       [self = shared_from_this(), keep](error_code ec, std::size_t) {
                         if (ec) return self->close();
                         if (keep) return self->await_next();
                         self->drain_and_close();
                       });
  }

  void drain_and_close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= self->limits().refused_body_bytes) {
                                return self->close();
                              }
                              self->drain();
                            });
  }

  http_server::impl &server_;
  beast::tcp_stream stream_;
  asio::ip::address peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  response_type response_;
  int served_ = 0;
  std::size_t drained_ = 0;
  char scratch_[8192];
};

}  // namespace

void http_server::impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // out of descriptors, say: try again shortly rather than spin
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    error_code peer_ec;
    asio::ip::address peer = socket.remote_endpoint(peer_ec).address();
    auto held = per_address.find(peer);
    const bool room = sessions.size() < limits.connections &&
                      (!limit_per_address || held == per_address.end() ||
                       held->second < limits.connections_per_address);
    // a connection beyond the limits is closed at once, unanswered
    if (!peer_ec && room) std::make_shared<session>(*this, std::move(socket), peer)->start();
    accept();
  });
}

void http_server::impl::stop() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  for (session *s : sessions) s->close();
}

http_server::http_server(const std::string &address, int port, std::string token, handler h,
                         http_limits limits)
    : impl_(std::make_unique<impl>(std::move(token), std::move(h), limits)) {
  error_code ec;
  asio::ip::address where = asio::ip::make_address(address, ec);
  if (ec) where = resolved(impl_->io, address);
  impl_->limits.connections = std::min(limits.connections, descriptors_for(limits.connections));
  impl_->limit_per_address = !is_loopback(where);
  tcp::endpoint endpoint(where, static_cast<unsigned short>(port));
  tcp::acceptor &a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(512, ec);
  if (ec) {
    std::string shown = where.is_v6() ? "[" + where.to_string() + "]" : where.to_string();
    std::string why = ec == asio::error::address_in_use          ? "the port is in use"
                      : ec == asio::error::access_denied         ? "a port below 1024 needs privileges"
                      : ec == boost::system::errc::address_not_available ? "not an address of this machine"
                                                                 : ec.message();
    throw http_error("cannot listen on " + shown + ":" + std::to_string(port) + ": " + why);
  }
  impl_->bound_port = a.local_endpoint().port();
  impl_->bound_address = where;
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

http_server::~http_server() {
  // the sessions end on the server's thread, which then runs out of work
  asio::post(impl_->io, [this] { impl_->stop(); });
  impl_->thread.join();
}

int http_server::port() const { return impl_->bound_port; }
std::string http_server::address() const { return impl_->bound_address.to_string(); }
bool http_server::loopback() const { return is_loopback(impl_->bound_address); }

}  // namespace velkor::monitor
