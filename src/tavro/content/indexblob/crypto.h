// Encryption of whole blobs that are not pack contents (index blobs, their
// compactions, session markers). A blob is named after the hash of its
// plaintext:
//
//   <prefix><digest in lower-case hex>[-<suffix>]
//
// and sealed like a content whose IV is the hex-decoding of the last 32 hex
// digits of the name before its first "-" (the digest's last 16 bytes), so
// the name alone is enough to open it and a blob copied under another name
// fails to decrypt.
#pragma once

#include <string>
#include <string_view>

#include "common/gather.h"
#include "common/result.h"
#include "tavro/transforms/transforms.h"

namespace tavro::content::indexblob {

using velmora::Error;
using velmora::Result;

struct EncryptedBlob {
  std::string blob_id;
  std::string data;
};

// The 16-byte IV of `blob_id`. Fails with "blob id too short: <id>" or
// "invalid blob ID: <id>" (both kInvalidBlobID).
Result<std::string> BlobIV(std::string_view blob_id);

// Names and seals `plaintext`. Fails with "error encrypting BLOB <id>: ...".
Result<EncryptedBlob> EncryptBlob(const transforms::Transforms& transforms,
                                  const velmora::gather::Bytes& plaintext, std::string_view prefix,
                                  std::string_view suffix);

// Opens the stored bytes of `blob_id`. Fails with kInvalidBlobID or
// "error decrypting BLOB <id>: ..." (the encryptor's kind kept).
Result<std::string> DecryptBlob(const transforms::Transforms& transforms, std::string_view data,
                                std::string_view blob_id);

}  // namespace tavro::content::indexblob
