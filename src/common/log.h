// The agent's log: one line per message, prefixed with the local date and
// time ("2026/01/31 14:05:09 "). Safe from many threads. A logger without a
// file discards every message.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

class Logger {
 public:
  Logger() = default;  // discards
  // Takes ownership of `file` (may be null).
  explicit Logger(std::FILE* file);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view message);

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

// Opens `path` for appending with owner-only permissions. Before opening, a
// file over `rotate_over` bytes is renamed to path + ".1" (a failed rename is
// ignored). When the file cannot be opened the logger discards messages.
std::shared_ptr<Logger> OpenLogFile(const std::string& path, int64_t rotate_over);

}  // namespace velmora
