/*
 * Rejects the one option pair it checks: permissive cache loading on a connection that is allowed
 * to write.
 */
#include "tavro/repo/permissive_cache.h"

namespace tavro::repo {

velmora::Error CheckPermissiveCacheLoading(bool permissive_cache_loading, bool read_only) {
  if (permissive_cache_loading && !read_only) {
    return velmora::Error::New("cannot write to repo connection with permissive cache loading");
  }
  return velmora::Error();
}

}  // namespace tavro::repo
