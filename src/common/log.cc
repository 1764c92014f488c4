/*
 * Writes timestamped lines to an owned stdio file, and opens log files with rotation by size and
 * owner-only permissions.
 */
#include "common/log.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/time.h"

namespace velmora {

Logger::Logger(std::FILE* file) : file_(file) {}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::Log(std::string_view message) {
  if (!file_) return;
  auto c = Time::Now().ToLocalCivil();
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day,
                c.hour, c.minute, c.second);
  std::string line = prefix;
  line.append(message);
  // line is never empty here because of the prefix; a message that already ends in a newline gets
  // no second one.
  if (line.back() != '\n') line += '\n';
  // Only the write and flush are under the lock, so lines from different threads of one logger
  // never interleave.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushing each line keeps the file complete up to the last message if the process ends.
  std::fflush(file_);
}

std::shared_ptr<Logger> OpenLogFile(const std::string& path, int64_t rotate_over) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // file_size fails when the file does not exist; ec is then set and no rotation is tried.
  if (!ec && static_cast<int64_t>(size) > rotate_over) {
    std::filesystem::rename(path, path + ".1", ec);  // a failed rotation only costs size
  }
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f) {
    // Owner-only: the log names services and folders.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ec);
  }
  // A null f still yields a logger, one that discards every message.
  return std::make_shared<Logger>(f);
}

}  // namespace velmora
