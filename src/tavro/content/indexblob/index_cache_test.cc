// The local index cache under the committed content set, with a real
// repository format on the file-system store: damaged cached files are
// found and the blobs downloaded again, sound ones are used without a
// download, and the sweep removes only files unused for the sweep age.
#include "tavro/content/indexblob/index_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "tavro/blob/wrapper.h"
#include "tavro/content/indexblob/committed.h"
#include "tavro/content/indexblob/names.h"
#include "tavro/content/indexblob/test_repo.h"

namespace tavro::content::indexblob {
namespace {

using index::testing::Entry;
using index::testing::MakeID;
using testing::TestRepo;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The sorted names in `dir`.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class IndexCacheTest : public ::testing::Test {
 protected:
  // A committed set of the repository's index blobs (the scheme without
  // epochs: every complete "n" flush) through a fresh cache over the same
  // folder, as a new process would open it. Storage reads are counted.
  struct Client {
    std::unique_ptr<IndexCache> cache;
    std::unique_ptr<LegacyManager> manager;
    std::unique_ptr<CommittedSet> set;
  };
  Client Open() {
    IndexCacheOptions o;
    o.directory = dir_;
    o.clock = [this] { return now_; };
    auto cache = IndexCache::Open(o);
    EXPECT_TRUE(cache.ok()) << cache.error().text();
    blob::OperationHooks hooks;
    hooks.on_get_blob = [this](const Context&, std::string_view id) {
      if (id.starts_with(kLegacyIndexPrefix)) ++reads_;
      return Error();
    };
    Codec codec(std::make_shared<blob::HookStorage>(repo_.storage(), hooks), &repo_.transforms());
    Client c{std::move(*cache), std::make_unique<LegacyManager>(codec), nullptr};
    c.set = std::make_unique<CommittedSet>(c.manager.get(), codec,
                                           CommittedSetOptions{.index_cache = c.cache.get()});
    return c;
  }

  // Loads through a fresh client; returns the storage reads it took.
  int LoadFresh(Client* out = nullptr) {
    Client c = Open();
    int before = reads_;
    Error err = c.set->Load(ctx_);
    EXPECT_TRUE(err.ok()) << err.text();
    int took = reads_ - before;
    if (out) *out = std::move(c);
    return took;
  }

  std::string Write(const std::vector<Info>& entries, std::string_view session) {
    return repo_.WriteIndex(kLegacyIndexPrefix, entries, std::string(session) + "-c1").blob_id;
  }

  TestRepo repo_;
  velmora::Context& ctx_ = repo_.ctx;
  velmora::testing::TempDir tmp_;
  std::string dir_ = tmp_.path() + "/indexes";
  velmora::Time now_ = velmora::Time::FromUnixSeconds(1800000000);
  std::atomic<int> reads_{0};
};

TEST_F(IndexCacheTest, DamagedFilesAreDownloadedAgainAndSoundOnesAreUsed) {
  // Two packs, so that a damaged pack record can name the other, real one.
  const std::string id = Write({Entry(MakeID(1), "pack-a"), Entry(MakeID(2), "pack-b")}, "s01");
  // Header 17, two entries of 17 + 16 bytes, then the pack records (length,
  // 4-byte offset), one format record of 6 bytes, and the identifiers
  // "pack-a" at 99, "pack-b" at 105.
  const size_t first_pack_offset_low_byte = 17 + 2 * 33 + 4;
  ASSERT_EQ(LoadFresh(), 1);
  const std::string path = dir_ + "/" + id + ".sndx";
  const std::string good = ReadAll(path);
  ASSERT_EQ(good.at(first_pack_offset_low_byte), char(99));
  ASSERT_EQ(good.substr(99, 12), "pack-apack-b");

  struct Case {
    const char* name;
    std::string bytes;
    int want_reads;
  } cases[] = {
      {"sound", good, 0},
      {"pack record names the other pack",
       std::string(good).replace(first_pack_offset_low_byte, 1, 1, char(105)), 1},
      {"one bit of an entry", std::string(good).replace(17 + 20, 1, 1, char(good[17 + 20] ^ 1)), 1},
      {"zero-filled", std::string(good.size(), '\0'), 1},
      {"truncated", good.substr(0, good.size() / 2), 1},
      {"empty", "", 1},
      {"trailer lost", good.substr(0, good.size() - 72), 1},
  };
  for (const Case& c : cases) {
    WriteAll(path, c.bytes);
    Client client;
    EXPECT_EQ(LoadFresh(&client), c.want_reads) << c.name;
    auto view = client.set->View();
    Info got;
    ASSERT_TRUE(*view->GetInfo(MakeID(1), &got)) << c.name;
    EXPECT_EQ(got.pack_blob_id, "pack-a") << c.name;
    ASSERT_TRUE(*view->GetInfo(MakeID(2), &got)) << c.name;
    EXPECT_EQ(got.pack_blob_id, "pack-b") << c.name;
    // The damaged file was replaced by a sound copy.
    EXPECT_EQ(ReadAll(path), good) << c.name;
  }
}

TEST_F(IndexCacheTest, FreshSetsOverTheSameFolderDownloadOnlyNewBlobs) {
  const std::string a = Write({Entry(MakeID(1), "p1", 100)}, "s01");
  const std::string b = Write({Entry(MakeID(1), "p2", 200)}, "s02");
  EXPECT_EQ(LoadFresh(), 2);
  EXPECT_EQ(Names(dir_), Sorted({a + ".sndx", b + ".sndx"}));
  const std::string c = Write({Entry(MakeID(2), "p3", 300)}, "s03");
  Client client;
  EXPECT_EQ(LoadFresh(&client), 1);
  Info got;
  ASSERT_TRUE(*client.set->View()->GetInfo(MakeID(1), &got));
  EXPECT_EQ(got.pack_blob_id, "p2");
  ASSERT_TRUE(*client.set->View()->GetInfo(MakeID(2), &got));
  EXPECT_EQ(got.pack_blob_id, "p3");
  // A reload of the same client opens nothing again.
  ASSERT_TRUE(client.set->Load(ctx_).ok());
  EXPECT_EQ(LoadFresh(), 0);
}

TEST_F(IndexCacheTest, SweepRemovesOnlyFilesUnusedForTheSweepAge) {
  using std::chrono::minutes;
  const std::string a = Write({Entry(MakeID(1), "p1")}, "s01");
  const std::string b = Write({Entry(MakeID(2), "p1")}, "s02");
  const std::string c = Write({Entry(MakeID(3), "p1")}, "s03");
  Client client;
  LoadFresh(&client);
  // Someone else's file, and a temporary a killed writer left.
  WriteAll(dir_ + "/notes.txt", "x");
  WriteAll(dir_ + "/" + c + ".sndx.tmp-123", "x");
  std::filesystem::last_write_time(dir_ + "/" + c + ".sndx.tmp-123",
                                   std::filesystem::file_time_type::clock::now() - minutes(600));
  auto drop = [&](const std::string& id) {
    ASSERT_TRUE(repo_.storage()->DeleteBlob(ctx_, id).ok());
  };
  auto load_at = [&](minutes since_start) {
    now_ = velmora::Time::FromUnixSeconds(1800000000) + since_start;
    ASSERT_TRUE(client.set->Load(ctx_).ok());
  };

  drop(c);
  load_at(minutes(10));  // c unused, but used 10 minutes ago
  EXPECT_EQ(Names(dir_), Sorted({a + ".sndx", b + ".sndx", c + ".sndx", "notes.txt"}));
  load_at(minutes(61));  // c unused for over an hour; a and b older but in use
  EXPECT_EQ(Names(dir_), Sorted({a + ".sndx", b + ".sndx", "notes.txt"}));

  // b was marked used at minute 61, so it stays until an hour after that.
  drop(b);
  load_at(minutes(62));
  load_at(minutes(121));
  EXPECT_EQ(Names(dir_), Sorted({a + ".sndx", b + ".sndx", "notes.txt"}));
  load_at(minutes(123));
  EXPECT_EQ(Names(dir_), Sorted({a + ".sndx", "notes.txt"}));
}

}  // namespace
}  // namespace tavro::content::indexblob
