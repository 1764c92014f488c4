// APIError: a failure the panel reported in its envelope. As an Error its
// text is the panel's own message alone, so it reaches the user unchanged;
// IsAPIError() recognises it through any wrapping and AsAPIError() gives back
// status and code.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace velmora::panel {

struct APIError {
  int status = 0;    // HTTP status of the reply
  std::string code;  // the envelope's machine-readable "code"; "rate" for the built-in one
  std::string msg;   // the envelope's "error" text

  // The error value carrying this record: kPanelError with the status and
  // code as its payload.
  Error ToError() const;
};

// The record of the first APIError in the chain of `err` (through wrapping),
// or nothing when there is none.
std::optional<APIError> AsAPIError(const Error& err);

bool IsAPIError(const Error& err);

// The built-in error for a 429 reply whose body is not the envelope.
APIError RateLimitedError();

}  // namespace velmora::panel
