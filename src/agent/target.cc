/*
 * Builds the adapter's target from a stored service; only the secret key comes from the secret
 * store, looked up by "s3" and the service id.
 */
#include "agent/target.h"

#include "store/store.h"

namespace velmora::agent {

adapter::Target TargetOf(const store::Service& s) {
  adapter::Target t;
  t.service_id = s.id;
  t.endpoint = s.endpoint;
  t.region = s.region;
  t.bucket = s.bucket;
  t.prefix = s.prefix;
  t.access_key = s.access_key;
  t.secret_key = store::GetSecret("s3", s.id);
  t.hostname = s.host;
  t.username = s.user;
  return t;
}

}  // namespace velmora::agent
