/*
 * Stores the maintenance schedule as a sealed JSON blob and derives timing decisions from its
 * recorded runs. GetSchedule reads, unseals and parses the blob, and SetSchedule serializes, seals
 * and rewrites all of it. ReportRun times one task, adds it with AddRun to the schedule held in
 * memory, and then stores that schedule. ComputeRewriteTiming and SafeDropTime only read the runs,
 * to decide whether rewrites, blob deletion and dropping deleted index entries may proceed.
 */
#include "tavro/maintenance/schedule.h"

#include <algorithm>

#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/maintenance/sealed_blob.h"
#include "tavro/repo/repository.h"

namespace tavro::maintenance {

using velmora::Json;

namespace {

// Constants of the stored format: every reader and writer uses these.
constexpr std::string_view kKeyPurpose = "maintenance schedule";  // 20 characters
// Both strings feed Seal and Unseal, so changing either leaves every stored schedule unreadable.
constexpr std::string_view kAssociatedData = "maintenance";       // 11 characters
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Fields at their defaults are left out: success when false, and error, extra, kind or data when
// empty. ReadRun restores the defaults when they are missing.
Json RunToJson(const RunInfo& r) {
  Json j{{"start", TimeText(r.start)}, {"end", TimeText(r.end)}};
  if (r.success) j["success"] = true;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.extra.empty()) {
    Json extra = Json::array();
    for (const TaskExtra& e : r.extra) {
      Json item = Json::object();
      if (!e.kind.empty()) item["kind"] = e.kind;
      if (!e.data.is_null() && !e.data.empty()) item["data"] = e.data;
      extra.push_back(std::move(item));
    }
    j["extra"] = std::move(extra);
  }
  return j;
}

// A missing or null key succeeds and leaves *out unchanged, so it keeps its zero default; the
// zero-time text becomes a default Time without being parsed.
bool ReadTime(const Json& obj, std::string_view key, Time* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  if (text == kZeroTimeText) {
    *out = Time();
    return true;
  }
  auto t = Time::ParseRfc3339(text);
  if (t.failed()) return false;
  *out = *t;
  return true;
}

// Every field is optional, but one of the wrong type rejects the whole run; a null "extra" counts
// as absent.
bool ReadRun(const Json& j, RunInfo* r) {
  if (!j.is_object()) return false;
  if (!ReadTime(j, "start", &r->start) || !ReadTime(j, "end", &r->end)) return false;
  if (auto it = j.find("success"); it != j.end()) {
    if (!it->is_boolean()) return false;
    r->success = it->get<bool>();
  }
  if (auto it = j.find("error"); it != j.end()) {
    if (!it->is_string()) return false;
    r->error = it->get<std::string>();
  }
  if (auto it = j.find("extra"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const Json& e : *it) {
      if (!e.is_object()) return false;
      TaskExtra x;
      if (auto k = e.find("kind"); k != e.end()) {
        if (!k->is_string()) return false;
        x.kind = k->get<std::string>();
      }
      if (auto d = e.find("data"); d != e.end()) x.data = *d;
      r->extra.push_back(std::move(x));
    }
  }
  return true;
}

void Log(repo::Repository& repo, std::string_view line) {
  if (repo.log()) repo.log()(line);
}

}  // namespace

// Example: with 50 runs stored, the new one goes first and the resize drops the 51st, which is the
// oldest.
void Schedule::AddRun(std::string_view task_type, RunInfo run) {
  auto it = runs.find(task_type);
  if (it == runs.end()) it = runs.emplace(std::string(task_type), std::vector<RunInfo>()).first;
  it->second.insert(it->second.begin(), std::move(run));
  if (it->second.size() > kMaxRunsPerTask) it->second.resize(kMaxRunsPerTask);
}

// Zero means no successful run, and the IsZero test lets the first success replace it.
Time Schedule::LatestSuccessfulEnd(std::initializer_list<std::string_view> task_types) const {
  Time latest;
  for (std::string_view type : task_types) {
    auto it = runs.find(type);
    if (it == runs.end()) continue;
    for (const RunInfo& r : it->second) {
      if (r.success && (latest.IsZero() || r.end > latest)) latest = r.end;
    }
  }
  return latest;
}

// All three top-level keys are always written, even for zero times or an empty run map.
Json ToJson(const Schedule& s) {
  Json runs = Json::object();
  for (const auto& [type, list] : s.runs) {
    Json items = Json::array();
    for (const RunInfo& r : list) items.push_back(RunToJson(r));
    runs[type] = std::move(items);
  }
  return Json{{"nextFullMaintenance", TimeText(s.next_full_maintenance_time)},
              {"nextQuickMaintenance", TimeText(s.next_quick_maintenance_time)},
              {"runs", std::move(runs)}};
}

Result<Schedule> ScheduleFromJson(std::string_view text) {
  const Error malformed = Error::New("malformed schedule blob");
  auto parsed = velmora::ParseJson(text);
  if (parsed.failed()) return parsed.error().Wrap("malformed schedule blob");
  const Json& j = *parsed;
  Schedule s;
  if (!j.is_object() || !ReadTime(j, "nextFullMaintenance", &s.next_full_maintenance_time) ||
      !ReadTime(j, "nextQuickMaintenance", &s.next_quick_maintenance_time)) {
    return malformed;
  }
  if (auto it = j.find("runs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return malformed;
    for (const auto& [type, list] : it->items()) {
      if (!list.is_array()) return malformed;
      std::vector<RunInfo>& out = s.runs[type];
      for (const Json& item : list) {
        RunInfo r;
        if (!ReadRun(item, &r)) return malformed;
        out.push_back(std::move(r));
      }
    }
  }
  return s;
}

// A missing blob yields an empty schedule with zero times, as before the first maintenance.
Result<Schedule> GetSchedule(const Context& ctx, repo::Repository& repo) {
  velmora::gather::WriteBuffer buf;
  Error err = repo.BlobStorage().GetBlob(ctx, kScheduleBlobID, 0, -1, &buf);
  if (err.Is(blob::kBlobNotFound)) return Schedule();
  if (err.failed()) return err.Wrap("error reading schedule blob");
  auto plain = Unseal(ctx, repo, kKeyPurpose, kAssociatedData, buf.ToString());
  if (plain.failed()) {
    if (plain.error().Is(kSealedTooShort)) return Error::New("invalid schedule blob");
    if (plain.error().Is(kSealedNotAuthentic)) return Error::New("unable to decrypt schedule blob");
    return plain.error();
  }
  return ScheduleFromJson(*plain);
}

// Serialization can throw, so the exception becomes an error before anything is sealed or written.
Error SetSchedule(const Context& ctx, repo::Repository& repo, const Schedule& schedule) {
  std::string json;
  try {
    json = ToJson(schedule).dump();
  } catch (const std::exception& e) {
    return Error::New(velmora::StrCat("unable to serialize JSON: ", e.what()));
  }
  ASSIGN_OR_RETURN(std::string out, Seal(ctx, repo, kKeyPurpose, kAssociatedData, json));
  return repo.BlobStorage().PutBlob(ctx, kScheduleBlobID, velmora::gather::Bytes::FromString(out),
                                    {});
}

// With no schedule passed, the stored one is read first; a read failure returns before the task
// runs.
Error ReportRun(const Context& ctx, repo::Repository& repo, std::string_view task_type,
                Schedule* schedule, const std::function<TaskResult()>& task) {
  Schedule fresh;
  if (!schedule) {
    ASSIGN_OR_RETURN_WRAP(fresh, GetSchedule(ctx, repo), "unable to get maintenance schedule");
    schedule = &fresh;
  }
  RunInfo run;
  run.start = repo.Now();
  TaskResult result = task();
  run.end = repo.Now();
  if (result.ok()) {
    run.success = true;
    if (result->has_value()) run.extra.push_back(std::move(**result));
  } else {
    run.error = result.error().text();
  }
  // The run stays in the in-memory schedule even if storing fails. That failure is only logged, so
  // the task's result decides the return value.
  schedule->AddRun(task_type, std::move(run));
  if (Error err = SetSchedule(ctx, repo, *schedule); err.failed()) {
    Log(repo, velmora::StrCat("unable to report run: ", err.text()));
  }
  return result.ok() ? Error() : result.error();
}

// r covers both rewrite kinds and d covers both deletion kinds.
RewriteTiming ComputeRewriteTiming(const Schedule& s, Time now, const SafetyParameters& safety) {
  using task::kFullDeleteBlobs, task::kFullRewriteContents, task::kQuickDeleteBlobs,
      task::kQuickRewriteContents;
  const Time r = s.LatestSuccessfulEnd({kFullRewriteContents, kQuickRewriteContents});
  const Time rf = s.LatestSuccessfulEnd({kFullRewriteContents});
  const Time rq = s.LatestSuccessfulEnd({kQuickRewriteContents});
  const Time d = s.LatestSuccessfulEnd({kFullDeleteBlobs, kQuickDeleteBlobs});
  const auto delay = safety.min_rewrite_to_orphan_deletion_delay;
  // The zero time sorts before every real time.
  auto allowed = [&](Time last) { return last.IsZero() || delay.count() == 0 || !(d < last); };
  RewriteTiming t;
  t.quick_rewrite_allowed = allowed(r);
  t.full_rewrite_allowed = allowed(rf);
  // Example: the last rewrite ended at 10:00, the delay is 1 h and now is 10:20, so deletion is
  // not due and the wait is 40 min.
  t.blob_deletion_due = r.IsZero() || !(now < r + delay);
  if (!t.blob_deletion_due) t.deletion_wait = (r + delay) - now;
  // Also true when neither kind is recorded and both times are zero.
  t.recent_full_rewrite = !(rf < rq);
  return t;
}

std::optional<Time> SafeDropTime(const Schedule& s, Time now, const SafetyParameters& safety) {
  if (!safety.require_two_gc_cycles) return now;
  std::vector<RunInfo> gcs;
  if (auto it = s.runs.find(task::kSnapshotGC); it != s.runs.end()) {
    for (const RunInfo& r : it->second) {
      if (r.success) gcs.push_back(r);
    }
  }
  if (gcs.size() < 2) return std::nullopt;
  std::stable_sort(gcs.begin(), gcs.end(),
                   [](const RunInfo& a, const RunInfo& b) { return a.start > b.start; });
  const Time newest_start = gcs[0].start;
  // Older runs are tried newest first. Example: the newest run starts at 20:00, an older run went
  // from 13:00 to 14:00, and the margin is 4 h. The 6 h gap qualifies, and with a 1 h extra margin
  // the result is 12:00.
  for (size_t i = 1; i < gcs.size(); i++) {
    if (newest_start - gcs[i].end > safety.margin_between_snapshot_gc) {
      return gcs[i].start - safety.drop_content_from_index_extra_margin;
    }
  }
  // No older run ended far enough before the newest start.
  return std::nullopt;
}

}  // namespace tavro::maintenance
