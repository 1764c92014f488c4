// A storage wrapper that, before every read, stat, write and deletion
// after the format was reloaded, checks that the format asks for no feature
// this client lacks and that no other client holds an upgrade lock. A
// failed check fails the operation: a repository that another client
// upgraded becomes unusable here, without ending the process.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tavro/blob/wrapper.h"
#include "tavro/format/manager.h"

namespace tavro::repo {

using velmora::Context;
using velmora::Error;
using velmora::Result;

// The repository features this client understands.
const std::vector<std::string>& SupportedFeatures();

class FeatureCheckStorage final : public blob::StorageWrapper {
 public:
  FeatureCheckStorage(blob::StoragePtr inner, format::Manager* format)
      : StorageWrapper(std::move(inner)), format_(format) {}

  Error DeleteBlob(const Context& ctx, std::string_view id) override;
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override;
  Result<blob::Metadata> GetMetadata(const Context& ctx, std::string_view id) override;
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const blob::PutOptions& opts) override;
  Result<std::unique_ptr<blob::Spool>> NewSpool(const Context& ctx, std::string_view id) override {
    return inner_->NewSpool(ctx, id);
  }
  Error PutSpool(const Context& ctx, std::string_view id, blob::Spool& spool,
                 const blob::PutOptions& opts) override;

 private:
  Error Check(const Context& ctx);

  format::Manager* format_;
  std::atomic<int64_t> checked_refresh_{-1};
};

}  // namespace tavro::repo
