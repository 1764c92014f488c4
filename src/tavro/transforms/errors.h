// Failures of building a repository's content transforms, tested with
// err.Is(kX) through any wrapping.
#pragma once

#include "common/error.h"

namespace tavro::transforms {

// The encryptor was built but could not seal and open an empty content.
inline constexpr velmora::ErrorKind kInvalidEncryptor{"invalid encryptor"};

}  // namespace tavro::transforms
