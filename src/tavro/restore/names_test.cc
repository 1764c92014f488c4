#include "tavro/restore/names.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro::restore {
namespace {

TEST(CheckEntryName, AcceptsPlainNames) {
  for (std::string name : {"a", "file.txt", ".hidden", "CONSOLE", "COM10", "LPT0", "con_x",
                           "auxiliary.txt", "x.y.z", "ünïcödé", "a b"}) {
    EXPECT_TRUE(CheckEntryName(name).ok()) << name;
  }
}

TEST(CheckEntryName, RefusesNamesThatAreNotOneFileName) {
  for (std::string name : {std::string(""),
                           std::string("."),
                           std::string(".."),
                           std::string("a/b"),
                           std::string("../evil"),
                           std::string("..\\evil"),
                           std::string("c:x"),
                           std::string("a\0b", 3),
                           std::string("tab\t"),
                           std::string("del\x7f"),
                           std::string("x."),
                           std::string("x "),
                           std::string("CON"),
                           std::string("con.txt"),
                           std::string("Nul.tar.gz"),
                           std::string("COM1"),
                           std::string("lpt9.log"),
                           std::string("AUX .txt"),
                           std::string("COM\xC2\xB9"),
                           std::string("conin$")}) {
    velmora::Error err = CheckEntryName(name);
    EXPECT_TRUE(err.Is(kInvalidEntryName)) << name;
  }
  EXPECT_EQ(CheckEntryName("x.").text(), "invalid entry name \"x.\": ends in a dot or space");
}

TEST(CaseCollisions, MarksEveryNameOfAGroup) {
  std::vector<std::string_view> names = {"X", "x", "y", "Straße", "STRASSE", "z", "z", "Z2"};
  std::vector<bool> want = {true, true, false, true, true, true, true, false};
  EXPECT_EQ(CaseCollisions(names), want);
}

}  // namespace
}  // namespace tavro::restore
