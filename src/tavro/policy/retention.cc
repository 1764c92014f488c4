/*
 * Works out, for each snapshot of one source, the reasons that keep it, and which snapshots
 * expire. Snapshots are walked newest first. Ones stamped after `now` take their own latest
 * reasons and drop out. Each remaining complete snapshot then claims the first free bucket of each
 * kind (its position, year, month, ISO week, day, hour) until that kind's count is used up or its
 * calendar cut-off is passed. Incomplete snapshots newer than every complete one are kept by a
 * separate grace rule, and every reason list is finally sorted.
 */
#include "tavro/policy/retention.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <optional>
#include <set>

#include "common/strings.h"

namespace tavro::policy {
namespace {

using velmora::StrCat;

// Kind indexes the parallel arrays counts, limits, cutoffs, used, taken and kKindNames; its order
// is not the sort order used by Rank.
enum Kind { kLatest, kAnnual, kMonthly, kWeekly, kDaily, kHourly, kKindCount };
constexpr const char* kKindNames[kKindCount] = {"latest", "annual", "monthly",
                                                "weekly", "daily",  "hourly"};

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::chrono::hours kIncompleteGrace{4};

// Whole seconds only; the sub-second part of `t` does not affect any key.
struct tm UtcFields(Time t) {
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm out {};
  gmtime_r(&secs, &out);
  return out;
}

// The bucket keys of one start time, by kind (latest is the index).
std::array<std::string, kKindCount> BucketKeys(Time t, size_t index) {
  // UTC keys, e.g. 2025-06-10T08:00Z gives "2025", "2025-06", "2025-06-10" and "2025-06-10 08".
  const struct tm u = UtcFields(t);
  char buf[32];
  std::array<std::string, kKindCount> keys;
  keys[kLatest] = std::to_string(index);
  std::snprintf(buf, sizeof buf, "%04d", u.tm_year + 1900);
  keys[kAnnual] = buf;
  std::snprintf(buf, sizeof buf, "%04d-%02d", u.tm_year + 1900, u.tm_mon + 1);
  keys[kMonthly] = buf;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
  keys[kDaily] = buf;
  // The hourly key extends the daily key, so the same hour on different days never shares a
  // bucket.
  std::snprintf(buf, sizeof buf, "%s %02d", keys[kDaily].c_str(), u.tm_hour);
  keys[kHourly] = buf;
  // ISO week-numbering year and week, in the local zone.
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm local {};
  localtime_r(&secs, &local);
  // %G is the ISO week-numbering year, so a day near New Year can take the other year's week:
  // 2024-12-31 gives "2025-01".
  std::strftime(buf, sizeof buf, "%G-%V", &local);
  keys[kWeekly] = buf;
  return keys;
}

// `ref` moved back by the calendar amounts, in the local zone.
Time Back(Time ref, int years, int months, int days, int hours) {
  // The fields can fall below their usual ranges (month 6 minus 12 is -6) and are passed to
  // FromLocalCivil as they stand.
  const Time::Civil c = ref.ToLocalCivil();
  // The nanoseconds past the whole second, added back because the civil fields carry whole seconds
  // only.
  const int64_t frac = ref.UnixNanos() - ref.UnixSeconds() * kNanosPerSecond;
  return Time::FromLocalCivil(c.year - years, c.month - months, c.day - days, c.hour - hours,
                              c.minute, c.second) +
         std::chrono::nanoseconds(frac);
}

// Counts beyond any real number of snapshots go no further back than this,
// so the calendar arithmetic stays in range.
int Clamp(int n) { return std::clamp(n, 0, 100'000); }

std::string_view AfterLastHyphen(std::string_view s) {
  size_t h = s.rfind('-');
  return h == std::string_view::npos ? s : s.substr(h + 1);
}

// The kind is the text before the last hyphen; "incomplete" has none, so it is compared whole,
// matches nothing and ranks 6, after every kind.
int Rank(std::string_view reason) {
  static constexpr std::array<std::string_view, kKindCount> kOrder = {
      "latest", "hourly", "daily", "weekly", "monthly", "annual"};
  std::string_view kind = reason.substr(0, reason.rfind('-'));
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (kind == kOrder[i]) return static_cast<int>(i);
  }
  return static_cast<int>(kOrder.size());
}

void SortReasons(std::vector<std::string>& reasons) {
  std::sort(reasons.begin(), reasons.end(), [](const std::string& a, const std::string& b) {
    if (Rank(a) != Rank(b)) return Rank(a) < Rank(b);
    // Each kind appears at most once in a list built by ComputeRetentionReasons, so the rank alone
    // decides there; the later comparisons only keep the order total.
    if (AfterLastHyphen(a) != AfterLastHyphen(b)) return AfterLastHyphen(a) < AfterLastHyphen(b);
    return a < b;
  });
}

}  // namespace

std::vector<std::vector<std::string>> ComputeRetentionReasons(
    const std::vector<RetentionSnapshot>& snapshots, const RetentionPolicy& r, Time now) {
  // reasons[i] belongs to snapshots[i]; `order` is used only for the walk.
  std::vector<std::vector<std::string>> reasons(snapshots.size());

  // Newest first; ties by end time, then ID, so the outcome never depends
  // on the listing order.
  std::vector<size_t> order(snapshots.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const RetentionSnapshot &x = snapshots[a], &y = snapshots[b];
    if (x.start_time != y.start_time) return x.start_time > y.start_time;
    if (x.end_time != y.end_time) return x.end_time > y.end_time;
    return x.id > y.id;
  });

  // Snapshots from the future cannot be judged: each keeps a latest reason
  // of its own and the rest is computed as if they were not there.
  size_t future = 0;
  // Newest first, so future snapshots form a prefix; the one furthest ahead gets latest-1, and
  // none counts toward keep_latest.
  while (future < order.size() && snapshots[order[future]].start_time > now) {
    reasons[order[future]].push_back(StrCat("latest-", future + 1));
    ++future;
  }
  order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(future));
  // Every snapshot is in the future: nothing else to judge.
  if (order.empty()) return reasons;

  // None when every snapshot is incomplete; then no bucket reason is given and only the incomplete
  // rule below applies.
  std::optional<Time> latest_complete;
  for (size_t i : order) {
    if (snapshots[i].incomplete.empty()) {
      latest_complete = snapshots[i].start_time;
      break;
    }
  }
  // The newest snapshot, complete or not; used only for the incomplete grace.
  const Time latest = snapshots[order.front()].start_time;

  const std::array<std::optional<int>, kKindCount> counts = {
      r.keep_latest, r.keep_annual, r.keep_monthly, r.keep_weekly, r.keep_daily, r.keep_hourly};
  std::array<std::optional<int>, kKindCount> limits = counts;
  const bool any = std::any_of(counts.begin(), counts.end(),
                               [](const std::optional<int>& c) { return c && *c != 0; });
  // With every count absent or zero, each complete snapshot gets a latest reason and none expires.
  if (!any) limits[kLatest] = INT_MAX;

  if (latest_complete) {
    const Time ref = std::min(*latest_complete, now);
    std::array<Time, kKindCount> cutoffs{};  // latest has none: the zero time
    // An absent count gives 0, but such a kind is skipped below anyway because its limit is
    // absent.
    auto n = [&](Kind k) { return Clamp(limits[k].value_or(0)); };
    cutoffs[kAnnual] = Back(ref, n(kAnnual), 0, 0, 0);
    cutoffs[kMonthly] = Back(ref, 0, n(kMonthly), 0, 0);
    // Weeks count back as 7-day spans, not to a week boundary: from 2025-06-15, weekly 2 reaches
    // 2025-06-01.
    cutoffs[kWeekly] = Back(ref, 0, 0, 7 * n(kWeekly), 0);
    cutoffs[kDaily] = Back(ref, 0, 0, n(kDaily), 0);
    cutoffs[kHourly] = Back(ref, 0, 0, 0, n(kHourly));

    std::array<std::set<std::string>, kKindCount> used;
    std::array<int, kKindCount> taken{};
    for (size_t pos = 0; pos < order.size(); ++pos) {
      const RetentionSnapshot& s = snapshots[order[pos]];
      // Incomplete snapshots take no bucket and no latest number, though they still advance `pos`.
      if (!s.incomplete.empty()) continue;
      const auto keys = BucketKeys(s.start_time, pos);
      for (int k = 0; k < kKindCount; ++k) {
        if (!limits[k] || taken[k] >= *limits[k]) continue;
        // Only strictly older snapshots miss the cut-off; one exactly at it still counts.
        if (k != kLatest && s.start_time < cutoffs[k]) continue;
        // Walking newest first, the newest snapshot of each bucket claims it; an older one in the
        // same bucket uses none of the count.
        if (!used[k].insert(keys[k]).second) continue;
        ++taken[k];
        // The number is the rank within the kind, 1 for the newest claimant.
        reasons[order[pos]].push_back(StrCat(kKindNames[k], "-", taken[k]));
      }
    }
  }

  // Incomplete snapshots newer than every complete one stay while they are
  // among the three newest or within four hours of the newest.
  const Time newest = std::min(latest, now);
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const RetentionSnapshot& s = snapshots[order[pos]];
    // Stops at the first complete snapshot, so only incomplete ones newer than all complete ones
    // qualify.
    if (s.incomplete.empty()) break;
    // Positions 0 to 2 always stay; after that, exactly four hours behind the newest already ends
    // the run, e.g. 00:00:00 against a newest of 04:00:00.
    if (pos >= 3 && newest - s.start_time >= kIncompleteGrace) break;
    reasons[order[pos]].push_back("incomplete");
  }

  for (auto& list : reasons) SortReasons(list);
  return reasons;
}

// Copies id, incomplete reason and pins; both times are rebuilt from their clamped nanosecond
// counts.
RetentionSnapshot RetentionInput(const snapshot::Manifest& m) {
  return {m.id, Time::FromUnixNanos(m.start_time.UnixNanosClamped()),
          Time::FromUnixNanos(m.end_time.UnixNanosClamped()), m.incomplete_reason, m.pins};
}

void ComputeRetentionReasons(std::vector<snapshot::Manifest>& manifests,
                             const RetentionPolicy& retention, Time now) {
  std::vector<RetentionSnapshot> in;
  in.reserve(manifests.size());
  for (const snapshot::Manifest& m : manifests) in.push_back(RetentionInput(m));
  auto reasons = ComputeRetentionReasons(in, retention, now);
  for (size_t i = 0; i < manifests.size(); ++i) {
    // The results come back in input order, so reasons[i] goes to manifests[i].
    manifests[i].retention_reasons = std::move(reasons[i]);
  }
}

std::vector<size_t> ExpiredSnapshots(const std::vector<RetentionSnapshot>& snapshots,
                                     const std::vector<std::vector<std::string>>& reasons) {
  std::vector<size_t> out;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    // A pin keeps a snapshot whatever the policy; `reasons` must have an entry for every snapshot.
    if (reasons[i].empty() && snapshots[i].pins.empty()) out.push_back(i);
  }
  return out;
}

}  // namespace tavro::policy
