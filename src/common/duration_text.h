// Durations in messages, as "1h0m0s", "15m0s", "1.5s", "300ms", "0s".
#pragma once

#include <chrono>
#include <string>

namespace tavro::format {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tavro::format
