// What the velkor tool shows: a live status line on a terminal's stderr,
// a summary for people on stdout, or one JSON object for scripts; and how
// a run that failed or was interrupted ends.
#ifndef VELKOR_TOOLS_OUTPUT_H
#define VELKOR_TOOLS_OUTPUT_H

#include <optional>
#include <string>

#include "json.h"
#include "latency.h"
#include "result.h"
#include "signals.h"

namespace velkor::tool {

class reporter {
 public:
  reporter(bool json, const interruption &stop);

  bool json() const { return json_; }

  void status(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void clear_status();
  // Whether a status line is drawn: on a terminal, and unless the output
  // is JSON or lines of events.
  bool live() const { return tty_ && !json_ && !quiet_; }
  // No status line from here on: the output is lines of their own.
  void quiet() { quiet_ = true; }

  // Ends a command that failed before anything was measured: the message
  // on stderr and, under --json, one error object, {"error": TEXT} with the
  // library's "error_code" where the failure is the library's (code). After
  // a signal the run was cancelled, and that is what it says. Returns the
  // exit status.
  int fail(const std::string &message, int code = 0);
  int fail_with_library_error();
  // Ends a command whose run was cut short by a signal before it measured
  // anything.
  int interrupted() { return fail(""); }

  // A measurement's event on the status line: its step, or how far it got.
  void show_event(const std::string &where, const char *phase, int percent, double value);
  bool was_interrupted() const { return stop_.happened.load(); }

  // Ends a command with its measurement as far as it got: a summary of
  // what it measured, what failed and why, and what a signal cut short;
  // under --json the library's result as it wrote it, its "error" naming
  // the signal that cut it short. A run that measured nothing says only
  // its cause. Returns 0 for a complete run, 1 for a failed one and 128 +
  // the signal for one cut short.
  int finish(const std::string &title, const common::measured_run &r);

  // What the user should hear beside the result, such as a path that did
  // not settle before idle was timed: a line on stderr.
  void note(const std::string &text);
  // The idle probes' median, which a summary then leads with as the
  // latency, the library's ping named for what it is.
  void lead_with(std::optional<double> idle_ms) { idle_ms_ = idle_ms; }

 private:
  std::string stop_text() const;  // "Interrupted by SIGINT"
  void print_json(const common::json_value &object) const;

  bool json_;
  bool tty_;
  bool quiet_ = false;
  const interruption &stop_;
  std::optional<double> idle_ms_;
};

// The summary's lines for latency idle and under load, and the RPM.
void print_loaded(const common::loaded_latency &l);

}  // namespace velkor::tool

#endif  // VELKOR_TOOLS_OUTPUT_H
