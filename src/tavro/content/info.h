// Content information: one per index entry, telling where a content's
// stored bytes are and how they were transformed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/content/id.h"

namespace tavro::content {

struct Info {
  std::string PackBlobID;            // pack blob holding the bytes
  int64_t TimestampSeconds = 0;      // write time, Unix seconds
  uint32_t OriginalLength = 0;       // plaintext length
  uint32_t PackedLength = 0;         // stored (compressed, encrypted) length
  uint32_t PackOffset = 0;           // offset of the stored bytes in the pack
  uint32_t CompressionHeaderID = 0;  // compressor used; 0 when stored as is
  ID ContentID;
  bool Deleted = false;
  uint8_t FormatVersion = 0;    // repository format version at write time
  uint8_t EncryptionKeyID = 0;  // always 0; anything else is unreadable

  bool operator==(const Info&) const = default;
};

// True when `a` wins over `b`, two entries for the same identifier: the
// later write wins; at equal times a live entry beats a deleted one; at
// equal times and deletion state the greater pack blob identifier wins.
// Works on any entry form with these three fields (Info, or a view of an
// index entry whose PackBlobID is a string_view).
template <typename A, typename B>
bool EntryGreaterThan(const A& a, const B& b) {
  if (a.TimestampSeconds != b.TimestampSeconds) return a.TimestampSeconds > b.TimestampSeconds;
  if (a.Deleted != b.Deleted) return !a.Deleted;
  return std::string_view(a.PackBlobID) > std::string_view(b.PackBlobID);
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
