// The time margins that guard every deletion maintenance makes, and the
// maintenance modes.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tavro::maintenance {

using std::chrono::hours;
using std::chrono::nanoseconds;

struct SafetyParameters {
  // Contents younger than this are not rewritten.
  nanoseconds rewrite_min_age = hours(2);
  // Unreferenced contents younger than this are not marked deleted.
  nanoseconds min_content_age_subject_to_gc = hours(24);
  // Gap required between two collections before deleted entries go.
  nanoseconds margin_between_snapshot_gc = hours(4);
  bool require_two_gc_cycles = true;
  bool disable_eventual_consistency_safety = false;
  // Subtracted from the older collection's start to get the drop time.
  nanoseconds drop_content_from_index_extra_margin = hours(1);
  // Unreferenced blobs younger than this are kept.
  nanoseconds pack_delete_min_age = hours(24);
  // Blobs of a session whose last checkpoint is younger than this are kept.
  nanoseconds session_expiration_age = hours(96);
  // Blob deletion waits this long after the last successful rewrite.
  nanoseconds min_rewrite_to_orphan_deletion_delay = hours(1);
};

// The full set: what every run passes unless a user asks otherwise.
inline constexpr SafetyParameters kSafetyFull{};
// No margins at all. Only for a repository that no other client writes to
// while maintenance runs: a backup running elsewhere could lose the
// contents it has written but not yet indexed.
inline constexpr SafetyParameters kSafetyNone{
    .rewrite_min_age = nanoseconds(0),
    .min_content_age_subject_to_gc = nanoseconds(0),
    .margin_between_snapshot_gc = nanoseconds(0),
    .require_two_gc_cycles = false,
    .disable_eventual_consistency_safety = true,
    .drop_content_from_index_extra_margin = nanoseconds(0),
    .pack_delete_min_age = nanoseconds(0),
    .session_expiration_age = nanoseconds(0),
    .min_rewrite_to_orphan_deletion_delay = nanoseconds(0),
};

enum class Mode { kNone, kQuick, kFull, kAuto };

// "none", "quick", "full", "auto".
std::string_view ModeName(Mode mode);
std::optional<Mode> ParseMode(std::string_view text);

}  // namespace tavro::maintenance
