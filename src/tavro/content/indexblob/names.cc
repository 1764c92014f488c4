/*
 * Builds and parses the names of index blobs, epoch markers and watermarks, and groups listed
 * blobs into sets. The builders concatenate a prefix, decimal numbers and separators. Each parser
 * returns nullopt on any name that does not match its pattern exactly. CompleteSets derives a set
 * key from each name with SetOf, gathers members in listing order, and keeps only sets holding at
 * least their declared count; CompleteSetBlobs flattens that result and FirstCompleteSet takes its
 * first set.
 */
#include "tavro/content/indexblob/names.h"

#include <charconv>
#include <map>

#include "common/strings.h"

namespace tavro::content::indexblob {

namespace {

// A decimal number at the start of `s`, which must end there or at "_".
std::optional<int64_t> LeadingNumber(std::string_view s, std::string_view* rest) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A signed parse accepts a leading "-", so negatives are rejected here; an empty input or an
  // overflowing number fails through ec.
  if (ec != std::errc() || end == s.data() || v < 0) return std::nullopt;
  std::string_view after(end, s.data() + s.size() - end);
  // For example "5_abc" gives 5 with rest "abc", "5" gives 5 with an empty rest, and "5x" is
  // rejected.
  if (!after.empty() && after.front() != '_') return std::nullopt;
  if (rest) *rest = after.empty() ? after : after.substr(1);
  return v;
}

struct SetKey {
  std::string name;
  // A set of one, the default, needs just its single member to count as complete.
  size_t size = 1;
};

// The set a blob belongs to; empty name for a set of one.
SetKey SetOf(std::string_view blob_id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // At most three parts are split off, so anything after a third dash stays inside the third part.
  for (int i = 0; i < 3; ++i) {
    size_t dash = blob_id.find('-', start);
    parts.push_back(blob_id.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // For example "xs5_ab-sff-c2" splits into "xs5_ab", "sff" and "c2", giving key "sff-c2" and size
  // 2. A name without dashes, or whose second part does not start with "s", is a set of one.
  if (parts.size() < 3 || !parts[1].starts_with('s') || !parts[2].starts_with('c')) return {};
  size_t size = 0;
  std::string_view count = parts[2].substr(1);
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), size);
  if (ec != std::errc() || size == 0) return {};
  // The count is part of the key, so two flushes of one session with
  // different shard counts never complete each other.
  return {std::string(parts[1]) + "-c" + std::to_string(size), size};
}

}  // namespace

std::string EpochBlobPrefix(std::string_view family, int64_t epoch) {
  // ("xn", 5) gives "xn5_"; the trailing "_" keeps epoch 5 from matching the prefix of epoch 50.
  return std::string(family) + std::to_string(epoch) + "_";
}

std::string RangeCheckpointPrefix(int64_t min_epoch, int64_t max_epoch) {
  return std::string(kRangeCheckpointPrefix) + std::to_string(min_epoch) + "_" +
         std::to_string(max_epoch) + "_";
}

std::string EpochMarkerID(int64_t epoch) {
  return std::string(kEpochMarkerPrefix) + std::to_string(epoch);
}

std::string DeletionWatermarkID(velmora::Time t) {
  // Only whole Unix seconds go into the name.
  return std::string(kDeletionWatermarkPrefix) + std::to_string(t.UnixSeconds());
}

std::string FlushSuffix(std::string_view session_id, size_t count) {
  return std::string(session_id) + "-c" + std::to_string(count);
}

std::string CompactionSuffix(std::string_view random_bytes, size_t count) {
  return "s" + velmora::HexEncode(random_bytes) + "-c" + std::to_string(count);
}

std::optional<int64_t> ParseEpoch(std::string_view blob_id, std::string_view family) {
  if (!blob_id.starts_with(family)) return std::nullopt;
  // "xe5" with family "xe" gives 5, and "xn5_abc" with family "xn" gives 5.
  return LeadingNumber(blob_id.substr(family.size()), nullptr);
}

std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view blob_id) {
  if (!blob_id.starts_with(kRangeCheckpointPrefix)) return std::nullopt;
  std::string_view rest;
  auto min = LeadingNumber(blob_id.substr(kRangeCheckpointPrefix.size()), &rest);
  if (!min) return std::nullopt;
  auto max = LeadingNumber(rest, nullptr);
  // "xr0_7_..." gives (0, 7), while "xr7_0_..." is rejected because its range runs backwards.
  if (!max || *max < *min) return std::nullopt;
  return std::make_pair(*min, *max);
}

std::optional<velmora::Time> ParseDeletionWatermark(std::string_view blob_id) {
  if (!blob_id.starts_with(kDeletionWatermarkPrefix)) return std::nullopt;
  std::string_view digits = blob_id.substr(kDeletionWatermarkPrefix.size());
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // Unlike LeadingNumber, every character after the prefix must be a digit, so "xw12_x" fails.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return velmora::Time::FromUnixSeconds(seconds);
}

std::vector<std::vector<blob::Metadata>> CompleteSets(const std::vector<blob::Metadata>& blobs) {
  std::vector<std::vector<blob::Metadata>> sets;
  std::vector<size_t> wanted;
  // Maps each set key to its position in sets; the first member seen fixes where the set appears
  // in the output.
  std::map<std::string, size_t, std::less<>> by_name;
  for (const blob::Metadata& m : blobs) {
    SetKey key = SetOf(m.blob_id);
    if (key.name.empty()) {
      sets.push_back({m});
      wanted.push_back(1);
      continue;
    }
    auto [it, added] = by_name.try_emplace(key.name, sets.size());
    if (added) {
      sets.emplace_back();
      wanted.push_back(key.size);
    }
    std::vector<blob::Metadata>& set = sets[it->second];
    bool seen = false;
    // A blob id listed twice is counted once, so duplicates cannot make a set look complete.
    for (const blob::Metadata& have : set) seen = seen || have.blob_id == m.blob_id;
    if (!seen) set.push_back(m);
  }
  std::vector<std::vector<blob::Metadata>> complete;
  for (size_t i = 0; i < sets.size(); ++i) {
    // A set with two members but "-c3" in its names is dropped; distinct members beyond the count
    // still leave it complete.
    if (sets[i].size() >= wanted[i]) complete.push_back(std::move(sets[i]));
  }
  return complete;
}

std::vector<blob::Metadata> CompleteSetBlobs(const std::vector<blob::Metadata>& blobs) {
  std::vector<blob::Metadata> out;
  for (auto& set : CompleteSets(blobs)) out.insert(out.end(), set.begin(), set.end());
  return out;
}

std::optional<std::vector<blob::Metadata>> FirstCompleteSet(
    const std::vector<blob::Metadata>& blobs) {
  auto sets = CompleteSets(blobs);
  if (sets.empty()) return std::nullopt;
  return std::move(sets.front());
}

}  // namespace tavro::content::indexblob
