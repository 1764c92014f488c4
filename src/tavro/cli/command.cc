/*
 * Sends a command line to one entry of the dispatch table and turns results into exit statuses.
 * Main reads the environment once and answers top-level help itself. It then passes each command
 * the arguments after its name. Fail prints one line and returns 1. UsageError also prints the
 * usage text and returns 2. Report and ExitStatus pick between them from the error's kind.
 */
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"

namespace tavro::cli {

int Fail(const std::string& message) {
  std::fprintf(stderr, "tavro: %s\n", message.c_str());
  return kExitFailure;
}

int UsageError(const std::string& message, const std::string& usage) {
  if (!message.empty()) std::fprintf(stderr, "tavro: %s\n", message.c_str());
  std::fprintf(stderr, "%s", usage.c_str());
  return kExitUsage;
}

int Report(const velmora::Error& err, const std::string& usage) {
  return err.Is(kBadUsage) ? UsageError(err.text(), usage) : Fail(err.text());
}

// Scanning stops at "--", so an identifier such as "-h" after it never asks for help; "help"
// counts only as the very first argument.
bool WantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") return true;
  }
  return !args.empty() && args[0] == "help";
}

bool PrintHelp(const std::vector<std::string>& args, const std::string& usage) {
  if (!WantsHelp(args)) return false;
  std::fputs(usage.c_str(), stdout);
  return true;
}

// PlainPasswordError first cuts a wrong password down to its bare message, so the user sees one
// short line.
int ExitStatus(const velmora::Error& err) {
  return err.failed() ? Fail(PlainPasswordError(err).text()) : kExitOk;
}

namespace {
std::string TopUsage() {
  std::string u = "usage: tavro COMMAND [ARGS...]\n\ncommands:\n";
  for (const auto& c : Commands()) u += "  " + std::string(c.name) + "\t" + c.summary + "\n";
  u += "\nRun 'tavro COMMAND --help' for the command's usage.\n";
  u += kExitStatusUsage;
  return u;
}
}  // namespace

int Main(int argc, char** argv) {
  ReadEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("missing command", TopUsage());
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(TopUsage().c_str(), stdout);
    return kExitOk;
  }
  for (const auto& c : Commands()) {
    // Names must match exactly, and the first matching entry wins; the command gets only what
    // follows its name.
    if (args[0] == c.name) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return UsageError("unknown command \"" + args[0] + "\"", TopUsage());
}

}  // namespace tavro::cli
