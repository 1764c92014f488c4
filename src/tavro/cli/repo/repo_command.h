// tavro repo create|format|change-password|connect|status|disconnect|recover-index|repair-format
#pragma once

#include <string>
#include <vector>

#include "tavro/cli/storage_flags.h"

namespace tavro::cli {

// Receives the arguments after "repo". Returns the process exit status.
int RunRepoCommand(const std::vector<std::string>& args);

// The usage text of "tavro repo".
std::string RepoUsage();

// The subcommands on a connection (repo_connection.cc). Connect receives the
// storage the flags name.
int ConnectRepository(const velmora::Context& ctx, blob::StoragePtr storage,
                      const ParsedArgs& args);
// The usage errors of connect's own flags, checked before the storage opens.
velmora::Error CheckConnectFlags(const ParsedArgs& args);
int PrintStatus(const velmora::Context& ctx, const ParsedArgs& args);
int DisconnectRepository(const velmora::Context& ctx, const ParsedArgs& args);

// Repairs on a connection (repo_repair.cc).
int RecoverIndexCommand(const velmora::Context& ctx, const ParsedArgs& args);
int RepairFormatCommand(const velmora::Context& ctx, const ParsedArgs& args);

}  // namespace tavro::cli
