// The result record as a measurement reads it, in one place: its members
// by name, the figures each phase yields, and the text of a run that
// failed or was cut short, in which no figure stands for what the run did
// not measure.
#ifndef VELKOR_RUN_SNAPSHOT_H
#define VELKOR_RUN_SNAPSHOT_H

#include <map>
#include <string>
#include <string_view>

#include "velkor.hpp"

namespace velkor::run {

// Why a figure is missing from a result.
using failures = std::map<figure, std::string>;

// "download failed: TEXT; upload failed: TEXT"
std::string joined(const failures &failed);

// The numbers and strings of the library's snapshot, by member name.
struct snapshot {
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> strings;

  double number(const std::string &member) const;
  std::string text(const std::string &member) const;
};
// The record as it stands now.
snapshot record_snapshot();

// How far a run got, for what its result shows of it.
struct run_progress {
  unsigned figures = 0;   // those the run makes: kLan, kInternet, kDownload | kDuration...
  unsigned measured = 0;  // of those, the ones it measured
  failures failed;        // of those, the ones that failed, and why
  std::string phase;      // "complete", or the phase it failed or was cut short in
  bool cut_short = false;  // by a signal: the phase's figures are neither measured nor failed
  bool complete() const { return phase == "complete"; }
};

// The snapshot's text for a run as far as it got: the members of the
// figures it did not measure set to null, the jitter too where the run
// makes none (a LAN run's), and "phase" set to where it ended. The other
// members stay as the library wrote them.
std::string snapshot_as_far_as(std::string_view json, const run_progress &p);

}  // namespace velkor::run

#endif  // VELKOR_RUN_SNAPSHOT_H
