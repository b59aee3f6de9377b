#include "source.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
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

// One GET of the API, with a non-empty token as a bearer token; error is
// set when no answer came.
struct fetched {
  long status = 0;
  std::string body;
  std::string total;  // the X-Total-Count header, if any
  std::string error;
};

std::size_t keep_body(char *data, std::size_t size, std::size_t n, void *p) {
  static_cast<fetched *>(p)->body.append(data, size * n);
  return size * n;
}

std::size_t keep_total(char *data, std::size_t size, std::size_t n, void *p) {
  static const std::string name = "x-total-count:";
  std::string line(data, size * n);
  std::string start = line.substr(0, name.size());
  for (char &ch : start) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (start == name) {
    std::string value = line.substr(name.size());
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    const std::size_t first = value.find_first_not_of(' ');
    static_cast<fetched *>(p)->total = first == std::string::npos ? "" : value.substr(first);
  }
  return size * n;
}

fetched http_get(const std::string &url, const api_client &client) {
  fetched a;
  host::curl_easy h(curl_easy_init());
  if (!h) {
    a.error = "cannot start libcurl";
    return a;
  }
  char error[CURL_ERROR_SIZE] = "";
  host::curl_headers headers;
  if (!client.token.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + client.token).c_str()));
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
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, keep_total);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &a);
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    a.error = error[0] ? error : curl_easy_strerror(rc);
    return a;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

}  // namespace

results_source from_database(const store &db) {
  return {[&db] { return db.targets(); },
          [&db](const result_query &q, std::int64_t *total) {
            *total = db.count(q);
            return db.results(q);
          },
          [&db](std::int64_t since_ms) { return db.alerts(since_ms, kMaxLimit); }};
}

namespace {

// A GET of the API; its body, or a failure in words.
std::string api_get(const std::string &base, const std::string &path, const api_client &client,
                    std::string *total = nullptr) {
  fetched a = http_get(base + path, client);
  if (!a.error.empty()) throw std::runtime_error("cannot read " + base + ": " + a.error);
  if (a.status == 401) {
    throw std::runtime_error(base + " asks for a token: --token-file FILE gives it");
  }
  if (a.status != 200) {
    while (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();
    throw std::runtime_error(base + path + " answered " + std::to_string(a.status) +
                             (a.body.empty() ? "" : ": " + host::printable(a.body)));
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
            std::optional<host::json_value> list = host::parse_json(api_get(base, "/api/targets", client));
            std::vector<std::string> out;
            if (!list || list->kind != host::json_value::array) {
              throw std::runtime_error(base + "/api/targets did not answer with a list of targets");
            }
            for (const host::json_value &v : list->items) out.push_back(v.text);
            return out;
          },
          [base, client](const result_query &q, std::int64_t *total) {
            std::string path = "/api/runs?limit=" + std::to_string(q.limit);
            if (!q.target.empty()) path += "&target=" + escaped(q.target);
            if (q.since_ms) path += "&since=" + std::to_string(*q.since_ms);
            if (q.until_ms) path += "&until=" + std::to_string(*q.until_ms);
            std::string count;
            auto rows = rows_from_json(api_get(base, path, client, &count));
            if (!rows) throw std::runtime_error(base + "/api/runs did not answer with runs");
            *total = count.empty() ? static_cast<std::int64_t>(rows->size()) : std::stoll(count);
            return *rows;
          },
          [base, client](std::int64_t since_ms) {
            auto alerts = alerts_from_json(
                api_get(base, "/api/alerts?since=" + std::to_string(since_ms), client));
            if (!alerts) throw std::runtime_error(base + "/api/alerts did not answer with alerts");
            return *alerts;
          }};
}


}  // namespace velkor::monitor
