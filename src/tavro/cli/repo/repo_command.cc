// tavro repo create|format|change-password
//
// Passwords come from the environment (TAVRO_PASSWORD, and TAVRO_NEW_PASSWORD
// for the new one) or are asked on the terminal without echo; new passwords
// are asked twice. They are never taken from the command line, where other
// users could read them.
#include "tavro/cli/repo/repo_command.h"

#include <cstdio>
#include <cstdlib>

#include "common/base64.h"
#include "common/json.h"
#include "common/strings.h"
#include "platform/terminal.h"
#include "tavro/cli/command.h"
#include "tavro/cli/storage_flags.h"
#include "tavro/encryption/encryptor.h"
#include "tavro/format/constants.h"
#include "tavro/format/initialize.h"
#include "tavro/format/manager.h"
#include "tavro/hashing/hash_func.h"
#include "tavro/transforms/manager.h"
#include "tavro/transforms/transforms.h"

namespace tavro::cli {
namespace {

using velmora::Context;
using velmora::Error;
using velmora::Json;
using velmora::Result;

constexpr const char* kPasswordVariable = "TAVRO_PASSWORD";
constexpr const char* kNewPasswordVariable = "TAVRO_NEW_PASSWORD";
constexpr const char* kRedacted = "<redacted>";

std::string RepoUsage() {
  return std::string(
             "usage: tavro repo SUBCOMMAND STORAGE-FLAGS\n\n"
             "subcommands:\n"
             "  create            create a repository in empty storage\n"
             "  format            print the repository's format (secrets redacted)\n"
             "  change-password   change the repository password\n\n"
             "The password is read from TAVRO_PASSWORD, the new password of change-password\n"
             "from TAVRO_NEW_PASSWORD; when unset, they are asked on the terminal.\n\n") +
         kStorageFlagsUsage + kExitStatusUsage;
}

// The password from `variable`, else asked on the terminal (twice when
// `confirm`).
Result<std::string> GetPassword(const char* variable, const char* prompt, bool confirm) {
  if (const char* v = std::getenv(variable)) return std::string(v);
  ASSIGN_OR_RETURN(std::string first, velmora::platform::ReadSecretFromTerminal(prompt));
  if (confirm) {
    ASSIGN_OR_RETURN(std::string again,
                     velmora::platform::ReadSecretFromTerminal("Re-enter the password: "));
    if (again != first) return Error::New("passwords do not match");
  }
  return first;
}

Result<std::string> GetNewPassword(const char* variable, const char* prompt) {
  ASSIGN_OR_RETURN(std::string password, GetPassword(variable, prompt, true));
  if (password.empty()) return Error::New("the password must not be empty");
  return password;
}

// The algorithms of a new repository are the content transforms' defaults.
format::NewRepositoryOptions NewRepositoryDefaults() {
  format::NewRepositoryOptions options;
  options.hash = std::string(hashing::kDefaultHashAlgorithm);
  options.encryption = std::string(encryption::kDefaultEncryptionAlgorithm);
  return options;
}

int Create(const Context& ctx, blob::Storage& storage) {
  auto password = GetNewPassword(kPasswordVariable, "Enter a password for the new repository: ");
  if (password.failed()) return Fail(password.error().text());
  auto fresh = format::ResolveNewRepositoryOptions(NewRepositoryDefaults());
  if (fresh.failed()) return Fail(fresh.error().Wrap("invalid parameters").text());
  // Never write a repository that could not be opened afterwards.
  auto transforms = transforms::NewTransforms(fresh->config.content_format);
  if (transforms.failed()) return Fail(transforms.error().Wrap("invalid parameters").text());
  Error err = format::Initialize(ctx, storage, fresh->blob, fresh->config, {}, *password);
  if (err.failed()) return Fail(err.Wrap("unable to create repository").text());
  std::printf("Created repository in %s\n", storage.DisplayName().c_str());
  return kExitOk;
}

// Opens the format as the repository would, content transforms included, so
// that a format this build cannot work with is reported here too.
Result<std::unique_ptr<transforms::Manager>> OpenFormat(const Context& ctx,
                                                        blob::StoragePtr storage) {
  ASSIGN_OR_RETURN(std::string password,
                   GetPassword(kPasswordVariable, "Enter the repository password: ", false));
  return transforms::Manager::NewManager(ctx, std::move(storage), "",
                                         format::kDefaultFormatCacheValidity, std::move(password));
}

// The configuration as stored, with the secrets replaced.
Result<Json> RedactedConfig(const Context& ctx, format::Manager& m) {
  format::RepositoryConfig config;
  ASSIGN_OR_RETURN(config.content_format, m.ContentFormat(ctx));
  ASSIGN_OR_RETURN(config.object_format, m.ObjectFormat(ctx));
  ASSIGN_OR_RETURN(config.upgrade_lock, m.UpgradeLockIntent(ctx));
  ASSIGN_OR_RETURN(config.required_features, m.RequiredFeatures(ctx));
  ASSIGN_OR_RETURN(Json j, velmora::ParseJson(format::SerializeRepositoryConfig(config)));
  Json& f = j["format"];
  for (const char* key : {"secret", "masterKey"}) {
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
  Json out = Json::object();
  out["uniqueID"] = velmora::Base64Encode(f.UniqueID());
  out["format"] = std::move(*config);
  out["blobCfg"] = std::move(*cfg_json);
  std::printf("%s\n", velmora::DumpJson(out, 2).c_str());
  return kExitOk;
}

int ChangePassword(const Context& ctx, blob::StoragePtr storage) {
  auto m = OpenFormat(ctx, std::move(storage));
  if (m.failed()) return Fail(m.error().text());
  auto password = GetNewPassword(kNewPasswordVariable, "Enter the new password: ");
  if (password.failed()) return Fail(password.error().text());
  Error err = (*m)->Format().ChangePassword(ctx, *password);
  if (err.failed()) return Fail(err.Wrap("unable to change password").text());
  std::printf("Password changed.\n");
  return kExitOk;
}

}  // namespace

int RunRepoCommand(const std::vector<std::string>& raw) {
  if (WantsHelp(raw)) {
    std::fputs(RepoUsage().c_str(), stdout);
    return kExitOk;
  }
  auto parsed = ParseArgs(raw, StorageFlagNames(), StorageSwitchNames());
  if (parsed.failed()) return UsageError(parsed.error().text(), RepoUsage());
  const auto& pos = parsed->positional;
  if (pos.empty()) return UsageError("missing subcommand", RepoUsage());
  const std::string& sub = pos[0];
  if (sub != "create" && sub != "format" && sub != "change-password") {
    return UsageError("unknown subcommand " + velmora::Quote(sub), RepoUsage());
  }
  if (pos.size() != 1)
    return UsageError("unexpected arguments for " + velmora::Quote(sub), RepoUsage());

  Context ctx = Context::Background();
  auto storage = OpenStorage(ctx, *parsed);
  if (storage.failed()) return Report(storage.error(), RepoUsage());
  if (sub == "create") return Create(ctx, **storage);
  if (sub == "format") return PrintFormat(ctx, *storage);
  return ChangePassword(ctx, *storage);
}

}  // namespace tavro::cli
