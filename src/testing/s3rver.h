// Test support: the s3rver test server (installed by scripts/setup.sh under
// .npm/) on a free loopback port with a fresh data folder and one bucket,
// started without a shell and stopped (and its folder removed) on
// destruction. It also dies with the test process.
#pragma once

#include <memory>
#include <string>

namespace velmora::testing {

class S3rver {
 public:
  // The server's fixed credentials.
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Starts the server; null with `why` set when it cannot run here.
  static std::unique_ptr<S3rver> Start(const std::string& source_dir, std::string* why,
                                       const std::string& bucket = "test-bucket");
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& bucket() const { return bucket_; }

 private:
  S3rver() = default;
  void Stop();

  std::string bucket_, dir_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace velmora::testing
