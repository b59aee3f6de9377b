// Owners of libcurl's handles for the library's requests, each freed the
// way libcurl frees it; and the write callback that drops a body nobody
// reads. A leaf: it includes nothing of the project's.
#ifndef VELKOR_CORE_CURL_OWNERS_H
#define VELKOR_CORE_CURL_OWNERS_H

#include <cstddef>
#include <memory>

#include <curl/curl.h>

namespace velkor::core {

struct curl_easy_free {
  void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct curl_multi_free {
  void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
struct curl_slist_free {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct curl_url_free {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
struct curl_text_free {
  void operator()(char *p) const { curl_free(p); }
};

using curl_easy = std::unique_ptr<CURL, curl_easy_free>;
using curl_multi = std::unique_ptr<CURLM, curl_multi_free>;
using curl_headers = std::unique_ptr<curl_slist, curl_slist_free>;
using curl_url_handle = std::unique_ptr<CURLU, curl_url_free>;
using curl_text = std::unique_ptr<char, curl_text_free>;

// CURLOPT_WRITEFUNCTION for a body that is not kept.
inline std::size_t discard_body(char *, std::size_t size, std::size_t n, void *) {
  return size * n;
}

}  // namespace velkor::core

#endif  // VELKOR_CORE_CURL_OWNERS_H
