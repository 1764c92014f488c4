// Small repository blobs sealed with a key derived from the repository's
// master key for one purpose: a 12-byte nonce, then the AES-256-GCM sealing
// of the plaintext (ciphertext and 16-byte tag).
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"

namespace tavro::repo {
class Repository;
}

namespace tavro::maintenance {

inline constexpr velmora::ErrorKind kSealedTooShort{"sealed blob too short"};
inline constexpr velmora::ErrorKind kSealedNotAuthentic{"sealed blob not authentic"};

// Key or cipher failures: "unable to get cipher".
velmora::Result<std::string> Seal(const velmora::Context& ctx, repo::Repository& repo,
                                  std::string_view purpose, std::string_view associated,
                                  std::string_view plaintext);
// kSealedTooShort, kSealedNotAuthentic, or "unable to get cipher".
velmora::Result<std::string> Unseal(const velmora::Context& ctx, repo::Repository& repo,
                                    std::string_view purpose, std::string_view associated,
                                    std::string_view sealed);

}  // namespace tavro::maintenance
