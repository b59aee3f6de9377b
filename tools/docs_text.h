// What is generated from the tool's tables at build time: the man page's
// command and option sections and the bash completion, from whichever
// tables are given (the tool's own, or a test's).
#ifndef VELKOR_TOOLS_DOCS_TEXT_H
#define VELKOR_TOOLS_DOCS_TEXT_H

#include <span>
#include <string>

#include "cli.h"

namespace velkor::tool {

std::string man_commands(std::span<const command> commands);
std::string man_options(std::span<const flag> flags);
std::string man_exit_status();
std::string bash_completion(std::span<const command> commands, std::span<const flag> flags);

}  // namespace velkor::tool

#endif  // VELKOR_TOOLS_DOCS_TEXT_H
