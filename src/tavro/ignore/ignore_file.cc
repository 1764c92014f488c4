/*
 * Turns ignore-file text into compiled wildcard matchers. ParseIgnoreEntry compiles one rule
 * anchored below base_dir and prefixes any failure with the rule. ReadIgnoreFile reads in chunks
 * of kMaxIgnoreLine bytes and joins lines that cross reads. The end_line lambda then skips
 * comment, blank and overlong lines, records a warning for each overlong one, and compiles the
 * rest in file order.
 */
#include "tavro/ignore/ignore_file.h"

#include <vector>

#include "common/strings.h"

namespace tavro::ignore {

using velmora::StrCat;

Result<WildcardMatcher> ParseIgnoreEntry(std::string_view rule, std::string_view base_dir) {
  WildcardOptions options;
  options.base_dir = std::string(base_dir);
  Result<WildcardMatcher> m = WildcardMatcher::New(rule, options);
  if (m.failed()) return m.error().Wrap(StrCat("unable to parse ignore entry ", rule));
  return m;
}

Result<IgnoreFileRules> ReadIgnoreFile(File& file, std::string_view base_dir) {
  IgnoreFileRules out;
  std::string line;
  bool too_long = false;
  int64_t line_number = 0;

  auto end_line = [&]() -> Error {
    // Every line is counted, skipped ones included, so warnings give the line's real number.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (too_long || line.size() > kMaxIgnoreLine) {
      out.warnings.push_back(
          StrCat("line ", line_number, " is longer than ", kMaxIgnoreLine, " bytes, skipped"));
    } else if (!line.empty() && line.front() != '#' && !velmora::TrimSpace(line).empty()) {
      ASSIGN_OR_RETURN(WildcardMatcher m, ParseIgnoreEntry(line, base_dir));
      out.matchers.push_back(std::move(m));
    }
    line.clear();
    too_long = false;
    return Error();
  };

  std::vector<char> buf(kMaxIgnoreLine);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, file.Read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // One byte beyond the limit may be the "\r" of "\r\n".
      if (!too_long && line.size() + piece.size() <= kMaxIgnoreLine + 1) {
        line.append(piece);
      } else {
        too_long = true;
        // Dropping the partial line bounds memory; too_long stays set until the line's "\n"
        // arrives.
        line.clear();
      }
      if (nl == std::string_view::npos) break;
      RETURN_IF_ERROR(end_line());
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without "\n" is still handled; an empty file yields no rules and no warnings.
  if (!line.empty() || too_long) RETURN_IF_ERROR(end_line());
  return out;
}

}  // namespace tavro::ignore
