// The content transforms of one loaded repository format: the keyed hash
// function that names contents and the encryptor that seals them (wrapped in
// error correction when the format names it). Built from the decrypted
// repository configuration; immutable afterwards.
//
// Thread-safety: every method may be called from many threads at once.
#pragma once

#include <memory>

#include "common/result.h"
#include "tavro/encryption/encryptor.h"
#include "tavro/format/manager.h"
#include "tavro/format/repository_config.h"
#include "tavro/hashing/hash_func.h"

namespace tavro::transforms {

using velmora::Error;
using velmora::Result;

class Transforms : public format::ContentTransforms {
 public:
  Transforms(std::unique_ptr<hashing::HashFunction> hash,
             std::unique_ptr<encryption::Encryptor> encryptor)
      : hash_(std::move(hash)), encryptor_(std::move(encryptor)) {}

  const hashing::HashFunction& HashFunc() const { return *hash_; }
  const encryption::Encryptor& Encryptor() const { return *encryptor_; }

 private:
  const std::unique_ptr<hashing::HashFunction> hash_;
  const std::unique_ptr<encryption::Encryptor> encryptor_;
};

// Builds the transforms named by `format` and proves them with a trial
// encryption and decryption of an empty content. Fails with "unable to
// create hash: ...", "unable to create encryptor: ...", "unable to create
// ECC: ..." (the registry's error stays testable through the wrapping) or
// "invalid encryptor: ..." (kInvalidEncryptor).
Result<std::shared_ptr<const Transforms>> NewTransforms(const format::ContentFormat& format);

// NewTransforms in the shape format::Manager calls on every load.
format::TransformsFactory Factory();

}  // namespace tavro::transforms
