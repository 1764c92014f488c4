/*
 * Converts snapshot manifests to and from JSON and holds two small Manifest helpers. ToJson writes
 * the keys in a fixed order, leaves out incomplete, tags, storageStats and pins when they are
 * empty, and always writes rootEntry, as null when there is none. ManifestFromJson reads the
 * simple fields through one JsonFields reader and turns that reader's state into an Error once,
 * through Failure, after every simple field has been read. It parses source and rootEntry with
 * their own parsers, which return their errors at once. Stats::AddExcluded lets several tasks
 * count exclusions on one shared Stats, and UpdatePins keeps the pin list sorted.
 */
#include "tavro/snapshot/manifest.h"

#include <algorithm>

#include "common/json_fields.h"
#include "common/strings.h"

namespace tavro::snapshot {

using velmora::Json;
using velmora::JsonFields;
using velmora::StrCat;

namespace {

// The keys and their order match the Read overload for StorageUsageDetails just below, so the
// storageStats halves round-trip.
Json ToJson(const StorageUsageDetails& d) {
  return Json{{"objectBytes", d.object_bytes},
              {"originalContentBytes", d.original_content_bytes},
              {"packedContentBytes", d.packed_content_bytes},
              {"fileObjects", d.file_objects},
              {"dirObjects", d.dir_objects},
              {"contents", d.contents}};
}

// Each key is read into its field. Problems stay in the reader and are reported only when the
// caller passes it to Failure.
void Read(JsonFields& r, StorageUsageDetails& d) {
  r.Read("objectBytes", d.object_bytes);
  r.Read("originalContentBytes", d.original_content_bytes);
  r.Read("packedContentBytes", d.packed_content_bytes);
  r.Read("fileObjects", d.file_objects);
  r.Read("dirObjects", d.dir_objects);
  r.Read("contents", d.contents);
}

void Read(JsonFields& r, Stats& s) {
  r.Read("totalSize", s.total_file_size);
  r.Read("excludedTotalSize", s.excluded_total_file_size);
  r.Read("fileCount", s.total_file_count);
  r.Read("cachedFiles", s.cached_files);
  r.Read("nonCachedFiles", s.non_cached_files);
  r.Read("dirCount", s.total_directory_count);
  r.Read("excludedFileCount", s.excluded_file_count);
  r.Read("excludedDirCount", s.excluded_dir_count);
  r.Read("ignoredErrorCount", s.ignored_error_count);
  r.Read("errorCount", s.error_count);
}

// An empty text, or a reader that has already failed, leaves `out` as it was, so Manifest's zero
// default stays. Text that ParseTimestamp rejects marks the key invalid, with "an RFC 3339 time"
// as the expected form.
void ReadTime(JsonFields& r, const char* key, UTCTimestamp& out) {
  std::string text;
  r.Read(key, text);
  if (!r.ok() || text.empty()) return;
  auto t = ParseTimestamp(text);
  if (t.failed()) return r.Invalid(key, "an RFC 3339 time");
  out = *t;
}

// A kInvalid problem becomes "invalid <path>: <what> expected, got <found>". Any other problem
// becomes "invalid <path>: missing" when nothing was found, and otherwise "invalid <path>:
// <found>".
Error Failure(const JsonFields& r) {
  if (r.ok()) return Error();
  const velmora::JsonFieldError& e = *r.error();
  if (e.problem == velmora::JsonFieldError::Problem::kInvalid) {
    return Error::New(StrCat("invalid ", e.path, ": ", e.what, " expected, got ", e.found));
  }
  return Error::New(StrCat("invalid ", e.path, ": ", e.found.empty() ? "missing" : e.found));
}

}  // namespace

// std::atomic_ref makes each counter update atomic, so concurrent tasks can share one Stats. A
// directory bumps only its count; its size is not added. In the test, (true, 100) then (false,
// 100) gives dirs 1, files 1 and size 100.
void Stats::AddExcluded(bool is_dir, int64_t size) {
  if (is_dir) {
    std::atomic_ref(excluded_dir_count).fetch_add(1);
    return;
  }
  std::atomic_ref(excluded_file_count).fetch_add(1);
  std::atomic_ref(excluded_total_file_size).fetch_add(size);
}

object::ID Manifest::RootObjectID() const {
  return root_entry ? root_entry->object_id : object::ID();
}

// The update is built on a copy. The result is compared with a sorted copy of the old list, so an
// old list that only gets reordered counts as unchanged.
bool Manifest::UpdatePins(const std::vector<std::string>& add,
                          const std::vector<std::string>& remove) {
  std::vector<std::string> next = pins;
  for (const auto& p : add) {
    if (std::find(next.begin(), next.end(), p) == next.end()) next.push_back(p);
  }
  // Removal runs after the additions, so a name in both `add` and `remove` ends up absent.
  for (const auto& p : remove) std::erase(next, p);
  std::sort(next.begin(), next.end());
  std::vector<std::string> before = pins;
  std::sort(before.begin(), before.end());
  pins = std::move(next);
  return pins != before;
}

// The id is written as it stands in `m`. The optional keys are added only after the fixed ones, so
// they always come last in the listed order.
Json ToJson(const Manifest& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["source"] = ToJson(m.source);
  j["description"] = m.description;
  // The text keeps the nanoseconds; the test expects "2023-11-14T22:13:20.123456789Z" for
  // 1700000000 s plus 123456789 ns.
  j["startTime"] = TimestampText(m.start_time);
  j["endTime"] = TimestampText(m.end_time);
  const Stats& s = m.stats;
  j["stats"] = Json{{"totalSize", s.total_file_size},
                    {"excludedTotalSize", s.excluded_total_file_size},
                    {"fileCount", s.total_file_count},
                    {"cachedFiles", s.cached_files},
                    {"nonCachedFiles", s.non_cached_files},
                    {"dirCount", s.total_directory_count},
                    {"excludedFileCount", s.excluded_file_count},
                    {"excludedDirCount", s.excluded_dir_count},
                    {"ignoredErrorCount", s.ignored_error_count},
                    {"errorCount", s.error_count}};
  if (!m.incomplete_reason.empty()) j["incomplete"] = m.incomplete_reason;
  // The key is written even without a root, as null, so an empty manifest still has rootEntry.
  j["rootEntry"] = m.root_entry ? ToJson(*m.root_entry) : Json();
  if (!m.tags.empty()) {
    Json tags = Json::object();
    for (const auto& [k, v] : m.tags) tags[k] = v;
    j["tags"] = std::move(tags);
  }
  if (m.storage_stats) {
    j["storageStats"] = Json{{"newData", ToJson(m.storage_stats->new_data)},
                             {"runningTotal", ToJson(m.storage_stats->running_total)}};
  }
  if (!m.pins.empty()) j["pins"] = m.pins;
  return j;
}

Result<Manifest> ManifestFromJson(const Json& j) {
  // A non-object is rejected before the reader is built, so JsonFields only ever sees an object.
  if (!j.is_object()) return Error::New("snapshot manifest is not a JSON object");
  Manifest m;
  JsonFields r(j);
  r.Read("id", m.id);
  // A missing or null source leaves the default SourceInfo. A parse error is returned at once,
  // ahead of any reader problem.
  if (auto src = j.find("source"); src != j.end() && !src->is_null()) {
    ASSIGN_OR_RETURN(m.source, SourceInfoFromJson(*src));
  }
  r.Read("description", m.description);
  ReadTime(r, "startTime", m.start_time);
  ReadTime(r, "endTime", m.end_time);
  // Stats are read only when "stats" is an object; otherwise every counter stays zero.
  if (auto stats = r.Object("stats")) Read(*stats, m.stats);
  r.Read("incomplete", m.incomplete_reason);
  if (auto tags = r.Object("tags")) {
    for (const auto& [k, v] : tags->value().items()) {
      // Tag values are checked here rather than by the reader, so the first non-string value
      // returns "invalid tags.<key>: not a string" even when an earlier reader field has a
      // problem.
      if (!v.is_string()) return Error::New(StrCat("invalid tags.", k, ": not a string"));
      m.tags[k] = v.get<std::string>();
    }
  }
  if (auto ss = r.Object("storageStats")) {
    StorageStats st;
    if (auto nd = ss->Object("newData")) Read(*nd, st.new_data);
    if (auto rt = ss->Object("runningTotal")) Read(*rt, st.running_total);
    // storage_stats is set whenever the key is an object, even if newData or runningTotal is
    // missing; a missing half stays all zero.
    m.storage_stats = st;
  }
  r.Read("pins", m.pins);
  // This one check reports the reader's state for every field read through it above, times
  // included.
  RETURN_IF_ERROR(Failure(r));
  // The root entry is parsed only after the simple fields are known to be good, and its error is
  // wrapped as "invalid rootEntry".
  if (auto root = j.find("rootEntry"); root != j.end() && !root->is_null()) {
    ASSIGN_OR_RETURN_WRAP(m.root_entry, DirEntryFromJson(*root), "invalid rootEntry");
  }
  return m;
}

}  // namespace tavro::snapshot
