// One rule for a token in a file: its first line, trailing blanks left off;
// a file that holds none is refused wherever it is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "token_file.h"

namespace {

using velkor::common::token_in;

TEST(TokenFile, TheFirstLineOrAClearRefusal) {
  const std::filesystem::path dir = testing::TempDir();
  struct {
    const char *content;  // nullptr: no such file
    const char *token;    // nullptr: refused
    const char *why;
  } cases[] = {
      {"s3cret\n", "s3cret", ""},
      {"s3cret", "s3cret", ""},
      {"s3cret \r\nsecond line\n", "s3cret", ""},
      {"", nullptr, "is empty"},
      {"\n", nullptr, "is empty"},
      {"  \r\n", nullptr, "is empty"},
      {nullptr, nullptr, "cannot read the token file"},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string path = (dir / ("token-" + std::to_string(n++))).string();
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path) << c.content;
    if (c.token) {
      EXPECT_EQ(token_in(path), c.token) << path;
      continue;
    }
    try {
      token_in(path);
      ADD_FAILURE() << "a token from " << path;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(token_in(""), "") << "no file, no token";
}

}  // namespace
