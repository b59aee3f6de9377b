#include "token_file.h"

#include <stdexcept>

#include "config_file.h"

namespace velkor::common {

std::string token_in(const std::string &file) {
  if (file.empty()) return "";
  const std::string text = read_config_file(file, "the token file");
  std::string token = text.substr(0, text.find('\n'));
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) throw std::runtime_error("the token file " + file + " is empty");
  return token;
}

}  // namespace velkor::common
