/*
 * Builds, validates, prints and orders content identifiers. FromHash checks a prefix and a raw
 * digest before copying it, while Parse takes an odd-length text's first character as the prefix
 * and hex-decodes the rest into the same 32-byte array. String reverses Parse, and the comparison
 * gives the index order that equality also relies on.
 */
#include "tavro/content/id.h"

#include <cstring>

#include "common/strings.h"
#include "tavro/content/errors.h"

namespace tavro::content {

using velmora::StrCat;

namespace {
// Lower case only, and never a hex digit, so a prefix cannot be mistaken for digest text.
bool IsPrefixLetter(char c) { return c >= 'g' && c <= 'z'; }
}  // namespace

Error ValidatePrefix(std::string_view prefix) {
  if (prefix.empty() || (prefix.size() == 1 && IsPrefixLetter(prefix[0]))) return Error();
  return Error::New(kInvalidPrefix);
}

Result<ID> ID::FromHash(std::string_view prefix, std::string_view digest) {
  RETURN_IF_ERROR(ValidatePrefix(prefix));
  if (digest.size() > kMaxHashLength) return Error::New(kHashTooLong);
  if (digest.empty()) return Error::New(kHashTooShort);
  ID id;
  id.prefix_ = prefix.empty() ? 0 : prefix[0];
  id.length_ = static_cast<uint8_t>(digest.size());
  std::memcpy(id.data_, digest.data(), digest.size());
  return id;
}

Result<ID> ID::Parse(std::string_view text) {
  std::string_view hex = text;
  char prefix = 0;
  // For example "k01" has odd length, so 'k' is the prefix and "01" is the hex part.
  if (hex.size() % 2 == 1) {
    if (!IsPrefixLetter(hex[0])) return Error::New(kInvalidContentPrefix);
    prefix = hex[0];
    hex.remove_prefix(1);
  }
  if (hex.empty()) return Error::New(kIDTooShort, StrCat("id too short: ", velmora::Quote(text)));
  // Checked before decoding: 64 hex characters decode to at most 32 bytes, which fits data_.
  if (hex.size() > 2 * kMaxHashLength) return Error::New(kHashTooLong);
  std::string digest;
  if (!velmora::HexDecode(hex, digest)) return Error::New(kInvalidContentHash);
  ID id;
  id.prefix_ = prefix;
  id.length_ = static_cast<uint8_t>(digest.size());
  std::memcpy(id.data_, digest.data(), digest.size());
  return id;
}

std::string ID::String() const {
  std::string out;
  if (prefix_) out.push_back(prefix_);
  out += velmora::HexEncode(Hash());
  return out;
}

std::strong_ordering operator<=>(const ID& a, const ID& b) {
  if (a.prefix_ != b.prefix_) {
    // Compared as unsigned bytes, so an ID without a prefix (0) sorts before all prefixed ones.
    return static_cast<unsigned char>(a.prefix_) <=> static_cast<unsigned char>(b.prefix_);
  }
  size_t common = std::min(a.length_, b.length_);
  int c = std::memcmp(a.data_, b.data_, common);
  if (c != 0) return c <=> 0;
  // When one digest begins the other, the shorter comes first: "00" sorts before "0000".
  return a.length_ <=> b.length_;
}

}  // namespace tavro::content
