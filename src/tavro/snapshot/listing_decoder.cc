// Decoding a directory listing straight from its JSON text.
//
// Listings are the largest JSON the engine reads (a folder of a million
// files is some 200 MB) and every backup re-reads the previous snapshot's,
// so this reader walks the text once and fills entries in place: names and
// other plain strings are sliced from the text, numbers read as they
// stand, and only what is not a listing field is skipped, never built.
// It accepts exactly the JSON grammar (RFC 8259, UTF-8 checked), since
// listings come from the repository and are outside input.
#include <charconv>
#include <cstring>
#include <type_traits>
#include <unordered_set>

#include "common/json.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "tavro/snapshot/dir_entry.h"

namespace tavro::snapshot {

using velmora::StrCat;

namespace {

// Listings are shallow; deeper values can only be unknown fields.
constexpr int kMaxDepth = 16;
// Texts above 1 GiB are refused before any parsing. The test's reference parse passes the same
// byte limit, and kMaxDepth as its depth limit.
constexpr size_t kMaxBytes = size_t{1} << 30;

// Tells what the next value is from its first byte alone. kEnd is the end of the input, and kBad
// is any byte that cannot start a JSON value.
enum class Kind { kString, kNumber, kObject, kArray, kTrue, kFalse, kNull, kEnd, kBad };

// These names appear in type errors. Both booleans read as "boolean", and kEnd and kBad read as
// "nothing", so a missing value reports "got nothing".
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kTrue:
    case Kind::kFalse:
      return "boolean";
    case Kind::kNull:
      return "null";
    default:
      return "nothing";
  }
}

// A forward-only reader over one text, with p_ as its only moving position. Each public call first
// skips whitespace, then consumes one token or value. Callers pair Peek, which consumes nothing,
// with the matching consuming call. When a call fails, the offset that Syntax reports is wherever
// p_ stopped.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Kind Peek() {
    SkipSpace();
    if (p_ == end_) return Kind::kEnd;
    // Only the first byte is examined, so "tru" is still classed as kTrue and "nope" as kNull. The
    // error comes later, when Literal consumes the value.
    switch (*p_) {
      case '"':
        return Kind::kString;
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case 't':
        return Kind::kTrue;
      case 'f':
        return Kind::kFalse;
      case 'n':
        return Kind::kNull;
      default:
        return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) ? Kind::kNumber : Kind::kBad;
    }
  }

  // Consumes `c` (after spaces) or fails.
  Error Expect(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return Syntax(StrCat("'", std::string(1, c), "' expected"));
    ++p_;
    return Error();
  }
  bool TryConsume(char c) {
    SkipSpace();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // A string value into `out` (replaced).
  Error String(std::string* out) {
    // Plain bytes are copied in runs. The loop stops only at a closing quote, a backslash, a
    // control byte, or a byte of 0x80 and above, and handles one such byte per turn. out is
    // cleared first, so a repeated member's value replaces the earlier one.
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return Syntax("string expected");
    ++p_;
    out->clear();
    for (;;) {
      const char* start = p_;
      while (p_ != end_ && Plain(*p_)) ++p_;
      out->append(start, static_cast<size_t>(p_ - start));
      if (p_ == end_) return Syntax("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return Error();
      }
      if (c == '\\') {
        RETURN_IF_ERROR(Escape(out));
      } else if (c < 0x20) {
        return Syntax("control character in string");
      } else {
        RETURN_IF_ERROR(Utf8Sequence(out));
      }
    }
  }

  // The text of a number, checked against the JSON grammar; `integral`
  // tells whether it has neither fraction nor exponent.
  Error Number(std::string_view* text, bool* integral) {
    SkipSpace();
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    // A digit must follow the optional minus, so a lone "-" fails here. "+1" and ".5" never reach
    // Number, because Peek classes them as kBad.
    if (p_ == end_ || !Digit(*p_)) return Syntax("digit expected");
    // A leading zero stands alone. For "01", Number returns the text "0" with p_ on the '1'; the
    // enclosing Object then fails because it expects ',' or '}'.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    *integral = true;
    // A fraction or an exponent clears integral, so integer fields refuse "1.0" and "1e2" even
    // though their values are whole.
    if (p_ != end_ && *p_ == '.') {
      *integral = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return Syntax("digit expected after '.'");
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      *integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return Syntax("digit expected in exponent");
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    *text = std::string_view(start, static_cast<size_t>(p_ - start));
    return Error();
  }

  Error Literal(std::string_view word) {
    SkipSpace();
    // The length test comes first, so a truncated "nul" at the end of the text fails before memcmp
    // would read past end_.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size())) {
      return Syntax("invalid literal");
    }
    p_ += word.size();
    return Error();
  }

  // Any value, checked and dropped; `depth` counts the containers around it.
  Error Skip(int depth) {
    // Skipped strings land in scratch_ and are discarded. Numbers are checked against the grammar
    // but never converted.
    switch (Peek()) {
      case Kind::kString:
        return String(&scratch_);
      case Kind::kNumber: {
        std::string_view text;
        bool integral;
        return Number(&text, &integral);
      }
      case Kind::kTrue:
        return Literal("true");
      case Kind::kFalse:
        return Literal("false");
      case Kind::kNull:
        return Literal("null");
      case Kind::kObject:
      case Kind::kArray:
        // Only containers add to the depth; a scalar is accepted at any level its container was
        // allowed to reach.
        return SkipContainer(depth + 1);
      default:
        return Syntax("value expected");
    }
  }

  // Calls `member(key)` for each member of an object; the callback reads
  // the value.
  template <typename Fn>
  Error Object(Fn&& member) {
    // The callback must consume exactly the member's value; after it returns, the reader expects
    // ',' or '}'. A trailing comma fails: in {"a":1,} the loop goes back to String, which sees '}'
    // and reports "string expected". The key buffer is reused for every member.
    RETURN_IF_ERROR(Expect('{'));
    if (TryConsume('}')) return Error();
    std::string key;
    for (;;) {
      RETURN_IF_ERROR(String(&key));
      RETURN_IF_ERROR(Expect(':'));
      RETURN_IF_ERROR(member(key));
      if (TryConsume(',')) continue;
      return Expect('}');
    }
  }

  // Calls `element()` for each element of an array.
  template <typename Fn>
  Error Array(Fn&& element) {
    // As with Object, each element() call must consume one value. [1,] fails inside element(),
    // because no value follows the comma.
    RETURN_IF_ERROR(Expect('['));
    if (TryConsume(']')) return Error();
    for (;;) {
      RETURN_IF_ERROR(element());
      if (TryConsume(',')) continue;
      return Expect(']');
    }
  }

  Error Finish() {
    SkipSpace();
    // Only whitespace may follow the top-level object, so trailing text or a second concatenated
    // listing fails here.
    return p_ == end_ ? Error() : Syntax("unexpected text after the document");
  }

 private:
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  // Copied as they stand: printable ASCII other than the quote and the
  // backslash.
  static bool Plain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  Error Syntax(std::string_view what) const {
    return Error::New(StrCat("syntax error at byte ", offset(), ": ", what));
  }
  // The offset is measured from the start of the text. That start is recovered as end_ minus the
  // stored length, because only p_ and end_ are kept as pointers.
  size_t offset() const { return static_cast<size_t>(p_ - begin()); }
  const char* begin() const { return end_ - total_; }

  Error Escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ == end_) return Syntax("unterminated escape");
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out += c;
        return Error();
      case 'b':
        *out += '\b';
        return Error();
      case 'f':
        *out += '\f';
        return Error();
      case 'n':
        *out += '\n';
        return Error();
      case 'r':
        *out += '\r';
        return Error();
      case 't':
        *out += '\t';
        return Error();
      case 'u':
        break;
      default:
        return Syntax("invalid escape");
    }
    ASSIGN_OR_RETURN(uint32_t cp, Hex4());
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Syntax("lone surrogate");
      p_ += 2;
      ASSIGN_OR_RETURN(uint32_t low, Hex4());
      if (low < 0xDC00 || low > 0xDFFF) return Syntax("lone surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Syntax("lone surrogate");
    }
    velmora::AppendUtf8(*out, cp);
    return Error();
  }

  Result<uint32_t> Hex4() {
    // Exactly four hex digits are read, in either case. The length is checked first so that the
    // loop never reads past end_.
    if (end_ - p_ < 4) return Syntax("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Syntax("invalid \\u escape");
      }
    }
    return v;
  }

  // One multi-byte UTF-8 character, checked and copied.
  Error Utf8Sequence(std::string* out) {
    const auto lead = static_cast<unsigned char>(*p_);
    // The length comes from the lead byte: 0xF0 and above gives 4, 0xE0 to 0xEF gives 3, and every
    // other byte gives 2. That includes stray continuation bytes, which are left to IsValidUtf8
    // together with sequences that run past the end. For "\xc3\x28", n is 2 and the test expects
    // the pair to be refused.
    const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (static_cast<size_t>(end_ - p_) < n || !velmora::IsValidUtf8(std::string_view(p_, n))) {
      return Syntax("invalid UTF-8 in string");
    }
    out->append(p_, n);
    p_ += n;
    return Error();
  }

  Error SkipContainer(int depth) {
    // depth is the depth of the container itself. A container found through Skip(1) arrives here
    // as 2, and one nested deeper than 16 fails with kJsonTooDeep instead of recursing further.
    if (depth > kMaxDepth) return Error::New(velmora::kJsonTooDeep);
    if (Peek() == Kind::kArray) return Array([&] { return Skip(depth); });
    return Object([&](const std::string&) { return Skip(depth); });
  }

  const char* p_;
  const char* const end_;
  // This is declared after p_ and end_, so both are already set when its initializer runs. It
  // fixes the text length used by begin() and offset().
  const size_t total_ = static_cast<size_t>(end_ - p_);
  // The sink for skipped strings. Keeping it as a member lets its buffer be reused across skips.
  std::string scratch_;
};

Error TypeError(std::string_view key, Kind got, std::string_view want) {
  return Error::New(StrCat("invalid ", key, ": ", want, " expected, got ", KindName(got)));
}

// Reads a value the listing does not use, or fails if it is not JSON.
// Null values of known fields count as absent, as do unknown fields.
class ListingReader {
 public:
  explicit ListingReader(std::string_view text) : in_(text) {}

  // has_stream records whether a non-null stream member was read, because stream_type alone cannot
  // tell an absent member from an empty string. A non-string stream fails with the exact text that
  // DecodeDirManifest passes through unwrapped.
  Error Read(DirManifest* m, bool* has_stream) {
    if (in_.Peek() != Kind::kObject) return Error::New("not an object");
    RETURN_IF_ERROR(in_.Object([&](const std::string& key) -> Error {
      const Kind k = in_.Peek();
      // Null members of any key, known or unknown, are consumed and skipped, so known fields keep
      // their defaults.
      if (k == Kind::kNull) return in_.Literal("null");
      if (key == "stream") {
        if (k != Kind::kString) return Error::New("invalid directory stream type");
        *has_stream = true;
        return in_.String(&m->stream_type);
      }
      if (key == "entries") {
        if (k != Kind::kArray) return Error::New("entries are not an array");
        m->entries.clear();  // a repeated member replaces the earlier one
        // Each element is default-constructed in place and filled directly. If any element fails,
        // the whole read fails, so a partly filled entry never reaches the caller.
        return in_.Array([&] { return Entry(&m->entries.emplace_back()); });
      }
      if (key == "summary") {
        if (k != Kind::kObject) return TypeError("directory summary", k, "object");
        return Summary(&m->summary.emplace());
      }
      // An unknown top-level member sits inside one container, the listing object, so it is
      // skipped at depth 1.
      return in_.Skip(1);
    }));
    return in_.Finish();
  }

 private:
  Error Entry(DirEntry* e) {
    const Kind k = in_.Peek();
    if (k != Kind::kObject) return TypeError("directory entry", k, "object");
    return in_.Object([&](const std::string& key) -> Error {
      const Kind v = in_.Peek();
      if (v == Kind::kNull) return in_.Literal("null");
      if (key == "name") return Text(key, v, &e->name);
      if (key == "type") return Text(key, v, &e->type);
      if (key == "mode") {
        if (v != Kind::kString) return Error::New("unable to unmarshal JSON: mode is not a string");
        RETURN_IF_ERROR(in_.String(&text_));
        ASSIGN_OR_RETURN(e->mode, ParseMode(text_));
        return Error();
      }
      if (key == "size") return Integer(key, v, &e->size);
      if (key == "mtime") return Timestamp(key, v, &e->mtime);
      if (key == "uid") return Integer(key, v, &e->uid);
      if (key == "gid") return Integer(key, v, &e->gid);
      if (key == "obj") {
        // An object ID that does not parse does not fail the listing. The entry keeps a default ID
        // and the wrapped parse error in malformed, and reading continues with the rest of the
        // folder.
        RETURN_IF_ERROR(Text(key, v, &text_));
        auto id = object::ID::Parse(text_);
        if (id.failed()) {
          e->malformed = id.error().Wrap("invalid object ID").text();
          e->object_id = object::ID();
          return Error();
        }
        e->object_id = *id;
        // With two obj members, the last one decides both the ID and malformed. A later valid ID
        // therefore clears the mark left by an earlier invalid one.
        e->malformed.clear();  // a repeated member replaces the earlier one
        return Error();
      }
      if (key == "summ") {
        if (v != Kind::kObject) return TypeError(key, v, "object");
        return Summary(&e->summary.emplace());
      }
      // An unknown entry member lies inside the listing object, the entries array and the entry,
      // which makes depth 3.
      return in_.Skip(3);
    });
  }

  Error Summary(DirectorySummary* s) {
    return in_.Object([&](const std::string& key) -> Error {
      const Kind v = in_.Peek();
      if (v == Kind::kNull) return in_.Literal("null");
      if (key == "size") return Integer(key, v, &s->total_file_size);
      if (key == "files") return Integer(key, v, &s->total_file_count);
      if (key == "symlinks") return Integer(key, v, &s->total_symlink_count);
      if (key == "dirs") return Integer(key, v, &s->total_dir_count);
      if (key == "maxTime") return Timestamp(key, v, &s->max_mod_time);
      if (key == "incomplete") return Text(key, v, &s->incomplete_reason);
      if (key == "numFailed") return Integer(key, v, &s->num_failed);
      if (key == "numIgnoredErrors") return Integer(key, v, &s->num_ignored_errors);
      if (key == "errors") {
        if (v != Kind::kArray) return TypeError(key, v, "array");
        // A repeated errors member replaces the earlier list. Each item is appended before it is
        // read, and an item that fails aborts the whole read.
        s->failed_entries.clear();
        return in_.Array([&]() -> Error {
          const Kind item = in_.Peek();
          if (item != Kind::kObject) return TypeError(key, item, "object");
          EntryWithError& f = s->failed_entries.emplace_back();
          return in_.Object([&](const std::string& field) -> Error {
            const Kind fv = in_.Peek();
            if (fv == Kind::kNull) return in_.Literal("null");
            if (field == "path") return Text(field, fv, &f.path);
            if (field == "error") return Text(field, fv, &f.error);
            return in_.Skip(5);
          });
        });
      }
      return in_.Skip(4);
    });
  }

  Error Text(std::string_view key, Kind v, std::string* out) {
    if (v != Kind::kString) return TypeError(key, v, "string");
    return in_.String(out);
  }

  template <typename T>
  Error Integer(std::string_view key, Kind v, T* out) {
    if (v != Kind::kNumber) return TypeError(key, v, "integer");
    std::string_view text;
    bool integral = false;
    RETURN_IF_ERROR(in_.Number(&text, &integral));
    if (!integral) return Error::New(StrCat("invalid ", key, ": integer expected, got number"));
    T value{};
    // "-0" is zero, also for unsigned fields.
    if constexpr (std::is_unsigned_v<T>) {
      // from_chars refuses a minus sign for unsigned types, so "-0", the only all-zero negative
      // text Number can return, is stripped to "0". Any other negative text, such as "-5", still
      // fails below as out of range.
      if (text.starts_with("-") && text.find_first_not_of('0', 1) == std::string_view::npos) {
        text.remove_prefix(1);
      }
    }
    // from_chars checks T's range. 4294967296 overflows uint32_t and 9223372036854775808 overflows
    // int64_t, and both are reported as out of range. -9223372036854775808 fits int64_t exactly.
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return Error::New(StrCat("invalid ", key, ": ", text, " out of range"));
    }
    *out = value;
    return Error();
  }

  Error Timestamp(std::string_view key, Kind v, UTCTimestamp* out) {
    // The text is read into the shared text_ buffer, and a parse failure is wrapped with the key,
    // the same way TimeField does it.
    RETURN_IF_ERROR(Text(key, v, &text_));
    auto t = ParseTimestamp(text_);
    if (t.failed()) return t.error().Wrap(StrCat("invalid ", key));
    *out = *t;
    return Error();
  }

  Reader in_;
  // Scratch space for mode, obj and timestamp text, reused between fields because none of them is
  // kept as text.
  std::string text_;
};

}  // namespace

Result<DirManifest> DecodeDirManifest(std::string_view text) {
  if (text.size() > kMaxBytes) {
    return Error::New(velmora::kJsonTooLarge).Wrap("unable to parse directory object");
  }
  DirManifest m;
  // The default stream type is cleared so that the returned value carries only what the text held.
  m.stream_type.clear();
  bool has_stream = false;
  Error err = ListingReader(text).Read(&m, &has_stream);
  if (err.failed()) {
    // The error is compared by its text, so the stream-type error raised inside Read comes back
    // unwrapped, identical to the one below.
    if (err.text() == "invalid directory stream type") return err;
    return err.Wrap("unable to parse directory object");
  }
  if (!has_stream || m.stream_type != kDirectoryStreamType) {
    return Error::New("invalid directory stream type");
  }
  // The views point into the entries' own name strings, which stay in place because the vector is
  // not resized during the loop. Entries already marked by a bad object ID are skipped and claim
  // no name. So for entries a (bad ID) then a, the second stays unmarked, while for a then a the
  // second is marked as a duplicate.
  std::unordered_set<std::string_view> names;
  names.reserve(m.entries.size());
  for (DirEntry& e : m.entries) {
    if (!e.malformed.empty()) continue;
    if (e.name.empty()) {
      e.malformed = "entry without a name";
    } else if (!names.insert(e.name).second) {
      e.malformed = StrCat("duplicate entry ", velmora::Quote(e.name));
    }
  }
  return m;
}

}  // namespace tavro::snapshot
