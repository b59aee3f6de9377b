// Faults injected beneath the library through the linker's --wrap: a
// libcurl handle that cannot be made, and calls that throw. The library's
// own code runs unchanged above them.
#include <netdb.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "nginx_fixture.h"

extern "C" {
CURL *__real_curl_easy_init(void);
CURLM *__real_curl_multi_init(void);
int __real_getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **);
}

namespace {

// The Nth curl_easy_init from now returns null; 0 fails none.
std::atomic<int> g_easy_init_failing_at{0};
// While set, curl_multi_init and getaddrinfo throw.
std::atomic<bool> g_throwing{false};

}  // namespace

extern "C" {

CURL *__wrap_curl_easy_init(void) {
  if (g_easy_init_failing_at > 0 && --g_easy_init_failing_at == 0) return nullptr;
  return __real_curl_easy_init();
}

CURLM *__wrap_curl_multi_init(void) {
  if (g_throwing) throw std::runtime_error("injected");
  return __real_curl_multi_init();
}

int __wrap_getaddrinfo(const char *host, const char *service, const addrinfo *hints,
                       addrinfo **found) {
  if (g_throwing) throw std::runtime_error("injected");
  return __real_getaddrinfo(host, service, hints, found);
}

}  // extern "C"

namespace {

using velkor::test::LibraryTest;
using velkor::test::nginx_server;

TEST_F(LibraryTest, UploadWithoutItsFirstHandleMeasuresWithTheOther) {
  nginx_server nginx;
  ASSERT_TRUE(nginx.running()) << nginx.why();
  // one handle for the pings, four for the download, then the upload's
  g_easy_init_failing_at = 1 + 4 + 1;
  ASSERT_EQ(velkor_internet_run(nginx.base_url().c_str()), 0) << velkor_last_error();
  EXPECT_EQ(g_easy_init_failing_at.load(), 0) << "the first upload handle was refused";
  EXPECT_GT(velkor::test::record().upload_mbps, 1.0);
  int whole = 0, cut = 0, other_size = 0;
  for (const auto &q : nginx.requests()) {
    if (q.method != "POST") continue;
    other_size += q.content_length != 10485760;
    ++(q.status == 200 ? whole : cut);
  }
  EXPECT_EQ(other_size, 0) << "every POST announces the whole body";
  EXPECT_GE(whole, 1);
  EXPECT_LE(cut, 1) << "only the request running at the end is cut short";
}

TEST_F(LibraryTest, ExceptionsStopAtTheBoundaryAsAnInternalError) {
  nginx_server nginx;
  ASSERT_TRUE(nginx.running()) << nginx.why();
  const std::string url = nginx.base_url();
  const int port = velkor::test::start_lan_server();
  struct {
    const char *name;
    std::function<double()> run;
  } cases[] = {
      {"internet run", [&] { return double(velkor_internet_run(url.c_str())); }},
      {"ping", [&] { return velkor_ping("127.0.0.1", port, 1); }},
      {"download", [&] { return velkor_download("127.0.0.1", port, 100); }},
      {"upload", [&] { return velkor_upload("127.0.0.1", port, 100); }},
      {"run all", [&] { return double(velkor_run_all("127.0.0.1", port, 100)); }},
  };
  for (const auto &c : cases) {
    g_throwing = true;
    double result = c.run();
    g_throwing = false;
    EXPECT_EQ(result, -1.0) << c.name;
    EXPECT_STREQ(velkor_last_error(), "Internal error") << c.name;
  }
  EXPECT_GT(velkor_ping("127.0.0.1", port, 1), 0.0) << "the library goes on working";
}

}  // namespace
