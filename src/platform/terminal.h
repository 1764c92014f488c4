// Reading secrets typed by the user on the controlling terminal.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

// Writes `prompt` to the controlling terminal and reads one line from it with
// echo turned off; the line ends are not part of the result. Fails when the
// process has no controlling terminal. Echo is restored before returning.
Result<std::string> ReadSecretFromTerminal(std::string_view prompt);

}  // namespace velmora::platform
