/*
 * Prepares what commands on a connected repository need: finding the connection file, checking
 * that it exists, getting the password, registering storage back ends and opening the repository
 * with the environment's diagnostic switches. ReadEnvironment must run at start-up, as Main does,
 * because OpenConnected copies the switches it stored; before that they are defaults. Password and
 * keyring errors pass through PlainPasswordError, which rewrites them in plainer text before the
 * user sees them.
 */
#include "tavro/cli/connection.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/bytes_text.h"
#include "common/env.h"
#include "common/strings.h"
#include "platform/credentials.h"
#include "platform/folders.h"
#include "platform/terminal.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/s3/s3_storage.h"
#include "tavro/format/errors.h"
#include "tavro/repo/connect.h"

namespace tavro::cli {

using velmora::Error;
using velmora::Result;

std::string ConnectionUsage() {
  return "connection:\n"
         "  --config-file FILE   the connection file (default " +
         DefaultConfigFile() +
         ")\n"
         "The repository password is read from TAVRO_PASSWORD; when unset, it is asked on\n"
         "the terminal.\n";
}

std::string DefaultConfigFile() {
  return (std::filesystem::path(velmora::platform::UserConfigDir()) / "tavro" / "repository.config")
      .string();
}

std::string ConfigFileOf(const ParsedArgs& args) {
  auto it = args.flags.find(kConfigFileFlag);
  // An empty flag value counts as absent and falls back to the default file.
  return it == args.flags.end() || it->second.empty() ? DefaultConfigFile() : it->second;
}

Error CheckConnected(const std::string& file) {
  std::error_code ec;
  // If exists reports an error, for example no permission to look, it returns false and the user
  // is told they are not connected.
  if (std::filesystem::exists(file, ec)) return Error();
  return Error::New("not connected: there is no connection file " + velmora::Quote(file) +
                    " (see \"tavro repo connect\")");
}

Error PlainPasswordError(const Error& err) {
  // A new error of the bare kind drops every layer of context the wrong-password error picked up.
  if (err.Is(format::kInvalidPassword)) return Error::New(format::kInvalidPassword);
  namespace p = velmora::platform;
  const struct {
    const velmora::ErrorKind& kind;
    const char* text;
  } kKeyring[] = {
      {p::kCredentialStoreUnavailable,
       "no keyring service is running in this session (the connection keeps its storage "
       "secrets there)"},
      {p::kCredentialTimedOut, "the keyring did not answer in time (is it locked?)"},
      {p::kCredentialTooLong, "the secret is too long for the keyring"},
  };
  for (const auto& k : kKeyring) {
    if (!err.Is(k.kind)) continue;
    // The layers' own phrases stay; the platform's text is replaced.
    std::string text = err.text();
    // Example: for "opening storage: " followed by the kind's text, the prefix is kept and the
    // keyring phrase replaces the rest; if the kind's text is not found, only the phrase is left.
    const size_t at = text.find(k.kind.text);
    return Error::New(k.kind,
                      at == std::string::npos ? std::string(k.text) : text.substr(0, at) + k.text);
  }
  return err;
}

Result<std::string> GetPassword(const char* variable, const char* prompt, bool confirm) {
  // The variable wins even when it is set to an empty string, so an empty password needs no
  // terminal.
  if (const char* v = std::getenv(variable)) return std::string(v);
  ASSIGN_OR_RETURN(std::string first, velmora::platform::ReadSecretFromTerminal(prompt));
  if (confirm) {
    ASSIGN_OR_RETURN(std::string again,
                     velmora::platform::ReadSecretFromTerminal("Re-enter the password: "));
    if (again != first) return Error::New("passwords do not match");
  }
  return first;
}

void RegisterStorageBackends() {
  blob::s3::RegisterS3Backend();
  blob::filesystem::RegisterFilesystemBackend();
}

namespace {

repo::DiagnosticSwitches& Switches() {
  // A function-local static, so the switches exist with default values before ReadEnvironment
  // fills them.
  static repo::DiagnosticSwitches switches;
  return switches;
}

}  // namespace

void ReadEnvironment() {
  const velmora::Environment env = velmora::ProcessEnvironment();
  Switches() = repo::SwitchesFromEnvironment(env, [](std::string_view warning) {
    std::fprintf(stderr, "tavro: %.*s\n", static_cast<int>(warning.size()), warning.data());
  });
  velmora::SetBinaryByteUnits(velmora::EnvBoolOr(env, "TAVRO_BYTES_STRING_BASE_2", false));
}

const repo::DiagnosticSwitches& EnvironmentSwitches() { return Switches(); }

Result<std::unique_ptr<repo::Repository>> OpenConnected(const velmora::Context& ctx,
                                                        const ParsedArgs& args,
                                                        const repo::OpenOptions& options) {
  const std::string file = ConfigFileOf(args);
  RETURN_IF_ERROR(CheckConnected(file));
  ASSIGN_OR_RETURN(std::string password,
                   GetPassword(kPasswordVariable, "Enter the repository password: ", false));
  // Registered just before Open, which reads the connection file that names the storage back end.
  RegisterStorageBackends();
  repo::OpenOptions with_switches = options;
  // The caller's options are copied, and only their switches are replaced with the environment's.
  with_switches.switches = Switches();
  auto opened = repo::Open(ctx, file, password, with_switches);
  if (opened.failed()) return PlainPasswordError(opened.error());
  return opened;
}

}  // namespace tavro::cli
