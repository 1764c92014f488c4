/*
 * Turns a service's Target into an S3 blob storage. NormalizeEndpoint splits the endpoint as given
 * into a bare host and a TLS flag. Storage and ProbeStorage both go through one private builder;
 * they differ only in whether a repository may be created and whether the bucket's storage
 * configuration is read.
 */
#include "adapter/storage.h"

#include "common/strings.h"
#include "tavro/blob/s3/s3_storage.h"

namespace velmora::adapter {

Endpoint NormalizeEndpoint(std::string_view given) {
  std::string_view host = given;
  if (StartsWith(host, "https://")) host.remove_prefix(8);
  if (StartsWith(host, "http://")) host.remove_prefix(7);
  if (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return Endpoint{std::string(host), !StartsWith(given, "http://")};
}

namespace {

Result<tavro::blob::StoragePtr> S3(const Context& ctx, const Target& target, bool create,
                                   bool probe) {
  Endpoint endpoint = NormalizeEndpoint(target.endpoint);
  tavro::blob::s3::Options o;
  o.bucket_name = target.bucket;
  o.prefix = target.prefix;
  o.endpoint = endpoint.host;
  o.do_not_use_tls = !endpoint.tls;
  o.access_key_id = target.access_key;
  o.secret_access_key = target.secret_key;
  o.region = target.region;
  o.read_storage_config = !probe;
  auto storage = tavro::blob::s3::New(ctx, std::move(o), create);
  if (storage.failed()) return storage.error().Wrap("depoya bağlanılamadı");
  return *storage;
}

}  // namespace

Result<tavro::blob::StoragePtr> Storage(const Context& ctx, const Target& target, bool create) {
  return S3(ctx, target, create, false);
}

Result<tavro::blob::StoragePtr> ProbeStorage(const Context& ctx, const Target& target) {
  return S3(ctx, target, false, true);
}

}  // namespace velmora::adapter
