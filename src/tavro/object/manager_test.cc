/*
 * Exercises ObjectManager end to end over a test repository environment. The tests cover round
 * trips from empty to 100 MiB with and without background writes, the shapes of direct and indexed
 * IDs, object-layer compression, two-level indexes, concatenation, damaged and deleted packs,
 * hand-written bad indexes, failing chunk writes and splitter names. The fixture can reopen the
 * repository as a fresh process. Put writes data in seeded random pieces, Get reads an object
 * whole, and CheckSeeks drives Seek and Read through a single Reader.
 */
#include "tavro/object/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "tavro/content/manager/errors.h"
#include "tavro/content/manager/test_env.h"
#include "tavro/object/errors.h"
#include "tavro/splitter/test_data.h"

namespace tavro::object {
namespace {

using content::manager::testing::ManagerEnv;
using splitter::testing::MixedData;
using splitter::testing::RandomData;
namespace gather = velmora::gather;

// One MiB, the unit for test sizes and offsets.
constexpr int64_t M = 1024 * 1024;

// Fails the chunk writes whose number (from 0) is in `fail`, otherwise
// passes everything to the real store.
class FlakyStore final : public ContentStore {
 public:
  // Every call except WriteContent goes straight to `inner`, so only writes can be made to fail.
  explicit FlakyStore(ContentStore* inner) : inner_(inner) {}
  bool SupportsContentCompression() const override { return inner_->SupportsContentCompression(); }
  Result<content::ID> WriteContent(const Context& ctx, const gather::Bytes& data,
                                   std::string_view prefix,
                                   compression::HeaderID compressor) override {
    // Each chunk is converted to a string to compare its leading bytes with fail_on_.
    if (!fail_on_.empty() && data.ToString().starts_with(fail_on_)) {
      return Error::New("disk on fire");
    }
    return inner_->WriteContent(ctx, data, prefix, compressor);
  }
  Error GetContent(const Context& ctx, const content::ID& id, gather::WriteBuffer* out) override {
    return inner_->GetContent(ctx, id, out);
  }
  Result<content::Info> ContentInfo(const Context& ctx, const content::ID& id) override {
    return inner_->ContentInfo(ctx, id);
  }
  Result<std::vector<content::ID>> PrefetchContents(const Context& ctx,
                                                    const std::vector<content::ID>& ids,
                                                    std::string_view hint) override {
    return inner_->PrefetchContents(ctx, ids, hint);
  }
  // Fails the writes of chunks that start with `prefix` (none when empty):
  // chosen by content, since background writes reach the store in no fixed
  // order.
  void FailOn(std::string prefix) { fail_on_ = std::move(prefix); }

 private:
  std::string fail_on_;
  ContentStore* inner_;
};

class ObjectManagerTest : public ::testing::Test {
 protected:
  // Most tests run with this repository default splitter.
  void SetUp() override { Open("DYNAMIC-4M-BUZHASH"); }

  // A fresh process over the same repository, with `splitter` as the
  // repository's default.
  void Open(const std::string& splitter, int index_version = 0) {
    // Teardown runs in dependency order: om_ points at store_ and store_ points at writer_, so
    // each is dropped before what it uses.
    om_.reset();
    store_.reset();
    writer_.reset();
    shared_ = env_.OpenShared();
    writer_ = env_.Writer(shared_.get());
    if (index_version == 0) {
      // 0 means the repository's own index version. Passing 1 forces the case where the content
      // layer cannot compress.
      index_version = shared_->transforms().Format().GetMutableParameters(ctx_)->index_version;
    }
    store_ = std::make_unique<WriteManagerStore>(writer_.get(), index_version);
    ManagerOptions o;
    // Captured lines let tests assert on the manager's log output.
    o.log = [this](std::string_view line) { log_.emplace_back(line); };
    auto m = ObjectManager::Create(store_.get(), splitter, o);
    ASSERT_TRUE(m.ok()) << m.error().text();
    om_ = std::move(*m);
  }

  // Writes `data` in pieces of varying sizes.
  ID Put(std::string_view data, WriterOptions o = {}, ObjectManager* om = nullptr) {
    if (o.description.empty()) o.description = "test";
    Writer w = (om ? om : om_.get())->NewWriter(o);
    // Seeding with the data size gives reproducible piece boundaries for each size, with each
    // piece between 1 byte and 3 MiB.
    std::mt19937_64 rng(data.size());
    while (!data.empty()) {
      size_t n = std::min<size_t>(data.size(), 1 + rng() % (3 * M));
      EXPECT_TRUE(w.Write(ctx_, data.substr(0, n)).ok());
      data.remove_prefix(n);
    }
    auto id = w.Finish(ctx_);
    EXPECT_TRUE(id.ok()) << id.error().text();
    // A failed write yields the empty ID, so later checks fail instead of dereferencing an error.
    return id.ok() ? *id : ID();
  }

  std::string Get(const ID& id) {
    auto r = om_->Open(ctx_, id);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.failed()) return "";
    auto all = (*r)->ReadAll();
    EXPECT_TRUE(all.ok()) << all.error().text();
    return all.ok() ? *all : "";
  }

  // Reads at many offsets through one reader, comparing with `data`.
  void CheckSeeks(const ID& id, const std::string& data) {
    auto opened = om_->Open(ctx_, id);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Reader& r = **opened;
    const auto n = static_cast<int64_t>(data.size());
    ASSERT_EQ(r.Length(), n);
    // The fixed offsets cover both ends and the areas around 2 MiB and 8 MiB. Offsets outside the
    // stream are skipped below.
    std::vector<int64_t> offsets = {0, n / 2, n - 1, 1, 2 * M, 2 * M - 1, 8 * M, 8 * M + 1};
    std::mt19937_64 rng(7);
    // The n > 0 guard avoids taking a modulo by zero for an empty stream.
    for (int i = 0; i < 12; ++i) offsets.push_back(n > 0 ? int64_t(rng() % uint64_t(n)) : 0);
    // Reads of up to 70000 bytes may span entries, which exercises the chunk switching in Read.
    std::string buf(70000, '\0');
    for (int64_t at : offsets) {
      if (at < 0 || at >= n) continue;
      auto pos = r.Seek(at, Reader::Whence::kStart);
      ASSERT_TRUE(pos.ok()) << pos.error().text();
      ASSERT_EQ(*pos, at);
      size_t want = std::min<size_t>(buf.size(), size_t(n - at));
      size_t got = 0;
      while (got < want) {
        auto k = r.Read(buf.data() + got, want - got);
        ASSERT_TRUE(k.ok()) << k.error().text();
        // Before the end, Read must return at least one byte.
        ASSERT_GT(*k, 0u);
        got += *k;
      }
      ASSERT_EQ(std::string_view(buf).substr(0, want), std::string_view(data).substr(at, want))
          << "at " << at;
    }
    // Relative seeks, the end, and before the start.
    ASSERT_EQ(*r.Seek(0, Reader::Whence::kEnd), n);
    // At the end of the stream, Read returns 0.
    EXPECT_EQ(*r.Read(buf.data(), 10), 0u);
    if (n > 3) {
      // From the end, seeking -3 and then +1 relative leaves position n-2, so exactly 2 bytes
      // remain.
      ASSERT_EQ(*r.Seek(-3, Reader::Whence::kEnd), n - 3);
      ASSERT_EQ(*r.Seek(1, Reader::Whence::kCurrent), n - 2);
      ASSERT_EQ(*r.Read(buf.data(), 10), 2u);
      EXPECT_EQ(buf.substr(0, 2), data.substr(data.size() - 2));
    }
    // A target past the end clamps to the length.
    ASSERT_EQ(*r.Seek(n + 100, Reader::Whence::kStart), n);
    auto negative = r.Seek(-1, Reader::Whence::kStart);
    ASSERT_TRUE(negative.failed());
    EXPECT_TRUE(negative.error().Is(kInvalidSeek));
    // The message shows the offset, the whence value as an integer (kStart is 0) and the computed
    // target.
    EXPECT_EQ(negative.error().text(), "invalid seek -1 0: can't find chunk for offset -1");
  }

  // The stored pack blobs, each changed by `change` (a null result deletes).
  void ChangePacks(const std::function<std::optional<std::string>(std::string)>& change) {
    // Flushing first means the written data is in pack blobs when they are listed under "p".
    ASSERT_TRUE(writer_->Flush(ctx_).ok());
    for (const std::string& blob : env_.List("p")) {
      gather::WriteBuffer data;
      ASSERT_TRUE(env_.raw_storage().GetBlob(ctx_, blob, 0, -1, &data).ok());
      auto changed = change(data.ToString());
      if (changed) {
        ASSERT_TRUE(
            env_.raw_storage().PutBlob(ctx_, blob, gather::Bytes::FromString(*changed), {}).ok());
      } else {
        ASSERT_TRUE(env_.raw_storage().DeleteBlob(ctx_, blob).ok());
      }
    }
  }

  velmora::Context ctx_ = velmora::Context::Background();
  ManagerEnv env_;
  std::unique_ptr<content::manager::SharedManager> shared_;
  std::unique_ptr<content::manager::WriteManager> writer_;
  std::unique_ptr<WriteManagerStore> store_;
  std::unique_ptr<ObjectManager> om_;
  std::vector<std::string> log_;
};

TEST_F(ObjectManagerTest, RoundTripsFromEmptyTo100MiB) {
  const std::string all = MixedData(100 * M, 21);
  struct Case {
    int64_t size;
    int async_writes;
    int indirection;
  };
  // Each case gives a size, an async_writes value and the expected indirection: up to 2 MiB+1
  // stays one direct content, while 20 MiB and 100 MiB become indexed.
  for (Case c :
       {Case{0, 0, 0}, Case{1, 0, 0}, Case{100000, 2, 0}, Case{2 * M, 0, 0}, Case{2 * M + 1, 0, 0},
        Case{20 * M, 0, 1}, Case{20 * M, 3, 1}, Case{100 * M, 4, 1}}) {
    SCOPED_TRACE(c.size);
    const std::string data = all.substr(0, size_t(c.size));
    WriterOptions o;
    o.async_writes = c.async_writes;
    o.compressor = "zstd";
    ID id = Put(data, o);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.indirection(), c.indirection);
    // The content layer compresses under this repository's index version, so the object ID carries
    // no compression flag.
    EXPECT_FALSE(id.compressed());  // the content layer compresses
    if (c.indirection > 0) {
      EXPECT_EQ(id.content_id().Prefix(), "x");
    }
    EXPECT_EQ(Get(id), data);
    CheckSeeks(id, data);
  }
}

TEST_F(ObjectManagerTest, ShapesOfIDs) {
  // An empty stream is one empty content.
  ID empty = Put("");
  ASSERT_EQ(empty.indirection(), 0);
  EXPECT_FALSE(empty.empty());
  // An empty stream is stored as an empty content, whose ID matches writing empty bytes directly.
  EXPECT_EQ(empty.content_id(), *writer_->WriteContent(ctx_, gather::Bytes(), "", 0));

  // One chunk: the content's own ID, no index.
  const std::string small = RandomData(M);
  ID one = Put(small);
  EXPECT_EQ(one.String(),
            writer_->WriteContent(ctx_, gather::Bytes::FromView(small), "", 0)->String());

  // Several chunks: an index under "x", or under the data's own prefix.
  const std::string big = RandomData(12 * M, 3);
  EXPECT_EQ(Put(big).String().substr(0, 2), "Ix");
  WriterOptions listing;
  listing.prefix = "k";
  ID dir = Put(big, listing);
  EXPECT_EQ(dir.String().substr(0, 2), "Ik");
  // The ID is "Ik" followed by a 32-character content ID.
  EXPECT_EQ(dir.String().size(), 2u + 32u);

  // The index lists the chunks; its first entry has no start.
  auto index = om_->Open(ctx_, *dir.IndexObjectID());
  ASSERT_TRUE(index.ok());
  std::string text = *(*index)->ReadAll();
  // rfind(..., 0) == 0 tests for a prefix; the first entry starts with "l" because start 0 is left
  // out.
  EXPECT_EQ(text.rfind(R"({"stream":"tavro:indirect","entries":[{"l":)", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');

  // Checkpoints name what is complete so far.
  Writer w = om_->NewWriter({});
  // Nothing has been written yet, so the checkpoint is the empty ID.
  EXPECT_TRUE(w.Checkpoint(ctx_)->empty());
  ASSERT_TRUE(w.Write(ctx_, std::string_view(big).substr(0, 9 * M)).ok());
  auto partial = w.Checkpoint(ctx_);
  ASSERT_TRUE(partial.ok());
  std::string so_far = Get(*partial);
  // At least 2 MiB of the 9 MiB written is complete in chunks; the rest may still be pending.
  EXPECT_GE(so_far.size(), size_t(2 * M));
  EXPECT_EQ(so_far, big.substr(0, so_far.size()));
  ASSERT_TRUE(w.Write(ctx_, std::string_view(big).substr(9 * M)).ok());
  EXPECT_EQ(Get(*w.Finish(ctx_)), big);
}

TEST_F(ObjectManagerTest, ObjectLayerCompressesWhenTheContentLayerCannot) {
  // With index version 1, the content layer cannot compress, so the object layer does and flags
  // the ID with 'Z'.
  Open("DYNAMIC-4M-BUZHASH", /*index_version=*/1);
  const std::string text = std::string(3 * M, 'a') + MixedData(M);
  WriterOptions o;
  o.compressor = "zstd";
  ID compressed = Put(text.substr(0, 100000), o);
  EXPECT_TRUE(compressed.compressed());
  EXPECT_EQ(compressed.String()[0], 'Z');
  EXPECT_EQ(Get(compressed), text.substr(0, 100000));
  // Kept as it is when compression does not shrink it.
  EXPECT_FALSE(Put(RandomData(50000), o).compressed());
  // Never for prefixed contents.
  o.prefix = "k";
  EXPECT_FALSE(Put(text.substr(0, 100000), o).compressed());
  // Chunks of a large stream are flagged one by one.
  o.prefix = "";
  ID big = Put(text, o);
  EXPECT_EQ(big.indirection(), 1);
  EXPECT_EQ(Get(big), text);
}

TEST_F(ObjectManagerTest, LargeIndexesAreIndexedAgain) {
  // 128 KiB chunks of zeros: 2,300 index entries do not fit one 128 KiB
  // chunk of the index, so the index gets an index of its own.
  Open("FIXED-128K");
  const std::string zeros(300 * M, '\0');
  ID id = Put(zeros);
  EXPECT_EQ(id.indirection(), 2);
  EXPECT_EQ(id.String().substr(0, 3), "IIx");
  CheckSeeks(id, zeros);

  // Every backing content exists: the zero chunk, the two levels of index.
  auto contents = om_->VerifyObject(ctx_, id);
  ASSERT_TRUE(contents.ok()) << contents.error().text();
  EXPECT_GE(contents->size(), 3u);
  int data_chunks = 0;
  // Index contents carry a prefix, while the zero data chunks share one unprefixed content.
  for (const auto& c : *contents) data_chunks += !c.HasPrefix();
  EXPECT_EQ(data_chunks, 1);
}

TEST_F(ObjectManagerTest, ConcatenationSharesChunks) {
  const std::string a = RandomData(10 * M, 5);
  const std::string b = RandomData(1000, 6);
  const std::string c = MixedData(9 * M, 7);
  ID ia = Put(a), ib = Put(b), ic = Put(c);
  ASSERT_EQ(ia.indirection(), 1);
  ASSERT_EQ(ib.indirection(), 0);

  // The same object may appear more than once in the list.
  auto joined = om_->Concatenate(ctx_, {ia, ib, ic, ib}, "zstd");
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ(joined->String().substr(0, 2), "Ix");
  EXPECT_EQ(Get(*joined), a + b + c + b);
  CheckSeeks(*joined, a + b + c + b);
  const std::string length = std::to_string(a.size() + 2 * b.size() + c.size());
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
    return line.starts_with("concatenated ") &&
           line.ends_with(" entries, total object length: " + length);
  }));
  // The direct object's entry starts after the indirect one's length.
  auto reader = om_->Open(ctx_, *joined->IndexObjectID());
  std::string index = *(*reader)->ReadAll();
  // The first copy of b starts at 10485760, which is a's length (10 MiB).
  EXPECT_NE(index.find(R"({"s":10485760,"l":1000,"o":")" + ib.String() + "\"}"), std::string::npos)
      << index;

  EXPECT_EQ(*om_->Concatenate(ctx_, {ib}, ""), ib);
  auto none = om_->Concatenate(ctx_, {}, "");
  EXPECT_TRUE(none.error().Is(kEmptyObjectList));
  EXPECT_EQ(none.error().text(), "empty list of objects");
}

TEST_F(ObjectManagerTest, DamagedOrMissingChunksFailReadsByName) {
  const std::string data = RandomData(12 * M, 8);
  ID id = Put(data);
  ASSERT_EQ(id.indirection(), 1);
  ChangePacks([](std::string pack) -> std::optional<std::string> {
    // Flipping one bit in the middle of each pack damages the stored data.
    pack[pack.size() / 2] ^= 0x40;
    return pack;
  });
  // Reopening drops any state cached from the writes.
  Open("DYNAMIC-4M-BUZHASH");
  auto r = om_->Open(ctx_, id);
  // Depending on which content is hit, the failure shows up either at Open or during ReadAll.
  Error err = r.ok() ? (*r)->ReadAll().error() : r.error();
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("unexpected content error"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(id.String()), std::string::npos) << err.text();

  // Deleting every pack is also expected to surface as an unexpected content error.
  ChangePacks([](std::string) { return std::nullopt; });
  Open("DYNAMIC-4M-BUZHASH");
  r = om_->Open(ctx_, id);
  err = r.ok() ? (*r)->ReadAll().error() : r.error();
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("unexpected content error"), std::string::npos) << err.text();
}

TEST_F(ObjectManagerTest, MissingContentsAndMalformedIndexes) {
  // A well-formed content ID that was never written.
  const content::ID nowhere = *content::ID::Parse("0123456789abcdef0123456789abcdef");
  auto missing = om_->Open(ctx_, ID::Direct(nowhere));
  ASSERT_TRUE(missing.failed());
  EXPECT_TRUE(missing.error().Is(kObjectNotFound));
  EXPECT_EQ(missing.error().text(), "content 0123456789abcdef0123456789abcdef not found");
  auto verify = om_->VerifyObject(ctx_, ID::Direct(nowhere));
  ASSERT_TRUE(verify.failed());
  EXPECT_EQ(verify.error().text().rfind("error getting content info for " + nowhere.String(), 0),
            0u)
      << verify.error().text();

  // Prefetching skips what does not exist.
  ID real = Put(RandomData(1000));
  // Prefetching succeeds even though one of the two objects is missing.
  auto prefetched = om_->PrefetchBackingContents(ctx_, {real, ID::Direct(nowhere)}, "");
  ASSERT_TRUE(prefetched.ok()) << prefetched.error().text();

  // An index with a gap is refused, naming the fault.
  const std::string hex = real.String();
  // The second entry starts at 1001 where 1000 is expected, so decoding refuses entry 1.
  const std::string bad = R"({"stream":"tavro:indirect","entries":[{"l":1000,"o":")" + hex +
                          R"("},{"s":1001,"l":1000,"o":")" + hex + "\"}]}\n";
  auto cid = writer_->WriteContent(ctx_, gather::Bytes::FromView(bad), "x", 0);
  ASSERT_TRUE(cid.ok());
  ID gap = *ID::IndirectTo(ID::Direct(*cid));
  auto opened = om_->Open(ctx_, gap);
  ASSERT_TRUE(opened.failed());
  EXPECT_TRUE(opened.error().Is(kInvalidIndirectObject));
  EXPECT_EQ(opened.error().text(),
            "invalid indirect object: entry 1 starts at 1001, expected 1000");
  // Concatenate reads the same index through LoadIndex and fails with the same code.
  EXPECT_TRUE(om_->Concatenate(ctx_, {gap, real}, "").error().Is(kInvalidIndirectObject));
}

TEST_F(ObjectManagerTest, FailedChunkWritesAreReported) {
  FlakyStore flaky(store_.get());
  auto om = ObjectManager::Create(&flaky, "FIXED-1M",
                                  {.log = [this](std::string_view l) { log_.emplace_back(l); }});
  ASSERT_TRUE(om.ok());
  const std::string data = RandomData(5 * M, 9);
  for (int async : {0, 2}) {
    SCOPED_TRACE(async);
    // With FIXED-1M, the chunk starting at 2 MiB is chunk 2; its first 64 random bytes pick it
    // out.
    flaky.FailOn(data.substr(2 * M, 64));
    WriterOptions o;
    o.description = "dosya.bin";
    o.async_writes = async;
    Writer w = (*om)->NewWriter(o);
    // With background writes, Write itself may still succeed; Finish must fail either way.
    Error write = w.Write(ctx_, data);
    auto result = w.Finish(ctx_);
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(result.error().text(), "unable to write content chunk 2 of dosya.bin: disk on fire");
    if (async == 0) {
      EXPECT_EQ(write.text(), result.error().text());
    }
  }
  // The background failure is logged from at least one of the two runs.
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "async write error: unable to write content chunk 2 of dosya.bin: disk on "
                      "fire"),
            log_.end());
  // The recycled writer starts clean.
  flaky.FailOn("");
  ID ok = Put(data, {}, om->get());
  EXPECT_EQ(Get(ok), data);
}

TEST_F(ObjectManagerTest, UnknownSplitters) {
  // An unknown default splitter fails as early as Create.
  auto bad = ObjectManager::Create(store_.get(), "DYNAMIC-3M-BUZHASH");
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error().text(), "unsupported splitter \"DYNAMIC-3M-BUZHASH\"");
  // Empty means the oldest fixed splitter; an unknown name per writer
  // falls back to the default.
  auto legacy = ObjectManager::Create(store_.get(), "");
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ((*legacy)->default_splitter(), "FIXED");
  WriterOptions o;
  o.splitter = "NO-SUCH";
  // "NO-SUCH" falls back to "FIXED", and the index shows 4 MiB entries: the second starts at
  // 4194304 with length 4194304.
  ID id = Put(RandomData(9 * M, 10), o, legacy->get());
  auto index = om_->Open(ctx_, *id.IndexObjectID());
  EXPECT_NE((*index)->ReadAll()->find(R"({"s":4194304,"l":4194304,)"), std::string::npos);
}

}  // namespace
}  // namespace tavro::object
