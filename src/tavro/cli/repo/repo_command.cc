// tavro repo create|format|change-password|connect|status|disconnect|recover-index|repair-format
//
// Passwords come from the environment (TAVRO_PASSWORD, and TAVRO_NEW_PASSWORD
// for the new one) or are asked on the terminal without echo; new passwords
// are asked twice. They are never taken from the command line, where other
// users could read them.
#include "tavro/cli/repo/repo_command.h"

#include <algorithm>
#include <cstdio>

#include "common/base64.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/encryption/encryptor.h"
#include "tavro/format/constants.h"
#include "tavro/format/initialize.h"
#include "tavro/format/manager.h"
#include "tavro/hashing/hash_func.h"
#include "tavro/splitter/splitter.h"
#include "tavro/transforms/manager.h"
#include "tavro/transforms/transforms.h"

namespace tavro::cli {
namespace {

using velmora::Context;
using velmora::Error;
using velmora::Json;
using velmora::Result;

// The environment variable for the new password of change-password. The current password uses
// kPasswordVariable.
constexpr const char* kNewPasswordVariable = "TAVRO_NEW_PASSWORD";
// Printed in place of the format's secret values.
constexpr const char* kRedacted = "<redacted>";

}  // namespace

// Built at run time because the default connection file comes from DefaultConfigFile().
std::string RepoUsage() {
  return std::string(
             "usage: tavro repo SUBCOMMAND [FLAGS]\n\n"
             "subcommands on a storage (with STORAGE-FLAGS):\n"
             "  create [CREATION-FLAGS]   create a repository in empty storage\n"
             "  format                    print the repository's format (secrets redacted)\n"
             "  change-password           change the repository password\n"
             "  connect [CONNECT-FLAGS]   connect this computer to the repository\n\n"
             "subcommands on a connection ([--config-file FILE]):\n"
             "  status [--json]           show the connection and the repository's format\n"
             "                            (--json: one object of the same values as text, keys\n"
             "                            connectionFile, storage, uniqueID, hash, hostName, ...)\n"
             "  disconnect                remove the connection file, its caches and its\n"
             "                            stored secrets\n"
             "  recover-index             rebuild lost index blobs from the packs' own\n"
             "                            indexes (what verify asks for when packs hold\n"
             "                            contents no index names)\n"
             "  repair-format             write the format blob back from this computer's\n"
             "                            cached copy when the storage lost it\n\n"
             "creation flags (each one absent takes the default):\n"
             "  --hash NAME                content hash (BLAKE2B-256-128)\n"
             "  --encryption NAME          content encryption (AES256-GCM-HMAC-SHA256)\n"
             "  --ecc NAME                 error correction (REED-SOLOMON-CRC32), only with\n"
             "  --ecc-overhead-percent N   1 to 100 (0: no error correction)\n"
             "  --splitter NAME            how objects are cut into chunks (DYNAMIC-4M-BUZHASH)\n"
             "  --max-pack-size MIB        pack size threshold, 10 to 120 (20)\n"
             "  --index-version N          1 or 2 (2)\n"
             "  --format-version N         1, 2 or 3 (3); 1 turns off password changes and\n"
             "                             epoch indexing\n"
             "  --key-derivation NAME      password key derivation: scrypt-65536-8-1 or\n"
             "                             pbkdf2-sha256-600000 (scrypt-65536-8-1)\n"
             "  --retention-mode MODE      storage retention of the repository's blobs, with\n"
             "  --retention-period N(h|d)  its period, at least 1 day (none)\n\n"
             "connect flags:\n"
             "  --config-file FILE         where to write the connection (default ") +
         DefaultConfigFile() +
         ")\n"
         "  --cache-dir DIR            root of the caches (default: a folder of the user's\n"
         "                             cache folder)\n"
         "  --cache-size MB            content cache size (2048; 0 turns all caching off)\n"
         "  --metadata-cache-size MB   metadata cache size (half the content cache size)\n"
         "  --readonly                 never write to the repository through this connection\n"
         "  --host NAME, --user NAME   who this client is in what it writes (default: this\n"
         "                             machine's name, this account's name)\n"
         "  --description TEXT         (default \"Repository in \" and the storage's name)\n\n"
         "The password is read from TAVRO_PASSWORD, the new password of change-password\n"
         "from TAVRO_NEW_PASSWORD; when unset, they are asked on the terminal.\n\n" +
         kStorageFlagsUsage + kExitStatusUsage;
}

namespace {

// What a subcommand accepts besides its positional name.
struct Subcommand {
  // The positional name matched against the first positional argument.
  const char* name;
  // When true, the subcommand opens a storage from the storage flags; when false, it works from
  // the connection file.
  bool on_storage;  // takes the storage flags
  // Flags that take a value and belong only to this subcommand.
  std::vector<std::string> flags;
  std::vector<std::string> switches;
};

// Serves three purposes: the name lookup in RunRepoCommand, the union of flags in Parse, and the
// per-subcommand check in CheckFlags.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> subcommands = {
      {"create",
       true,
       {"hash", "encryption", "ecc", "ecc-overhead-percent", "splitter", "max-pack-size",
        "index-version", "format-version", "key-derivation", "retention-mode", "retention-period"},
       {}},
      {"format", true, {}, {}},
      {"change-password", true, {}, {}},
      {"connect",
       true,
       {kConfigFileFlag, "cache-dir", "cache-size", "metadata-cache-size", "host", "user",
        "description"},
       {"readonly"}},
      {"status", false, {kConfigFileFlag}, {"json"}},
      {"disconnect", false, {kConfigFileFlag}, {}},
      {"recover-index", false, {kConfigFileFlag}, {}},
      {"repair-format", false, {kConfigFileFlag}, {}},
  };
  return subcommands;
}

// An empty password is refused only for new passwords; the current one in OpenFormat is taken as
// given.
Result<std::string> GetNewPassword(const char* variable, const char* prompt) {
  ASSIGN_OR_RETURN(std::string password, GetPassword(variable, prompt, true));
  if (password.empty()) return Error::New("the password must not be empty");
  return password;
}

// "36h" or "30d".
Result<std::chrono::nanoseconds> RetentionPeriod(const std::string& text) {
  int64_t n = 0;
  // Empty text yields '\0' and is refused before substr could run on it.
  const char unit = text.empty() ? '\0' : text.back();
  // The number must be from 1 to 8,760,000 (24 × 365 × 1000). For example, "36h" gives 36 hours
  // and "30d" gives 720 hours, while "0d", "30" and "30w" are refused.
  if ((unit == 'h' || unit == 'd') && ParseInt(text.substr(0, text.size() - 1), &n) && n > 0 &&
      n <= 24 * 365 * 1000) {
    return std::chrono::hours(unit == 'd' ? n * 24 : n);
  }
  return Error::New(kBadUsage, "--retention-period needs a number of hours or days, e.g. 30d");
}

// The creation options the flags ask for; absent flags keep the defaults.
// The algorithms of a new repository are the content transforms' defaults.
Result<format::NewRepositoryOptions> CreationOptions(const ParsedArgs& args) {
  // Hash and encryption get their defaults here. The other names stay empty when their flags are
  // absent and are passed on as they are.
  format::NewRepositoryOptions o;
  o.hash = FlagValue(args, "hash");
  if (o.hash.empty()) o.hash = std::string(hashing::kDefaultHashAlgorithm);
  o.encryption = FlagValue(args, "encryption");
  if (o.encryption.empty()) o.encryption = std::string(encryption::kDefaultEncryptionAlgorithm);
  o.ecc = FlagValue(args, "ecc");
  o.splitter = FlagValue(args, "splitter");
  o.key_algo = FlagValue(args, "key-derivation");
  // The accepted range is 0 to 100, and the value decides together with --ecc whether error
  // correction is asked for.
  ASSIGN_OR_RETURN(int64_t overhead, IntFlag(args, "ecc-overhead-percent", 0, 100, 0));
  o.ecc_overhead_percent = static_cast<int>(overhead);
  // The format drops an algorithm without overhead; say so rather than
  // create a repository without the asked-for protection.
  if (!o.ecc.empty() && overhead == 0) {
    return Error::New(kBadUsage, "--ecc needs --ecc-overhead-percent from 1 to 100");
  }
  // The range 1 to 1<<20 keeps the shift below far from overflow, at most 2^40 bytes.
  ASSIGN_OR_RETURN(int64_t pack_mib, IntFlag(args, "max-pack-size", 1, 1 << 20, 0));
  // MiB to bytes: 20 becomes 20 × 1,048,576 = 20,971,520.
  o.max_pack_size = pack_mib << 20;
  ASSIGN_OR_RETURN(int64_t index_version, IntFlag(args, "index-version", 1, 1000, 0));
  o.index_version = static_cast<int>(index_version);
  ASSIGN_OR_RETURN(int64_t version, IntFlag(args, "format-version", 1, 1000, 0));
  o.version = static_cast<int>(version);
  o.blobcfg.retention_mode = FlagValue(args, "retention-mode");
  // Parsed only when given; otherwise blobcfg keeps its default retention period.
  if (args.flags.count("retention-period")) {
    ASSIGN_OR_RETURN(o.blobcfg.retention_period,
                     RetentionPeriod(FlagValue(args, "retention-period")));
  }
  return o;
}

// Resolves the options and checks that this build can work with the result:
// a repository that could not be opened afterwards is never written.
Result<format::NewRepositoryFormat> ResolveCreation(const format::NewRepositoryOptions& options) {
  // The transforms and the splitter factory are built only to check that this build supports them;
  // the objects are discarded and only their errors are kept.
  ASSIGN_OR_RETURN(format::NewRepositoryFormat fresh, format::ResolveNewRepositoryOptions(options));
  RETURN_IF_ERROR(transforms::NewTransforms(fresh.config.content_format).error());
  RETURN_IF_ERROR(splitter::GetFactory(fresh.config.object_format.splitter).error());
  return fresh;
}

// The order matters: flags are checked and the options resolved before the password is asked. This
// way, a bad flag never reaches a prompt and never touches storage.
int Create(const Context& ctx, blob::Storage& storage, const ParsedArgs& args) {
  auto options = CreationOptions(args);
  // A malformed flag is reported together with the usage text. A value that resolves badly is a
  // plain failure wrapped with "invalid parameters".
  if (options.failed()) return Report(options.error(), RepoUsage());
  auto fresh = ResolveCreation(*options);
  if (fresh.failed()) return Fail(fresh.error().Wrap("invalid parameters").text());
  auto password = GetNewPassword(kPasswordVariable, "Enter a password for the new repository: ");
  if (password.failed()) return Fail(password.error().text());
  Error err =
      format::Initialize(ctx, storage, fresh->blob, fresh->config, options->blobcfg, *password);
  if (err.failed()) return Fail(err.Wrap("unable to create repository").text());
  // Printed only after Initialize succeeded.
  std::printf("Created repository in %s\n", storage.DisplayName().c_str());
  return kExitOk;
}

// Opens the format as the repository would, content transforms included, so
// that a format this build cannot work with is reported here too.
Result<std::unique_ptr<transforms::Manager>> OpenFormat(const Context& ctx,
                                                        blob::StoragePtr storage) {
  // Asks once for the current password; the transforms manager then opens the format with it.
  ASSIGN_OR_RETURN(std::string password,
                   GetPassword(kPasswordVariable, "Enter the repository password: ", false));
  return transforms::Manager::NewManager(ctx, std::move(storage), "",
                                         format::kDefaultFormatCacheValidity, std::move(password));
}

// The configuration as stored, with the secrets replaced.
Result<Json> RedactedConfig(const Context& ctx, format::Manager& m) {
  // Rebuilds the stored configuration from the manager's getters, then serializes it and parses it
  // back to JSON so the secrets can be replaced by key.
  format::RepositoryConfig config;
  ASSIGN_OR_RETURN(config.content_format, m.ContentFormat(ctx));
  ASSIGN_OR_RETURN(config.object_format, m.ObjectFormat(ctx));
  ASSIGN_OR_RETURN(config.upgrade_lock, m.UpgradeLockIntent(ctx));
  ASSIGN_OR_RETURN(config.required_features, m.RequiredFeatures(ctx));
  ASSIGN_OR_RETURN(Json j, velmora::ParseJson(format::SerializeRepositoryConfig(config)));
  Json& f = j["format"];
  for (const char* key : {"secret", "masterKey"}) {
    // Only keys that are present are replaced; the result is the "format" member alone.
    if (f.contains(key)) f[key] = kRedacted;
  }
  return j["format"];
}

int PrintFormat(const Context& ctx, blob::StoragePtr storage) {
  auto m = OpenFormat(ctx, std::move(storage));
  if (m.failed()) return Fail(m.error().text());
  format::Manager& f = (*m)->Format();
  auto config = RedactedConfig(ctx, f);
  if (config.failed()) return Fail(config.error().text());
  auto blobcfg = f.BlobCfgBlob(ctx);
  if (blobcfg.failed()) return Fail(blobcfg.error().text());
  auto cfg_json = velmora::ParseJson(format::SerializeBlobCfg(*blobcfg));
  if (cfg_json.failed()) return Fail(cfg_json.error().text());
  // One object with three keys: uniqueID in Base64, the redacted format, and blobCfg. It is
  // printed with an indent of 2.
  Json out = Json::object();
  out["uniqueID"] = velmora::Base64Encode(f.UniqueID());
  out["format"] = std::move(*config);
  out["blobCfg"] = std::move(*cfg_json);
  std::printf("%s\n", velmora::DumpJson(out, 2).c_str());
  return kExitOk;
}

int ChangePassword(const Context& ctx, blob::StoragePtr storage) {
  // The current password is checked by opening the format first, so a wrong one fails before the
  // new password is asked.
  auto m = OpenFormat(ctx, std::move(storage));
  if (m.failed()) return Fail(m.error().text());
  auto password = GetNewPassword(kNewPasswordVariable, "Enter the new password: ");
  if (password.failed()) return Fail(password.error().text());
  Error err = (*m)->Format().ChangePassword(ctx, *password);
  if (err.failed()) return Fail(err.Wrap("unable to change password").text());
  std::printf("Password changed.\n");
  return kExitOk;
}

// Every flag of every subcommand, so that flags may stand anywhere; each
// subcommand then refuses the ones that are not its own.
Result<ParsedArgs> Parse(const std::vector<std::string>& raw) {
  // Every subcommand's flags are accepted here so that flags may stand before or after the
  // subcommand's name. For example, "--readonly status" still parses and is refused afterwards by
  // CheckFlags.
  std::vector<std::string> flags = StorageFlagNames(), switches = StorageSwitchNames();
  for (const Subcommand& s : Subcommands()) {
    flags.insert(flags.end(), s.flags.begin(), s.flags.end());
    switches.insert(switches.end(), s.switches.begin(), s.switches.end());
  }
  return ParseArgs(raw, flags, switches);
}

Error CheckFlags(const Subcommand& sub, const ParsedArgs& args) {
  // Allowed: the subcommand's own flags and switches, plus the storage ones when it opens a
  // storage.
  std::vector<std::string> allowed = sub.flags;
  allowed.insert(allowed.end(), sub.switches.begin(), sub.switches.end());
  if (sub.on_storage) {
    for (const auto& names : {StorageFlagNames(), StorageSwitchNames()})
      allowed.insert(allowed.end(), names.begin(), names.end());
  }
  return OnlyFlags(args, sub.name, allowed);
}

}  // namespace

int RunRepoCommand(const std::vector<std::string>& raw) {
  // Help is answered before parsing, so it works even among arguments that would not parse.
  if (WantsHelp(raw)) {
    std::fputs(RepoUsage().c_str(), stdout);
    return kExitOk;
  }
  auto parsed = Parse(raw);
  if (parsed.failed()) return UsageError(parsed.error().text(), RepoUsage());
  const auto& pos = parsed->positional;
  if (pos.empty()) return UsageError("missing subcommand", RepoUsage());
  const std::string& name = pos[0];
  auto sub = std::find_if(Subcommands().begin(), Subcommands().end(),
                          [&](const Subcommand& s) { return name == s.name; });
  if (sub == Subcommands().end()) {
    return UsageError("unknown subcommand " + velmora::Quote(name), RepoUsage());
  }
  // Exactly one positional argument, the subcommand name, is accepted.
  if (pos.size() != 1)
    return UsageError("unexpected arguments for " + velmora::Quote(name), RepoUsage());
  // Flags of another subcommand are refused here, before any context, storage or password is used.
  if (Error err = CheckFlags(*sub, *parsed); err.failed()) return Report(err, RepoUsage());

  Context ctx = Context::Background();
  // The four connection subcommands return here without opening a storage.
  if (name == "status") return PrintStatus(ctx, *parsed);
  if (name == "disconnect") return DisconnectRepository(ctx, *parsed);
  if (name == "recover-index") return RecoverIndexCommand(ctx, *parsed);
  if (name == "repair-format") return RepairFormatCommand(ctx, *parsed);
  // A usage error is reported before a storage that is not there.
  if (name == "connect") {
    // Connect's own flag checks run before OpenStorage, so a usage error wins over a storage that
    // cannot be reached.
    if (Error err = CheckConnectFlags(*parsed); err.failed()) return Report(err, RepoUsage());
  }
  // Only create passes true as the third argument; the storage opened here serves create, format,
  // connect and change-password.
  auto storage = OpenStorage(ctx, *parsed, name == "create");
  if (storage.failed()) return Report(storage.error(), RepoUsage());
  if (name == "create") return Create(ctx, **storage, *parsed);
  if (name == "format") return PrintFormat(ctx, *storage);
  if (name == "connect") return ConnectRepository(ctx, *storage, *parsed);
  // Of the eight subcommands in the table, change-password is the only one not handled above.
  return ChangePassword(ctx, *storage);
}

}  // namespace tavro::cli
