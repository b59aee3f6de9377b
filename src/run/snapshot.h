// The result record as a measurement reads it, in one place: its members
// by name, the figures each phase yields, and the text of a run that
// failed or was cut short, in which no figure stands for what the run did
// not measure.
#ifndef VELKOR_RUN_SNAPSHOT_H
#define VELKOR_RUN_SNAPSHOT_H

#include <map>
#include <string>
#include <string_view>

namespace velkor::run {

// The figures of a run, in the order a summary shows them.
enum figure : unsigned {
  kPing = 1,
  kJitter = 2,
  kDownload = 4,
  kUpload = 8,
  kDuration = 16,
  kLan = kPing | kDownload | kUpload | kDuration,
  kInternet = kLan | kJitter,
};
constexpr figure kFigures[] = {kPing, kJitter, kDownload, kUpload, kDuration};

// "ping", "jitter", "download", "upload", "duration".
const char *name_of(figure f);

// What the library's ping is, for a run of these figures: the internet
// test's the mean of ten requests on one connection; the LAN test's a new
// connection and a one-byte exchange each, two round trips. Where probes
// ran, the hosts lead with the idle probes' median, one round trip, and
// name the ping by this.
const char *what_ping_is(unsigned figures);
// Its member in the snapshot: "ping_ms", "download_mbps"...
const char *member_of(figure f);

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

// The figures a phase of the library's runs yields: "ping" the ping (and
// the internet's jitter), "download" and "upload" their rates.
unsigned figures_of_phase(std::string_view phase);

// The snapshot's text for a run as far as it got: the members of the
// figures it did not measure set to null, the jitter too where the run
// makes none (a LAN run's), and "phase" set to where it ended. The other
// members stay as the library wrote them.
std::string snapshot_as_far_as(std::string_view json, const run_progress &p);

}  // namespace velkor::run

#endif  // VELKOR_RUN_SNAPSHOT_H
