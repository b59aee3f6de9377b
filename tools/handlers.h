// The function behind each command of the table (commands.cpp), one per
// command_id; main.cpp picks one. Each reads the options it takes and
// returns the exit status.
#ifndef VELKOR_TOOLS_HANDLERS_H
#define VELKOR_TOOLS_HANDLERS_H

#include "cli.h"
#include "output.h"

namespace velkor::tool {

// lan_commands.cpp
int cmd_selftest(const options &o, reporter &out);
int cmd_serve(const options &o, reporter &out);
int cmd_lan(const options &o, reporter &out);
int cmd_ping(const options &o, reporter &out);
int cmd_download(const options &o, reporter &out);
int cmd_upload(const options &o, reporter &out);
// internet_command.cpp
int cmd_internet(const options &o, reporter &out);
// responsiveness_command.cpp
int cmd_responsiveness(const options &o, reporter &out);
// monitor_command.cpp
int cmd_monitor(const options &o, reporter &out);
// history_command.cpp
int cmd_history(const options &o, reporter &out);

}  // namespace velkor::tool

#endif  // VELKOR_TOOLS_HANDLERS_H
