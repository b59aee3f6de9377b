// A directory of the test's own for the monitor's tests' SQLite files:
// made empty before each test, removed after it.
#ifndef VELKOR_TESTS_MONITOR_SCRATCH_DIR_H
#define VELKOR_TESTS_MONITOR_SCRATCH_DIR_H

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("velkor-" + std::string(test->test_suite_name()) + "-" + test->name() + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The results database's path, which no test has made yet.
  std::string db_path() const { return (dir_ / "results.db").string(); }

  std::filesystem::path dir_;
};

#endif  // VELKOR_TESTS_MONITOR_SCRATCH_DIR_H
