#include "tavro/snapshot/dir_entry.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "common/strings.h"
#include "common/time.h"

namespace tavro::snapshot {

using velmora::Json;
using velmora::StrCat;

namespace {

// Listings can be far larger than ordinary outside JSON (a million entries
// is some 200 MB); their nesting is shallow.
constexpr velmora::JsonLimits kListingLimits{.max_bytes = size_t{1} << 30, .max_depth = 16};

// A JSON string. Plain ASCII, by far the common case, is copied as it is;
// anything else goes through the JSON library (invalid UTF-8 replaced).
void AppendString(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += velmora::DumpJson(Json(std::string(s)));
  }
}

void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Error FieldError(std::string_view key, const Json& value, std::string_view want) {
  return Error::New(StrCat("invalid ", key, ": ", want, " expected, got ", value.type_name()));
}

Result<std::string> StringField(const Json& v, std::string_view key) {
  if (!v.is_string()) return FieldError(key, v, "string");
  return v.get<std::string>();
}

template <typename T>
Result<T> IntField(const Json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (std::in_range<T>(i)) return static_cast<T>(i);
  } else {
    return FieldError(key, v, "integer");
  }
  return Error::New(StrCat("invalid ", key, ": ", v.dump(), " out of range"));
}

Result<UTCTimestamp> TimeField(const Json& v, std::string_view key) {
  ASSIGN_OR_RETURN(std::string text, StringField(v, key));
  auto t = ParseTimestamp(text);
  if (t.failed()) return t.error().Wrap(StrCat("invalid ", key));
  return t;
}

}  // namespace

std::string TimestampText(UTCTimestamp t) { return velmora::Time::FromUnixNanos(t).Rfc3339Utc(); }

Result<UTCTimestamp> ParseTimestamp(std::string_view text) {
  ASSIGN_OR_RETURN(velmora::Time t, velmora::Time::ParseRfc3339(text));
  return t.UnixNanos();
}

bool EntryLess(const DirEntry& a, const DirEntry& b) {
  const bool ad = a.IsDirectory(), bd = b.IsDirectory();
  if (ad != bd) return ad;
  return a.name < b.name;
}

void SortEntries(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), EntryLess);
}

std::string ModeText(uint32_t mode) {
  if (mode == 0) return "";
  char buf[16] = {'0'};
  auto r = std::to_chars(buf + 1, buf + sizeof buf, mode, 8);
  return std::string(buf, r.ptr);
}

Result<uint32_t> ParseMode(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  uint32_t mode = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mode, base);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return Error::New(StrCat("unable to parse permission string ", velmora::Quote(text)));
  }
  return mode;
}

void AppendJson(std::string& out, const DirectorySummary& s) {
  out += "{\"size\":";
  AppendNumber(out, s.total_file_size);
  out += ",\"files\":";
  AppendNumber(out, s.total_file_count);
  out += ",\"symlinks\":";
  AppendNumber(out, s.total_symlink_count);
  out += ",\"dirs\":";
  AppendNumber(out, s.total_dir_count);
  out += ",\"maxTime\":";
  AppendString(out, TimestampText(s.max_mod_time));
  bool first = false;
  if (!s.incomplete_reason.empty()) {
    AppendKey(out, first, "incomplete");
    AppendString(out, s.incomplete_reason);
  }
  AppendKey(out, first, "numFailed");
  AppendNumber(out, s.num_failed);
  if (s.num_ignored_errors != 0) {
    AppendKey(out, first, "numIgnoredErrors");
    AppendNumber(out, s.num_ignored_errors);
  }
  if (!s.failed_entries.empty()) {
    AppendKey(out, first, "errors");
    out += '[';
    for (size_t i = 0; i < s.failed_entries.size(); i++) {
      if (i) out += ',';
      out += "{\"path\":";
      AppendString(out, s.failed_entries[i].path);
      out += ",\"error\":";
      AppendString(out, s.failed_entries[i].error);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

void AppendJson(std::string& out, const DirEntry& e) {
  out += '{';
  bool first = true;
  if (!e.name.empty()) {
    AppendKey(out, first, "name");
    AppendString(out, e.name);
  }
  if (!e.type.empty()) {
    AppendKey(out, first, "type");
    AppendString(out, e.type);
  }
  if (e.mode != 0) {
    AppendKey(out, first, "mode");
    AppendString(out, ModeText(e.mode));
  }
  if (e.size != 0) {
    AppendKey(out, first, "size");
    AppendNumber(out, e.size);
  }
  if (e.mtime != 0) {
    AppendKey(out, first, "mtime");
    AppendString(out, TimestampText(e.mtime));
  }
  if (e.uid != 0) {
    AppendKey(out, first, "uid");
    AppendNumber(out, e.uid);
  }
  if (e.gid != 0) {
    AppendKey(out, first, "gid");
    AppendNumber(out, e.gid);
  }
  AppendKey(out, first, "obj");
  AppendString(out, e.object_id.String());
  if (e.summary) {
    AppendKey(out, first, "summ");
    AppendJson(out, *e.summary);
  }
  out += '}';
}

std::string EncodeDirManifest(const DirManifest& m) {
  std::string out;
  out.reserve(64 + m.entries.size() * 160);
  out += "{\"stream\":";
  AppendString(out, m.stream_type);
  out += ",\"entries\":[";
  for (size_t i = 0; i < m.entries.size(); i++) {
    if (i) out += ',';
    AppendJson(out, m.entries[i]);
  }
  out += "],\"summary\":";
  if (m.summary) {
    AppendJson(out, *m.summary);
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

Json ToJson(const DirEntry& e) {
  std::string text;
  AppendJson(text, e);
  auto parsed = velmora::ParseJson(text);
  return parsed.ok() ? std::move(*parsed) : Json();
}

Result<DirectorySummary> SummaryFromJson(const Json& j) {
  if (!j.is_object()) return FieldError("directory summary", j, "object");
  DirectorySummary s;
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (key == "size") {
      ASSIGN_OR_RETURN(s.total_file_size, IntField<int64_t>(v, key));
    } else if (key == "files") {
      ASSIGN_OR_RETURN(s.total_file_count, IntField<int64_t>(v, key));
    } else if (key == "symlinks") {
      ASSIGN_OR_RETURN(s.total_symlink_count, IntField<int64_t>(v, key));
    } else if (key == "dirs") {
      ASSIGN_OR_RETURN(s.total_dir_count, IntField<int64_t>(v, key));
    } else if (key == "maxTime") {
      ASSIGN_OR_RETURN(s.max_mod_time, TimeField(v, key));
    } else if (key == "incomplete") {
      ASSIGN_OR_RETURN(s.incomplete_reason, StringField(v, key));
    } else if (key == "numFailed") {
      ASSIGN_OR_RETURN(s.num_failed, IntField<int64_t>(v, key));
    } else if (key == "numIgnoredErrors") {
      ASSIGN_OR_RETURN(s.num_ignored_errors, IntField<int64_t>(v, key));
    } else if (key == "errors") {
      if (!v.is_array()) return FieldError(key, v, "array");
      for (const Json& item : v) {
        if (!item.is_object()) return FieldError(key, item, "object");
        EntryWithError f;
        if (auto p = item.find("path"); p != item.end() && !p->is_null()) {
          ASSIGN_OR_RETURN(f.path, StringField(*p, "path"));
        }
        if (auto p = item.find("error"); p != item.end() && !p->is_null()) {
          ASSIGN_OR_RETURN(f.error, StringField(*p, "error"));
        }
        s.failed_entries.push_back(std::move(f));
      }
    }
  }
  return s;
}

Result<DirEntry> DirEntryFromJson(const Json& j) {
  if (!j.is_object()) return FieldError("directory entry", j, "object");
  DirEntry e;
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (key == "name") {
      ASSIGN_OR_RETURN(e.name, StringField(v, key));
    } else if (key == "type") {
      ASSIGN_OR_RETURN(e.type, StringField(v, key));
    } else if (key == "mode") {
      if (!v.is_string()) return Error::New("unable to unmarshal JSON: mode is not a string");
      ASSIGN_OR_RETURN(e.mode, ParseMode(v.get_ref<const std::string&>()));
    } else if (key == "size") {
      ASSIGN_OR_RETURN(e.size, IntField<int64_t>(v, key));
    } else if (key == "mtime") {
      ASSIGN_OR_RETURN(e.mtime, TimeField(v, key));
    } else if (key == "uid") {
      ASSIGN_OR_RETURN(e.uid, IntField<uint32_t>(v, key));
    } else if (key == "gid") {
      ASSIGN_OR_RETURN(e.gid, IntField<uint32_t>(v, key));
    } else if (key == "obj") {
      ASSIGN_OR_RETURN(e.object_id, object::IDFromJson(v));
    } else if (key == "summ") {
      ASSIGN_OR_RETURN(e.summary, SummaryFromJson(v));
    }
  }
  return e;
}

namespace {

// Decodes a listing straight from the parser's events: entry fields go into
// the entry as they arrive, and only summaries and unknown values are built
// as JSON values first. The parser keeps its own nesting on the heap, so a
// deeply nested document cannot exhaust the stack; values are captured only
// up to kListingLimits.max_depth.
class ListingDecoder final : public nlohmann::json_sax<Json> {
 public:
  Error error;
  DirManifest listing;
  bool has_stream = false;

  bool null() override { return Scalar(Json()); }
  bool boolean(bool v) override { return Scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Json(v)); }
  bool string(string_t& v) override {
    if (capture_.empty() && depth_ == 3) return EntryString(v);
    if (capture_.empty() && depth_ == 1 && key_ == "stream") {
      listing.stream_type = std::move(v);
      has_stream = true;
      return true;
    }
    return Scalar(Json(std::move(v)));
  }
  bool binary(binary_t&) override { return Fail(Error::New("unexpected binary value")); }

  bool start_object(std::size_t) override {
    if (!capture_.empty() || (depth_ == 3) || (depth_ == 1 && key_ != "entries") || depth_ > 3) {
      return StartCapture(Json::object());
    }
    if (depth_ == 2) listing.entries.emplace_back();
    if (depth_ != 0 && depth_ != 2) return Fail(Error::New("entries are not an array"));
    depth_++;
    return true;
  }
  bool end_object() override {
    if (!capture_.empty()) return EndCapture();
    depth_--;
    return true;
  }
  bool start_array(std::size_t) override {
    if (capture_.empty() && depth_ == 1 && key_ == "entries") {
      depth_++;
      return true;
    }
    if (capture_.empty() && depth_ == 0) return Fail(Error::New("not an object"));
    return StartCapture(Json::array());
  }
  bool end_array() override {
    if (!capture_.empty()) return EndCapture();
    depth_--;
    return true;
  }
  bool key(string_t& k) override {
    if (!capture_.empty()) {
      capture_key_ = std::move(k);
    } else {
      key_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return Fail(Error::New(e.what()));
  }

 private:
  bool Fail(Error err) {
    if (error.ok()) error = std::move(err);
    return false;
  }

  // A value outside what is decoded directly.
  bool Scalar(Json v) {
    if (!capture_.empty()) return Add(std::move(v));
    if (v.is_null()) return true;  // a null field is an absent one
    if (depth_ == 3) return EntryNumber(v);
    if (depth_ == 2) return Fail(FieldError("directory entry", v, "object"));
    if (depth_ == 1 && key_ == "entries") return Fail(Error::New("entries are not an array"));
    if (depth_ == 0) return Fail(Error::New("not an object"));
    return true;  // an unknown top-level field
  }

  bool EntryString(std::string& v) {
    DirEntry& e = listing.entries.back();
    if (key_ == "name") {
      e.name = std::move(v);
    } else if (key_ == "type") {
      e.type = std::move(v);
    } else if (key_ == "mode") {
      auto mode = ParseMode(v);
      if (mode.failed()) return Fail(mode.error());
      e.mode = *mode;
    } else if (key_ == "mtime") {
      auto t = ParseTimestamp(v);
      if (t.failed()) return Fail(t.error().Wrap("invalid mtime"));
      e.mtime = *t;
    } else if (key_ == "obj") {
      auto id = object::ID::Parse(v);
      if (id.failed()) return Fail(id.error().Wrap("invalid object ID"));
      e.object_id = *id;
    } else if (key_ == "size" || key_ == "uid" || key_ == "gid" || key_ == "summ") {
      return Fail(FieldError(key_, Json(v), "number or object"));
    }
    return true;
  }

  bool EntryNumber(const Json& v) {
    DirEntry& e = listing.entries.back();
    Error err;
    if (key_ == "size") {
      err = Assign(IntField<int64_t>(v, key_), e.size);
    } else if (key_ == "uid") {
      err = Assign(IntField<uint32_t>(v, key_), e.uid);
    } else if (key_ == "gid") {
      err = Assign(IntField<uint32_t>(v, key_), e.gid);
    } else if (key_ == "mode") {
      err = Error::New("unable to unmarshal JSON: mode is not a string");
    } else if (key_ == "name" || key_ == "type" || key_ == "mtime" || key_ == "obj" ||
               key_ == "summ") {
      err = FieldError(key_, v, "string");
    }
    return err.ok() || Fail(err);
  }

  template <typename T>
  static Error Assign(Result<T> r, T& out) {
    if (r.failed()) return r.error();
    out = *r;
    return Error();
  }

  bool StartCapture(Json v) {
    if (capture_.size() + depth_ >= static_cast<size_t>(kListingLimits.max_depth)) {
      return Fail(Error::New(velmora::kJsonTooDeep));
    }
    if (capture_.empty()) {
      captured_ = std::move(v);
      capture_.push_back(&captured_);
      return true;
    }
    Json* parent = capture_.back();
    Json* child = parent->is_array() ? &parent->emplace_back(std::move(v))
                                     : &((*parent)[capture_key_] = std::move(v));
    capture_.push_back(child);
    return true;
  }
  bool Add(Json v) {
    Json* parent = capture_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
    } else {
      (*parent)[capture_key_] = std::move(v);
    }
    return true;
  }
  bool EndCapture() {
    capture_.pop_back();
    if (!capture_.empty()) return true;
    Error err;
    if (depth_ == 3 && key_ == "summ") {
      err = Assign(SummaryFromJson(captured_), listing.entries.back().summary.emplace());
    } else if (depth_ == 3 &&
               (key_ == "name" || key_ == "type" || key_ == "mode" || key_ == "mtime" ||
                key_ == "obj" || key_ == "size" || key_ == "uid" || key_ == "gid")) {
      err = FieldError(key_, captured_, "scalar");
    } else if (depth_ == 2) {
      err = FieldError("directory entry", captured_, "object");
    } else if (depth_ == 1 && key_ == "summary") {
      err = Assign(SummaryFromJson(captured_), listing.summary.emplace());
    } else if (depth_ == 1 && key_ == "stream") {
      err = Error::New("invalid directory stream type");
    } else if (depth_ == 1 && key_ == "entries") {
      err = Error::New("entries are not an array");
    }
    return err.ok() || Fail(err);
  }

  int depth_ = 0;  // 1: the document, 2: entries, 3: an entry
  std::string key_;
  Json captured_;
  std::vector<Json*> capture_;  // the value being captured, outermost first
  std::string capture_key_;
};

}  // namespace

Result<DirManifest> DecodeDirManifest(std::string_view text) {
  if (text.size() > kListingLimits.max_bytes) {
    return Error::New(velmora::kJsonTooLarge).Wrap("unable to parse directory object");
  }
  ListingDecoder d;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &d);
  } catch (const Json::exception& e) {
    d.error = Error::New(e.what());
  }
  if (!ok || d.error.failed()) {
    Error cause = d.error.failed() ? d.error : Error::New("invalid JSON");
    if (cause.text() == "invalid directory stream type") return cause;
    return cause.Wrap("unable to parse directory object");
  }
  if (!d.has_stream || d.listing.stream_type != kDirectoryStreamType) {
    return Error::New("invalid directory stream type");
  }
  DirManifest& m = d.listing;
  std::unordered_set<std::string_view> names;
  names.reserve(m.entries.size());
  for (const DirEntry& e : m.entries) {
    if (e.name.empty()) return Error::New("unable to parse directory object: entry without a name");
    if (!names.insert(e.name).second) {
      return Error::New(
          StrCat("unable to parse directory object: duplicate entry ", velmora::Quote(e.name)));
    }
  }
  return std::move(d.listing);
}

}  // namespace tavro::snapshot
