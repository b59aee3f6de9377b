#include "token_file.h"

#include <fstream>
#include <stdexcept>

namespace velkor::host {

std::string token_in(const std::string &file) {
  if (file.empty()) return "";
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the token file " + file);
  std::string token;
  std::getline(in, token);
  if (in.bad()) throw std::runtime_error("cannot read the token file " + file);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) throw std::runtime_error("the token file " + file + " is empty");
  return token;
}

}  // namespace velkor::host
