// Runs velmora-panel-emulator as a child process for tests: writes the
// configuration to a temporary file, starts the emulator on a free loopback
// port, and stops it (and removes the file) when destroyed. The child also
// dies with the test process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "testing/fault_proxy.h"

namespace velmora::testing {

class EmulatorProcess {
 public:
  // Starts the emulator with `config_json` as its configuration and waits
  // (at most 10 s) for its "listening on" line.
  static Result<std::unique_ptr<EmulatorProcess>> Start(std::string_view config_json);
  // The emulator's own exit status and standard error for a configuration
  // it should refuse (as (exit code, stderr text)); for testing bad files.
  static Result<std::pair<int, std::string>> RunExpectingFailure(std::string_view config_json);

  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string BaseUrl() const;

  // Sends a GET, POST, PUT or DELETE to the emulator (a test hook under
  // "/_emulator/" or anything else) and returns (status, body).
  Result<std::pair<int, std::string>> Send(std::string_view method, std::string_view path,
                                           std::string_view body = "") const;

  // What the panel makes of an S3 access key, for the fault proxy's key
  // gate: valid for a pair it handed out and has not revoked, suspended for
  // a pair it stopped, unknown otherwise (or when it does not answer).
  KeyVerdict JudgeKey(const std::string& access_key) const;

  // Stops the emulator (SIGTERM, then SIGKILL after 5 s) and waits for it.
  // Returns its exit status. Safe to call twice.
  int Stop();

  // Path of the emulator binary in the build tree.
  static std::string BinaryPath();

 private:
  EmulatorProcess() = default;
  int pid_ = -1;
  int port_ = 0;
  int exit_status_ = -1;
  std::string config_path_;
};

}  // namespace velmora::testing
