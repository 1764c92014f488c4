// Content identifiers: an optional one-letter prefix and a hash digest of up
// to 32 bytes. The text form is the prefix letter followed by the digest in
// lower-case hex; prefixes run from 'g' to 'z' so that no prefix reads as a
// hex digit, and an odd-length text is the sign of a prefix.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::content {

using velmora::Error;
using velmora::Result;

// Prefixes this system writes.
inline constexpr std::string_view kPrefixNone = "";        // file data chunks
inline constexpr std::string_view kPrefixDirectory = "k";  // directory listings
inline constexpr std::string_view kPrefixManifest = "m";   // manifests
inline constexpr std::string_view kPrefixIndirect = "x";   // indexes of multi-chunk objects

// Succeeds for "" and for one letter 'g'..'z'; otherwise kInvalidPrefix.
Error ValidatePrefix(std::string_view prefix);

// A value type, 34 bytes, cheap to copy and compare.
class ID {
 public:
  static constexpr size_t kMaxHashLength = 32;

  // The empty identifier (no prefix, no digest); not a valid content.
  ID() = default;

  // From a prefix ("" or 'g'..'z') and a digest of 1..32 bytes. Fails with
  // kInvalidPrefix, "hash too long" or "hash too short".
  static Result<ID> FromHash(std::string_view prefix, std::string_view digest);

  // From the text form. Fails with "invalid content prefix", "hash too
  // long", "invalid content hash" or "id too short: <quoted text>".
  static Result<ID> Parse(std::string_view text);

  // The prefix ("" when none) and its byte (0 when none).
  std::string_view Prefix() const {
    return prefix_ ? std::string_view(&prefix_, 1) : std::string_view();
  }
  char PrefixByte() const { return prefix_; }
  bool HasPrefix() const { return prefix_ != 0; }
  // The digest bytes.
  std::string_view Hash() const { return {reinterpret_cast<const char*>(data_), length_}; }
  bool empty() const { return length_ == 0; }

  // The text form: prefix letter and lower-case hex digest.
  std::string String() const;

  // Index sort order: by prefix byte (none first), then by digest bytes.
  friend std::strong_ordering operator<=>(const ID& a, const ID& b);
  friend bool operator==(const ID& a, const ID& b) { return (a <=> b) == 0; }

 private:
  uint8_t data_[kMaxHashLength] = {};
  char prefix_ = 0;
  uint8_t length_ = 0;
};

}  // namespace tavro::content

// Digests are keyed hashes, so their leading bytes are already uniform.
template <>
struct std::hash<tavro::content::ID> {
  size_t operator()(const tavro::content::ID& id) const noexcept {
    return std::hash<std::string_view>()(id.Hash()) ^ static_cast<unsigned char>(id.PrefixByte());
  }
};
