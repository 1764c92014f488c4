// Five-field cron expressions (minute, hour, day of month, month, day of
// week), as the scheduling section stores them. Each field is "*", a value,
// a range "a-b", either followed by a step "/n", or a comma list of those;
// months and weekdays also take their three-letter English names (any case),
// and weekday 7 is Sunday like 0. Text after "#" is a comment.
#pragma once

#include <bitset>
#include <string_view>

#include "common/result.h"
#include "common/time.h"

namespace tavro::policy {

struct CronSchedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;      // 1..31
  std::bitset<13> months;    // 1..12
  std::bitset<7> weekdays;   // 0 = Sunday
  bool any_day = false;      // the day-of-month field was "*"
  bool any_weekday = false;  // the day-of-week field was "*"

  // Whether the schedule fires at this minute. When both day fields are
  // restricted, either of them matching is enough.
  bool Matches(const velmora::Time::Civil& t) const;
};

// The expression without its comment, trimmed.
std::string_view StripCronComment(std::string_view expr);

// Parses after stripping the comment. Error: "invalid cron expression %q"
// (the expression as given) wrapping what was wrong.
velmora::Result<CronSchedule> ParseCron(std::string_view expr);

}  // namespace tavro::policy
