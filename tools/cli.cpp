#include "cli.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace velkor::tool {

flag switch_flag(const char *name, char short_name, const char *help, bool options::*toggle) {
  flag f{name, short_name, nullptr, help};
  f.toggle = toggle;
  return f;
}

flag number_flag(const char *name, char short_name, const char *value_name, const char *help,
                 int options::*number, int lo, int hi) {
  flag f{name, short_name, value_name, help};
  f.number = number;
  f.lo = lo;
  f.hi = hi;
  return f;
}

flag text_flag(const char *name, const char *value_name, const char *help,
               std::string options::*text) {
  flag f{name, 0, value_name, help};
  f.text = text;
  return f;
}

flag list_flag(const char *name, const char *value_name, const char *help,
               std::vector<std::string> options::*list) {
  flag f{name, 0, value_name, help};
  f.list = list;
  return f;
}

flag optional_flag(const char *name, const char *value_name, const char *help,
                   std::optional<std::string> options::*text) {
  flag f{name, 0, value_name, help};
  f.optional_text = text;
  return f;
}

flag target_flag(const char *kind, const char *value_name, const char *help) {
  flag f{kind, 0, value_name, help};
  f.target_kind = kind;
  return f;
}

bool takes(const command &cmd, const flag &f) {
  return std::find(cmd.flags.begin(), cmd.flags.end(), f.name) != cmd.flags.end();
}

std::string flag_help(const flag &f) {
  const options defaults;
  std::string help = f.help;
  const int number = f.number ? defaults.*f.number : 0;
  if (f.number && number >= f.lo && number <= f.hi) {
    help += " (default " + std::to_string(number) + ")";
  }
  if (f.text && !(defaults.*f.text).empty()) help += " (default " + defaults.*f.text + ")";
  // the one optional value is a port: without it, the LAN test's own
  if (f.optional_text) help += " (default port " + std::to_string(defaults.port) + ")";
  if (f.list || f.target_kind) help += "; may be given again";
  return help;
}

const exit_status kExitStatuses[] = {
    {kExitSuccess, "success"},
    {kExitFailed, "test failed"},
    {kExitUsage, "usage error"},
    {kExitBySignal + SIGINT, "interrupted by SIGINT"},
    {kExitBySignal + SIGTERM, "interrupted by SIGTERM"},
};

std::span<const exit_status> exit_statuses() { return kExitStatuses; }

namespace {

const command *find_command(std::span<const command> commands, std::string_view name) {
  for (const command &c : commands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

const flag *find_flag(std::span<const flag> flags, std::string_view name, char short_name) {
  for (const flag &f : flags) {
    if ((!name.empty() && name == f.name) || (short_name != 0 && short_name == f.short_name)) {
      return &f;
    }
  }
  return nullptr;
}

std::string spelled(const flag &f) { return std::string("--") + f.name; }

int whole_number(const flag &f, const std::string &text) {
  char *end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < f.lo || v > f.hi) {
    throw usage_error(spelled(f) + " takes a whole number from " + std::to_string(f.lo) +
                      " to " + std::to_string(f.hi) + ", not '" + text + "'");
  }
  return static_cast<int>(v);
}

// A flag as written: "--port", "--port=N", "-p", "-pN". Returns the flag
// and the value written with it, if any.
struct written_flag {
  const flag *which;
  std::optional<std::string> value;
};

written_flag read_flag(std::span<const flag> flags, const std::string &arg) {
  if (arg.rfind("--", 0) == 0) {
    std::size_t eq = arg.find('=');
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const flag *f = find_flag(flags, name, 0);
    if (!f) throw usage_error("unknown option " + arg.substr(0, eq));
    if (eq == std::string::npos) return {f, std::nullopt};
    return {f, arg.substr(eq + 1)};
  }
  const flag *f = find_flag(flags, "", arg[1]);
  if (!f) throw usage_error("unknown option " + arg.substr(0, 2));
  if (arg.size() == 2) return {f, std::nullopt};
  if (!f->value_name) throw usage_error("unknown option " + arg);
  return {f, arg.substr(2)};
}

bool is_help(const std::string &arg) { return arg == "-h" || arg == "--help"; }

options parse_command(const command &cmd, std::span<const flag> flags, int argc, char **argv,
                      bool *help) {
  options o;
  bool only_operands = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (only_operands || arg.size() < 2 || arg[0] != '-') {
      o.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    if (is_help(arg)) {
      *help = true;
      continue;
    }
    written_flag w = read_flag(flags, arg);
    const flag &f = *w.which;
    if (!takes(cmd, f)) throw usage_error(std::string(cmd.name) + " does not take " + spelled(f));
    o.given.insert(f.name);
    if (!f.value_name) {
      if (w.value) throw usage_error(spelled(f) + " takes no value");
      o.*f.toggle = true;
      continue;
    }
    if (f.optional_text) {
      // "--serve PORT" takes the next word only when it is a number
      if (!w.value && i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
        w.value = argv[++i];
      }
      o.*f.optional_text = w.value.value_or("");
      continue;
    }
    if (!w.value) {
      if (i + 1 >= argc) throw usage_error(spelled(f) + " takes " + f.value_name);
      w.value = argv[++i];
    }
    if (f.number) {
      o.*f.number = whole_number(f, *w.value);
    } else if (f.text) {
      o.*f.text = *w.value;
    } else if (f.target_kind) {
      o.targets.emplace_back(f.target_kind, *w.value);
    } else {
      (o.*f.list).push_back(*w.value);
    }
  }
  const std::size_t wanted = cmd.operand ? 1 : 0;
  const bool enough = cmd.several ? o.operands.size() >= 1 : o.operands.size() == wanted;
  if (!*help && !enough) {
    throw usage_error(std::string(cmd.name) +
                      (cmd.several   ? std::string(" takes one ") + cmd.operand + " or more"
                       : cmd.operand ? std::string(" takes one ") + cmd.operand
                                     : " takes no operand"));
  }
  return o;
}

std::string usage_line(const command &cmd) {
  std::string line = std::string("usage: velkor ") + cmd.name;
  if (cmd.operand) line += std::string(" ") + cmd.operand + (cmd.several ? " [" + std::string(cmd.operand) + "...]" : "");
  if (!cmd.flags.empty()) line += " [options]";
  return line;
}

}  // namespace

request parse_command_line(std::span<const command> commands, std::span<const flag> flags,
                           int argc, char **argv) {
  request r;
  if (argc < 2) throw usage_error("no command given");
  std::string first = argv[1];
  if (is_help(first) || first == "help") {
    if (first == "help" && argc > 2) {
      const command *cmd = find_command(commands, argv[2]);
      if (!cmd) throw usage_error("unknown command '" + std::string(argv[2]) + "'");
      r.help = command_help(*cmd, flags);
    } else {
      r.help = overview_help(commands);
    }
    return r;
  }
  if (first == "-V" || first == "--version") {
    r.version = true;
    return r;
  }
  const command *cmd = find_command(commands, first);
  if (!cmd) throw usage_error("unknown command '" + first + "'");
  bool help = false;
  r.parsed = parse_command(*cmd, flags, argc - 2, argv + 2, &help);
  if (help) {
    r.help = command_help(*cmd, flags);
  } else {
    r.run = cmd;
  }
  return r;
}

std::string overview_help(std::span<const command> commands) {
  std::string out =
      "usage: velkor COMMAND [options]\n"
      "\n"
      "Network performance tests, through libvelkor.\n"
      "\n"
      "commands:\n";
  for (const command &c : commands) {
    std::string name = c.name;
    out += "  " + name + std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') + c.summary +
           "\n";
  }
  out +=
      "\n"
      "'velkor help COMMAND' or 'velkor COMMAND --help' shows a command's options;\n"
      "-V or --version prints the version.\n"
      "\n"
      "exit status:\n";
  for (const exit_status &e : exit_statuses()) {
    out += "  " + std::to_string(e.code) + std::string(e.code < 10 ? 4 : 2, ' ') + e.meaning +
           "\n";
  }
  return out;
}

std::string command_help(const command &cmd, std::span<const flag> flags) {
  std::string out = usage_line(cmd) + "\n  " + cmd.summary + "\n";
  if (cmd.details[0] != '\0') out += cmd.details;
  if (cmd.flags.empty()) return out;
  out += "\noptions:\n";
  // the helps start in one column, past the longest option of the command
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  for (const flag &f : flags) {
    if (!takes(cmd, f)) continue;
    std::string left = f.short_name ? std::string("-") + f.short_name + ", " : "    ";
    left += spelled(f);
    if (f.value_name) {
      left += f.optional_text ? std::string(" [") + f.value_name + "]"
                              : std::string(" ") + f.value_name;
    }
    width = std::max(width, left.size());
    rows.emplace_back(left, flag_help(f));
  }
  for (const auto &[left, help] : rows) {
    out += "  " + left + std::string(width + 2 - left.size(), ' ') + help + "\n";
  }
  return out;
}

}  // namespace velkor::tool
