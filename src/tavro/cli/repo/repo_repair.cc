// tavro repo recover-index|repair-format: rebuilds lost index blobs from the
// packs' own indexes, and writes a lost format blob back from this
// connection's cached copy.
#include <cstdio>

#include "common/bytes_text.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/repo/repo_command.h"
#include "tavro/cli/session.h"
#include "tavro/maintenance/index_check.h"
#include "tavro/repo/repair_format.h"

namespace tavro::cli {

using velmora::Context;
using velmora::Error;

// RecoverIndex runs inside a write session, so the rebuilt index is written only when it returns
// success. stats is filled only then, and stays empty when err fails.
int RecoverIndexCommand(const Context& ctx, const ParsedArgs& args) {
  maintenance::RecoverIndexStats stats;
  Error err =
      WithWriteSession(ctx, args, "recover-index",
                       [&](const Context& c, repo::Repository&, snapshot::Session& s) -> Error {
                         ASSIGN_OR_RETURN(stats, maintenance::RecoverIndex(c, s.writer()));
                         return Error();
                       });
  if (err.failed()) return Fail(err.Wrap("unable to recover the index").text());
  // Unreadable packs are listed before the summary, and the summary counts only the packs that
  // were recovered.
  for (const maintenance::UnindexedPack& p : stats.unreadable) {
    std::printf("pack %s (%s): its own index cannot be read: %s\n", p.blob_id.c_str(),
                velmora::BytesToString(p.length).c_str(), p.error.text().c_str());
  }
  std::printf("Recovered %zu contents from %zu of %zu packs.\n", stats.contents_recovered,
              stats.packs_recovered, stats.packs_listed);
  for (const std::string& pack : stats.packs_gone) {
    std::printf("pack %s is gone: the index no longer names its contents\n", pack.c_str());
  }
  // The count of dropped entries is printed only when some pack named by the index is gone.
  if (!stats.packs_gone.empty()) {
    std::printf("Dropped %zu index entries of %zu packs that are gone.\n", stats.entries_dropped,
                stats.packs_gone.size());
  }
  // Any unreadable pack makes the command fail, but only after everything that was recovered has
  // been reported.
  if (!stats.unreadable.empty()) {
    return Fail(velmora::StrCat(stats.unreadable.size(),
                                " packs could not be read; their contents are not recovered"));
  }
  return kExitOk;
}

int RepairFormatCommand(const Context& ctx, const ParsedArgs& args) {
  const std::string file = ConfigFileOf(args);
  // An existing connection file is required first, so a missing one fails before the password
  // prompt.
  if (Error err = CheckConnected(file); err.failed()) return Fail(err.text());
  auto password = GetPassword(kPasswordVariable, "Enter the repository password: ", false);
  if (password.failed()) return Fail(password.error().text());
  RegisterStorageBackends();
  auto repaired = repo::RepairFormatBlob(ctx, file, *password);
  if (repaired.failed()) {
    return Fail(
        PlainPasswordError(repaired.error()).Wrap("unable to repair the format blob").text());
  }
  // The message says whether the blob configuration was also written back, as RepairFormatBlob
  // reports.
  std::printf("The format blob was written back from this computer's cached copy%s.\n",
              repaired->blob_config_written ? ", with the blob configuration" : "");
  return kExitOk;
}

}  // namespace tavro::cli
