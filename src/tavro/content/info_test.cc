#include "tavro/content/info.h"

#include <gtest/gtest.h>

namespace tavro::content {
namespace {

Info Entry(int64_t time, bool deleted, std::string pack) {
  Info i;
  i.ContentID = *ID::Parse("k0011");
  i.TimestampSeconds = time;
  i.Deleted = deleted;
  i.PackBlobID = std::move(pack);
  return i;
}

TEST(InfoTest, PickWinner) {
  struct Case {
    Info a, b;
    bool a_wins;
  } cases[] = {
      {Entry(20, true, "p1"), Entry(10, false, "p9"), true},   // later write wins
      {Entry(10, false, "p9"), Entry(20, true, "p1"), false},  // regardless of order
      {Entry(10, false, "p1"), Entry(10, true, "p9"), true},   // live beats deleted
      {Entry(10, true, "p9"), Entry(10, false, "p1"), false},
      {Entry(10, true, "p2"), Entry(10, true, "p1"), true},  // greater pack id
      {Entry(10, false, "p1"), Entry(10, false, "q0"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InfoGreaterThan(c.a, c.b), c.a_wins);
    EXPECT_EQ(&PickWinner(c.a, c.b), c.a_wins ? &c.a : &c.b);
  }
  Info same = Entry(10, false, "p1");
  EXPECT_FALSE(InfoGreaterThan(same, same));
}

TEST(InfoTest, JsonKeys) {
  Info i = Entry(1700000000, false, "pabc");
  i.OriginalLength = 100;
  i.PackedLength = 60;
  i.PackOffset = 4096;
  i.CompressionHeaderID = 0x1100;
  i.FormatVersion = 3;
  EXPECT_EQ(InfoToJson(i),
            R"({"packFile":"pabc","time":1700000000,"originalLength":100,"length":60,)"
            R"("packOffset":4096,"compression":4352,"contentID":"k0011","deleted":false,)"
            R"("formatVersion":3,"encryptionKeyID":0})");
}

}  // namespace
}  // namespace tavro::content
