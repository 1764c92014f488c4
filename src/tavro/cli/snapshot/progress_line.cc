/*
 * Turns byte counts into text, caps how many failed entries are spelled out, and keeps one
 * progress line on standard error, fed by an uploader through the upload::Progress callbacks.
 * Counters are atomics updated without a lock; mu_ guards the current path, the last draw time and
 * the drawn width, so Draw, Error and Finish don't write at the same time. Unforced draws within
 * 200 ms of the previous one are skipped, and Finish forces one more draw before ending the line.
 */
#include "tavro/cli/snapshot/progress_line.h"

#include <cstdio>
#include <utility>

#include "common/strings.h"

namespace tavro::cli {

// Divides by 1024 until the value is below 1024 or TiB is reached; bytes print whole, other units
// with one decimal: 1536 gives "1.5 KiB".
std::string SizeText(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

std::optional<std::string> FailureLines::Line(std::string_view what, std::string_view path,
                                              const velmora::Error& err) {
  // Failures past the limit are still counted, so Rest can report them.
  if (count_++ >= limit_) return std::nullopt;
  return velmora::StrCat(what, ": ", path, ": ", err.text(), "\n");
}

std::string FailureLines::Rest() const {
  const int64_t more = count_ - limit_;
  return more > 0 ? velmora::StrCat("... and ", more, " more\n") : "";
}

UploadProgressLine::UploadProgressLine(bool live, std::string source)
    : live_(live), source_(std::move(source)) {}

void UploadProgressLine::EstimatedDataSize(int64_t, int64_t bytes) { estimated_bytes_ = bytes; }

void UploadProgressLine::HashingFile(std::string_view path) {
  {
    std::lock_guard lock(mu_);
    current_ = std::string(path);
  }
  Draw(false);
}

void UploadProgressLine::HashedBytes(int64_t n) {
  hashed_ += n;
  Draw(false);
}

void UploadProgressLine::CachedFile(std::string_view, int64_t size) {
  cached_files_++;
  cached_bytes_ += size;
}

void UploadProgressLine::FinishedFile(std::string_view, const velmora::Error&) {
  files_++;
  Draw(false);
}

void UploadProgressLine::Error(std::string_view path, const velmora::Error& err, bool is_ignored) {
  errors_++;
  // The uploader names entries below the source; "." is the source itself.
  std::string full = source_;
  if (path != ".") full += (full.ends_with('/') ? "" : "/") + std::string(path);
  std::optional<std::string> line = failures_.Line(
      is_ignored ? "not backed up (error ignored by policy)" : "not backed up", full, err);
  if (!line) return;
  std::lock_guard lock(mu_);
  // Ends a drawn progress line first so the failure gets a line of its own; the zero width stops
  // the next Draw from padding over it.
  if (live_ && drawn_width_ > 0) std::fputc('\n', stderr);
  drawn_width_ = 0;
  std::fputs(line->c_str(), stderr);
}

void UploadProgressLine::Uploaded(int64_t n) { uploaded_ += n; }

void UploadProgressLine::Draw(bool force) {
  if (!live_) return;
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < std::chrono::milliseconds(200)) return;
  last_draw_ = now;
  double secs = std::chrono::duration<double>(now - start_).count();
  int64_t done = hashed_ + cached_bytes_;
  std::string line =
      velmora::StrCat(files_.load(), " files (", cached_files_.load(), " unchanged), read ",
                      SizeText(hashed_), ", stored ", SizeText(uploaded_), ", ",
                      SizeText(secs > 0 ? int64_t(hashed_ / secs) : 0), "/s");
  if (estimated_bytes_ > 0) {
    // Hashed plus cached bytes against the estimate, capped at 100: 3 MiB done of 4 MiB estimated
    // shows 75%.
    line += velmora::StrCat(", ", std::min<int64_t>(100, done * 100 / estimated_bytes_), "%");
  }
  if (errors_ > 0) line += velmora::StrCat(", ", errors_.load(), " errors");
  if (!current_.empty()) line += ", " + current_;
  if (line.size() > 110) line = line.substr(0, 107) + "...";
  // Padding to the previous width blanks what a longer earlier line left behind after the carriage
  // return.
  std::fprintf(stderr, "\r%-*s", static_cast<int>(drawn_width_), line.c_str());
  drawn_width_ = line.size();
  std::fflush(stderr);
}

void UploadProgressLine::Finish() {
  if (!live_) return;
  Draw(true);
  std::lock_guard lock(mu_);
  if (drawn_width_ > 0) std::fputc('\n', stderr);
  drawn_width_ = 0;
}

}  // namespace tavro::cli
