/*
 * Wraps a format::Manager created with this package's Factory(), so every load or refresh of the
 * format also builds a Transforms, and a load whose transforms fail is a failed load. Current()
 * takes the format layer's ContentTransforms and downcasts it, and HashFunc() and Encryptor()
 * build on Current(). Those two hand out a pointer to one member of the current Transforms that
 * shares ownership of the whole object, so a refresh that installs new transforms does not
 * invalidate it.
 */
#include "tavro/transforms/manager.h"

namespace tavro::transforms {

Result<std::unique_ptr<Manager>> Manager::NewManager(const Context& ctx, blob::StoragePtr storage,
                                                     std::string cache_directory,
                                                     std::chrono::nanoseconds valid_duration,
                                                     std::string password, format::Clock clock) {
  ASSIGN_OR_RETURN(std::unique_ptr<format::Manager> format,
                   format::Manager::NewManager(ctx, std::move(storage), std::move(cache_directory),
                                               valid_duration, std::move(password),
                                               std::move(clock), Factory()));
  // The constructor is private, so plain new is used here in place of std::make_unique, which
  // could not reach it.
  return std::unique_ptr<Manager>(new Manager(std::move(format)));
}

Result<std::shared_ptr<const Transforms>> Manager::Current(const Context& ctx) {
  ASSIGN_OR_RETURN(std::shared_ptr<const format::ContentTransforms> t, format_->Transforms(ctx));
  // Only Factory builds the transforms of this manager.
  return std::static_pointer_cast<const Transforms>(std::move(t));
}

Result<std::shared_ptr<const hashing::HashFunction>> Manager::HashFunc(const Context& ctx) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Transforms> p, Current(ctx));
  const hashing::HashFunction* hash = &p->HashFunc();
  // Aliasing constructor: the result points at the hash function but owns the whole Transforms,
  // keeping it alive as long as the caller holds the pointer. Encryptor() below does the same for
  // the encryptor.
  return std::shared_ptr<const hashing::HashFunction>(std::move(p), hash);
}

Result<std::shared_ptr<const encryption::Encryptor>> Manager::Encryptor(const Context& ctx) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Transforms> p, Current(ctx));
  const encryption::Encryptor* encryptor = &p->Encryptor();
  return std::shared_ptr<const encryption::Encryptor>(std::move(p), encryptor);
}

}  // namespace tavro::transforms
