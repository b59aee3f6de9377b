// velkor-seed-results DB < RUNS.json: stores runs, as `velkor history
// --json` lists them, in the results database DB through the store's own
// insert (the rollups with them), as a monitor would have stored them. The
// tests' and benchmarks' way to make a database of a given past.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "format.h"
#include "store/store.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: velkor-seed-results DB < RUNS.json\n", stderr);
    return 2;
  }
  const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
  const auto rows = velkor::monitor::rows_from_json(text);
  if (!rows) {
    std::fputs("velkor-seed-results: standard input is not a JSON list of runs\n", stderr);
    return 2;
  }
  try {
    auto db = velkor::monitor::store::open_for_writing(argv[1]);
    for (const velkor::monitor::result_row &r : *rows) {
      if (!db.insert(r)) {
        std::fprintf(stderr, "velkor-seed-results: %s\n", db.error().c_str());
        return 1;
      }
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "velkor-seed-results: %s\n", e.what());
    return 1;
  }
  return 0;
}
