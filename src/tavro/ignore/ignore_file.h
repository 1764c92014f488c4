// Ignore files: one wildcard rule per line, "#" starts a comment line, blank
// lines are skipped, lines end with "\n" or "\r\n".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tavro/ignore/fs.h"
#include "tavro/ignore/wildcard.h"

namespace tavro::ignore {

// Longest line kept, without its line end. Longer lines are skipped alone,
// so that a rule after them (a "!" re-include above all) still counts.
inline constexpr size_t kMaxIgnoreLine = 64 * 1024;

struct IgnoreFileRules {
  std::vector<WildcardMatcher> matchers;  // in the order of the file
  // One text per skipped line ("line 7 is longer than 65536 bytes, skipped").
  std::vector<std::string> warnings;
};

// Compiles one rule of a policy or an ignore file, case-sensitive, anchored
// below `base_dir` ("unable to parse ignore entry <rule>: ...").
Result<WildcardMatcher> ParseIgnoreEntry(std::string_view rule, std::string_view base_dir);

// Reads `file` to its end with memory bounded by the longest kept line.
Result<IgnoreFileRules> ReadIgnoreFile(File& file, std::string_view base_dir);

}  // namespace tavro::ignore
