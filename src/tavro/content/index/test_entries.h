// Entries and indexes for the index tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/gather.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/index/index.h"

namespace tavro::content::index::testing {

// An identifier with `prefix` whose digest of `size` bytes encodes `n`.
inline ID MakeID(uint64_t n, std::string_view prefix = "", size_t size = 16) {
  std::string digest(size, '\0');
  for (size_t i = 0; i < size && i < 8; ++i) digest[size - 1 - i] = char(n >> (8 * i));
  return *ID::FromHash(prefix, digest);
}

inline Info Entry(const ID& id, std::string pack, int64_t time = 1700000000, bool deleted = false) {
  Info i;
  i.content_id = id;
  i.pack_blob_id = std::move(pack);
  i.timestamp_seconds = time;
  i.deleted = deleted;
  i.original_length = 100;
  i.packed_length = 80;
  i.pack_offset = 4096;
  i.format_version = 2;
  return i;
}

// The builder's entries as one index without random suffix.
inline std::string Serialize(const Builder& b, int version) {
  velmora::gather::WriteBuffer buf;
  Error err = WriteIndex(b.Sorted(), version, &buf);
  EXPECT_TRUE(err.ok()) << err.text();
  return buf.ToString();
}

inline std::shared_ptr<const Index> MustOpen(std::string bytes, uint32_t overhead = 0) {
  auto idx = OpenBytes(std::move(bytes), overhead);
  EXPECT_TRUE(idx.ok()) << idx.error().text();
  return idx.ok() ? *idx : nullptr;
}

}  // namespace tavro::content::index::testing
