#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace velmora {

// Bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace velmora
