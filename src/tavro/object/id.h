// Object IDs name byte streams stored as contents. A direct ID names one
// content (optionally compressed by the object layer); an ID with
// indirection n > 0 names, at depth n, an index of the stream's chunks.
//
// Text form: "I" once per level of indirection, "Z" when compressed, then
// the content ID's text. The zero ID (no object) is the empty text.
//   0123...ef     a one-chunk file          k0123...ef   a small listing
//   Ix0123...ef   a file of several chunks  Ik0123...ef  a large listing
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/result.h"
#include "tavro/content/id.h"

namespace tavro::object {

using velmora::Error;
using velmora::Result;

// Deeper indexes cannot arise from real streams (each level divides the
// size by thousands); the cap keeps hostile IDs from deep recursion.
inline constexpr int kMaxIndirection = 16;

class ID {
 public:
  // The zero ID.
  ID() = default;

  static ID Direct(const content::ID& cid, bool compressed = false) {
    ID id;
    id.cid_ = cid;
    id.compressed_ = compressed;
    return id;
  }
  // The ID of the stream whose chunk index is the object `index`. Fails
  // past kMaxIndirection levels and for a compressed `index`.
  static Result<ID> IndirectTo(const ID& index);

  // Parses the text form; "" is the zero ID. Errors name the text:
  // "malformed object ID - compression and indirection are mutually
  // exclusive", "malformed object ID - more than 16 levels of indirection",
  // "malformed content ID: \"<text>\"".
  static Result<ID> Parse(std::string_view text);

  std::string String() const;

  bool empty() const { return cid_.empty() && indirection_ == 0 && !compressed_; }
  uint8_t indirection() const { return indirection_; }
  bool compressed() const { return compressed_; }
  const content::ID& content_id() const { return cid_; }

  // For an indirect ID, the ID of its index object (one level less).
  std::optional<ID> IndexObjectID() const;
  // For a direct ID, its content ID (compression() tells whether the
  // object layer compressed it).
  std::optional<content::ID> ContentID() const;

  friend auto operator<=>(const ID&, const ID&) = default;
  friend bool operator==(const ID&, const ID&) = default;

 private:
  content::ID cid_;
  uint8_t indirection_ = 0;
  bool compressed_ = false;
};

// JSON: a string holding the text form. Errors: "unable to unmarshal
// object ID" (not a string), "invalid object ID: <cause>".
velmora::Json ToJson(const ID& id);
Result<ID> IDFromJson(const velmora::Json& value);

}  // namespace tavro::object
