/*
 * Converts between a chunk list and its JSON index document. Encoding writes one object per entry
 * under a fixed "stream" tag. Decoding parses under size and depth limits, checks the tag, then
 * walks the entries in order: it keeps a running expected start, so each entry must begin exactly
 * where the previous one ended. Every refusal is a kInvalidIndirectObject error that names the
 * entry index and the reason.
 */
#include "tavro/object/indirect.h"

#include <limits>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/object/errors.h"

namespace tavro::object {

using velmora::Json;
using velmora::StrCat;

std::string EncodeIndirectIndex(const std::vector<IndirectEntry>& entries) {
  Json list = Json::array();
  for (const IndirectEntry& e : entries) {
    Json j = Json::object();
    // Zero starts and lengths are left out. On decode, ReadInt leaves a missing key at the
    // IndirectEntry default of 0, so the first entry round-trips as {"l":...,"o":...}.
    if (e.start != 0) j["s"] = e.start;
    if (e.length != 0) j["l"] = e.length;
    j["o"] = ToJson(e.object);
    list.push_back(std::move(j));
  }
  Json doc = Json::object();
  doc["stream"] = kIndirectStream;
  doc["entries"] = std::move(list);
  return velmora::DumpJson(doc) + "\n";
}

namespace {

Error Invalid(std::string why) {
  return Error::New(kInvalidIndirectObject, StrCat(kInvalidIndirectObject.text, ": ", why));
}

// An optional integer member; false when present but not a whole number
// that fits 64 bits.
bool ReadInt(const Json& entry, const char* key, int64_t* out) {
  auto it = entry.find(key);
  // Absent or null keeps the caller's default and succeeds. A value such as 2^63 arrives as
  // unsigned and is refused, because it exceeds the int64_t maximum.
  if (it == entry.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  // Floats, strings, booleans and nested values are all refused.
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

}  // namespace

Result<std::vector<IndirectEntry>> DecodeIndirectIndex(std::string_view text) {
  // Indexes of very large files run to tens of megabytes.
  velmora::JsonLimits limits;
  limits.max_bytes = 512 << 20;
  limits.max_depth = 8;
  auto doc = velmora::ParseJson(text, limits);
  if (doc.failed()) return doc.error().Wrap(kInvalidIndirectObject, kInvalidIndirectObject.text);
  if (!doc->is_object()) return Invalid("not a JSON object");
  auto stream = doc->find("stream");
  if (stream == doc->end() || !stream->is_string() || *stream != kIndirectStream) {
    return Invalid("not a \"tavro:indirect\" stream");
  }
  auto list = doc->find("entries");
  if (list == doc->end() || !list->is_array()) return Invalid("no entries");
  // An index must name at least one chunk.
  if (list->empty()) return Invalid("no entries");
  std::vector<IndirectEntry> entries;
  entries.reserve(list->size());
  int64_t next = 0;
  for (const Json& j : *list) {
    const size_t i = entries.size();
    if (!j.is_object()) return Invalid(StrCat("entry ", i, " is not an object"));
    IndirectEntry e;
    if (!ReadInt(j, "s", &e.start) || !ReadInt(j, "l", &e.length)) {
      return Invalid(StrCat("entry ", i, " has a start or length that is not a 64-bit integer"));
    }
    if (e.length < 0) return Invalid(StrCat("entry ", i, " has negative length ", e.length));
    // With a first entry of length 1000, `next` is 1000, so a second entry at "s":1001 fails as
    // "starts at 1001, expected 1000".
    if (e.start != next) {
      return Invalid(StrCat("entry ", i, " starts at ", e.start, ", expected ", next));
    }
    if (e.length > std::numeric_limits<int64_t>::max() - e.start) {
      return Invalid(StrCat("entry ", i, " ends past the largest stream length"));
    }
    auto o = j.find("o");
    if (o == j.end()) return Invalid(StrCat("entry ", i, " has no object"));
    auto id = IDFromJson(*o);
    if (id.failed())
      return id.error().Wrap(kInvalidIndirectObject, StrCat("invalid indirect object: entry ", i));
    if (id->empty()) return Invalid(StrCat("entry ", i, " has an empty object ID"));
    // Chunk lists are flat: an entry names a chunk, never another index.
    if (id->indirection() > 0) return Invalid(StrCat("entry ", i, " names an indirect object"));
    e.object = *id;
    next = e.start + e.length;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace tavro::object
