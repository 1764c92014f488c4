// tavro repo connect|status|disconnect: the connection file of this client.
#include <cstdio>
#include <filesystem>

#include "common/strings.h"
#include "tavro/blob/connection_info.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/repo/repo_command.h"
#include "tavro/format/errors.h"
#include "tavro/repo/connect.h"
#include "tavro/repo/disconnect.h"

namespace tavro::cli {
namespace {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::StrCat;

// This system's cache sizes when none are given.
constexpr int64_t kDefaultCacheMiB = 2048;

Result<repo::ConnectOptions> ConnectOptionsOf(const ParsedArgs& args) {
  repo::ConnectOptions o;
  o.client.host_name = FlagValue(args, "host");
  o.client.user_name = FlagValue(args, "user");
  o.client.description = FlagValue(args, "description");
  o.client.read_only = FlagValue(args, "readonly") == "true";
  constexpr int64_t kMaxMiB = int64_t{1} << 30;  // a pebibyte; beyond that a typo
  ASSIGN_OR_RETURN(int64_t content, IntFlag(args, "cache-size", 0, kMaxMiB, kDefaultCacheMiB));
  ASSIGN_OR_RETURN(int64_t metadata, IntFlag(args, "metadata-cache-size", 1, kMaxMiB,
                                             std::max<int64_t>(content / 2, 1)));
  if (content > 0) {
    o.caching.cache_directory = FlagValue(args, "cache-dir");
    o.caching.content_cache_size_bytes = content << 20;
    o.caching.metadata_cache_size_bytes = metadata << 20;
  } else if (args.flags.count("cache-dir") || args.flags.count("metadata-cache-size")) {
    return Error::New(kBadUsage, "--cache-size 0 turns caching off: no cache flags with it");
  }
  return o;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// "2048 MiB", or the exact byte count when it is not a whole number of MiB.
std::string Size(int64_t bytes) {
  if (bytes % (1 << 20) == 0) return StrCat(bytes >> 20, " MiB");
  return StrCat(bytes, " bytes");
}

void Row(const char* label, const std::string& value) {
  std::printf("%-22s %s\n", label, value.c_str());
}

// The format part of the status.
Error PrintFormatSummary(const Context& ctx, repo::Repository& r) {
  format::Manager& f = r.FormatManager();
  ASSIGN_OR_RETURN(format::ContentFormat content, f.ContentFormat(ctx));
  ASSIGN_OR_RETURN(format::ObjectFormat object, f.ObjectFormat(ctx));
  ASSIGN_OR_RETURN(format::MutableParameters params, f.GetMutableParameters(ctx));
  Row("Unique ID:", velmora::HexEncode(r.UniqueID()));
  Row("Format version:", StrCat(params.version));
  Row("Hash:", content.hash);
  Row("Encryption:", content.encryption);
  Row("Error correction:",
      content.ecc.empty() ? "none"
                          : StrCat(content.ecc, " (", content.ecc_overhead_percent, "% overhead)"));
  Row("Splitter:", object.splitter);
  Row("Max pack size:", Size(params.max_pack_size));
  Row("Index version:", StrCat(params.index_version));
  Row("Epoch indexing:", params.epoch_parameters.enabled ? "enabled" : "disabled");
  return Error();
}

}  // namespace

int ConnectRepository(const Context& ctx, blob::StoragePtr storage, const ParsedArgs& args) {
  auto options = ConnectOptionsOf(args);
  if (options.failed()) return Report(options.error(), RepoUsage());
  const std::string file = ConfigFileOf(args);
  // Connecting again over a file would orphan its caches and secrets.
  if (Exists(file)) {
    return Fail("already connected: " + velmora::Quote(file) +
                " exists (\"tavro repo disconnect\" first, or another --config-file)");
  }
  auto password = GetPassword(kPasswordVariable, "Enter the repository password: ", false);
  if (password.failed()) return Fail(password.error().text());
  RegisterStorageBackends();
  const std::string name = storage->DisplayName();
  Error err = repo::Connect(ctx, file, std::move(storage), *password, *options);
  if (err.Is(format::kInvalidPassword)) return Fail(PlainPasswordError(err).text());
  if (err.failed()) return Fail(err.Wrap("unable to connect").text());
  std::printf("Connected to the repository in %s\nConnection file: %s\n", name.c_str(),
              file.c_str());
  return kExitOk;
}

int PrintStatus(const Context& ctx, const ParsedArgs& args) {
  auto r = OpenConnected(ctx, args);
  if (r.failed()) return Fail(r.error().text());
  repo::Repository& repo = **r;
  // The file once more, for what the open repository does not keep: the
  // storage record and the caching options as written.
  auto config = repo::LoadConfigFromFile(repo.config_file());
  if (config.failed()) return Fail(config.error().text());
  const repo::CacheSettings caches = repo::CacheSettingsOf(config->caching);
  const repo::ClientOptions& client = repo.client_options();

  Row("Connection file:", repo.config_file());
  Row("Description:", client.description);
  Row("Storage:", repo.BlobStorage().DisplayName());
  // Secrets blanked by the back end.
  Row("Storage connection:",
      config->storage ? blob::ConnectionInfoForDisplay(*config->storage) : "none");
  Error err = PrintFormatSummary(ctx, repo);
  if (err.failed()) return Fail(err.text());
  if (caches.directory.empty()) {
    Row("Cache directory:", "none (caching off)");
  } else {
    Row("Cache directory:", caches.directory);
    Row("Content cache size:", Size(caches.content_cache_size_bytes));
    Row("Metadata cache size:",
        Size(caches.metadata_cache_size_bytes > 0 ? caches.metadata_cache_size_bytes
                                                  : caches.content_cache_size_bytes));
  }
  Row("Host name:", client.host_name);
  Row("User name:", client.user_name);
  Row("Read-only:", client.read_only ? "yes" : "no");
  if (Error closed = repo.Close(ctx); closed.failed()) return Fail(closed.text());
  return kExitOk;
}

int DisconnectRepository(const Context& ctx, const ParsedArgs& args) {
  const std::string file = ConfigFileOf(args);
  if (Error err = CheckConnected(file); err.failed()) return Fail(err.text());
  RegisterStorageBackends();
  Error err = repo::Disconnect(ctx, file, [](std::string_view line) {
    std::fprintf(stderr, "tavro: %.*s\n", static_cast<int>(line.size()), line.data());
  });
  if (err.failed()) return Fail(err.Wrap("unable to disconnect").text());
  std::printf("Disconnected: removed %s\n", file.c_str());
  return kExitOk;
}

}  // namespace tavro::cli
