// The OS credential store (Linux: the Secret Service through libsecret).
// Each credential has a target name (unique key), a user name and a secret.
// Calls never block longer than the time limit: a locked keyring whose unlock
// prompt nobody answers must not hang the agent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

inline constexpr std::chrono::milliseconds kCredentialTimeout{10000};

// Stores or replaces the credential.
Error WriteCredential(const std::string& target, const std::string& user,
                      const std::string& secret,
                      std::chrono::milliseconds timeout = kCredentialTimeout);
// The secret, or nullopt when no credential has this target.
Result<std::optional<std::string>> ReadCredential(
    const std::string& target, std::chrono::milliseconds timeout = kCredentialTimeout);
// Deletes the credential; deleting a missing one succeeds.
Error DeleteCredential(const std::string& target,
                       std::chrono::milliseconds timeout = kCredentialTimeout);

}  // namespace velmora::platform
