// velkor-docgen: writes, from the tool's own tables, what the build ships
// beside it, so the help texts, the man page and the completion cannot
// drift apart:
//   velkor-docgen man TEMPLATE   the man page's scdoc source: TEMPLATE with
//                                its @COMMANDS@, @OPTIONS@, @EXIT_STATUS@
//                                lines replaced and @VERSION@ filled in
//   velkor-docgen bash           the bash completion script
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "commands.h"
#include "docs_text.h"
#include "velkor_version.h"

namespace velkor::tool {

namespace {

int write_man(const char *template_path) {
  std::ifstream in(template_path);
  if (!in) {
    std::fprintf(stderr, "velkor-docgen: cannot read %s\n", template_path);
    return 1;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line == "@COMMANDS@") {
      std::cout << man_commands(command_table());
    } else if (line == "@OPTIONS@") {
      std::cout << man_options(flag_table());
    } else if (line == "@EXIT_STATUS@") {
      std::cout << man_exit_status();
    } else {
      for (size_t at; (at = line.find("@VERSION@")) != std::string::npos;) {
        line.replace(at, 9, VELKOR_VERSION_STRING);
      }
      std::cout << line << "\n";
    }
  }
  return std::cout.good() ? 0 : 1;
}

int write_bash() {
  std::cout << bash_completion(command_table(), flag_table());
  return std::cout.good() ? 0 : 1;
}

// A command that names a flag there is none of would go without it in
// every text generated here: the build stops instead.
bool tables_hold() {
  const std::vector<std::string> unknown = unknown_flags({{command_table().begin(), command_table().end()},
                                                          {flag_table().begin(), flag_table().end()}});
  for (const std::string &u : unknown) std::fprintf(stderr, "velkor-docgen: no such flag: %s\n", u.c_str());
  return unknown.empty();
}

}  // namespace

}  // namespace velkor::tool

int main(int argc, char **argv) {
  std::string_view what = argc > 1 ? argv[1] : "";
  if (!velkor::tool::tables_hold()) return 1;
  if (what == "man" && argc == 3) return velkor::tool::write_man(argv[2]);
  if (what == "bash" && argc == 2) return velkor::tool::write_bash();
  std::fprintf(stderr, "usage: velkor-docgen man TEMPLATE | bash\n");
  return 2;
}
