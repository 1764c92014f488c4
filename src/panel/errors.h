// Identities of the panel client's failures. Callers test them with
// err.Is(...) through any wrapping.
#pragma once

#include "common/error.h"

namespace velmora::panel {

// The panel rejected the device session (401 "unauthorized"). The agent turns
// it into the revoked-device state.
inline constexpr ErrorKind kSessionInvalid{"oturum geçersiz"};

// No reply reached us: connection, name resolution, TLS or time-out. The
// transport's own text follows as the cause.
inline constexpr ErrorKind kPanelUnreachable{
    "panele ulaşılamadı (internet bağlantınızı kontrol edin)"};

// The reply was not the panel's JSON envelope (HTML error page, cut body,
// body over the read limit).
inline constexpr ErrorKind kUnexpectedReply{"panel beklenmeyen yanıt verdi"};

// The envelope said ok but a reply key had the wrong type.
inline constexpr ErrorKind kBadReply{"panel yanıtı okunamadı"};

// The panel address is unusable (not http/https, malformed) or would send the
// session token in clear over a network.
inline constexpr ErrorKind kBadAddress{"panel adresi geçersiz"};
inline constexpr ErrorKind kInsecureAddress{"panel adresi güvenli değil"};

// A refusal the panel reported in its envelope; the error's text is the
// panel's own message, its payload the HTTP status and the envelope's code
// (see api_error.h).
inline constexpr ErrorKind kPanelError{"panel hatası"};

// The error value returned for a rejected session.
Error ErrSessionInvalid();

}  // namespace velmora::panel
