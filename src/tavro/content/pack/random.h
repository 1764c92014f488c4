// Random bytes for names, preambles and padding.
#pragma once

#include <cstddef>
#include <string>

namespace tavro::content::pack::internal {

// `n` bytes from the operating system's cryptographic source; should that
// ever fail, from std::random_device, so that naming a pack or a session
// cannot fail.
std::string Random(size_t n);

}  // namespace tavro::content::pack::internal
