/*
 * Derives a blob's IV from its name and seals or opens whole blobs with the repository's
 * transforms. EncryptBlob builds the name from the plaintext digest first and then takes the IV
 * back out of that name through BlobIV, so DecryptBlob, given only the stored bytes and the name,
 * derives the same IV.
 */
#include "tavro/content/indexblob/crypto.h"

#include "common/strings.h"
#include "tavro/content/indexblob/errors.h"

namespace tavro::content::indexblob {

namespace {
constexpr size_t kIVHexLength = 32;
}  // namespace

Result<std::string> BlobIV(std::string_view blob_id) {
  // Only the part before the first '-' is used: for "xn0_<32 hex>-s1-c1" it is "xn0_<32 hex>";
  // with no '-', find gives npos and the whole identifier is kept.
  std::string_view head = blob_id.substr(0, blob_id.find('-'));
  if (head.size() < kIVHexLength) {
    return Error::New(kInvalidBlobID, "blob id too short: " + std::string(blob_id));
  }
  std::string iv;
  // The last 32 characters must all be hex digits; they decode to the 16 IV bytes.
  if (!velmora::HexDecode(head.substr(head.size() - kIVHexLength), iv)) {
    return Error::New(kInvalidBlobID, "invalid blob ID: " + std::string(blob_id));
  }
  return iv;
}

Result<EncryptedBlob> EncryptBlob(const transforms::Transforms& transforms,
                                  const velmora::gather::Bytes& plaintext, std::string_view prefix,
                                  std::string_view suffix) {
  ASSIGN_OR_RETURN(hashing::Digest digest, transforms.HashFunc().Sum(plaintext.Chunks()));
  EncryptedBlob out;
  out.blob_id = std::string(prefix) + velmora::HexEncode(digest.str());
  if (!suffix.empty()) out.blob_id += "-" + std::string(suffix);
  ASSIGN_OR_RETURN(std::string iv, BlobIV(out.blob_id));
  RETURN_IF_ERROR_WRAP(transforms.Encryptor().Encrypt(plaintext.Chunks(), iv, &out.data),
                       "error encrypting BLOB " + out.blob_id);
  return out;
}

Result<std::string> DecryptBlob(const transforms::Transforms& transforms, std::string_view data,
                                std::string_view blob_id) {
  ASSIGN_OR_RETURN(std::string iv, BlobIV(blob_id));
  std::string out;
  RETURN_IF_ERROR_WRAP(transforms.Encryptor().Decrypt(data, iv, &out),
                       "error decrypting BLOB " + std::string(blob_id));
  return out;
}

}  // namespace tavro::content::indexblob
