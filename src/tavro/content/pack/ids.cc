/*
 * Builds the blob and session names described in ids.h from the session period and hex-encoded
 * random bytes, and finds the session part of a blob name.
 */
#include "tavro/content/pack/ids.h"

#include <charconv>
#include <chrono>

#include "common/strings.h"
#include "tavro/content/pack/random.h"

namespace tavro::content::pack {

namespace {

constexpr size_t kSessionRandomBytes = 8;
constexpr size_t kPackRandomBytes = 16;
// Whole periods are counted by integer division of the elapsed time by this span, so 8766 days to
// 2024-01-01 gives 292.
constexpr std::chrono::hours kSessionPeriod{30 * 24};

}  // namespace

std::string_view PackPrefixFor(const ID& id) {
  return id.HasPrefix() ? kMetadataPackPrefix : kDataPackPrefix;
}

uint64_t SessionPeriod(velmora::Time now) {
  static const velmora::Time kStart = velmora::Time::FromUtcCivil(2000, 1, 1, 0, 0, 0);
  // Checked before subtracting, so an earlier time never yields a negative count cast to uint64_t.
  if (now.IsZero() || now < kStart) return 0;
  return static_cast<uint64_t>((now - kStart) / kSessionPeriod);
}

std::string NewSessionID(velmora::Time now) {
  // A uint64_t needs at most 16 hex digits, so the buffer cannot overflow.
  char period[17];
  auto [end, ec] = std::to_chars(period, period + sizeof(period), SessionPeriod(now), 16);
  (void)ec;  // 16 hex digits always fit
  return "s" + velmora::HexEncode(internal::Random(kSessionRandomBytes)) + std::string(period, end);
}

std::string NewPackID(std::string_view pack_prefix, std::string_view session_id) {
  return std::string(pack_prefix) + velmora::HexEncode(internal::Random(kPackRandomBytes)) + "-" +
         std::string(session_id);
}

std::string_view SessionOfBlob(std::string_view blob_id) {
  size_t dash = blob_id.find('-');
  // Starting at the first dash skips the first part, the blob's own name.
  while (dash != std::string_view::npos) {
    size_t start = dash + 1;
    dash = blob_id.find('-', start);
    std::string_view part = blob_id.substr(
        start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (part.starts_with('s')) return part;
  }
  return {};
}

}  // namespace tavro::content::pack
