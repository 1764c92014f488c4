// Creating a repository: writing its blob configuration and format blob into
// empty storage.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "tavro/blob/storage.h"
#include "tavro/format/blob_config.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/repository_config.h"

namespace tavro::format {

using velmora::Context;

// Writes "tavro.blobcfg" and then "tavro.repository" for a new repository.
// Empty fields of `format_blob` get their defaults ("AES256_GCM",
// "scrypt-65536-8-1", a random unique ID). Writes nothing and fails with
// kAlreadyInitialized when a format blob exists, and with "possible
// corruption: ..." when only a blob configuration exists. Both blobs are read
// back after writing: when either is not what this call wrote (another
// creation raced it), the result is kAlreadyInitialized.
Error Initialize(const Context& ctx, blob::Storage& storage, FormatBlob format_blob,
                 const RepositoryConfig& config, const BlobStorageConfiguration& blobcfg,
                 std::string_view password);

// Creation options; every empty field takes its default.
struct NewRepositoryOptions {
  std::string hash;
  std::string encryption;
  std::string ecc;
  int ecc_overhead_percent = 0;
  std::string hmac_secret;
  std::string master_key;
  int version = 0;
  int64_t max_pack_size = 0;
  int index_version = 0;
  std::string splitter;
  std::string unique_id;
  std::string key_algo;
  BlobStorageConfiguration blobcfg;
};

struct NewRepositoryFormat {
  FormatBlob blob;
  RepositoryConfig config;
};

// Fills the defaults of a new repository from `options`: random secrets and
// unique ID, version 3, the default algorithms; the ECC algorithm is dropped
// with its overhead when the overhead is 0 or the version is 1. Fails with
// "error resolving format version" for a version it cannot resolve.
Result<NewRepositoryFormat> ResolveNewRepositoryOptions(const NewRepositoryOptions& options);

}  // namespace tavro::format
