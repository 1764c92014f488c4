/*
 * Formats a signed nanosecond count using integers only. Below a second, the magnitude picks ns,
 * µs or ms. From a second up, hours and minutes are whole units and Fixed prints the seconds with
 * up to nine fractional digits.
 */
#include "common/duration_text.h"

#include <cstdint>

namespace velmora {
namespace {

// `value` / 10^digits with trailing zeros of the fraction removed.
std::string Fixed(uint64_t value, int digits) {
  std::string whole = std::to_string(value);
  // Left-pads so at least one digit stays before the point: Fixed(5, 3) pads "5" to "0005" and
  // gives "0.005", while Fixed(1500, 3) splits "1500" into "1" and "500" and gives "1.5".
  if (static_cast<int>(whole.size()) <= digits) {
    whole.insert(0, digits + 1 - whole.size(), '0');
  }
  std::string head = whole.substr(0, whole.size() - digits);
  std::string frac = whole.substr(whole.size() - digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? head : head + "." + frac;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Takes the magnitude without negating INT64_MIN: -(min+1) is INT64_MAX, and adding one in
  // uint64 gives 2^63.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fixed(u, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + Fixed(u, 6) + "ms";
  uint64_t seconds = u / 1000000000;
  uint64_t hours = seconds / 3600;
  uint64_t minutes = seconds / 60 % 60;
  std::string out = sign;
  if (hours) out += std::to_string(hours) + "h";
  if (hours || minutes) out += std::to_string(minutes) + "m";
  // The remainder modulo one minute keeps seconds and nanoseconds below a minute: 2m3.5s is
  // 123.5e9 ns, and that modulo 60e9 is 3.5e9, printed "3.5".
  out += Fixed(u % 60000000000ULL, 9) + "s";
  return out;
}

}  // namespace velmora
