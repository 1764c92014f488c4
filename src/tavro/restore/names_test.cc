/*
 * Tests the entry-name checks and the grouping of names that differ only in case. Each name in the
 * first test is checked under both rule sets. kNowhere means refused under both, kWindowsOnly
 * means refused only with windows_names, and kFine means refused under neither. Two full error
 * texts are also compared. The second test expects every member of a case group to be marked.
 */
#include "tavro/restore/names.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro::restore {
namespace {

constexpr NameRules kLinux{.windows_names = false, .case_insensitive = false};
constexpr NameRules kWindows{.windows_names = true, .case_insensitive = true};

TEST(CheckEntryName, RefusesByTheTargetsRules) {
  enum Verdict { kFine, kWindowsOnly, kNowhere };
  struct Case {
    std::string name;
    Verdict verdict;
  };
  // CONSOLE, COM10 and LPT0 pass because the base must equal a device name exactly, or be COM or
  // LPT followed by one digit from 1 to 9.
  for (const Case& c : std::vector<Case>{
           {"a", kFine},
           {"file.txt", kFine},
           {".hidden", kFine},
           {"CONSOLE", kFine},
           {"COM10", kFine},
           {"LPT0", kFine},
           {"con_x", kFine},
           {"auxiliary.txt", kFine},
           {"x.y.z", kFine},
           {"ünïcödé", kFine},
           {"a b", kFine},
           {"", kNowhere},
           {".", kNowhere},
           {"..", kNowhere},
           {"a/b", kNowhere},
           {"../evil", kNowhere},
           {std::string("a\0b", 3), kNowhere},
           {"tab\t", kWindowsOnly},
           {"new\nline", kWindowsOnly},
           {"del\x7f", kWindowsOnly},
           {"\x01", kWindowsOnly},
           {"..\\evil", kWindowsOnly},
           {"c:x", kWindowsOnly},
           {"x.", kWindowsOnly},
           {"x ", kWindowsOnly},
           {"CON", kWindowsOnly},
           {"con.txt", kWindowsOnly},
           {"aux.c", kWindowsOnly},
           {"Nul.tar.gz", kWindowsOnly},
           {"COM1", kWindowsOnly},
           {"lpt9.log", kWindowsOnly},
           {"AUX .txt", kWindowsOnly},
           {"COM\xC2\xB9", kWindowsOnly},
           {"conin$", kWindowsOnly},
       }) {
    EXPECT_EQ(CheckEntryName(c.name, kLinux).Is(kInvalidEntryName), c.verdict == kNowhere)
        << c.name;
    EXPECT_EQ(CheckEntryName(c.name, kWindows).Is(kInvalidEntryName), c.verdict != kFine) << c.name;
  }
  EXPECT_EQ(CheckEntryName("x.", kWindows).text(),
            "invalid entry name \"x.\": ends in a dot or space");
  EXPECT_EQ(CheckEntryName("a/b", kLinux).text(),
            "invalid entry name \"a/b\": contains a path separator");
}

TEST(CaseCollisions, MarksEveryNameOfAGroup) {
  // Straße and STRASSE form a group only through FoldCase's folding of ß. The repeated "z" is
  // marked as an exact repeat, and Z2 stands apart from z.
  std::vector<std::string_view> names = {"X", "x", "y", "Straße", "STRASSE", "z", "z", "Z2"};
  std::vector<bool> want = {true, true, false, true, true, true, true, false};
  EXPECT_EQ(CaseCollisions(names), want);
}

}  // namespace
}  // namespace tavro::restore
