#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Byte counts for messages: "899 B", "0.9 KB", "1.5 KB". Base 1000, or 1024
// with binary unit names ("1.5 KiB") when `base2`; without it, as the
// program chose with SetBinaryByteUnits.
std::string BytesToString(int64_t bytes);
std::string BytesToString(int64_t bytes, bool base2);

// The unit base of BytesToString(bytes) for the whole process (default
// 1000), set once where a program starts.
void SetBinaryByteUnits(bool base2);

}  // namespace velmora
