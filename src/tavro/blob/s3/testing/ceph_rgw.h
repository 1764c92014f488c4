// Test support: a throw-away Ceph cluster on loopback (one monitor, one
// in-memory OSD and the RADOS Gateway), the faithful S3 peer that checks
// signatures, Content-MD5, ranges, listing order, storage classes,
// versioning and object lock. Starts in about 5-15 s and is stopped and
// removed on destruction. For tests only. Not thread-safe for Call() on
// the same instance from many threads at once (the HTTP client is).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavro/blob/s3/http.h"
#include "tavro/blob/s3/options.h"

namespace tavro::blob::s3::testing {

class CephRgw {
 public:
  static constexpr const char* kAccessKey = "TAVROTESTACCESSKEY01";
  static constexpr const char* kSecretKey = "tavro/test+secret=key0123456789abcdefghij";
  // The extra storage class the gateway is configured with.
  static constexpr const char* kExtraStorageClass = "STANDARD_IA";

  // Starts the cluster; null and `why` set when Ceph is not installed or
  // cannot run here.
  static std::unique_ptr<CephRgw> Start(std::string* why);
  ~CephRgw();

  std::string endpoint() const;
  // Options for a bucket of this gateway (path style, no TLS).
  Options MakeOptions(const std::string& bucket, const std::string& prefix = "") const;

  // One signed request for what the back end does not do itself (creating
  // buckets, reading retention and headers). `path` is "/bucket[/key]",
  // not encoded. A transport failure is an error; any status is not.
  velmora::Error Call(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> query,
                      std::vector<std::pair<std::string, std::string>> headers,
                      const std::string& body, HttpResponse* resp);

  // Creates a bucket; `object_lock` also turns versioning on, `versioned`
  // turns it on without locking.
  velmora::Error CreateBucket(const std::string& name, bool object_lock = false,
                              bool versioned = false);

  // Runs the gateway's administration tool with `args` (fixed test text,
  // e.g. "user suspend --uid u1"); fails when it exits non-zero.
  velmora::Error Admin(const std::string& args);

 private:
  CephRgw() = default;
  void Stop();

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace tavro::blob::s3::testing
