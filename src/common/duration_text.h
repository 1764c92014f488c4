// Durations in messages: hours, minutes and seconds with the fraction's
// trailing zeros dropped from one second up ("1h0m0s", "15m0s", "2m3.5s");
// below a second the largest of ms, µs and ns that keeps a whole part
// ("300ms", "1.5µs", "12ns"); zero is "0s" and a negative one has a leading
// "-". Exact to the nanosecond: computed in integers.
#pragma once

#include <chrono>
#include <string>

namespace velmora {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace velmora
