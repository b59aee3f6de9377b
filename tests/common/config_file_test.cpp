// Every file a host's configuration names is read through one door: never
// blocking, a regular file only, bounded; each refusal names the file and
// says why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config_file.h"

namespace {

using velkor::common::read_config_file;

TEST(ConfigFile, ARegularFileOrARefusalByName) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "config-file";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "folder");
  std::ofstream(dir / "small") << "tls_server_config:\n";
  std::ofstream(dir / "large") << std::string(64 * 1024 + 1, 'x');
  std::filesystem::create_symlink(dir / "small", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct {
    std::string path;
    const char *text;  // nullptr: refused
    const char *why;
  } cases[] = {
      {(dir / "small").string(), "tls_server_config:\n", ""},
      {(dir / "link").string(), "tls_server_config:\n", ""},  // links are followed
      {(dir / "folder").string(), nullptr, "is a directory"},
      {(dir / "folder").string() + "/", nullptr, "is a directory"},
      {(dir / "fifo").string(), nullptr, "is not a regular file"},  // and no wait for a writer
      {"/dev/zero", nullptr, "is not a regular file"},
      {(dir / "large").string(), nullptr, "is larger than 65536 bytes"},
      {(dir / "missing").string(), nullptr, "No such file or directory"},
  };
  for (const auto &c : cases) {
    const auto start = std::chrono::steady_clock::now();
    try {
      const std::string text = read_config_file(c.path, "the web configuration", 64 * 1024);
      EXPECT_TRUE(c.text) << c.path << " was read";
      if (c.text) {
        EXPECT_EQ(text, c.text);
      }
    } catch (const std::runtime_error &e) {
      EXPECT_FALSE(c.text) << c.path << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), "cannot read the web configuration " + c.path + ": " + c.why);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
  }
}

}  // namespace
