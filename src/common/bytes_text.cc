/*
 * Formats byte counts by dividing by 1000 or 1024 while the magnitude is at least 0.9 of the base,
 * stopping at exa. The default base is an atomic flag, so any thread can read it.
 */
#include "common/bytes_text.h"

#include <atomic>
#include <cstdio>

namespace velmora {
namespace {

std::atomic<bool> binary_units{false};

}  // namespace

void SetBinaryByteUnits(bool base2) { binary_units = base2; }

std::string BytesToString(int64_t bytes) { return BytesToString(bytes, binary_units); }

std::string BytesToString(int64_t bytes, bool base2) {
  static const char* kDecimal[] = {"", "K", "M", "G", "T", "P", "E"};
  static const char* kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  const char** units = base2 ? kBinary : kDecimal;
  const double base = base2 ? 1024.0 : 1000.0;
  double value = static_cast<double>(bytes);
  int unit = 0;
  // With base 1000, 900 moves up to 0.9 KB, but 899 stays as bytes.
  while (unit < 6 && (value < 0 ? -value : value) >= 0.9 * base) {
    value /= base;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  std::string text = buf;
  // Trailing zeros and a bare point are cut, so 1.0 prints as "1".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + units[unit] + "B";
}

}  // namespace velmora
