// The blob storage interface: a flat key space of immutable named byte
// strings. Every implementation is safe for concurrent use by many threads
// and keeps no per-call state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/gather.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/errors.h"

namespace tavro::blob {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

// A blob identifier: an opaque string (may contain "/").
using ID = std::string;

// One listing or stat result. JSON keys: "id", "length", "timestamp".
struct Metadata {
  ID blob_id;
  int64_t length = 0;
  Time timestamp;  // last-modified time reported by the store

  bool operator==(const Metadata&) const = default;
};

// Options of every write.
struct PutOptions {
  std::string retention_mode;  // "", "GOVERNANCE" or "COMPLIANCE"
  std::chrono::nanoseconds retention_period{0};
  // Fail with kBlobAlreadyExists instead of overwriting. A store that cannot
  // check refuses it (kUnsupportedPutOption); some S3 servers ignore it, so
  // a caller that depends on it reads the blob back.
  bool do_not_recreate = false;
  Time set_mod_time;             // zero: not asked
  Time* get_mod_time = nullptr;  // when set, receives the stored modification time

  bool HasRetentionOptions() const {
    return !retention_mode.empty() || retention_period.count() != 0;
  }
};

inline constexpr std::string_view kRetentionGovernance = "GOVERNANCE";
inline constexpr std::string_view kRetentionCompliance = "COMPLIANCE";
inline bool IsValidRetentionMode(std::string_view mode) {
  return mode == kRetentionGovernance || mode == kRetentionCompliance;
}

// Options of ExtendBlobRetention.
struct ExtendOptions {
  std::string retention_mode;
  std::chrono::nanoseconds retention_period{0};
};

// Size and free space of a local volume.
struct Capacity {
  uint64_t size_b = 0;
  uint64_t free_b = 0;
};

// The serialisable description of a storage. `config` is the back end's
// option record as JSON text; see connection_info.h for reading and writing
// the {"type", "config"} document and for the back-end registry.
struct ConnectionInfo {
  std::string type;
  std::string config;
};

// Called once per listed blob; a failure stops the listing and is returned
// unchanged by ListBlobs.
using ListCallback = std::function<Error(const Metadata&)>;

// A blob written in pieces as its bytes come, so that they need not all be
// held in memory, and stored under its identifier by Storage::PutSpool.
// Reads may run alongside one appender. Destroyed before a successful
// PutSpool, it leaves nothing behind.
class Spool {
 public:
  virtual ~Spool() = default;
  // Appends `data`; on failure none of it was added.
  virtual Error Append(const velmora::gather::Bytes& data) = 0;
  // `length` bytes at `offset` of what was appended into `output` (reset
  // first).
  virtual Error Read(int64_t offset, int64_t length,
                     velmora::gather::WriteBuffer* output) const = 0;
  virtual int64_t Length() const = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Releases the back end.
  virtual Error Close(const Context& ctx);

  // Everything needed to reconnect.
  virtual blob::ConnectionInfo ConnectionInfo() const = 0;

  // Deletes a blob; deleting a missing blob succeeds.
  virtual Error DeleteBlob(const Context& ctx, std::string_view id) = 0;

  // A short human description, e.g. "S3: host bucket".
  virtual std::string DisplayName() const = 0;

  // Extends the object lock of a blob. Default: kRetentionUnsupported.
  virtual Error ExtendBlobRetention(const Context& ctx, std::string_view id,
                                    const ExtendOptions& opts);

  virtual Error FlushCaches(const Context& ctx);

  // Reads `length` bytes at `offset` into `output`, which is reset first.
  // length < 0 reads the whole blob (offset must be 0); length == 0 delivers
  // nothing. When length >= 0 and a different number of bytes arrives the
  // result wraps kInvalidRange as "invalid length <got>, expected <want>".
  // A missing blob is kBlobNotFound.
  virtual Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                        velmora::gather::WriteBuffer* output) = 0;

  // Default: kNotAVolume.
  virtual Result<Capacity> GetCapacity(const Context& ctx);

  // A missing blob is kBlobNotFound.
  virtual Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) = 0;

  virtual bool IsReadOnly() const { return false; }

  // Calls `callback` for every blob whose identifier starts with `prefix`
  // ("" lists all), in the store's order (not necessarily sorted).
  virtual Error ListBlobs(const Context& ctx, std::string_view prefix,
                          const ListCallback& callback) = 0;

  // Creates or replaces a blob atomically.
  virtual Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                        const PutOptions& opts) = 0;

  // A spool for blob `id`, or null when the blob must be written whole by
  // PutBlob: the default, and what a wrapper that acts on writes answers
  // unless it handles PutSpool as well.
  virtual Result<std::unique_ptr<Spool>> NewSpool(const Context& ctx, std::string_view id);
  // Stores what `spool`, made by this storage's NewSpool for `id`, holds as
  // blob `id`, atomically as PutBlob does. May be called again after a
  // failure. Default: kSpoolUnsupported.
  virtual Error PutSpool(const Context& ctx, std::string_view id, Spool& spool,
                         const PutOptions& opts);
  // A URL-like description, e.g. "s3://bucket/prefix". Default: DisplayName().
  virtual std::string String() const { return DisplayName(); }
};

using StoragePtr = std::shared_ptr<Storage>;

// The error GetBlob returns when `got` bytes arrived instead of `want`.
Error InvalidLengthError(int64_t got, int64_t want);

}  // namespace tavro::blob
