// tavro manifest ls|show: the connected repository's manifests (snapshots,
// policies, maintenance parameters) as the manifest store keeps them.
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/session.h"

namespace tavro::cli {
namespace {

using velmora::Context;
using velmora::Error;
using velmora::Result;

std::string ManifestUsage() {
  return "usage: tavro manifest SUBCOMMAND [FLAGS] ARGS\n\n"
         "subcommands:\n"
         "  ls [--filter LABEL=VALUE]... [--json]\n"
         "                     list the manifests, oldest first: ID, modification time,\n"
         "                     size of the payload and labels; every --filter must match\n"
         "  show ID            print a manifest's payload as JSON\n\n" +
         ConnectionUsage() + kExitStatusUsage;
}

// Each --filter is split at its first '=', so "a=b=c" gives label a the value "b=c". An empty
// value is allowed, a missing or empty label is refused, and a repeated label keeps its last
// value.
Result<manifest::Labels> Filters(const ParsedArgs& args) {
  manifest::Labels labels;
  for (const std::string& f : FlagValues(args, "filter")) {
    const size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Error::New(kBadUsage, "a filter is LABEL=VALUE, not " + velmora::Quote(f));
    }
    labels[f.substr(0, eq)] = f.substr(eq + 1);
  }
  return labels;
}

Error List(const Context& ctx, const ParsedArgs& args, const manifest::Labels& filter) {
  const bool json = args.flags.count("json") > 0;
  return WithReadSession(
      ctx, args, [&](const Context& c, repo::Repository&, snapshot::Session& session) -> Error {
        // The test shows that no filter lists every manifest, and that two filters must both
        // match.
        ASSIGN_OR_RETURN(auto found, session.manifests().Find(c, filter));
        for (const manifest::EntryMetadata& m : found) {
          if (json) {
            std::printf("%s\n", velmora::DumpJson(manifest::ToJson(m)).c_str());
            continue;
          }
          std::string labels;
          // Each label is appended as " key:value", which gives endings such as " type:snapshot".
          for (const auto& [k, v] : m.labels) labels += " " + k + ":" + v;
          // Prints the ID, the local modification time, the payload length right-aligned in 8
          // columns, and then the labels.
          std::printf("%s  %s  %8lld%s\n", m.id.c_str(),
                      LocalTimeText(m.mod_time.UnixNanos()).c_str(),
                      static_cast<long long>(m.length), labels.c_str());
        }
        return Error();
      });
}

Error Show(const Context& ctx, const ParsedArgs& args, const std::string& id) {
  return WithReadSession(
      ctx, args, [&](const Context& c, repo::Repository&, snapshot::Session& session) -> Error {
        velmora::Json payload;
        // Only the error of Get's result is kept; the payload itself arrives through &payload.
        RETURN_IF_ERROR(session.manifests().Get(c, id, &payload).error());
        std::printf("%s\n", velmora::DumpJson(payload, 2).c_str());
        return Error();
      });
}

}  // namespace

int RunManifestCommand(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, ManifestUsage())) return kExitOk;
  auto parsed = ParseArgs(raw, {kConfigFileFlag, "filter"}, {"json"});
  if (parsed.failed()) return UsageError(parsed.error().text(), ManifestUsage());
  const auto& pos = parsed->positional;
  if (pos.empty()) return UsageError("missing subcommand", ManifestUsage());
  const std::string& sub = pos[0];
  Context ctx = Context::Background();
  Error err;
  // "list" is accepted as another name for ls.
  const bool listing = sub == "ls" || sub == "list";
  if (listing || sub == "show") {
    std::vector<std::string> allowed = {kConfigFileFlag};
    if (listing) allowed.insert(allowed.end(), {"filter", "json"});
    // ParseArgs accepts all flags for every subcommand, so each subcommand narrows them here: show
    // allows only the config file flag, and ls also allows --filter and --json.
    if (Error e = OnlyFlags(*parsed, "manifest " + sub, allowed); e.failed()) {
      return Report(e, ManifestUsage());
    }
  }
  if (listing) {
    // pos[0] is the subcommand itself, so ls must have exactly one positional argument.
    if (pos.size() != 1) return UsageError("ls takes no arguments", ManifestUsage());
    auto filter = Filters(*parsed);
    if (filter.failed()) return Report(filter.error(), ManifestUsage());
    err = List(ctx, *parsed, *filter);
  } else if (sub == "show") {
    // show needs exactly one ID after the subcommand.
    if (pos.size() != 2) return UsageError("expected one manifest ID", ManifestUsage());
    err = Show(ctx, *parsed, pos[1]);
  } else {
    return UsageError("unknown subcommand " + velmora::Quote(sub), ManifestUsage());
  }
  return ExitStatus(err);
}

}  // namespace tavro::cli
