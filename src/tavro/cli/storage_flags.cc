/*
 * Splits command-line arguments into flags and positionals, then reads them back and opens the
 * blob storage the storage flags describe. ParseArgs builds a ParsedArgs. OnlyFlags, FlagValue,
 * FlagValues and IntFlag query it afterwards. OpenStorage takes its settings from those flags, and
 * the S3 secret from the environment. ParseInt and ParseDurationText turn flag text into numbers
 * and durations.
 */
#include "tavro/cli/storage_flags.h"

#include "tavro/cli/command.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/strings.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/s3/s3_storage.h"

namespace tavro::cli {

using velmora::Error;

const char* const kStorageFlagsUsage =
    "storage flags:\n"
    "  --storage s3 --endpoint HOST[:PORT] --bucket B [--prefix P] [--region R] --access-key AK "
    "[--no-tls]\n"
    "      the secret key is read from the environment variable TAVRO_S3_SECRET_KEY\n"
    "  --storage filesystem --path DIR\n";

// Flags that take a value; the switch names take none.
std::vector<std::string> StorageFlagNames() {
  return {"storage", "endpoint", "bucket", "prefix", "region", "access-key", "path"};
}
std::vector<std::string> StorageSwitchNames() { return {"no-tls"}; }

velmora::Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                                      const std::vector<std::string>& known,
                                      const std::vector<std::string>& switches) {
  ParsedArgs out;
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // Arguments are handled in order. Anything that does not start with "--", including single-dash
  // forms such as "-x", is positional.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" is positional, even text that looks like a flag.
      out.positional.insert(out.positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (a == "-") {
      out.positional.push_back(a);
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    // The split is at the first '=', so "--prefix=a=b" gives name "prefix" and value "a=b".
    size_t eq = name.find('=');
    bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Switches are matched before known flags, so a name in both lists acts as a switch.
    if (has(switches, name)) {
      if (inline_value) return Error::New(kBadUsage, "flag --" + name + " takes no value");
      out.flags[name] = "true";
      continue;
    }
    if (!has(known, name)) return Error::New(kBadUsage, "unknown flag --" + name);
    if (!inline_value) {
      if (i + 1 >= args.size()) return Error::New(kBadUsage, "flag --" + name + " needs a value");
      // The next argument is taken as the value even if it starts with "--": "--bucket --x" sets
      // bucket to "--x".
      value = args[++i];
    }
    // `flags` keeps the last value given, while `repeated` keeps every value in order. Switches
    // are added only to `flags`.
    out.flags[name] = value;
    out.repeated[name].push_back(value);
  }
  return out;
}

velmora::Error OnlyFlags(const ParsedArgs& args, const std::string& what,
                         const std::vector<std::string>& allowed) {
  // `flags` holds switches too, so a switch not in `allowed` is also rejected.
  for (const auto& [name, value] : args.flags) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Error::New(kBadUsage, "flag --" + name + " does not apply to " + velmora::Quote(what));
    }
  }
  return Error();
}

std::string FlagValue(const ParsedArgs& args, const std::string& name) {
  auto it = args.flags.find(name);
  // An absent flag and a flag given an empty value both yield "".
  return it == args.flags.end() ? std::string() : it->second;
}

std::vector<std::string> FlagValues(const ParsedArgs& args, const std::string& name) {
  auto it = args.repeated.find(name);
  return it == args.repeated.end() ? std::vector<std::string>() : it->second;
}

bool ParseInt(const std::string& s, int64_t* out) {
  // std::from_chars rejects a leading '+' or whitespace and reports overflow as an error.
  // Requiring `end` at the end of the string rejects trailing text, such as "12x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool ParseDurationText(const std::string& s, std::chrono::seconds* out) {
  int64_t n = 0;
  if (ParseInt(s, &n)) {
    *out = std::chrono::seconds(n);
    // A plain number counts as seconds. A negative number is rejected, though *out has already
    // been written.
    return n >= 0;
  }
  static const std::string kUnits = "smhd";
  static const int64_t kScale[] = {1, 60, 3600, 86400};
  int64_t total = 0;
  size_t i = 0;
  // The string is read as parts of digits followed by one unit, e.g. "1h30m" = 3600 + 30·60 = 5400
  // seconds. A trailing number with no unit, as in "1h30", fails.
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    const size_t unit = j < s.size() ? kUnits.find(s[j]) : std::string::npos;
    // A billion of any unit is far beyond any schedule and keeps the sum in range.
    if (j == i || unit == std::string::npos || !ParseInt(s.substr(i, j - i), &n) ||
        n > 1'000'000'000) {
      return false;
    }
    total += n * kScale[unit];
    // The index steps past the unit character to the next part.
    i = j + 1;
  }
  *out = std::chrono::seconds(total);
  // An empty string skips the loop and is rejected here.
  return !s.empty();
}

velmora::Result<int64_t> IntFlag(const ParsedArgs& args, const std::string& name, int64_t min,
                                 int64_t max, int64_t fallback) {
  auto it = args.flags.find(name);
  // The fallback is returned unchecked against min and max.
  if (it == args.flags.end()) return fallback;
  int64_t v = 0;
  if (!ParseInt(it->second, &v) || v < min || v > max) {
    return Error::New(kBadUsage, "--" + name + " needs a whole number from " + std::to_string(min) +
                                     " to " + std::to_string(max));
  }
  return v;
}

velmora::Result<blob::StoragePtr> OpenStorage(const velmora::Context& ctx, const ParsedArgs& args,
                                              bool create) {
  auto flag = [&](const char* name) { return FlagValue(args, name); };
  std::string kind = flag("storage");
  if (kind == "filesystem") {
    if (flag("path").empty()) return Error::New(kBadUsage, "--storage filesystem needs --path DIR");
    blob::filesystem::Options o;
    o.path = flag("path");
    // `create` reaches the filesystem storage only; S3 is always opened with false.
    ASSIGN_OR_RETURN(auto s, blob::filesystem::FilesystemStorage::New(ctx, o, create));
    return blob::StoragePtr(std::move(s));
  }
  if (kind == "s3") {
    for (const char* required : {"endpoint", "bucket", "access-key"}) {
      if (flag(required).empty())
        return Error::New(kBadUsage, std::string("--storage s3 needs --") + required);
    }
    const char* secret = std::getenv(kSecretKeyVariable);
    // An empty variable counts as unset.
    if (secret == nullptr || *secret == '\0') {
      return Error::New(
          kBadUsage, std::string("the S3 secret key must be given in the environment variable ") +
                         kSecretKeyVariable);
    }
    blob::s3::Options o;
    o.endpoint = flag("endpoint");
    o.bucket_name = flag("bucket");
    o.prefix = flag("prefix");
    o.region = flag("region");
    o.access_key_id = flag("access-key");
    o.secret_access_key = secret;
    // ParseArgs stores a given switch as "true".
    o.do_not_use_tls = flag("no-tls") == "true";
    return blob::s3::New(ctx, o, false);
  }
  // An empty kind means --storage was absent or given an empty value.
  if (kind.empty()) return Error::New(kBadUsage, "missing --storage (s3 or filesystem)");
  return Error::New(kBadUsage, "unknown storage type \"" + kind + "\" (s3 or filesystem)");
}

}  // namespace tavro::cli
