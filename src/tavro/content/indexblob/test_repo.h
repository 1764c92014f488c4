// Test support: a real repository format on the local file-system store,
// with its transforms, and index shards to write into it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/gather.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/index/test_entries.h"
#include "tavro/content/indexblob/manager.h"
#include "tavro/format/initialize.h"
#include "testing/temp_dir.h"

namespace tavro::content::indexblob::testing {

// Sets up a freshly initialized repository on local file storage in a temporary directory, with
// password "pw", and offers helpers that build plaintext shards, write them through a Codec and
// list stored blob names in sorted order. Failed setup steps are recorded as test failures rather
// than exceptions. Each Codec it hands out holds a raw pointer to the repository's transforms
// manager, so a Codec must not outlive its TestRepo.
class TestRepo {
 public:
  TestRepo() {
    blob::filesystem::Options options;
    options.path = dir_.path() + "/repo";
    auto storage = blob::filesystem::FilesystemStorage::New(ctx, options, true);
    EXPECT_TRUE(storage.ok()) << storage.error().text();
    storage_ = *storage;
    auto f = format::ResolveNewRepositoryOptions({});
    EXPECT_TRUE(f.ok());
    Error err = format::Initialize(ctx, *storage_, f->blob, f->config, {}, "pw");
    EXPECT_TRUE(err.ok()) << err.text();
    // The password matches the one used to initialize the format, so the manager can open that
    // repository.
    auto m = transforms::Manager::NewManager(ctx, storage_, "", std::chrono::minutes(15), "pw");
    EXPECT_TRUE(m.ok()) << m.error().text();
    transforms_ = std::move(*m);
  }

  blob::StoragePtr storage() const { return storage_; }
  Codec codec() const { return Codec(storage_, transforms_.get()); }
  transforms::Manager& transforms() { return *transforms_; }

  // One plaintext index holding `entries` (made with index::testing::Entry).
  static velmora::gather::Bytes Shard(const std::vector<Info>& entries) {
    index::Builder b;
    for (const Info& e : entries) b.Add(e);
    // Shards are always serialized in index version 2, whatever the repository is configured to
    // write.
    return velmora::gather::Bytes::FromString(index::testing::Serialize(b, index::kVersion2));
  }

  // Seals and writes one index of `entries` as "<prefix><digest>-<suffix>".
  blob::Metadata WriteIndex(std::string_view prefix, const std::vector<Info>& entries,
                            std::string_view suffix) {
    auto m = codec().Write(ctx, Shard(entries), prefix, suffix);
    EXPECT_TRUE(m.ok()) << m.error().text();
    // On a failed write, the failure is recorded and an empty Metadata is returned so the test can
    // go on.
    return m.ok() ? *m : blob::Metadata{};
  }

  // Every blob identifier under `prefix`.
  std::vector<std::string> List(std::string_view prefix) {
    std::vector<std::string> ids;
    Error err = storage_->ListBlobs(ctx, prefix, [&](const blob::Metadata& m) {
      ids.push_back(m.blob_id);
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    // Sorting makes comparisons independent of the order in which storage lists blobs.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  velmora::Context ctx = velmora::Context::Background();

 private:
  velmora::testing::TempDir dir_;
  blob::StoragePtr storage_;
  // Members are destroyed in reverse order, so the transforms manager and the storage go before
  // the temporary directory is removed.
  std::unique_ptr<transforms::Manager> transforms_;
};

}  // namespace tavro::content::indexblob::testing
