// Standard Base64 (RFC 4648 alphabet, with padding) for the byte fields of the
// stored records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

std::string Base64Encode(std::string_view bytes);
// Returns nothing for text that is not padded standard Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace velmora
