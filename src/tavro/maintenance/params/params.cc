/*
 * Converts maintenance parameters to and from JSON and keeps them in one manifest. ToJson writes
 * durations as integer nanoseconds; ParamsFromJson starts from a zero Params, reads every known
 * key through JsonFields and reports its recorded error with the field's path. GetParams loads the
 * newest manifest or falls back to DefaultParams, and SetParams writes through Replace.
 */
#include "tavro/maintenance/params/params.h"

#include "common/json_fields.h"
#include "common/strings.h"

namespace tavro::maintenance {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using velmora::Json;
using velmora::JsonFields;

// One hour is written as 3600000000000.
Json CycleJson(const CycleParams& c) {
  return Json{{"enabled", c.enabled}, {"interval", c.interval.count()}};
}

// Reading through an int64 seeded with the current count keeps out unchanged when JsonFields does
// not set the key.
void ReadNanos(JsonFields& r, const char* key, nanoseconds& out) {
  int64_t n = out.count();
  r.Read(key, n);
  out = nanoseconds(n);
}

void ReadCycle(JsonFields& r, const char* key, CycleParams& out) {
  std::optional<JsonFields> c = r.Object(key);
  // A missing cycle object leaves out as it was, disabled with a zero interval for a fresh Params.
  if (!c) return;
  c->Read("enabled", out.enabled);
  ReadNanos(*c, "interval", out.interval);
}

}  // namespace

LogRetentionOptions DefaultLogRetention() {
  LogRetentionOptions o;
  // 1 << 30 is 1073741824 bytes; 24 × 30 hours is 720 hours, stored as 2592000000000000
  // nanoseconds.
  o.max_total_size = int64_t{1} << 30;
  o.max_count = 10000;
  o.max_age = hours(24 * 30);
  return o;
}

LogRetentionOptions LogRetentionOptions::OrDefault() const {
  // Any nonzero limit keeps the whole record, so max_count 5 alone leaves max_total_size at 0;
  // dry_run and clock are carried into the defaults.
  if (max_total_size != 0 || max_count != 0 || max_age.count() != 0) return *this;
  LogRetentionOptions o = DefaultLogRetention();
  o.dry_run = dry_run;
  o.clock = clock;
  return o;
}

Params DefaultParams() {
  Params p;
  p.quick_cycle = {true, hours(1)};
  p.full_cycle = {true, hours(24)};
  p.log_retention = DefaultLogRetention();
  return p;
}

std::string OwnerName(std::string_view user, std::string_view host) {
  return velmora::StrCat(user, "@", host);
}

Json ToJson(const Params& p) {
  return Json{{"owner", p.owner},
              {"quick", CycleJson(p.quick_cycle)},
              {"full", CycleJson(p.full_cycle)},
              {"logRetention",
               {{"maxTotalSize", p.log_retention.max_total_size},
                {"maxCount", p.log_retention.max_count},
                {"maxAge", p.log_retention.max_age.count()}}},
              {"extendObjectLocks", p.extend_object_locks},
              {"listParallelism", p.list_parallelism}};
}

Result<Params> ParamsFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("invalid maintenance parameters: not a JSON object");
  // A default-constructed Params, not DefaultParams, so a document without "quick" reads as a
  // disabled quick cycle.
  Params p;
  JsonFields r(j);
  r.Read("owner", p.owner);
  ReadCycle(r, "quick", p.quick_cycle);
  ReadCycle(r, "full", p.full_cycle);
  if (std::optional<JsonFields> l = r.Object("logRetention")) {
    l->Read("maxTotalSize", p.log_retention.max_total_size);
    l->Read("maxCount", p.log_retention.max_count);
    ReadNanos(*l, "maxAge", p.log_retention.max_age);
  }
  r.Read("extendObjectLocks", p.extend_object_locks);
  r.Read("listParallelism", p.list_parallelism);
  if (r.error()) {
    return Error::New(velmora::StrCat("invalid maintenance parameters: field ",
                                      velmora::Quote(r.error()->path), " holds ",
                                      r.error()->found.empty() ? "nothing" : r.error()->found));
  }
  return p;
}

Result<Params> GetParams(const Context& ctx, manifest::Manager& m) {
  ASSIGN_OR_RETURN_WRAP(auto found, m.Find(ctx, ParamsLabels()),
                        "error looking for maintenance manifest");
  // Empty when nothing was found, which yields the defaults instead of an error.
  const std::string id = manifest::PickLatestID(found);
  if (id.empty()) return DefaultParams();
  Json payload;
  auto got = m.Get(ctx, id, &payload);
  if (got.failed()) return got.error().Wrap("error loading manifest");
  ASSIGN_OR_RETURN_WRAP(Params p, ParamsFromJson(payload), "error loading manifest");
  return p;
}

Error SetParams(const Context& ctx, manifest::Manager& m, const Params& p) {
  auto id = m.Replace(ctx, ParamsLabels(), ToJson(p));
  // The new manifest's ID is not needed by callers and is dropped.
  if (id.failed()) return id.error().Wrap("put manifest");
  return Error();
}

}  // namespace tavro::maintenance
