/*
 * Checks the winner rule between two entries for the same identifier, in both argument orders, and
 * the exact JSON text an entry renders to, key order included.
 */
#include "tavro/content/info.h"

#include <gtest/gtest.h>

namespace tavro::content {
namespace {

// Every entry gets the same content identifier, since the winner rule only compares entries for
// one identifier; time, deletion state and pack vary per case.
Info Entry(int64_t time, bool deleted, std::string pack) {
  Info i;
  i.content_id = *ID::Parse("k0011");
  i.timestamp_seconds = time;
  i.deleted = deleted;
  i.pack_blob_id = std::move(pack);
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
    // PickWinner returns a reference to one of its arguments, so comparing addresses shows which
    // one it picked, not merely an equal value.
    EXPECT_EQ(&PickWinner(c.a, c.b), c.a_wins ? &c.a : &c.b);
  }
  Info same = Entry(10, false, "p1");
  // An entry never beats itself, so on a full tie PickWinner keeps its first argument.
  EXPECT_FALSE(InfoGreaterThan(same, same));
}

TEST(InfoTest, JsonKeys) {
  Info i = Entry(1700000000, false, "pabc");
  i.original_length = 100;
  i.packed_length = 60;
  i.pack_offset = 4096;
  // The JSON writes this field in decimal, so 0x1100 appears as 4352 below.
  i.compression_header_id = 0x1100;
  i.format_version = 3;
  EXPECT_EQ(InfoToJson(i),
            R"({"packFile":"pabc","time":1700000000,"originalLength":100,"length":60,)"
            R"("packOffset":4096,"compression":4352,"contentID":"k0011","deleted":false,)"
            R"("formatVersion":3,"encryptionKeyID":0})");
}

}  // namespace
}  // namespace tavro::content
