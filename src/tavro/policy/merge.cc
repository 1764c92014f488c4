/*
 * Folds a list of policies, most specific first, into one effective policy, field by field.
 * MergePolicies feeds each policy in turn to one Merger. The Merger walks every field through
 * VisitFields, applies that field's merge kind and records each field's origin in the optional
 * Definition. The no-parent list flags seen so far live in the Merger, so one Merger must see the
 * levels in order.
 */
#include "tavro/policy/merge.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include "tavro/policy/fields.h"

namespace tavro::policy {
namespace {

using internal::FieldInfo;
using internal::IsSet;
using internal::MergeKind;

// The no-parent flag that ends the union of a list field.
bool StopsUnion(const Policy& p, std::string_view key) {
  if (key == "timeOfDay") return p.scheduling.no_parent_time_of_day;
  if (key == "onlyCompress") return p.compression.no_parent_only_compress;
  return p.compression.no_parent_never_compress;
}

class Merger {
 public:
  Merger(Policy& out, Definition* definition) : out_(out), definition_(definition) {}

  // Merges `p`, which came from `origin` (none for the defaults); `first`
  // for the first policy of the list.
  void Add(const Policy& p, const SourceInfo* origin, bool first) {
    internal::VisitFields(out_, p, [&](const FieldInfo& f, auto& dst, const auto& src) {
      if (!IsSet(src)) return;
      switch (f.kind) {
        case MergeKind::kFirstSet:
          if (IsSet(dst)) return;
          dst = src;
          break;
        case MergeKind::kFirstPolicyOnly:
          if (!first) return;
          dst = src;
          break;
        case MergeKind::kUnion:
          if constexpr (std::is_same_v<std::decay_t<decltype(dst)>, std::vector<std::string>> ||
                        std::is_same_v<std::decay_t<decltype(dst)>, std::vector<TimeOfDay>>) {
            if (stopped_.count(f.key)) return;
            dst.insert(dst.end(), src.begin(), src.end());
            // Append, then sort and dedupe. For example, {".zip",".gz"} followed by {".gz",".7z"}
            // gives {".7z",".gz",".zip"}.
            std::sort(dst.begin(), dst.end());
            dst.erase(std::unique(dst.begin(), dst.end()), dst.end());
          }
          break;
      }
      Note(f, origin);
    });
    // The flags are checked only after the fields, so a level's own list is still added before its
    // flag stops less specific levels.
    for (const char* key : {"timeOfDay", "onlyCompress", "neverCompress"}) {
      if (StopsUnion(p, key)) stopped_.insert(key);
    }
  }

 private:
  void Note(const FieldInfo& f, const SourceInfo* origin) {
    // emplace keeps an existing entry, so the first level that supplied a field stays its recorded
    // origin. The defaults have no origin and are never recorded.
    if (definition_ && origin) definition_->emplace(internal::FieldName(f), *origin);
  }

  Policy& out_;
  Definition* definition_;
  std::set<std::string_view> stopped_;
};

}  // namespace

Policy MergePolicies(const std::vector<Policy>& list, const SourceInfo& source,
                     Definition* definition) {
  Policy out;
  out.labels = LabelsForSource(source);
  Merger merger(out, definition);
  for (size_t i = 0; i < list.size(); ++i) {
    const SourceInfo origin = SourceFromLabels(list[i].labels);
    merger.Add(list[i], &origin, i == 0);
    if (list[i].no_parent) return out;
  }
  // Reached only when no policy set noParent. With an empty list, the defaults count as the first
  // policy.
  merger.Add(DefaultPolicy(), nullptr, list.empty());
  return out;
}

}  // namespace tavro::policy
