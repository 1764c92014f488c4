// The IV a content is encrypted with, derived from its hash so that equal
// contents encrypt equally (which is what lets them deduplicate).
#pragma once

#include <string_view>

#include "tavro/hashing/hash_func.h"

namespace tavro::content {

// The last 16 bytes of the digest (the whole of a shorter digest).
std::string_view ContentIV(const hashing::Digest& digest);

}  // namespace tavro::content
