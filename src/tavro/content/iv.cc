/*
 * Takes a content's IV from the tail of its digest: a 32-byte digest yields its bytes 16 to 31.
 */
#include "tavro/content/iv.h"

namespace tavro::content {

std::string_view ContentIV(const hashing::Digest& digest) {
  constexpr size_t kLength = 16;
  std::string_view d = digest.str();
  return d.size() > kLength ? d.substr(d.size() - kLength) : d;
}

}  // namespace tavro::content
