/*
 * Tests the shard path rules and the file-system store on real temporary directories. The cases
 * cover path mapping, refusal of identifiers that escape the root or collide with other blobs,
 * ranged reads, deletes and missing blobs, put options, spools, prefix listings with removal of
 * stale temporary files, persisted shard layouts, and creation through the connection-info
 * registry. Each test has its own TempDir and opens the store with Open, which creates the root.
 */
#include "tavro/blob/filesystem/filesystem_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "tavro/blob/connection_info.h"
#include "tavro/blob/helpers.h"

namespace tavro::blob::filesystem {
namespace {

namespace fs = std::filesystem;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;

// The name comes from two random_device draws. The directory itself is created by the store's New,
// and the destructor removes the whole tree, ignoring errors.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        fs::temp_directory_path() / ("blobfs-test-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Opens with is_create set, so the root is made; the shards default to the repository layout [3,
// 3].
std::shared_ptr<FilesystemStorage> Open(const std::string& root, std::vector<int> shards = {3, 3}) {
  Options o;
  o.path = root;
  o.shards = std::move(shards);
  auto s = FilesystemStorage::New(Context::Background(), o, true);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return *s;
}

// Bytes from a seeded mt19937, so the same seed always gives the same content.
std::string Data(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

const Context kCtx = Context::Background();

TEST(ShardingTest, PathsFollowShardList) {
  ShardParameters p;
  p.default_shards = {3, 3};
  // Blobs whose identifier starts with "x" use the override shards [1] instead of the default [3,
  // 3].
  p.overrides = {{"x", {1}}};
  struct Case {
    std::string id, want;
  } cases[] = {
      {"short", "short.f"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst.f"},  // 20 chars: not sharded
      {"abcdefghijklmnopqrstu", "abc/def/ghijklmnopqrstu.f"},
      {"xbcdefghijklmnopqrstu", "x/bcdefghijklmnopqrstu.f"},
      {"telefon/anahtar.json", "telefon%2Fanahtar.json.f"},
      {"100%", "100%25.f"},
  };
  for (const auto& c : cases) {
    auto got = p.RelativePath(c.id);
    ASSERT_TRUE(got.ok()) << c.id;
    EXPECT_EQ(*got, c.want);
  }
  ShardParameters deep;
  deep.default_shards = {10, 10, 10};
  deep.max_non_sharded_length = 5;
  // A piece is only cut while it is shorter than what remains.
  EXPECT_EQ(*deep.RelativePath("0123456789abcdefghi"), "0123456789/abcdefghi.f");
}

TEST(ShardingTest, IdentifiersThatCouldEscapeTheRootAreRefused) {
  ShardParameters p;
  p.default_shards = {2};
  // The refused identifiers include the empty one, parent references, absolute paths, backslashes,
  // an embedded NUL and a leading "." or "..".
  for (std::string id :
       {std::string(""), std::string(".."), std::string("../etc/passwd"), std::string("a/../../b"),
        std::string("/etc/passwd"), std::string("a\\b"), std::string("a\0b", 3), std::string("./x"),
        std::string("..aaaaaaaaaaaaaaaaaaaaaaaaaaaa")}) {
    auto got = p.RelativePath(id);
    ASSERT_TRUE(got.failed()) << id;
    EXPECT_TRUE(got.error().Is(kInvalidBlobID)) << got.error().text();
  }
}

// Each identifier would produce a shard directory ending in ".f" whose name equals another blob's
// file, so it must be refused.
TEST(ShardingTest, ShardDirectoriesNeverTakeTheNameOfABlobFile) {
  struct Case {
    std::vector<int> shards;
    std::string id;
  } cases[] = {
      {{3, 3}, "x.fabcdefghijklmnopqrstu"},      // "x.f/..." against "x"
      {{3, 3}, "abcx.fdefghijklmnopqrstu"},      // "abc/x.f/..." against "abcx"
      {{2}, ".fabcdefghijklmnopqrstuvw"},        // "" is no blob, but refused alike
      {{1, 2, 3}, "a.fbcdefghijklmnopqrstuvw"},  // second level
  };
  for (const auto& c : cases) {
    ShardParameters p;
    p.default_shards = c.shards;
    auto got = p.RelativePath(c.id);
    ASSERT_TRUE(got.failed()) << c.id << " -> " << *got;
    EXPECT_TRUE(got.error().Is(kInvalidBlobID)) << got.error().text();
  }
  ShardParameters p;
  p.default_shards = {3, 3};
  // Dots elsewhere keep their place.
  EXPECT_EQ(*p.RelativePath("x.gabcdefghijklmnopqrstu"), "x.g/abc/defghijklmnopqrstu.f");
  EXPECT_EQ(*p.RelativePath("abcdefghijklmnopqrst.f"), "abc/def/ghijklmnopqrst.f.f");
}

TEST(ShardingTest, ShardsFileRoundTrip) {
  ShardParameters p;
  p.default_shards = {1, 3};
  p.overrides = {{"p", {2}}};
  auto back = ShardParameters::FromJson(p.ToJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->default_shards, p.default_shards);
  EXPECT_EQ(back->max_non_sharded_length, 20);
  ASSERT_EQ(back->overrides.size(), 1u);
  EXPECT_EQ(back->overrides[0].shards, std::vector<int>{2});
  // The exact text of an empty parameter record.
  EXPECT_EQ(ShardParameters().ToJson(), R"({"default":[],"maxNonShardedLength":20})");
}

TEST(FilesystemStorageTest, RoundTripsAndRanges) {
  TempDir dir;
  auto st = Open(dir.str());
  // The 3 MiB blob makes GetBlob loop over its 1 MiB buffer.
  std::string big = Data(3 << 20, 1);
  std::map<std::string, std::string> blobs = {
      {"empty", ""}, {"one", "x"}, {"pabcdefabcdefabcdefabcdef0123", big}, {"five", "01234"}};
  for (const auto& [id, data] : blobs) {
    ASSERT_TRUE(st->PutBlob(kCtx, id, Bytes::FromView(data), {}).ok()) << id;
  }
  WriteBuffer out;
  for (const auto& [id, data] : blobs) {
    ASSERT_TRUE(st->GetBlob(kCtx, id, 0, -1, &out).ok()) << id;
    EXPECT_EQ(out.ToString(), data) << id;
    auto m = st->GetMetadata(kCtx, id);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->length, static_cast<int64_t>(data.size()));
    EXPECT_EQ(m->blob_id, id);
  }
  // Sharded blobs land in shard directories.
  EXPECT_TRUE(fs::exists(fs::path(dir.str()) / "pab" / "cde" / "fabcdefabcdefabcdef0123.f"));

  struct Range {
    int64_t offset, length;
    std::string want;
    bool ok;
  } ranges[] = {{0, 0, "", true},   {1, 3, "123", true}, {4, 1, "4", true}, {0, 5, "01234", true},
                {0, 10, "", false}, {3, 5, "", false},   {6, 1, "", false}};
  for (const auto& r : ranges) {
    // The output is refilled with "stale" before each read, so each result shows that GetBlob
    // clears the output first.
    out.Write("stale");
    Error err = st->GetBlob(kCtx, "five", r.offset, r.length, &out);
    EXPECT_EQ(err.ok(), r.ok) << r.offset << "+" << r.length << " " << err.text();
    if (r.ok) {
      EXPECT_EQ(out.ToString(), r.want);
    }
    if (!r.ok) {
      EXPECT_TRUE(err.Is(kInvalidRange)) << err.text();
    }
  }
  Error err = st->GetBlob(kCtx, "five", 0, 10, &out);
  EXPECT_EQ(err.text(), "invalid length 5, expected 10: invalid blob offset or length");
  ASSERT_TRUE(st->GetBlob(kCtx, "pabcdefabcdefabcdefabcdef0123", 1000000, 70000, &out).ok());
  EXPECT_EQ(out.ToString(), big.substr(1000000, 70000));
}

TEST(FilesystemStorageTest, MissingBlobsAndDeletes) {
  TempDir dir;
  auto st = Open(dir.str());
  WriteBuffer out;
  EXPECT_TRUE(st->GetBlob(kCtx, "nope", 0, -1, &out).Is(kBlobNotFound));
  // This identifier is long enough to be sharded, so its missing shard directories must also read
  // as not found.
  EXPECT_TRUE(st->GetBlob(kCtx, "nopenopenopenopenopenopenope", 0, 4, &out).Is(kBlobNotFound));
  EXPECT_TRUE(st->GetMetadata(kCtx, "nope").error().Is(kBlobNotFound));
  EXPECT_TRUE(st->DeleteBlob(kCtx, "nope").ok());
  ASSERT_TRUE(st->PutBlob(kCtx, "there", Bytes::FromView("abc"), {}).ok());
  ASSERT_TRUE(st->DeleteBlob(kCtx, "there").ok());
  EXPECT_TRUE(st->GetMetadata(kCtx, "there").error().Is(kBlobNotFound));
  // The refusal must leave no file beside the root, which the next check confirms.
  EXPECT_TRUE(st->PutBlob(kCtx, "../x", Bytes::FromView("abc"), {}).Is(kInvalidBlobID));
  EXPECT_FALSE(fs::exists(fs::path(dir.str()).parent_path() / "x.f"));
}

TEST(FilesystemStorageTest, APathThatIsADirectoryHoldsNoBlob) {
  TempDir dir;
  auto st = Open(dir.str());
  // A directory sits where the blob "y" would live. Reads report it as missing, and the delete
  // succeeds while leaving the directory in place.
  fs::create_directories(fs::path(dir.str()) / "y.f" / "abc");
  WriteBuffer out;
  EXPECT_TRUE(st->GetBlob(kCtx, "y", 0, -1, &out).Is(kBlobNotFound));
  EXPECT_TRUE(st->GetBlob(kCtx, "y", 0, 0, &out).Is(kBlobNotFound));
  EXPECT_TRUE(st->GetMetadata(kCtx, "y").error().Is(kBlobNotFound));
  EXPECT_TRUE(st->DeleteBlob(kCtx, "y").ok());
  EXPECT_TRUE(fs::exists(fs::path(dir.str()) / "y.f" / "abc"));

  // Both orders of the colliding pair: the long one is refused, the short
  // one works.
  for (bool short_first : {true, false}) {
    const std::string collider = "x.fabcdefghijklmnopqrstu";
    if (short_first) ASSERT_TRUE(st->PutBlob(kCtx, "x", Bytes::FromView("short"), {}).ok());
    EXPECT_TRUE(st->PutBlob(kCtx, collider, Bytes::FromView("long"), {}).Is(kInvalidBlobID));
    EXPECT_TRUE(st->GetBlob(kCtx, collider, 0, -1, &out).Is(kInvalidBlobID));
    ASSERT_TRUE(st->PutBlob(kCtx, "x", Bytes::FromView("short"), {}).ok());
    ASSERT_TRUE(st->GetBlob(kCtx, "x", 0, -1, &out).ok());
    EXPECT_EQ(out.ToString(), "short");
    ASSERT_TRUE(st->DeleteBlob(kCtx, "x").ok());
  }
}

// 238 - 6 = 232 characters, plus ".f", ".tmp." and 16 digits, gives 255. At 239 the put is
// refused, reads say not found, and deletes still succeed twice.
TEST(FilesystemStorageTest, IdentifiersTooLongForAFileNameCannotExist) {
  TempDir dir;
  auto st = Open(dir.str());
  // Shards [3, 3] take 6 characters; the file name adds ".f" and, while
  // written, ".tmp." and 16 digits: 238 is the longest that fits 255.
  struct Case {
    size_t length;
    bool fits;
  } cases[] = {{238, true}, {239, false}, {400, false}};
  for (const auto& c : cases) {
    const std::string id(c.length, 'p');
    WriteBuffer out;
    Error put = st->PutBlob(kCtx, id, Bytes::FromView("data"), {});
    if (c.fits) {
      ASSERT_TRUE(put.ok()) << c.length << ": " << put.text();
      ASSERT_TRUE(st->GetBlob(kCtx, id, 0, -1, &out).ok());
      EXPECT_EQ(out.ToString(), "data");
    } else {
      EXPECT_TRUE(put.Is(kInvalidBlobID)) << put.text();
      EXPECT_NE(put.text().find("at most 255"), std::string::npos) << put.text();
      EXPECT_TRUE(st->GetBlob(kCtx, id, 0, -1, &out).Is(kBlobNotFound));
      EXPECT_TRUE(st->GetMetadata(kCtx, id).error().Is(kBlobNotFound));
    }
    EXPECT_TRUE(st->DeleteBlob(kCtx, id).ok()) << c.length;
    EXPECT_TRUE(st->DeleteBlob(kCtx, id).ok()) << c.length;
  }
}

TEST(FilesystemStorageTest, ListingRemovesTemporaryFilesOfKilledWriters) {
  TempDir dir;
  auto st = Open(dir.str());
  ASSERT_TRUE(st->PutBlob(kCtx, "abcdefghijklmnopqrstuvwxyz", Bytes::FromView("x"), {}).ok());
  const fs::path shard = fs::path(dir.str()) / "abc" / "def";
  // 25 hours is past the 24-hour kStaleTemporaryAge.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  struct File {
    std::string name;
    bool old, stays;
  } files[] = {
      {"ghijklmnopqrstuvwxyz.f.tmp.0123456789abcdef", true, false},
      {"ghijklmnopqrstuvwxyz.f.tmp.fedcba9876543210", false, true},  // may be written now
      {"notes.tmp.txt", true, true},                                 // not one of ours
      {"ghijklmnopqrstuvwxyz.f.tmp.0123456789abcdeg", true, true},
  };
  for (const auto& f : files) {
    std::ofstream(shard / f.name) << std::string(1000, 'd');
    if (f.old) fs::last_write_time(shard / f.name, old);
  }
  // Listing the one real blob is what triggers removal of the stale temporary file.
  auto listed = ListAllBlobs(kCtx, *st, "");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(shard / f.name), f.stays) << f.name;
}

TEST(FilesystemStorageTest, PutOptions) {
  TempDir dir;
  auto st = Open(dir.str());
  PutOptions retention;
  retention.retention_mode = "GOVERNANCE";
  EXPECT_TRUE(st->PutBlob(kCtx, "a", Bytes::FromView("x"), retention).Is(kUnsupportedPutOption));
  PutOptions no_recreate;
  no_recreate.do_not_recreate = true;
  for (std::string id : {"a", "abcdefghijklmnopqrstuvwxyz"}) {
    ASSERT_TRUE(st->PutBlob(kCtx, id, Bytes::FromView("first"), no_recreate).ok());
    EXPECT_TRUE(
        st->PutBlob(kCtx, id, Bytes::FromView("second"), no_recreate).Is(kBlobAlreadyExists));
    WriteBuffer out;
    ASSERT_TRUE(st->GetBlob(kCtx, id, 0, -1, &out).ok());
    EXPECT_EQ(out.ToString(), "first");
    ASSERT_TRUE(st->DeleteBlob(kCtx, id).ok());
  }
  Time stored;
  PutOptions times;
  // The set time is read back through get_mod_time and GetMetadata; both must equal it at
  // whole-second precision.
  times.set_mod_time = Time::FromUnixSeconds(1700000000);
  times.get_mod_time = &stored;
  ASSERT_TRUE(st->PutBlob(kCtx, "a", Bytes::FromView("x"), times).ok());
  EXPECT_EQ(stored, Time::FromUnixSeconds(1700000000));
  EXPECT_EQ(st->GetMetadata(kCtx, "a")->timestamp, stored);
  // Replacing leaves no temporary files behind.
  ASSERT_TRUE(st->PutBlob(kCtx, "a", Bytes::FromView("yy"), {}).ok());
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.str())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);  // "a.f" and ".shards"
}

// Counts regular files under root, including ".shards".
int RegularFiles(const std::string& root) {
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) files += e.is_regular_file();
  return files;
}

TEST(FilesystemStorageTest, SpoolIsInvisibleUntilPutAndLeavesNothingWhenDropped) {
  TempDir dir;
  auto st = Open(dir.str());
  const std::string id = "pabcdefghijklmnopqrstuvwxyz";
  const std::string a = Data(3 << 20, 1), b = Data(5000, 2);
  {
    auto spool = st->NewSpool(kCtx, id);
    ASSERT_TRUE(spool.ok() && *spool) << "the file-system store keeps spools";
    ASSERT_TRUE((*spool)->Append(Bytes::FromView(a)).ok());
    ASSERT_TRUE((*spool)->Append(Bytes::FromView(b)).ok());
    EXPECT_EQ((*spool)->Length(), static_cast<int64_t>(a.size() + b.size()));
    WriteBuffer piece;
    ASSERT_TRUE((*spool)->Read(a.size() - 10, 20, &piece).ok());
    EXPECT_EQ(piece.ToString(), a.substr(a.size() - 10) + b.substr(0, 10));
    // Asks for 6 bytes starting 5 before the end, which must fail.
    EXPECT_TRUE((*spool)->Read(a.size() + b.size() - 5, 6, &piece).failed()) << "past the end";
    EXPECT_TRUE(st->GetMetadata(kCtx, id).error().Is(kBlobNotFound));
    EXPECT_TRUE(ListAllBlobs(kCtx, *st, "")->empty());
  }
  // Only the ".shards" file written by NewSpool's PersistParameters remains.
  EXPECT_EQ(RegularFiles(dir.str()), 1) << "only .shards: a dropped spool leaves nothing";

  auto spool = st->NewSpool(kCtx, id);
  ASSERT_TRUE(spool.ok() && *spool);
  ASSERT_TRUE((*spool)->Append(Bytes::FromView(a)).ok());
  EXPECT_FALSE(st->PutSpool(kCtx, "pother", **spool, {}).ok()) << "a spool is for its own blob";
  ASSERT_TRUE(st->PutSpool(kCtx, id, **spool, {}).ok());
  spool->reset();
  WriteBuffer out;
  ASSERT_TRUE(st->GetBlob(kCtx, id, 0, -1, &out).ok());
  EXPECT_TRUE(out.ToString() == a);
  EXPECT_EQ(RegularFiles(dir.str()), 2);

  // Not recreated when asked so, and the spool can still be stored elsewhere
  // after that failure.
  auto again = st->NewSpool(kCtx, id);
  ASSERT_TRUE(again.ok() && *again);
  ASSERT_TRUE((*again)->Append(Bytes::FromView(b)).ok());
  PutOptions no_recreate;
  no_recreate.do_not_recreate = true;
  // The refused no-replace put leaves the spool usable, so the plain put that follows stores b
  // over a.
  EXPECT_TRUE(st->PutSpool(kCtx, id, **again, no_recreate).Is(kBlobAlreadyExists));
  ASSERT_TRUE(st->PutSpool(kCtx, id, **again, {}).ok());
  ASSERT_TRUE(st->GetBlob(kCtx, id, 0, -1, &out).ok());
  EXPECT_TRUE(out.ToString() == b);
}

TEST(FilesystemStorageTest, SpoolWhoseFileWasRemovedIsStillStored) {
  TempDir dir;
  auto st = Open(dir.str());
  const std::string id = "pabcdefghijklmnopqrstuvwxyz";
  const std::string a = Data(100000, 3);
  auto spool = st->NewSpool(kCtx, id);
  ASSERT_TRUE(spool.ok() && *spool);
  ASSERT_TRUE((*spool)->Append(Bytes::FromView(a)).ok());
  // As a listing does with a temporary file untouched for a day.
  for (const auto& e : fs::recursive_directory_iterator(dir.str())) {
    if (e.path().string().find(".tmp.") != std::string::npos) fs::remove(e.path());
  }
  ASSERT_TRUE(st->PutSpool(kCtx, id, **spool, {}).ok());
  WriteBuffer out;
  ASSERT_TRUE(st->GetBlob(kCtx, id, 0, -1, &out).ok());
  EXPECT_TRUE(out.ToString() == a);
}

TEST(FilesystemStorageTest, ListingWithPrefixesAndPersistedShards) {
  TempDir dir;
  std::vector<std::string> ids = {"q0123456789abcdef0123456789", "q0123456789abcdef012345678a",
                                  "p0123456789abcdef0123",       "xshort",
                                  "telefon/anahtar.json",        "q1"};
  {
    // Written with shards [2] and reopened with [5, 5]: the stored ".shards" must decide, or the
    // identifiers would map to other paths.
    auto st = Open(dir.str(), {2});
    for (const auto& id : ids) ASSERT_TRUE(st->PutBlob(kCtx, id, Bytes::FromView(id), {}).ok());
  }
  // Reopened with other defaults: the stored ".shards" decides.
  auto st = Open(dir.str(), {5, 5});
  auto list = [&](std::string prefix) {
    std::map<std::string, int64_t> got;
    Error err = st->ListBlobs(kCtx, prefix, [&](const Metadata& m) {
      got[m.blob_id] = m.length;
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return got;
  };
  auto all = list("");
  EXPECT_EQ(all.size(), ids.size());
  for (const auto& id : ids) EXPECT_EQ(all[id], static_cast<int64_t>(id.size())) << id;
  // Three identifiers start with "q": the two long ones and "q1".
  EXPECT_EQ(list("q").size(), 3u);
  EXPECT_EQ(list("q0123456789abcdef0123456789").size(), 1u);
  EXPECT_EQ(list("telefon/").size(), 1u);
  EXPECT_EQ(list("z").size(), 0u);
  WriteBuffer out;
  ASSERT_TRUE(st->GetBlob(kCtx, ids[0], 0, -1, &out).ok());
  EXPECT_EQ(out.ToString(), ids[0]);

  // The first callback error ends the listing and is returned unchanged.
  int calls = 0;
  Error stop = st->ListBlobs(kCtx, "", [&](const Metadata&) {
    ++calls;
    return Error::New("stop here");
  });
  EXPECT_EQ(stop.text(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST(FilesystemStorageTest, CorruptShardsFileIsReported) {
  TempDir dir;
  fs::create_directories(dir.str());
  std::ofstream(fs::path(dir.str()) / ".shards") << "{not json";
  // Open succeeds because ".shards" is read only on first use; the put fails through
  // PersistParameters.
  auto st = Open(dir.str());
  Error err = st->PutBlob(kCtx, "a", Bytes::FromView("x"), {});
  EXPECT_TRUE(err.text().starts_with("error parsing sharding parameters for storage"))
      << err.text();
}

TEST(FilesystemStorageTest, RegisteredBackendAndCapacity) {
  RegisterFilesystemBackend();
  TempDir dir;
  // The test goes through the registry and the connection-info JSON. Shards [2] put the blob under
  // "ab/", and "[1,2]", a list rather than an object, fails as unmarshal config.
  ConnectionInfo info{"filesystem", Options{dir.str(), {2}}.ToJson()};
  auto parsed = ParseConnectionInfo(ConnectionInfoToJson(info));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  auto st = NewStorage(kCtx, parsed->type, parsed->config, true);
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE((*st)->PutBlob(kCtx, "abcdefghijklmnopqrstuvwxyz", Bytes::FromView("1"), {}).ok());
  EXPECT_TRUE(fs::exists(fs::path(dir.str()) / "ab" / "cdefghijklmnopqrstuvwxyz.f"));
  auto cap = (*st)->GetCapacity(kCtx);
  ASSERT_TRUE(cap.ok());
  EXPECT_GT(cap->size_b, 0u);
  EXPECT_LE(cap->free_b, cap->size_b);
  EXPECT_EQ((*st)->ConnectionInfo().type, "filesystem");
  EXPECT_TRUE(NewStorage(kCtx, "filesystem", "[1,2]", true)
                  .error()
                  .text()
                  .starts_with("unable to unmarshal config"));
}

}  // namespace
}  // namespace tavro::blob::filesystem
