// What the velkor tool shows: a live status line on a terminal's stderr,
// a summary for people on stdout, or one JSON object for scripts; and how
// a run that failed or was interrupted ends.
#ifndef VELKOR_TOOLS_OUTPUT_H
#define VELKOR_TOOLS_OUTPUT_H

#include <atomic>
#include <map>
#include <string>

namespace velkor::tool {

// Set by the thread that takes SIGINT and SIGTERM.
struct interruption {
  std::atomic<bool> happened{false};
  std::atomic<int> signal{0};
};

// The summary lines a command shows, in this order.
enum figure : unsigned {
  kPing = 1,
  kJitter = 2,
  kDownload = 4,
  kUpload = 8,
  kDuration = 16,
  kLan = kPing | kDownload | kUpload | kDuration,
  kInternet = kLan | kJitter,
};

// Why a figure is missing from a summary.
using failures = std::map<figure, std::string>;

// A transfer's figure, checked: -1 is the library's failure, and a transfer
// that moved nothing measured nothing.
void check_transfer(double rate, figure which, failures &failed);

// "download failed: TEXT; upload failed: TEXT"
std::string joined(const failures &failed);

std::string json_quoted(const std::string &text);

// The numbers and strings of the snapshot, by member name.
struct snapshot {
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> strings;
};
snapshot parse_snapshot(const char *json);

class reporter {
 public:
  reporter(bool json, const interruption &stop);

  bool json() const { return json_; }

  void status(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void clear_status();

  // A member every JSON object of this run carries at its end, such as the
  // proxy that carried an internet run.
  void add_json_member(const std::string &member);
  // Prints an object with front's members before its own.
  void print_json(const std::string &object, const std::string &front = "");

  // Ends a failed command: the message on stderr and, under --json, one
  // object with an "error" member and the snapshot as far as it got.
  // After a signal the run was cancelled, and that is what it says.
  // Returns the exit status.
  int fail(const std::string &message);
  int fail_with_library_error();
  // Ends a command whose run was cut short by a signal.
  int interrupted() { return fail(""); }
  bool was_interrupted() const { return stop_.happened.load(); }

  // Prints the summary of the snapshot, or why figures are missing;
  // returns 0, or 1 if any is.
  int report(const std::string &title, unsigned figures, const failures &failed = {});

 private:
  bool json_;
  bool tty_;
  const interruption &stop_;
  std::string tail_;
};

}  // namespace velkor::tool

#endif  // VELKOR_TOOLS_OUTPUT_H
