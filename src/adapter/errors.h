// Errors of the repository adapter that the agent recognises by identity.
#pragma once

#include "common/error.h"

namespace velmora::adapter {

// The repository password is wrong.
inline constexpr ErrorKind kBadPassword{"şifreleme parolası hatalı"};
// No repository in the bucket under the prefix, or no local connection file.
inline constexpr ErrorKind kNotCreated{"depo henüz oluşturulmamış"};
// The repository's format asks for a feature or version this build does not
// understand: it was written by a newer release.
inline constexpr ErrorKind kNewerFormat{
    "Bu depo daha yeni bir sürümle yazılmış; uygulamayı güncelleyin."};

// True for kBadPassword and for the engine's wrong-password error, through
// any wrapping.
bool IsBadPassword(const Error& e);

}  // namespace velmora::adapter
