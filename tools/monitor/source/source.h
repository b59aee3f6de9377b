// Where a monitor's runs and alerts are read from: its database file, or
// a running monitor's API (the packaged service keeps its database where
// only root can read it). velkor history reads either alike; a view over
// several monitors would be a source that merges theirs.
#ifndef VELKOR_MONITOR_SOURCE_H
#define VELKOR_MONITOR_SOURCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records.h"
#include "store/query.h"
#include "store/store.h"
#include "tls_client.h"

namespace velkor::monitor {

// Each call throws std::runtime_error with the cause in words ("cannot
// read http://127.0.0.1:9737: ...", "... asks for a token: --token-file
// FILE gives it").
struct results_source {
  using each_row = std::function<void(const result_row &)>;
  std::function<std::vector<std::string>()> targets;
  // each row q asks for, in order, as it is read (from an API as the answer
  // streams in, so that nothing holds them all), and how many match in all
  std::function<void(const result_query &q, std::int64_t *total, const each_row &each)> each_run;
  // the same rows, held
  std::vector<result_row> runs(const result_query &q, std::int64_t *total) const;
  // the alerts firing and those that ended since, newest first
  std::function<std::vector<alert>(std::int64_t since_ms)> alerts;
};

// db must outlive the source.
results_source from_database(const store &db);
// How history reaches a monitor's API: its token (sent as a bearer token
// when set), or a user and password (sent as basic auth when the user is
// set), and over https what checks the monitor and shows the client.
struct api_client {
  std::string token;
  common::tls_client tls;
  std::string user;
  std::string password;
};
// base: the monitor's base URL.
results_source from_api(const std::string &base, const api_client &client);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_SOURCE_H
