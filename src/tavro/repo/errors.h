// Failures of the repository layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::repo {

inline constexpr velmora::ErrorKind kUpgradeInProgress{"repository upgrade in progress"};
inline constexpr velmora::ErrorKind kNotInitialized{
    "repository not initialized in the provided storage"};

}  // namespace tavro::repo
