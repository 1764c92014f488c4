// Reading the panel's reply bodies into records. Strict about types the way
// the panel's contract is: a present key of the wrong type is an error
// (kBadReply naming the key); a missing key or null leaves the zero value;
// unknown keys are ignored. Internal to the panel client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"
#include "common/result.h"
#include "panel/records.h"

namespace velmora::panel {

// The members every reply carries.
struct Envelope {
  bool ok = false;
  std::string error;
  std::string code;
};

// Fails (with an error of no particular kind) when `body` is not a JSON
// object or its envelope members have the wrong type; the caller maps that
// to the unexpected-reply error.
Result<Envelope> DecodeEnvelope(const Json& doc);

Result<LoginResult> DecodeLoginResult(const Json& doc);
Result<std::vector<Service>> DecodeServices(const Json& doc);
Result<Attachment> DecodeAttachment(const Json& doc);
Result<EscrowedKey> DecodeEscrowedKey(const Json& doc);
// The "latest" member; none when absent or null.
Result<std::optional<Latest>> DecodeLatest(const Json& doc);

}  // namespace velmora::panel
