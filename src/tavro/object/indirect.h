// The index of a stream of several chunks, stored as an object itself:
//
//   {"stream":"tavro:indirect","entries":[{"l":4194304,"o":"0123..."},
//                                         {"s":4194304,"l":1200,"o":"4567..."}]}
//
// Entries are in stream order and contiguous: each start is the previous
// start plus length; "s" and "l" are left out when 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tavro/object/id.h"

namespace tavro::object {

inline constexpr std::string_view kIndirectStream = "tavro:indirect";

struct IndirectEntry {
  int64_t start = 0;
  int64_t length = 0;
  ID object;

  friend bool operator==(const IndirectEntry&, const IndirectEntry&) = default;
};

// The JSON document followed by a line feed.
std::string EncodeIndirectIndex(const std::vector<IndirectEntry>& entries);

// Refuses, as kInvalidIndirectObject ("invalid indirect object: <why>"),
// anything but a non-empty list of contiguous entries from offset 0 with
// non-negative lengths whose sum fits 63 bits and valid object IDs.
Result<std::vector<IndirectEntry>> DecodeIndirectIndex(std::string_view text);

// The stream length an entry list describes.
inline int64_t StreamLength(const std::vector<IndirectEntry>& entries) {
  return entries.empty() ? 0 : entries.back().start + entries.back().length;
}

}  // namespace tavro::object
