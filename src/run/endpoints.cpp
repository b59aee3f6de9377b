#include "run/endpoints.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include "core/curl_owners.h"
#include "core/internet.h"
#include "velkor.h"

namespace velkor::run {

namespace {

using core::curl_easy;
using core::curl_headers;
using core::curl_text;
using core::curl_url_handle;
using core::discard_body;

constexpr long kTimeoutMs = 10000;
constexpr long kConnectTimeoutMs = 5000;
constexpr long kAnswerTimeoutMs = 2000;
// Enough of the garbage resource to know it is there; the run reads more.
constexpr std::uint64_t kGarbageSample = 65536;
// A server that answers a POST before it reads the body answers before it
// is sent any (the check asks with "Expect: 100-continue"), so a small body
// tells it apart; a large one would still be in the queues, on a slow link,
// when the run's idle is timed.
constexpr std::uint64_t kUploadSample = 65536;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What one request saw; the callbacks fill it in.
struct exchange {
  const std::function<bool()> *cancelled = nullptr;
  std::string status_line;  // the last one: after "100 Continue", the final answer
  std::uint64_t received = 0;
  std::uint64_t read_limit = 0;  // stop reading after this many body bytes; 0: read all
  bool cut_short = false;
  std::uint64_t body_size = 0;
  std::uint64_t handed = 0;
  std::string proxy_line;  // libcurl's own word on the proxy it takes
  char error[CURL_ERROR_SIZE] = "";
};

std::size_t on_header(char *data, std::size_t size, std::size_t n, void *p) {
  auto *x = static_cast<exchange *>(p);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) x->status_line = trimmed(line);
  return size * n;
}

std::size_t on_body(char *, std::size_t size, std::size_t n, void *p) {
  auto *x = static_cast<exchange *>(p);
  x->received += size * n;
  if (x->read_limit > 0 && x->received >= x->read_limit) {
    x->cut_short = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  return size * n;
}

std::size_t on_read(char *buffer, std::size_t size, std::size_t n, void *p) {
  auto *x = static_cast<exchange *>(p);
  std::size_t k = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size) * n, x->body_size - x->handed));
  std::memset(buffer, 0x5A, k);
  x->handed += k;
  return k;
}

int on_progress(void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<exchange *>(p)->cancelled)() ? 1 : 0;
}

bool names_a_proxy(const std::string &line) {
  static const std::string prefix = "Uses proxy env variable ";
  if (line.rfind(prefix, 0) != 0) return false;
  std::string variable = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  // libcurl says the same of the list of hosts that go direct
  return variable != "no_proxy" && variable != "NO_PROXY";
}

int on_debug(CURL *, curl_infotype type, char *data, std::size_t size, void *p) {
  auto *x = static_cast<exchange *>(p);
  if (type == CURLINFO_TEXT) {
    std::string line = trimmed(std::string(data, size));
    if (names_a_proxy(line)) x->proxy_line = line;
  }
  return 0;
}

// "HTTP/1.1 404 Not Found" -> "404 Not Found"; HTTP/2 gives no reason.
std::string status_of(const exchange &x, long code) {
  std::size_t space = x.status_line.find(' ');
  if (space == std::string::npos) return std::to_string(code);
  return x.status_line.substr(space + 1);
}

// A proxy URL may carry a user name and password: they are not shown.
std::string without_credentials(const std::string &proxy) {
  curl_url_handle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(),
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "(a proxy URL that cannot be read)";
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  char *text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "(a proxy)";
  curl_text owned(text);
  std::string shown = text;
  // the URL API adds an empty path the variable did not have
  if (!shown.empty() && shown.back() == '/' && proxy.back() != '/') shown.pop_back();
  return shown;
}

int metered_close(void *meter, curl_socket_t fd) {
  static_cast<const core::byte_meter *>(meter)->count(fd);
  return ::close(fd);
}

class checker {
 public:
  checker(const std::string &base, const std::function<bool()> &cancelled, int family,
          int timed_requests, const core::byte_meter *meter)
      : base_(base), cancelled_(cancelled), family_(family), timed_(timed_requests), meter_(meter) {}

  endpoint_check run() {
    easy_.reset(curl_easy_init());
    if (!easy_) return failed(VELKOR_E_SYSTEM, "cannot start libcurl");
    if (meter_) {
      curl_easy_setopt(easy_.get(), CURLOPT_CLOSESOCKETFUNCTION, metered_close);
      curl_easy_setopt(easy_.get(), CURLOPT_CLOSESOCKETDATA, const_cast<core::byte_meter *>(meter_));
    }
    std::string empty = base_ + "/empty";
    std::string garbage = base_ + "/garbage";

    exchange get_empty = fresh();
    if (!perform(empty, get_empty)) return result_;
    if (!answered_ok(empty, get_empty)) return result_;

    exchange get_garbage = fresh();
    get_garbage.read_limit = kGarbageSample;
    curl_easy_setopt(easy_.get(), CURLOPT_RANGE, "0-65535");
    if (!perform(garbage, get_garbage)) return result_;
    if (!answered_ok(garbage, get_garbage)) return result_;
    if (get_garbage.received == 0) {
      return failed(VELKOR_E_NOT_SERVER, garbage + " answered with an empty body: not a speed-test endpoint");
    }
    curl_easy_setopt(easy_.get(), CURLOPT_RANGE, nullptr);

    // as the run posts: a declared size and "Expect: 100-continue"
    exchange post = fresh();
    post.body_size = kUploadSample;
    curl_headers headers(
        curl_slist_append(nullptr, "Expect: 100-continue"));
    CURL *h = easy_.get();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kUploadSample));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &post);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    bool done = perform(empty, post);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (!done || !answered_ok(empty, post)) return result_;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (static_cast<std::uint64_t>(uploaded) < kUploadSample) {
      return failed(VELKOR_E_NOT_SERVER, empty + " answered without reading the upload body");
    }
    if (timed_ > 0) time_requests(empty);
    return result_;
  }

 private:
  exchange fresh() {
    exchange x;
    x.cancelled = &cancelled_;
    return x;
  }

  // GETs of /empty on the connection the check made: each one request's
  // round trip, its median the server's idle latency. A request that fails
  // leaves the figure to the others; none left leaves it unknown.
  void time_requests(const std::string &empty) {
    CURL *h = easy_.get();
    curl_easy_setopt(h, CURLOPT_POST, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    std::vector<double> ms;
    for (int i = 0; i < timed_ && !cancelled_(); ++i) {
      exchange x = fresh();
      if (!perform(empty, x)) {
        result_.error.clear();  // the check passed: a slow answer is no refusal
        result_.code = 0;
        continue;
      }
      curl_off_t total = 0, before = 0;
      curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &before);
      ms.push_back(static_cast<double>(total - before) / 1000.0);
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const std::size_t mid = ms.size() / 2;
    result_.ping_ms = ms.size() % 2 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
  }

  endpoint_check failed(int code, std::string why) {
    result_.error = std::move(why);
    result_.code = code;
    return result_;
  }

  // Sends one request; false (with the cause stored) when it did not
  // complete at the transport level.
  bool perform(const std::string &url, exchange &x) {
    CURL *h = easy_.get();
    core::internet::set_common_options(h, family_);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // a resolver that does not answer is given up at the connect time-out:
    // libcurl would otherwise wait out the lookup's own, twice as long
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.error);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    // the debug channel is where libcurl says which proxy it takes
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &x);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    char *ip = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
      result_.server_ip = ip;
    }
    if (!x.proxy_line.empty() && result_.proxy.empty()) note_proxy(x.proxy_line);
    if (cancelled_()) {
      result_.interrupted = true;
      result_.error = "Cancelled by user";
      result_.code = VELKOR_E_CANCELLED;
      return false;
    }
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.cut_short)) return true;
    const core::fault why = core::internet::fault_of(h, rc, url, x.error);
    result_.error = why.text;
    result_.code = why.code;
    return false;
  }

  bool answered_ok(const std::string &url, const exchange &x) {
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) return true;
    result_.error = url + " answered " + status_of(x, code) + ": not a speed-test endpoint";
    result_.code = VELKOR_E_NOT_SERVER;
    // the run follows no redirect, but the user can
    char *location = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location);
    if (code >= 300 && code < 400 && location) result_.error += redirect_hint(url, location);
    return false;
  }

  // "; it points to http://HOST/new/empty: try the base URL http://HOST/new"
  std::string redirect_hint(const std::string &url, const std::string &location) const {
    std::string hint = "; it points to " + location;
    const std::string resource = url.substr(base_.size());  // "/empty", "/garbage"
    if (location.size() > resource.size() &&
        location.compare(location.size() - resource.size(), resource.size(), resource) == 0) {
      hint += ": try the base URL " + location.substr(0, location.size() - resource.size());
    }
    return hint;
  }

  // "Uses proxy env variable http_proxy == 'http://...'"
  void note_proxy(const std::string &line) {
    static const std::string prefix = "Uses proxy env variable ";
    std::size_t name_end = line.find(' ', prefix.size());
    std::size_t open = line.find('\'');
    if (name_end == std::string::npos || open == std::string::npos || line.back() != '\'') return;
    result_.proxy_variable = line.substr(prefix.size(), name_end - prefix.size());
    result_.proxy = without_credentials(line.substr(open + 1, line.size() - open - 2));
  }

  const std::string &base_;
  const std::function<bool()> &cancelled_;
  const int family_;
  const int timed_;
  const core::byte_meter *meter_;
  curl_easy easy_;
  endpoint_check result_;
};

}  // namespace

endpoint_check check_endpoints(const std::string &base, const std::function<bool()> &cancelled,
                               int family, int timed_requests, const core::byte_meter *meter) {
  return checker(base, cancelled, family, timed_requests, meter).run();
}

bool server_answers(const std::string &base, int family) {
  curl_easy h(curl_easy_init());
  if (!h) return false;
  const std::string url = base + "/empty";
  core::internet::set_common_options(h.get(), family);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kAnswerTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard_body);
  return curl_easy_perform(h.get()) == CURLE_OK;
}

}  // namespace velkor::run
