// The repository's diagnostic log: what maintenance did, line by line, kept
// in the repository itself so that support can read it later. Lines are
// held in memory and written as one blob per flush:
//
//   name     "_log_" + the first line's time (Unix nanoseconds, 16 hex
//            digits) + "_" + 8 random hex digits, so names sort by time
//   content  UTF-8 text, one "<RFC 3339 UTC time> <message>\n" per line,
//            sealed as sealed_blob.h describes with its own key purpose
//
// Log clean-up (tasks.h) deletes old ones by count, age and total size.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"

namespace tavro::repo {
class Repository;
class Writer;
}  // namespace tavro::repo

namespace tavro::maintenance {

inline constexpr std::string_view kDiagnosticLogPrefix = "_log_";

class DiagnosticLog {
 public:
  // A buffer above `flush_bytes` is written at the next Write.
  explicit DiagnosticLog(repo::Repository& repo, size_t flush_bytes = 4 << 20);
  ~DiagnosticLog();

  void Write(std::string_view message);
  // Writes the buffered lines as one blob; nothing when there are none.
  velmora::Error Flush(const velmora::Context& ctx);
  // The blob names written so far.
  std::vector<std::string> written() const;

  // The text of a stored log blob.
  static velmora::Result<std::string> Read(const velmora::Context& ctx, repo::Repository& repo,
                                           std::string_view blob_id);

 private:
  velmora::Error FlushLocked(const velmora::Context& ctx);

  repo::Repository& repo_;
  const size_t flush_bytes_;
  mutable std::mutex mu_;
  std::string buffer_;
  velmora::Time first_;
  std::vector<std::string> written_;
  velmora::Error last_error_;
};

// While alive, the maintenance diagnostics of `writer` also go to `log`.
class ScopedDiagnosticLog {
 public:
  ScopedDiagnosticLog(repo::Writer& writer, DiagnosticLog* log);
  ~ScopedDiagnosticLog();

 private:
  repo::Writer& writer_;
};

// Sends a maintenance diagnostic to the repository's engine log and, when
// one is enabled for `writer`, to its diagnostic log.
void Diagnostic(repo::Writer& writer, std::string_view message);

}  // namespace tavro::maintenance
