// The settings store: the record of "ayarlar.json" in memory, saved whole
// and atomically on every change, and the secrets in the OS credential store.
//
// Thread-safety: Get and Update may be called from any thread; they hold the
// store's lock for their whole run, including the file write.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "common/result.h"
#include "store/config.h"
#include "store/dirs.h"

namespace velmora::store {

class Store {
 public:
  // Creates the folders, reads "ayarlar.json" over the defaults and applies
  // migrations and VELMORA_PANEL_URL. Writes nothing. A corrupt file is
  // "ayar dosyası bozuk: <why>" and is left untouched.
  static Result<std::unique_ptr<Store>> Open(const Dirs& dirs,
                                             const std::string& default_panel_url);

  const Dirs& dirs() const { return dirs_; }

  // A deep copy of the settings.
  Config Get() const;

  // Applies `fn` to the live record and saves it. `fn` must not call Get or
  // Update and must not block. A save error is returned; the in-memory
  // change stays.
  Error Update(const std::function<void(Config&)>& fn);

 private:
  explicit Store(Dirs dirs) : dirs_(std::move(dirs)) {}

  Dirs dirs_;
  mutable std::mutex mu_;
  Config cfg_;
};

// Secrets, keyed by name ("token", "s3", "parola") and service id (0: none).
// The account key is the name, or "name:id" for a service.
std::string SecretAccount(const std::string& name, int64_t id);
// Write failures read "anahtar zincirine yazılamadı: <why>".
Error SetSecret(const std::string& name, int64_t id, const std::string& value);
// Any failure, "not found" included, reads as "".
std::string GetSecret(const std::string& name, int64_t id);
// Failures, "not found" included, are ignored.
void DelSecret(const std::string& name, int64_t id);

}  // namespace velmora::store
