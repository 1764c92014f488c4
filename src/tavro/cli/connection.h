// What every command on a connected repository shares: the connection file
// (--config-file), the password and opening the repository.
//
// Passwords come from TAVRO_PASSWORD or are asked on the terminal without
// echo; never from the command line, where other users could read them.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "tavro/cli/storage_flags.h"
#include "tavro/repo/repository.h"

namespace tavro::cli {

inline constexpr const char* kPasswordVariable = "TAVRO_PASSWORD";
inline constexpr const char* kConfigFileFlag = "config-file";

// Usage lines for --config-file and the password.
std::string ConnectionUsage();

// The connection file when --config-file is not given: "tavro/repository.config"
// in the user's configuration folder.
std::string DefaultConfigFile();
// The --config-file flag, else DefaultConfigFile().
std::string ConfigFileOf(const ParsedArgs& args);

// "not connected: ..." when `file` does not exist.
velmora::Error CheckConnected(const std::string& file);

// A wrong password is the whole story: its error without the layers it went
// through. A keyring that is missing, silent or refusing is told in this
// command line's language instead of the desktop's, with the layers kept.
// Other errors stay as they are.
velmora::Error PlainPasswordError(const velmora::Error& err);

// The password from `variable`, else asked on the terminal (twice when
// `confirm`).
velmora::Result<std::string> GetPassword(const char* variable, const char* prompt, bool confirm);

// Makes the storage back ends known, so that a connection file's storage can
// be opened again.
void RegisterStorageBackends();

// Reads the environment's settings of the engine once, where the program
// starts: the repository's diagnostic switches (repo/switches.h) and
// TAVRO_BYTES_STRING_BASE_2 (byte counts in base 1024). An unusable value is
// warned about on standard error.
void ReadEnvironment();
// The switches ReadEnvironment read; the defaults before it ran.
const repo::DiagnosticSwitches& EnvironmentSwitches();

// Opens the repository of the connection file named by `args`, with the
// environment's switches. A missing file is reported as "not connected"
// before any password is asked.
velmora::Result<std::unique_ptr<repo::Repository>> OpenConnected(
    const velmora::Context& ctx, const ParsedArgs& args, const repo::OpenOptions& options = {});

}  // namespace tavro::cli
