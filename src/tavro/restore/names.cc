#include "tavro/restore/names.h"

#include <array>
#include <string>
#include <unordered_map>

#include "common/strings.h"
#include "platform/text_case.h"

namespace tavro::restore {

namespace {

using velmora::Error;

Error Invalid(std::string_view name, std::string_view reason) {
  return Error::New(kInvalidEntryName,
                    velmora::StrCat("invalid entry name ", velmora::Quote(name), ": ", reason));
}

// Windows opens a device for these whatever follows the first dot, and
// ignores spaces before it.
bool IsDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view d : kPlain) {
    if (velmora::EqualsIgnoreCaseAscii(base, d)) return true;
  }
  if (base.size() < 4) return false;
  std::string_view stem = base.substr(0, 3);
  if (!velmora::EqualsIgnoreCaseAscii(stem, "COM") &&
      !velmora::EqualsIgnoreCaseAscii(stem, "LPT")) {
    return false;
  }
  std::string_view digit = base.substr(3);
  // The superscript digits count too: "COM¹" is a port.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

Error CheckEntryName(std::string_view name, NameRules rules) {
  if (name.empty()) return Invalid(name, "empty");
  if (name == "." || name == "..") return Invalid(name, "not a file name");
  for (char c : name) {
    if (c == '/') return Invalid(name, "contains a path separator");
    if (c == '\0') return Invalid(name, "contains a NUL character");
  }
  // Other control characters (a tab or a line feed) are plain name bytes on
  // Linux, and such files exist there to be restored.
  if (!rules.windows_names) return Error();
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Invalid(name, "contains a control character");
  }
  // Windows reads "\" as a separator, "a:b" as stream b of file a, and drops
  // a trailing dot or space (so "x." would be written over "x").
  if (name.find_first_of("\\:") != std::string_view::npos) {
    return Invalid(name, "contains a path separator");
  }
  if (name.back() == '.' || name.back() == ' ') return Invalid(name, "ends in a dot or space");
  if (IsDeviceName(name)) return Invalid(name, "a device name");
  return Error();
}

std::vector<bool> CaseCollisions(const std::vector<std::string_view>& names) {
  std::unordered_map<std::string, size_t> first;  // folded name -> first index
  std::vector<bool> out(names.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    auto [it, added] = first.emplace(velmora::platform::FoldCase(names[i]), i);
    if (!added) out[i] = out[it->second] = true;
  }
  return out;
}

}  // namespace tavro::restore
