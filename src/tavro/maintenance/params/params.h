// The repository's maintenance parameters: which client runs maintenance,
// how often the quick and full cycles are due, and how long diagnostic logs
// stay. One manifest labelled "type" "maintenance" holds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/json_fwd.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/manifest/manager.h"

namespace tavro::maintenance {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

inline constexpr int kDefaultListParallelism = 16;

struct CycleParams {
  bool enabled = false;
  std::chrono::nanoseconds interval{0};
  bool operator==(const CycleParams&) const = default;
};

struct LogRetentionOptions {
  int64_t max_total_size = 0;  // bytes
  int max_count = 0;
  std::chrono::nanoseconds max_age{0};
  // Never stored.
  bool dry_run = false;
  std::function<Time()> clock;  // empty: the wall clock

  // The record to use: the defaults when all three limits are zero.
  LogRetentionOptions OrDefault() const;
};

// 1 GiB, 10000 logs, 30 days.
LogRetentionOptions DefaultLogRetention();

struct Params {
  std::string owner;  // "user@host" of the one client that runs maintenance
  CycleParams quick_cycle;
  CycleParams full_cycle;
  LogRetentionOptions log_retention;
  bool extend_object_locks = false;
  int list_parallelism = 0;  // 0: kDefaultListParallelism

  int ListParallelism() const {
    return list_parallelism > 0 ? list_parallelism : kDefaultListParallelism;
  }
};

// What a repository without the manifest reads as: no owner, the quick
// cycle every hour, the full one every day, the default log retention.
Params DefaultParams();

// "user@host".
std::string OwnerName(std::string_view user, std::string_view host);

// Keys: owner, quick, full (enabled, interval), logRetention (maxTotalSize,
// maxCount, maxAge), extendObjectLocks, listParallelism; durations in
// integer nanoseconds.
velmora::Json ToJson(const Params& p);
// Unknown keys are ignored, absent ones read as zero; a mistyped one fails
// with "invalid maintenance parameters: field %q ...".
Result<Params> ParamsFromJson(const velmora::Json& j);

inline const manifest::Labels& ParamsLabels() {
  static const manifest::Labels kLabels = {{"type", "maintenance"}};
  return kLabels;
}

// The newest parameters manifest (ties by the greater ID), or the defaults
// when there is none. Errors: "error looking for maintenance manifest",
// "error loading manifest".
Result<Params> GetParams(const Context& ctx, manifest::Manager& m);

// Replaces every parameters manifest by one holding `p` ("put manifest").
Error SetParams(const Context& ctx, manifest::Manager& m, const Params& p);

}  // namespace tavro::maintenance
