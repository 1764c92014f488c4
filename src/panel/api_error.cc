/*
 * Converts failures the panel reported to and from the shared Error type. ToError stores the
 * status and code as the payload of a kPanelError error. AsAPIError walks the cause chain and
 * rebuilds the record from the first such error it finds.
 */
#include "panel/api_error.h"

#include "panel/errors.h"

namespace velmora::panel {

Error APIError::ToError() const {
  ErrorPayload payload;
  payload.status = status;
  payload.code = code;
  return Error::New(kPanelError, msg).WithPayload(payload);
}

std::optional<APIError> AsAPIError(const Error& err) {
  for (Error e = err; e.failed(); e = e.cause()) {
    if (e.kind() != &kPanelError) continue;
    ErrorPayload p = e.Payload();
    // A payload without a status or code reads back as status 0 and an empty code.
    return APIError{p.status.value_or(0), p.code.value_or(""), e.text()};
  }
  return std::nullopt;
}

bool IsAPIError(const Error& err) { return err.Is(kPanelError); }

APIError RateLimitedError() {
  return APIError{429, "rate",
                  "Çok fazla istek gönderildi, lütfen birkaç dakika sonra tekrar deneyin."};
}

Error ErrSessionInvalid() { return Error::New(kSessionInvalid); }

}  // namespace velmora::panel
