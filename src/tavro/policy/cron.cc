/*
 * Turns five-field cron text into one bitset per field and tests civil times against them.
 * ParseCron strips the comment, splits the rest on spaces and tabs, and hands each token with its
 * kFields entry to ParseField. ParseField sets a bit for every value each comma part covers, using
 * ParseValue for single values. Day-of-week values 0..7 are folded so both 0 and 7 set Sunday's
 * bit. Matches then combines the two day fields differently depending on whether either was a
 * plain star.
 */
#include "tavro/policy/cron.h"

#include <array>
#include <charconv>
#include <vector>

#include "common/strings.h"

namespace tavro::policy {
namespace {

using velmora::Error;
using velmora::StrCat;

// Bounds are inclusive, and names are indexed from min, so for months names[2] ("mar") stands for
// 3.
struct FieldRange {
  const char* name;
  int min, max;
  const char* const* names;  // names[i] is the value min + i, or null
  int name_count;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldRange kFields[] = {
    {"minute", 0, 59, nullptr, 0},       {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0}, {"month", 1, 12, kMonthNames, 12},
    {"day of week", 0, 7, kDayNames, 7},
};

// Names are tried first, ignoring case. Otherwise the whole string must be a decimal integer
// within the field's range; "5x" or "" is rejected as bad.
velmora::Result<int> ParseValue(std::string_view s, const FieldRange& field) {
  for (int i = 0; i < field.name_count; ++i) {
    if (velmora::EqualsIgnoreCaseAscii(s, field.names[i])) return field.min + i;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Error::New(StrCat("bad ", field.name, " ", velmora::Quote(s)));
  }
  if (v < field.min || v > field.max) {
    return Error::New(StrCat(field.name, " ", v, " out of range ", field.min, "-", field.max));
  }
  return v;
}

// Sets the bits of one comma-separated field; reports whether it was "*".
velmora::Result<bool> ParseField(std::string_view text, const FieldRange& field,
                                 std::vector<bool>& bits) {
  bool star = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    int step = 1;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      std::string_view s = part.substr(slash + 1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size() || step <= 0) {
        return Error::New(StrCat("bad step ", velmora::Quote(s), " in ", field.name));
      }
      part = part.substr(0, slash);
    }
    int lo = field.min, hi = field.max;
    if (part == "*" || part == "?") {
      star = star || (step == 1 && text.size() == part.size());
    } else if (size_t dash = part.find('-'); dash != std::string_view::npos) {
      ASSIGN_OR_RETURN(lo, ParseValue(part.substr(0, dash), field));
      ASSIGN_OR_RETURN(hi, ParseValue(part.substr(dash + 1), field));
      if (lo > hi)
        return Error::New(StrCat("empty range ", velmora::Quote(part), " in ", field.name));
    } else {
      ASSIGN_OR_RETURN(lo, ParseValue(part, field));
      // "5/15" runs from 5 to the end of the field.
      hi = part.size() == text.substr(0, comma).size() ? lo : field.max;
    }
    // Stepping starts at lo: "10-20/5" sets 10, 15 and 20. Since hi never exceeds max and bits
    // holds max+1 entries, indexing stays in range.
    for (int v = lo; v <= hi; v += step) bits[v] = true;
    if (comma == std::string_view::npos) return star;
    text = text.substr(comma + 1);
  }
}

}  // namespace

std::string_view StripCronComment(std::string_view expr) {
  size_t hash = expr.find('#');
  return velmora::TrimSpace(expr.substr(0, hash));
}

velmora::Result<CronSchedule> ParseCron(std::string_view expr) {
  auto fail = [&](const Error& why) {
    return why.Wrap(StrCat("invalid cron expression ", velmora::Quote(expr)));
  };
  std::string_view rest = StripCronComment(expr);
  std::vector<std::string_view> parts;
  // Trimming after each token swallows runs of blanks, so repeated spaces never produce empty
  // fields.
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \t");
    parts.push_back(rest.substr(0, end));
    rest =
        end == std::string_view::npos ? std::string_view() : velmora::TrimSpace(rest.substr(end));
  }
  if (parts.size() != 5) {
    return fail(Error::New(StrCat("expected 5 fields, found ", parts.size())));
  }
  CronSchedule c;
  std::array<std::vector<bool>, 5> bits;
  std::array<bool, 5> star{};
  for (size_t i = 0; i < 5; ++i) {
    // Sized max+1 so a value indexes its own bit; index 0 stays unused for day and month.
    bits[i].assign(kFields[i].max + 1, false);
    auto parsed = ParseField(parts[i], kFields[i], bits[i]);
    if (parsed.failed()) return fail(parsed.error());
    star[i] = *parsed;
  }
  for (int v = 0; v < 60; ++v) c.minutes[v] = bits[0][v];
  for (int v = 0; v < 24; ++v) c.hours[v] = bits[1][v];
  for (int v = 1; v <= 31; ++v) c.days[v] = bits[2][v];
  for (int v = 1; v <= 12; ++v) c.months[v] = bits[3][v];
  for (int v = 0; v <= 7; ++v) c.weekdays[v % 7] = c.weekdays[v % 7] || bits[4][v];
  c.any_day = star[2];
  c.any_weekday = star[4];
  return c;
}

bool CronSchedule::Matches(const velmora::Time::Civil& t) const {
  if (!minutes[t.minute] || !hours[t.hour] || !months[t.month]) return false;
  const bool day = days[t.day], weekday = weekdays[t.weekday];
  // A star sets every bit of its field, so here only the other day field decides. "0 0 * * mon"
  // fires only on Mondays, while "0 0 1 * mon" fires on the 1st or on any Monday.
  if (any_day || any_weekday) return day && weekday;
  return day || weekday;
}

}  // namespace tavro::policy
