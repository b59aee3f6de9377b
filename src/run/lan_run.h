// The LAN test as a measurement runs it, over the typed client, with the
// rules for what counts as a result: a transfer that moved nothing
// measured nothing, one that the server ended before its time or that
// returned well after it did not measure the link, and a host that does
// not answer the ping is no velkor server.
#ifndef VELKOR_RUN_LAN_RUN_H
#define VELKOR_RUN_LAN_RUN_H

#include <functional>
#include <string>

#include "core/call.h"
#include "run/measurement.h"
#include "run/options.h"

namespace velkor::run {

// The rule for a transfer's time: why a transfer that ran seconds for
// asked_seconds measured nothing of the link ("the server ended the
// download after 1.5 s of 5 s", "the upload stalled: the server stopped
// answering for more than 1 s"), or empty. server_answers() is asked only
// of a transfer that returned between one and two seconds late.
std::string transfer_time_fault(const char *what, double seconds, double asked_seconds,
                                const std::function<bool()> &server_answers,
                                int *code = nullptr);

// "5 s", "1.5 s": a duration in seconds as the failure texts write it.
std::string seconds_text(double seconds);

// The LAN test against r.host:r.port, or the one step r.only names. First
// one ping exchange of its own: a velkor server always answers it, so a
// host that does not is not one and nothing more is tried. Then, once the
// path is quiet, the ping and each transfer on its own, the upload once
// the path is quiet again after the download. With probes, latency is
// measured on connections of the measurement's own beside them: idle for
// about a second and through the ping, then under each transfer. A cancel
// cuts it short where it is: that step is neither measured nor failed.
// Events go to c: "check", "quiet", each step at 0 % as it starts and on
// the way, and "complete" for a complete run.
measurement run_lan(const request &r, const core::call_context &c);

}  // namespace velkor::run

#endif  // VELKOR_RUN_LAN_RUN_H
