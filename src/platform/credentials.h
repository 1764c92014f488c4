// The OS credential store (Linux: the Secret Service through libsecret).
// Each credential has a target name (its unique key), a user name and a
// secret of at most kMaxCredentialSecret bytes (the limit of the most limited
// platform, so a secret that fits one fits all).
//
// Calls never block longer than their time limit: a locked keyring whose
// unlock prompt nobody answers must not hang the agent. They may be made from
// any thread, with or without a running main loop. No error text ever
// contains a secret.
//
// Linux: items live in the default collection under the schema named after
// the product identifier, with the attributes "target" and "user"; the label
// names the product and the user name.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

inline constexpr std::chrono::milliseconds kCredentialTimeout{10000};
inline constexpr size_t kMaxCredentialSecret = 2560;

// No credential store is reachable (no session bus, or nothing provides the
// Secret Service on it).
inline constexpr ErrorKind kCredentialStoreUnavailable{"anahtar zinciri hizmeti bulunamadı"};
// The store did not answer within the time limit (typically a locked keyring
// waiting for its unlock prompt); the call was cancelled.
inline constexpr ErrorKind kCredentialTimedOut{"anahtar zinciri zamanında yanıt vermedi"};
// WriteCredential was given a secret longer than kMaxCredentialSecret.
inline constexpr ErrorKind kCredentialTooLong{"gizli değer 2560 bayttan uzun"};

// Stores or replaces the credential (an item of the same target with another
// user name is replaced too).
Error WriteCredential(const std::string& target, const std::string& user, const std::string& secret,
                      std::chrono::milliseconds timeout = kCredentialTimeout);
// The secret, or nullopt when no credential has this target. Fails (rather
// than returning nullopt) when the store is unreachable, locked past the time
// limit or broken; callers that treat any failure as "no secret" may do so.
Result<std::optional<std::string>> ReadCredential(
    const std::string& target, std::chrono::milliseconds timeout = kCredentialTimeout);
// Deletes the credential; deleting a missing one succeeds. Fails when the
// store is unreachable or does not answer in time.
Error DeleteCredential(const std::string& target,
                       std::chrono::milliseconds timeout = kCredentialTimeout);

}  // namespace velmora::platform
