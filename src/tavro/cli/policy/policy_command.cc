// tavro policy set|show|ls|rm: the policies of the connected repository at
// the global, host, user and path levels.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/policy/policy_flags.h"
#include "tavro/cli/session.h"
#include "tavro/policy/store.h"
#include "tavro/policy/validate.h"

namespace tavro::cli {
namespace {

using policy::Policy;
using snapshot::SourceInfo;
using velmora::Context;
using velmora::Error;
using velmora::Json;
using velmora::Result;

// Implements the `tavro policy` subcommands. RunPolicyCommand parses the arguments, maps the
// aliases list→ls and delete→rm, takes the TARGET from TargetOf, and runs CheckUsage before any
// session or password is involved. It then dispatches to Set, Show, List or Remove. Set and Remove
// run inside WithWriteSession and Show and List inside WithReadSession; each target is resolved
// against the connected repository's host and user names via ResolveIn. Show prints either the
// policy defined at a level or the effective one with the level each value comes from, derived by
// Flatten and OriginOf, as text or JSON. A missing TARGET means the global level.
std::string PolicyUsage() {
  return "usage: tavro policy SUBCOMMAND [TARGET] [FLAGS]\n\n"
         "subcommands:\n"
         "  set TARGET POLICY-FLAGS...\n"
         "                     change the policy defined at the target's level; what the\n"
         "                     flags do not name stays as it was\n"
         "  show [TARGET] [--effective] [--json]\n"
         "                     the policy defined at the level (the global one without\n"
         "                     TARGET); --effective: the values that apply there, each\n"
         "                     with the level it comes from\n"
         "  ls [--json]        every defined policy\n"
         "  rm TARGET          remove the policy defined at the level\n\n"
         "TARGET: --global, --host HOST, --user USER@HOST, --path USER@HOST:PATH or\n"
         "--path PATH (this connection's user and host), or the same as one argument:\n"
         "(global), @HOST, USER@HOST, USER@HOST:PATH, PATH.\n\n" +
         PolicyFlagsUsage() + "\n" + ConnectionUsage() + kExitStatusUsage;
}

// The target as given: its text and the level the flag asked for.
struct TargetText {
  std::string text;
  std::optional<policy::Level> level;  // set when given by a flag
};

Result<std::optional<TargetText>> TargetOf(const ParsedArgs& args) {
  // Each target flag and the optional second positional add one candidate; positional[0] is the
  // subcommand. For example --host h yields "@h" at the host level.
  std::vector<TargetText> given;
  if (args.flags.count("global")) given.push_back({"(global)", policy::Level::kGlobal});
  if (args.flags.count("host"))
    given.push_back({"@" + FlagValue(args, "host"), policy::Level::kHost});
  if (args.flags.count("user")) given.push_back({FlagValue(args, "user"), policy::Level::kUser});
  if (args.flags.count("path")) given.push_back({FlagValue(args, "path"), policy::Level::kPath});
  // Three or more positionals means at least two TARGET arguments.
  if (args.positional.size() > 2) return Error::New(kBadUsage, "more than one TARGET");
  if (args.positional.size() == 2) given.push_back({args.positional[1], std::nullopt});
  if (given.size() > 1) return Error::New(kBadUsage, "more than one TARGET");
  // No target at all is not an error here; CheckUsage decides which subcommands need one.
  if (given.empty()) return std::optional<TargetText>();
  return std::optional<TargetText>(given[0]);
}

// The source of the target; a plain path is one of this connection's user
// on its host.
Result<SourceInfo> Resolve(const TargetText& t, const std::string& host, const std::string& user) {
  std::string text = t.text;
  // A bare "global" is accepted as a spelling of "(global)".
  if (text == "global") text = "(global)";
  // Text with no '@' is a local path. It is made absolute and normalised, and trailing slashes are
  // dropped, except that "/" stays. Run from /home, "a/b/" becomes "/home/a/b".
  if (!text.empty() && text.find('@') == std::string::npos && text != "(global)") {
    text = std::filesystem::absolute(text).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
  }
  auto source = snapshot::ParseSourceInfo(text, host, user);
  if (source.failed()) return Error::New(kBadUsage, source.error().text());
  // A target given by a flag must name that flag's level. kForms is indexed by the level's integer
  // value, so --host with "u@h" is refused with "needs HOST".
  if (t.level && policy::LevelOf(*source) != *t.level) {
    static const char* const kForms[] = {"", "HOST", "USER@HOST", "USER@HOST:PATH or PATH"};
    return Error::New(kBadUsage, std::string("--") + policy::PolicyTypeName(*t.level) + " needs " +
                                     kForms[static_cast<int>(*t.level)] + ", not " +
                                     velmora::Quote(t.text));
  }
  return *source;
}

Result<SourceInfo> ResolveIn(const TargetText& t, const repo::Repository& repo) {
  // Plain paths and "@HOST" forms are completed with the host and user names stored in the
  // connection.
  return Resolve(t, repo.client_options().host_name, repo.client_options().user_name);
}

// "global", or the level and the source.
std::string LevelText(const SourceInfo& s) {
  policy::Level level = policy::LevelOf(s);
  if (level == policy::Level::kGlobal) return "global";
  return std::string(policy::PolicyTypeName(level)) + " " + s.String();
}

// A JSON value as one line: lists of texts joined by commas.
std::string ValueText(const Json& v) {
  // ["a","b"] prints as "a,b". Arrays holding any non-string, and values that are neither strings
  // nor arrays, print as compact JSON.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() &&
      std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })) {
    std::string out;
    for (const Json& e : v) out += (out.empty() ? "" : ",") + e.get<std::string>();
    return out;
  }
  return velmora::DumpJson(v);
}

// Objects flattened into "section.key" lines, in the policy's order.
void Flatten(const Json& j, const std::string& prefix,
             std::vector<std::pair<std::string, const Json*>>& out) {
  // {"a":{"b":1}} yields the key "a.b". Empty objects stay as one line of their own. The pointers
  // point into `j`, so `j` must outlive `out`.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object() && !it->empty()) {
      Flatten(*it, key, out);
    } else {
      out.emplace_back(key, &*it);
    }
  }
}

// Where the value of `key` was set: the longest known prefix of it (action
// fields sit below their action's name).
std::string OriginOf(const policy::Definition& d, std::string key) {
  // For "a.b.c" this tries "a.b.c", then "a.b", then "a", and gives "default" when none was set at
  // any level.
  for (;;) {
    auto it = d.find(key);
    if (it != d.end()) return LevelText(it->second);
    const size_t dot = key.rfind('.');
    if (dot == std::string::npos) return "default";
    key.resize(dot);
  }
}

Error PrintDefined(const Policy& p, const SourceInfo& source, bool json) {
  if (json) {
    std::printf("%s\n", velmora::DumpJson(p.ToJson(), 2).c_str());
    return Error();
  }
  // The manifest ID comes from the policy's "id" label and is left empty when the label is absent.
  std::printf("policy of %s (manifest %s)\n", LevelText(source).c_str(),
              p.labels.count("id") ? p.labels.at("id").c_str() : "");
  const Json j = p.ToJson();
  std::vector<std::pair<std::string, const Json*>> fields;
  Flatten(j, "", fields);
  if (fields.empty()) std::printf("  (sets nothing)\n");
  for (const auto& [key, value] : fields) {
    std::printf("  %-44s %s\n", key.c_str(), ValueText(*value).c_str());
  }
  return Error();
}

Error PrintEffective(const policy::Hierarchy& h, const SourceInfo& source, bool json) {
  // Both outputs use the same flattened keys, so every effective value gets exactly one origin.
  const Json j = h.effective.ToJson();
  std::vector<std::pair<std::string, const Json*>> fields;
  Flatten(j, "", fields);
  if (json) {
    Json out = Json::object();
    out["source"] = source.String();
    out["effective"] = j;
    Json origin = Json::object();
    for (const auto& [key, value] : fields) origin[key] = OriginOf(h.definition, key);
    out["origin"] = origin;
    std::printf("%s\n", velmora::DumpJson(out, 2).c_str());
    return Error();
  }
  std::printf("effective policy of %s\n", source.String().c_str());
  for (const auto& [key, value] : fields) {
    std::printf("  %-44s %-24s from %s\n", key.c_str(), ValueText(*value).c_str(),
                OriginOf(h.definition, key).c_str());
  }
  return Error();
}

Error Set(const Context& ctx, const ParsedArgs& args, const TargetText& target) {
  return WithWriteSession(
      ctx, args, "policy set",
      [&](const Context& c, repo::Repository& repo, snapshot::Session& session) -> Error {
        ASSIGN_OR_RETURN(SourceInfo source, ResolveIn(target, repo));
        Policy p;
        // Set starts from the policy already defined at the level, or from an empty one when none
        // exists; any other lookup error aborts the change.
        auto defined = policy::GetDefinedPolicy(c, session.manifests(), source);
        if (defined.ok()) {
          p = *defined;
        } else if (!defined.error().Is(policy::kPolicyNotFound)) {
          return defined.error();
        }
        // The labels read with the old policy are dropped, so the stored policy carries none of
        // them.
        p.labels.clear();
        RETURN_IF_ERROR(ApplyPolicyFlags(args, p));
        auto stored = policy::SetPolicy(c, session.manifests(), source, p);
        if (stored.failed()) return stored.Wrap("policy of " + source.String() + " not changed");
        std::fprintf(stderr, "set the policy of %s\n", LevelText(source).c_str());
        return Error();
      });
}

Error Show(const Context& ctx, const ParsedArgs& args, const TargetText& target) {
  const bool json = args.flags.count("json") > 0;
  return WithReadSession(
      ctx, args,
      [&](const Context& c, repo::Repository& repo, snapshot::Session& session) -> Error {
        ASSIGN_OR_RETURN(SourceInfo source, ResolveIn(target, repo));
        if (args.flags.count("effective")) {
          ASSIGN_OR_RETURN(auto h, policy::GetPolicyHierarchy(c, session.manifests(), source));
          return PrintEffective(h, source, json);
        }
        auto defined = policy::GetDefinedPolicy(c, session.manifests(), source);
        // Only "not found" gets its own message, pointing to --effective; other errors pass
        // through unchanged.
        if (defined.failed() && defined.error().Is(policy::kPolicyNotFound)) {
          return Error::New("no policy is defined for " + LevelText(source) +
                            " (--effective shows what applies there)");
        }
        if (defined.failed()) return defined.error();
        return PrintDefined(*defined, source, json);
      });
}

Error List(const Context& ctx, const ParsedArgs& args) {
  const bool json = args.flags.count("json") > 0;
  return WithReadSession(
      ctx, args, [&](const Context& c, repo::Repository&, snapshot::Session& session) -> Error {
        // Progress lines from the listing go to stderr with the "tavro: " prefix, so stdout holds
        // only policies.
        auto log = [](std::string_view line) {
          std::fprintf(stderr, "tavro: %.*s\n", static_cast<int>(line.size()), line.data());
        };
        ASSIGN_OR_RETURN(auto all, policy::ListPolicies(c, session.manifests(), log));
        for (const policy::DefinedPolicy& d : all) {
          const std::string id = d.policy.labels.count("id") ? d.policy.labels.at("id") : "";
          if (json) {
            Json line = Json::object();
            line["id"] = id;
            line["source"] = snapshot::ToJson(d.source);
            line["policy"] = d.policy.ToJson();
            // In JSON mode each policy is one compact JSON object per line, not a single array.
            std::printf("%s\n", velmora::DumpJson(line).c_str());
          } else {
            std::printf("%s  %s  %s\n", id.c_str(), LevelText(d.source).c_str(),
                        d.policy.ToJsonText().c_str());
          }
        }
        return Error();
      });
}

Error Remove(const Context& ctx, const ParsedArgs& args, const TargetText& target) {
  return WithWriteSession(
      ctx, args, "policy rm",
      [&](const Context& c, repo::Repository& repo, snapshot::Session& session) -> Error {
        ASSIGN_OR_RETURN(SourceInfo source, ResolveIn(target, repo));
        // Only a missing policy becomes its own message; any other lookup error is left to
        // RemovePolicy.
        auto defined = policy::GetDefinedPolicy(c, session.manifests(), source);
        if (defined.failed() && defined.error().Is(policy::kPolicyNotFound)) {
          return Error::New("no policy is defined for " + LevelText(source));
        }
        RETURN_IF_ERROR(policy::RemovePolicy(c, session.manifests(), source));
        std::fprintf(stderr, "removed the policy of %s\n", LevelText(source).c_str());
        return Error();
      });
}

// Checks what can be checked before the password is asked.
Error CheckUsage(const std::string& sub, const ParsedArgs& args,
                 const std::optional<TargetText>& target) {
  if (sub != "set" && HasPolicyFlags(args)) {
    return Error::New(kBadUsage, "policy flags belong to \"set\"");
  }
  if (sub != "show" && (args.flags.count("effective"))) {
    return Error::New(kBadUsage, "--effective belongs to \"show\"");
  }
  // Builds the flags this subcommand accepts: the target flags for all but ls, --json for show and
  // ls, the policy flags for set, and --effective for show.
  std::vector<std::string> allowed = {kConfigFileFlag};
  if (sub != "ls") allowed.insert(allowed.end(), {"global", "host", "user", "path"});
  if (sub != "rm" && sub != "set") allowed.push_back("json");
  if (sub == "set") {
    for (const auto& names : {PolicyFlagNames(), PolicySwitchNames()})
      allowed.insert(allowed.end(), names.begin(), names.end());
  }
  if (sub == "show") allowed.push_back("effective");
  RETURN_IF_ERROR(OnlyFlags(args, "policy " + sub, allowed));
  if (sub == "ls") {
    if (target) return Error::New(kBadUsage, "ls takes no TARGET");
    return Error();
  }
  if (!target && sub != "show") return Error::New(kBadUsage, "missing TARGET");
  // The level a target names does not depend on who is connected.
  if (target) RETURN_IF_ERROR(Resolve(*target, "host", "user").error());
  if (sub == "set") {
    if (!HasPolicyFlags(args)) return Error::New(kBadUsage, "nothing to set");
    // Flags are applied to an empty scratch policy only to validate them; Set later applies them
    // again to the stored policy.
    Policy scratch;
    RETURN_IF_ERROR(ApplyPolicyFlags(args, scratch));
    // A value no policy may hold (a negative count) is the command line's
    // fault, refused before the password is asked.
    ASSIGN_OR_RETURN(SourceInfo level, Resolve(*target, "host", "user"));
    if (Error invalid = policy::ValidatePolicy(level, scratch); invalid.failed()) {
      return Error::New(kBadUsage, invalid.text());
    }
  }
  return Error();
}

}  // namespace

int RunPolicyCommand(const std::vector<std::string>& raw) {
  // Help is handled before parsing, so --help works even alongside otherwise invalid arguments.
  if (PrintHelp(raw, PolicyUsage())) return kExitOk;
  // Names in `flags` take a value, while those in `switches` stand alone.
  std::vector<std::string> flags = PolicyFlagNames();
  flags.insert(flags.end(), {kConfigFileFlag, "host", "user", "path"});
  std::vector<std::string> switches = PolicySwitchNames();
  switches.insert(switches.end(), {"global", "effective", "json"});
  auto parsed = ParseArgs(raw, flags, switches);
  if (parsed.failed()) return UsageError(parsed.error().text(), PolicyUsage());
  if (parsed->positional.empty()) return UsageError("missing subcommand", PolicyUsage());
  std::string sub = parsed->positional[0];
  if (sub == "list") sub = "ls";
  if (sub == "delete") sub = "rm";
  if (sub != "set" && sub != "show" && sub != "ls" && sub != "rm") {
    return UsageError("unknown subcommand " + velmora::Quote(sub), PolicyUsage());
  }
  auto target = TargetOf(*parsed);
  if (target.failed()) return Report(target.error(), PolicyUsage());
  if (Error err = CheckUsage(sub, *parsed, *target); err.failed()) {
    return Report(err, PolicyUsage());
  }
  // Set and rm always have a target after CheckUsage, so the global default only matters for show.
  const TargetText t = target->value_or(TargetText{"(global)", std::nullopt});
  Context ctx = Context::Background();
  Error err;
  if (sub == "set") err = Set(ctx, *parsed, t);
  if (sub == "show") err = Show(ctx, *parsed, t);
  if (sub == "ls") err = List(ctx, *parsed);
  if (sub == "rm") err = Remove(ctx, *parsed, t);
  return ExitStatus(err);
}

}  // namespace tavro::cli
