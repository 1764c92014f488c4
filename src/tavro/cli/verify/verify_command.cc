// tavro verify: checks that the snapshots of the connected repository read
// back, and names what is damaged with the snapshots and paths it touches.
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes_text.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/session.h"
#include "tavro/maintenance/verify.h"

namespace tavro::cli {
namespace {

using maintenance::DamagedObject;
using maintenance::Problem;
using maintenance::ProblemKind;
using maintenance::VerifyReport;
using velmora::Context;
using velmora::Error;
using velmora::StrCat;

// Builds the help text from the verify-specific section followed by the shared connection flags
// and exit statuses. The same string goes to --help and to every usage error, so both always show
// identical text.
std::string VerifyUsage() {
  return std::string(
             "usage: tavro verify [--verify-files-percent P] [--json]\n\n"
             "Checks that the snapshots of the connected repository read back: every\n"
             "content a snapshot needs is in the index and its pack is in the storage,\n"
             "and P percent of the files, chosen at random, are read back in full, which\n"
             "checks every byte. Folder listings are always read. What is damaged is\n"
             "listed with the snapshots and paths it touches; the exit status is 1 then.\n\n"
             "flags:\n"
             "  --verify-files-percent P   files read back, 0 to 100 (default 0)\n"
             "  --json                     print one object instead of text: \"ok\", the counts\n"
             "                             (\"snapshots\", \"objectsChecked\", "
             "\"contentsChecked\",\n"
             "                             \"filesRead\", \"bytesRead\", "
             "\"recentUnindexedPacks\"),\n"
             "                             \"damaged\" (each with \"object\", \"folder\",\n"
             "                             \"problems\" and \"places\" of \"snapshot\" and "
             "\"path\"),\n"
             "                             \"unreadableSnapshots\", \"unreadableBlobs\",\n"
             "                             \"missingManifestPacks\" and \"unindexedPacks\"; the\n"
             "                             exit status is the same as with text\n\n") +
         ConnectionUsage() + kExitStatusUsage;
}

// One line of text per problem. The same function feeds both the printed report and the JSON
// "problems" strings, so the two always match. The error cause is appended only where a case uses
// it: kMissingPack and kDeletedContent never show it, and kMissingIndexEntry shows it only when no
// content ID is known.
std::string ProblemText(const Problem& p) {
  // Set to ": " plus the error text only when the problem carries a failed error, so the messages
  // never end in a dangling colon.
  const std::string cause = p.error.failed() ? ": " + p.error.text() : "";
  switch (p.kind) {
    case ProblemKind::kMissingPack:
      return StrCat("missing pack ", p.pack_blob_id, ", which held content ", p.content_id);
    case ProblemKind::kMissingIndexEntry:
      // Without a content ID, the cause is the only detail there is to show.
      if (p.content_id.empty()) return "a content is not in the index" + cause;
      return StrCat("content ", p.content_id, " is not in the index");
    case ProblemKind::kDeletedContent:
      return StrCat("content ", p.content_id,
                    " is marked deleted (the next full maintenance run restores it)");
    case ProblemKind::kUnreadableContent:
      return StrCat("unreadable content ", p.content_id,
                    p.pack_blob_id.empty() ? "" : " in pack " + p.pack_blob_id, cause);
    case ProblemKind::kUnreadableObject:
      return "cannot be read" + cause;
  }
  // Reached only for a kind value that none of the cases handle.
  return "damaged" + cause;
}

// Source, then the local start time, then the manifest ID. The tests find a snapshot in the output
// by this ID.
std::string SnapshotText(const snapshot::Manifest& m) {
  return StrCat(m.source.String(), "  ", LocalTimeText(m.start_time), "  ", m.id);
}

// Prints each kind of finding in a fixed order: damaged objects, unreadable snapshots, unreadable
// blobs, manifest packs, then unindexed packs. After these comes a view grouped by snapshot. It is
// called only when the report is not ok.
void PrintDamage(const VerifyReport& r) {
  for (const DamagedObject& d : r.damaged) {
    // Only the first place's path goes in the heading; every place is listed later under its
    // snapshot. The trailing space keeps an object with no places readable as "damaged file
    // (object X)".
    const std::string where = d.places.empty() ? "" : d.places.front().path + " ";
    std::printf("damaged %s %s(object %s)\n", d.directory ? "folder" : "file", where.c_str(),
                d.object_id.c_str());
    for (const Problem& p : d.problems) std::printf("  %s\n", ProblemText(p).c_str());
  }
  for (const maintenance::UnreadableSnapshot& u : r.unreadable_snapshots) {
    std::printf("snapshot %s cannot be read: %s\n", u.manifest_id.c_str(), u.error.text().c_str());
  }
  for (const maintenance::UnreadableBlob& b : r.unreadable_blobs) {
    std::printf("blob %s does not read from the storage: %s\n", b.blob_id.c_str(),
                b.error.text().c_str());
  }
  for (const maintenance::UnreadableBlob& b : r.missing_manifest_packs) {
    std::printf("pack %s: %s\n", b.blob_id.c_str(), b.error.text().c_str());
  }
  // A pack whose own index also fails to read gets one line with that error. Any other pack
  // reports its size, how many of its contents no index names, and whether snapshot manifests are
  // among them.
  for (const maintenance::UnindexedPack& p : r.index_damage.packs) {
    if (p.error.failed()) {
      std::printf("pack %s is in no index and its own index cannot be read: %s\n",
                  p.blob_id.c_str(), p.error.text().c_str());
      continue;
    }
    std::printf("pack %s (%s) holds %zu contents no index names%s\n", p.blob_id.c_str(),
                velmora::BytesToString(p.length).c_str(), p.unindexed_contents,
                p.holds_manifests ? ", snapshot manifests among them" : "");
  }
  // DamagedSnapshots yields indices into r.snapshots, the same numbering that Place::snapshot uses
  // below.
  const std::vector<size_t> hit = r.DamagedSnapshots();
  if (hit.empty()) return;
  std::printf("\ndamaged snapshots (%zu of %zu) and the paths that do not read back:\n", hit.size(),
              r.snapshots.size());
  // For each damaged snapshot, scans every place of every damaged object. For example, a file at
  // /shared.bin reached by snapshots 0 and 1 is printed under both headings.
  for (size_t i : hit) {
    std::printf("  %s\n", SnapshotText(r.snapshots[i]).c_str());
    for (const DamagedObject& d : r.damaged) {
      for (const maintenance::Place& p : d.places) {
        if (p.snapshot == i) std::printf("    %s\n", p.path.c_str());
      }
    }
  }
}

// The whole report as one document, for scripts; every list is present,
// empty when nothing of its kind was found.
velmora::Json ReportJson(const VerifyReport& r) {
  using velmora::Json;
  // Shared by unreadableBlobs and missingManifestPacks, since both are lists of UnreadableBlob.
  auto blobs = [](const std::vector<maintenance::UnreadableBlob>& list) {
    Json out = Json::array();
    for (const auto& b : list) out.push_back({{"blob", b.blob_id}, {"error", b.error.text()}});
    return out;
  };
  Json damaged = Json::array();
  for (const DamagedObject& d : r.damaged) {
    Json problems = Json::array(), places = Json::array();
    for (const Problem& p : d.problems) problems.push_back(ProblemText(p));
    for (const maintenance::Place& p : d.places) {
      // Turns the place's snapshot index into its manifest ID, so scripts can match places against
      // snapshot IDs. The index must lie within r.snapshots.
      places.push_back({{"snapshot", r.snapshots[p.snapshot].id}, {"path", p.path}});
    }
    damaged.push_back({{"object", d.object_id},
                       {"folder", d.directory},
                       {"problems", std::move(problems)},
                       {"places", std::move(places)}});
  }
  Json unreadable = Json::array();
  for (const maintenance::UnreadableSnapshot& u : r.unreadable_snapshots) {
    unreadable.push_back({{"id", u.manifest_id}, {"error", u.error.text()}});
  }
  Json unindexed = Json::array();
  for (const maintenance::UnindexedPack& p : r.index_damage.packs) {
    // Here the length is the raw byte count, while the text output formats it with BytesToString.
    Json pack = {{"pack", p.blob_id},
                 {"length", p.length},
                 {"contents", p.unindexed_contents},
                 {"holdsManifests", p.holds_manifests}};
    // The "error" key appears only for a pack whose own index could not be read.
    if (p.error.failed()) pack["error"] = p.error.text();
    unindexed.push_back(std::move(pack));
  }
  // "ok" comes from the same report.ok() that chooses the exit status, so JSON and text runs exit
  // alike.
  return {{"ok", r.ok()},
          {"snapshots", r.snapshots.size()},
          {"objectsChecked", r.objects_checked},
          {"contentsChecked", r.contents_checked},
          {"filesRead", r.files_read},
          {"bytesRead", r.bytes_read},
          {"recentUnindexedPacks", r.index_damage.recent_packs},
          {"damaged", std::move(damaged)},
          {"unreadableSnapshots", std::move(unreadable)},
          {"unreadableBlobs", blobs(r.unreadable_blobs)},
          {"missingManifestPacks", blobs(r.missing_manifest_packs)},
          {"unindexedPacks", std::move(unindexed)}};
}

}  // namespace

// Order of work: help, flag parsing, the percent check, then the verification inside a read
// session. After that it prints either JSON or text. Usage problems return before any connection
// is made.
int RunVerifyCommand(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, VerifyUsage())) return kExitOk;
  // Only the config file and the percent take values, and --json is the only switch. Any other
  // flag is refused by ParseArgs.
  auto parsed = ParseArgs(raw, {kConfigFileFlag, "verify-files-percent"}, {"json"});
  if (parsed.failed()) return UsageError(parsed.error().text(), VerifyUsage());
  // Verify takes no positional arguments, so "verify everything" is refused.
  if (!parsed->positional.empty()) return UsageError("too many arguments", VerifyUsage());
  // An absent flag gives 0, which checks structure only and reads no files. A value outside
  // 0..100, or one that is not a number, is a kBadUsage error.
  auto percent = IntFlag(*parsed, "verify-files-percent", 0, 100, 0);
  if (percent.failed()) return Report(percent.error(), VerifyUsage());

  maintenance::VerifyOptions options;
  options.files_percent = static_cast<double>(*percent);
  Context ctx = Context::Background();
  VerifyReport report;
  // The callback stores its result in `report`, captured by reference. `err` reports only a
  // failure to connect or to run VerifySnapshots. Damage that was found lives in the report, not
  // in `err`.
  Error err = WithReadSession(
      ctx, *parsed, [&](const Context& c, repo::Repository&, snapshot::Session& s) -> Error {
        ASSIGN_OR_RETURN(report, maintenance::VerifySnapshots(c, s.writer(), options));
        return Error();
      });
  // When verification could not run at all, nothing of the report is printed.
  if (err.failed()) return ExitStatus(err);
  // The JSON path prints neither the recent-packs note nor the stderr summary, but it exits with
  // the same status as text.
  if (parsed->flags.count("json")) {
    std::printf("%s\n", velmora::DumpJson(ReportJson(report), 2).c_str());
    return report.ok() ? kExitOk : kExitFailure;
  }
  // The note is printed before the outcome, whether or not the report is ok.
  if (report.index_damage.recent_packs > 0) {
    std::printf(
        "note: %zu recent packs are in no index yet (a backup may be running); verify again "
        "later to check them\n",
        report.index_damage.recent_packs);
  }
  if (report.ok()) {
    std::printf(
        "no errors: %zu snapshots, %llu objects and %llu contents checked, %llu files "
        "read back (%s)\n",
        report.snapshots.size(), (unsigned long long)report.objects_checked,
        (unsigned long long)report.contents_checked, (unsigned long long)report.files_read,
        velmora::BytesToString(static_cast<int64_t>(report.bytes_read)).c_str());
    return kExitOk;
  }
  PrintDamage(report);
  // Flushes the damage list before Fail writes the summary, which the tests read from stderr. This
  // keeps the two in order when both streams share a terminal.
  std::fflush(stdout);
  // Collects one phrase per kind of finding present; they are joined with ", " below.
  std::vector<std::string> found;
  if (!report.damaged.empty()) {
    // For example, one damaged object reached by two of three snapshots gives "1 damaged object in
    // 2 of 3 snapshots". The plural s is dropped only for a count of 1.
    found.push_back(StrCat(
        report.damaged.size(), " damaged object", report.damaged.size() == 1 ? "" : "s", " in ",
        report.DamagedSnapshots().size(), " of ", report.snapshots.size(), " snapshots"));
  }
  if (!report.unreadable_snapshots.empty()) {
    found.push_back(StrCat(report.unreadable_snapshots.size(), " snapshot(s) unreadable"));
  }
  if (!report.unreadable_blobs.empty()) {
    found.push_back(StrCat(report.unreadable_blobs.size(),
                           " of the repository's own blobs unreadable in the storage"));
  }
  if (!report.missing_manifest_packs.empty()) {
    found.push_back(
        StrCat(report.missing_manifest_packs.size(), " pack(s) of snapshot manifests missing"));
  }
  // The phrase comes from IndexDamageError. Per the tests, it names the damaged index and the
  // recover-index command.
  if (!report.index_damage.ok()) {
    found.push_back(maintenance::IndexDamageError(report.index_damage).text());
  }
  std::string summary = "verify found damage: ";
  // Two findings, A and B, give "verify found damage: A, B".
  for (size_t i = 0; i < found.size(); i++) summary += (i ? ", " : "") + found[i];
  return Fail(summary);
}

}  // namespace tavro::cli
