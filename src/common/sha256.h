// SHA-256 digests as lower-case hex text (payload hashes in request
// signing, token and download digests) and HMAC-SHA256.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmora {

// The digest of the pieces taken in order, as if joined.
std::string Sha256Hex(std::span<const std::string_view> pieces);
inline std::string Sha256Hex(std::string_view data) { return Sha256Hex({&data, 1}); }

// HMAC-SHA256 of `data` under `key`: the 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace velmora
