/*
 * Supplies the default bodies that back ends inherit for optional Storage operations. Close and
 * FlushCaches succeed without doing anything. Retention, capacity and spooled writes report their
 * own error kinds, and NewSpool returns a null spool, so callers write the blob whole through
 * PutBlob. It also builds the length-mismatch error that GetBlob reports.
 */
#include "tavro/blob/storage.h"

#include "common/strings.h"

namespace tavro::blob {

Error Storage::Close(const Context&) { return Error(); }

Error Storage::ExtendBlobRetention(const Context&, std::string_view, const ExtendOptions&) {
  return Error::New(kRetentionUnsupported);
}

Error Storage::FlushCaches(const Context&) { return Error(); }

Result<Capacity> Storage::GetCapacity(const Context&) { return Error::New(kNotAVolume); }

Result<std::unique_ptr<Spool>> Storage::NewSpool(const Context&, std::string_view) {
  return std::unique_ptr<Spool>();
}

Error Storage::PutSpool(const Context&, std::string_view, Spool&, const PutOptions&) {
  return Error::New(kSpoolUnsupported);
}

// For got 3 and want 5 the added text is "invalid length 3, expected 5", so the kind stays
// kInvalidRange for Is checks.
Error InvalidLengthError(int64_t got, int64_t want) {
  return Error::New(kInvalidRange)
      .Wrap(velmora::StrCat("invalid length ", got, ", expected ", want));
}

}  // namespace tavro::blob
