/*
 * Builds scdoc source and a bash script as strings from the command, flag and exit status tables.
 * The man page functions escape the tables' prose with scdoc_text() and put their own markup
 * around it. bash_completion() first gathers word lists and case arms from the tables, then sets
 * them into a fixed script, where bash picks among them by the previous word and the command.
 */
#include "docs_text.h"

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

namespace velkor::tool {

namespace {

// scdoc reads *, _ and \ as markup; the tables' texts are plain.
std::string scdoc_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A command's details are indented lines for the terminal; the man page
// takes them as paragraphs under the command, a blank line between two.
std::string paragraphs(std::string_view details) {
  // Lines are joined with one space until a blank one: "  a", "  b", "", "  c" gives the
  // paragraphs "a b" and "c".
  std::string out, line, paragraph;
  std::istringstream in{std::string(details)};
  auto flush = [&] {
    // An empty paragraph writes nothing, so several blank lines in a row count as one.
    if (!paragraph.empty()) out += "\n\t" + scdoc_text(paragraph) + "\n";
    paragraph.clear();
  };
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) {
      flush();
      continue;
    }
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += line.substr(start);
  }
  // The last paragraph has no blank line after it to end it.
  flush();
  return out;
}

// The value follows a space when it is required, as in "*--port* _N_", and is bracketed with its
// equals sign when optional, as in "*--port*[=_N_]".
std::string flag_term(const flag &f) {
  std::string term;
  if (f.short_name) term += std::string("*-") + f.short_name + "*, ";
  term += std::string("*--") + f.name + "*";
  if (f.value_name) {
    std::string value = "_" + scdoc_text(f.value_name) + "_";
    term += f.optional_text ? "[=" + value + "]" : " " + value;
  }
  return term;
}

}  // namespace

std::string man_commands(std::span<const command> commands) {
  std::string out;
  for (const command &c : commands) {
    out += std::string("*velkor ") + c.name + "*";
    if (c.operand) out += std::string(" _") + c.operand + "_";
    // A command with several set must have an operand too, as its name is repeated here.
    if (c.several) out += std::string(" [_") + c.operand + "_...]";
    if (!c.flags.empty()) out += " [_options_]";
    std::string summary = c.summary;
    // The capital goes into a copy, leaving the table as it is; toupper() is undefined for a
    // negative char, hence the cast.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    out += "\n\t" + scdoc_text(summary) + ".\n";
    out += paragraphs(c.details);
    if (!c.flags.empty()) {
      out += "\n\tOptions:";
      const char *sep = " ";
      for (std::string_view name : c.flags) {
        out += sep + std::string("*--") + std::string(name) + "*";
        sep = ", ";
      }
      out += ".\n";
    }
    out += "\n";
  }
  return out;
}

std::string man_options(std::span<const flag> flags) {
  std::string out;
  for (const flag &f : flags) {
    out += flag_term(f) + "\n\t" + scdoc_text(flag_help(f)) + ".\n\n";
  }
  // These two are added whatever table is given, so a table that listed them would show them
  // twice.
  out += "*-h*, *--help*\n\tShows the command's help.\n\n";
  out += "*-V*, *--version*\n\tPrints the version (given instead of a command).\n\n";
  return out;
}

std::string man_exit_status() {
  std::string out;
  for (const exit_status &e : exit_statuses()) {
    out += "*" + std::to_string(e.code) + "*\n\t" + scdoc_text(e.meaning) + ".\n\n";
  }
  return out;
}

namespace {

// A value named PATH or FILE is a file name; any other value is left to
// the user, and a word after a flag that takes one is that value.
bool names_a_file(const flag &f) {
  // A string_view cannot be made from a null pointer, so a flag without a value becomes "".
  std::string_view v = f.value_name ? f.value_name : "";
  return v == "PATH" || v == "FILE";
}

}  // namespace

std::string bash_completion(std::span<const command> commands, std::span<const flag> flags) {
  std::string names, words_with_value, file_words, per_command;
  for (const command &c : commands) {
    names += std::string(names.empty() ? "" : " ") + c.name;
    std::string words = "--help";
    for (const flag &f : flags) {
      if (!takes(c, f)) continue;
      words += std::string(" --") + f.name;
      if (f.short_name) words += std::string(" -") + f.short_name;
    }
    // One case arm for each command, such as: ping) opts="--help --port"; hosts=1 ;;
    per_command += std::string("    ") + c.name + ") opts=\"" + words + "\"";
    if (c.operand && std::string_view(c.operand) == "HOST") per_command += "; hosts=1";
    per_command += " ;;\n";
  }
  for (const flag &f : flags) {
    // An optional value is joined to its flag with "=", so the word after such a flag is completed
    // as usual.
    if (!f.value_name || f.optional_text) continue;
    std::string spellings = std::string("--") + f.name;
    if (f.short_name) spellings += std::string("|-") + f.short_name;
    std::string &into = names_a_file(f) ? file_words : words_with_value;
    // The spellings become alternatives of one case pattern, as in "--port|-p".
    into += (into.empty() ? "" : "|") + spellings;
  }
  std::ostringstream out;
  out << "# bash completion for velkor, generated from the tool's command table\n"
               "_velkor() {\n"
               "  local cur prev words cword\n"
               "  _init_completion -s || return\n"
               "  local commands=\""
            << names
            << "\"\n"
               "  if (( cword == 1 )); then\n"
               "    COMPREPLY=($(compgen -W \"$commands help --help --version\" -- \"$cur\"))\n"
               "    return\n"
               "  fi\n"
               "  if [[ ${words[1]} == help ]]; then\n"
               "    (( cword == 2 )) && COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
               "    return\n"
               "  fi\n"
               "  case $prev in\n";
  // An arm with no pattern would be a syntax error in bash, so an empty list leaves its arm out.
  if (!file_words.empty()) out << "    " << file_words << ") _filedir; return ;;\n";
  if (!words_with_value.empty()) out << "    " << words_with_value << ") return ;;\n";
  // Host names are offered only for a command whose operand is HOST, and only while the current
  // word does not start with a dash; otherwise the command's options are.
  out << "  esac\n"
               "  local opts hosts=0\n"
               "  case ${words[1]} in\n"
            << per_command
            << "    *) return ;;\n"
               "  esac\n"
               "  if [[ $cur == -* || $hosts == 0 ]]; then\n"
               "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
               "  else\n"
               "    _known_hosts_real -- \"$cur\"\n"
               "  fi\n"
               "}\n"
               "complete -F _velkor velkor\n";
  return out.str();
}

}  // namespace velkor::tool
