/*
 * Runs the responsiveness test and folds its outcome into a measurement. A cancel is looked at
 * first, then a failure, then the first direction without a figure, so one cause at most is
 * recorded here. The outcome is kept however the run ended, and "complete" is emitted only when
 * nothing went wrong.
 */
#include "run/rpm_run.h"

namespace velkor::run {

measurement run_responsiveness_test(const request &r, const core::call_context &c) {
  measurement m;
  m.test = "responsiveness";
  m.server = r.url;
  rpm_outcome out = run_responsiveness(r.url, r.directions, r.max_ms / 1000.0, c);
  m.phase = out.directions.empty() ? "idle" : out.directions.back().name;
  if (out.cancelled) {
    m.cancel();
  } else if (out.failure) {
    m.fail(out.failure.code, out.failure.text);
  } else {
    for (const rpm_direction &d : out.directions) {
      if (!d.rpm) {
        m.fail(VELKOR_E_NO_DATA, std::string("the ") + d.name +
                                     " direction gave no figure: no probe on a new connection "
                                     "came back (" +
                                     std::to_string(d.foreign_probes) + " sent, " +
                                     std::to_string(d.lost_probes) + " lost" +
                                     (d.lost_why.empty() ? "" : ", the last: " + d.lost_why) +
                                     ")");
        break;
      }
    }
  }
  // The move empties out, so the phase and the cause are taken from it above, and the figure
  // emitted below is read from m.
  m.responsiveness = std::move(out);
  if (m.complete()) {
    m.phase = "complete";
    c.emit("complete", 100, *m.responsiveness->directions.back().rpm);
  }
  return m;
}

}  // namespace velkor::run
