#include "tls_client.h"

#include <stdexcept>

#include "config_file.h"

namespace velkor::common {

namespace {

void set_blob(CURL *request, CURLoption option, const std::string &text) {
  curl_blob blob{const_cast<char *>(text.data()), text.size(), CURL_BLOB_COPY};
  curl_easy_setopt(request, option, &blob);
}

}  // namespace

void tls_client::load() {
  if (!key_file.empty() && cert_file.empty()) {
    throw std::runtime_error("--tls-key-file is the key of --tls-cert-file, and none is given");
  }
  if (!ca_file.empty()) ca_ = read_config_file(ca_file, "the CA file");
  if (!cert_file.empty()) cert_ = read_config_file(cert_file, "the client certificate");
  if (!key_file.empty()) key_ = read_config_file(key_file, "the client key");
}

void tls_client::apply(CURL *request) const {
  if (!ca_.empty()) set_blob(request, CURLOPT_CAINFO_BLOB, ca_);
  if (!cert_.empty()) {
    set_blob(request, CURLOPT_SSLCERT_BLOB, cert_);
    // a certificate file may hold its key too
    set_blob(request, CURLOPT_SSLKEY_BLOB, key_.empty() ? cert_ : key_);
  }
}

}  // namespace velkor::common
