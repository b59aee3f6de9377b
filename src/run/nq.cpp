/*
 * Finds the three URLs a responsiveness test needs by fetching a server's well-known document and
 * checking it. discover() works out the document's URL, fetches it with libcurl into a bounded
 * string and passes the body to parse_nq(), which reads it with a small recursive JSON reader and
 * compares the origins of the URLs it names. Each step that fails fills *why and returns nullopt,
 * so a caller gets either all three endpoints or one cause. A cancel is polled from libcurl's
 * progress callback and looked at again once the transfer returns.
 */
#include "run/nq.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include "core/curl_owners.h"
#include "core/internet.h"

namespace velkor::run {

namespace {

// 65536 bytes; a body of exactly that size is still kept.
constexpr std::size_t kMostDocumentBytes = 64 * 1024;
constexpr long kFetchTimeoutMs = 10000;
constexpr long kConnectTimeoutMs = 5000;
// Bounds the recursion of value(), so a body of nothing but opening brackets cannot use up the
// stack. The outermost value is at depth 0, so one at depth 16 is read and one at 17 is refused.
constexpr int kMostDepth = 16;

// Just enough JSON for the document: objects, arrays, strings, numbers and
// the three words, read strictly; what it does not need of a value (an
// array's items, a number's digits) is checked and dropped.
struct json {
  // Says which of the fields below count: num for a number, text for a string, members for an
  // object. The other kinds carry nothing more.
  enum kind { null, boolean, number, string, array, object } k = null;
  double num = 0;
  std::string text;
  std::map<std::string, json> members;
};

// Walks the text once with a single index. A failed read returns nullopt up through all its
// callers and the index is not wound back, so a reader serves for one document. It holds a view,
// so the text must outlive it.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  // Only white space may follow the value: "{} x" is refused although the object itself was read.
  std::optional<json> document() {
    std::optional<json> v = value(0);
    space();
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Skips white space first and moves past c only on a match, so callers can try one character and
  // then another.
  bool take(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Does not check what comes after the word: in "truex" the leftover x is refused by the caller,
  // which expects a comma, a closing bracket or the end.
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // Reads a quoted string with its escapes resolved. Running out of text before the closing quote
  // is a failure, not a shorter string.
  std::optional<std::string> text() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
      // and be refused as a control character.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // a URL of the document is ASCII; any other character is kept as '?'
          if (s_.size() - i_ < 4) return std::nullopt;
          unsigned code = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            // Each hex digit adds four bits: 0041 ends as 0x41, the letter A.
            code <<= 4;
            if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
            else return std::nullopt;
          }
          out += code >= 0x20 && code < 0x7F ? static_cast<char>(code) : '?';
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Reads one value of any kind and leaves the index just behind it. Objects and arrays call it
  // again one level deeper.
  std::optional<json> value(int depth) {
    if (depth > kMostDepth) return std::nullopt;
    space();
    if (i_ >= s_.size()) return std::nullopt;
    json v;
    const char c = s_[i_];
    if (c == '"') {
      std::optional<std::string> t = text();
      if (!t) return std::nullopt;
      v.k = json::string;
      v.text = std::move(*t);
    } else if (c == '{') {
      ++i_;
      v.k = json::object;
      if (take('}')) return v;
      do {
        std::optional<std::string> key = text();
        if (!key || !take(':')) return std::nullopt;
        std::optional<json> member = value(depth + 1);
        if (!member) return std::nullopt;
        // A key given twice keeps its last value.
        v.members[*key] = std::move(*member);
      } while (take(','));
      if (!take('}')) return std::nullopt;
    } else if (c == '[') {
      ++i_;
      v.k = json::array;
      if (take(']')) return v;
      do {
        if (!value(depth + 1)) return std::nullopt;
      } while (take(','));
      if (!take(']')) return std::nullopt;
    } else if (word("true") || word("false")) {
      // Which of the two words it was is not kept.
      v.k = json::boolean;
    } else if (word("null")) {
      v.k = json::null;
    } else {
      const std::size_t start = i_;
      if (i_ < s_.size() && s_[i_] == '-') ++i_;
      while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.' ||
                                s_[i_] == 'e' || s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-')) {
        ++i_;
      }
      // No character was taken, so this is not the start of any value.
      if (i_ == start) return std::nullopt;
      // std::stod throws when there is no number in the run, as for a lone "-", and when it is out
      // of range, as for 1e999; both refuse the document.
      try {
        v.num = std::stod(std::string(s_.substr(start, i_ - start)));
      } catch (...) {
        return std::nullopt;
      }
      v.k = json::number;
    }
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// A URL's origin as libcurl reads it: scheme, host and port; empty for one
// it cannot read or that is not http or https.
std::string origin_of(const std::string &url) {
  core::curl_url_handle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int k = 0; k < 3; ++k) {
    char *p = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port where the URL has none, so an https URL
    // without a port and one with :443 compare as equal.
    if (curl_url_get(u.get(), which[k], &p, CURLU_DEFAULT_PORT) != CURLUE_OK || !p) return "";
    // libcurl allocated this string, so it gets an owner at once and is released on the early
    // returns too.
    core::curl_text owned(p);
    parts[k] = p;
  }
  if (parts[0] != "http" && parts[0] != "https") return "";
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR, which
// discover() reads as a document that is too long. The size is checked before appending, so body
// never passes the limit.
std::size_t keep_body(char *data, std::size_t size, std::size_t n, void *p) {
  auto *body = static_cast<std::string *>(p);
  if (body->size() + size * n > kMostDocumentBytes) return 0;  // no document is this long
  body->append(data, size * n);
  return size * n;
}

// A nonzero return makes libcurl abort the transfer.
int stop_if_cancelled(void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()> *>(p))() ? 1 : 0;
}

}  // namespace

std::optional<nq_endpoints> parse_nq(std::string_view document, core::fault *why) {
  // Writes through why without a check, so callers must pass a real one.
  auto refuse = [&](const std::string &text) {
    *why = {VELKOR_E_NOT_SERVER, text};
    return std::nullopt;
  };
  std::optional<json> doc = reader(document).document();
  if (!doc || doc->k != json::object) return refuse("the /.well-known/nq document is not a JSON object");
  auto version = doc->members.find("version");
  // The number 1 is wanted, so the string "1" is refused, while 1.0 passes.
  if (version == doc->members.end() || version->second.k != json::number || version->second.num != 1) {
    return refuse("the /.well-known/nq document is not of version 1");
  }
  auto urls = doc->members.find("urls");
  if (urls == doc->members.end() || urls->second.k != json::object) {
    return refuse("the /.well-known/nq document has no urls");
  }
  nq_endpoints e;
  const std::pair<const char *, std::string *> wanted[] = {
      {"small_https_download_url", &e.small},
      {"large_https_download_url", &e.large},
      {"https_upload_url", &e.upload}};
  std::string origin;
  for (const auto &[key, into] : wanted) {
    auto it = urls->second.members.find(key);
    if (it == urls->second.members.end() || it->second.k != json::string) {
      return refuse(std::string("the /.well-known/nq document has no ") + key);
    }
    const std::string here = origin_of(it->second.text);
    if (here.empty()) return refuse(std::string("the /.well-known/nq document's ") + key +
                                    " is no http or https URL");
    // origin is empty for the first URL, which sets it for the others. Scheme and port count as
    // well as host: the same name on 443 and 8443 is two origins and is refused.
    if (!origin.empty() && here != origin) {
      return refuse("the /.well-known/nq document names more than one host (" + origin + " and " +
                    here + "): a test measures one server");
    }
    origin = here;
    *into = it->second.text;
  }
  return e;
}

std::string nq_document_url(const std::string &url) {
  static const std::string kWellKnown = "/.well-known/nq";
  // The length is compared first because the subtraction below would wrap around for a shorter
  // URL.
  if (url.size() >= kWellKnown.size() &&
      url.compare(url.size() - kWellKnown.size(), kWellKnown.size(), kWellKnown) == 0) {
    return url;
  }
  core::curl_url_handle u(curl_url());
  char *text = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PATH, kWellKnown.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    // What libcurl cannot parse just gets the path appended; the fetch in discover() then reports
    // what is wrong with it.
    return url + kWellKnown;
  }
  core::curl_text owned(text);
  return text;
}

std::optional<nq_endpoints> discover(const std::string &url, const std::function<bool()> &cancelled,
                                     core::fault *why) {
  const std::string document = nq_document_url(url);
  core::curl_easy h(curl_easy_init());
  if (!h) {
    *why = {VELKOR_E_SYSTEM, "cannot start libcurl"};
    return std::nullopt;
  }
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  CURL *e = h.get();
  // Set before the options below, so that these win where both set the same one.
  core::internet::set_common_options(e);
  curl_easy_setopt(e, CURLOPT_URL, document.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  // libcurl calls the progress function only with this turned off, and without it a cancel would
  // go unseen until the transfer ended.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, stop_if_cancelled);
  // Passes the address of the caller's function, which is valid since curl_easy_perform() returns
  // before this call does. stop_if_cancelled() casts it back to const.
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<std::function<bool()> *>(&cancelled));
  const CURLcode rc = curl_easy_perform(e);
  // Asked before rc is looked at: an abort by the callback is also an error code, and would
  // otherwise be reported as a network fault.
  if (cancelled()) {
    *why = {VELKOR_E_CANCELLED, "Cancelled by user"};
    return std::nullopt;
  }
  // A write error here comes from keep_body() refusing the data, so it is blamed on the document;
  // other codes are explained by fault_of() with libcurl's text.
  if (rc != CURLE_OK) {
    *why = rc == CURLE_WRITE_ERROR
               ? core::fault(VELKOR_E_NOT_SERVER, document + " is longer than any such document")
               : core::internet::fault_of(e, rc, document, error);
    return std::nullopt;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // libcurl returns CURLE_OK for an error page too unless told otherwise, so the status is checked
  // before the body is parsed.
  if (status < 200 || status >= 300) {
    *why = {VELKOR_E_NOT_SERVER, document + " answered " + std::to_string(status) +
                                     ": no responsiveness server"};
    return std::nullopt;
  }
  return parse_nq(body, why);
}

}  // namespace velkor::run
