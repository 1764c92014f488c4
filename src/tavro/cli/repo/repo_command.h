// tavro repo create|format|change-password
#pragma once

#include <string>
#include <vector>

namespace tavro::cli {

// Receives the arguments after "repo". Returns the process exit status.
int RunRepoCommand(const std::vector<std::string>& args);

}  // namespace tavro::cli
