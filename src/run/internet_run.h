// The internet test as a measurement runs it, over the typed client: the
// endpoints checked, the path left to go quiet, latency probed beside it,
// and its figures judged before they count. A transfer phase whose bytes
// stopped growing while the server stopped answering measured nothing
// after that moment, however the rate averages it: it is a failure, and so
// is a download or upload that moved nothing.
#ifndef VELKOR_RUN_INTERNET_RUN_H
#define VELKOR_RUN_INTERNET_RUN_H

#include "core/call.h"
#include "run/measurement.h"
#include "run/options.h"

namespace velkor::run {

// The internet test against r.url. With probes, latency is measured beside
// it (about a second of idle probes first). A cancel cuts it short where
// it is. Events go to c: "check", "quiet", the ping's, the transfers' and
// "complete" for a complete run.
measurement run_internet(const request &r, const core::call_context &c);

// When a phase whose bytes last grew last_growth_s into it stopped being
// measured: that moment, or -1 when they grew until near its end.
double stalled_after(double last_growth_s);

}  // namespace velkor::run

#endif  // VELKOR_RUN_INTERNET_RUN_H
