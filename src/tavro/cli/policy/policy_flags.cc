/*
 * Turns the flags of "tavro policy set" into changes to a policy::Policy. One static table, built
 * by Flags(), holds each flag's name, the form of value it takes, its help line and an apply
 * function. Every public function walks that table, so the table's order is both the order of the
 * usage text and the order in which flags are applied. ApplyPolicyFlags first refuses --manual
 * together with a schedule flag, then calls apply for each flag present with all of its values.
 * Field flags keep only the last value, while ListEdit flags apply each value in turn. Form errors
 * are kBadUsage errors that name the flag.
 */
#include "tavro/cli/policy/policy_flags.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>

#include "common/strings.h"
#include "tavro/cli/command.h"

namespace tavro::cli {
namespace {

using policy::Policy;
using velmora::Error;
using velmora::Quote;
using velmora::Result;

// The value that returns a field to the less specific levels.
constexpr const char* kInherit = "inherit";

// Every form error of a single flag goes through here. For example, flag "keep-daily" with value
// "many" produces a kBadUsage message that begins "--keep-daily needs a whole number".
Error Bad(const std::string& flag, const std::string& wanted, const std::string& value) {
  return Error::New(kBadUsage, "--" + flag + " needs " + wanted + ", not " + Quote(value));
}

Result<int64_t> Number(const std::string& flag, const std::string& v, int64_t min, int64_t max) {
  int64_t n = 0;
  // Text that does not parse and a number outside [min, max] both get the same message.
  if (!ParseInt(v, &n) || n < min || n > max) return Bad(flag, "a whole number or \"inherit\"", v);
  return n;
}

// Negative numbers are let through for the policy's validation to refuse
// with the field's name.
Error Assign(std::optional<int>& f, const std::string& flag, const std::string& v) {
  // An unset optional lets the merge take the value from the less specific levels.
  if (v == kInherit) {
    f.reset();
    return Error();
  }
  // Bounding the number to the range of int keeps the cast below exact. Something like 3000000000
  // is refused as a form error.
  ASSIGN_OR_RETURN(int64_t n, Number(flag, v, INT_MIN, INT_MAX));
  f = static_cast<int>(n);
  return Error();
}

Error Assign(std::optional<int64_t>& f, const std::string& flag, const std::string& v) {
  if (v == kInherit) {
    f.reset();
    return Error();
  }
  ASSIGN_OR_RETURN(f, Number(flag, v, INT64_MIN, INT64_MAX));
  return Error();
}

// A plain int64_t has no unset state, so "inherit" writes 0 here.
Error Assign(int64_t& f, const std::string& flag, const std::string& v) {
  if (v == kInherit) {
    f = 0;
    return Error();
  }
  ASSIGN_OR_RETURN(f, Number(flag, v, INT64_MIN, INT64_MAX));
  return Error();
}

Error Assign(std::optional<bool>& f, const std::string& flag, const std::string& v) {
  // Only the exact lowercase words are accepted, so "yes" or "True" is refused with Bad.
  if (v == "true" || v == "false") {
    f = v == "true";
  } else if (v == kInherit) {
    f.reset();
  } else {
    return Bad(flag, "true, false or \"inherit\"", v);
  }
  return Error();
}

// Flags that are plain booleans in the policy: false is "not set".
Error Assign(bool& f, const std::string& flag, const std::string& v) {
  // Reuses the optional parser so the spellings and messages stay the same. Both "false" and
  // "inherit" end up as false.
  std::optional<bool> b;
  RETURN_IF_ERROR(Assign(b, flag, v));
  f = b.value_or(false);
  return Error();
}

Error Assign(std::string& f, const std::string&, const std::string& v) {
  // Any text is taken unchecked; names such as compressor or splitter are refused later by the
  // policy's validation.
  f = v == kInherit ? "" : v;
  return Error();
}

// "inherit" or 0 for none.
Result<int64_t> Seconds(const std::string& flag, const std::string& v) {
  // Example: "1h30m" gives 5400 and "90s" gives 90. A duration that does not parse is a form
  // error.
  if (v == kInherit) return 0;
  std::chrono::seconds d;
  if (!ParseDurationText(v, &d)) return Bad(flag, "a duration such as 1h30m, 45m or 90s", v);
  return static_cast<int64_t>(d.count());
}

std::vector<std::string> CommaList(const std::string& v) {
  std::vector<std::string> out;
  // Empty text and "inherit" both give an empty list, which clears the times.
  if (v.empty() || v == kInherit) return out;
  for (size_t start = 0;;) {
    size_t comma = v.find(',', start);
    // When no comma is left, comma is npos and substr takes the rest of the string. Each item is
    // trimmed, so " 9:05, 23:30" gives "9:05" and "23:30", while "a,,b" keeps an empty middle
    // item.
    out.emplace_back(velmora::TrimSpace(v.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void AddTo(std::vector<std::string>& list, const std::string& v) {
  // Adding an item that is already present does nothing, so the list holds no duplicates.
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}
void RemoveFrom(std::vector<std::string>& list, const std::string& v) {
  // Removes every equal entry; removing an item that is absent is not an error.
  list.erase(std::remove(list.begin(), list.end(), v), list.end());
}

// One flag: its name, what it takes (empty for a switch), its help line,
// and how its values (every one given, in order) change the policy.
using Values = std::vector<std::string>;
// One row of the table. An empty takes marks a switch, and callers test it with *takes. apply
// receives the flag's name for its messages and all the values given for it.
struct PolicyFlag {
  const char* name;
  const char* takes;
  const char* help;
  std::function<Error(Policy&, const std::string& flag, const Values& values)> apply;
};

// A single value: the last one given counts.
template <typename Get>
PolicyFlag Field(const char* name, const char* takes, const char* help, Get get) {
  // The getter returns a reference to the member, and the member's type picks the Assign overload.
  // Only the last of repeated values counts, so "--keep-daily 2 --keep-daily 3" stores 3.
  return {name, takes, help, [get](Policy& p, const std::string& flag, const Values& v) {
            return Assign(get(p), flag, v.back());
          }};
}

template <typename Get>
PolicyFlag ListEdit(const char* name, const char* takes, const char* help, Get get, bool add) {
  // Values are applied in order, unchecked and untrimmed. "inherit" has no special meaning for
  // list edits.
  return {name, takes, help, [get, add](Policy& p, const std::string&, const Values& values) {
            for (const std::string& v : values) add ? AddTo(get(p), v) : RemoveFrom(get(p), v);
            return Error();
          }};
}

// Setting a schedule ends "manual", which cannot be combined with one.
Error SetSchedule(Policy& p, const std::function<Error(policy::SchedulingPolicy&)>& set) {
  // Cleared before the change, so a level stored as manual becomes scheduled once any schedule
  // flag is given.
  p.scheduling.manual = false;
  return set(p.scheduling);
}

// auto& keeps the lambda's result a reference, so Assign and the list edits write into p itself.
#define POLICY_FIELD(member) \
  [](Policy & p) -> auto& { return p.member; }

const std::vector<PolicyFlag>& Flags() {
  // Built once, on the first call. Because apply runs in table order, giving both "--add-ignore X"
  // and "--remove-ignore X" adds X and then removes it, leaving X absent.
  static const std::vector<PolicyFlag> flags = {
      Field("keep-latest", "N", "newest snapshots kept", POLICY_FIELD(retention.keep_latest)),
      Field("keep-hourly", "N", "hourly snapshots kept", POLICY_FIELD(retention.keep_hourly)),
      Field("keep-daily", "N", "daily snapshots kept", POLICY_FIELD(retention.keep_daily)),
      Field("keep-weekly", "N", "weekly snapshots kept", POLICY_FIELD(retention.keep_weekly)),
      Field("keep-monthly", "N", "monthly snapshots kept", POLICY_FIELD(retention.keep_monthly)),
      Field("keep-annual", "N", "yearly snapshots kept", POLICY_FIELD(retention.keep_annual)),
      Field("ignore-identical-snapshots", "true|false",
            "do not keep a snapshot identical to the previous one",
            POLICY_FIELD(retention.ignore_identical_snapshots)),
      ListEdit("add-ignore", "RULE", "add an ignore rule (repeatable)", POLICY_FIELD(files.ignore),
               true),
      ListEdit("remove-ignore", "RULE", "remove an ignore rule (repeatable)",
               POLICY_FIELD(files.ignore), false),
      Field("no-parent-ignore", "true|false", "do not use the ignore rules of other levels",
            POLICY_FIELD(files.no_parent_ignore)),
      ListEdit("add-dot-ignore", "NAME", "add the name of ignore files read in each folder",
               POLICY_FIELD(files.ignore_dot_files), true),
      ListEdit("remove-dot-ignore", "NAME", "remove such a name",
               POLICY_FIELD(files.ignore_dot_files), false),
      Field("no-parent-dot-ignore", "true|false",
            "do not use the ignore file names of other levels",
            POLICY_FIELD(files.no_parent_dot_files)),
      Field("ignore-cache-dirs", "true|false", "skip folders marked as caches",
            POLICY_FIELD(files.ignore_cache_dirs)),
      Field("max-file-size", "BYTES", "skip larger files (0: no limit)",
            POLICY_FIELD(files.max_file_size)),
      Field("one-file-system", "true|false", "stay on the source's file system",
            POLICY_FIELD(files.one_file_system)),
      Field("ignore-file-errors", "true|false", "record unreadable files as ignored errors",
            POLICY_FIELD(error_handling.ignore_file_errors)),
      Field("ignore-dir-errors", "true|false", "likewise for folders",
            POLICY_FIELD(error_handling.ignore_directory_errors)),
      Field("ignore-unknown-types", "true|false",
            "skip entries that are neither file, folder nor link",
            POLICY_FIELD(error_handling.ignore_unknown_types)),
      {"interval", "DURATION", "time between snapshots (1h30m, 45m, 90s)",
       [](Policy& p, const std::string& flag, const Values& v) {
         // Only the last value counts; "inherit" stores 0 seconds.
         return SetSchedule(p, [&](policy::SchedulingPolicy& s) -> Error {
           ASSIGN_OR_RETURN(s.interval_seconds, Seconds(flag, v.back()));
           return Error();
         });
       }},
      {"times", "HH:MM,...", "times of day for snapshots",
       [](Policy& p, const std::string& flag, const Values& v) {
         // Replaces the stored times rather than adding to them. The first item that fails to
         // parse ends the command with the parser's text after the flag's name.
         return SetSchedule(p, [&](policy::SchedulingPolicy& s) -> Error {
           s.time_of_day.clear();
           for (const std::string& t : CommaList(v.back())) {
             auto parsed = policy::ParseTimeOfDay(t);
             if (parsed.failed()) {
               return Error::New(kBadUsage, "--" + flag + ": " + parsed.error().text());
             }
             s.time_of_day.push_back(*parsed);
           }
           // Sorted and de-duplicated, so "23:30,9:05,9:05" is stored as 9:05 then 23:30.
           policy::SortAndDedupe(s.time_of_day);
           return Error();
         });
       }},
      Field("no-parent-times", "true|false", "do not add the times of other levels",
            POLICY_FIELD(scheduling.no_parent_time_of_day)),
      {"cron", "EXPR", "cron schedule; all given replace the stored ones (repeatable)",
       [](Policy& p, const std::string&, const Values& values) {
         return SetSchedule(p, [&](policy::SchedulingPolicy& s) {
           // Every value given replaces the stored list. "inherit" and empty values are skipped,
           // so "--cron inherit" alone clears the cron schedules. The expressions are not checked
           // here.
           s.cron.clear();
           for (const std::string& v : values) {
             if (v != kInherit && !v.empty()) s.cron.push_back(v);
           }
           return Error();
         });
       }},
      {"manual", "", "only manual snapshots (ends the interval, times and cron)",
       [](Policy& p, const std::string&, const Values&) {
         // Ends all three kinds of schedule. ApplyPolicyFlags has already refused a schedule flag
         // in the same command.
         p.scheduling.manual = true;
         p.scheduling.interval_seconds = 0;
         p.scheduling.time_of_day.clear();
         p.scheduling.cron.clear();
         return Error();
       }},
      Field("run-missed", "true|false", "run a snapshot whose time was missed",
            POLICY_FIELD(scheduling.run_missed)),
      Field("compression", "NAME", "compressor of file contents (\"none\" for none)",
            POLICY_FIELD(compression.compressor_name)),
      ListEdit("add-only-compress", "EXT", "always compress files with this extension",
               POLICY_FIELD(compression.only_compress), true),
      ListEdit("remove-only-compress", "EXT", "remove such an extension",
               POLICY_FIELD(compression.only_compress), false),
      ListEdit("add-never-compress", "EXT", "never compress files with this extension",
               POLICY_FIELD(compression.never_compress), true),
      ListEdit("remove-never-compress", "EXT", "remove such an extension",
               POLICY_FIELD(compression.never_compress), false),
      Field("compression-min-size", "BYTES", "do not compress smaller files",
            POLICY_FIELD(compression.min_size)),
      Field("compression-max-size", "BYTES", "do not compress larger files",
            POLICY_FIELD(compression.max_size)),
      Field("metadata-compression", "NAME", "compressor of folder listings",
            POLICY_FIELD(metadata_compression.compressor_name)),
      Field("splitter", "NAME", "splitter of file contents", POLICY_FIELD(splitter.algorithm)),
      Field("max-parallel-snapshots", "N", "snapshots at once (not on a path)",
            POLICY_FIELD(upload.max_parallel_snapshots)),
      Field("max-parallel-file-reads", "N", "files read at once",
            POLICY_FIELD(upload.max_parallel_file_reads)),
      Field("parallel-upload-above-size", "BYTES", "upload larger files in parallel parts",
            POLICY_FIELD(upload.parallel_upload_above_size)),
      {"volume-shadow-copy", "never|always|when-available", "shadow copies of the source",
       [](Policy& p, const std::string& flag, const Values& values) -> Error {
         const std::string& v = values.back();
         static const char* const kModes[] = {"never", "always", "when-available"};
         auto& f = p.os_snapshots.volume_shadow_copy;
         if (v == kInherit) {
           f.reset();
           return Error();
         }
         // The position in kModes is the mode's value: never 0, always 1, when-available 2.
         for (int i = 0; i < 3; ++i) {
           if (v == kModes[i]) {
             f = static_cast<policy::OSSnapshotMode>(i);
             return Error();
           }
         }
         return Bad(flag, "never, always, when-available or \"inherit\"", v);
       }},
      Field("no-parent", "true|false", "use nothing of the less specific levels and defaults",
            POLICY_FIELD(no_parent)),
  };
  return flags;
}

#undef POLICY_FIELD

}  // namespace

std::vector<std::string> PolicyFlagNames() {
  std::vector<std::string> names;
  for (const PolicyFlag& f : Flags()) {
    // Only flags that take a value; in this table, "manual" is the one switch.
    if (*f.takes) names.push_back(f.name);
  }
  return names;
}

std::vector<std::string> PolicySwitchNames() {
  std::vector<std::string> names;
  for (const PolicyFlag& f : Flags()) {
    if (!*f.takes) names.push_back(f.name);
  }
  return names;
}

std::string PolicyFlagsUsage() {
  std::string u = "policy flags (\"inherit\" unsets a value):\n";
  for (const PolicyFlag& f : Flags()) {
    // Example: "  --keep-latest N" is 17 characters and is padded to 36. "
    // --ignore-identical-snapshots true|false" is 41, so its help line goes on the next line,
    // indented by 36.
    std::string left = "  --" + std::string(f.name) + (*f.takes ? " " + std::string(f.takes) : "");
    if (left.size() < 36)
      left.resize(36, ' ');
    else
      left += "\n" + std::string(36, ' ');
    u += left + f.help + "\n";
  }
  return u;
}

bool HasPolicyFlags(const ParsedArgs& args) {
  // True as soon as any flag in the table was given, switches included.
  return std::any_of(Flags().begin(), Flags().end(),
                     [&](const PolicyFlag& f) { return args.flags.count(f.name) > 0; });
}

Error ApplyPolicyFlags(const ParsedArgs& args, Policy& p) {
  // Checked before anything is applied, so a refused combination leaves p untouched.
  const bool manual = args.flags.count("manual") > 0;
  if (manual &&
      (args.flags.count("interval") || args.flags.count("times") || args.flags.count("cron"))) {
    return Error::New(kBadUsage, "--manual cannot be combined with --interval, --times or --cron");
  }
  for (const PolicyFlag& f : Flags()) {
    if (!args.flags.count(f.name)) continue;
    // A switch receives one empty value so that every apply has the same shape. A flag with a
    // value receives all its values in the order given.
    RETURN_IF_ERROR(f.apply(p, f.name, *f.takes ? FlagValues(args, f.name) : Values{""}));
  }
  return Error();
}

}  // namespace tavro::cli
