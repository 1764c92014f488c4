/*
 * Starts the s3rver test server under node as a child process with a fresh temporary data folder.
 * It tries up to five free loopback ports and waits for the configured bucket to answer a listing.
 * The server is stopped with SIGTERM, then SIGKILL, and the folder is removed when the object is
 * destroyed.
 */
#include "testing/s3rver.h"

#include "testing/child_process.h"
#include "testing/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace velmora::testing {

namespace {

int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The argv pointers point into args, which outlive the child's exec.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return ForkChild([&] {
    // The child's stdin, stdout and stderr all go to /dev/null. If execvp returns, the exec
    // failed, and the child reports 127.
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::execvp(argv[0], argv.data());
    return 127;
  });
}

bool Exited(int pid) {
  int status = 0;
  // WNOHANG polls without blocking, and a child that has exited is reaped by the same call.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::unique_ptr<S3rver> S3rver::Start(const std::string& source_dir, std::string* why,
                                      const std::string& bucket) {
  namespace fs = std::filesystem;
  std::string script = source_dir + "/.npm/node_modules/s3rver/bin/s3rver.js";
  if (!fs::exists(script)) {
    *why = "s3rver is not installed (run scripts/setup.sh)";
    return nullptr;
  }
  auto s = std::unique_ptr<S3rver>(new S3rver());
  s->bucket_ = bucket;
  char pattern[] = "/tmp/s3rver-XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern in place.
  if (!::mkdtemp(pattern)) {
    *why = "cannot make the s3rver data folder";
    return nullptr;
  }
  s->dir_ = pattern;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port is free only when checked, so another process may take it before s3rver binds it;
    // the loop retries with a new port.
    int port = FreeLoopbackPort();
    s->pid_ = Spawn({"node", "--openssl-legacy-provider", script, "-d", s->dir_, "-a", "127.0.0.1",
                     "-p", std::to_string(port), "--configure-bucket", bucket, "--silent"});
    // A pid of zero or less means no child was started, so retrying is pointless.
    if (s->pid_ <= 0) break;
    s->port_ = port;
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(1, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each attempt allows 20 s, and ends early if the child has already exited.
    while (std::chrono::steady_clock::now() < deadline && !Exited(s->pid_)) {
      // The configured bucket answers a listing once the server is up.
      auto r = probe.Get("/" + bucket);
      if (r && r->status == 200) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    s->Stop();  // lost the port to someone else, or too slow: try again
  }
  *why = "s3rver did not start";
  // Returning null destroys s, whose destructor stops any child and removes the data folder.
  return nullptr;
}

S3rver::~S3rver() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void S3rver::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 50 polls of 100 ms give the server 5 s to exit after SIGTERM before it is killed.
  for (int i = 0; i < 50; ++i) {
    if (Exited(pid_)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace velmora::testing
