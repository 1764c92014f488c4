/*
 * Encodes directory entries, summaries and listings to compact JSON by hand, and decodes entries
 * and summaries back through the general JSON library. The encoders all append to one caller-owned
 * string. EncodeDirManifest writes the listing frame and calls AppendJson for each entry; an
 * entry's AppendJson calls the summary's AppendJson for its summ member, and every string value
 * goes through AppendString. An entry leaves out each member that holds its default value, except
 * obj. So the decoders start from a default-constructed DirEntry or DirectorySummary, fill only
 * the members that are present, and skip null members and unknown keys. Modes travel as octal text
 * and times as RFC 3339 text in both directions.
 */
#include "tavro/snapshot/dir_entry.h"

#include <algorithm>
#include <charconv>

#include "common/json.h"
#include "common/strings.h"
#include "common/time.h"

namespace tavro::snapshot {

using velmora::Json;
using velmora::StrCat;

namespace {

// A JSON string. Plain ASCII, by far the common case, is copied as it is;
// anything else goes through the JSON library (invalid UTF-8 replaced).
void AppendString(std::string& out, std::string_view s) {
  // A byte counts as plain only if it is printable ASCII and is neither a quote nor a backslash. A
  // single byte outside that set, such as a tab or any byte of a multi-byte UTF-8 character, sends
  // the whole string down the library path.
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

// The caller keeps `first` for the whole object, so only the first key is written without a
// leading comma. Keys are copied without escaping, so callers pass only plain ASCII literals.
void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

template <typename T>
void AppendNumber(std::string& out, T v) {
  // 24 bytes hold any 64-bit integer in decimal; the longest, the minimum int64, is 20 characters
  // including its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The message names the key, the wanted JSON type and the library's name for the type found, for
// example "invalid uid: integer expected, got ..." followed by that name.
Error FieldError(std::string_view key, const Json& value, std::string_view want) {
  return Error::New(StrCat("invalid ", key, ": ", want, " expected, got ", value.type_name()));
}

Result<std::string> StringField(const Json& v, std::string_view key) {
  if (!v.is_string()) return FieldError(key, v, "string");
  return v.get<std::string>();
}

template <typename T>
Result<T> IntField(const Json& v, std::string_view key) {
  // Non-negative integers are tested as unsigned first, so values above the int64 range still get
  // a range check rather than a type error. Floating-point values fall to the last branch even
  // when they are whole, so 1.0 is refused as not an integer.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (std::in_range<T>(i)) return static_cast<T>(i);
  } else {
    return FieldError(key, v, "integer");
  }
  // This is reached only when the value is an integer that std::in_range rejects for T. For
  // example, uid 4294967296 fails in_range<uint32_t> and produces "invalid uid: 4294967296 out of
  // range".
  return Error::New(StrCat("invalid ", key, ": ", v.dump(), " out of range"));
}

Result<UTCTimestamp> TimeField(const Json& v, std::string_view key) {
  // Type errors come straight from StringField. A parse failure is wrapped with "invalid " and the
  // key, so mtime and maxTime errors say which field failed.
  ASSIGN_OR_RETURN(std::string text, StringField(v, key));
  auto t = ParseTimestamp(text);
  if (t.failed()) return t.error().Wrap(StrCat("invalid ", key));
  return t;
}

}  // namespace

std::string TimestampText(UTCTimestamp t) { return t.Rfc3339Utc(); }

Result<UTCTimestamp> ParseTimestamp(std::string_view text) {
  return velmora::FileTime::ParseRfc3339(text);
}

// When exactly one side is a directory, the result is that side's flag, so directory "z" sorts
// before file "a". Two directories, or two non-directories, fall back to comparing their names
// byte by byte.
bool EntryLess(const DirEntry& a, const DirEntry& b) {
  const bool ad = a.IsDirectory(), bd = b.IsDirectory();
  if (ad != bd) return ad;
  return a.name < b.name;
}

void SortEntries(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), EntryLess);
}

// The leading '0' sits in buf[0] and the octal digits start at buf[1]. So 0644 becomes "0644", and
// the setuid bit 0x800000 alone becomes "040000000". The widest uint32_t needs 11 octal digits,
// which fits in the 16 bytes.
std::string ModeText(uint32_t mode) {
  if (mode == 0) return "";
  char buf[16] = {'0'};
  auto r = std::to_chars(buf + 1, buf + sizeof buf, mode, 8);
  return std::string(buf, r.ptr);
}

Result<uint32_t> ParseMode(std::string_view text) {
  // The prefix selects the base and is stripped before from_chars, which accepts no prefix. "0644"
  // reads as octal 420, "0x1ff" as 511 and "644" as decimal 644. A lone "0" is too short for the
  // octal branch and reads as decimal zero.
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
  // This refuses empty digits (as in "" or "0x"), a leading sign, values beyond 32 bits, and
  // trailing text. For example, "0x0x1" stops parsing after its second '0' and fails the end
  // check.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return Error::New(StrCat("unable to parse permission string ", velmora::Quote(text)));
  }
  return mode;
}

void AppendJson(std::string& out, const DirectorySummary& s) {
  // The five totals and maxTime are always written first, so every optional member after them can
  // begin with a comma.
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
  // This starts as false because the fixed members are already written, so each AppendKey from
  // here on puts a comma first. numFailed is always written, while the others appear only when
  // non-zero or non-empty.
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
  // Each member is written only when it differs from its default, except obj, which is always
  // written. An entry with nothing else set therefore encodes as just its obj member.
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
  // The summary is appended to the same string, nested inside this entry's object.
  if (e.summary) {
    AppendKey(out, first, "summ");
    AppendJson(out, *e.summary);
  }
  out += '}';
}

std::string EncodeDirManifest(const DirManifest& m) {
  std::string out;
  // This reserves a size guess of about 160 bytes per entry; the string still grows if the entries
  // turn out longer.
  out.reserve(64 + m.entries.size() * 160);
  out += "{\"stream\":";
  AppendString(out, m.stream_type);
  out += ",\"entries\":[";
  for (size_t i = 0; i < m.entries.size(); i++) {
    if (i) out += ',';
    AppendJson(out, m.entries[i]);
  }
  out += "],\"summary\":";
  // An absent summary is written as null, which the decoders treat the same as a missing member.
  if (m.summary) {
    AppendJson(out, *m.summary);
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

// Building the value from text gives it exactly the members AppendJson writes. If that text fails
// to parse, a default-constructed Json is returned, not an error.
Json ToJson(const DirEntry& e) {
  std::string text;
  AppendJson(text, e);
  auto parsed = velmora::ParseJson(text);
  return parsed.ok() ? std::move(*parsed) : Json();
}

Result<DirectorySummary> SummaryFromJson(const Json& j) {
  if (!j.is_object()) return FieldError("directory summary", j, "object");
  DirectorySummary s;
  // Null members are skipped and unknown keys ignored, so fields that are missing keep the
  // DirectorySummary defaults of zero and empty.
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
      // Each item must be an object. Its path and error members are optional and default to empty,
      // and any other members of the item are ignored.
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
  // obj goes through object::IDFromJson, so an ID it rejects fails the whole entry. This function
  // never sets malformed.
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (key == "name") {
      ASSIGN_OR_RETURN(e.name, StringField(v, key));
    } else if (key == "type") {
      ASSIGN_OR_RETURN(e.type, StringField(v, key));
    } else if (key == "mode") {
      // The message text is the same one the streaming decoder gives for a mode that is not a
      // string.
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

}  // namespace tavro::snapshot
