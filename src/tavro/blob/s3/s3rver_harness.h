// Test support: runs the s3rver test server (installed by scripts/setup.sh
// under .npm/) on a free loopback port with a fresh data folder and one
// bucket, and stops it on destruction. Header-only; for tests and
// benchmarks, never for product code.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tavro/blob/s3/s3_storage.h"

namespace tavro::blob::s3::testing {

// Start is the only way to get an instance, since the constructor is private.
class S3rver {
 public:
  // Starts the server; returns null and sets `why` when it cannot run here.
  static std::unique_ptr<S3rver> Start(const std::string& source_dir, std::string* why,
                                       const std::string& bucket = "test-bucket") {
    namespace fs = std::filesystem;
    // A missing script ends Start with `why` set, before any folder is created or process started.
    std::string script = source_dir + "/.npm/node_modules/s3rver/bin/s3rver.js";
    if (!fs::exists(script)) {
      *why = "s3rver is not installed (run scripts/setup.sh)";
      return nullptr;
    }
    std::random_device rd;
    auto s = std::unique_ptr<S3rver>(new S3rver());
    s->bucket_ = bucket;
    // Two random numbers in the name keep harnesses that run at once from sharing a data folder.
    s->dir_ =
        (fs::temp_directory_path() / ("s3rver-" + std::to_string(rd()) + std::to_string(rd())))
            .string();
    fs::create_directories(s->dir_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Up to five tries, each on a port in [20000, 59999].
      int port = 20000 + static_cast<int>(rd() % 40000);
      // A port that already answers HTTP is taken by something else and is skipped.
      if (s->Answers(port)) continue;  // taken
      // The trailing "& echo $!" backgrounds node and prints the child's PID, which is read back
      // through the pipe.
      std::string cmd = "node --openssl-legacy-provider '" + script + "' -d '" + s->dir_ +
                        "' -a 127.0.0.1 -p " + std::to_string(port) + " --configure-bucket '" +
                        bucket + "' --silent </dev/null >/dev/null 2>&1 & echo $!";
      FILE* p = popen(cmd.c_str(), "r");
      if (p == nullptr) break;
      long pid = 0;
      // Output that does not parse leaves pid 0, and the loop moves on to the next try.
      if (std::fscanf(p, "%ld", &pid) != 1) pid = 0;
      pclose(p);
      if (pid <= 0) continue;
      s->pid_ = pid;
      s->port_ = port;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        // Polls every 100 ms for up to 20 s; on timeout the process is killed and another port is
        // tried with the same data folder.
        if (s->Ready()) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      s->Stop();
    }
    *why = "s3rver did not start";
    return nullptr;
  }

  ~S3rver() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& bucket() const { return bucket_; }

  Options MakeOptions(const std::string& prefix = "") const {
    Options o;
    o.BucketName = bucket_;
    o.Endpoint = endpoint();
    o.Prefix = prefix;
    o.DoNotUseTLS = true;
    o.AccessKeyID = "S3RVER";
    o.SecretAccessKey = "S3RVER";
    o.Region = "us-east-1";
    return o;
  }

 private:
  S3rver() = default;

  bool Answers(int port) {
    // True when an HTTP exchange with the port completes.
    HttpClient http(HttpOptions{});
    HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, nullptr, nullptr};
    HttpResponse resp;
    return http.Do(velmora::Context::Background(), req, &resp).ok();
  }

  bool Ready() {
    // Ready only once the server answers a signed listing of the configured bucket; the callback
    // accepts every entry.
    auto s = S3Storage::NewUnwrapped(velmora::Context::Background(), MakeOptions());
    if (s.failed()) return false;
    return (*s)
        ->ListBlobs(velmora::Context::Background(), "",
                    [](const Metadata&) { return velmora::Error(); })
        .ok();
  }

  void Stop() {
    if (pid_ > 0) {
      std::string cmd = "kill " + std::to_string(pid_) + " 2>/dev/null";
      // Sends the default SIGTERM and ignores the result; clearing pid_ keeps a second Stop (from
      // a retry, then the destructor) from signalling again.
      int rc = std::system(cmd.c_str());
      (void)rc;
      pid_ = 0;
    }
  }

  std::string bucket_, dir_;
  long pid_ = 0;
  int port_ = 0;
};

}  // namespace tavro::blob::s3::testing
