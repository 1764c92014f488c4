// Test support: a real repository on the local file-system store with a
// storage that can be made to fail, a settable clock, and content managers
// opened over it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro/blob/wrapper.h"
#include "tavro/compression/test_data.h"
#include "tavro/content/indexblob/test_repo.h"
#include "tavro/content/manager/shared_manager.h"
#include "tavro/content/manager/write_manager.h"

namespace tavro::content::manager::testing {

// Calls `fault(op, id)` before every put ("put", of a whole blob or a
// spool), get ("get"), delete ("delete"), spool start ("spool") and spool
// append ("append"); a failure it returns is the operation's result.
class FaultyStorage final : public blob::StorageWrapper {
 public:
  using Fault = std::function<Error(std::string_view op, std::string_view id)>;
  using StorageWrapper::StorageWrapper;

  // Checks the "spool" fault before creating, then wraps the inner spool so each later Append is
  // checked as "append" under the same blob id; a null inner spool is returned unwrapped.
  Result<std::unique_ptr<blob::Spool>> NewSpool(const Context& ctx, std::string_view id) override {
    RETURN_IF_ERROR(Check("spool", id));
    ASSIGN_OR_RETURN(std::unique_ptr<blob::Spool> inner, inner_->NewSpool(ctx, id));
    if (!inner) return inner;
    return std::unique_ptr<blob::Spool>(new FaultySpool(this, std::string(id), std::move(inner)));
  }
  Error PutSpool(const Context& ctx, std::string_view id, blob::Spool& spool,
                 const blob::PutOptions& opts) override {
    RETURN_IF_ERROR(Check("put", id));
    // Expects a spool returned by this wrapper's NewSpool; the cast unwraps it so the inner
    // storage gets its own spool.
    return inner_->PutSpool(ctx, id, *static_cast<FaultySpool&>(spool).inner, opts);
  }

  // Locked so a test may change the fault while writer threads run; an empty function clears it.
  void SetFault(Fault f) {
    std::lock_guard lock(mu_);
    fault_ = std::move(f);
  }
  // Each operation consults the fault first and reaches the inner storage only when it passes, so
  // a failing put stores nothing.
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const blob::PutOptions& opts) override {
    RETURN_IF_ERROR(Check("put", id));
    return inner_->PutBlob(ctx, id, data, opts);
  }
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* out) override {
    RETURN_IF_ERROR(Check("get", id));
    return inner_->GetBlob(ctx, id, offset, length, out);
  }
  Error DeleteBlob(const Context& ctx, std::string_view id) override {
    RETURN_IF_ERROR(Check("delete", id));
    return inner_->DeleteBlob(ctx, id);
  }

 private:
  struct FaultySpool final : blob::Spool {
    FaultySpool(FaultyStorage* owner, std::string id, std::unique_ptr<blob::Spool> inner)
        : owner(owner), id(std::move(id)), inner(std::move(inner)) {}
    Error Append(const velmora::gather::Bytes& data) override {
      RETURN_IF_ERROR(owner->Check("append", id));
      return inner->Append(data);
    }
    // Reads and Length pass straight through: only appends are faulted on a spool.
    Error Read(int64_t offset, int64_t length, velmora::gather::WriteBuffer* out) const override {
      return inner->Read(offset, length, out);
    }
    int64_t Length() const override { return inner->Length(); }

    FaultyStorage* const owner;
    const std::string id;
    const std::unique_ptr<blob::Spool> inner;
  };

  // The fault is copied under the lock and called outside it, so a fault may call SetFault or
  // block without deadlocking.
  Error Check(std::string_view op, std::string_view id) {
    Fault f;
    {
      std::lock_guard lock(mu_);
      f = fault_;
    }
    return f ? f(op, id) : Error();
  }
  std::mutex mu_;
  Fault fault_;
};

class ManagerEnv {
 public:
  // The initializers rely on the declaration order repo_, storage_, index_blobs_; index blobs are
  // read and written through the faulty wrapper, so faults reach them too.
  ManagerEnv()
      : storage_(std::make_shared<FaultyStorage>(repo_.storage())),
        index_blobs_(indexblob::Codec(storage_, &repo_.transforms())) {}

  // Opens a shared manager, as a fresh process would.
  std::unique_ptr<SharedManager> OpenShared(
      std::unique_ptr<cache::ContentCache> content_cache = nullptr,
      std::unique_ptr<cache::ContentCache> metadata_cache = nullptr) {
    // Each call opens a new manager over the same storage with nothing carried over from earlier
    // ones, and its clock reads this env's settable time. A failed open is recorded as a test
    // failure and yields null.
    SharedOptions o;
    o.storage = storage_;
    o.transforms = &repo_.transforms();
    o.index_blobs = &index_blobs_;
    o.content_cache = std::move(content_cache);
    o.metadata_cache = std::move(metadata_cache);
    o.clock = [this] { return Now(); };
    auto m = SharedManager::Open(ctx, std::move(o));
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? std::move(*m) : nullptr;
  }

  // Every test writer checks invariants, collects its log lines under mu_ for Log(), and adds each
  // upload's byte count to uploaded_.
  std::unique_ptr<WriteManager> Writer(SharedManager* shared) {
    WriterOptions w;
    w.user_name = "ayse";
    w.host_name = "dizustu";
    w.clock_skew_check = false;  // the clock here is fake; the store's is not
    w.verify_invariants = true;
    w.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    w.on_upload = [this](int64_t n) { uploaded_ += n; };
    return std::make_unique<WriteManager>(shared, std::move(w));
  }

  velmora::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Time moves only when a test calls Advance, from a fixed start, so runs are repeatable.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }
  // Returns a copy, so callers can inspect it while writers keep logging.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Lists through the test repository rather than through the faulty wrapper.
  std::vector<std::string> List(std::string_view prefix) { return repo_.List(prefix); }
  // The plaintext of an index blob and the repository's index version.
  velmora::Result<std::string> ReadIndexBlob(std::string_view blob_id) {
    // Both open a new codec over the faulty storage, so an active fault can fail them too.
    return indexblob::Codec(storage_, &repo_.transforms()).Read(ctx, blob_id);
  }
  velmora::Result<int> IndexVersion() {
    return indexblob::Codec(storage_, &repo_.transforms()).IndexVersion(ctx);
  }
  // raw_storage is the test repository's storage, outside the fault hooks; storage_ptr and storage
  // go through them.
  blob::Storage& raw_storage() { return *repo_.storage(); }
  blob::StoragePtr storage_ptr() { return storage_; }
  FaultyStorage& storage() { return *storage_; }
  int64_t uploaded() const { return uploaded_.load(); }

  velmora::Context ctx = velmora::Context::Background();

 private:
  indexblob::testing::TestRepo repo_;
  std::shared_ptr<FaultyStorage> storage_;
  indexblob::LegacyManager index_blobs_;
  std::mutex mu_;
  velmora::Time now_ = velmora::Time::FromUnixSeconds(1'780'000'000);
  std::vector<std::string> log_;
  // Atomic, since uploaded() reads it without taking mu_.
  std::atomic<int64_t> uploaded_{0};
};

using compression::testing::RandomBytes;

inline velmora::gather::Bytes View(const std::string& s) {
  return velmora::gather::Bytes::FromView(s);
}

}  // namespace tavro::content::manager::testing
