// Reading and writing a ConnectionInfo document ({"type": ..., "config": {...}})
// and the registry of back ends that turns one into a Storage.
//
// The registry is filled at start-up (each back end offers a Register...
// function) and read afterwards; it is safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/blob/storage.h"

namespace tavro::blob {

// How a back end is described to the registry.
struct BackendEntry {
  std::string type;
  // The default option record as JSON text.
  std::function<std::string()> default_config;
  // Builds a storage from an option record (JSON text). Must fail with a
  // wrapped "unable to unmarshal config" when the text does not parse.
  std::function<Result<StoragePtr>(const Context& ctx, std::string_view config, bool is_create)>
      create;
  // Returns the option record with sensitive fields blanked (for display
  // and logs). When absent the record is shown unchanged.
  std::function<std::string(std::string_view config)> redact;
};

// Adds or replaces a back end.
void RegisterBackend(BackendEntry entry);
// True when `type` is registered.
bool IsBackendRegistered(std::string_view type);

// Builds a storage from the registry; an unknown type fails with
// "unknown storage type: <type>".
Result<StoragePtr> NewStorage(const Context& ctx, std::string_view type, std::string_view config,
                              bool is_create);

// Parses a ConnectionInfo document. Errors: "error unmarshaling connection
// info JSON", "storage type '<type>' not registered", "unable to unmarshal
// config".
Result<ConnectionInfo> ParseConnectionInfo(std::string_view json);

// The JSON document of `info` (sensitive fields included: for the local
// configuration file only).
std::string ConnectionInfoToJson(const ConnectionInfo& info);

// The JSON document with sensitive fields blanked, for display and logs.
std::string ConnectionInfoForDisplay(const ConnectionInfo& info);

}  // namespace tavro::blob
