#include "http/http.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <set>
#include <thread>
#include <utility>  // before Boost 1.74's asio, which uses std::exchange unannounced

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "config_file.h"

namespace velkor::monitor {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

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

// A body is sent from where it lives: the response refers to it, and the
// session holds it until the write is done, then lets both go.
using response_type = bhttp::response<bhttp::span_body<const char>>;

http_response plain(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

// Every response is built here, so none goes out without these headers.
response_type build(const http_response &r, const std::string &body, bool head_only,
                    bool keep_alive, unsigned version,
                    const std::vector<std::pair<std::string, std::string>> &headers) {
  response_type out{static_cast<bhttp::status>(r.status), version};
  out.set(bhttp::field::content_type, r.type);
  out.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
  out.set("X-Content-Type-Options", "nosniff");
  out.set("Referrer-Policy", "no-referrer");
  out.set(bhttp::field::cache_control, "no-store");
  for (const auto &[name, value] : headers) out.set(name, value);
  if (!r.total_count.empty()) out.set("X-Total-Count", r.total_count);
  if (r.status == 405) out.set(bhttp::field::allow, "GET, HEAD");
  if (r.status == 503 || r.status == 429) out.set(bhttp::field::retry_after, "1");
  if (r.status == 401) {
    // scrapers send a bearer token; a browser asks its user for a password
    out.insert(bhttp::field::www_authenticate, "Bearer");
    out.insert(bhttp::field::www_authenticate, "Basic realm=\"velkor monitor\", charset=\"UTF-8\"");
  }
  out.keep_alive(keep_alive);
  // a HEAD is told the length of what a GET would get, and no body
  out.content_length(body.size());
  if (!head_only) out.body() = {body.data(), body.size()};
  return out;
}

// OpenSSL's reason for an error of its own, else the system's.
std::string reason_of(const error_code &ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char *r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return r;
  }
  return ec.message();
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

// A file of the web configuration's, read as every configured file is
// (never blocking, a regular file, bounded); http_error naming it otherwise.
std::string tls_file(const std::string &path, const char *what) {
  try {
    return common::read_config_file(path, what);
  } catch (const std::runtime_error &e) {
    throw http_error(e.what());
  }
}

// Every certificate of a PEM text, as a CA file holds them; none for a
// text that holds none.
std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certificates_in(const std::string &pem) {
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (bio) {
    X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x, X509_free);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// The TLS a web configuration asks for, as OpenSSL is set up for it;
// throws http_error naming what cannot be used. Its files are read here,
// whole, and OpenSSL is given their text: it opens nothing itself.
std::shared_ptr<ssl::context> context_for(const tls_settings &t) {
  const std::string cert = tls_file(t.cert_file, "the certificate");
  const std::string key = tls_file(t.key_file, "the key");
  const std::string ca = t.client_ca_file.empty() ? "" : tls_file(t.client_ca_file, "the client CA");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX *c = ctx->native_handle();
  auto fail = [](const std::string &what, const error_code &ec) -> http_error {
    return http_error(what + ": " + reason_of(ec));
  };
  SSL_CTX_set_min_proto_version(c, t.min_version);
  SSL_CTX_set_max_proto_version(c, t.max_version);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                             (t.prefer_server_cipher_suites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) throw fail("cannot use the certificate " + t.cert_file, ec);
  ctx->use_private_key(asio::buffer(key), ssl::context::pem, ec);
  const bool mismatch = ec && ec.category() == asio::error::get_ssl_category() &&
                        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                            X509_R_KEY_VALUES_MISMATCH;
  if (ec && !mismatch) throw fail("cannot use the key " + t.key_file, ec);
  if (mismatch || SSL_CTX_check_private_key(c) != 1) {
    throw http_error("the key " + t.key_file + " is not the certificate's (" + t.cert_file + ")");
  }
  // by default only suites with forward secrecy and AEAD, as the exporters
  // and Mozilla's intermediate profile offer; TLS 1.3's are all of that kind
  std::string list;
  for (const std::string &s : t.cipher_suites.empty() ? default_cipher_suites() : t.cipher_suites) {
    list += (list.empty() ? "" : ":") + s;
  }
  if (SSL_CTX_set_cipher_list(c, list.c_str()) != 1) {
    throw http_error("none of cipher_suites is one this OpenSSL offers");
  }
  if (!t.client_ca_file.empty()) {
    auto certificates = certificates_in(ca);
    if (certificates.empty()) {
      throw http_error("cannot use the client CA " + t.client_ca_file + ": it holds no PEM certificate");
    }
    for (const auto &x : certificates) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(c), x.get());
      SSL_CTX_add_client_CA(c, x.get());
    }
  }
  // a certificate asked for and not checked passes whatever it says
  auto any = [](int, X509_STORE_CTX *) { return 1; };
  switch (t.client) {
    case client_auth::none: SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr); break;
    case client_auth::request: SSL_CTX_set_verify(c, SSL_VERIFY_PEER, any); break;
    case client_auth::require_any:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, any);
      break;
    case client_auth::verify_if_given: SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr); break;
    case client_auth::require_and_verify:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return ctx;
}

// What a file was when last read: a change of any of these is a new file.
struct file_stamp {
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  bool operator==(const file_stamp &) const = default;
};

file_stamp stamp_of(const std::string &path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Threads that run jobs queued by a key (a client's address), taking the
// keys in turn: a key with a thousand jobs waiting delays another key's
// first by at most one of its own. Each key may have so many waiting,
// past which a job is not taken. With one key, a pool behind a bounded
// queue.
class fair_pool {
 public:
  fair_pool(std::size_t threads, std::size_t most_per_key) : most_per_key_(most_per_key) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~fair_pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
  }
  // false when key has its most waiting
  bool submit(const asio::ip::address &key, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      std::deque<std::function<void()>> &waiting = queues_[key];
      if (waiting.size() >= most_per_key_) return false;
      if (waiting.empty()) turns_.push_back(key);
      waiting.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

 private:
  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
        // stopping: what waits is dropped, not checked (it could be
        // thousands of slow checks), and its sessions closed with it
        if (stopping_) return;
        const asio::ip::address key = turns_.front();
        turns_.pop_front();
        auto waiting = queues_.find(key);
        job = std::move(waiting->second.front());
        waiting->second.pop_front();
        if (waiting->second.empty()) {
          queues_.erase(waiting);
        } else {
          turns_.push_back(key);  // its next job after every other key's
        }
      }
      job();
    }
  }

  std::size_t most_per_key_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<asio::ip::address, std::deque<std::function<void()>>> queues_;
  std::deque<asio::ip::address> turns_;  // the keys with jobs waiting, next first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// What the server's registry knows of a session, whatever its stream.
struct session_base {
  virtual ~session_base() = default;
  virtual void close() = 0;
  virtual void close_soon() = 0;
  // the session held, if it still lives
  virtual std::shared_ptr<session_base> held() = 0;
};

}  // namespace

struct http_server::impl {
  impl(handler h, quick_handler q, http_options o)
      : handle(std::move(h)), quick(std::move(q)), options(std::move(o)),
        limits(options.limits) {}

  // Set once, then only read.
  handler handle;
  quick_handler quick;
  http_options options;
  http_limits limits;
  bool limit_per_address = false;

  // What the I/O threads share, under this lock; each session's own work
  // runs on its strand. Declared before the I/O context, which may still
  // hold sessions when it goes.
  std::mutex state;
  std::map<asio::ip::address, std::size_t> per_address;
  std::set<session_base *> sessions;
  std::size_t most_sessions = 0;  // since memory was last given back
  std::shared_ptr<ssl::context> tls;  // the one new connections take
  file_stamp cert_stamp, key_stamp, ca_stamp;
  // what the log was told in this window, and what it was not
  std::chrono::steady_clock::time_point log_window{};
  int logged = 0;
  long not_logged = 0;

  asio::io_context io{static_cast<int>(io_threads())};
  // the listener, its timers and the reload signal take turns on one strand
  asio::strand<asio::io_context::executor_type> control{asio::make_strand(io)};
  tcp::acceptor acceptor{control};
  asio::steady_timer retry{control};
  asio::signal_set reload_signal{control};
  int bound_port = 0;
  asio::ip::address bound_address;
  std::vector<std::thread> threads;
  // after the I/O context: their jobs post back into it, so it goes first
  std::unique_ptr<fair_pool> workers;  // the handler's: one queue for every client
  std::unique_ptr<fair_pool> password_checkers;

  // The certificate is read again on a thread of its own, never an I/O
  // thread's: reading files may take its time, and serving must not wait.
  std::mutex reload_mutex;
  std::condition_variable reload_wake;
  const char *reload_asked = nullptr;  // why, when a reload is due
  bool reload_stopping = false;
  std::thread reloader;

  // TLS is CPU: a few threads, so that a fresh client's handshake does not
  // wait behind every other connection's records
  static std::size_t io_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
  void accept();
  void stop();
  void note(const std::string &line);
  void reload(const char *why);
  void ask_reload(const char *why);
  void watch_certificate();
  bool certificate_files_changed();
  void session_ended();
};

void http_server::impl::note(const std::string &line) {
  if (!options.log) return;
  std::lock_guard lock(state);
  // at most 20 lines in 10 s: a flood of bad clients is counted, not printed
  const auto now = std::chrono::steady_clock::now();
  if (now - log_window > std::chrono::seconds(10)) {
    if (not_logged > 0) {
      options.log(std::to_string(not_logged) + " more refusal(s) in the last 10 s, not logged");
    }
    log_window = now;
    logged = 0;
    not_logged = 0;
  }
  if (logged >= 20) {
    ++not_logged;
    return;
  }
  ++logged;
  options.log(line);
}

void http_server::impl::reload(const char *why) {
  const tls_settings &t = *options.tls;
  {
    std::lock_guard lock(state);
    cert_stamp = stamp_of(t.cert_file);
    key_stamp = stamp_of(t.key_file);
    ca_stamp = stamp_of(t.client_ca_file);
  }
  try {
    auto fresh = context_for(t);
    std::lock_guard lock(state);
    tls = std::move(fresh);  // connections under way keep the one they began with
    if (options.log) options.log(std::string("read the certificate ") + t.cert_file + " again (" + why + ")");
  } catch (const http_error &e) {
    if (options.log) options.log(std::string("kept the certificate in use (") + why + "): " + e.what());
  }
}

void http_server::impl::ask_reload(const char *why) {
  {
    std::lock_guard lock(reload_mutex);
    reload_asked = why;  // a burst of asks is one reload
  }
  reload_wake.notify_one();
}

bool http_server::impl::certificate_files_changed() {
  const tls_settings &t = *options.tls;
  std::lock_guard lock(state);
  return !(stamp_of(t.cert_file) == cert_stamp) || !(stamp_of(t.key_file) == key_stamp) ||
         !(stamp_of(t.client_ca_file) == ca_stamp);
}

// The reloader's loop: a reload when asked, or when the files have changed
// at the last look.
void http_server::impl::watch_certificate() {
  std::unique_lock lock(reload_mutex);
  while (!reload_stopping) {
    reload_wake.wait_for(lock, limits.certificate_check,
                         [this] { return reload_stopping || reload_asked; });
    if (reload_stopping) return;
    const char *why = std::exchange(reload_asked, nullptr);
    lock.unlock();
    if (why) {
      reload(why);
    } else if (certificate_files_changed()) {
      reload("its files changed");
    }
    lock.lock();
  }
}

// After a burst (hundreds of slow readers, say) the heap keeps what they
// freed; once the sessions are down to a quarter of their peak, it is given
// back to the system. A trim walks every arena's free lists and hands their
// pages back: about 2 ms for 50 MB freed across four arenas, once a burst.
void http_server::impl::session_ended() {  // under the lock
  most_sessions = std::max(most_sessions, sessions.size() + 1);
  if (most_sessions >= 64 && sessions.size() <= most_sessions / 4) {
    malloc_trim(0);
    most_sessions = sessions.size();
  }
}

namespace {

template <class Stream>
class session : public session_base, public std::enable_shared_from_this<session<Stream>> {
 public:
  template <class... Args>
  session(http_server::impl &server, asio::ip::address peer, Args &&...stream_args)
      : server_(server), stream_(std::forward<Args>(stream_args)...), peer_(peer),
        buffer_(2 * server.limits.head_bytes + 8192) {  // the head's limit comes first
    std::lock_guard lock(server_.state);
    server_.sessions.insert(this);
    ++server_.per_address[peer_];
  }
  ~session() override {
    release_slot();
    std::lock_guard lock(server_.state);
    server_.sessions.erase(this);
    server_.session_ended();
  }

  // The first head (and, over TLS, the handshake before it) is due a
  // head's time after the connection came.
  void start() {
    lowest().expires_after(limits().head_deadline);
    if constexpr (kTls) {
      beast::async_detect_ssl(lowest(), buffer_,
                              [self = this->shared_from_this()](error_code ec, bool tls) {
                                self->on_detected(ec, tls);
                              });
    } else {
      read_head(true);
    }
  }

  auto executor() { return lowest().get_executor(); }

  // what a TLS session was begun with, kept while it runs
  void keep(std::shared_ptr<ssl::context> context) { context_ = std::move(context); }

  void close() override {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  // From another thread (the server stopping), on a session held: the
  // close runs on the session's strand.
  void close_soon() override {
    asio::post(lowest().get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

  std::shared_ptr<session_base> held() override { return this->weak_from_this().lock(); }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  const http_limits &limits() const { return server_.limits; }
  beast::tcp_stream &lowest() { return beast::get_lowest_layer(stream_); }
  std::string who() const { return peer_.to_string(); }

  void on_detected(error_code ec, bool tls) {
    if (ec) {
      if (ec == beast::error::timeout) server_.note("cut off " + who() + ": no TLS handshake within the deadline");
      return close();
    }
    if (!tls) {
      // plain HTTP to a TLS port: told so in plain HTTP, as a browser shows it
      server_.note("refused " + who() + ": plain HTTP to the TLS port");
      const std::string body = "this port speaks HTTPS (TLS)\n";
      plain_refusal_ = std::make_shared<const std::string>(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body);
      asio::async_write(lowest(), asio::buffer(*plain_refusal_),
                        [self = this->shared_from_this()](error_code, std::size_t) {
                          self->plain_refusal_.reset();
                          self->drain_and_close();
                        });
      return;
    }
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                              [self = this->shared_from_this()](error_code e, std::size_t used) {
                                self->on_handshake(e, used);
                              });
    }
  }

  void on_handshake(error_code ec, std::size_t used) {
    if (ec) {
      std::string why = ec == beast::error::timeout ? std::string("not done within the deadline")
                                                    : "failed: " + reason_of(ec);
      if constexpr (kTls) {
        // what was wrong with the client's certificate, where that was it
        const long verified = SSL_get_verify_result(stream_.native_handle());
        if (verified != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
      }
      server_.note("refused " + who() + ": TLS handshake " + why);
      return close();
    }
    buffer_.consume(used);
    read_head(true);
  }

  // Between two requests a client may take its time, until the first byte
  // of the next head; bytes already here (pipelined) start it at once.
  void await_next() {
    if (buffer_.size() > 0) return read_head(false);
    lowest().expires_after(limits().keep_alive_idle);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_head(false);
                            });
  }

  void read_head(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().head_bytes));
    // A body is never read, only refused, so any length is let past the head.
    // (Boost 1.74 compares a length with an empty limit as larger: none
    // would refuse every body as too long.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!first) lowest().expires_after(limits().head_deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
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
    http_request request;
    std::size_t mark = target.find('?');
    request.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) {
      std::string why;
      auto query = parse_query(target.substr(mark + 1), limits().query_parameters, &why);
      if (!query) return refuse(plain(400, why));
      request.query = std::move(*query);
    }
    auto given = req.find(bhttp::field::authorization);
    std::string authorization =
        given == req.end() ? std::string() : std::string(given->value().data(), given->value().size());
    std::string why;
    switch (server_.options.access.check(authorization, &why)) {
      case http_access::verdict::allowed: return answer(std::move(request), head);
      case http_access::verdict::refused: return unauthorized(why, head);
      case http_access::verdict::needs_hash: break;
    }
    // A password against its bcrypt hash, on threads of its own, so that a
    // flood of wrong ones delays only other password checks; a login that
    // passes is then answered as any allowed request.
    auto self = this->shared_from_this();
    const bool taken = server_.password_checkers->submit(
        peer_, [self, request = std::move(request), authorization = std::move(authorization),
                head]() mutable {
          auto refusal = std::make_shared<std::string>();
          const bool passed = self->server_.options.access.check_hash(authorization, refusal.get());
          asio::post(self->lowest().get_executor(),
                     [self, passed, refusal, request = std::move(request), head]() mutable {
                       if (!passed) return self->unauthorized(*refusal, head);
                       self->answer(std::move(request), head);
                     });
        });
    if (!taken) {
      // told so after the second it is asked to wait, not at once: a flood
      // answered at once would only come back faster, and cost the I/O
      // threads what other clients need of them
      server_.note("refused " + who() + ": too many password checks from its address at once");
      auto pause = std::make_shared<asio::steady_timer>(executor(), std::chrono::seconds(1));
      pause->async_wait([self, pause, head](error_code) {
        self->respond(plain(429, "too many password checks from this address at once: try "
                                 "again in a second"), head);
      });
    }
  }

  void unauthorized(const std::string &why, bool head) {
    server_.note("refused " + who() + ": " + why);
    respond(plain(401, server_.options.access.asked()), head);
  }

  http_response handled(const http_request &request) {
    try {
      return server_.handle(request);
    } catch (const std::exception &e) {
      return plain(500, e.what());
    }
  }

  // A quick answer at once; any other from a worker.
  void answer(http_request request, bool head) {
    if (server_.quick) {
      if (std::optional<http_response> r = server_.quick(request)) return respond(*r, head);
    }
    hand_to_workers([self = this->shared_from_this(), request = std::move(request),
                     head]() -> std::function<void()> {
      http_response r = self->handled(request);
      return [self, r = std::move(r), head] { self->respond(r, head); };
    }, head);
  }

  // job runs on a worker and gives back what the session then does on the
  // server's thread.
  template <class Job>
  void hand_to_workers(Job job, bool head) {
    auto self = this->shared_from_this();
    const bool taken = server_.workers->submit({}, [self, job = std::move(job)]() mutable {
      std::function<void()> then = job();
      asio::post(self->lowest().get_executor(), std::move(then));
    });
    if (!taken) respond(plain(503, "busy: try again in a second"), head);
  }

  // A well-formed request's answer; the connection stays for the next
  // unless the client or the count of requests says otherwise.
  void respond(const http_response &r, bool head) {
    const auto &req = parser_->get();
    const int most = kTls ? limits().requests_per_tls_connection : limits().requests_per_connection;
    const bool keep = req.keep_alive() && ++served_ < most;
    send(r, head, keep, req.version());
  }

  // An answer after which the connection ends. Whatever the client still
  // sends (a body, the rest of a head) is read and dropped up to a bound,
  // so that closing does not reset the connection before the answer is read.
  void refuse(const http_response &r) { send(r, false, false, 11); }

  void send(const http_response &r, bool head, bool keep, unsigned version) {
    // the exchange ends with this answer: the client's slot is free now, before the
    // client has even read it
    if (!keep) release_slot();
    held_ = r.shared_body ? r.shared_body : std::make_shared<const std::string>(r.body);
    response_.emplace(build(r, *held_, head, keep, version, server_.options.headers));
    lowest().expires_after(limits().write_deadline);
    bhttp::async_write(stream_, *response_,
                       [self = this->shared_from_this(), keep](error_code ec, std::size_t) {
                         // the answer is out: nothing of it is kept
                         self->response_.reset();
                         self->held_.reset();
                         if (ec) return self->close();
                         if (keep) return self->await_next();
                         self->drain_and_close();
                       });
  }

  // The server has ended the exchange: the client's slot is free at once,
  // whenever the client notices.
  void drain_and_close() {
    release_slot();
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    lowest().expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    lowest().async_read_some(asio::buffer(scratch_),
                             [self = this->shared_from_this()](error_code ec, std::size_t n) {
                               self->drained_ += n;
                               if (ec || self->drained_ >= self->limits().refused_body_bytes) {
                                 return self->close();
                               }
                               self->drain();
                             });
  }

  void release_slot() {
    if (released_) return;
    released_ = true;
    std::lock_guard lock(server_.state);
    auto it = server_.per_address.find(peer_);
    if (it != server_.per_address.end() && --it->second == 0) server_.per_address.erase(it);
  }

  http_server::impl &server_;
  Stream stream_;
  asio::ip::address peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  std::shared_ptr<const std::string> held_;  // the body being written
  std::optional<response_type> response_;
  std::shared_ptr<const std::string> plain_refusal_;
  std::shared_ptr<ssl::context> context_;
  int served_ = 0;
  bool released_ = false;
  std::size_t drained_ = 0;
  char scratch_[8192];
};

using plain_session = session<beast::tcp_stream>;
using tls_session = session<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

void http_server::impl::accept() {
  // each connection's socket on a strand of its own
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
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
    std::shared_ptr<ssl::context> context;
    bool room;
    {
      std::lock_guard lock(state);
      auto held = per_address.find(peer);
      room = sessions.size() < limits.connections &&
             (!limit_per_address || held == per_address.end() ||
              held->second < limits.connections_per_address);
      context = tls;
    }
    // a connection beyond the limits is closed at once, unanswered
    if (!peer_ec && room) {
      // an answer goes out as it is written: over TLS its head and body are
      // records of their own, and the second must not wait for the ACK of
      // the first (40 ms of delayed ACK on Linux)
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (context) {
        auto s = std::make_shared<tls_session>(*this, peer, beast::tcp_stream(std::move(socket)),
                                               *context);
        s->keep(context);
        asio::dispatch(s->executor(), [s] { s->start(); });
      } else {
        auto s = std::make_shared<plain_session>(*this, peer, std::move(socket));
        asio::dispatch(s->executor(), [s] { s->start(); });
      }
    }
    accept();
  });
}

void http_server::impl::stop() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  reload_signal.cancel(ignored);
  // Each session held under the lock and told to close after it: its close
  // may run on another thread at once, and then the hold here is the
  // session's last, whose end takes the lock (under it, the thread waited
  // on itself and the monitor never stopped).
  std::vector<std::shared_ptr<session_base>> open;
  {
    std::lock_guard lock(state);
    for (session_base *s : sessions) {
      if (auto h = s->held()) open.push_back(std::move(h));
    }
  }
  for (const auto &s : open) s->close_soon();
}

http_server::http_server(const std::string &address, int port, handler h, quick_handler quick,
                         http_options options)
    : impl_(std::make_unique<impl>(std::move(h), std::move(quick), std::move(options))) {
  const http_limits &limits = impl_->limits;
  if (impl_->options.tls) {
    impl_->tls = context_for(*impl_->options.tls);
    impl_->cert_stamp = stamp_of(impl_->options.tls->cert_file);
    impl_->key_stamp = stamp_of(impl_->options.tls->key_file);
    impl_->ca_stamp = stamp_of(impl_->options.tls->client_ca_file);
  }
  // SIGHUP reads the certificate again, as a daemon's reload does; without
  // TLS it is only noted, where its default would end the monitor. Taken
  // before the port listens, so no reload that follows an answer is lost.
  impl_->reload_signal.add(SIGHUP);
  struct rearm {
    impl *i;
    void operator()(error_code ec, int) const {
      if (ec) return;
      if (i->options.tls) {
        i->ask_reload("SIGHUP");
      } else if (i->options.log) {
        i->options.log("SIGHUP: no certificate to read again (no --web-config TLS)");
      }
      i->reload_signal.async_wait(*this);
    }
  };
  impl_->reload_signal.async_wait(rearm{impl_.get()});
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
  impl_->workers = std::make_unique<fair_pool>(std::max<std::size_t>(1, limits.workers),
                                                 limits.waiting_requests);
  impl_->password_checkers = std::make_unique<fair_pool>(
      std::max<std::size_t>(1, limits.password_checkers), limits.password_checks_per_address);
  if (impl_->tls) impl_->reloader = std::thread([i = impl_.get()] { i->watch_certificate(); });
  impl_->accept();
  for (std::size_t i = 0; i < impl::io_threads(); ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

http_server::~http_server() {
  // the sessions end on the server's thread, which then runs out of work
  asio::post(impl_->control, [this] { impl_->stop(); });
  for (std::thread &t : impl_->threads) t.join();
  if (impl_->reloader.joinable()) {
    {
      std::lock_guard lock(impl_->reload_mutex);
      impl_->reload_stopping = true;
    }
    impl_->reload_wake.notify_one();
    impl_->reloader.join();
  }
  // their last answers post to a context that no longer runs
  impl_->password_checkers.reset();
  impl_->workers.reset();
}

int http_server::port() const { return impl_->bound_port; }
std::string http_server::address() const { return impl_->bound_address.to_string(); }
bool http_server::tls() const { return impl_->options.tls.has_value(); }

void http_server::reload_certificate() {
  if (impl_->options.tls) impl_->ask_reload("asked");
}

bool http_server::loopback() const { return is_loopback(impl_->bound_address); }

}  // namespace velkor::monitor
