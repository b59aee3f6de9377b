// Shared test fixtures: the library reset, waiting with a deadline, and
// process resource counts.
#ifndef VELKOR_TEST_FIXTURES_H
#define VELKOR_TEST_FIXTURES_H

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal.h"
#include "velkor.h"

namespace velkor::test {

// Every test starts from a freshly initialised library and leaves nothing
// running behind it.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { velkor_init(); }
  void TearDown() override {
    velkor_set_tick(nullptr);
    velkor_cleanup();
  }
};

// How much slower this build runs than a plain one (sanitizers).
double slowdown();

// Polls pred until it holds or the deadline (scaled by slowdown()) passes.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds deadline);

int open_fd_count();
int thread_count();

// Writes straight into the record, as a measurement would.
void set_record_server(const std::string &server);
void set_record_ping(double ping_ms);

std::string snapshot();

// Seconds spent running fn.
double seconds_of(const std::function<void()> &fn);

}  // namespace velkor::test

#endif
