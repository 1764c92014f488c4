// Test support: a real repository on the file-system store whose time the
// test moves. The store stamps every blob it writes with that time, so
// contents, packs, session markers and the schedule blob agree on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/wrapper.h"
#include "tavro/maintenance/maintenance.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshots.h"
#include "tavro/upload/uploader.h"
#include "testing/temp_dir.h"

namespace tavro::maintenance::testing {

using velmora::Context;
using velmora::Error;
using velmora::Time;

class MovableClock {
 public:
  Time Now() const { return Time::Now() + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

class ClockedStorage final : public blob::StorageWrapper {
 public:
  ClockedStorage(blob::StoragePtr inner, const MovableClock* clock)
      : StorageWrapper(std::move(inner)), clock_(clock) {}

  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const blob::PutOptions& opts) override {
    Time t = clock_->Now() + store_skew;
    // Stamped before the blob appears: a listing by another client in
    // between must not see the file system's own time, which the moved
    // clock may be hours ahead of.
    std::optional<Time> before;
    {
      std::lock_guard lock(mu_);
      auto it = times_.find(id);
      if (it != times_.end()) before = it->second;
      times_[std::string(id)] = t;
    }
    Error err = inner_->PutBlob(ctx, id, data, opts);
    if (err.ok()) {
      if (opts.get_mod_time) *opts.get_mod_time = t;
    } else {
      std::lock_guard lock(mu_);
      if (before) {
        times_[std::string(id)] = *before;
      } else {
        times_.erase(std::string(id));
      }
    }
    return err;
  }
  Result<blob::Metadata> GetMetadata(const Context& ctx, std::string_view id) override {
    auto m = inner_->GetMetadata(ctx, id);
    if (m.ok()) Stamp(&*m);
    return m;
  }
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const blob::ListCallback& callback) override {
    if (list_error.failed()) return list_error;
    return inner_->ListBlobs(ctx, prefix, [&](const blob::Metadata& m) {
      blob::Metadata copy = m;
      Stamp(&copy);
      return callback(copy);
    });
  }

  Error list_error;                        // set to make every listing fail
  std::chrono::nanoseconds store_skew{0};  // the store's clock ahead of the client's

 private:
  void Stamp(blob::Metadata* m) {
    std::lock_guard lock(mu_);
    if (auto it = times_.find(m->blob_id); it != times_.end()) m->timestamp = it->second;
  }
  const MovableClock* clock_;
  std::mutex mu_;
  std::map<std::string, Time, std::less<>> times_;
};

class ClockedRepository {
 public:
  // `options`: the new repository's format (error correction, say).
  explicit ClockedRepository(const format::NewRepositoryOptions& options = {}) {
    blob::filesystem::Options o;
    o.path = dir_.path() + "/store";
    auto fs = blob::filesystem::FilesystemStorage::New(ctx_, o, true);
    EXPECT_TRUE(fs.ok()) << fs.error().text();
    if (fs.failed()) return;
    storage_ = std::make_shared<ClockedStorage>(*fs, &clock_);
    Error err = repo::Initialize(ctx_, *storage_, options, "parola");
    EXPECT_TRUE(err.ok()) << err.text();
  }

  // `config_file` names the connection (and so its machine-local
  // maintenance lock); "" shares one lock per repository.
  std::unique_ptr<repo::Repository> Open(const std::string& host = "laptop", bool read_only = false,
                                         const std::string& config_file = "",
                                         const repo::DiagnosticSwitches& switches = {}) {
    repo::CacheSettings caches;
    caches.directory = dir_.path() + "/cache-" + std::to_string(opened_++);
    caches.content_cache_size_bytes = 64 << 20;
    repo::ClientOptions client;
    client.host_name = host;
    client.user_name = "ayse";
    client.read_only = read_only;
    repo::OpenOptions oo;
    oo.clock = [this] { return clock_.Now(); };
    oo.sleeper = &sleeper_;
    oo.switches = switches;
    auto r = repo::OpenStorage(ctx_, storage_, client, caches, config_file, "parola", oo);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : nullptr;
  }

  std::unique_ptr<repo::Writer> NewWriter(repo::Repository& repo) {
    auto w = repo.NewWriter(ctx_, {});
    EXPECT_TRUE(w.ok()) << w.error().text();
    return w.ok() ? std::move(*w) : nullptr;
  }

  std::unique_ptr<snapshot::Session> NewSession(repo::Writer& writer) {
    auto s = snapshot::Session::ForWriter(ctx_, writer);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Backs the folder `root` up through `session` as ayse's on "laptop" at
  // this repository's time, saves the snapshot and flushes the writer.
  snapshot::Manifest BackUp(snapshot::Session& session, const std::string& root) {
    upload::UploaderOptions uo;
    uo.clock = [this] { return clock_.Now(); };
    upload::Uploader up(session.objects(), uo);
    auto m = up.Upload(ctx_, root, nullptr, {}, {"laptop", "ayse", root});
    EXPECT_TRUE(m.ok()) << m.error().text();
    if (m.failed()) return {};
    auto id = snapshot::SaveSnapshot(ctx_, session.manifests(), *m);
    EXPECT_TRUE(id.ok()) << id.error().text();
    Error err = session.writer().Flush(ctx_);
    EXPECT_TRUE(err.ok()) << err.text();
    return *m;
  }

  // Blobs under `prefix` and their total size.
  std::map<std::string, int64_t> List(std::string_view prefix) {
    std::map<std::string, int64_t> out;
    Error err = storage_->ListBlobs(ctx_, prefix, [&](const blob::Metadata& m) {
      out[m.blob_id] = m.length;
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return out;
  }
  int64_t TotalSize(std::string_view prefix) {
    int64_t n = 0;
    for (const auto& [id, len] : List(prefix)) n += len;
    return n;
  }

  const Context& ctx() const { return ctx_; }
  const std::string& path() const { return dir_.path(); }
  MovableClock& clock() { return clock_; }
  ClockedStorage& storage() { return *storage_; }

 private:
  Context ctx_ = Context::Background();
  velmora::testing::TempDir dir_;
  MovableClock clock_;
  blob::FakeClock sleeper_;
  std::shared_ptr<ClockedStorage> storage_;
  int opened_ = 0;
};

// A test with one connection to a fresh repository, its writer and the
// writer's snapshot session.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = env_.Open();
    ASSERT_TRUE(repo_);
    writer_ = env_.NewWriter(*repo_);
    ASSERT_TRUE(writer_);
    session_ = env_.NewSession(*writer_);
    ASSERT_TRUE(session_);
  }

  struct BrokenSnapshot {
    std::string id;
    content::ID missing;  // the content its root names
  };
  // Saves a copy of `m`, started a little later, whose root names a content
  // that has no index entry (a damaged index or a lost pack look the same
  // to a walk), and flushes.
  BrokenSnapshot SaveBrokenCopy(const snapshot::Manifest& m) {
    BrokenSnapshot b;
    b.missing = *content::ID::FromHash("k", std::string(32, '\x42'));
    snapshot::Manifest broken = m;
    broken.root_entry->object_id = object::ID::Direct(b.missing);
    broken.start_time = velmora::FileTime::FromParts(broken.start_time.seconds(),
                                                     int64_t{broken.start_time.nanos()} + 1000);
    auto id = snapshot::SaveSnapshot(env_.ctx(), session_->manifests(), broken);
    EXPECT_TRUE(id.ok()) << id.error().text();
    if (id.ok()) b.id = *id;
    Error err = writer_->Flush(env_.ctx());
    EXPECT_TRUE(err.ok()) << err.text();
    return b;
  }

  ClockedRepository env_;
  std::unique_ptr<repo::Repository> repo_;
  std::unique_ptr<repo::Writer> writer_;
  std::unique_ptr<snapshot::Session> session_;
};

}  // namespace tavro::maintenance::testing
