// The storage flags shared by engine commands:
//   --storage s3 --endpoint HOST[:PORT] --bucket B [--prefix P] [--region R]
//       --access-key AK [--no-tls]   (secret from TAVRO_S3_SECRET_KEY)
//   --storage filesystem --path DIR
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "tavro/blob/storage.h"

namespace tavro::cli {

inline constexpr const char* kSecretKeyVariable = "TAVRO_S3_SECRET_KEY";
extern const char* const kStorageFlagsUsage;

// Flags given as "--name value", "--name=value" or, for switches, "--name".
struct ParsedArgs {
  std::map<std::string, std::string> flags;  // the last value of each flag
  // Every value of each value flag, in the order given (flags that may be
  // repeated: --filter, --add-ignore, ...).
  std::map<std::string, std::vector<std::string>> repeated;
  std::vector<std::string> positional;
};

// Splits arguments; `switches` are flags without a value. Unknown flags
// (not in `known` or `switches`) are a usage error. Everything after "--"
// is positional.
velmora::Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                                      const std::vector<std::string>& known,
                                      const std::vector<std::string>& switches);

// A command group parses the flags of all its subcommands, so that they may
// stand anywhere; each subcommand then refuses (kBadUsage) any flag given that
// is not in `allowed`, naming it and `what` (the subcommand).
velmora::Error OnlyFlags(const ParsedArgs& args, const std::string& what,
                         const std::vector<std::string>& allowed);

// The value of flag `name`; "" when it was not given.
std::string FlagValue(const ParsedArgs& args, const std::string& name);

// Every value of flag `name`, in order; empty when it was not given.
std::vector<std::string> FlagValues(const ParsedArgs& args, const std::string& name);

// A whole decimal number; out of range counts as not a number, never clamped.
bool ParseInt(const std::string& s, int64_t* out);

// A duration as whole units: "1h30m", "45m", "90s", "2d", or plain seconds.
bool ParseDurationText(const std::string& s, std::chrono::seconds* out);

// Flag `name` as a whole number from `min` to `max`; `fallback` when absent.
// Anything else is a kBadUsage error naming the flag and the range.
velmora::Result<int64_t> IntFlag(const ParsedArgs& args, const std::string& name, int64_t min,
                                 int64_t max, int64_t fallback);

// Flag names of the storage flags (to pass to ParseArgs).
std::vector<std::string> StorageFlagNames();
std::vector<std::string> StorageSwitchNames();

// A problem with the storage flags themselves is a kBadUsage error.
// Only `create` (a new repository) makes a missing folder of a file-system
// store: any other command on an unmounted disk must not leave a skeleton
// under its mount point.
velmora::Result<blob::StoragePtr> OpenStorage(const velmora::Context& ctx, const ParsedArgs& args,
                                              bool create = false);

}  // namespace tavro::cli
