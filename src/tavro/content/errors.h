// Failures of the content layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::content {

// Parse reports a bad leading letter as kInvalidContentPrefix; FromHash and ValidatePrefix use
// this kind instead, whose text spells out the allowed letters.
inline constexpr velmora::ErrorKind kInvalidPrefix{
    "invalid prefix, must be empty or a single letter between 'g' and 'z'"};
inline constexpr velmora::ErrorKind kInvalidContentPrefix{"invalid content prefix"};
inline constexpr velmora::ErrorKind kHashTooLong{"hash too long"};
inline constexpr velmora::ErrorKind kHashTooShort{"hash too short"};
inline constexpr velmora::ErrorKind kInvalidContentHash{"invalid content hash"};
// Parse gives this kind its own text with the quoted input, so test it with Is rather than by its
// text.
inline constexpr velmora::ErrorKind kIDTooShort{"id too short"};

}  // namespace tavro::content
