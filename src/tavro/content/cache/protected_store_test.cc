/*
 * Exercises ProtectedStore and its free helpers against a real temporary folder, with the store's
 * clock injected through the fixture's now_ so that last-use times, file modification times and
 * sweep ages are exact. Each fixture test opens stores with Open, writes through Put and reads
 * through Get, then inspects the files directly through PathOf, ReadAll and FileTime. Several
 * tests open a second store over the same folder, so the new instance has to learn items and their
 * last use from its scan of the disk. Damage is done between store calls by rewriting a file with
 * Overwrite.
 */
#include "tavro/content/cache/protected_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "tavro/blob/errors.h"
#include "tavro/content/cache/test_files.h"
#include "testing/temp_dir.h"

namespace tavro::content::cache {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using velmora::gather::Bytes;

// The fixed start of the injected clock; tests advance now_ from here, and FileTime can be
// compared with it exactly because the store writes the clock's time into the files.
const Time kStart = Time::FromUnixSeconds(1'700'000'000);
constexpr std::string_view kKey = "integrity-key-16";

// Keys longer than 20 characters, so the store shards them.
std::string Key(char c) { return std::string(1, c) + "0123456789abcdef0123456789"; }

// Reads the modification time at nanosecond resolution, so tests can check exactly which time the
// store wrote; a failed stat is reported, and the zeroed stat then yields the epoch.
Time FileTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Time::FromUnixNanos(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
}

class ProtectedStoreTest : public ::testing::Test {
 protected:
  // Opens a store over root_ with the given target, hard limit (0: none), minimum sweep age and
  // key; on failure it records the error and returns null.
  std::unique_ptr<ProtectedStore> Open(int64_t target, int64_t hard = 0,
                                       std::chrono::seconds min_age = 0s,
                                       std::string_view hmac_key = kKey) {
    ProtectedStoreOptions o;
    o.directory = root_;
    o.hmac_key = std::string(hmac_key);
    o.target_size_bytes = target;
    o.hard_limit_bytes = hard;
    o.min_sweep_age = min_age;
    // Captures the fixture, so advancing now_ later also moves the clock of every store that is
    // already open.
    o.clock = [this] { return now_; };
    auto s = ProtectedStore::Open(kCtx, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // The layout the tests expect: the key's first two characters name the shard folder, and the
  // rest plus ".f" names the file, e.g. Key('5') lives at root_/50/123456789abcdef0123456789.f.
  std::string PathOf(const std::string& key) const {
    return root_ + "/" + key.substr(0, 2) + "/" + key.substr(2) + ".f";
  }

  void Put(ProtectedStore& store, const std::string& key, const std::string& data) {
    Error err = store.Put(kCtx, key, Bytes::FromView(data));
    EXPECT_TRUE(err.ok()) << err.text();
  }

  // Folds a miss into the marker "<absent>", so one comparison checks both presence and content.
  static std::string Get(ProtectedStore& store, const std::string& key) {
    WriteBuffer out;
    return store.Get(key, &out) ? out.ToString() : "<absent>";
  }

  velmora::testing::TempDir dir_;
  // A folder below the temporary one that does not exist yet, so Open has to create it; the first
  // test checks its permissions.
  std::string root_ = dir_.path() + "/store";
  Time now_ = kStart;
};

TEST_F(ProtectedStoreTest, ItemIsItsBytesAndTagInATwoCharacterShardFolder) {
  auto store = Open(1 << 20);
  const std::string data = Pattern(100, 'a');
  Put(*store, Key('5'), data);

  // On disk an item is exactly the data followed by HMAC-SHA256 under kKey, with nothing before
  // the data.
  EXPECT_EQ(ReadAll(PathOf(Key('5'))), data + velmora::HmacSha256(kKey, data));
  // Both the created root and the shard folder "50" must be owner-only (0700).
  for (const std::string& dir : {root_, root_ + "/50"}) {
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(Get(*store, Key('5')), data);
  // The tag counts toward the size: 100 data bytes count as 132.
  EXPECT_EQ(store->TotalBytes(), 100 + kProtectionOverhead);
  EXPECT_EQ(FileTime(PathOf(Key('5'))), kStart) << "last use follows the injected clock";

  // Replacing with 5 bytes must swap the old 132 for 37 (5 + 32) rather than add to it.
  Put(*store, Key('5'), "short");
  EXPECT_EQ(Get(*store, Key('5')), "short");
  EXPECT_EQ(store->TotalBytes(), 5 + kProtectionOverhead) << "a replaced item counts once";
}

TEST(VerifyProtectedTest, RefusesShortAndAlteredItems) {
  const std::string data = Pattern(40, 'x');
  const std::string good = data + ProtectionTag(kKey, data);
  std::string flipped_data = good, flipped_tag = good;
  flipped_data[3] ^= 1;
  // Flips the high bit of the tag's last byte, while the other copy alters a data byte.
  flipped_tag[good.size() - 1] ^= 0x80;
  struct Case {
    std::string name, item, key;
    const velmora::ErrorKind* want;  // null: verifies
  } cases[] = {
      {"good", good, std::string(kKey), nullptr},
      {"31 bytes", good.substr(0, 31), std::string(kKey), &kInvalidDataTooShort},
      {"empty", "", std::string(kKey), &kInvalidDataTooShort},
      {"data byte flipped", flipped_data, std::string(kKey), &kInvalidDataCorrupted},
      {"tag byte flipped", flipped_tag, std::string(kKey), &kInvalidDataCorrupted},
      {"other key", good, "another-key", &kInvalidDataCorrupted},
      {"tag alone of empty data", ProtectionTag(kKey, ""), std::string(kKey), nullptr},
  };
  for (const Case& c : cases) {
    auto got = VerifyProtected(c.key, c.item);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name;
      // A verified result is the item with its last 32 bytes dropped.
      EXPECT_EQ(*got, std::string_view(c.item).substr(0, c.item.size() - 32)) << c.name;
    } else {
      ASSERT_TRUE(got.failed()) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name;
      // The error carries the kind's own text and nothing more.
      EXPECT_EQ(got.error().text(), c.want->text) << c.name;
    }
  }
}

TEST_F(ProtectedStoreTest, DamagedItemIsAbsentAndDeleted) {
  struct Case {
    std::string name;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"payload byte flipped",
       [](std::string s) {
         // Byte 10 lies inside the 64-byte payload, so the data no longer matches the tag.
         s[10] ^= 4;
         return s;
       }},
      {"tag byte flipped",
       [](std::string s) {
         s.back() ^= 1;
         return s;
       }},
      {"cut short", [](std::string s) { return s.substr(0, 20); }},
      {"emptied", [](std::string) { return std::string(); }},
      {"one byte appended", [](std::string s) { return s + "x"; }},
  };
  auto store = Open(1 << 20);
  for (const Case& c : cases) {
    // Written afresh in every case because the previous case's failed read deleted the file.
    Put(*store, Key('a'), Pattern(64, 'q'));
    Overwrite(PathOf(Key('a')), c.damage(ReadAll(PathOf(Key('a')))));
    EXPECT_EQ(Get(*store, Key('a')), "<absent>") << c.name;
    EXPECT_FALSE(fs::exists(PathOf(Key('a')))) << c.name;
    EXPECT_EQ(store->ItemCount(), 0u) << c.name;
    EXPECT_EQ(store->TotalBytes(), 0) << c.name;
  }

  Put(*store, Key('b'), Pattern(64, 'q'));
  // A second store over the same folder with another key: the item fails verification there and
  // its file is deleted for both stores.
  auto other = Open(1 << 20, 0, 0s, "another-key");
  EXPECT_EQ(Get(*other, Key('b')), "<absent>") << "an item sealed under another key";
  EXPECT_FALSE(fs::exists(PathOf(Key('b'))));
}

TEST_F(ProtectedStoreTest, RangesComeStraightFromTheFile) {
  auto store = Open(1 << 20);
  const std::string data = Pattern(100, 'r');
  Put(*store, Key('c'), data);
  // Range reads do not verify: a caller that authenticates its bytes reads
  // a damaged item's other bytes unchanged.
  std::string item = ReadAll(PathOf(Key('c')));
  // Damages only the tag's last byte; a whole-item Get would now fail, yet range reads still
  // return the data.
  item.back() ^= 1;
  Overwrite(PathOf(Key('c')), item);

  struct Range {
    int64_t offset, length;
  } good[] = {{10, 20}, {0, 100}, {99, 1}, {100, 0}};
  for (const Range& r : good) {
    WriteBuffer out;
    auto got = store->GetRange(Key('c'), "blob-c", r.offset, r.length, &out);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(*got);
    EXPECT_EQ(out.ToString(), data.substr(r.offset, r.length)) << r.offset << "+" << r.length;
  }

  // The bad ranges are one byte past the end, a start past the end, negative values, a range that
  // reaches into the tag (the limit is the 100 data bytes, not the 132 on disk), and 1 +
  // INT64_MAX, which does not fit in int64_t and is still expected to be refused.
  Range bad[] = {{90, 11}, {101, 0}, {-1, 5}, {0, -1}, {0, 132}, {1, INT64_MAX}};
  for (const Range& r : bad) {
    WriteBuffer out;
    // Pre-filled, so the zero length checked below shows that a refused range empties the buffer.
    out.Write("stale");
    auto got = store->GetRange(Key('c'), "blob-c", r.offset, r.length, &out);
    ASSERT_TRUE(got.failed()) << r.offset << "+" << r.length;
    EXPECT_TRUE(got.error().Is(blob::kInvalidRange));
    EXPECT_EQ(out.Length(), 0);
  }
  WriteBuffer out;
  auto beyond = store->GetRange(Key('c'), "blob-c", 95, 10, &out);
  EXPECT_EQ(beyond.error().text(), "invalid (offset=95,length=10) for blob \"blob-c\" of size 100");

  // An absent item is a successful result of false, not an error.
  auto absent = store->GetRange(Key('d'), "blob-d", 0, 1, &out);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
}

TEST_F(ProtectedStoreTest, SweepRemovesOldestUseFirstWithinAgeAndLimits) {
  // 100 data bytes plus the 32-byte tag, 132 in all.
  constexpr int64_t kItem = 100 + kProtectionOverhead;
  // Items a..e written an hour apart; the sweep runs an hour after e.
  struct Case {
    std::string name;
    int64_t target, hard;
    std::chrono::seconds min_age;
    std::string kept;
  } cases[] = {
      {"down to the target", 3 * kItem, 0, 0s, "cde"},
      {"within the target already", 5 * kItem, 0, 0s, "abcde"},
      {"young items stay above the target", 3 * kItem, 0, 4h + 30min, "bcde"},
      {"all young", 1 * kItem, 0, 10h, "abcde"},
      {"hard limit removes young items", 1 * kItem, 3 * kItem, 10h, "cde"},
      {"hard limit below the target", 4 * kItem, 2 * kItem, 10h, "de"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty folder and the same clock.
    fs::remove_all(root_);
    now_ = kStart;
    // The writing store has a 1 MiB target, so none of the writes removes anything.
    auto store = Open(1 << 20);
    for (char k : std::string("abcde")) {
      Put(*store, Key(k), Pattern(100, k));
      now_ = now_ + 1h;
    }
    // Replaces the writer; the new store knows each item's last use only from its file's
    // modification time.
    store = Open(c.target, c.hard, c.min_age);
    ASSERT_TRUE(store->Sweep(kCtx).ok());
    std::string kept;
    for (char k : std::string("abcde")) {
      if (fs::exists(PathOf(Key(k)))) kept += k;
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(store->TotalBytes(), static_cast<int64_t>(c.kept.size()) * kItem) << c.name;
  }
}

TEST_F(ProtectedStoreTest, HitsCountAsUseAndTouchTheFileAtMostOncePerThreshold) {
  auto writer = Open(1 << 20);
  for (char k : std::string("abc")) {
    Put(*writer, Key(k), Pattern(100, k));
    now_ = now_ + 1h;
  }
  // The target holds two items, so the later sweep must drop exactly one of the three.
  auto store = Open(2 * (100 + kProtectionOverhead));
  // a and c are read now; b was written after a but not read since.
  EXPECT_EQ(Get(*store, Key('a')), Pattern(100, 'a'));
  WriteBuffer out;
  // A range read counts as a use too, since c was written an hour before now.
  ASSERT_TRUE(store->GetRange(Key('c'), "c", 0, 1, &out).value_or(false));
  const Time read_at = now_;
  // a's file had aged three hours, so the hit rewrote its modification time to the current clock.
  EXPECT_EQ(FileTime(PathOf(Key('a'))), read_at);

  now_ = now_ + 1min;
  EXPECT_EQ(Get(*store, Key('a')), Pattern(100, 'a'));
  // One minute after the last touch is within the ten-minute threshold, so the file keeps read_at.
  EXPECT_EQ(FileTime(PathOf(Key('a'))), read_at) << "touched again within the threshold";
  now_ = now_ + kTouchThreshold;
  EXPECT_EQ(Get(*store, Key('a')), Pattern(100, 'a'));
  // Eleven minutes since the touch now exceeds the threshold, so this hit refreshes the file time.
  EXPECT_EQ(FileTime(PathOf(Key('a'))), now_);

  ASSERT_TRUE(store->Sweep(kCtx).ok());
  EXPECT_TRUE(fs::exists(PathOf(Key('a'))));
  // b has the oldest use (written at +1h and never read), so b goes while a and c, read at +3h,
  // stay.
  EXPECT_FALSE(fs::exists(PathOf(Key('b'))));
  EXPECT_TRUE(fs::exists(PathOf(Key('c'))));
}

TEST_F(ProtectedStoreTest, ReopenedStoreFindsItemsWithTheirLastUse) {
  auto first = Open(1 << 20);
  Put(*first, Key('a'), Pattern(50, 'a'));
  now_ = now_ + 1h;
  Put(*first, Key('b'), Pattern(70, 'b'));
  now_ = now_ + 1h;
  EXPECT_EQ(Get(*first, Key('a')), Pattern(50, 'a'));

  // The target fits only b (70 + 32 = 102), while the two items hold 82 + 102 = 184 bytes.
  auto second = Open(70 + kProtectionOverhead);
  EXPECT_EQ(second->ItemCount(), 2u);
  EXPECT_EQ(second->TotalBytes(), 50 + 70 + 2 * kProtectionOverhead);
  ASSERT_TRUE(second->Sweep(kCtx).ok());
  // The hit at +2h moved a's file time past b's +1h; going by write order alone, a would have gone
  // instead.
  EXPECT_FALSE(fs::exists(PathOf(Key('b')))) << "b was used last an hour before a";
  EXPECT_EQ(Get(*second, Key('a')), Pattern(50, 'a'));
}

TEST_F(ProtectedStoreTest, WritesMakeRoomFirstAndRefuseItemsOverTheHardLimit) {
  constexpr int64_t kItem = 100 + kProtectionOverhead;
  // Target 264, hard limit 396, and a 30-minute minimum age.
  auto store = Open(2 * kItem, 3 * kItem, 30min);
  for (char k : std::string("abc")) {
    Put(*store, Key(k), Pattern(100, k));
    now_ = now_ + 1h;
  }
  // Writing c counted its 132 bytes in flight (396 > 264), so a, then two hours old, was removed
  // first.
  EXPECT_FALSE(fs::exists(PathOf(Key('a'))));
  EXPECT_EQ(store->TotalBytes(), 2 * kItem);

  // 400 data bytes alone exceed the 396-byte hard limit.
  Error err = store->Put(kCtx, Key('z'), Bytes::FromString(Pattern(3 * 100 + 100, 'z')));
  EXPECT_TRUE(err.failed());
  EXPECT_FALSE(fs::exists(PathOf(Key('z'))));
  // The refusal comes before any room is made, so b and c both stay.
  EXPECT_EQ(store->ItemCount(), 2u) << "a refused item removes nothing";
}

TEST_F(ProtectedStoreTest, ReadersOfAnItemBeingReplacedSeeOneWholeVersion) {
  auto store = Open(1 << 30);
  // Different lengths and seeds, so a torn or mixed read cannot equal either version.
  const std::string versions[] = {Pattern(300000, 'A'), Pattern(200000, 'B')};
  Put(*store, Key('k'), versions[0]);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) Put(*store, Key('k'), versions[(i + w) % 2]);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string got = Get(*store, Key('k'));
        // A miss also counts as bad, so a replacement must never make the key look absent or
        // damaged to a reader.
        if (got != versions[0] && got != versions[1]) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(store->ItemCount(), 1u);
  // After the race, the recorded total must equal the size of whichever version ended up on disk.
  EXPECT_EQ(store->TotalBytes(), static_cast<int64_t>(ReadAll(PathOf(Key('k'))).size()));
}

}  // namespace
}  // namespace tavro::content::cache
