/*
 * Builds the settings record from defaults, the data folder's settings file, a layout migration
 * and an environment override, then hands out copies and saves it whole under one mutex. Secrets
 * skip the record: a name and service id become an account key and a credential target prefixed
 * with the product id.
 */
#include "store/store.h"

#include <cstdlib>
#include <filesystem>

#include "platform/credentials.h"
#include "platform/files.h"

#ifndef VELMORA_PRODUCT_ID
#define VELMORA_PRODUCT_ID "com.velmora.yedekleme"
#endif

namespace velmora::store {

namespace {
// Joined to the data folder by SettingsPath; read by Open and rewritten whole by every Update.
constexpr const char* kSettingsFile = "ayarlar.json";
// The credential store refuses longer values; say so before trying.
constexpr size_t kMaxSecretBytes = 2560;

std::string SettingsPath(const Dirs& d) {
  return (std::filesystem::path(d.data) / kSettingsFile).string();
}

// For account "s3:12" the target is the product id, a colon, then "s3:12".
std::string Target(const std::string& account) {
  return std::string(VELMORA_PRODUCT_ID) + ":" + account;
}
}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const Dirs& dirs, const std::string& default_panel_url) {
  for (const std::string* dir : {&dirs.data, &dirs.cache, &dirs.logs}) {
    RETURN_IF_ERROR(platform::MakeDirsOwnerOnly(*dir));
  }
  std::unique_ptr<Store> st(new Store(dirs));
  Config& c = st->cfg_;
  c.panel_url = default_panel_url;
  c.autostart = true;

  auto text = platform::ReadFile(SettingsPath(dirs));
  // A missing file means a first run: the defaults stand and nothing is written.
  if (text.failed() && !platform::IsNotFound(text.error())) return text.error();
  if (text.ok()) {
    Error e = DecodeConfig(*text, c);
    if (e.failed()) return Error::New("ayar dosyası bozuk: " + e.text());
  }
  // A fresh record or a ver 1 file gets both pauses on, overriding stored false values; this lives
  // only in memory until the next Update.
  if (c.ver < 2) {
    c.pause_on_battery = true;
    c.pause_on_metered = true;
    c.ver = 2;
  }
  // A non-empty variable beats the stored URL; an empty stored URL then falls back to the default.
  if (const char* env = std::getenv("VELMORA_PANEL_URL"); env && *env) c.panel_url = env;
  if (c.panel_url.empty()) c.panel_url = default_panel_url;
  return st;
}

Config Store::Get() const {
  std::lock_guard lock(mu_);
  return cfg_;  // every member is a value type; `latest` is shared read-only
}

Error Store::Update(const std::function<void(Config&)>& fn) {
  std::lock_guard lock(mu_);
  fn(cfg_);
  return platform::WriteFileAtomic(SettingsPath(dirs_), EncodeConfig(cfg_));
}

std::string SecretAccount(const std::string& name, int64_t id) {
  return id == 0 ? name : name + ":" + std::to_string(id);
}

Error SetSecret(const std::string& name, int64_t id, const std::string& value) {
  std::string account = SecretAccount(name, id);
  Error e;
  if (value.size() > kMaxSecretBytes) {
    e = Error::New("değer " + std::to_string(kMaxSecretBytes) + " bayttan uzun");
  } else {
    e = platform::WriteCredential(Target(account), account, value);
  }
  if (e.failed()) return e.Wrap("anahtar zincirine yazılamadı");
  return Error();
}

std::string GetSecret(const std::string& name, int64_t id) {
  auto v = platform::ReadCredential(Target(SecretAccount(name, id)));
  if (v.failed() || !v->has_value()) return "";
  return **v;
}

void DelSecret(const std::string& name, int64_t id) {
  platform::DeleteCredential(Target(SecretAccount(name, id)))
      .Ignore("a missing secret is already gone");
}

}  // namespace velmora::store
