// Test support: real packs built with a real repository format on the
// file-system store, and storage wrappers that record or serve reads.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/gather.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/wrapper.h"
#include "tavro/content/indexblob/test_repo.h"
#include "tavro/content/iv.h"
#include "tavro/content/pack/ids.h"
#include "tavro/content/pack/layout.h"

namespace tavro::content::pack::testing {

// Records every GetBlob as (id, offset, length).
class RecordingStorage : public blob::StorageWrapper {
 public:
  struct Read {
    std::string id;
    int64_t offset;
    int64_t length;
  };
  using StorageWrapper::StorageWrapper;
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override {
    {
      std::lock_guard lock(mu_);
      reads_.push_back({std::string(id), offset, length});
    }
    return inner_->GetBlob(ctx, id, offset, length, output);
  }
  std::vector<Read> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    reads_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Read> reads_;
};

// Serves GetBlob of the blobs put into `blobs` from memory, with the
// store's range rules; everything else goes to the inner storage.
class MemoryReads : public blob::StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  std::map<std::string, std::string, std::less<>> blobs;
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override {
    auto it = blobs.find(id);
    if (it == blobs.end()) return inner_->GetBlob(ctx, id, offset, length, output);
    output->Reset();
    const std::string& b = it->second;
    if (length < 0) {
      output->Write(b);
      return Error();
    }
    if (offset < 0 || offset > static_cast<int64_t>(b.size())) {
      return blob::InvalidLengthError(0, length);
    }
    std::string_view got = std::string_view(b).substr(offset, length);
    if (static_cast<int64_t>(got.size()) != length) {
      return blob::InvalidLengthError(static_cast<int64_t>(got.size()), length);
    }
    output->Write(got);
    return Error();
  }
};

struct BuiltPack {
  std::string id;
  std::string bytes;
  int64_t length_before_padding = 0;
  std::vector<Info> entries;                      // in identifier order
  std::map<std::string, std::string> plaintexts;  // by content identifier text
};

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = repo_.transforms().Current(ctx());
    ASSERT_TRUE(t.ok()) << t.error().text();
    transforms_ = *t;
    auto f = repo_.transforms().Format().RepositoryFormatBytes(ctx());
    ASSERT_TRUE(f.ok()) << f.error().text();
    format_bytes_ = *f;
    session_ = NewSessionID(velmora::Time::Now());
  }

  const velmora::Context& ctx() { return repo_.ctx; }
  const transforms::Transforms& transforms() { return *transforms_; }

  // A pack of `count` real contents of about `size` bytes each (every
  // third one with prefix "k"), then `filler` unreferenced bytes, so the
  // length before padding can be set exactly.
  BuiltPack Build(int count, size_t size, size_t filler = 0, int version = index::kVersion2) {
    BuiltPack p;
    p.id = NewPackID(kDataPackPrefix, session_);
    velmora::gather::WriteBuffer buf;
    StartPack(&buf, format_bytes_);
    index::Builder builder;
    for (int i = 0; i < count; ++i) {
      std::string data =
          velmora::StrCat("content ", i, " ") + std::string(size, char('a' + i % 26));
      auto digest = transforms().HashFunc().Sum(data);
      EXPECT_TRUE(digest.ok());
      auto id = ID::FromHash(i % 3 == 2 ? "k" : "", digest->str());
      EXPECT_TRUE(id.ok());
      std::string stored;
      Error err = transforms().Encryptor().Encrypt(data, ContentIV(*digest), &stored);
      EXPECT_TRUE(err.ok()) << err.text();
      Info info;
      info.content_id = *id;
      info.pack_blob_id = p.id;
      info.timestamp_seconds = 1700000000 + i;
      info.original_length = static_cast<uint32_t>(data.size());
      info.packed_length = static_cast<uint32_t>(stored.size());
      info.pack_offset = static_cast<uint32_t>(buf.Length());
      info.format_version = 2;
      buf.Write(stored);
      builder.Add(info);
      p.plaintexts[id->String()] = data;
    }
    buf.Write(std::string(filler, 'F'));
    p.length_before_padding = buf.Length();
    for (const Info* e : builder.Sorted()) p.entries.push_back(*e);
    Error err = FinishPack(&buf, builder, version, transforms());
    EXPECT_TRUE(err.ok()) << err.text();
    p.bytes = buf.ToString();
    return p;
  }

  // Filler that brings a pack of `count` contents of `size` bytes to a
  // multiple of 4096 before padding.
  size_t FillerToAlign(int count, size_t size) {
    int64_t len = Build(count, size).length_before_padding;
    return static_cast<size_t>((kPaddingUnit - len % kPaddingUnit) % kPaddingUnit);
  }

  void Put(const std::string& id, const std::string& bytes) {
    Error err = repo_.storage()->PutBlob(ctx(), id, velmora::gather::Bytes::FromView(bytes), {});
    ASSERT_TRUE(err.ok()) << err.text();
  }

  indexblob::testing::TestRepo repo_;
  std::shared_ptr<const transforms::Transforms> transforms_;
  std::string format_bytes_;
  std::string session_;
};

}  // namespace tavro::content::pack::testing
