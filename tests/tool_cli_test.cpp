// The tool's command line in process: argv to the command and options it
// asks for, or the exact usage error.
#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "commands.h"
#include "docs_text.h"
#include "kinds.h"

namespace {

using namespace velkor::tool;

request parse(std::vector<std::string> args) {
  args.insert(args.begin(), "velkor");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(command_table(), flag_table(), static_cast<int>(args.size()),
                            argv.data());
}

std::string usage_error_of(std::vector<std::string> args) {
  try {
    parse(std::move(args));
  } catch (const usage_error &e) {
    return e.what();
  }
  return "(no usage error)";
}

TEST(ToolCommandLine, ArgumentsBecomeTheCommandAndItsOptions) {
  struct {
    std::vector<std::string> args;
    command_id id;
    std::vector<std::string> operands;
    int port;
    bool json;
  } cases[] = {
      {{"ping", "127.0.0.1", "--port", "80"}, command_id::ping, {"127.0.0.1"}, 80, false},
      {{"ping", "--port=80", "-j", "h"}, command_id::ping, {"h"}, 80, true},
      {{"ping", "-p80", "h", "--json"}, command_id::ping, {"h"}, 80, true},
      {{"ping", "-p", "80", "--", "-h"}, command_id::ping, {"-h"}, 80, false},
      {{"lan", "h"}, command_id::lan, {"h"}, 5203, false},
      {{"selftest"}, command_id::selftest, {}, 5203, false},
      {{"internet", "http://h:8080/", "--events"}, command_id::internet, {"http://h:8080/"}, 5203,
       false},
  };
  for (const auto &c : cases) {
    request r = parse(c.args);
    ASSERT_NE(r.run, nullptr) << c.args[0];
    EXPECT_EQ(r.run->id, c.id) << c.args[0];
    EXPECT_EQ(r.parsed.operands, c.operands) << c.args[0];
    EXPECT_EQ(r.parsed.port, c.port) << c.args[0];
    EXPECT_EQ(r.parsed.json, c.json) << c.args[0];
  }
}

TEST(ToolCommandLine, ListsAndOptionalValues) {
  request r = parse({"monitor", "--lan", "a", "--lan=b:1", "--internet", "http://c", "--every",
                     "5m", "--serve"});
  using targets = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.parsed.targets, (targets{{"lan", "a"}, {"lan", "b:1"}, {"internet", "http://c"}}));
  EXPECT_EQ(r.parsed.every, "5m");
  EXPECT_EQ(r.parsed.serve, std::optional<std::string>(""));
  // --serve takes the next word only when it is a number
  EXPECT_EQ(parse({"monitor", "--serve", "7000"}).parsed.serve, std::optional<std::string>("7000"));
  request before_flag = parse({"monitor", "--serve", "--lan", "x"});
  EXPECT_EQ(before_flag.parsed.serve, std::optional<std::string>(""));
  EXPECT_EQ(before_flag.parsed.targets, (targets{{"lan", "x"}}));
  EXPECT_FALSE(parse({"monitor", "--lan", "x"}).parsed.serve);
}

TEST(ToolCommandLine, HelpAndVersion) {
  const command &lan = command_table()[2];
  ASSERT_STREQ(lan.name, "lan");
  struct {
    std::vector<std::string> args;
    std::string help;
  } cases[] = {
      {{"help"}, overview_help(command_table())},
      {{"--help"}, overview_help(command_table())},
      {{"help", "lan"}, command_help(lan, flag_table())},
      {{"lan", "-h"}, command_help(lan, flag_table())},
      {{"lan", "--help"}, command_help(lan, flag_table())},
  };
  for (const auto &c : cases) {
    request r = parse(c.args);
    EXPECT_EQ(r.run, nullptr);
    EXPECT_EQ(r.help, c.help) << c.args.back();
  }
  EXPECT_TRUE(parse({"-V"}).version);
  EXPECT_TRUE(parse({"--version"}).version);
  // the helps start in one column, past the command's longest option
  EXPECT_NE(command_help(lan, flag_table()).find("  -p, --port N       TCP port of the LAN test server"
                                                 " (default 5203)\n"),
            std::string::npos)
      << command_help(lan, flag_table());
}

// Where an option's help starts: after the gap that follows the option.
std::size_t help_column(const std::string &line) {
  std::size_t option = line.find_first_not_of(' ');
  return line.find_first_not_of(' ', line.find("  ", option));
}

// Every command's option helps start in one column, however long its
// longest option ("--token-file FILE" once pushed its help out of line).
TEST(ToolCommandLine, OptionHelpsStartInOneColumn) {
  for (const command &c : command_table()) {
    std::string help = command_help(c, flag_table());
    std::size_t at = help.find("\noptions:\n");
    if (at == std::string::npos) continue;
    std::set<std::size_t> columns;
    std::istringstream lines(help.substr(at + 10));
    for (std::string line; std::getline(lines, line);) columns.insert(help_column(line));
    EXPECT_EQ(columns.size(), 1u) << help;
  }
}

TEST(ToolCommandLine, UsageErrorsSayWhatIsWrong) {
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{}, "no command given"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"help", "bogus"}, "unknown command 'bogus'"},
      {{"ping"}, "ping takes one HOST"},
      {{"ping", "a", "b"}, "ping takes one HOST"},
      {{"selftest", "extra"}, "selftest takes no operand"},
      {{"internet"}, "internet takes one URL or more"},
      {{"ping", "h", "--bogus"}, "unknown option --bogus"},
      {{"ping", "h", "--bogus=1"}, "unknown option --bogus"},
      {{"ping", "h", "-x"}, "unknown option -x"},
      {{"ping", "h", "-jx"}, "unknown option -jx"},
      {{"ping", "h", "--events"}, "ping does not take --events"},
      {{"serve", "--duration", "5"}, "serve does not take --duration"},
      {{"ping", "h", "--json=yes"}, "--json takes no value"},
      {{"ping", "h", "--port"}, "--port takes N"},
      {{"lan", "h", "--port", "0"}, "--port takes a whole number from 1 to 65535, not '0'"},
      {{"lan", "h", "--port=http"}, "--port takes a whole number from 1 to 65535, not 'http'"},
      {{"lan", "h", "-p", "65536"}, "--port takes a whole number from 1 to 65535, not '65536'"},
      {{"ping", "h", "--count", "many"}, "--count takes a whole number from 1 to 100000, not 'many'"},
      {{"monitor", "--lan"}, "--lan takes HOST[:PORT]"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(usage_error_of(c.args), c.message) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace

namespace {

// A kind of test of the test's own: one row, and its flag is in the
// monitor's help, the man page, the completion and the parser.
TEST(ToolCommandLine, AKindOfTestIsOneRowAndItsFlagIsEverywhere) {
  std::vector<velkor::monitor::test_kind> kinds(velkor::monitor::test_kinds().begin(),
                                                velkor::monitor::test_kinds().end());
  kinds.push_back({"pigeon", "LOFT", "a carrier pigeon's loft", nullptr, 0, nullptr});
  const command_tables t = tables_with(kinds);
  EXPECT_TRUE(unknown_flags(t).empty());
  const command &monitor = *std::find_if(t.commands.begin(), t.commands.end(),
                                         [](const command &c) { return c.id == command_id::monitor; });
  EXPECT_NE(command_help(monitor, t.flags).find("--pigeon LOFT"), std::string::npos);
  EXPECT_NE(man_options(t.flags).find("*--pigeon* _LOFT_\n\ta carrier pigeon's loft; may be given again"),
            std::string::npos);
  EXPECT_NE(man_commands(t.commands).find("*--pigeon*"), std::string::npos);
  EXPECT_NE(bash_completion(t.commands, t.flags).find(" --pigeon"), std::string::npos);
  std::vector<std::string> args = {"velkor", "monitor", "--pigeon", "north", "--lan", "a"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  request r = parse_command_line(t.commands, t.flags, static_cast<int>(argv.size()), argv.data());
  using targets = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.parsed.targets, (targets{{"pigeon", "north"}, {"lan", "a"}}));
  // and a command's table that names a flag there is none of says so
  command_tables misspelt = t;
  misspelt.commands.front().flags.push_back("lna");
  EXPECT_EQ(unknown_flags(misspelt), std::vector<std::string>{std::string(misspelt.commands.front().name) + " --lna"});
}

TEST(ToolCommandLine, EveryFlagACommandNamesIsOne) {
  const command_tables t{{command_table().begin(), command_table().end()},
                         {flag_table().begin(), flag_table().end()}};
  EXPECT_EQ(unknown_flags(t), std::vector<std::string>{});
}

}  // namespace
