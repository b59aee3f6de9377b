// velkor: the command-line host of libvelkor. It runs the LAN and internet
// tests through the library's exported functions only, as any host would.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "handlers.h"
#include "output.h"
#include "signals.h"
#include "velkor.h"

namespace velkor::tool {

namespace {

int run_command(command_id id, const options &o, reporter &out) {
  switch (id) {
    case command_id::selftest: return cmd_selftest(o, out);
    case command_id::serve: return cmd_serve(o, out);
    case command_id::lan: return cmd_lan(o, out);
    case command_id::ping: return cmd_ping(o, out);
    case command_id::download: return cmd_download(o, out);
    case command_id::upload: return cmd_upload(o, out);
    case command_id::internet: return cmd_internet(o, out);
    case command_id::responsiveness: return cmd_responsiveness(o, out);
    case command_id::monitor: return cmd_monitor(o, out);
    case command_id::history: return cmd_history(o, out);
  }
  return kExitUsage;
}

int run(int argc, char **argv) {
  request r = parse_command_line(command_table(), flag_table(), argc, argv);
  if (r.version) {
    std::printf("velkor %s\n", velkor_version());
    return 0;
  }
  if (!r.run) {
    std::fputs(r.help.c_str(), stdout);
    return 0;
  }
  reporter out(r.parsed.json, stop_signal());
  try {
    return run_command(r.run->id, r.parsed, out);
  } catch (const usage_error &) {
    throw;
  } catch (const std::exception &e) {
    return out.fail(e.what());  // exit 1, its message as the command shows a failure
  }
}

}  // namespace

}  // namespace velkor::tool

int main(int argc, char **argv) {
  // before any thread starts, so that every thread inherits the mask
  velkor::tool::block_stop_signals();
  try {
    return velkor::tool::run(argc, argv);
  } catch (const velkor::tool::usage_error &e) {
    std::fprintf(stderr, "velkor: %s\nRun 'velkor help' for usage.\n", e.what());
    return velkor::tool::kExitUsage;
  }
}
