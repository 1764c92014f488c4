/*
 * Tests NewOwnWritesStorage over a LateListingStorage that wraps a sharded file store, with the
 * fixture's clock and log injected through Options. Each test acts either through the wrapper `s`,
 * which leaves markers and may cache listings, or directly on `store_`, which stands for other
 * clients and for a store that lists late. The tests then compare the wrapper's listings with the
 * store's own listings and read the files left in the marker and list cache folders. Time moves
 * only when a test assigns `now_`, so marker ages, the sweep interval and list cache expiry are
 * all set exactly.
 */
#include "tavro/content/cache/own_writes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/strings.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/wrapper.h"
#include "tavro/content/cache/protected_store.h"
#include "tavro/content/cache/test_files.h"
#include "testing/temp_dir.h"

namespace tavro::content::cache {
namespace {

using velmora::gather::Bytes;
using namespace std::chrono_literals;
using namespace testing;

// Both identifiers start with "xn", one of kOwnWritesPrefixes, so writing or deleting them through
// the wrapper leaves markers. Both also fall under "xn0_".
const std::string kIndex = "xn0_5f0e8a1d2c3b4a5968778695a4b3c2d1";
const std::string kOtherIndex = "xn0_77aa88bb99cc00dd11ee22ff33aa44bb";

// A store that lists late: blobs in `unlisted` are missing from listings,
// and blobs in `lagging_deletes` are still listed after their deletion.
class LateListingStorage : public blob::StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;

  Error PutBlob(const Context& ctx, std::string_view id, const Bytes& data,
                const blob::PutOptions& opts) override {
    // The blob is stored first, and only then is its ghost dropped, so a blob written again after
    // a lagging deletion is not listed twice.
    RETURN_IF_ERROR(inner_->PutBlob(ctx, id, data, opts));
    std::lock_guard<std::mutex> lock(mu_);
    ghosts_.erase(std::string(id));
    return Error();
  }

  Error DeleteBlob(const Context& ctx, std::string_view id) override {
    // The metadata has to be read before the deletion, because afterwards there is nothing to
    // read. It becomes the ghost that later listings report.
    auto m = inner_->GetMetadata(ctx, id);
    RETURN_IF_ERROR(inner_->DeleteBlob(ctx, id));
    std::lock_guard<std::mutex> lock(mu_);
    // Only blobs that existed and were chosen in `lagging_deletes` keep being listed after their
    // deletion. Any other deletion takes effect at once.
    if (m.ok() && lagging_deletes.contains(std::string(id))) ghosts_[m->blob_id] = *m;
    return Error();
  }

  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const blob::ListCallback& callback) override {
    // Every call is counted, including calls the wrapper makes, so tests can tell a cached listing
    // from one that reached the store.
    ++listings;
    RETURN_IF_ERROR(inner_->ListBlobs(ctx, prefix, [&](const blob::Metadata& m) {
      return unlisted.contains(m.blob_id) ? Error() : callback(m);
    }));
    std::map<std::string, blob::Metadata> ghosts;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The ghosts are copied under the lock so that `callback` runs without holding `mu_`.
      ghosts = ghosts_;
    }
    for (const auto& [id, m] : ghosts) {
      // Ghosts are matched by prefix in the same way as the inner listing. They are reported after
      // the inner entries, and List sorts the result anyway.
      if (velmora::StartsWith(id, prefix)) RETURN_IF_ERROR(callback(m));
    }
    return Error();
  }

  std::set<std::string> unlisted;
  std::set<std::string> lagging_deletes;
  int listings = 0;

 private:
  std::mutex mu_;
  std::map<std::string, blob::Metadata> ghosts_;
};

// A file-system store in `path` laid out by `shards`.
std::shared_ptr<blob::filesystem::FilesystemStorage> FileStore(const std::string& path,
                                                               std::vector<int> shards) {
  // On failure the test is marked failed and nullptr is returned, so the caller fails at its first
  // use.
  auto files = blob::filesystem::FilesystemStorage::New(kCtx, {path, std::move(shards)}, true);
  EXPECT_TRUE(files.ok());
  return files.ok() ? *files : nullptr;
}

class OwnWritesTest : public ::testing::Test {
 protected:
  OwnWritesOptions Options(std::chrono::seconds list_duration = 0s) {
    OwnWritesOptions o;
    o.own_writes_directory = own_writes_dir_;
    o.list_cache_directory = list_cache_dir_;
    o.max_list_cache_duration = list_duration;
    o.hmac_key = "integrity key of the cache";
    // The clock reads `now_` whenever it is called, so assigning `now_` in a test moves the
    // wrapper's time at once.
    o.clock = [this] { return now_; };
    o.log = [this](std::string_view line) { log_.emplace_back(line); };
    return o;
  }

  blob::StoragePtr Open(std::chrono::seconds list_duration = 0s) {
    // Every wrapper opened here shares `store_`, so a second Open in the same test sees the same
    // blobs and ghosts.
    auto s = NewOwnWritesStorage(kCtx, store_, Options(list_duration));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : nullptr;
  }

  static void Put(blob::Storage& s, const std::string& id) {
    // The content is "data of " plus the id, so a blob's length is known in advance, as the first
    // test checks.
    Error err = s.PutBlob(kCtx, id, Bytes::FromString("data of " + id), {});
    ASSERT_TRUE(err.ok()) << err.text();
  }
  static void Delete(blob::Storage& s, const std::string& id) {
    Error err = s.DeleteBlob(kCtx, id);
    ASSERT_TRUE(err.ok()) << err.text();
  }

  // Identifier and length of every listed blob, sorted.
  static std::vector<std::pair<std::string, int64_t>> List(blob::Storage& s,
                                                           std::string_view prefix) {
    std::vector<std::pair<std::string, int64_t>> out;
    Error err = s.ListBlobs(kCtx, prefix, [&](const blob::Metadata& m) {
      out.emplace_back(m.blob_id, m.length);
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Ids(blob::Storage& s, std::string_view prefix) {
    std::vector<std::string> ids;
    for (const auto& [id, length] : List(s, prefix)) ids.push_back(id);
    return ids;
  }

  // The files of a cache folder, sorted; the store's own ".shards" left out.
  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    // Markers are matched by name, for example "add" + kIndex + ".f". Paths are relative, so files
    // in a sharded list cache would show their shard folder too.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().filename() != ".shards")
        names.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  velmora::testing::TempDir dir_;
  std::string own_writes_dir_ = dir_.path() + "/cache/own-writes";
  std::string list_cache_dir_ = dir_.path() + "/cache/blob-list";
  // The repository uses two levels of three-character shard folders, unlike the unsharded marker
  // store used in OfBothMarkersOfABlobTheNewerCounts.
  std::shared_ptr<LateListingStorage> store_ =
      std::make_shared<LateListingStorage>(FileStore(dir_.path() + "/repo", {3, 3}));
  // This is a fixed start time, so marker times and cache ages are exact offsets from it.
  Time now_ = Time::FromUnixSeconds(1'700'000'000);
  std::vector<std::string> log_;
};

using Listing = std::vector<std::string>;

TEST_F(OwnWritesTest, WrittenBlobTheStoreDoesNotListYetAppearsInListingsThatCoverIt) {
  auto s = Open();
  store_->unlisted = {kIndex};
  Put(*s, kIndex);
  // A single successful write leaves exactly one add marker at the top of the folder.
  EXPECT_EQ(Files(own_writes_dir_), Listing{"add" + kIndex + ".f"});
  EXPECT_EQ(Ids(*store_, "xn"), Listing{}) << "the store itself does not list it yet";

  const struct {
    std::string prefix;
    Listing want;
  } cases[] = {
      {"xn", {kIndex}}, {"xn0_", {kIndex}}, {"x", {kIndex}},
      {"", {kIndex}},   {"xe", {}},         {"xn1_", {}},
  };
  // Any prefix that kIndex starts with gets the blob added, including "x" and "", which are not
  // tracked prefixes themselves. "xe" and "xn1_" do not cover it.
  for (const auto& c : cases) EXPECT_EQ(Ids(*s, c.prefix), c.want) << "prefix " << c.prefix;
  // The store's metadata stands in for the missing listing entry.
  const int64_t length = static_cast<int64_t>(("data of " + kIndex).size());
  // The reported length comes from the store's metadata, not from the marker, whose content is
  // empty in OfBothMarkersOfABlobTheNewerCounts.
  EXPECT_EQ(List(*s, "xn"), (std::vector<std::pair<std::string, int64_t>>{{kIndex, length}}));

  // Once the store lists it, it is reported once, not twice.
  store_->unlisted.clear();
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex});

  // Deleted by someone else: the metadata request finds nothing, so it is skipped.
  store_->unlisted = {kIndex};
  // The deletion goes to the store directly, so the add marker stays. The blob is still absent
  // because its metadata lookup fails.
  Delete(*store_, kIndex);
  EXPECT_EQ(Ids(*s, "xn"), Listing{});
}

TEST_F(OwnWritesTest, DeletionsHideBlobsTheStoreStillLists) {
  auto s = Open();
  // These blobs are written directly to the store, so no add marker exists for them.
  Put(*store_, kIndex);  // written earlier, by anyone
  Put(*store_, kOtherIndex);
  store_->lagging_deletes = {kIndex, kOtherIndex};
  Delete(*s, kIndex);
  // The store still lists both blobs; hiding one of them is left entirely to the wrapper.
  EXPECT_EQ(Ids(*store_, "xn"), (Listing{kIndex, kOtherIndex}));
  EXPECT_EQ(Files(own_writes_dir_), Listing{"del" + kIndex + ".f"});
  EXPECT_EQ(Ids(*s, "xn"), Listing{kOtherIndex});
  EXPECT_EQ(Ids(*s, ""), Listing{kOtherIndex});

  // Another client's deletion is not known here.
  Delete(*store_, kOtherIndex);
  // kOtherIndex stays a ghost in the store and has no del marker here, so the wrapper keeps
  // showing it.
  EXPECT_EQ(Ids(*s, "xn"), Listing{kOtherIndex});
}

TEST_F(OwnWritesTest, TheLatestOwnOperationDecides) {
  const struct {
    std::string name;
    std::vector<bool> writes;  // true: write, false: delete, in order
    Listing want;
  } cases[] = {
      {"written, then deleted", {true, false}, {}},
      {"deleted, then written again", {true, false, true}, {kIndex}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh marker folder so that no marker carries over from the previous case.
    // `store_` is shared, which is why it is cleaned at the end of each case.
    velmora::testing::TempDir dir;
    own_writes_dir_ = dir.path() + "/own-writes";
    auto s = Open();
    // The store neither lists new blobs nor forgets deleted ones yet.
    store_->unlisted = {kIndex};
    store_->lagging_deletes = {kIndex};
    for (bool write : c.writes) {
      if (write) {
        Put(*s, kIndex);
      } else {
        Delete(*s, kIndex);
      }
      // Advancing the clock by one second gives each marker a strictly later time than the one it
      // replaces.
      now_ = now_ + 1s;
    }
    EXPECT_EQ(Ids(*s, "xn"), c.want);
    // One marker per blob: the latest operation's.
    EXPECT_EQ(Files(own_writes_dir_), Listing{(c.writes.back() ? "add" : "del") + kIndex + ".f"});
    Delete(*store_, kIndex);
  }
}

TEST_F(OwnWritesTest, OfBothMarkersOfABlobTheNewerCounts) {
  // Markers as left by a process sharing the folder that stopped between
  // writing one marker and removing the other.
  auto markers = FileStore(own_writes_dir_, {});
  auto plant = [&](std::string_view kind, Time t) {
    blob::PutOptions put;
    put.set_mod_time = t;
    // A marker carries no content; only its name and modification time matter.
    ASSERT_TRUE(markers->PutBlob(kCtx, std::string(kind) + kIndex, Bytes(), put).ok());
  };
  const struct {
    std::string name;
    std::chrono::seconds add_age, del_age;
    bool listed_by_store;
    Listing want;
  } cases[] = {
      {"add older than del, still listed", 60s, 30s, true, {}},
      {"add newer than del, not listed yet", 30s, 60s, false, {kIndex}},
      {"add newer than del, listed", 30s, 60s, true, {kIndex}},
  };
  auto s = Open();
  // The blob exists in the store, so the metadata lookup for an added but unlisted blob succeeds.
  Put(*store_, kIndex);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planting the marker again overwrites the previous case's file and its time. Both ages stay
    // well under kOwnWritesMarkerAge, so no sweep removes them.
    plant("add", now_ - c.add_age);
    plant("del", now_ - c.del_age);
    store_->unlisted.clear();
    if (!c.listed_by_store) store_->unlisted.insert(kIndex);
    EXPECT_EQ(Ids(*s, "xn"), c.want);
  }
}

TEST_F(OwnWritesTest, MarkersAreSweptAfterFifteenMinutesAtMostEveryFiveMinutes) {
  auto s = Open();
  store_->unlisted = {kIndex};
  Put(*s, kIndex);  // the first operation sweeps (nothing yet)
  const Listing marker = {"add" + kIndex + ".f"};

  // 14 minutes have passed since the last sweep, so a sweep runs, but the marker is younger than
  // 15 minutes and is kept.
  now_ = now_ + 14min;  // sweeps; the marker is young enough
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex});
  EXPECT_EQ(Files(own_writes_dir_), marker);

  now_ = now_ + 2min;  // 16 minutes old, but the last sweep was 2 minutes ago
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex});
  EXPECT_EQ(Files(own_writes_dir_), marker);

  now_ = now_ + 3min;  // 5 minutes since the last sweep
  // The marker is now 19 minutes old and the last sweep was 5 minutes ago. It is swept, and the
  // store still does not list the blob.
  EXPECT_EQ(Ids(*s, "xn"), Listing{});
  EXPECT_EQ(Files(own_writes_dir_), Listing{});
}

TEST_F(OwnWritesTest, MarkersFromAClockThatWasAheadAreSweptToo) {
  auto s = Open();
  Put(*store_, kIndex);
  store_->lagging_deletes = {kIndex};
  Delete(*s, kIndex);
  // The del marker now lies one hour ahead of the clock, more than kOwnWritesMarkerAge. The test
  // expects a sweep although the clock reads earlier than the last sweep.
  now_ = now_ - 1h;  // the clock is turned back
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex}) << "the deletion marker was swept";
  EXPECT_EQ(Files(own_writes_dir_), Listing{});
}

TEST_F(OwnWritesTest, OtherPrefixesAndFailedWritesLeaveNoMarker) {
  auto s = Open();
  const std::string pack = "p0123456789abcdef0123456789abcdef";
  const std::string meta = "q0123456789abcdef0123456789abcdef";
  store_->unlisted = {pack};
  Put(*s, pack);
  Put(*s, meta);
  Delete(*s, meta);
  // "p" and "q" are not tracked prefixes, so the unlisted pack blob stays unlisted.
  EXPECT_EQ(Ids(*s, "p"), Listing{}) << "listed as the store lists it";
  EXPECT_EQ(Ids(*s, ""), Listing{}) << "only tracked blobs are added";

  Put(*store_, kIndex);
  blob::PutOptions once;
  once.do_not_recreate = true;
  // With do_not_recreate the store rejects an existing blob. The assertion below shows that no
  // marker is written for a failed write.
  Error err = s->PutBlob(kCtx, kIndex, Bytes::FromString("again"), once);
  EXPECT_TRUE(err.Is(blob::kBlobAlreadyExists)) << err.text();
  EXPECT_EQ(Files(own_writes_dir_), Listing{});
}

TEST_F(OwnWritesTest, WithoutListCacheDurationEveryListingGoesToTheStore) {
  auto s = Open();
  EXPECT_EQ(Ids(*s, "xn"), Listing{});
  Put(*store_, kIndex);  // written by another client
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex});
  // Two listings mean two store listings, because nothing is cached at a duration of 0.
  EXPECT_EQ(store_->listings, 2);
  EXPECT_FALSE(fs::exists(list_cache_dir_));
}

TEST_F(OwnWritesTest, CachedListingIsServedUntilItExpiresOrAWriteUnderItsPrefix) {
  auto s = Open(60s);
  Put(*store_, kIndex);
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex});
  // The listing of "xn" is cached in a file named after the prefix.
  EXPECT_EQ(Files(list_cache_dir_), Listing{"xn.f"});

  Delete(*store_, kIndex);  // by another client
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex}) << "served from the cache";
  EXPECT_EQ(store_->listings, 1);
  // "xn0_" is a longer prefix than "xn", so it reaches the store; this is the second store
  // listing.
  EXPECT_EQ(Ids(*s, "xn0_"), Listing{}) << "only the exact prefixes are cached";

  // 61 seconds is past the 60-second maximum, so "xn" is listed anew; this is the third store
  // listing.
  now_ = now_ + 61s;
  EXPECT_EQ(Ids(*s, "xn"), Listing{});
  EXPECT_EQ(store_->listings, 3);

  // A write under the prefix drops its listing; other prefixes keep theirs.
  EXPECT_EQ(Ids(*s, "xe"), Listing{});
  Put(*store_, kOtherIndex);
  // "xe1" starts with "xe", so writing it drops only the "xe" listing. kOtherIndex, written
  // directly to the store, stays unseen under "xn".
  Put(*s, "xe1");
  EXPECT_EQ(Files(list_cache_dir_), (Listing{"xn.f"}));
  EXPECT_EQ(Ids(*s, "xn"), Listing{}) << "still cached";
  // Writing kIndex through the wrapper drops the cached "xn" listing, so the next listing reaches
  // the store and shows kOtherIndex as well.
  Put(*s, kIndex);
  EXPECT_EQ(Files(list_cache_dir_), Listing{});
  EXPECT_EQ(Ids(*s, "xn"), (Listing{kIndex, kOtherIndex}));

  // A deletion drops it too.
  store_->lagging_deletes = {kOtherIndex};
  // kOtherIndex is still listed by the store as a ghost. Its del marker hides it, and its deletion
  // drops the cached listing.
  Delete(*s, kOtherIndex);
  EXPECT_EQ(Files(list_cache_dir_), Listing{});
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex});
}

TEST_F(OwnWritesTest, CachedListingFromTheFutureIsStale) {
  auto s = Open(60s);
  EXPECT_EQ(Ids(*s, "xn"), Listing{});
  Put(*store_, kIndex);
  // The listing was cached at the old time, which now lies 10 seconds in the future, so it is not
  // served.
  now_ = now_ - 10s;  // the clock is turned back
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex});
}

TEST_F(OwnWritesTest, TamperedCachedListingIsIgnored) {
  auto s = Open(60s);
  EXPECT_EQ(Ids(*s, "xn"), Listing{});
  const std::string file = list_cache_dir_ + "/xn.f";
  std::string cached = ReadAll(file);
  // Lists a blob that does not exist, keeping the old tag.
  const std::string forged = R"({"taken":)" + std::to_string(now_.UnixNanos()) +
                             R"(,"blobs":[{"id":"xn0_forged","length":1,"timestamp":0}]})";
  // The forged body keeps the old file's trailing kProtectionOverhead bytes as its tag, which no
  // longer matches the new body.
  Overwrite(file, forged + cached.substr(cached.size() - kProtectionOverhead));

  Put(*store_, kIndex);
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex});
  // The tampered file is ignored and logged, and the store is listed a second time.
  EXPECT_EQ(store_->listings, 2);
  EXPECT_EQ(log_, std::vector<std::string>{"invalid list cache HMAC for xn, ignoring"});
  EXPECT_EQ(Ids(*s, "xn"), Listing{kIndex}) << "cached anew";
  // The new listing was cached again, so the third listing does not reach the store.
  EXPECT_EQ(store_->listings, 2);
}

TEST_F(OwnWritesTest, FoldersThatCannotBeCreatedFail) {
  // A regular file stands where a folder path would need a directory, so creating a folder below
  // it fails.
  Overwrite(dir_.path() + "/file", "not a folder");
  const struct {
    std::string name;
    std::string own_writes, list_cache;
    std::chrono::seconds duration;
    std::string want;
  } cases[] = {
      {"own writes", dir_.path() + "/file/own-writes", list_cache_dir_, 0s,
       "unable to initialize own writes cache"},
      {"list cache", own_writes_dir_, dir_.path() + "/file/blob-list", 60s,
       "unable to initialize list cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnWritesOptions o = Options(c.duration);
    o.own_writes_directory = c.own_writes;
    o.list_cache_directory = c.list_cache;
    auto s = NewOwnWritesStorage(kCtx, store_, o);
    ASSERT_TRUE(s.failed());
    // The error starts with the fixed message followed by ": " and then the cause.
    EXPECT_TRUE(velmora::StartsWith(s.error().text(), c.want + ": ")) << s.error().text();
  }
  // With no list cache duration its folder is never used.
  OwnWritesOptions o = Options();
  o.list_cache_directory = dir_.path() + "/file/blob-list";
  EXPECT_TRUE(NewOwnWritesStorage(kCtx, store_, o).ok());
}

}  // namespace
}  // namespace tavro::content::cache
