// The engine's command line: each top-level command is one entry of the
// dispatch table in commands.cc, implemented in its own file.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tavro::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // one line on standard error
inline constexpr int kExitUsage = 2;    // with usage text

// The end of every usage text.
inline constexpr const char* kExitStatusUsage =
    "\nexit status: 0 done, 1 failed, 2 usage error\n"
    "Arguments after \"--\" are never options (e.g. an identifier \"-h\").\n";

struct Command {
  const char* name;
  const char* summary;
  // Receives the arguments after the command name.
  int (*run)(const std::vector<std::string>& args);
};

// The dispatch table.
const std::vector<Command>& Commands();

// Arguments or flags the command cannot accept: exit status 2 with usage.
inline constexpr velmora::ErrorKind kBadUsage{"usage error"};

// Prints "tavro: <message>" to standard error and returns kExitFailure.
int Fail(const std::string& message);
// Prints the usage error and `usage` to standard error; returns kExitUsage.
int UsageError(const std::string& message, const std::string& usage);
// UsageError for a kBadUsage error, Fail for any other.
int Report(const velmora::Error& err, const std::string& usage);
// Runs the command line; returns the exit status.
int Main(int argc, char** argv);
// When `args` ask for help (WantsHelp), prints `usage` to standard output
// and returns true.
bool PrintHelp(const std::vector<std::string>& args, const std::string& usage);
// kExitOk, or Fail with the error (a wrong password as the whole story).
int ExitStatus(const velmora::Error& err);
// True when the arguments before any "--" ask for help ("--help", "-h" or
// "help" first).
bool WantsHelp(const std::vector<std::string>& args);

}  // namespace tavro::cli
