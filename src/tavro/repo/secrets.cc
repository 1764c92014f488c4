/*
 * Moves the S3 secret fields of a repository configuration's storage member into the platform
 * credential store, and back again. Store and Restore both reach the option record through
 * S3Config, so they act only on storage whose type is "s3" and whose "config" is an object; any
 * other storage returns success unchanged. Each configuration file maps to one credential item
 * through CredentialTarget, so Store, Restore and Delete called with the same path all use the
 * same item.
 */
#include "tavro/repo/secrets.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "platform/credentials.h"
#include "tavro/repo/cache_dir.h"

namespace tavro::repo {
namespace {

using velmora::Json;
using velmora::StrCat;

constexpr std::string_view kS3Type = "s3";
// These are the only fields moved. Store, Restore and HoldsClearSecret all loop over this list.
constexpr std::array<std::string_view, 2> kSensitiveFields = {"secretAccessKey", "sessionToken"};

// The option record of S3 storage, or null for other storage.
const Json* S3Config(const Json& storage) {
  if (!storage.is_object() || velmora::JsonString(storage, "type") != kS3Type) return nullptr;
  auto it = storage.find("config");
  if (it == storage.end() || !it->is_object()) return nullptr;
  return &*it;
}
// The const lookup never changes the JSON, so when the argument is non-const, the returned pointer
// may be written through.
Json* S3Config(Json& storage) { return const_cast<Json*>(S3Config(std::as_const(storage))); }

bool HoldsClearSecret(const Json& config) {
  for (std::string_view field : kSensitiveFields) {
    if (!velmora::JsonString(config, field).empty()) return true;
  }
  return false;
}

}  // namespace

std::string CredentialTarget(const std::string& config_file) {
  return StrCat("tavro-repository:", velmora::Sha256Hex(NormalAbsolutePath(config_file)));
}

Error StoreStorageSecrets(const std::string& config_file, Json& storage) {
  Json* config = S3Config(storage);
  if (config == nullptr) return Error();
  Json secrets = Json::object();
  for (std::string_view field : kSensitiveFields) {
    auto it = config->find(field);
    if (it == config->end()) continue;
    // A non-string or empty value is not copied into `secrets`. Example:
    // {"secretAccessKey":"abc","sessionToken":""} stores {"secretAccessKey":"abc"}.
    if (it->is_string() && !it->get<std::string>().empty()) secrets[std::string(field)] = *it;
    // A listed field is erased whether or not it was kept, so in the example above neither field
    // is left in the config.
    config->erase(it);
  }
  // This write happens even when `secrets` is the empty object, so every stored S3 configuration
  // has an item. The fields are already erased from `storage` here, whatever the write returns.
  Error err = velmora::platform::WriteCredential(
      CredentialTarget(config_file), NormalAbsolutePath(config_file), velmora::DumpJson(secrets));
  if (err.failed()) return err.Wrap("unable to store storage secrets in the credential store");
  return Error();
}

Error RestoreStorageSecrets(const std::string& config_file, Json& storage) {
  Json* config = S3Config(storage);
  // A config that already holds a secret in clear keeps it as it is. Nothing is read in that case,
  // so no store item is needed.
  if (config == nullptr || HoldsClearSecret(*config)) return Error();
  auto stored = velmora::platform::ReadCredential(CredentialTarget(config_file));
  if (stored.failed()) {
    return stored.error().Wrap(StrCat("unable to read the storage secrets of config file ",
                                      velmora::Quote(config_file), " from the credential store"));
  }
  if (!stored->has_value()) {
    return Error::New(StrCat("the storage secrets of config file ", velmora::Quote(config_file),
                             " are missing from the credential store"));
  }
  auto secrets = velmora::ParseJson(**stored);
  if (secrets.failed() || !secrets->is_object()) {
    return Error::New(StrCat("the stored storage secrets of config file ",
                             velmora::Quote(config_file), " are damaged"));
  }
  for (std::string_view field : kSensitiveFields) {
    std::string value = velmora::JsonString(*secrets, field);
    // Only non-empty stored strings are put back. A field absent from the stored item stays absent
    // from the config.
    if (!value.empty()) (*config)[std::string(field)] = value;
  }
  return Error();
}

Error DeleteStorageSecrets(const std::string& config_file, const blob::ConnectionInfo& storage) {
  if (storage.type != kS3Type) return Error();
  return velmora::platform::DeleteCredential(CredentialTarget(config_file));
}

}  // namespace tavro::repo
