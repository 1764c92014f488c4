// What objects need of the content layer: store a content, read it back,
// check that it exists, prefetch. WriteManagerStore serves it from a
// content write manager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"
#include "tavro/compression/compressor.h"
#include "tavro/content/id.h"
#include "tavro/content/info.h"

namespace tavro::content::manager {
class WriteManager;
}

namespace tavro::object {

using velmora::Context;
using velmora::Error;
using velmora::Result;

// Thread-safe. A missing content fails with
// content::manager::kContentNotFound.
class ContentStore {
 public:
  virtual ~ContentStore() = default;

  // Whether the store compresses contents itself when given a compressor
  // (repositories with index version 2 or later).
  virtual bool SupportsContentCompression() const = 0;

  virtual Result<content::ID> WriteContent(const Context& ctx, const velmora::gather::Bytes& data,
                                           std::string_view prefix,
                                           compression::HeaderID compressor) = 0;
  // The plaintext into `out` (reset first).
  virtual Error GetContent(const Context& ctx, const content::ID& id,
                           velmora::gather::WriteBuffer* out) = 0;
  virtual Result<content::Info> ContentInfo(const Context& ctx, const content::ID& id) = 0;
  // Returns the identifiers found.
  virtual Result<std::vector<content::ID>> PrefetchContents(const Context& ctx,
                                                            const std::vector<content::ID>& ids,
                                                            std::string_view hint) = 0;
};

class WriteManagerStore final : public ContentStore {
 public:
  // `index_version` is the repository's (format mutable parameters). With
  // `read_deleted`, contents marked deleted are read too (garbage
  // collection walking what snapshots still name).
  WriteManagerStore(content::manager::WriteManager* manager, int index_version,
                    bool read_deleted = false)
      : manager_(manager), index_version_(index_version), read_deleted_(read_deleted) {}

  bool SupportsContentCompression() const override { return index_version_ >= 2; }
  Result<content::ID> WriteContent(const Context& ctx, const velmora::gather::Bytes& data,
                                   std::string_view prefix,
                                   compression::HeaderID compressor) override;
  Error GetContent(const Context& ctx, const content::ID& id,
                   velmora::gather::WriteBuffer* out) override;
  Result<content::Info> ContentInfo(const Context& ctx, const content::ID& id) override;
  Result<std::vector<content::ID>> PrefetchContents(const Context& ctx,
                                                    const std::vector<content::ID>& ids,
                                                    std::string_view hint) override;

 private:
  content::manager::WriteManager* const manager_;
  const int index_version_;
  const bool read_deleted_;
};

}  // namespace tavro::object
