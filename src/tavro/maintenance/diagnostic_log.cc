/*
 * Buffers timestamped log lines in memory and, once the buffer grows past `flush_bytes` or on
 * Flush, seals the text and stores it as one blob named by the first buffered line's time plus a
 * random suffix. A process-wide registry maps each writer to at most one log. ScopedDiagnosticLog
 * adds and removes that mapping, and Diagnostic sends each message to the repository's log
 * callback and then to the mapped log. An error from a flush that Write starts is kept and
 * returned by the next Flush whose own flush succeeds.
 */
#include "tavro/maintenance/diagnostic_log.h"

#include <cstdio>
#include <map>

#include "common/random.h"
#include "common/strings.h"
#include "tavro/maintenance/sealed_blob.h"
#include "tavro/repo/repository.h"

namespace tavro::maintenance {

using velmora::Error;
using velmora::Result;

namespace {

constexpr std::string_view kKeyPurpose = "diagnostic log blobs";
constexpr std::string_view kAssociatedData = "diagnostics";

std::mutex registry_mu;
// Allocated once and never freed, so the map stays usable during static destruction; every access
// holds registry_mu.
std::map<const repo::Writer*, DiagnosticLog*>& Registry() {
  static auto* r = new std::map<const repo::Writer*, DiagnosticLog*>();
  return *r;
}

}  // namespace

DiagnosticLog::DiagnosticLog(repo::Repository& repo, size_t flush_bytes)
    : repo_(repo), flush_bytes_(flush_bytes) {}

DiagnosticLog::~DiagnosticLog() = default;

void DiagnosticLog::Write(std::string_view message) {
  std::lock_guard lock(mu_);
  const velmora::Time now = repo_.Now();
  // Set only when the buffer is empty, so it stays the time of the first line since the last
  // successful flush; a failed flush keeps both the buffer and this time.
  if (buffer_.empty()) first_ = now;
  buffer_ += velmora::StrCat(now.Rfc3339Utc(), " ", message, "\n");
  // Write cannot return an error, so the flush result is stored. On failure the buffer stays above
  // the limit, so the next Write tries the flush again.
  if (buffer_.size() > flush_bytes_) last_error_ = FlushLocked(velmora::Context::Background());
}

Error DiagnosticLog::Flush(const velmora::Context& ctx) {
  std::lock_guard lock(mu_);
  Error err = FlushLocked(ctx);
  // The flush's own error wins; only when it succeeds is the stored error returned, and it is
  // cleared.
  if (err.ok() && last_error_.failed()) err = std::exchange(last_error_, Error());
  return err;
}

Error DiagnosticLog::FlushLocked(const velmora::Context& ctx) {
  if (buffer_.empty()) return Error();
  ASSIGN_OR_RETURN(std::string suffix, velmora::RandomBytes(4));
  // 16 zero-padded hex digits plus the terminating NUL, so names sort by time: one second after
  // the epoch gives "000000003b9aca00".
  char stamp[17];
  std::snprintf(stamp, sizeof stamp, "%016llx",
                static_cast<unsigned long long>(first_.UnixNanos()));
  // 4 random bytes give 8 hex digits, so two logs whose first lines share a nanosecond get
  // different names.
  std::string id = velmora::StrCat(kDiagnosticLogPrefix, stamp, "_", velmora::HexEncode(suffix));
  ASSIGN_OR_RETURN(std::string sealed, Seal(ctx, repo_, kKeyPurpose, kAssociatedData, buffer_));
  RETURN_IF_ERROR_WRAP(
      repo_.BlobStorage().PutBlob(ctx, id, velmora::gather::Bytes::FromString(sealed), {}),
      "unable to write diagnostic log");
  // Cleared only after PutBlob succeeds, so a failed store loses no lines.
  buffer_.clear();
  written_.push_back(std::move(id));
  return Error();
}

std::vector<std::string> DiagnosticLog::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

Result<std::string> DiagnosticLog::Read(const velmora::Context& ctx, repo::Repository& repo,
                                        std::string_view blob_id) {
  velmora::gather::WriteBuffer buf;
  RETURN_IF_ERROR(repo.BlobStorage().GetBlob(ctx, blob_id, 0, -1, &buf));
  // Uses the same key purpose and associated data as the sealing step in FlushLocked; the whole
  // blob is read, from offset 0 with length -1.
  return Unseal(ctx, repo, kKeyPurpose, kAssociatedData, buf.ToString());
}

ScopedDiagnosticLog::ScopedDiagnosticLog(repo::Writer& writer, DiagnosticLog* log)
    : writer_(writer) {
  std::lock_guard lock(registry_mu);
  Registry()[&writer] = log;
}

ScopedDiagnosticLog::~ScopedDiagnosticLog() {
  std::lock_guard lock(registry_mu);
  Registry().erase(&writer_);
}

void Diagnostic(repo::Writer& writer, std::string_view message) {
  const auto& log = writer.repository().log();
  if (log) log(message);
  // Held across Write, which may flush to blob storage, so a ScopedDiagnosticLog destructor waits
  // until any write in progress ends.
  std::lock_guard lock(registry_mu);
  auto it = Registry().find(&writer);
  if (it != Registry().end() && it->second) it->second->Write(message);
}

}  // namespace tavro::maintenance
