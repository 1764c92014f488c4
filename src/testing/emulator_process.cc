/*
 * Runs the panel emulator binary as a child process for tests. It writes the JSON config to a
 * temporary file, then forks and execs the binary listening on a loopback port that the OS picks,
 * and reads the first stdout line to learn the port. Send issues HTTP requests to that port, and
 * JudgeKey reads the emulator's key list. Stop and the destructor end the child with SIGTERM, then
 * SIGKILL after 5 seconds, and the destructor also removes the config file. RunExpectingFailure
 * starts it with a config meant to be refused and returns the exit code and stderr text.
 */
#include "testing/emulator_process.h"

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "testing/child_process.h"

namespace velmora::testing {

namespace {

Result<std::string> WriteTempConfig(std::string_view text) {
  // mkstemp replaces the trailing X's in place, so `path` then holds the created file's name.
  char path[] = "/tmp/velmora-panel-emulator-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Error::New(StrCat("mkstemp: ", std::strerror(errno)));
  size_t done = 0;
  // Loops because write may store fewer bytes than asked. On failure the file is removed, so no
  // temporary file is left behind.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(path);
      return Error::New("cannot write the emulator configuration");
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return std::string(path);
}

// Starts the emulator with stdout (and optionally stderr) on pipes.
Result<int> Spawn(const std::string& config_path, int out_fd[2], int err_fd[2]) {
  if (pipe(out_fd) != 0) return Error::New("pipe failed");
  if (err_fd && pipe(err_fd) != 0) return Error::New("pipe failed");
  const std::string binary = EmulatorProcess::BinaryPath();
  // The child points stdout (and stderr) at the pipes and closes every pipe end. It returns 127
  // only if execl fails, since a successful exec never returns.
  pid_t pid = ForkChild([&] {
    dup2(out_fd[1], 1);
    close(out_fd[0]);
    close(out_fd[1]);
    if (err_fd) {
      dup2(err_fd[1], 2);
      close(err_fd[0]);
      close(err_fd[1]);
    }
    execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--config",
          config_path.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  if (pid < 0) return Error::New("fork failed");
  // The parent closes its write ends, so reads see end of file once the child closes its output.
  close(out_fd[1]);
  if (err_fd) close(err_fd[1]);
  return static_cast<int>(pid);
}

// Reads from `fd` until end of file or, when `line_only`, the first newline;
// waits at most `limit` overall.
std::string ReadFrom(int fd, bool line_only, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The poll timeout is the time left, so the whole read never waits longer than `limit`.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    // Reads one byte at a time when only a line is wanted, so nothing past the newline is taken
    // from the pipe.
    ssize_t n = read(fd, buf, line_only ? 1 : sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (line_only && out.back() == '\n') break;
  }
  return out;
}

int WaitExit(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal gets 128 plus the signal number, as shells report it.
  return 128 + WTERMSIG(status);
}

}  // namespace

std::string EmulatorProcess::BinaryPath() {
  // A non-empty environment variable overrides the binary path fixed at build time.
  if (const char* env = getenv("VELMORA_PANEL_EMULATOR"); env && *env) return env;
  return VELMORA_PANEL_EMULATOR;
}

Result<std::unique_ptr<EmulatorProcess>> EmulatorProcess::Start(std::string_view config_json) {
  std::unique_ptr<EmulatorProcess> proc(new EmulatorProcess());
  ASSIGN_OR_RETURN(proc->config_path_, WriteTempConfig(config_json));
  int out[2];
  ASSIGN_OR_RETURN(proc->pid_, Spawn(proc->config_path_, out, nullptr));
  // 0 as the port lets the OS choose one; the binary announces its choice on the first stdout
  // line.
  std::string line = ReadFrom(out[0], true, std::chrono::seconds(10));
  close(out[0]);  // later output (none is expected) goes nowhere
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (!StartsWith(line, kPrefix)) {
    return Error::New(StrCat("the panel emulator did not start (first line: ", Quote(line), ")"));
  }
  proc->port_ = std::atoi(line.c_str() + kPrefix.size());
  if (proc->port_ <= 0) return Error::New(StrCat("bad emulator line ", Quote(line)));
  return proc;
}

Result<std::pair<int, std::string>> EmulatorProcess::RunExpectingFailure(
    std::string_view config_json) {
  ASSIGN_OR_RETURN(std::string path, WriteTempConfig(config_json));
  int out[2];
  int err[2];
  Result<int> pid = Spawn(path, out, err);
  if (pid.failed()) {
    unlink(path.c_str());
    return pid.error();
  }
  // stderr is read until the child closes it or 10 seconds pass. stdout is then checked briefly to
  // see whether the emulator started after all.
  std::string text = ReadFrom(err[0], false, std::chrono::seconds(10));
  std::string stdout_text = ReadFrom(out[0], true, std::chrono::milliseconds(100));
  close(out[0]);
  close(err[0]);
  if (!stdout_text.empty()) {
    kill(*pid, SIGKILL);  // it started after all
  }
  int code = WaitExit(*pid);
  unlink(path.c_str());
  return std::make_pair(code, text);
}

EmulatorProcess::~EmulatorProcess() {
  Stop();
  if (!config_path_.empty()) unlink(config_path_.c_str());
}

int EmulatorProcess::Stop() {
  // Once stopped, `pid_` is -1, so later calls return the saved status without signalling
  // anything.
  if (pid_ <= 0) return exit_status_;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (true) {
    // Polls without blocking every 10 ms for up to 5 seconds, then forces the end with SIGKILL.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return exit_status_;
}

std::string EmulatorProcess::BaseUrl() const { return StrCat("http://127.0.0.1:", port_); }

Result<std::pair<int, std::string>> EmulatorProcess::Send(std::string_view method,
                                                          std::string_view path,
                                                          std::string_view body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  std::string p(path);
  std::string b(body);
  // Any method other than GET, PUT or DELETE is sent as a POST.
  httplib::Result res = method == "GET"      ? client.Get(p.c_str())
                        : method == "PUT"    ? client.Put(p.c_str(), b, "application/json")
                        : method == "DELETE" ? client.Delete(p.c_str())
                                             : client.Post(p.c_str(), b, "application/json");
  if (!res) return Error::New(StrCat("emulator request failed: ", httplib::to_string(res.error())));
  return std::make_pair(res->status, res->body);
}

KeyVerdict EmulatorProcess::JudgeKey(const std::string& access_key) const {
  auto listed = Send("GET", "/_emulator/keys");
  if (listed.failed()) return KeyVerdict::kUnknown;
  auto parsed = ParseJson(listed->second);
  // An unreachable emulator or an unreadable list gives kUnknown, the same answer as for a key
  // that is not listed.
  if (parsed.failed() || !parsed->contains("keys")) return KeyVerdict::kUnknown;
  const Json keys = (*parsed)["keys"];
  for (const Json& k : keys) {
    if (k.value("access_key", "") != access_key) continue;
    // The first listed match decides; any state other than "active" counts as suspended.
    return k.value("state", "") == "active" ? KeyVerdict::kValid : KeyVerdict::kSuspended;
  }
  return KeyVerdict::kUnknown;
}

}  // namespace velmora::testing
