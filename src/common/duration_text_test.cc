/*
 * Checks DurationText against a table. The table crosses each unit boundary, trims trailing zeros,
 * runs past a day in hours, and includes negative values and both int64 ends. A failing case
 * reports its raw nanosecond count.
 */
#include "common/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Values one below a boundary, such as 999999ns, must stay in the smaller unit with every digit
// kept, because Fixed trims only trailing zeros.
TEST(DurationTextTest, Table) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {100ms, "100ms"},
      {225ms, "225ms"},
      {300ms, "300ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      // A double would print this one as 3.844335938s.
      {nanoseconds(3844335937), "3.844335937s"},
      {20s, "20s"},
      {59s + 900ms, "59.9s"},
      {1min, "1m0s"},
      {2min + 3500ms, "2m3.5s"},
      {5min + 30s, "5m30s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {24h, "24h0m0s"},
      {25h + 2min + 3ms, "25h2m0.003s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {-2s, "-2s"},
      {-(1h + 30min), "-1h30m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // Streams the count after the comparison so the failure names its input.
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace velmora
