// Where a responsiveness server offers its endpoints: a /.well-known/nq
// document ({"version": 1, "urls": {"small_https_download_url": ...,
// "large_https_download_url": ..., "https_upload_url": ...}}), every URL on
// the one host that published it.
#ifndef VELKOR_RUN_NQ_H
#define VELKOR_RUN_NQ_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/call.h"

namespace velkor::run {

struct nq_endpoints {
  std::string small;   // a 1-byte object
  std::string large;   // an object larger than any test reads
  std::string upload;  // a sink for POST bodies
};

// The document's endpoints, or nullopt with *why: a document that is not
// JSON, not version 1, lacks one of the three, names a URL that is not
// http or https, or spreads them over more than one host
// (VELKOR_E_NOT_SERVER).
std::optional<nq_endpoints> parse_nq(std::string_view document, core::fault *why);

// The document a URL names: itself when its path ends in /.well-known/nq,
// else the one at its origin.
std::string nq_document_url(const std::string &url);

// Fetches and reads the document url names, as parse_nq does; a server
// that does not answer it as one is refused with its cause. cancelled()
// is asked while it waits.
std::optional<nq_endpoints> discover(const std::string &url, const std::function<bool()> &cancelled,
                                     core::fault *why);

}  // namespace velkor::run

#endif  // VELKOR_RUN_NQ_H
