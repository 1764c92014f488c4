// tavro repo connect|status|disconnect: the connection file of this client.
#include <cstdio>
#include <filesystem>

#include "common/json.h"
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

// Turns the connect flags into options without touching storage, so CheckConnectFlags can run the
// same checks before the storage opens. --readonly counts only when its value is exactly "true".
Result<repo::ConnectOptions> ConnectOptionsOf(const ParsedArgs& args) {
  repo::ConnectOptions o;
  o.client.host_name = FlagValue(args, "host");
  o.client.user_name = FlagValue(args, "user");
  o.client.description = FlagValue(args, "description");
  o.client.read_only = FlagValue(args, "readonly") == "true";
  // 2^30 MiB is 2^50 bytes once shifted by 20, well inside int64_t.
  constexpr int64_t kMaxMiB = int64_t{1} << 30;  // a pebibyte; beyond that a typo
  ASSIGN_OR_RETURN(int64_t content, IntFlag(args, "cache-size", 0, kMaxMiB, kDefaultCacheMiB));
  // The metadata cache defaults to half the content cache, at least 1 MiB. The 2048 default gives
  // 1024; --cache-size 1 gives max(0, 1) = 1. With --cache-size 0 the default is still 1, so the
  // range check passes.
  ASSIGN_OR_RETURN(int64_t metadata, IntFlag(args, "metadata-cache-size", 1, kMaxMiB,
                                             std::max<int64_t>(content / 2, 1)));
  if (content > 0) {
    o.caching.cache_directory = FlagValue(args, "cache-dir");
    // Sizes are taken in MiB and stored in bytes: 2048 << 20 is 2147483648.
    o.caching.content_cache_size_bytes = content << 20;
    o.caching.metadata_cache_size_bytes = metadata << 20;
  } else if (args.flags.count("cache-dir") || args.flags.count("metadata-cache-size")) {
    return Error::New(kBadUsage, "--cache-size 0 turns caching off: no cache flags with it");
  }
  return o;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a permission or I/O failure into false instead of an exception.
  return std::filesystem::exists(path, ec);
}

// "2048 MiB", or the exact byte count when it is not a whole number of MiB.
std::string Size(int64_t bytes) {
  // 2147483648 gives "2048 MiB"; 1000 gives "1000 bytes".
  if (bytes % (1 << 20) == 0) return StrCat(bytes >> 20, " MiB");
  return StrCat(bytes, " bytes");
}

// The status, one labelled row a line, or with --json one object of the
// same values as text, by key.
class StatusRows {
 public:
  explicit StatusRows(bool json) : json_(json) {}
  // Text rows print at once, with the label padded to 22 columns. JSON rows only accumulate until
  // Finish, so a failure midway prints no partial object.
  void Row(const char* label, const char* key, const std::string& value) {
    if (json_) {
      out_[key] = value;
    } else {
      std::printf("%-22s %s\n", label, value.c_str());
    }
  }
  void Finish() {
    if (json_) std::printf("%s\n", velmora::DumpJson(out_, 2).c_str());
  }

 private:
  const bool json_;
  velmora::Json out_ = velmora::Json::object();
};

// The format part of the status.
Error PrintFormatSummary(const Context& ctx, repo::Repository& r, StatusRows& rows) {
  format::Manager& f = r.FormatManager();
  // All three reads come before any row, so a failed read adds nothing from this summary.
  ASSIGN_OR_RETURN(format::ContentFormat content, f.ContentFormat(ctx));
  ASSIGN_OR_RETURN(format::ObjectFormat object, f.ObjectFormat(ctx));
  ASSIGN_OR_RETURN(format::MutableParameters params, f.GetMutableParameters(ctx));
  // The unique ID is shown in hex here, unlike the Base64 of "repo format".
  rows.Row("Unique ID:", "uniqueID", velmora::HexEncode(r.UniqueID()));
  rows.Row("Format version:", "formatVersion", StrCat(params.version));
  rows.Row("Hash:", "hash", content.hash);
  rows.Row("Encryption:", "encryption", content.encryption);
  rows.Row("Error correction:", "errorCorrection",
           content.ecc.empty()
               ? "none"
               : StrCat(content.ecc, " (", content.ecc_overhead_percent, "% overhead)"));
  rows.Row("Splitter:", "splitter", object.splitter);
  rows.Row("Max pack size:", "maxPackSize", Size(params.max_pack_size));
  rows.Row("Index version:", "indexVersion", StrCat(params.index_version));
  rows.Row("Epoch indexing:", "epochIndexing",
           params.epoch_parameters.enabled ? "enabled" : "disabled");
  return Error();
}

}  // namespace

Error CheckConnectFlags(const ParsedArgs& args) { return ConnectOptionsOf(args).error(); }

int ConnectRepository(const Context& ctx, blob::StoragePtr storage, const ParsedArgs& args) {
  auto options = ConnectOptionsOf(args);
  // Flag errors are reported with the repo usage text. They are found before the password is asked
  // for.
  if (options.failed()) return Report(options.error(), RepoUsage());
  const std::string file = ConfigFileOf(args);
  // Connecting again over a file would orphan its caches and secrets.
  if (Exists(file)) {
    return Fail("already connected: " + velmora::Quote(file) +
                " exists (\"tavro repo disconnect\" first, or another --config-file)");
  }
  // The password is asked for only after the file check, so a refused reconnect never prompts.
  auto password = GetPassword(kPasswordVariable, "Enter the repository password: ", false);
  if (password.failed()) return Fail(password.error().text());
  RegisterStorageBackends();
  // The display name is taken before the storage is moved into Connect.
  const std::string name = storage->DisplayName();
  Error err = repo::Connect(ctx, file, std::move(storage), *password, *options);
  // A wrong password is reported on its own; any other failure gets the "unable to connect"
  // context.
  if (err.Is(format::kInvalidPassword)) return Fail(PlainPasswordError(err).text());
  if (err.failed()) return Fail(PlainPasswordError(err.Wrap("unable to connect")).text());
  std::printf("Connected to the repository in %s\nConnection file: %s\n", name.c_str(),
              file.c_str());
  return kExitOk;
}

int PrintStatus(const Context& ctx, const ParsedArgs& args) {
  StatusRows rows(args.flags.count("json") > 0);
  auto r = OpenConnected(ctx, args);
  if (r.failed()) return Fail(PlainPasswordError(r.error()).text());
  repo::Repository& repo = **r;
  // The file once more, for what the open repository does not keep: the
  // storage record and the caching options as written.
  auto config = repo::LoadConfigFromFile(repo.config_file());
  if (config.failed()) return Fail(config.error().text());
  const repo::CacheSettings caches = repo::CacheSettingsOf(config->caching);
  const repo::ClientOptions& client = repo.client_options();

  rows.Row("Connection file:", "connectionFile", repo.config_file());
  rows.Row("Description:", "description", client.description);
  rows.Row("Storage:", "storage", repo.BlobStorage().DisplayName());
  // Secrets blanked by the back end.
  rows.Row("Storage connection:", "storageConnection",
           config->storage ? blob::ConnectionInfoForDisplay(*config->storage) : "none");
  Error err = PrintFormatSummary(ctx, repo, rows);
  if (err.failed()) return Fail(err.text());
  if (caches.directory.empty()) {
    rows.Row("Cache directory:", "cacheDirectory", "none (caching off)");
  } else {
    rows.Row("Cache directory:", "cacheDirectory", caches.directory);
    rows.Row("Content cache size:", "contentCacheSize", Size(caches.content_cache_size_bytes));
    // A metadata cache size of 0 is shown as the content cache size.
    rows.Row("Metadata cache size:", "metadataCacheSize",
             Size(caches.metadata_cache_size_bytes > 0 ? caches.metadata_cache_size_bytes
                                                       : caches.content_cache_size_bytes));
  }
  rows.Row("Host name:", "hostName", client.host_name);
  rows.Row("User name:", "userName", client.user_name);
  rows.Row("Read-only:", "readOnly", client.read_only ? "yes" : "no");
  // Closing before Finish means a close failure leaves the JSON object unprinted.
  if (Error closed = repo.Close(ctx); closed.failed()) return Fail(closed.text());
  rows.Finish();
  return kExitOk;
}

int DisconnectRepository(const Context& ctx, const ParsedArgs& args) {
  const std::string file = ConfigFileOf(args);
  // A missing connection is reported before the storage back ends are registered.
  if (Error err = CheckConnected(file); err.failed()) return Fail(err.text());
  RegisterStorageBackends();
  Error err = repo::Disconnect(ctx, file, [](std::string_view line) {
    // %.*s with the length because a string_view need not end in a null byte; each reported line
    // gets the "tavro: " prefix on stderr.
    std::fprintf(stderr, "tavro: %.*s\n", static_cast<int>(line.size()), line.data());
  });
  if (err.failed()) return Fail(err.Wrap("unable to disconnect").text());
  std::printf("Disconnected: removed %s\n", file.c_str());
  return kExitOk;
}

}  // namespace tavro::cli
