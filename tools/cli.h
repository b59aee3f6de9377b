// The command line of the velkor tool: what its two tables (commands.cpp)
// are made of, and the parser and help texts that read them. One row per
// flag and one per command, so a new command is one row and its handler.
#ifndef VELKOR_TOOLS_CLI_H
#define VELKOR_TOOLS_CLI_H

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::tool {

// What the command line says; each command reads the fields it takes.
struct options {
  std::vector<std::string> operands;
  std::set<std::string, std::less<>> given;  // the flags the command line gave
  bool gave(std::string_view flag) const { return given.count(flag) > 0; }
  int port = 5203;
  int duration_ms = 2000;
  int count = 5;
  bool json = false;
  bool events = false;
  bool loaded = false;
  bool no_loaded = false;
  bool no_proxy = false;
  std::string family;     // velkor internet: empty for either, "4", "6" or "both"; the monitor: 4 or 6
  bool rotate = false;    // velkor monitor: a target's servers in turn, not the nearest
  std::string direction;  // velkor responsiveness: empty for in turn
  int max_seconds = 0;    // velkor responsiveness: 0 for the draft's
  // velkor monitor and velkor history
  // each target as the command line gave it, with its kind's name
  std::vector<std::pair<std::string, std::string>> targets;
  std::string every = "30m";
  std::string splay;                 // empty: a tenth of every
  std::optional<std::string> serve;  // "" for the default port
  std::string db;                    // empty: the default place
  std::string listen = "127.0.0.1:9737";
  std::string token_file;
  std::string basic_auth_file;  // velkor history --from: USER:PASSWORD
  std::string web_config;     // velkor monitor: TLS, users and headers of --listen
  std::string retain;         // velkor monitor: how long runs are kept; empty: for ever
  std::string retain_rollups;  // and their rollups; empty: for ever
  std::string backup;         // velkor history: a copy of the database to make
  std::string tls_ca_file;    // what https receivers and --from are checked against
  std::string tls_cert_file;  // and the client certificate they are shown
  std::string tls_key_file;
  std::string log_format = "text";  // velkor monitor: text, or json
  std::vector<std::string> alerts;         // rules, each value one or more, ';' between
  std::vector<std::string> alertmanagers;  // base URLs
  std::vector<std::string> webhooks;
  std::string webhook_token_file;
  bool show_alerts = false;                // velkor history --alerts
  std::string target;
  std::string since;
  std::string until;
  std::string from;  // a monitor's base URL, for history over its API
  int limit = 0;     // none given: see cmd_history
  bool csv = false;
};

// One flag. A switch sets a bool; a number is whole, in [lo, hi]; a text
// is kept as written; a list flag may be given again; an optional value
// may be left out ("--serve" or "--serve=5203").
struct flag {
  const char *name;        // the long name without its dashes: "port"
  char short_name;         // 'p', or 0 when it has none
  const char *value_name;  // "N", "URL"...; nullptr for a switch
  const char *help;        // a number's default is added from options{}
  bool options::*toggle = nullptr;
  int options::*number = nullptr;
  int lo = 0;
  int hi = 0;
  std::string options::*text = nullptr;
  std::vector<std::string> options::*list = nullptr;
  std::optional<std::string> options::*optional_text = nullptr;
  const char *target_kind = nullptr;  // a target of this kind, into options::targets
};

flag switch_flag(const char *name, char short_name, const char *help, bool options::*toggle);
flag number_flag(const char *name, char short_name, const char *value_name, const char *help,
                 int options::*number, int lo, int hi);
flag text_flag(const char *name, const char *value_name, const char *help,
               std::string options::*text);
flag list_flag(const char *name, const char *value_name, const char *help,
               std::vector<std::string> options::*list);
flag optional_flag(const char *name, const char *value_name, const char *help,
                   std::optional<std::string> options::*text);
// A kind of test's target flag, named for the kind; may be given again.
flag target_flag(const char *kind, const char *value_name, const char *help);

// Which handler runs a command (main.cpp maps each to its function).
enum class command_id {
  selftest, serve, lan, ping, download, upload, internet, responsiveness, monitor, history
};

struct command {
  const char *name;
  const char *operand;  // "HOST" or "URL", or nullptr when it takes none
  const char *summary;  // one line, for the list of commands
  const char *details;  // the rest of its own help; may be empty
  std::vector<std::string_view> flags;
  command_id id;
  bool several = false;  // its operand may be given more than once
};

// How the hosts fail, one way. A failure that ends a command is thrown as
// a std::runtime_error with a message fit for the user: a usage_error for a
// command line that cannot be taken (exit 2), any other (a store_error, a
// server that cannot start, a token file that cannot be read) for a
// command that cannot do its work (exit 1). main.cpp maps them to exit
// statuses, once. Asking whether a text is usable (a rule, a target, a
// duration) is a question, not a failure: nullopt with *why, which the
// command turns into a usage_error. What a loop lives through (a result it
// could not store, a delivery that failed) is a value it logs and counts.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the command line asks for: a help text or the version to print, or
// a command to run with its options.
struct request {
  std::string help;
  bool version = false;
  const command *run = nullptr;
  options parsed;
};

// Reads argv; throws usage_error for anything it cannot take.
request parse_command_line(std::span<const command> commands, std::span<const flag> flags,
                           int argc, char **argv);

std::string overview_help(std::span<const command> commands);
std::string command_help(const command &cmd, std::span<const flag> flags);

// What the generated documents share with the help texts.
bool takes(const command &cmd, const flag &f);
std::string flag_help(const flag &f);  // with its default, where it has one

// The tool's exit statuses; a signal ends it with 128 + its number, as
// shells report it (130 for SIGINT, 143 for SIGTERM).
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;  // the test failed; its cause on stderr
constexpr int kExitUsage = 2;
constexpr int kExitBySignal = 128;

// Without --limit, history's table shows this many, and says how many it left.
constexpr int kHistoryTableRows = 100;

struct exit_status {
  int code;
  const char *meaning;
};
std::span<const exit_status> exit_statuses();  // for the help and the man page

}  // namespace velkor::tool

#endif  // VELKOR_TOOLS_CLI_H
