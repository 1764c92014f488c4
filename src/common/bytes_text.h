#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Byte counts for messages: "899 B", "0.9 KB", "1.5 KB". Base 1000, or 1024
// with binary unit names when TAVRO_BYTES_STRING_BASE_2 is set to true.
std::string BytesToString(int64_t bytes);
std::string BytesToString(int64_t bytes, bool base2);

}  // namespace velmora
