// The dispatch table: add a command by writing its file and one line here.
#include "tavro/cli/command.h"

namespace tavro::cli {

// These commands are defined in their own files; the declarations only let the table below name
// them.
int RunBlobCommand(const std::vector<std::string>& args);
int RunBenchmarkCommand(const std::vector<std::string>& args);
int RunRepoCommand(const std::vector<std::string>& args);
int RunObjectCommand(const std::vector<std::string>& args);
int RunSnapshotCommand(const std::vector<std::string>& args);
int RunRestoreCommand(const std::vector<std::string>& args);
int RunLsCommand(const std::vector<std::string>& args);
int RunShowCommand(const std::vector<std::string>& args);
int RunManifestCommand(const std::vector<std::string>& args);
int RunPolicyCommand(const std::vector<std::string>& args);
int RunMaintenanceCommand(const std::vector<std::string>& args);
int RunVerifyCommand(const std::vector<std::string>& args);

const std::vector<Command>& Commands() {
  // A function-local static built on first call and kept for the life of the process, so Main and
  // TopUsage walk the same entries. TopUsage lists the commands in this order, each summary after
  // a tab. Main takes the first entry whose name equals the argument, so a second entry with the
  // same name could never run.
  static const std::vector<Command> commands = {
      {"blob", "read and write blobs of a storage", RunBlobCommand},
      {"repo",
       "create a repository, show its format, change its password; connect to it, show the "
       "connection, disconnect",
       RunRepoCommand},
      {"object", "store a file as an object of the connected repository, read one back",
       RunObjectCommand},
      {"snapshot", "back up folders into snapshots of the connected repository, list them",
       RunSnapshotCommand},
      {"restore", "put a snapshot, or a folder or file of one, back into a folder",
       RunRestoreCommand},
      {"ls", "list a folder of a snapshot", RunLsCommand},
      {"show", "write an object of the connected repository to standard output", RunShowCommand},
      {"manifest", "list the manifests of the connected repository, show one", RunManifestCommand},
      {"policy", "set, show, list and remove the backup and retention policies", RunPolicyCommand},
      {"maintenance", "run maintenance, show when it ran and is due, change who runs it and when",
       RunMaintenanceCommand},
      {"verify", "check that the snapshots read back; name what is damaged", RunVerifyCommand},
      {"benchmark", "time the hashing, encryption and compression algorithms on this machine",
       RunBenchmarkCommand},
  };
  // The reference stays valid for the whole program, since the vector is built once and never
  // changed.
  return commands;
}

}  // namespace tavro::cli
