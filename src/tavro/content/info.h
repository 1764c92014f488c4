// Content information: one per index entry, telling where a content's
// stored bytes are and how they were transformed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/content/id.h"

namespace tavro::content {

struct Info {
  std::string pack_blob_id;            // pack blob holding the bytes
  int64_t timestamp_seconds = 0;       // write time, Unix seconds
  uint32_t original_length = 0;        // plaintext length
  uint32_t packed_length = 0;          // stored (compressed, encrypted) length
  uint32_t pack_offset = 0;            // offset of the stored bytes in the pack
  uint32_t compression_header_id = 0;  // compressor used; 0 when stored as is
  ID content_id;
  bool deleted = false;
  uint8_t format_version = 0;     // repository format version at write time
  uint8_t encryption_key_id = 0;  // always 0; anything else is unreadable

  bool operator==(const Info&) const = default;
};

// True when `a` wins over `b`, two entries for the same identifier: the
// later write wins; at equal times a live entry beats a deleted one; at
// equal times and deletion state the greater pack blob identifier wins.
// Works on any entry form with these three fields (Info, or a view of an
// index entry whose pack_blob_id is a string_view).
template <typename A, typename B>
bool EntryGreaterThan(const A& a, const B& b) {
  if (a.timestamp_seconds != b.timestamp_seconds) return a.timestamp_seconds > b.timestamp_seconds;
  if (a.deleted != b.deleted) return !a.deleted;
  return std::string_view(a.pack_blob_id) > std::string_view(b.pack_blob_id);
}

inline bool InfoGreaterThan(const Info& a, const Info& b) { return EntryGreaterThan(a, b); }

// The winner of two entries for the same identifier (`a` on a full tie).
inline const Info& PickWinner(const Info& a, const Info& b) {
  return InfoGreaterThan(b, a) ? b : a;
}

// The entry as one JSON object, for printing and logs, with the keys
// "packFile", "time", "originalLength", "length", "packOffset",
// "compression", "contentID", "deleted", "formatVersion", "encryptionKeyID".
std::string InfoToJson(const Info& info);

}  // namespace tavro::content
