// Manifest entries and the manifest content that stores a batch of them:
// {"entries":[...]} and a line feed, gzipped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace tavro::manifest {

using velmora::Error;
using velmora::Result;
using velmora::Time;

using Labels = std::map<std::string, std::string>;

// One manifest as stored, or a deletion marker (deleted, no labels, no
// payload).
struct Entry {
  std::string id;
  Labels labels;
  Time modified;
  bool deleted = false;
  std::string data;  // the payload's compact JSON text; empty in markers
};

// Whether `a` supersedes `b`, two entries of the same ID: the later one;
// at equal times a deletion marker; then the greater payload text, so that
// the outcome of a merge never depends on the order contents are read in.
bool Supersedes(const Entry& a, const Entry& b);

// The gzipped manifest content holding `entries`.
Result<std::string> EncodeContent(const std::vector<const Entry*>& entries);

// The entries of a gzipped manifest content. Errors: "unable to unpack
// manifest data", "unable to parse manifest: ...".
Result<std::vector<Entry>> DecodeContent(std::string_view packed);

// The entries of the JSON document of a manifest content. The key
// "entries" is matched without regard to case and may appear once.
Result<std::vector<Entry>> ParseEntries(std::string_view json);

}  // namespace tavro::manifest
