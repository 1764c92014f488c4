/*
 * Converts manifest entries to and from their stored form, a gzipped `{"entries":[...]}` document,
 * and ranks two entries of one ID. EncodeContent builds the JSON text by hand so that each entry's
 * stored payload text goes in unchanged, then gzips it and strips the compressor header.
 * DecodeContent reverses this: it unpacks, bounds the unpacked size, and hands the text to
 * ParseEntries, which checks each array element with DecodeEntry. Supersedes supplies the order
 * that merges of several contents rely on.
 */
#include "tavro/manifest/entry.h"

#include "common/gather.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/strings.h"
#include "tavro/compression/registry.h"

namespace tavro::manifest {

using velmora::Json;
using velmora::JsonFields;
using velmora::StrCat;
namespace gather = velmora::gather;

namespace {

// Manifest contents of many thousands of snapshots are far larger than the
// default limit of outside JSON, yet a bound is still needed.
constexpr velmora::JsonLimits kContentLimits{.max_bytes = size_t{512} << 20, .max_depth = 256};

Result<const compression::Compressor*> Gzip() { return compression::CompressorByName("gzip"); }

// "id" is required and must be non-empty, while "modified" and "deleted" are optional. With no
// "modified", the entry keeps a default Time, so any dated entry of the same ID supersedes it. A
// null or absent "labels" gives an empty map, and every label value must be a string.
Result<Entry> DecodeEntry(const Json& value) {
  if (!value.is_object()) return Error::New(StrCat("not an object: ", value.type_name()));
  Entry e;
  JsonFields r(value);
  std::string modified;
  r.Require("id", e.id);
  r.Read("modified", modified);
  r.Read("deleted", e.deleted);
  if (!r.ok()) {
    const auto& fe = *r.error();
    // A missing field and a field of the wrong type get separate messages, the latter naming the
    // type found.
    return Error::New(fe.problem == velmora::JsonFieldError::Problem::kMissing
                          ? StrCat("missing field ", fe.path)
                          : StrCat("field ", fe.path, " has the wrong type: ", fe.found));
  }
  if (e.id.empty()) return Error::New("empty manifest ID");
  if (!modified.empty()) {
    ASSIGN_OR_RETURN_WRAP(e.modified, Time::ParseRfc3339(modified), "invalid modification time");
  }
  if (auto it = value.find("labels"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("labels are not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string())
        return Error::New(StrCat("label ", velmora::Quote(k), " is not a string"));
      e.labels[k] = v.get<std::string>();
    }
  }
  // The payload is dumped again as compact text, which is what Supersedes compares. A null or
  // absent "data" leaves data empty, like a deletion marker.
  if (auto it = value.find("data"); it != value.end() && !it->is_null())
    e.data = velmora::DumpJson(*it);
  return e;
}

}  // namespace

bool Supersedes(const Entry& a, const Entry& b) {
  // At equal times with equal deleted flags, the payload texts decide lexicographically. Two
  // identical entries supersede neither way, so a merge keeps whichever came first.
  if (a.modified != b.modified) return a.modified > b.modified;
  if (a.deleted != b.deleted) return a.deleted;
  return a.data > b.data;
}

Result<std::string> EncodeContent(const std::vector<const Entry*>& entries) {
  std::string json = "{\"entries\":[";
  bool first = true;
  for (const Entry* e : entries) {
    if (!first) json += ',';
    first = false;
    Json head = Json::object();
    head["id"] = e->id;
    head["labels"] = Json::object();
    for (const auto& [k, v] : e->labels) head["labels"][k] = v;
    head["modified"] = e->modified.Rfc3339Utc();
    if (e->deleted) head["deleted"] = true;
    std::string text = velmora::DumpJson(head);
    // head is an object, so its dumped text ends in a closing brace. Dropping that brace lets the
    // payload text be appended as one more member without parsing and dumping it again, and the
    // brace is added back afterwards.
    text.pop_back();  // the closing brace: the payload goes in as it is
    json += text;
    // Entries with empty data, such as markers, get no "data" key, and decoding leaves their data
    // empty again.
    if (!e->data.empty()) {
      json += ",\"data\":";
      json += e->data;
    }
    json += '}';
  }
  json += "]}\n";
  ASSIGN_OR_RETURN(const compression::Compressor* gzip, Gzip());
  ASSIGN_OR_RETURN(std::string packed, compression::CompressToString(*gzip, json));
  // The format stores the bare gzip stream, without the compressor header.
  return packed.substr(compression::kHeaderSize);
}

Result<std::vector<Entry>> DecodeContent(std::string_view packed) {
  ASSIGN_OR_RETURN(const compression::Compressor* gzip, Gzip());
  gather::WriteBuffer out;
  RETURN_IF_ERROR_WRAP(gzip->Decompress(out, gather::Bytes::FromView(packed), false),
                       "unable to unpack manifest data");
  // The unpacked size is checked against the same bound ParseEntries uses, and a failure is
  // reported as an unpack failure rather than a parse failure.
  if (static_cast<size_t>(out.Length()) > kContentLimits.max_bytes) {
    return Error::New(velmora::kJsonTooLarge).Wrap("unable to unpack manifest data");
  }
  auto entries = ParseEntries(out.ToString());
  if (entries.failed()) return entries.error().Wrap("unable to parse manifest");
  return entries;
}

Result<std::vector<Entry>> ParseEntries(std::string_view json) {
  ASSIGN_OR_RETURN(Json doc, velmora::ParseJson(json, kContentLimits));
  if (!doc.is_object()) {
    return Error::New(StrCat("unexpected token; wanted object, got ", doc.type_name()));
  }
  const Json* array = nullptr;
  for (const auto& [key, value] : doc.items()) {
    // Keys are compared case-insensitively, so "Entries" also counts, and two matching keys in one
    // object are an error.
    if (!velmora::EqualsIgnoreCaseAscii(key, "entries")) continue;
    if (array) return Error::New("repeated Entries field");
    array = &value;
  }
  std::vector<Entry> entries;
  // An absent or null entries field is an empty content, not an error.
  if (!array || array->is_null()) return entries;
  if (!array->is_array()) {
    return Error::New(StrCat("unexpected token; wanted array, got ", array->type_name()));
  }
  entries.reserve(array->size());
  for (const Json& element : *array) {
    ASSIGN_OR_RETURN_WRAP(Entry e, DecodeEntry(element), "decoding array element");
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace tavro::manifest
