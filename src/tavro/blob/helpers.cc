/*
 * Builds bulk operations from single Storage calls. It collects listings into containers, runs
 * listings or deletions over several prefixes or identifiers through RunParallel, and writes a
 * blob while capturing its stored modification time. The parallel helpers keep only the first
 * error, guarded by a mutex.
 */
#include "tavro/blob/helpers.h"

#include <atomic>
#include <mutex>

#include "common/parallel.h"
#include "common/strings.h"

namespace tavro::blob {

using velmora::RunParallel;
using velmora::StrCat;

Result<std::vector<Metadata>> ListAllBlobs(const Context& ctx, Storage& lister,
                                           std::string_view prefix) {
  std::vector<Metadata> out;
  Error err = lister.ListBlobs(ctx, prefix, [&](const Metadata& m) {
    out.push_back(m);
    return Error();
  });
  if (err.failed()) return err.Wrap("error listing all blobs");
  return out;
}

Error IterateAllPrefixesInParallel(const Context& ctx, int parallelism, Storage& lister,
                                   const std::vector<std::string>& prefixes,
                                   const ListCallback& callback) {
  // A single prefix is listed on the calling thread without RunParallel, and its error is returned
  // as is, as in the parallel path.
  if (prefixes.size() == 1) return lister.ListBlobs(ctx, prefixes[0], callback);
  std::mutex mu;
  Error first;
  // This flag is never set, so a failing listing does not stop the others and every prefix is
  // listed.
  std::atomic<bool> never{false};
  RunParallel(parallelism, prefixes.size(), never, [&](size_t i) {
    Error err = lister.ListBlobs(ctx, prefixes[i], callback);
    if (err.failed()) {
      std::lock_guard<std::mutex> lock(mu);
      // Later errors are dropped; only the first to take the lock is returned.
      if (first.ok()) first = err;
    }
  });
  return first;
}

Error DeleteMultiple(const Context& ctx, Storage& storage, const std::vector<std::string>& ids,
                     int parallelism) {
  // Deletions run under a child context so that the first failure can cancel those already in
  // flight.
  auto [child, cancel] = ctx.WithCancel();
  std::mutex mu;
  Error first;
  std::atomic<bool> stop{false};
  RunParallel(parallelism, ids.size(), stop, [&, &child = child, &cancel = cancel](size_t i) {
    Error err = storage.DeleteBlob(child, ids[i]);
    if (err.failed()) {
      std::lock_guard<std::mutex> lock(mu);
      if (first.ok()) {
        first = err.Wrap(StrCat("deleting ", ids[i]));
        // stop is passed to RunParallel to end further deletions. Errors from the cancelled ones
        // arrive with first already set and are ignored.
        stop = true;
        cancel();
      }
    }
  });
  // Called again after all work ends, so the child context is cancelled on success too.
  cancel();
  if (first.failed()) return first.Wrap("error deleting blobs");
  return Error();
}

Result<Metadata> PutBlobAndGetMetadata(const Context& ctx, Storage& storage, std::string_view id,
                                       const velmora::gather::Bytes& data, PutOptions opts) {
  Time stored;
  opts.get_mod_time = &stored;
  RETURN_IF_ERROR(storage.PutBlob(ctx, id, data, opts));
  return Metadata{std::string(id), data.Length(), stored};
}

Result<std::map<std::string, Metadata>> ReadBlobMap(const Context& ctx, Storage& lister,
                                                    const DebugLog& log) {
  std::map<std::string, Metadata> out;
  if (log) log("Listing blobs...");
  Error err = lister.ListBlobs(ctx, "", [&](const Metadata& m) {
    // A repeated blob_id overwrites the earlier entry, so out.size() counts distinct identifiers.
    out[m.blob_id] = m;
    if (log && out.size() % 10000 == 0) log(StrCat("  ", out.size(), " blobs..."));
    return Error();
  });
  if (err.failed()) return err.Wrap("unable to list blobs");
  if (log) log(StrCat("Listed ", out.size(), " blobs."));
  return out;
}

}  // namespace tavro::blob
