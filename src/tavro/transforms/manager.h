// The loaded format of an open repository together with the content
// transforms built from it. The format layer below cannot know the hash and
// encryption registries, so this is where they meet: every load or refresh of
// the format builds its Transforms, and a load whose transforms cannot
// be built or fail their trial encryption fails as a whole.
//
// Thread-safety: all methods may be called from many threads. The objects
// returned stay usable after a refresh replaced them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "tavro/blob/storage.h"
#include "tavro/format/manager.h"
#include "tavro/transforms/transforms.h"

namespace tavro::transforms {

using velmora::Context;

class Manager {
 public:
  // Loads the format as format::Manager::NewManager does (same arguments and
  // errors) and builds its transforms.
  static Result<std::unique_ptr<Manager>> NewManager(const Context& ctx, blob::StoragePtr storage,
                                                     std::string cache_directory,
                                                     std::chrono::nanoseconds valid_duration,
                                                     std::string password,
                                                     format::Clock clock = {});

  // The format records, keys and password change.
  format::Manager& Format() { return *format_; }

  // The transforms of the current format, refreshing it first when expired.
  Result<std::shared_ptr<const Transforms>> Current(const Context& ctx);
  // The content hash function of the current format.
  Result<std::shared_ptr<const hashing::HashFunction>> HashFunc(const Context& ctx);
  // The content encryptor of the current format, with error correction when
  // the format names it.
  Result<std::shared_ptr<const encryption::Encryptor>> Encryptor(const Context& ctx);

 private:
  explicit Manager(std::unique_ptr<format::Manager> format) : format_(std::move(format)) {}

  const std::unique_ptr<format::Manager> format_;
};

}  // namespace tavro::transforms
