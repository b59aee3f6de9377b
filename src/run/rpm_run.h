// The responsiveness test as a measurement gives it: its result, the
// directions' figures with their confidence, or the cause that ended it.
#ifndef VELKOR_RUN_RPM_RUN_H
#define VELKOR_RUN_RPM_RUN_H

#include "core/call.h"
#include "run/measurement.h"
#include "run/options.h"

namespace velkor::run {

// The test against r.url as r.directions says, within r.max_ms; a failed
// load connection or a server that is no responsiveness server fails it,
// a cancel cuts it short, and "complete" ends a run that gave a figure
// for every direction.
measurement run_responsiveness_test(const request &r, const core::call_context &c);

}  // namespace velkor::run

#endif  // VELKOR_RUN_RPM_RUN_H
