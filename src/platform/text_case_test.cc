#include "platform/text_case.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(TextCaseTest, SameTextApartFromCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      // Turkish
      {"ayşe@ÖRNEK.COM", "AYŞE@ÖRNEK.COM", true},
      {"ÇAĞRI@örnek.com.tr", "çağrı@ÖRNEK.com.tr", false},  // I folds to i, not to ı
      {"ÇAĞRİ@örnek.com.tr", "çağri@ÖRNEK.com.tr", false},  // İ keeps its dot
      {"ÇAĞRI@örnek.com.tr", "çağri@ÖRNEK.com.tr", true},
      {"ayse@ornek.com", "ayşe@örnek.com", false},
      // German: full folding, not one letter for one letter
      {"MÜLLER.STRASSE@beispiel.de", "müller.straße@BEISPIEL.DE", true},
      {"ẞ@x.de", "ss@x.de", true},
      {"masse@x.de", "maße@x.de", true},
      {"mase@x.de", "maße@x.de", false},
      // Greek: final sigma and accented capitals
      {"ΣΊΣΥΦΟΣ@παράδειγμα.gr", "σίσυφος@ΠΑΡΆΔΕΙΓΜΑ.GR", true},
      {"ΣΊΣΥΦΟΣ@x.gr", "σισυφος@x.gr", false},  // the accent counts
      // Composed and decomposed forms are the same text.
      {"o\xcc\x88zlem@x.com", "ÖZLEM@x.com", true},
      // ASCII, and text that is not UTF-8 (ASCII letters only fold).
      {"Ayse@Example.COM", "ayse@example.com", true},
      {"ayse@example.com", "ayse@example.co", false},
      {"A\xff@x", "a\xff@x", true},
      {"\xc3@x", "\xc3\x83@x", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(TextCaseTest, FoldedFormIsStable) {
  for (const char* text : {"AYŞE@ÖRNEK.COM", "Straße", "ΣΊΣΥΦΟΣ", "İstanbul", "o\xcc\x88"}) {
    std::string once = FoldCase(text);
    EXPECT_EQ(FoldCase(once), once) << text;
  }
  EXPECT_EQ(FoldCase("Straße"), "strasse");
  // An embedded NUL is not a place to stop reading.
  EXPECT_FALSE(EqualsIgnoreCase(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace velmora::platform
