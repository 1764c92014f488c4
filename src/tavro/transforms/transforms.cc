#include "tavro/transforms/transforms.h"

#include "tavro/ecc/reed_solomon.h"
#include "tavro/transforms/errors.h"

namespace tavro::transforms {
namespace {

// A format whose hash or encryptor cannot handle the smallest content would
// only fail later, on the first content written or read; refuse it at load
// time. Any IV of content-IV length proves the round trip.
Error TrialEncryption(const hashing::HashFunction& hash, const encryption::Encryptor& encryptor) {
  RETURN_IF_ERROR(hash.Sum(std::string_view()).error());
  const std::string iv(16, '\0');
  std::string sealed;
  RETURN_IF_ERROR(encryptor.Encrypt(std::string_view(), iv, &sealed));
  std::string opened;
  RETURN_IF_ERROR(encryptor.Decrypt(sealed, iv, &opened));
  if (!opened.empty()) return Error::New("empty content did not decrypt to empty");
  return Error();
}

}  // namespace

Result<std::shared_ptr<const Transforms>> NewTransforms(const format::ContentFormat& format) {
  ASSIGN_OR_RETURN_WRAP(std::unique_ptr<hashing::HashFunction> hash,
                        hashing::CreateHashFunc(format.hash, format.hmac_secret),
                        "unable to create hash");
  ASSIGN_OR_RETURN_WRAP(std::unique_ptr<encryption::Encryptor> encryptor,
                        encryption::CreateEncryptor(format.encryption, format.master_key),
                        "unable to create encryptor");
  ASSIGN_OR_RETURN_WRAP(
      encryptor, ecc::WrapEncryptor(std::move(encryptor), format.ecc, format.ecc_overhead_percent),
      "unable to create ECC");
  Error trial = TrialEncryption(*hash, *encryptor);
  if (trial.failed()) return trial.Wrap(kInvalidEncryptor, "invalid encryptor");
  return std::make_shared<const Transforms>(std::move(hash), std::move(encryptor));
}

format::TransformsFactory Factory() {
  return [](const format::ContentFormat& f)
             -> Result<std::shared_ptr<const format::ContentTransforms>> {
    ASSIGN_OR_RETURN(std::shared_ptr<const Transforms> p, NewTransforms(f));
    return std::shared_ptr<const format::ContentTransforms>(std::move(p));
  };
}

}  // namespace tavro::transforms
