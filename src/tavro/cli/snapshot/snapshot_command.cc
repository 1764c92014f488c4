// tavro snapshot create|ls|rm|diff|expire and tavro restore: backing folders
// up into snapshots of the connected repository, listing, comparing and
// expiring them, and putting them back.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/json.h"
#include "common/strings.h"
#include "common/time.h"
#include "tavro/backup/backup_source.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/session.h"
#include "tavro/cli/snapshot/progress_line.h"
#include "tavro/cli/snapshot/snapshot_diff.h"
#include "tavro/policy/store.h"
#include "tavro/restore/folder_restore.h"
#include "tavro/snapshot/snapshotfs/tree.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::cli {
namespace {

using velmora::Context;
using velmora::Error;
using velmora::Result;

std::string SnapshotUsage() {
  return "usage: tavro snapshot SUBCOMMAND [FLAGS] ARGS\n\n"
         "subcommands:\n"
         "  create PATH... [--description TEXT] [--tags KEY:VALUE,...] [--parallel N] [--json]\n"
         "                     back up each folder (or file) into a new snapshot and print\n"
         "                     its ID; unchanged files are not read again; then the\n"
         "                     snapshots of the source that retention no longer keeps\n"
         "                     are deleted\n"
         "  ls [--all] [--json] [PATH]\n"
         "                     list the sources and their snapshots (--all: also the\n"
         "                     incomplete ones; --json: one snapshot manifest a line)\n"
         "  rm ID...           delete snapshots (nothing is deleted when one of the IDs\n"
         "                     is not a snapshot)\n"
         "  diff ID1 ID2 [--json]\n"
         "                     list what changed from the first snapshot to the second,\n"
         "                     one path a line: \"+\" added, \"-\" removed, \"~\" changed;\n"
         "                     a path with a control character, quote or backslash is\n"
         "                     quoted; --json: {\"change\":\"added\"|\"removed\"|\"changed\",\n"
         "                     \"path\":PATH} a line\n"
         "  expire [--source USER@HOST:PATH|PATH] [--dry-run]\n"
         "                     apply the retention policies: one line per snapshot with\n"
         "                     its time, ID and the reasons that keep it, or \"expires\";\n"
         "                     the expired ones are deleted unless --dry-run\n\n" +
         ConnectionUsage() + kExitStatusUsage;
}

std::string RestoreUsage() {
  return "usage: tavro restore SNAPSHOT-ID[/PATH] TARGET [--overwrite] [--incremental]\n"
         "                     [--ignore-errors] [--parallel N]\n\n"
         "Puts a snapshot (or one folder or file of it) back into the folder TARGET.\n"
         "  --overwrite        replace files and links that already exist\n"
         "  --incremental      leave files of the same size and time as they are\n"
         "  --ignore-errors    go on past entries that cannot be restored; each is named\n"
         "                     and the exit status is still 1\n"
         "  --parallel N       tasks restoring at once (default 4)\n\n" +
         ConnectionUsage() + kExitStatusUsage;
}

repo::WriteSessionOptions Purpose(std::string purpose) {
  repo::WriteSessionOptions o;
  o.purpose = std::move(purpose);
  return o;
}

// Splits --tags at commas, then each part at its first colon, into keys prefixed "tag:":
// "env:prod,note:a:b" gives tag:env=prod and tag:note=a:b. A later duplicate key replaces the
// earlier one, an empty value is kept, and no flag gives an empty map.
Result<std::map<std::string, std::string>> Tags(const ParsedArgs& args) {
  std::map<std::string, std::string> tags;
  std::string all = FlagValue(args, "tags");
  if (all.empty()) return tags;
  std::vector<std::string> parts;
  // When no comma is left, find returns npos and substr takes the rest; an empty part, as from a
  // trailing comma, comes out as "" and fails the colon check below.
  for (size_t start = 0;;) {
    size_t comma = all.find(',', start);
    parts.push_back(all.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const std::string& t : parts) {
    size_t colon = t.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Error::New(kBadUsage, "a tag is KEY:VALUE, not " + velmora::Quote(t));
    }
    tags["tag:" + t.substr(0, colon)] = t.substr(colon + 1);
  }
  return tags;
}

// Backs up one path into a snapshot inside a write session, drawing progress and naming failed
// entries as they come, then prints a summary to stderr. The outcome is returned even when entries
// failed; only a failure of the session or of the backup itself is an error.
Result<backup::SourceOutcome> CreateOne(const Context& ctx, repo::Repository& repo,
                                        const ParsedArgs& args, const std::string& path,
                                        int parallel) {
  std::error_code ec;
  // Made absolute and normalized so "src", "./src/" and the full path all map to one source;
  // normalizing can leave a trailing slash, trimmed next, while "/" itself stays.
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return Error::New("cannot resolve " + velmora::Quote(path));
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  // symlink_status does not follow a link, so a link whose target is missing still counts as
  // present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(abs))) {
    return Error::New(velmora::Quote(abs) + " does not exist");
  }
  snapshot::SourceInfo source{repo.client_options().host_name, repo.client_options().user_name,
                              abs};
  // Drawing is live only when stderr is a terminal; otherwise only failure lines and the summary
  // appear.
  UploadProgressLine line(isatty(STDERR_FILENO) == 1, abs);
  repo::WriteSessionOptions options = Purpose("snapshot create");
  // The session reports stored pack and index bytes through this, feeding the "stored" figure.
  options.on_upload = [&line](int64_t n) { line.Uploaded(n); };
  backup::SourceOptions so;
  so.progress = &line;
  so.parallel_uploads = parallel;
  so.description = FlagValue(args, "description");
  // Create has already checked the tags, so this parse only fills the options.
  ASSIGN_OR_RETURN(so.tags, Tags(args));
  backup::SourceOutcome out;
  Error err =
      repo::WriteSession(ctx, repo, options, [&](const Context& c, repo::Writer& w) -> Error {
        ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(c, w));
        ASSIGN_OR_RETURN(out, backup::BackupSource(c, *session, abs, source, so));
        // Ends the live line before the session finishes; the call after the session also covers
        // the early error returns above.
        line.Finish();
        return Error();
      });
  line.Finish();
  // Printed before the error check, so a failed session still reports how many failures went
  // unnamed.
  std::fputs(line.failures().Rest().c_str(), stderr);
  if (err.failed()) return err;
  // Files are the backed-up count plus the unchanged ones, and errors include those ignored by
  // policy: a.txt and b.bin with only a.txt edited shows "2 files (1 unchanged)".
  std::fprintf(stderr, "%s: %d files (%d unchanged), %s read, %s stored, %d errors\n", abs.c_str(),
               out.manifest.stats.total_file_count + out.manifest.stats.cached_files,
               out.manifest.stats.cached_files, SizeText(line.hashed_bytes()).c_str(),
               SizeText(line.uploaded_bytes()).c_str(),
               out.manifest.stats.error_count + out.manifest.stats.ignored_error_count);
  if (out.expired > 0) {
    std::fprintf(stderr, "%s: deleted %d snapshots that retention no longer keeps\n", abs.c_str(),
                 out.expired);
  }
  return out;
}

// Backs up each PATH in turn over one connection and prints each new snapshot's ID, or its
// manifest as JSON. A failing path is reported and the rest still run; the status is a failure if
// any path failed, any snapshot had entry errors not ignored by policy, or retention failed.
int Create(const Context& ctx, const ParsedArgs& args) {
  const auto& pos = args.positional;
  if (pos.size() < 2) return UsageError("missing PATH", SnapshotUsage());
  auto parallel = IntFlag(args, "parallel", 1, 64, 0);
  if (parallel.failed()) return Report(parallel.error(), SnapshotUsage());
  // Bad tags are refused before the repository is opened and before any path is backed up.
  if (auto tags = Tags(args); tags.failed()) return Report(tags.error(), SnapshotUsage());
  auto repo = OpenConnected(ctx, args);
  if (repo.failed()) return Fail(repo.error().text());
  int status = kExitOk;
  for (size_t i = 1; i < pos.size(); ++i) {
    auto r = CreateOne(ctx, **repo, args, pos[i], static_cast<int>(*parallel));
    if (r.failed()) {
      status = Fail("snapshot of " + velmora::Quote(pos[i]) + ": " + r.error().text());
      continue;
    }
    if (args.flags.count("json")) {
      std::printf("%s\n", velmora::DumpJson(snapshot::ToJson(r->manifest)).c_str());
    } else {
      std::printf("%s\n", r->manifest.id.c_str());
    }
    // The snapshot is saved and its ID printed, yet entry errors still make the exit status a
    // failure.
    if (r->manifest.stats.error_count > 0) status = kExitFailure;
    if (r->retention.failed()) status = Fail("retention: " + r->retention.text());
  }
  if (Error err = (*repo)->Close(ctx); err.failed()) return Fail(err.text());
  return status;
}

// Prints each source, then its snapshots in SortByTime order with local start time, ID, total file
// size and, when the root entry has a summary, file and folder counts: a.txt, docs/deep/b.bin and
// a link give "2 files, 3 folders". With --json only manifests are printed, one a line.
int List(const Context& ctx, const ParsedArgs& args) {
  auto repo = OpenConnected(ctx, args);
  if (repo.failed()) return Fail(repo.error().text());
  auto session = snapshot::Session::ForReading(ctx, **repo);
  if (session.failed()) return Fail(session.error().text());
  auto sources = snapshot::ListSources(ctx, (*session)->manifests());
  if (sources.failed()) return Fail(sources.error().text());
  std::string filter;
  // Normalized like the path at backup time so it can equal SourceInfo::path; a PATH matching no
  // source prints nothing and still succeeds.
  if (args.positional.size() > 1) {
    filter = std::filesystem::absolute(args.positional[1]).lexically_normal().string();
    while (filter.size() > 1 && filter.back() == '/') filter.pop_back();
  }
  const bool all = args.flags.count("all") > 0;
  const bool json = args.flags.count("json") > 0;
  for (const snapshot::SourceInfo& source : *sources) {
    if (!filter.empty() && source.path != filter) continue;
    auto snapshots = snapshot::ListSnapshots(ctx, (*session)->manifests(), source);
    if (snapshots.failed()) return Fail(snapshots.error().text());
    if (!json) std::printf("%s\n", source.String().c_str());
    for (const snapshot::Manifest& m : snapshot::SortByTime(*snapshots, false)) {
      // Snapshots with an incomplete reason are hidden unless --all, and are then marked with that
      // reason.
      if (!all && !m.incomplete_reason.empty()) continue;
      if (json) {
        // One snapshot manifest a line, with its ID and source.
        std::printf("%s\n", velmora::DumpJson(snapshot::ToJson(m)).c_str());
        continue;
      }
      const auto& st = m.stats;
      std::string summary;
      if (m.root_entry && m.root_entry->summary) {
        summary = velmora::StrCat(m.root_entry->summary->total_file_count, " files, ",
                                  m.root_entry->summary->total_dir_count, " folders");
      }
      std::printf("  %s  %s  %10s  %s%s%s\n", LocalTimeText(m.start_time).c_str(), m.id.c_str(),
                  SizeText(st.total_file_size).c_str(), summary.c_str(),
                  m.incomplete_reason.empty() ? "" : "  incomplete: ", m.incomplete_reason.c_str());
    }
  }
  return kExitOk;
}

// Deletes snapshot manifests by ID in one write session. The first pass loads every ID as a
// snapshot, so an unknown ID or a manifest of another kind fails the command before anything is
// deleted. The second pass deletes in argument order; if a deletion fails there, the earlier ones
// stay deleted.
Error Remove(const Context& ctx, const ParsedArgs& args, const std::vector<std::string>& ids) {
  return WithWriteSession(
      ctx, args, "snapshot rm",
      [&](const Context& c, repo::Repository&, snapshot::Session& session) -> Error {
        // Every ID is checked before the first deletion.
        for (const std::string& id : ids) {
          auto m = snapshot::LoadSnapshot(c, session.manifests(), id);
          if (m.failed()) return m.error().Wrap(velmora::Quote(id));
        }
        for (const std::string& id : ids) {
          RETURN_IF_ERROR(session.manifests().Delete(c, id));
          std::printf("deleted %s\n", id.c_str());
        }
        return Error();
      });
}

// A folder's listing through the snapshot tree.
ListingReader TreeListings(object::ObjectManager& objects) {
  // The reader holds objects by reference, so it must not be called once that ObjectManager is
  // gone.
  return [&objects](const Context& c,
                    const snapshot::DirEntry& dir) -> Result<std::vector<snapshot::DirEntry>> {
    auto entry = snapshot::snapshotfs::NewEntry(objects, dir);
    // An entry whose tree node is not a Directory, such as a file, is an error rather than an
    // empty listing.
    auto* folder = dynamic_cast<snapshot::snapshotfs::Directory*>(entry.get());
    if (folder == nullptr) return Error::New(velmora::Quote(dir.name) + " is not a folder");
    ASSIGN_OR_RETURN(auto children, folder->Iterate(c));
    std::vector<snapshot::DirEntry> out;
    out.reserve(children.size());
    for (const auto& child : children) out.push_back(child->dir_entry());
    return out;
  };
}

// Compares the root entries of two snapshots with DiffTrees, printing one change a line on stdout
// and the totals on stderr, so a script reading stdout sees only changes. Both snapshots are
// loaded before any output; one without a root entry is an error.
Error Diff(const Context& ctx, const ParsedArgs& args, const std::string& id1,
           const std::string& id2) {
  return WithReadSession(
      ctx, args, [&](const Context& c, repo::Repository&, snapshot::Session& session) -> Error {
        std::optional<snapshot::DirEntry> roots[2];
        const std::string* ids[2] = {&id1, &id2};
        for (int i = 0; i < 2; ++i) {
          auto m = snapshot::LoadSnapshot(c, session.manifests(), *ids[i]);
          if (m.failed()) return m.error().Wrap("snapshot " + velmora::Quote(*ids[i]));
          if (!m->root_entry) return Error::New("snapshot " + *ids[i] + " has no root");
          roots[i] = m->root_entry;
        }
        // Indexed by the Change value, so the summary relies on its first three values being
        // added, removed and changed in that order: one file removed, one added and one edited
        // prints "1 added, 1 removed, 1 changed".
        int counts[3] = {0, 0, 0};
        const bool json = args.flags.count("json") > 0;
        RETURN_IF_ERROR(DiffTrees(c, *roots[0], *roots[1], TreeListings(session.objects()),
                                  [&](Change change, const std::string& path) {
                                    ++counts[static_cast<int>(change)];
                                    if (json) {
                                      std::printf("%s\n", ChangeJson(change, path).c_str());
                                    } else {
                                      std::printf("%c %s\n", ChangeMarker(change),
                                                  ScriptQuoted(path).c_str());
                                    }
                                  }));
        std::fprintf(stderr, "%d added, %d removed, %d changed\n", counts[0], counts[1], counts[2]);
        return Error();
      });
}

// Turns --source into a SourceInfo; no flag gives a default SourceInfo, passed on as it is. Text
// containing '@', or "(global)", reaches ParseSourceInfo unchanged; anything else is a local path,
// normalized like a backup path so "src/" matches the source of "src".
Result<snapshot::SourceInfo> ExpireSource(const ParsedArgs& args, const repo::Repository& repo) {
  std::string text = FlagValue(args, "source");
  if (text.empty()) return snapshot::SourceInfo{};
  if (text.find('@') == std::string::npos && text != "(global)") {
    text = std::filesystem::absolute(text).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
  }
  return snapshot::ParseSourceInfo(text, repo.client_options().host_name,
                                   repo.client_options().user_name);
}

// Applies the retention policies in a write session and prints a verdict per snapshot under source
// headers; ApplyRetentionPolicy deletes the expired ones only when not a dry run, judged against
// repo.Now().
Error Expire(const Context& ctx, const ParsedArgs& args) {
  const bool dry_run = args.flags.count("dry-run") > 0;
  return WithWriteSession(
      ctx, args, "snapshot expire",
      [&](const Context& c, repo::Repository& repo, snapshot::Session& session) -> Error {
        ASSIGN_OR_RETURN(snapshot::SourceInfo source, ExpireSource(args, repo));
        ASSIGN_OR_RETURN(auto verdicts, policy::ApplyRetentionPolicy(c, session.manifests(), source,
                                                                     !dry_run, repo.Now()));
        std::optional<snapshot::SourceInfo> shown;
        int expired = 0;
        for (const policy::RetentionVerdict& v : verdicts) {
          // A header is printed whenever the source differs from the previous verdict's, so
          // grouping relies on the verdicts of one source arriving together.
          if (shown != v.source) {
            std::printf("%s\n", v.source.String().c_str());
            shown = v.source;
          }
          // An expired snapshot starts with "expires"; reasons and pins follow, space separated:
          // one kept by keep-latest 1 reads "latest-1", and a pin named keep adds " pin:keep".
          std::string why = v.expired ? "expires" : "";
          for (const std::string& r : v.reasons) why += (why.empty() ? "" : " ") + r;
          for (const std::string& pin : v.pins) why += " pin:" + pin;
          std::printf("  %s  %s  %s\n", LocalTimeText(v.start_time.UnixNanos()).c_str(),
                      v.id.c_str(), why.c_str());
          expired += v.expired ? 1 : 0;
        }
        std::fprintf(stderr, "%d of %zu snapshots expire%s\n", expired, verdicts.size(),
                     dry_run ? " (dry run: nothing deleted)" : " and were deleted");
        return Error();
      });
}

}  // namespace

// Parses with the flags of every subcommand, refuses any flag the chosen subcommand does not take,
// then dispatches. Usage errors found here return before any repository is opened; rm, diff and
// expire turn their error into a status through ExitStatus.
int RunSnapshotCommand(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, SnapshotUsage())) return kExitOk;
  // Parsing with the union of all flags and switches cannot tell which subcommand a flag belongs
  // to; kFlagsOf decides that below.
  auto parsed = ParseArgs(raw, {kConfigFileFlag, "description", "tags", "parallel", "source"},
                          {"json", "all", "dry-run"});
  if (parsed.failed()) return UsageError(parsed.error().text(), SnapshotUsage());
  const auto& pos = parsed->positional;
  if (pos.empty()) return UsageError("missing subcommand", SnapshotUsage());
  const std::string& sub = pos[0];
  static const std::map<std::string, std::vector<std::string>> kFlagsOf = {
      {"create", {kConfigFileFlag, "description", "tags", "parallel", "json"}},
      {"ls", {kConfigFileFlag, "all", "json"}},
      {"list", {kConfigFileFlag, "all", "json"}},
      {"rm", {kConfigFileFlag}},
      {"delete", {kConfigFileFlag}},
      {"diff", {kConfigFileFlag, "json"}},
      {"expire", {kConfigFileFlag, "source", "dry-run"}},
  };
  auto flags_of = kFlagsOf.find(sub);
  if (flags_of == kFlagsOf.end()) {
    return UsageError("unknown subcommand " + velmora::Quote(sub), SnapshotUsage());
  }
  // So "snapshot rm --json ID" is a usage error naming the flag and subcommand instead of the flag
  // being ignored.
  if (Error err = OnlyFlags(*parsed, "snapshot " + sub, flags_of->second); err.failed()) {
    return Report(err, SnapshotUsage());
  }
  Context ctx = Context::Background();
  if (sub == "create") return Create(ctx, *parsed);
  if (sub == "ls" || sub == "list") {
    if (pos.size() > 2) return UsageError("ls takes at most one PATH", SnapshotUsage());
    return List(ctx, *parsed);
  }
  Error err;
  if (sub == "rm" || sub == "delete") {
    if (pos.size() < 2) return UsageError("missing snapshot ID", SnapshotUsage());
    err = Remove(ctx, *parsed, std::vector<std::string>(pos.begin() + 1, pos.end()));
  } else if (sub == "diff") {
    if (pos.size() != 3) return UsageError("expected two snapshot IDs", SnapshotUsage());
    err = Diff(ctx, *parsed, pos[1], pos[2]);
  } else if (sub == "expire") {
    if (pos.size() != 1) return UsageError("expire takes no arguments", SnapshotUsage());
    err = Expire(ctx, *parsed);
  } else {
    return UsageError("unknown subcommand " + velmora::Quote(sub), SnapshotUsage());
  }
  return ExitStatus(err);
}

// Restores a snapshot, or one entry of it named after a slash, into TARGET. Warnings are printed
// without changing the status; with --ignore-errors each skipped entry is named on stderr, up to
// the FailureLines limit, and the command ends with status 1 if any was skipped.
int RunRestoreCommand(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, RestoreUsage())) return kExitOk;
  auto parsed =
      ParseArgs(raw, {kConfigFileFlag, "parallel"}, {"overwrite", "incremental", "ignore-errors"});
  if (parsed.failed()) return UsageError(parsed.error().text(), RestoreUsage());
  const auto& pos = parsed->positional;
  if (pos.size() != 2) return UsageError("expected SNAPSHOT-ID[/PATH] and TARGET", RestoreUsage());
  // --parallel must lie in 1..64 and defaults to 4.
  auto parallel = IntFlag(*parsed, "parallel", 1, 64, 4);
  if (parallel.failed()) return Report(parallel.error(), RestoreUsage());
  // Separates the ID from an optional inner path, as in ID/docs; FindSnapshotEntry below resolves
  // that path inside the snapshot.
  const auto [id, inner] = SplitSnapshotPath(pos[0]);

  Context ctx = Context::Background();
  repo::OpenOptions open_options;
  open_options.cache_file_contents = false;  // each content is read once
  auto repo = OpenConnected(ctx, *parsed, open_options);
  if (repo.failed()) return Fail(repo.error().text());
  auto session = snapshot::Session::ForReading(ctx, **repo);
  if (session.failed()) return Fail(session.error().text());
  auto found = restore::FindSnapshotEntry(ctx, **session, id, inner);
  if (found.failed()) return Fail(found.error().text());
  restore::FolderRestoreOptions ro;
  ro.target_path = pos[1];
  ro.overwrite = parsed->flags.count("overwrite") > 0;
  ro.incremental = parsed->flags.count("incremental") > 0;
  ro.ignore_errors = parsed->flags.count("ignore-errors") > 0;
  ro.parallel = static_cast<int>(*parallel);
  ro.on_warning = [](const std::string& path, const Error& warning) {
    std::fprintf(stderr, "tavro: warning: %s: %s\n", ScriptQuoted(path).c_str(),
                 warning.text().c_str());
  };
  FailureLines failures;
  // Names the entry where it would have gone: an empty path means TARGET itself, and "sub/b.txt"
  // under /out becomes /out/sub/b.txt.
  ro.on_ignored_error = [&failures, target = std::filesystem::path(pos[1])](std::string_view path,
                                                                            const Error& err) {
    // Named where the entry is missing: in the target.
    std::string where = path.empty() ? target.string() : (target / path).string();
    if (auto line = failures.Line("not restored", where, err)) std::fputs(line->c_str(), stderr);
  };
  auto stats = restore::RestoreToFolder(ctx, found->entry, ro);
  // Printed before the status check, so "... and N more" appears even when the restore stops with
  // an error.
  std::fputs(failures.Rest().c_str(), stderr);
  if (stats.failed()) return Fail("restore: " + stats.error().text());
  std::fprintf(stderr, "restored %d files (%s), %d folders, %d links; %d left as they were\n",
               stats->restored_file_count, SizeText(stats->restored_total_file_size).c_str(),
               stats->restored_dir_count, stats->restored_symlink_count, stats->skipped_count);
  // Ignored errors still yield a failing exit status, reported with their count after the summary.
  if (stats->ignored_error_count > 0) {
    return Fail(velmora::StrCat(stats->ignored_error_count, " entries could not be restored"));
  }
  return kExitOk;
}

}  // namespace tavro::cli
