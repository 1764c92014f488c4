// The emulator's configuration file: accounts, services and the release it
// announces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::emulator {

struct AccountConfig {
  std::string email;  // as written; matched without regard to case
  std::string password;
  std::string name;
  std::optional<std::string> otp;  // present: a second factor is asked
  std::vector<std::string> recovery;
};

struct ServiceConfig {
  int64_t id = 0;
  std::string owner;  // an account's e-mail
  std::string name;
  std::string size;
  std::string status = "active";
  int64_t quota = 0;
  std::optional<int64_t> used;
  std::string since;
  std::string key_mode = "own";
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> escrow;
};

struct Config {
  std::vector<AccountConfig> accounts;
  std::vector<ServiceConfig> services;
  Json latest;  // null or a release record
};

// Reads and checks a configuration document. Errors name the offending key
// ("services[1].owner: ...") so a bad file is easy to fix.
Result<Config> ParseConfig(std::string_view text);

// Checks a release record ("version", "notes", "url", "sha256", "sig" texts,
// "size" an integer) or null; `where` prefixes error texts.
Error CheckLatest(const Json& latest, const std::string& where);

}  // namespace velmora::emulator
