// Helpers on top of the Storage interface.
#pragma once

#include <map>
#include <vector>

#include "tavro/blob/clock.h"
#include "tavro/blob/storage.h"

namespace tavro::blob {

// Collects a listing; a failure is wrapped "error listing all blobs".
Result<std::vector<Metadata>> ListAllBlobs(const Context& ctx, Storage& lister,
                                           std::string_view prefix);

// Lists several prefixes with at most `parallelism` (at least 1) listings at
// a time; `callback` must be safe for concurrent calls. The first error is
// returned after all listings have ended.
Error IterateAllPrefixesInParallel(const Context& ctx, int parallelism, Storage& lister,
                                   const std::vector<std::string>& prefixes,
                                   const ListCallback& callback);

// Deletes with at most `parallelism` deletions in flight; each failure is
// wrapped "deleting <id>"; the first one cancels the rest and is returned
// wrapped "error deleting blobs".
Error DeleteMultiple(const Context& ctx, Storage& storage, const std::vector<std::string>& ids,
                     int parallelism);

// Writes with GetModTime set and returns the blob's Metadata.
Result<Metadata> PutBlobAndGetMetadata(const Context& ctx, Storage& storage, std::string_view id,
                                       const velmora::gather::Bytes& data, PutOptions opts);

// Lists everything into a map, logging progress through `log` (may be
// empty); a failure is wrapped "unable to list blobs".
Result<std::map<std::string, Metadata>> ReadBlobMap(const Context& ctx, Storage& lister,
                                                    const DebugLog& log = {});

}  // namespace tavro::blob
