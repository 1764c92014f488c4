/*
 * Parses, prints and derives object IDs. The text form is a run of 'I' per indirection level, an
 * optional 'Z' for compression, then the content ID. IndirectTo and IndexObjectID move one level
 * up or down, while Parse and IndirectTo enforce the level cap and the rule that compression and
 * indirection never combine. JSON carries the ID as its text.
 */
#include "tavro/object/id.h"

#include "common/json.h"
#include "common/strings.h"
#include "tavro/object/errors.h"

namespace tavro::object {

using velmora::StrCat;

inline constexpr velmora::ErrorKind kUnmarshalObjectID{"unable to unmarshal object ID"};
inline constexpr velmora::ErrorKind kInvalidObjectID{"invalid object ID"};

Result<ID> ID::IndirectTo(const ID& index) {
  if (index.compressed_) {
    return Error::New(kMalformedObjectID,
                      "malformed object ID - compression and indirection are mutually exclusive");
  }
  if (index.indirection_ >= kMaxIndirection) {
    return Error::New(kMalformedObjectID, StrCat("malformed object ID - more than ",
                                                 kMaxIndirection, " levels of indirection"));
  }
  ID id = index;
  id.indirection_++;
  return id;
}

Result<ID> ID::Parse(std::string_view text) {
  // The empty text is the zero ID and is accepted without parsing a content ID.
  if (text.empty()) return ID();
  ID id;
  size_t levels = 0;
  while (levels < text.size() && text[levels] == 'I') ++levels;
  // All leading 'I's are counted before the check, so 17 or 300 of them give the same cap error.
  if (levels > kMaxIndirection) {
    return Error::New(kMalformedObjectID, StrCat("malformed object ID - more than ",
                                                 kMaxIndirection, " levels of indirection"));
  }
  // The cast cannot truncate because levels is at most kMaxIndirection, which is 16.
  id.indirection_ = static_cast<uint8_t>(levels);
  std::string_view rest = text.substr(levels);
  if (!rest.empty() && rest[0] == 'Z') {
    if (levels > 0) {
      return Error::New(kMalformedObjectID,
                        "malformed object ID - compression and indirection are mutually exclusive");
    }
    id.compressed_ = true;
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest[0] == 'D') rest.remove_prefix(1);  // an older form, read only
  auto cid = content::ID::Parse(rest);
  if (cid.failed()) {
    // The cause follows the quoted remainder, e.g. "malformed content ID: \"xyz\": invalid content
    // hash".
    return cid.error().Wrap(kMalformedObjectID,
                            StrCat("malformed content ID: ", velmora::Quote(rest)));
  }
  id.cid_ = *cid;
  return id;
}

std::string ID::String() const {
  if (empty()) return "";
  // For example, indirection 2, not compressed, content "k…" prints as "IIk…".
  std::string s(indirection_, 'I');
  if (compressed_) s += 'Z';
  return s + cid_.String();
}

std::optional<ID> ID::IndexObjectID() const {
  if (indirection_ == 0) return std::nullopt;
  ID id = *this;
  id.indirection_--;
  return id;
}

std::optional<content::ID> ID::ContentID() const {
  if (indirection_ != 0) return std::nullopt;
  return cid_;
}

velmora::Json ToJson(const ID& id) { return id.String(); }

Result<ID> IDFromJson(const velmora::Json& value) {
  if (!value.is_string()) return Error::New(kUnmarshalObjectID);
  auto id = ID::Parse(value.get_ref<const std::string&>());
  if (id.failed()) return Error::WithCause(kInvalidObjectID, id.error());
  return id;
}

}  // namespace tavro::object
