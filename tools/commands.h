// The velkor tool's two tables, for the tool itself and for what is
// generated from them at build time: the man page's command and option
// sections and the bash completion.
#ifndef VELKOR_TOOLS_COMMANDS_H
#define VELKOR_TOOLS_COMMANDS_H

#include <span>
#include <string>
#include <vector>

#include "cli.h"

namespace velkor::monitor {
struct test_kind;
}

namespace velkor::tool {

// The tables as the tool has them: its own flags and commands, and a
// target flag of each kind of test the monitor runs (monitor::test_kinds()),
// which the monitor command takes.
std::span<const command> command_table();
std::span<const flag> flag_table();

// The tables with the target flags of kinds, for the tool's own and for a
// test's.
struct command_tables {
  std::vector<command> commands;
  std::vector<flag> flags;
};
command_tables tables_with(std::span<const monitor::test_kind> kinds);

// Each command's flag named in its table that is no flag ("monitor
// --lna"): none, or the build's generated help would go without it.
std::vector<std::string> unknown_flags(const command_tables &t);

}  // namespace velkor::tool

#endif  // VELKOR_TOOLS_COMMANDS_H
