/*
 * Parses and checks the flags that change the maintenance parameters, prints the parameters, and
 * stores a change through a write session. Each helper changes its field only when its flag is
 * present, so fields that are not named keep their stored values. SetParamsFromFlags runs Apply
 * twice. The first pass runs on a scratch Params with a placeholder identity, so bad values fail
 * before the repository is opened. The second pass runs inside the write session on the stored
 * parameters with the real client identity; SetParams then writes the result and PrintParams
 * prints it. ParamsSetFlags lists the names that ParseArgs must accept and that AnyParamsSetFlag
 * tests.
 */
#include "tavro/cli/maintenance/params_flags.h"

#include <algorithm>
#include <cstdio>

#include "common/duration_text.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/session.h"
#include "tavro/cli/snapshot/progress_line.h"
#include "tavro/maintenance/maintenance.h"

namespace tavro::cli {

using maintenance::Params;
using velmora::Context;
using velmora::Error;

namespace {

// A switch of a cycle goes by two names: "--enable-quick" reads best after
// "maintenance set", "--quick-cycle" is what "params set" always took.
struct TwoNames {
  const char* name;
  const char* alias;
};
// Both names of each switch are in ParamsSetFlags, so ParseArgs accepts either one.
constexpr TwoNames kQuickSwitch{"enable-quick", "quick-cycle"};
constexpr TwoNames kFullSwitch{"enable-full", "full-cycle"};

// Leaves *out untouched when the flag is absent. Only the exact strings "true" and "false" are
// accepted, so "yes" or "True" is a usage error with exit status 2.
Error BoolFlag(const ParsedArgs& args, const std::string& name, bool* out) {
  if (!args.flags.count(name)) return Error();
  const std::string v = FlagValue(args, name);
  if (v != "true" && v != "false") {
    return Error::New(kBadUsage, "--" + name + " needs true or false, not " + velmora::Quote(v));
  }
  *out = v == "true";
  return Error();
}

Error SwitchFlag(const ParsedArgs& args, const TwoNames& names, bool* out) {
  // Both names together are refused even when their values agree. Otherwise the alias, which is
  // read second, would silently win.
  if (args.flags.count(names.name) && args.flags.count(names.alias)) {
    return Error::New(kBadUsage, std::string("--") + names.name + " and --" + names.alias +
                                     " are the same flag; give one");
  }
  // When only one name is given, one of these two calls does nothing and the other sets *out.
  RETURN_IF_ERROR(BoolFlag(args, names.name, out));
  return BoolFlag(args, names.alias, out);
}

// Text such as 1h, 30m or 7d is parsed to whole seconds and assigned to the field's own duration
// type. For example, 7d becomes 604800 seconds, which the set test reads back as 7 ×
// 86400000000000 nanoseconds.
template <typename Duration>
Error DurationFlag(const ParsedArgs& args, const std::string& name, Duration* out) {
  if (!args.flags.count(name)) return Error();
  std::chrono::seconds d;
  if (!ParseDurationText(FlagValue(args, name), &d)) {
    return Error::New(kBadUsage, "--" + name + " needs a duration such as 1h, 30m or 7d, not " +
                                     velmora::Quote(FlagValue(args, name)));
  }
  *out = d;
  return Error();
}

// Changes `p` as the flags say; `me` is this client's "user@host".
Error Apply(const ParsedArgs& args, const std::string& me, Params& p) {
  // "me" resolves to the caller's identity. Any other value needs an '@' that is not its last
  // character, so "ops@server" passes while "nobody" and "ops@" are refused.
  if (args.flags.count("owner")) {
    const std::string owner = FlagValue(args, "owner");
    if (owner == "me") {
      p.owner = me;
    } else if (owner.find('@') == std::string::npos || owner.back() == '@') {
      return Error::New(kBadUsage,
                        "--owner needs USER@HOST or \"me\", not " + velmora::Quote(owner));
    } else {
      p.owner = owner;
    }
  }
  RETURN_IF_ERROR(SwitchFlag(args, kQuickSwitch, &p.quick_cycle.enabled));
  RETURN_IF_ERROR(DurationFlag(args, "quick-interval", &p.quick_cycle.interval));
  RETURN_IF_ERROR(SwitchFlag(args, kFullSwitch, &p.full_cycle.enabled));
  RETURN_IF_ERROR(DurationFlag(args, "full-interval", &p.full_cycle.interval));
  RETURN_IF_ERROR(DurationFlag(args, "log-max-age", &p.log_retention.max_age));
  RETURN_IF_ERROR(BoolFlag(args, "extend-object-locks", &p.extend_object_locks));
  // Each IntFlag call gets the field's current value as its last argument, and the result is
  // always assigned back. That passed value is therefore what leaves an unnamed field as it was.
  ASSIGN_OR_RETURN(p.log_retention.max_total_size, IntFlag(args, "log-max-total-size", 0, INT64_MAX,
                                                           p.log_retention.max_total_size));
  // The count is read as int64_t and held to 0..INT32_MAX before it is narrowed to int, so -1 is a
  // usage error.
  ASSIGN_OR_RETURN(int64_t count,
                   IntFlag(args, "log-max-count", 0, INT32_MAX, p.log_retention.max_count));
  p.log_retention.max_count = static_cast<int>(count);
  // The range is 0..1024. Zero stands for the default of 16 given in the usage text, which is why
  // PrintParams shows p.ListParallelism() and not the raw field.
  ASSIGN_OR_RETURN(int64_t lists, IntFlag(args, "list-parallelism", 0, 1024, p.list_parallelism));
  p.list_parallelism = static_cast<int>(lists);
  return Error();
}

}  // namespace

// The vector is built on the first call and returned by reference on every later call.
const std::vector<std::string>& ParamsSetFlags() {
  static const std::vector<std::string> flags = {
      "owner",          kQuickSwitch.name, kQuickSwitch.alias,    "quick-interval",
      kFullSwitch.name, kFullSwitch.alias, "full-interval",       "log-max-total-size",
      "log-max-count",  "log-max-age",     "extend-object-locks", "list-parallelism"};
  return flags;
}

std::string ParamsSetFlagsUsage() {
  return "  --owner USER@HOST|me           the one client that runs maintenance (\"me\":\n"
         "                                 this connection's user and host)\n"
         "  --enable-quick true|false      run the quick cycle (also --quick-cycle)\n"
         "  --quick-interval DURATION      time between quick cycles (1h, 30m, ...)\n"
         "  --enable-full true|false       run the full cycle (also --full-cycle)\n"
         "  --full-interval DURATION       time between full cycles\n"
         "  --log-max-total-size BYTES     diagnostic logs kept: total size,\n"
         "  --log-max-count N              number,\n"
         "  --log-max-age DURATION         and age (all three 0: 1 GiB, 10000, 30 days)\n"
         "  --extend-object-locks true|false\n"
         "  --list-parallelism N           pack listing and deletion at once (0: 16)\n";
}

bool AnyParamsSetFlag(const ParsedArgs& args) {
  // ParamsSetFlags() is called twice, but both calls return the same static vector, so begin and
  // end belong to one range.
  return std::any_of(ParamsSetFlags().begin(), ParamsSetFlags().end(),
                     [&](const std::string& f) { return args.flags.count(f) > 0; });
}

std::string CycleText(const maintenance::CycleParams& c) {
  return std::string(c.enabled ? "enabled" : "disabled") + ", every " +
         velmora::DurationText(c.interval);
}

void PrintParams(const Params& p) {
  // Prints the retention that takes effect rather than stored zeros; on a fresh repository the
  // test reads "10000 logs, 720h0m0s".
  const maintenance::LogRetentionOptions logs = p.log_retention.OrDefault();
  std::printf("owner:               %s\n", p.owner.empty() ? "(none)" : p.owner.c_str());
  std::printf("quick cycle:         %s\n", CycleText(p.quick_cycle).c_str());
  std::printf("full cycle:          %s\n", CycleText(p.full_cycle).c_str());
  std::printf("log retention:       %s, %d logs, %s\n", SizeText(logs.max_total_size).c_str(),
              logs.max_count, velmora::DurationText(logs.max_age).c_str());
  std::printf("extend object locks: %s\n", p.extend_object_locks ? "true" : "false");
  std::printf("list parallelism:    %d\n", p.ListParallelism());
}

int SetParamsFromFlags(const ParsedArgs& args, const std::string& usage) {
  // An empty set is refused before any value is parsed or any repository is opened.
  if (!AnyParamsSetFlag(args)) return UsageError("nothing to set", usage);
  // Bad values are found before the repository is opened and a password
  // asked.
  Params scratch;
  // "me@here" only lets "--owner me" pass the check. The scratch result is thrown away, and the
  // real identity is applied in the session below.
  if (Error e = Apply(args, "me@here", scratch); e.failed()) return Report(e, usage);
  Context ctx = Context::Background();
  Error err = WithWriteSession(
      ctx, args, "maintenance set",
      [&](const Context& c, repo::Repository& repo, snapshot::Session& s) -> Error {
        // The stored parameters are read inside the write session, so the named changes are merged
        // into the latest state; the params test checks that an earlier owner survives a later
        // set.
        ASSIGN_OR_RETURN(Params p, maintenance::GetParams(c, s.manifests()));
        RETURN_IF_ERROR(Apply(args, maintenance::ClientIdentity(repo), p));
        RETURN_IF_ERROR(maintenance::SetParams(c, s.manifests(), p));
        // Printed only after SetParams has succeeded, so the output shows what was stored.
        PrintParams(p);
        return Error();
      });
  return ExitStatus(err);
}

}  // namespace tavro::cli
