// tavro ls and tavro show: looking into a snapshot's folders and at raw
// objects without restoring anything.
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/session.h"
#include "tavro/cli/snapshot/progress_line.h"
#include "tavro/snapshot/snapshotfs/tree.h"

namespace tavro::cli {

// show hands its reading over to this entry point.
int RunObjectCommand(const std::vector<std::string>& args);

namespace {

using snapshot::snapshotfs::EntryKind;
using snapshot::snapshotfs::EntryPtr;
using velmora::Context;
using velmora::Error;

std::string LsUsage() {
  return "usage: tavro ls SNAPSHOT-ID[/PATH] [-l] [--json]\n\n"
         "Lists a folder of a snapshot (its root without PATH), folders first: type,\n"
         "permissions, size, modification time and name. PATH may also name a file.\n"
         "A name holding a control character, a double quote or a backslash is shown\n"
         "in double quotes with backslash escapes.\n"
         "  -l, --long         exact sizes in bytes, owner, object ID and link targets\n"
         "  --json             one directory entry a line as the listing stores it\n"
         "                     (name, type, mode, size, mtime, uid, gid, obj, summ), with\n"
         "                     \"error\" for an entry that cannot be used\n\n" +
         ConnectionUsage() + kExitStatusUsage;
}

std::string ShowUsage() {
  return "usage: tavro show OBJECT-ID\n\n"
         "Writes the object (a file's contents, a link's target or a folder's listing)\n"
         "to standard output as stored, byte for byte.\n\n" +
         ConnectionUsage() + kExitStatusUsage;
}

// Error entries, and any kind not listed here, print as '?'.
char TypeChar(const snapshot::snapshotfs::Entry& e) {
  switch (e.kind()) {
    case EntryKind::kDirectory:
      return 'd';
    case EntryKind::kFile:
      return '-';
    case EntryKind::kSymlink:
      return 'l';
    case EntryKind::kError:
      break;
  }
  return '?';
}

// "rwxr-x---" with s/S and t/T for the set-ID and sticky flags.
std::string PermissionText(uint32_t mode) {
  // The string starts fully set, and each of the nine permission letters whose bit is off is
  // cleared. 0400>>i walks from owner read (i=0) to others execute (i=8). Example: 0640 gives
  // "rw-r-----".
  std::string s = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if ((mode & (0400u >> i)) == 0) s[i] = '-';
  }
  auto flag = [&](uint32_t bit, int pos, char on) {
    // A set-ID or sticky bit puts its letter in the matching execute slot: lower case when execute
    // is set, upper case when it is not. Example: 04644 gives "rwSr--r--" and 04755 gives
    // "rwsr-xr-x".
    if (mode & bit) s[pos] = s[pos] == '-' ? static_cast<char>(on - 'a' + 'A') : on;
  };
  flag(snapshot::kModeSetuid, 2, 's');
  flag(snapshot::kModeSetgid, 5, 's');
  flag(snapshot::kModeSticky, 8, 't');
  return s;
}

// There are three output forms: JSON of the stored directory entry; a short line with the SizeText
// size; or a long line with exact bytes, uid, gid, object ID and symlink target.
Error PrintEntry(const Context& ctx, const EntryPtr& e, bool long_form, bool json) {
  if (json) {
    velmora::Json j = snapshot::ToJson(e->dir_entry());
    if (e->kind() == EntryKind::kError) {
      j["error"] = static_cast<const snapshot::snapshotfs::ErrorEntry&>(*e).error().text();
    }
    std::printf("%s\n", velmora::DumpJson(j).c_str());
    return Error();
  }
  // Names go through ScriptQuoted, and folders get a trailing "/".
  const std::string name =
      ScriptQuoted(e->name()) + (e->kind() == EntryKind::kDirectory ? "/" : "");
  const std::string when = LocalTimeText(e->mod_time());
  const std::string perms = PermissionText(e->dir_entry().mode);
  if (!long_form) {
    std::printf("%c%s %10s  %s  %s\n", TypeChar(*e), perms.c_str(), SizeText(e->size()).c_str(),
                when.c_str(), name.c_str());
    return Error();
  }
  std::string target;
  if (e->kind() == EntryKind::kSymlink) {
    // Reading the link target can fail, and that error ends the whole listing instead of printing
    // this line.
    ASSIGN_OR_RETURN(std::string link,
                     static_cast<snapshot::snapshotfs::Symlink&>(*e).Readlink(ctx));
    target = " -> " + ScriptQuoted(link);
  }
  std::printf("%c%s %6u %6u %14lld  %s  %s  %s%s\n", TypeChar(*e), perms.c_str(), e->uid(),
              e->gid(), static_cast<long long>(e->size()), when.c_str(),
              e->object_id().String().c_str(), name.c_str(), target.c_str());
  return Error();
}

Error List(const Context& ctx, const ParsedArgs& args, const SnapshotPath& what, bool long_form,
           bool json) {
  // Everything runs inside a read session, and the session's error becomes the command's result.
  return WithReadSession(
      ctx, args, [&](const Context& c, repo::Repository&, snapshot::Session& session) -> Error {
        auto m = snapshot::LoadSnapshot(c, session.manifests(), what.id);
        if (m.failed()) return m.error().Wrap("snapshot " + velmora::Quote(what.id));
        auto entry = snapshot::snapshotfs::EntryAtPath(c, session.objects(), *m, what.path);
        if (entry.failed()) {
          return entry.error().Wrap(velmora::Quote(what.path) + " is not in snapshot " + what.id);
        }
        // A path naming a file, a link or an error entry prints just that one entry as a one-line
        // listing.
        if ((*entry)->kind() != EntryKind::kDirectory) {
          return PrintEntry(c, *entry, long_form, json);
        }
        auto& dir = static_cast<snapshot::snapshotfs::Directory&>(**entry);
        // Children are printed in the order Iterate returns them. The first entry that fails to
        // print stops the listing, and the lines already printed stay.
        ASSIGN_OR_RETURN(auto children, dir.Iterate(c));
        for (const EntryPtr& child : children) {
          RETURN_IF_ERROR(PrintEntry(c, child, long_form, json));
        }
        return Error();
      });
}

}  // namespace

int RunLsCommand(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, LsUsage())) return kExitOk;
  // "-l" is the one short flag; after "--" it is a name like any other.
  std::vector<std::string> rest;
  // "-l" is removed before ParseArgs, but "--" itself is kept so ParseArgs also sees the end of
  // flags. So in "ls -- -l", "-l" stays a positional name.
  bool long_form = false, options_done = false;
  for (const std::string& a : raw) {
    if (a == "--") options_done = true;
    if (!options_done && a == "-l") {
      long_form = true;
      continue;
    }
    rest.push_back(a);
  }
  auto parsed = ParseArgs(rest, {kConfigFileFlag}, {"long", "json"});
  if (parsed.failed()) return UsageError(parsed.error().text(), LsUsage());
  // --long and -l are the same switch.
  if (parsed->flags.count("long")) long_form = true;
  if (parsed->positional.size() != 1) {
    return UsageError("expected one SNAPSHOT-ID[/PATH]", LsUsage());
  }
  SnapshotPath what = SplitSnapshotPath(parsed->positional[0]);
  if (what.id.empty()) return UsageError("missing SNAPSHOT-ID", LsUsage());
  // This check comes after the path checks, so a missing or extra SNAPSHOT-ID is reported first.
  if (long_form && parsed->flags.count("json")) {
    return UsageError("-l and --json do not go together", LsUsage());
  }
  Error err =
      List(Context::Background(), *parsed, what, long_form, parsed->flags.count("json") > 0);
  return ExitStatus(err);
}

int RunShowCommand(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, ShowUsage())) return kExitOk;
  auto parsed = ParseArgs(raw, {kConfigFileFlag}, {});
  if (parsed.failed()) return UsageError(parsed.error().text(), ShowUsage());
  if (parsed->positional.size() != 1) return UsageError("expected one OBJECT-ID", ShowUsage());
  // The ID is parsed here only to give the error message and status. The raw arguments are what
  // get forwarded, so "object get" parses them again.
  auto id = object::ID::Parse(parsed->positional[0]);
  if (id.failed()) return UsageError(id.error().text(), ShowUsage());
  if (id->empty()) return UsageError("missing OBJECT-ID", ShowUsage());
  // The same reading as "object get", under the name people look for.
  std::vector<std::string> forwarded = {"get"};
  // "get" is put first and every original argument follows, flags included.
  forwarded.insert(forwarded.end(), raw.begin(), raw.end());
  return RunObjectCommand(forwarded);
}

}  // namespace tavro::cli
