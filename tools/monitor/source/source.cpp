#include "source/source.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>

#include <curl/curl.h>

#include "curl_owners.h"
#include "format.h"
#include "json.h"

namespace velkor::monitor {

namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kTimeoutMs = 60000;  // all time's runs, from a slow monitor
// An answer past this is no monitor's: a year of minute runs is about a
// tenth of it. Held to as it streams in, whatever the server announced.
constexpr std::size_t kMostAnswerBytes = std::size_t{256} << 20;

// One element of a run list is no larger than this (a run with its
// snapshot is a few kB).
constexpr std::size_t kMostElementBytes = std::size_t{1} << 20;

// A JSON array read as it arrives: each element handed on whole as soon as
// it ends, so that what is held is the element being read, never the whole
// answer. Whitespace between elements is not kept.
class array_reader {
 public:
  explicit array_reader(std::function<bool(const std::string &)> element)
      : element_(std::move(element)) {}

  // false once the text is no array, an element is too large or refused
  bool feed(const char *data, std::size_t n) {
    for (std::size_t i = 0; i < n && ok_; ++i) take(data[i]);
    return ok_;
  }
  bool ended() const { return ok_ && ended_; }
  const std::string &fault() const { return fault_; }

 private:
  void take(char c) {
    if (ended_) {
      if (!std::isspace(static_cast<unsigned char>(c))) fail("text after the list");
      return;
    }
    if (!begun_) {
      if (std::isspace(static_cast<unsigned char>(c))) return;
      if (c != '[') return fail("not a list");
      begun_ = true;
      return;
    }
    if (depth_ == 0 && !in_string_) {  // between elements
      if (std::isspace(static_cast<unsigned char>(c))) return;
      if (c == ',' && !current_.empty()) return finish();
      if (c == ']') {
        if (!current_.empty()) finish();
        ended_ = true;
        return;
      }
    }
    if (current_.size() >= kMostElementBytes) return fail("an element larger than 1 MiB");
    current_ += c;
    if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && depth_ > 0) {
      --depth_;
    }
  }
  void finish() {
    if (!element_(current_)) fail("an element that is no run");
    current_.clear();
  }
  void fail(const char *why) {
    ok_ = false;
    fault_ = why;
  }

  std::function<bool(const std::string &)> element_;
  std::string current_, fault_;
  int depth_ = 0;
  bool begun_ = false, ended_ = false, in_string_ = false, escaped_ = false, ok_ = true;
};

// One GET of the API, with the client's credentials; error is set when no
// answer came. A 200's body goes to reader when there is one, else to body.
struct fetched {
  long status = 0;
  std::string body;
  std::string total;  // the X-Total-Count header, if any
  std::vector<std::string> schemes;  // what a 401 asked for (WWW-Authenticate), lower case
  bool too_large = false;
  std::size_t received = 0;
  array_reader *reader = nullptr;
  CURL *handle = nullptr;
  std::string error;
};

std::size_t keep_body(char *data, std::size_t size, std::size_t n, void *p) {
  auto *a = static_cast<fetched *>(p);
  if (a->received + size * n > kMostAnswerBytes) {
    a->too_large = true;
    return 0;  // ends the transfer
  }
  a->received += size * n;
  long status = 0;
  curl_easy_getinfo(a->handle, CURLINFO_RESPONSE_CODE, &status);
  // an answer's list is read as it comes; an error's text is kept
  if (a->reader && status == 200) return a->reader->feed(data, size * n) ? size * n : 0;
  if (a->body.size() < kMostElementBytes) a->body.append(data, std::min(size * n, kMostElementBytes));
  return size * n;
}

// The value of header line if it is the header name (lower case, with its
// ':'), else nullopt.
std::optional<std::string> header_value(const std::string &line, const std::string &name) {
  std::string start = line.substr(0, name.size());
  for (char &ch : start) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (start != name) return std::nullopt;
  std::string value = line.substr(name.size());
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  const std::size_t first = value.find_first_not_of(' ');
  return first == std::string::npos ? "" : value.substr(first);
}

std::size_t keep_headers(char *data, std::size_t size, std::size_t n, void *p) {
  auto *a = static_cast<fetched *>(p);
  const std::string line(data, size * n);
  if (auto total = header_value(line, "x-total-count:")) a->total = *total;
  if (auto asked = header_value(line, "www-authenticate:")) {
    std::string scheme = asked->substr(0, asked->find(' '));
    for (char &ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a->schemes.push_back(scheme);
  }
  return size * n;
}

fetched http_get(const std::string &url, const api_client &client, array_reader *reader = nullptr) {
  fetched a;
  a.reader = reader;
  common::curl_easy h(curl_easy_init());
  if (!h) {
    a.error = "cannot start libcurl";
    return a;
  }
  a.handle = h.get();
  char error[CURL_ERROR_SIZE] = "";
  common::curl_headers headers;
  if (!client.token.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + client.token).c_str()));
  }
  if (!client.user.empty()) {
    curl_easy_setopt(h.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h.get(), CURLOPT_USERNAME, client.user.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PASSWORD, client.password.c_str());
  }
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  client.tls.apply(h.get());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, keep_headers);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMostAnswerBytes));
  CURLcode rc = curl_easy_perform(h.get());
  if (a.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    a.error = "the answer is larger than " + std::to_string(kMostAnswerBytes >> 20) + " MiB";
    a.body.clear();
    a.body.shrink_to_fit();
    return a;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &a.status);
  if (rc == CURLE_WRITE_ERROR && reader && a.status == 200) {
    a.error = std::string("the answer is no list of runs: ") + reader->fault();
    return a;
  }
  if (rc != CURLE_OK) {
    a.error = error[0] ? error : curl_easy_strerror(rc);
    return a;
  }
  return a;
}

}  // namespace

std::vector<result_row> results_source::runs(const result_query &q, std::int64_t *total) const {
  std::vector<result_row> rows;
  each_run(q, total, [&rows](const result_row &r) { rows.push_back(r); });
  return rows;
}

results_source from_database(const store &db) {
  return {[&db] { return db.targets(); },
          [&db](const result_query &q, std::int64_t *total, const results_source::each_row &each) {
            *total = db.count(q);
            for (const result_row &r : db.results(q)) each(r);
          },
          [&db](std::int64_t since_ms) { return db.alerts(since_ms, kMaxLimit); }};
}

namespace {

// What a 401 means to the one who ran history: what the server asked for,
// and what gives it, or that what was given was refused.
std::string refusal_of(const std::string &base, const std::vector<std::string> &schemes,
                       const api_client &client) {
  if (!client.token.empty()) return base + " refused the token of --token-file";
  if (!client.user.empty()) return base + " refused the user and password of --basic-auth-file";
  bool basic = false, bearer = false;
  for (const std::string &s : schemes) {
    basic = basic || s == "basic";
    bearer = bearer || s == "bearer";
  }
  if (!basic && !bearer) basic = bearer = true;  // it did not say: either may do
  std::string asked = basic && bearer ? "a user and password (Basic) or a token (Bearer)"
                      : basic         ? "a user and password (Basic)"
                                      : "a token (Bearer)";
  std::string how;
  if (basic) how += "--basic-auth-file FILE gives the user and password (USER:PASSWORD in FILE)";
  if (bearer) how += std::string(how.empty() ? "" : ", ") + "--token-file FILE gives a token";
  return base + " asks for " + asked + ": " + how;
}

// A GET of the API; its body (or, with reader, nothing: the list went to
// it), or a failure in words.
std::string api_get(const std::string &base, const std::string &path, const api_client &client,
                    std::string *total = nullptr, array_reader *reader = nullptr) {
  fetched a = http_get(base + path, client, reader);
  if (!a.error.empty()) throw std::runtime_error("cannot read " + base + ": " + a.error);
  if (a.status == 401) throw std::runtime_error(refusal_of(base, a.schemes, client));
  if (a.status != 200) {
    while (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();
    throw std::runtime_error(base + path + " answered " + std::to_string(a.status) +
                             (a.body.empty() ? "" : ": " + common::printable(a.body)));
  }
  if (total) *total = a.total;
  return a.body;
}

std::string escaped(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

results_source from_api(const std::string &base, const api_client &client) {
  return {[base, client] {
            std::optional<common::json_value> list = common::parse_json(api_get(base, "/api/targets", client));
            std::vector<std::string> out;
            if (!list || list->kind != common::json_value::array) {
              throw std::runtime_error(base + "/api/targets did not answer with a list of targets");
            }
            for (const common::json_value &v : list->items) out.push_back(v.text);
            return out;
          },
          [base, client](const result_query &q, std::int64_t *total,
                         const results_source::each_row &each) {
            std::string path = "/api/runs?limit=" + std::to_string(q.limit);
            if (!q.target.empty()) path += "&target=" + escaped(q.target);
            if (q.since_ms) path += "&since=" + std::to_string(*q.since_ms);
            if (q.until_ms) path += "&until=" + std::to_string(*q.until_ms);
            std::string count;
            std::int64_t read = 0;
            // each run handed on as it arrives: nothing holds the answer
            array_reader reader([&](const std::string &element) {
              std::optional<std::vector<result_row>> one = rows_from_json("[" + element + "]");
              if (!one || one->size() != 1) return false;
              each(one->front());
              ++read;
              return true;
            });
            api_get(base, path, client, &count, &reader);
            if (!reader.ended()) throw std::runtime_error(base + "/api/runs did not answer with runs");
            *total = read;
            if (!count.empty()) {
              try {
                *total = std::stoll(count);
              } catch (const std::exception &) {
                throw std::runtime_error(base + "/api/runs counted its runs as '" +
                                         common::printable(count) + "'");
              }
            }
          },
          [base, client](std::int64_t since_ms) {
            auto alerts = alerts_from_json(
                api_get(base, "/api/alerts?since=" + std::to_string(since_ms), client));
            if (!alerts) throw std::runtime_error(base + "/api/alerts did not answer with alerts");
            return *alerts;
          }};
}


}  // namespace velkor::monitor
