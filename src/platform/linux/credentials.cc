/*
 * Stores, reads and deletes one secret per target string in the Secret Service through libsecret,
 * using an item schema with "target" and "user" attributes. Each public call makes its own GioLoop
 * and drives each asynchronous libsecret call through RunCall, so no caller needs a running main
 * loop. A write is bounded by one deadline shared by the store and the cleanup of items left under
 * other user names. GErrors become Errors, split into "nobody serves the keyring" and "the keyring
 * answered with a failure".
 */
#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <chrono>
#include <vector>

#include "common/strings.h"
#include "platform/linux/gio_call.h"

namespace velmora::platform {

namespace {

using linux_internal::ErrorMessage;
using linux_internal::GErrorPtr;
using linux_internal::GioLoop;
using linux_internal::GObjectPtr;
using linux_internal::kGioTimedOut;
using Clock = std::chrono::steady_clock;

// The schema is built once, in a function-local static that C++ initialises thread-safely. The
// entry with a null name ends libsecret's attribute list. With SECRET_SCHEMA_NONE, lookups also
// match the schema name, so only items stored under the product's schema are seen.
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = VELMORA_PRODUCT_ID;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Errors that mean nobody serves the Secret Service here, as opposed to a
// service that answered with a failure.
bool IsUnavailable(const GError* err) {
  if (err->domain == G_IO_ERROR) return true;  // no bus or a dead bus address
  if (err->domain != G_DBUS_ERROR) return false;
  // Any other D-Bus error came from a running service, so it stays an ordinary keyring error and
  // is not reported as unavailable.
  switch (err->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// GError texts name D-Bus objects and services, never the secret values that
// travel in the calls.
Error FromGError(const GError* err) {
  // The unavailable kind lets callers tell a machine with no keyring from a keyring that refused
  // or failed.
  if (err != nullptr && IsUnavailable(err)) {
    return Error::New(kCredentialStoreUnavailable,
                      StrCat(kCredentialStoreUnavailable.text, ": ", ErrorMessage(err)));
  }
  return Error::New(StrCat("anahtar zinciri hatası: ", ErrorMessage(err)));
}

Error TimedOut(std::chrono::milliseconds timeout) {
  // With a 300 ms limit the text reads kCredentialTimedOut's text, then " (300 ms; ", then the
  // Turkish note about a locked keyring.
  return Error::New(kCredentialTimedOut, StrCat(kCredentialTimedOut.text, " (", timeout.count(),
                                                " ms; anahtar zinciri kilitli olabilir)"));
}

// Runs one libsecret call; a time-out becomes kCredentialTimedOut.
Result<GObjectPtr<GAsyncResult>> RunCall(GioLoop& loop, const GioLoop::Start& start,
                                         Clock::time_point deadline,
                                         std::chrono::milliseconds timeout) {
  // Errors other than the loop's time-out pass through unchanged.
  auto result = loop.Run(start, deadline);
  if (result.failed()) {
    if (result.error().Is(kGioTimedOut)) return TimedOut(timeout);
    return result.error();
  }
  return result;
}

// For user "token" the label is "Velmora Yedekleme (token)".
std::string Label(const std::string& user) { return StrCat("Velmora Yedekleme (", user, ")"); }

// Deletes the items of `target` whose user name is not `keep_user`, so a
// target stays one credential when it is rewritten under another user name.
Error ClearOtherUsers(GioLoop& loop, const std::string& target, const std::string& keep_user,
                      Clock::time_point deadline, std::chrono::milliseconds timeout) {
  // The search matches on target alone, so it returns every item for that target, whatever its
  // user name.
  ASSIGN_OR_RETURN(auto found, RunCall(
                                   loop,
                                   [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                                     secret_password_search(Schema(), SECRET_SEARCH_ALL, c, cb,
                                                            data, "target", target.c_str(),
                                                            nullptr);
                                   },
                                   deadline, timeout));
  GError* raw = nullptr;
  GList* items = secret_password_search_finish(found.get(), &raw);
  GErrorPtr err(raw);
  if (err) return FromGError(err.get());
  // Names are gathered first and the list is freed before any clear call, so no item objects are
  // held while further bus calls run.
  std::vector<std::string> others;
  for (GList* it = items; it != nullptr; it = it->next) {
    GHashTable* attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
    auto* user = static_cast<const char*>(g_hash_table_lookup(attrs, "user"));
    // An item without a "user" attribute counts as an empty name and is cleared unless keep_user
    // is empty too.
    std::string name = user != nullptr ? user : "";
    if (name != keep_user) others.push_back(name);
    g_hash_table_unref(attrs);
  }
  g_list_free_full(items, g_object_unref);
  for (const auto& other : others) {
    ASSIGN_OR_RETURN(auto cleared, RunCall(
                                       loop,
                                       [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                                         // Each clear matches target and user together, so the
                                         // item just stored under keep_user is never touched.
                                         secret_password_clear(Schema(), c, cb, data, "target",
                                                               target.c_str(), "user",
                                                               other.c_str(), nullptr);
                                       },
                                       deadline, timeout));
    secret_password_clear_finish(cleared.get(), &raw);
    err.reset(raw);
    if (err) return FromGError(err.get());
  }
  return Error();
}

}  // namespace

Error WriteCredential(const std::string& target, const std::string& user, const std::string& secret,
                      std::chrono::milliseconds timeout) {
  // This check comes before any bus call, so an overlong secret fails at once even with no
  // keyring.
  if (secret.size() > kMaxCredentialSecret) return Error::New(kCredentialTooLong);
  // One deadline covers both the store and ClearOtherUsers, so the whole write ends within
  // `timeout`.
  Clock::time_point deadline = Clock::now() + timeout;
  GioLoop loop;
  std::string label = Label(user);
  // Binary form keeps the exact bytes; the text form would stop at a NUL.
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  // Storing with the same target and user attributes replaces the matching item instead of adding
  // a second one.
  auto stored = RunCall(
      loop,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_store_binary(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, c,
                                     cb, data, "target", target.c_str(), "user", user.c_str(),
                                     nullptr);
      },
      deadline, timeout);
  // The value is released whether the call succeeded, failed or timed out.
  secret_value_unref(value);
  if (stored.failed()) return stored.error();
  GError* raw = nullptr;
  secret_password_store_finish(stored->get(), &raw);
  GErrorPtr err(raw);
  if (err) return FromGError(err.get());
  // Storing comes before clearing: if the store fails the old items stay, and if the clear fails
  // the new item already exists beside them.
  return ClearOtherUsers(loop, target, user, deadline, timeout);
}

Result<std::optional<std::string>> ReadCredential(const std::string& target,
                                                  std::chrono::milliseconds timeout) {
  GioLoop loop;
  ASSIGN_OR_RETURN(auto done, RunCall(
                                  loop,
                                  [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                                    secret_password_lookup(Schema(), c, cb, data, "target",
                                                           target.c_str(), nullptr);
                                  },
                                  Clock::now() + timeout, timeout));
  GError* raw = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(done.get(), &raw);
  GErrorPtr err(raw);
  if (err) return FromGError(err.get());
  // A target with no item is not an error; it reads as an empty optional.
  if (value == nullptr) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The length-based constructor copies every byte, embedded NULs included.
  std::optional<std::string> secret(std::string(bytes, length));
  secret_value_unref(value);  // wipes its copy
  return secret;
}

Error DeleteCredential(const std::string& target, std::chrono::milliseconds timeout) {
  GioLoop loop;
  ASSIGN_OR_RETURN(auto done, RunCall(
                                  loop,
                                  [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                                    // With only "target" given, every item for the target is
                                    // cleared, under whatever user name it was written.
                                    secret_password_clear(Schema(), c, cb, data, "target",
                                                          target.c_str(), nullptr);
                                  },
                                  Clock::now() + timeout, timeout));
  GError* raw = nullptr;
  secret_password_clear_finish(done.get(), &raw);  // false without error: nothing was there
  GErrorPtr err(raw);
  if (err) return FromGError(err.get());
  return Error();
}

}  // namespace velmora::platform
