#include "measure.h"

#include "velkor.h"

namespace velkor::tool {

namespace {

constexpr int kLanPings = 5;
constexpr std::size_t kMaxBaseUrl = 255;  // the library keeps no more

}  // namespace

std::optional<std::string> base_url(const std::string &url, std::string *why) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    *why = "a base URL such as http://HOST:8080 is needed, not '" + url + "'";
    return std::nullopt;
  }
  if (base.size() > kMaxBaseUrl) {
    *why = "the base URL is longer than " + std::to_string(kMaxBaseUrl) + " bytes";
    return std::nullopt;
  }
  return base;
}

std::string zero_figure(const std::string &base, snapshot &s) {
  if (s.numbers["download_mbps"] == 0.0) return "the download from " + base + "/garbage moved no data";
  if (s.numbers["upload_mbps"] == 0.0) return "the upload to " + base + "/empty moved no data";
  return "";
}

lan_outcome run_lan_tests(const std::string &host, int port, int duration_ms,
                          const std::function<bool(const char *step)> &before) {
  lan_outcome r;
  if (!before("ping")) return r.stopped = true, r;
  r.ping_ms = velkor_ping(host.c_str(), port, kLanPings);
  if (r.ping_ms < 0) {
    r.refused = host + ":" + std::to_string(port) + " did not answer as a velkor server (" +
                velkor_last_error() + ")";
    return r;
  }
  if (!before("download")) return r.stopped = true, r;
  r.download_mbps = velkor_download(host.c_str(), port, duration_ms);
  check_transfer(r.download_mbps, kDownload, r.failed);
  if (!before("upload")) return r.stopped = true, r;
  r.upload_mbps = velkor_upload(host.c_str(), port, duration_ms);
  check_transfer(r.upload_mbps, kUpload, r.failed);
  return r;
}

}  // namespace velkor::tool
