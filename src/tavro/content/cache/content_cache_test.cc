/*
 * Tests both cache kinds over a filesystem storage wrapped by CountingStorage, which counts how
 * many reads, and how many whole-blob reads, reach it. The fixture writes two 1000-byte packs and
 * points each cache at its own folder under a temporary directory. It uses a clock fixed by the
 * test, so sweep ages can be moved by hand. Tests check item file names and bytes, the storage
 * read counts after hits, misses, damage and eviction, the behavior of the pass-through cache,
 * refused options, concurrent misses and sweeping.
 */
#include "tavro/content/cache/content_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/wrapper.h"
#include "tavro/content/cache/protected_store.h"
#include "tavro/content/cache/test_files.h"
#include "testing/temp_dir.h"

namespace tavro::content::cache {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using velmora::gather::Bytes;

// Serves as the cache integrity key and also as the key given to ProtectionTag when building the
// expected file contents.
constexpr std::string_view kKey = "cache-integrity!";
const std::string kPack = "p0123456789abcdef0123456789abcdef-s0011223344556677a8";
const std::string kMetaPack = "q5a5b5c5d5e5f50515253545556575859-s0011223344556677a8";
const std::string kContentKey =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.0.2.0";
const std::string kPrefixedKey =
    "k9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0.0.2.0";

// Counts the reads that reach the repository's storage.
class CountingStorage : public blob::StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  // A negative length is how the caches ask for a whole blob (offset 0, length -1), so such reads
  // are also counted in whole_reads.
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                WriteBuffer* output) override {
    ++reads;
    if (length < 0) ++whole_reads;
    return inner_->GetBlob(ctx, id, offset, length, output);
  }
  std::atomic<int> reads{0};
  std::atomic<int> whole_reads{0};
};

enum class Kind { kContent, kMetadata };

// Something put into a cache: a read of bytes [200, 230) of `blob_id`,
// after a prefetch of the whole blob when `prefetch` is set.
struct Fill {
  std::string name;
  Kind kind;
  std::string key, blob_id;
  bool prefetch = false;
};
// Tests pick entries by position: two content keys (one kept as is, one rotated), a prefetched
// pack read through the content cache, and a metadata pack.
const Fill kFills[] = {
    {"content key of a hex digit", Kind::kContent, kContentKey, kPack},
    {"content key of a prefix letter", Kind::kContent, kPrefixedKey, kPack},
    {"prefetched pack", Kind::kContent, kContentKey, kPack, true},
    {"metadata pack", Kind::kMetadata, kPrefixedKey, kMetaPack},
};

class ContentCacheTest : public ::testing::Test {
 protected:
  ContentCacheTest() {
    blob::filesystem::Options o;
    o.path = dir_.path() + "/repo";
    auto fs_storage = blob::filesystem::FilesystemStorage::New(kCtx, o, true);
    EXPECT_TRUE(fs_storage.ok());
    storage_ = std::make_shared<CountingStorage>(*fs_storage);
    // Each pack's bytes come from Pattern seeded with the blob ID's first letter, so tests rebuild
    // expected bytes from blob_id[0].
    for (const auto& [id, seed] : {std::pair{kPack, 'p'}, std::pair{kMetaPack, 'q'}}) {
      EXPECT_TRUE(
          storage_->inner()->PutBlob(kCtx, id, Bytes::FromString(Pattern(1000, seed)), {}).ok());
    }
  }

  CacheOptions Options(int64_t target = 1 << 20) {
    CacheOptions o;
    o.directory = cache_dir_;
    o.target_size_bytes = target;
    o.hmac_key = std::string(kKey);
    // The lambda captures this, so every call reads the current now_ and a test can advance time
    // between calls.
    o.clock = [this] { return now_; };
    return o;
  }

  std::unique_ptr<ContentCache> New(Kind kind, const CacheOptions& o) {
    auto c = kind == Kind::kContent ? NewContentCache(kCtx, storage_, o)
                                    : NewMetadataCache(kCtx, storage_, o);
    EXPECT_TRUE(c.ok()) << c.error().text();
    // On failure the EXPECT above records the error, and callers get nullptr.
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::unique_ptr<ContentCache> New(Kind kind) { return New(kind, Options()); }

  std::string Read(ContentCache& cache, const std::string& key, const std::string& blob_id,
                   int64_t offset, int64_t length) {
    WriteBuffer out;
    Error err = cache.GetContent(kCtx, key, blob_id, offset, length, &out);
    EXPECT_TRUE(err.ok()) << err.text();
    return out.ToString();
  }

  // Performs `fill`; returns the bytes read.
  std::string Run(ContentCache& cache, const Fill& fill) {
    if (fill.prefetch) {
      Error err = cache.PrefetchBlob(kCtx, fill.blob_id);
      EXPECT_TRUE(err.ok()) << fill.name << ": " << err.text();
    }
    // Every fill reads the same 30 bytes, 200 to 230, so results can be compared across runs.
    return Read(cache, fill.key, fill.blob_id, 200, 30);
  }

  // The cache's item files, relative to its folder.
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    // The pass-through cache never creates its folder, so a missing folder means no items.
    if (!fs::exists(cache_dir_)) return items;
    for (const auto& e : fs::recursive_directory_iterator(cache_dir_)) {
      // Each cached item is one ".f" file. Listing the files shows exactly which items exist and
      // in which shard folder.
      if (e.path().extension() == ".f") items.push_back(fs::relative(e.path(), cache_dir_));
    }
    std::sort(items.begin(), items.end());
    return items;
  }

  velmora::testing::TempDir dir_;
  std::string cache_dir_ = dir_.path() + "/cache/contents";
  std::shared_ptr<CountingStorage> storage_;
  Time now_ = Time::FromUnixSeconds(1'700'000'000);
};

TEST_F(ContentCacheTest, ContentReadFetchesItsRangeOnceThenServesItFromDisk) {
  auto cache = New(Kind::kContent);
  const std::string want = Pattern(1000, 'p').substr(100, 50);
  EXPECT_EQ(Read(*cache, kContentKey, kPack, 100, 50), want);
  EXPECT_EQ(storage_->reads, 1);
  EXPECT_EQ(storage_->whole_reads, 0) << "only the content's range is fetched";
  // The shard folder is the first two characters of the item name. The file holds the content
  // bytes followed by their tag.
  const std::string file = cache_dir_ + "/9f/" + kContentKey.substr(2) + ".f";
  EXPECT_EQ(ReadAll(file), want + ProtectionTag(kKey, want));

  EXPECT_EQ(Read(*cache, kContentKey, kPack, 100, 50), want);
  EXPECT_EQ(storage_->reads, 1);

  auto reopened = New(Kind::kContent);
  EXPECT_EQ(Read(*reopened, kContentKey, kPack, 100, 50), want);
  // A cache opened over the same folder finds the item from disk.
  EXPECT_EQ(storage_->reads, 1) << "a new cache over the same folder finds the item";
}

TEST_F(ContentCacheTest, EntriesMoveTheirFirstLetterToSpreadOverShards) {
  struct Case {
    Fill fill;
    std::string item;
  } cases[] = {
      {kFills[0], "9f/" + kContentKey.substr(2) + ".f"},
      {kFills[1], "9f/" + kPrefixedKey.substr(3) + "k.f"},
      {kFills[2], "01/" + kPack.substr(3) + "p.f"},
      {kFills[3], "5a/" + kMetaPack.substr(3) + "q.f"},
  };
  for (const Case& c : cases) {
    fs::remove_all(cache_dir_);
    auto cache = New(c.fill.kind);
    Run(*cache, c.fill);
    EXPECT_EQ(Items(), std::vector<std::string>{c.item}) << c.fill.name;
  }
}

TEST_F(ContentCacheTest, MetadataCacheKeepsWholePacksAndServesRangesFromThem) {
  auto cache = New(Kind::kMetadata);
  const std::string pack = Pattern(1000, 'q');
  EXPECT_EQ(Read(*cache, kPrefixedKey, kMetaPack, 100, 50), pack.substr(100, 50));
  EXPECT_EQ(storage_->whole_reads, 1);
  EXPECT_EQ(storage_->reads, 1);
  EXPECT_EQ(ReadAll(cache_dir_ + "/" + Items().at(0)), pack + ProtectionTag(kKey, pack));

  // {990,10} ends on the last byte. {1000,0} is an empty range at the very end and is still valid.
  for (auto [offset, length] : {std::pair{0, 10}, {990, 10}, {0, 1000}, {1000, 0}}) {
    EXPECT_EQ(Read(*cache, "other-key", kMetaPack, offset, length), pack.substr(offset, length));
  }
  EXPECT_EQ(storage_->reads, 1);

  WriteBuffer out;
  // 995+10 = 1005 exceeds 1000. The range is checked against the cached pack, so the error comes
  // without a storage read.
  Error err = cache->GetContent(kCtx, kPrefixedKey, kMetaPack, 995, 10, &out);
  EXPECT_TRUE(err.Is(blob::kInvalidRange));
  EXPECT_EQ(err.text(),
            "invalid (offset=995,length=10) for blob \"" + kMetaPack + "\" of size 1000");
  EXPECT_EQ(storage_->reads, 1);
}

TEST_F(ContentCacheTest, RangeBeyondAFreshlyFetchedPackIsAnError) {
  auto cache = New(Kind::kMetadata);
  WriteBuffer out;
  // Offset 1000 lies past the end. The pack is still fetched once, but nothing is appended to out.
  Error err = cache->GetContent(kCtx, kPrefixedKey, kMetaPack, 1000, 1, &out);
  EXPECT_TRUE(err.Is(blob::kInvalidRange)) << err.text();
  EXPECT_EQ(out.Length(), 0);
  EXPECT_EQ(Read(*cache, kPrefixedKey, kMetaPack, 999, 1), Pattern(1000, 'q').substr(999));
  EXPECT_EQ(storage_->reads, 1) << "the pack fetched by the failed read stays cached";
}

TEST_F(ContentCacheTest, EvictedItemsAreReadFromStorageAgain) {
  // Range reads of whole packs are not verified: the reader finds the
  // damage when its bytes fail authentication, evicts and reads once more.
  for (const Fill& fill : kFills) {
    fs::remove_all(cache_dir_);
    // Counts are reset for each fill, so "fetched" reflects only this fill's first run.
    storage_->reads = 0;
    auto cache = New(fill.kind);
    Run(*cache, fill);
    const int fetched = storage_->reads;

    cache->Evict(fill.key, fill.blob_id);
    EXPECT_EQ(Items(), std::vector<std::string>{}) << fill.name;
    EXPECT_EQ(Run(*cache, fill), Pattern(1000, fill.blob_id[0]).substr(200, 30)) << fill.name;
    // Exactly one more read. For the prefetched fill this is the whole pack fetched again by
    // PrefetchBlob, which then serves the range.
    EXPECT_EQ(storage_->reads, fetched + 1) << fill.name;
  }
}

TEST_F(ContentCacheTest, DamagedItemsAreFetchedAgainOrServedUntilEvicted) {
  // A single content is verified as it is read. Ranges of whole packs are
  // not: the reader finds the damage when its bytes fail authentication,
  // evicts and reads once more.
  struct Case {
    Fill fill;
    size_t flip_at;  // in the item's file
    bool served_damaged;
  } cases[] = {
      {kFills[0], 5, false},
      {kFills[2], 210, true},
      {kFills[3], 210, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(cache_dir_);
    storage_->reads = 0;
    auto cache = New(c.fill.kind);
    const std::string want = Run(*cache, c.fill);
    const int fetched = storage_->reads;
    FlipByte(cache_dir_ + "/" + Items().at(0), c.flip_at);

    // The damaged single content is rejected and fetched again. The damaged whole-pack bytes are
    // returned as they are until Evict removes them.
    std::string got = Run(*cache, c.fill);
    if (c.served_damaged) {
      EXPECT_NE(got, want) << c.fill.name;
      cache->Evict(c.fill.key, c.fill.blob_id);
      got = Run(*cache, c.fill);
    }
    EXPECT_EQ(got, want) << c.fill.name;
    EXPECT_EQ(Run(*cache, c.fill), want) << c.fill.name;
    // Either way there is one refetch, after which the repaired item serves the last read.
    EXPECT_EQ(storage_->reads, fetched + 1) << c.fill.name << ": fetched once more, then cached";
  }
}

TEST_F(ContentCacheTest, PrefetchedPackServesItsContents) {
  auto cache = New(Kind::kContent);
  ASSERT_TRUE(cache->PrefetchBlob(kCtx, kPack).ok());
  // The second prefetch finds the pack cached, so storage is not read again.
  ASSERT_TRUE(cache->PrefetchBlob(kCtx, kPack).ok());
  EXPECT_EQ(storage_->reads, 1) << "a cached pack is not fetched again";
  const std::string pack = Pattern(1000, 'p');
  EXPECT_EQ(Read(*cache, kContentKey, kPack, 0, 400), pack.substr(0, 400));
  // Both keys are served from the prefetched pack, 0 to 400 and 400 to 1000, with no further reads
  // and no content items stored.
  EXPECT_EQ(Read(*cache, kPrefixedKey, kPack, 400, 600), pack.substr(400));
  EXPECT_EQ(storage_->reads, 1);
  EXPECT_EQ(Items().size(), 1u) << "no single contents beside the pack";
}

TEST_F(ContentCacheTest, MissingPackStaysNotFound) {
  struct Case {
    std::string name;
    Kind kind;
    int64_t target;
  } cases[] = {
      {"content", Kind::kContent, 1 << 20},
      {"metadata", Kind::kMetadata, 1 << 20},
      {"pass-through", Kind::kContent, 0},
  };
  for (const Case& c : cases) {
    auto cache = New(c.kind, Options(c.target));
    WriteBuffer out;
    // "pffff-s1" was never stored, so every cache kind must report it as not found.
    Error err = cache->GetContent(kCtx, kContentKey, "pffff-s1", 0, 10, &out);
    EXPECT_TRUE(err.Is(blob::kBlobNotFound)) << c.name << ": " << err.text();
    EXPECT_EQ(err.text().rfind("failed to get blob with ID pffff-s1: ", 0), 0u) << err.text();
    // The pass-through PrefetchBlob succeeds without reading, so only the persistent caches are
    // checked here.
    if (c.target > 0) {
      EXPECT_TRUE(cache->PrefetchBlob(kCtx, "pffff-s1").Is(blob::kBlobNotFound)) << c.name;
    }
    // A failed fetch leaves no item behind.
    EXPECT_EQ(Items(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(ContentCacheTest, WithoutFolderOrSizeEveryReadGoesToStorage) {
  struct Case {
    std::string name;
    std::string directory;
    int64_t target;
  } cases[] = {
      {"no folder", "", 1 << 20},
      {"size 0", cache_dir_, 0},
      {"negative size", cache_dir_, -1},
  };
  for (const Case& c : cases) {
    for (Kind kind : {Kind::kContent, Kind::kMetadata}) {
      storage_->reads = 0;
      CacheOptions o = Options(c.target);
      o.directory = c.directory;
      auto cache = New(kind, o);
      const std::string& blob_id = kind == Kind::kContent ? kPack : kMetaPack;
      const std::string want = Pattern(1000, blob_id[0]).substr(5, 7);
      EXPECT_EQ(Read(*cache, kContentKey, blob_id, 5, 7), want) << c.name;
      EXPECT_EQ(Read(*cache, kContentKey, blob_id, 5, 7), want) << c.name;
      ASSERT_TRUE(cache->PrefetchBlob(kCtx, blob_id).ok());
      cache->Evict(kContentKey, blob_id);
      ASSERT_TRUE(cache->Sweep(kCtx).ok());
      // Only the two GetContent calls reach storage. PrefetchBlob, Evict and Sweep do nothing, so
      // no whole read happens.
      EXPECT_EQ(storage_->reads, 2) << c.name;
      EXPECT_EQ(storage_->whole_reads, 0) << c.name;
      // The cache folder is never created.
      EXPECT_FALSE(fs::exists(cache_dir_)) << c.name;
    }
  }
}

TEST_F(ContentCacheTest, RelativeFolderIsRefused) {
  CacheOptions o = Options();
  o.directory = "cache/contents";
  auto cache = NewContentCache(kCtx, storage_, o);
  ASSERT_TRUE(cache.failed());
  EXPECT_EQ(cache.error().text(), "cache dir \"cache/contents\" was not absolute");
}

TEST_F(ContentCacheTest, ConcurrentReadersOfAMissingItemFetchItOnce) {
  for (Kind kind : {Kind::kContent, Kind::kMetadata}) {
    fs::remove_all(cache_dir_);
    storage_->reads = 0;
    auto cache = New(kind);
    const std::string& blob_id = kind == Kind::kContent ? kPack : kMetaPack;
    const std::string want = Pattern(1000, blob_id[0]).substr(300, 300);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    // Six threads miss on the same key and range at the same time.
    for (int i = 0; i < 6; ++i) {
      readers.emplace_back([&] {
        WriteBuffer out;
        Error err = cache->GetContent(kCtx, kContentKey, blob_id, 300, 300, &out);
        if (err.failed() || out.ToString() != want) ++wrong;
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // One read for each kind: the first thread fetches under the item lock, and the others wait
    // and then find the item cached.
    EXPECT_EQ(storage_->reads, 1);
  }
}

TEST_F(ContentCacheTest, SweepRemovesContentsUnusedLongerThanTheMinimumAge) {
  // Each item file holds 100 data bytes plus the tag, so the target leaves room for exactly two
  // items.
  constexpr int64_t kItem = 100 + kProtectionOverhead;
  CacheOptions o = Options(2 * kItem);
  o.min_sweep_age = 10min;
  auto cache = New(Kind::kContent, o);
  const std::string keys[] = {"0a" + kContentKey.substr(2), "0b" + kContentKey.substr(2),
                              "0c" + kContentKey.substr(2)};
  for (int i = 0; i < 3; ++i) {
    // Uses happen at t0, t0+1m and t0+2m, on disjoint 100-byte ranges.
    Read(*cache, keys[i], kPack, i * 100, 100);
    now_ = now_ + 1min;
  }
  EXPECT_EQ(Items().size(), 3u) << "young contents stay above the target";

  // Now at t0+23m, key 0 is used again and becomes the newest. Keys 1 and 2 were last used 22 and
  // 21 minutes ago, both past the 10-minute minimum.
  now_ = now_ + 20min;
  Read(*cache, keys[0], kPack, 0, 100);  // used again: now the newest
  // Three items against a target of two: the sweep removes the oldest use, key 1, which brings the
  // size back to the target. Key 2 stays.
  ASSERT_TRUE(cache->Sweep(kCtx).ok());
  EXPECT_EQ(Items(), (std::vector<std::string>{"0a/" + keys[0].substr(2) + ".f",
                                               "0c/" + keys[2].substr(2) + ".f"}));
  // The second read of key 0 was served from the cache, so storage saw only the three first reads.
  EXPECT_EQ(storage_->reads, 3);
}

}  // namespace
}  // namespace tavro::content::cache
