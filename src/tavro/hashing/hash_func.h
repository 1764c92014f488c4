// Content hash functions: a keyed hash of a content's plaintext whose digest
// becomes the content identifier. Each is made once per open repository from
// the algorithm name and the repository's hashing secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::hashing {

using velmora::Error;
using velmora::Result;

inline constexpr std::string_view kDefaultHashAlgorithm = "BLAKE2B-256-128";
inline constexpr size_t kMaxDigestLength = 32;

// A digest of up to 32 bytes.
struct Digest {
  uint8_t bytes[kMaxDigestLength] = {};
  uint8_t length = 0;

  std::span<const uint8_t> view() const { return {bytes, length}; }
  std::string_view str() const { return {reinterpret_cast<const char*>(bytes), length}; }
  friend bool operator==(const Digest& a, const Digest& b) { return a.str() == b.str(); }
};

class HashFunction {
 public:
  virtual ~HashFunction() = default;

  // The registered name this function was made from.
  virtual std::string_view Name() const = 0;
  // The digest length in bytes (16, 28 or 32).
  virtual size_t DigestLength() const = 0;

  // The digest of the concatenation of `pieces`. Safe to call from many
  // threads at once; the per-call state comes from a pool.
  virtual Result<Digest> Sum(std::span<const std::string_view> pieces) const = 0;

  Result<Digest> Sum(std::string_view data) const { return Sum(std::span(&data, 1)); }
};

// Makes the hash function registered as `algorithm`, keyed with `secret`.
// Fails with "unknown hash function <name>" (kUnknownHashFunction) or
// "unable to initialize hash: <cause>" (kHashInitFailed).
Result<std::unique_ptr<HashFunction>> CreateHashFunc(std::string_view algorithm,
                                                     std::string_view secret);

// Every registered name, the default first.
std::vector<std::string> SupportedHashAlgorithms();

}  // namespace tavro::hashing
