// Errors of the repository adapter that the agent recognises by identity.
#pragma once

#include "common/error.h"

namespace velmora::adapter {

// The repository password is wrong.
inline constexpr ErrorKind kBadPassword{"şifreleme parolası hatalı"};
// No repository in the bucket under the prefix, or no local connection file.
inline constexpr ErrorKind kNotCreated{"depo henüz oluşturulmamış"};

inline bool IsBadPassword(const Error& e) { return e.Is(kBadPassword); }

}  // namespace velmora::adapter
