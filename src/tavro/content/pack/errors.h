// Failures of the pack layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::content::pack {

using velmora::ErrorKind;

// The end of a pack blob holds no postamble that checks out: its length
// byte, its CRC or its version is wrong. The text says which, and names the
// blob when one is known ("unable to find valid postamble in file <id>").
inline constexpr ErrorKind kInvalidPostamble{"unable to find valid postamble"};
// A postamble whose encoding needs more than 255 bytes before its length
// byte ("postamble too long: <n>").
inline constexpr ErrorKind kPostambleTooLong{"postamble too long"};
// The postamble points outside the blob ("unable to find valid local index
// in file <id> - invalid offset/length"), or the decrypted local index is
// not an index ("unable to open local index in file <id>: ...").
inline constexpr ErrorKind kInvalidLocalIndex{"unable to find valid local index"};
// A blob under the session marker prefix whose name carries no session
// ("found invalid session blob <id>").
inline constexpr ErrorKind kInvalidSessionBlob{"found invalid session blob"};
// A session marker whose plaintext is not a session ("error parsing session").
inline constexpr ErrorKind kInvalidSession{"error parsing session"};

}  // namespace tavro::content::pack
