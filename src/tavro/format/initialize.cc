#include "tavro/format/initialize.h"

#include <algorithm>

#include "common/random.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/format/constants.h"
#include "tavro/format/crypto.h"
#include "tavro/format/errors.h"

namespace tavro::format {
namespace {

using velmora::StrCat;
using velmora::gather::Bytes;

// Succeeds when `id` is missing, fails when present or unreadable.
Error CheckAbsent(const Context& ctx, blob::Storage& storage, std::string_view id,
                  const Error& when_present, std::string_view unexpected) {
  auto md = storage.GetMetadata(ctx, id);
  if (md.ok()) return when_present;
  if (md.error().Is(blob::kBlobNotFound)) return Error();
  return md.error().Wrap(unexpected);
}

// Writes a blob of a new repository only where it is absent, when the store
// can check that; kBlobAlreadyExists is left to the read-back to judge, since
// it is also what a retried write that had landed reports.
Error PutNew(const Context& ctx, blob::Storage& storage, std::string_view id,
             const std::string& bytes, blob::PutOptions opts) {
  opts.do_not_recreate = true;
  Error err = storage.PutBlob(ctx, id, Bytes::FromView(bytes), opts);
  if (err.Is(blob::kUnsupportedPutOption)) {
    opts.do_not_recreate = false;
    err = storage.PutBlob(ctx, id, Bytes::FromView(bytes), opts);
  }
  return err.Is(blob::kBlobAlreadyExists) ? Error() : err;
}

// Fails with kAlreadyInitialized unless `id` holds exactly `bytes`: another
// creation racing this one may have written it in between.
Error CheckOwnWrite(const Context& ctx, blob::Storage& storage, std::string_view id,
                    std::string_view bytes) {
  velmora::gather::WriteBuffer buf;
  Error err = storage.GetBlob(ctx, id, 0, -1, &buf);
  if (err.failed()) return err.Wrap(StrCat("unable to read back ", velmora::Quote(id)));
  if (buf.ToString() != bytes) {
    return Error::New(kAlreadyInitialized)
        .Wrap(StrCat(velmora::Quote(id), " was written by another creation at the same time"));
  }
  return Error();
}

}  // namespace

Error Initialize(const Context& ctx, blob::Storage& storage, FormatBlob format_blob,
                 const RepositoryConfig& config, const BlobStorageConfiguration& blobcfg,
                 std::string_view password) {
  RETURN_IF_ERROR(CheckAbsent(ctx, storage, kFormatBlobID, Error::New(kAlreadyInitialized),
                              "unexpected error when checking for format blob"));
  RETURN_IF_ERROR(CheckAbsent(
      ctx, storage, kBlobCfgBlobID,
      Error::New("possible corruption: blobcfg blob exists, but format blob is not found"),
      "unexpected error when checking for blobcfg blob"));

  if (format_blob.encryption.empty()) format_blob.encryption = std::string(kEncryptionAes256Gcm);
  if (format_blob.key_algo.empty()) format_blob.key_algo = std::string(kDefaultKeyDerivation);
  if (format_blob.unique_id.empty()) {
    ASSIGN_OR_RETURN(format_blob.unique_id, velmora::RandomBytes(kUniqueIDLength));
  }

  auto key = DeriveFormatEncryptionKey(format_blob.key_algo, password, format_blob.unique_id);
  if (key.failed()) return key.error().Wrap("unable to derive format encryption key");

  RETURN_IF_ERROR(ValidateMutableParameters(config.content_format.mutable_parameters));
  RETURN_IF_ERROR_WRAP(ValidateBlobCfg(blobcfg), "blob config");

  RETURN_IF_ERROR(EncryptRepositoryConfig(format_blob, config, *key));

  blob::PutOptions opts;
  opts.retention_mode = blobcfg.retention_mode;
  opts.retention_period = blobcfg.retention_period;

  // The blob configuration goes first: a crash between the two writes leaves
  // a state that the next Initialize reports as corruption instead of a
  // format blob whose blob configuration is missing.
  //
  // Both writes only land where the blob is absent, so of two creations
  // racing on a store that can check, the second stops at the blob
  // configuration. Where the store cannot check, reading both back tells
  // each creation whether what is there now is its own.
  auto cfg_bytes = EncodeBlobCfgBlob(blobcfg, format_blob.encryption, *key, format_blob.unique_id);
  if (cfg_bytes.failed()) return cfg_bytes.error().Wrap("unable to write blobcfg blob");
  Error err = PutNew(ctx, storage, kBlobCfgBlobID, *cfg_bytes, opts);
  if (err.failed()) {
    return err.Wrap(StrCat("PutBlob() failed for ", velmora::Quote(kBlobCfgBlobID)))
        .Wrap("unable to write blobcfg blob");
  }
  RETURN_IF_ERROR(CheckOwnWrite(ctx, storage, kBlobCfgBlobID, *cfg_bytes));
  const std::string format_bytes = SerializeFormatBlob(format_blob);
  err = PutNew(ctx, storage, kFormatBlobID, format_bytes, opts);
  if (err.failed()) {
    return err.Wrap(StrCat("unable to write format blob ", velmora::Quote(kFormatBlobID)))
        .Wrap("unable to write format blob");
  }
  RETURN_IF_ERROR(CheckOwnWrite(ctx, storage, kFormatBlobID, format_bytes));
  return CheckOwnWrite(ctx, storage, kBlobCfgBlobID, *cfg_bytes);
}

Result<NewRepositoryFormat> ResolveNewRepositoryOptions(const NewRepositoryOptions& o) {
  NewRepositoryFormat out;
  ContentFormat& f = out.config.content_format;
  f.hash = o.hash.empty() ? std::string(kDefaultHash) : o.hash;
  f.encryption = o.encryption.empty() ? std::string(kDefaultEncryption) : o.encryption;
  f.hmac_secret = o.hmac_secret;
  if (f.hmac_secret.empty()) {
    ASSIGN_OR_RETURN(f.hmac_secret, velmora::RandomBytes(kSecretLength));
  }
  f.master_key = o.master_key;
  if (f.master_key.empty()) {
    ASSIGN_OR_RETURN(f.master_key, velmora::RandomBytes(kSecretLength));
  }
  f.mutable_parameters.max_pack_size = o.max_pack_size ? o.max_pack_size : kDefaultMaxPackSize;

  const int version = o.version ? o.version : kDefaultVersion;
  RETURN_IF_ERROR_WRAP(ResolveFormatVersion(f, version), "error resolving format version");
  if (o.index_version) f.mutable_parameters.index_version = o.index_version;

  f.ecc_overhead_percent = std::clamp(o.ecc_overhead_percent, 0, 100);
  f.ecc = o.ecc.empty() ? std::string(kDefaultEcc) : o.ecc;
  if (f.ecc_overhead_percent == 0 || version == 1) {
    f.ecc.clear();
    f.ecc_overhead_percent = 0;
  }
  out.config.object_format.splitter =
      o.splitter.empty() ? std::string(kDefaultSplitter) : o.splitter;

  out.blob.tool = BuildTool();
  out.blob.build_version = BuildVersion();
  out.blob.build_info = BuildInfo();
  out.blob.unique_id = o.unique_id;
  if (out.blob.unique_id.empty()) {
    ASSIGN_OR_RETURN(out.blob.unique_id, velmora::RandomBytes(kUniqueIDLength));
  }
  out.blob.key_algo = o.key_algo.empty() ? std::string(kDefaultKeyDerivation) : o.key_algo;
  out.blob.encryption = std::string(kEncryptionAes256Gcm);
  return out;
}

}  // namespace tavro::format
