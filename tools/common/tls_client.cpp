#include "tls_client.h"

#include <unistd.h>

#include <stdexcept>

namespace velkor::host {

void tls_client::check() const {
  for (const std::string *f : {&ca_file, &cert_file, &key_file}) {
    if (!f->empty() && ::access(f->c_str(), R_OK) != 0) {
      throw std::runtime_error("cannot read " + *f);
    }
  }
  if (!key_file.empty() && cert_file.empty()) {
    throw std::runtime_error("--tls-key-file is the key of --tls-cert-file, and none is given");
  }
}

void tls_client::apply(CURL *request) const {
  if (!ca_file.empty()) curl_easy_setopt(request, CURLOPT_CAINFO, ca_file.c_str());
  if (!cert_file.empty()) curl_easy_setopt(request, CURLOPT_SSLCERT, cert_file.c_str());
  if (!key_file.empty()) curl_easy_setopt(request, CURLOPT_SSLKEY, key_file.c_str());
}

}  // namespace velkor::host
