// Test support for the layers above the repository: a real repository on
// the file-system store in a temporary folder, opened by as many clients as
// a test needs (each as a fresh process would, with its own cache folder).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/repo/repository.h"
#include "testing/temp_dir.h"

namespace tavro::testing {

class TestRepository {
 public:
  TestRepository() {
    blob::filesystem::Options o;
    o.path = dir_.path() + "/store";
    auto fs = blob::filesystem::FilesystemStorage::New(ctx_, o, true);
    EXPECT_TRUE(fs.ok()) << fs.error().text();
    if (fs.failed()) return;
    storage_ = *fs;
    velmora::Error err = repo::Initialize(ctx_, *storage_, {}, "parola");
    EXPECT_TRUE(err.ok()) << err.text();
  }

  // A new client of the repository; `name` is its host name.
  std::unique_ptr<repo::Repository> Open(const std::string& name, bool read_only = false,
                                         const repo::DiagnosticSwitches& switches = {}) {
    repo::CacheSettings caches;
    caches.directory = dir_.path() + "/cache-" + name + "-" + std::to_string(opened_++);
    caches.content_cache_size_bytes = 64 << 20;
    repo::ClientOptions client;
    client.host_name = name;
    client.user_name = "ayse";
    client.read_only = read_only;
    repo::OpenOptions options;
    options.switches = switches;
    auto r = repo::OpenStorage(ctx_, storage_, client, caches, "", "parola", options);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // A writer of `repo`; null on failure.
  std::unique_ptr<repo::Writer> NewWriter(repo::Repository& repo) {
    auto w = repo.NewWriter(ctx_, {});
    EXPECT_TRUE(w.ok()) << w.error().text();
    return w.ok() ? std::move(*w) : nullptr;
  }

  // Blob IDs under `prefix`.
  std::vector<std::string> List(std::string_view prefix) {
    std::vector<std::string> ids;
    velmora::Error err = storage_->ListBlobs(ctx_, prefix, [&](const blob::Metadata& m) {
      ids.push_back(m.blob_id);
      return velmora::Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return ids;
  }

  const velmora::Context& ctx() const { return ctx_; }
  const std::string& path() const { return dir_.path(); }

 private:
  velmora::Context ctx_ = velmora::Context::Background();
  velmora::testing::TempDir dir_;
  blob::StoragePtr storage_;
  int opened_ = 0;
};

}  // namespace tavro::testing
