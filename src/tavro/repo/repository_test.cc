/*
 * Tests repository opening, write sessions and caches against a filesystem storage in a temporary
 * directory, which is initialized with default options before each test. Each simulated client
 * opens through a RefusingStorage wrapper with a cache folder of its own, so clients share the
 * store but not caches, and a test can make puts fail by prefix. Blobs are listed straight from
 * the filesystem storage, past every cache and wrapper, to see what a flush made visible. The
 * metrics of a newly opened repository count the requests that reached the store.
 */
#include "tavro/repo/repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "tavro/blob/errors.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/wrapper.h"
#include "tavro/content/manager/errors.h"
#include "tavro/format/errors.h"
#include "tavro/format/format_blob.h"
#include "testing/temp_dir.h"

namespace tavro::repo {
namespace {

using velmora::gather::Bytes;

// Refuses puts of blobs whose identifier starts with `refused` (when set).
class RefusingStorage final : public blob::StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  std::string refused;
  Error PutBlob(const Context& ctx, std::string_view id, const Bytes& data,
                const blob::PutOptions& opts) override {
    // A prefix match: with refused set to "xn", every id beginning with those letters fails and
    // everything else passes through; an empty prefix refuses nothing.
    if (!refused.empty() && id.substr(0, refused.size()) == refused) {
      return Error::New("refused by the test");
    }
    return inner_->PutBlob(ctx, id, data, opts);
  }
};

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blob::filesystem::Options o;
    o.path = dir_.path() + "/store";
    auto fs = blob::filesystem::FilesystemStorage::New(ctx_, o, true);
    ASSERT_TRUE(fs.ok());
    fs_ = *fs;
    ASSERT_TRUE(Initialize(ctx_, *fs_, {}, "parola").ok());
  }

  // A client as a fresh process opens it, each with its own cache folder.
  std::unique_ptr<Repository> OpenClient(const std::string& name,
                                         std::shared_ptr<RefusingStorage>* wrapper = nullptr,
                                         std::string password = "parola") {
    auto storage = std::make_shared<RefusingStorage>(fs_);
    if (wrapper) *wrapper = storage;
    CacheSettings caches;
    // Reusing a name reuses the cache folder, which is how tests reopen a client with warm caches.
    caches.directory = dir_.path() + "/cache-" + name;
    // 64 MiB, a positive size, so OpenStorage turns all disk caches on.
    caches.content_cache_size_bytes = 64 << 20;
    ClientOptions client;
    client.host_name = name;
    client.user_name = "ayse";
    // A failure comes back as null, with the error kept in last_error_ for the test to inspect.
    auto r = OpenStorage(ctx_, storage, client, caches, "", password, {});
    last_error_ = r.ok() ? Error() : r.error();
    return r.ok() ? std::move(*r) : nullptr;
  }

  Result<content::ID> WriteOne(Repository& repo, const std::string& data,
                               WriteSessionOptions options = {}, bool fail = false) {
    content::ID id;
    Error err = WriteSession(ctx_, repo, options, [&](const Context& ctx, Writer& w) -> Error {
      // The id is recorded before `fail` is checked, so a failing session has still written
      // content that only a flush would make visible.
      ASSIGN_OR_RETURN(id, w.Contents().WriteContent(ctx, Bytes::FromView(data), "", 0));
      return fail ? Error::New("the backup failed") : Error();
    });
    if (err.failed()) return err;
    return id;
  }

  std::vector<std::string> List(std::string_view prefix) {
    std::vector<std::string> ids;
    EXPECT_TRUE(fs_->ListBlobs(ctx_, prefix,
                               [&](const blob::Metadata& m) {
                                 ids.push_back(m.blob_id);
                                 return Error();
                               })
                    .ok());
    return ids;
  }

  Context ctx_ = Context::Background();
  velmora::testing::TempDir dir_;
  blob::StoragePtr fs_;
  Error last_error_;
};

TEST_F(RepositoryTest, WhatOneClientFlushesAnotherReadsAfterARefresh) {
  auto a = OpenClient("a");
  auto b = OpenClient("b");
  ASSERT_TRUE(a && b);
  auto id = WriteOne(*a, "from a");
  ASSERT_TRUE(id.ok()) << id.error().text();
  // The write flushed, so listing the store under that prefix finds blobs.
  EXPECT_FALSE(List("xn").empty()) << "new repositories index with epochs";

  auto reader = b->NewWriter(ctx_, {});
  ASSERT_TRUE(reader.ok());
  // b opened before a flushed, so b does not know the content until Refresh.
  EXPECT_TRUE(
      (*reader)->Contents().GetContent(ctx_, *id).error().Is(content::manager::kContentNotFound));
  ASSERT_TRUE(b->Refresh(ctx_).ok());
  auto got = (*reader)->Contents().GetContent(ctx_, *id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "from a");
  ASSERT_TRUE((*reader)->Close(ctx_).ok());
  EXPECT_TRUE(b->Close(ctx_).ok());
  // The second Close hits the closed_ flag and returns "already closed".
  EXPECT_TRUE(b->Close(ctx_).failed()) << "closing twice is refused";
}

TEST_F(RepositoryTest, FailedSessionLeavesNothingVisibleUnlessAskedToFlush) {
  auto repo = OpenClient("a");
  ASSERT_TRUE(repo);
  auto failed = WriteOne(*repo, "half done", {}, /*fail=*/true);
  EXPECT_EQ(failed.error().text(), "the backup failed");
  // Nothing appears under the prefix, since the failing session is not flushed.
  EXPECT_TRUE(List("xn").empty());

  WriteSessionOptions flush;
  flush.flush_on_failure = true;
  auto flushed = WriteOne(*repo, "half done", flush, /*fail=*/true);
  // The session still reports the callback's error even though the flush succeeded.
  EXPECT_TRUE(flushed.failed());
  EXPECT_FALSE(List("xn").empty());
}

TEST_F(RepositoryTest, FailedFlushIsTheSessionsError) {
  std::shared_ptr<RefusingStorage> storage;
  auto repo = OpenClient("a", &storage);
  ASSERT_TRUE(repo);
  // Set after opening, so only the flush's puts under this prefix are refused.
  storage->refused = "xn";
  auto id = WriteOne(*repo, "never indexed");
  ASSERT_TRUE(id.failed());
  EXPECT_NE(id.error().text().find("error flushing writer"), std::string::npos)
      << id.error().text();
}

TEST_F(RepositoryTest, WrongPasswordIsTheInvalidPasswordError) {
  auto repo = OpenClient("a", nullptr, "yanlis");
  EXPECT_EQ(repo, nullptr);
  // Opening fails while the format loads, and the wrapped error still matches kInvalidPassword.
  EXPECT_TRUE(last_error_.Is(format::kInvalidPassword)) << last_error_.text();
}

TEST_F(RepositoryTest, WarmCachesServeReadsAndSurviveReopening) {
  content::ID id;
  {
    auto repo = OpenClient("a");
    ASSERT_TRUE(repo);
    auto written = WriteOne(*repo, std::string(100000, 'v'));
    ASSERT_TRUE(written.ok());
    id = *written;
    auto w = repo->NewWriter(ctx_, {});
    ASSERT_TRUE((*w)->Contents().GetContent(ctx_, id).ok());  // fills the content cache
  }
  auto repo = OpenClient("a");
  ASSERT_TRUE(repo);
  // Counts before and after the read are compared, so the requests made while opening do not
  // matter.
  const auto before = repo->Metrics()->Latencies();
  auto w = repo->NewWriter(ctx_, {});
  auto got = (*w)->Contents().GetContent(ctx_, id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 100000u);
  auto after = repo->Metrics()->Latencies();
  auto count = [](const auto& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? int64_t(0) : int64_t(it->second.count);
  };
  EXPECT_EQ(count(after, "GetBlob"), count(before, "GetBlob")) << "the read came from the cache";
}

TEST_F(RepositoryTest, OpeningWithWarmCachesOnlyLists) {
  for (int i = 0; i < 3; ++i) {
    auto repo = OpenClient("a");
    ASSERT_TRUE(repo);
    ASSERT_TRUE(WriteOne(*repo, "flush " + std::to_string(i)).ok());
  }
  // One open after the last write warms the caches, so the next open should need nothing but
  // listings.
  ASSERT_TRUE(OpenClient("a"));  // fills the caches with what the last flush wrote
  auto repo = OpenClient("a");
  ASSERT_TRUE(repo);
  // The format blob and every index come from the caches; only the index
  // listings go to the store.
  for (const auto& [method, latency] : repo->Metrics()->Latencies()) {
    EXPECT_EQ(method, "ListBlobs") << latency.count << " requests";
  }
}

TEST_F(RepositoryTest, RequiredFeatureAddedLaterFailsOperationsNotTheProcess) {
  auto storage = std::make_shared<RefusingStorage>(fs_);
  ClientOptions client;
  // A 1 ms validity makes the cached format blob stale within the 5 ms sleep below, so the next
  // operation reloads it.
  client.format_blob_cache_duration = std::chrono::milliseconds(1);
  // Empty CacheSettings mean no disk caches; the feature check still wraps the storage because
  // permissive loading is off.
  auto repo = OpenStorage(ctx_, storage, client, {}, "", "parola", {});
  ASSERT_TRUE(repo.ok()) << repo.error().text();
  ASSERT_TRUE(WriteOne(**repo, "before").ok());

  // Another client upgrades the repository to something this one lacks.
  velmora::gather::WriteBuffer raw;
  ASSERT_TRUE(fs_->GetBlob(ctx_, "tavro.repository", 0, -1, &raw).ok());
  auto blob = format::ParseFormatBlob(raw.ToString());
  ASSERT_TRUE(blob.ok());
  // The format's own encryption key lets the test decrypt the config, add a required feature and
  // re-encrypt it in place.
  std::string key = (*repo)->FormatManager().FormatEncryptionKey();
  auto config = format::DecryptRepositoryConfig(*blob, key);
  ASSERT_TRUE(config.ok());
  config->config.required_features.push_back({"time-travel", false, "needs time travel", "", ""});
  ASSERT_TRUE(format::EncryptRepositoryConfig(*blob, config->config, key).ok());
  ASSERT_TRUE(fs_->PutBlob(ctx_, "tavro.repository",
                           Bytes::FromString(format::SerializeFormatBlob(*blob)), {})
                  .ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The write fails through the feature check with kUnsupportedFeature, and the repository object
  // stays usable to return that error.
  auto after = WriteOne(**repo, "after");
  ASSERT_TRUE(after.failed());
  EXPECT_TRUE(after.error().Is(format::kUnsupportedFeature)) << after.error().text();
}

}  // namespace
}  // namespace tavro::repo
