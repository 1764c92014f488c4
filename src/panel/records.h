// Records read from the panel's replies. Missing keys and null values leave
// the zero value; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::panel {

struct User {
  std::string name;
  std::string email;
};

struct Device {
  int64_t id = 0;
  std::string name;
};

// Who signed in, and the device record the panel created or reused.
struct Identity {
  User user;
  Device device;
};

// Reply of login and of the second-factor step. With need_2fa the token and
// the identity are empty and `challenge` must be answered.
struct LoginResult : Identity {
  std::string token;
  bool need_2fa = false;
  std::string challenge;
};

// One File Backup service as the panel lists it.
struct Service {
  int64_t id = 0;
  std::string since;     // begins with a year-month-day date
  std::string key_mode;  // "managed": the panel escrows the repository password
  std::string name;
  std::string size;             // display text
  std::string status;           // "active" when usable
  std::optional<int64_t> used;  // bytes; none when the panel does not know
  int64_t quota = 0;            // bytes
  bool attached = false;
  std::string endpoint;  // with or without a scheme
  std::string region;
  std::string bucket;
  std::string prefix;
};

// Reply of attach: the service and this device's S3 key pair.
struct Attachment {
  Service service;
  std::string access_key;
  std::string secret_key;
};

// A release announcement.
struct Latest {
  std::string version;
  std::string notes;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::string sig;
};

// Reply of the escrow read; both empty when nothing is escrowed.
struct EscrowedKey {
  std::string mode;
  std::string password;
};

}  // namespace velmora::panel
