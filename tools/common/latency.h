// Latency idle and under load as the hosts keep and show it: the result's
// "loaded" member read back into the record velkor.hpp defines, which the
// monitor stores and writes out in its formats.
#ifndef VELKOR_TOOLS_COMMON_LATENCY_H
#define VELKOR_TOOLS_COMMON_LATENCY_H

#include <optional>

#include "json.h"
#include "velkor.hpp"

namespace velkor::common {

using velkor::kLoadNames;
using velkor::kLoads;
using velkor::latency_figures;
using velkor::latency_member;
using velkor::latency_members;
using velkor::load;
using velkor::loaded_json;
using velkor::loaded_latency;
using velkor::loaded_member;
using velkor::loaded_members;
using velkor::name_of;

// The result's "loaded" object; nullopt for null or anything else.
std::optional<loaded_latency> read_loaded(const json_value *loaded);

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_LATENCY_H
