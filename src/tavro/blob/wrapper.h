// StorageWrapper forwards every operation to an inner storage; wrappers
// derive from it and override what they change.
#pragma once

#include "tavro/blob/storage.h"

namespace tavro::blob {

// Every Storage virtual except NewSpool and PutSpool is forwarded to inner_. Those two keep the
// Storage defaults (a null spool and kSpoolUnsupported), so a wrapper over a spool-capable store
// writes whole blobs unless it overrides both.
class StorageWrapper : public Storage {
 public:
  // Every forwarded call dereferences inner_, so it must not be null.
  explicit StorageWrapper(StoragePtr inner) : inner_(std::move(inner)) {}

  Error Close(const Context& ctx) override { return inner_->Close(ctx); }
  blob::ConnectionInfo ConnectionInfo() const override { return inner_->ConnectionInfo(); }
  Error DeleteBlob(const Context& ctx, std::string_view id) override {
    return inner_->DeleteBlob(ctx, id);
  }
  std::string DisplayName() const override { return inner_->DisplayName(); }
  Error ExtendBlobRetention(const Context& ctx, std::string_view id,
                            const ExtendOptions& opts) override {
    return inner_->ExtendBlobRetention(ctx, id, opts);
  }
  Error FlushCaches(const Context& ctx) override { return inner_->FlushCaches(ctx); }
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override {
    return inner_->GetBlob(ctx, id, offset, length, output);
  }
  Result<Capacity> GetCapacity(const Context& ctx) override { return inner_->GetCapacity(ctx); }
  Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) override {
    return inner_->GetMetadata(ctx, id);
  }
  bool IsReadOnly() const override { return inner_->IsReadOnly(); }
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const ListCallback& callback) override {
    return inner_->ListBlobs(ctx, prefix, callback);
  }
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const PutOptions& opts) override {
    return inner_->PutBlob(ctx, id, data, opts);
  }
  std::string String() const override { return inner_->String(); }

  // Lets callers reach through the layers; the retrying test compares it with the wrapped pointer.
  const StoragePtr& inner() const { return inner_; }

 protected:
  // Protected so that subclasses can call the inner store directly after their own checks.
  StoragePtr inner_;
};

// Refuses writes, deletions and retention changes with kReadOnly; used for
// point-in-time views.
class ReadOnlyStorage : public StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  // The refused operations never reach the inner store. Reads, listings, Close and FlushCaches
  // still pass through. Spooled writes fall back to the null NewSpool and so end at the refused
  // PutBlob.
  Error DeleteBlob(const Context&, std::string_view) override { return Error::New(kReadOnly); }
  Error ExtendBlobRetention(const Context&, std::string_view, const ExtendOptions&) override {
    return Error::New(kReadOnly);
  }
  // Reports true whatever the inner store reports.
  bool IsReadOnly() const override { return true; }
  Error PutBlob(const Context&, std::string_view, const velmora::gather::Bytes&,
                const PutOptions&) override {
    return Error::New(kReadOnly);
  }
};

// Calls a hook before GetBlob, GetMetadata, PutBlob and DeleteBlob; a hook
// error is returned instead of performing the operation. The put hook may
// change the options. Listings and the rest pass unhooked.
struct OperationHooks {
  // Any hook may be left empty, in which case its operation passes unchecked.
  std::function<Error(const Context&, std::string_view id)> on_get_blob;
  std::function<Error(const Context&, std::string_view id)> on_get_metadata;
  std::function<Error(const Context&, std::string_view id, PutOptions* opts)> on_put_blob;
  std::function<Error(const Context&, std::string_view id)> on_delete_blob;
};

// Hooks run before the inner call, so a failing hook means the inner store never sees the
// operation.
class HookStorage : public StorageWrapper {
 public:
  HookStorage(StoragePtr inner, OperationHooks hooks)
      : StorageWrapper(std::move(inner)), hooks_(std::move(hooks)) {}

  Error DeleteBlob(const Context& ctx, std::string_view id) override {
    if (hooks_.on_delete_blob) RETURN_IF_ERROR(hooks_.on_delete_blob(ctx, id));
    return inner_->DeleteBlob(ctx, id);
  }
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override {
    if (hooks_.on_get_blob) RETURN_IF_ERROR(hooks_.on_get_blob(ctx, id));
    return inner_->GetBlob(ctx, id, offset, length, output);
  }
  Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) override {
    if (hooks_.on_get_metadata) RETURN_IF_ERROR(hooks_.on_get_metadata(ctx, id));
    return inner_->GetMetadata(ctx, id);
  }
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const PutOptions& opts) override {
    // With no put hook, the caller's options are forwarded as they are, without a copy.
    if (!hooks_.on_put_blob) return inner_->PutBlob(ctx, id, data, opts);
    // The hook edits a copy, so the caller's PutOptions stay unchanged. The get_mod_time pointer
    // is copied along, so the inner store still writes through it.
    PutOptions changed = opts;
    RETURN_IF_ERROR(hooks_.on_put_blob(ctx, id, &changed));
    return inner_->PutBlob(ctx, id, data, changed);
  }

 private:
  // Copied in at construction, so later changes to the caller's OperationHooks have no effect
  // here.
  OperationHooks hooks_;
};

}  // namespace tavro::blob
