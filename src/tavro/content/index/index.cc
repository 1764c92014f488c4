/*
 * Implements the version-independent parts of the index interface. It copies an InfoRef into an
 * owned Info and checks range membership. It also builds GetInfo and Iterate on top of each
 * index's Find and Scan, and opens bytes by dispatching on the first byte to the version 1 or
 * version 2 reader.
 */
#include "tavro/content/index/index.h"

#include "common/strings.h"
#include "tavro/content/index/errors.h"
#include "tavro/content/index/layout.h"

namespace tavro::content::index {

void InfoRef::CopyTo(Info* out) const {
  // assign reuses out's existing buffer when it is large enough, which is what lets GetInfo avoid
  // allocating.
  out->pack_blob_id.assign(pack_blob_id);
  out->timestamp_seconds = timestamp_seconds;
  out->original_length = original_length;
  out->packed_length = packed_length;
  out->pack_offset = pack_offset;
  out->compression_header_id = compression_header_id;
  out->content_id = content_id;
  out->deleted = deleted;
  out->format_version = format_version;
  out->encryption_key_id = encryption_key_id;
}

Info InfoRef::ToInfo() const {
  Info info;
  CopyTo(&info);
  return info;
}

bool IDRange::Contains(const ID& id) const {
  // The identifier's key form is built in a stack buffer, so the check allocates nothing.
  char key[internal::kMaxKeyLength];
  std::string_view k(key, internal::MakeKey(id, key));
  return internal::CompareKeyText(k, start) >= 0 && internal::CompareKeyText(k, end) < 0;
}

Result<bool> Index::GetInfo(const ID& id, Info* out) const {
  InfoRef ref;
  ASSIGN_OR_RETURN(bool found, Find(id, &ref));
  // On a miss or an error, *out is left as it was.
  if (found) ref.CopyTo(out);
  return found;
}

Error Index::Iterate(const IDRange& range, const std::function<Error(const InfoRef&)>& fn) const {
  std::unique_ptr<Cursor> cursor = Scan(range);
  // One InfoRef is reused for every entry, and fn sees each entry only through it.
  InfoRef ref;
  while (true) {
    ASSIGN_OR_RETURN(bool more, cursor->Next(&ref));
    if (!more) return Error();
    RETURN_IF_ERROR(fn(ref));
  }
}

Result<std::shared_ptr<const Index>> Open(std::string_view data, std::shared_ptr<const void> owner,
                                          uint32_t per_content_overhead) {
  // This is checked first because the version is read from data[0].
  if (data.empty()) return Error::New(kInvalidIndex, "invalid header");
  switch (data[0]) {
    case kVersion1:
      return internal::OpenV1(data, std::move(owner), per_content_overhead);
    case kVersion2:
      return internal::OpenV2(data, std::move(owner));
    default:
      return Error::New(kInvalidIndex,
                        velmora::StrCat("invalid header format: ", int(uint8_t(data[0]))));
  }
}

Result<std::shared_ptr<const Index>> OpenBytes(std::string data, uint32_t per_content_overhead) {
  auto owned = std::make_shared<const std::string>(std::move(data));
  // The view points into the heap string, which does not move when the shared_ptr is moved into
  // the index.
  std::string_view view = *owned;
  return Open(view, std::move(owned), per_content_overhead);
}

}  // namespace tavro::content::index
