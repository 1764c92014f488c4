/*
 * Runs the default-policy command: the flag alone prints the default policy as JSON, and the flag
 * with a config path applies the first settings to that repository.
 */
#include "app/default_policy_command.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "adapter/default_policy.h"
#include "adapter/repo.h"

namespace velmora::app {

bool WantsDefaultPolicy(int argc, const char* const* argv) {
  return argc >= 2 && std::string_view(argv[1]) == "--default-policy";
}

int RunDefaultPolicy(int argc, const char* const* argv) {
  if (argc == 2) {
    std::printf("%s\n", adapter::DefaultPolicy().ToJsonText().c_str());
    return 0;
  }
  // Only argc 2 (the flag) or argc 3 (the flag and one path) is accepted; any other count prints
  // usage.
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: %s --default-policy [CONFIG_FILE] (the password in TAVRO_PASSWORD)\n",
                 argv[0]);
    return 2;
  }
  const char* password = std::getenv("TAVRO_PASSWORD");
  // An unset variable and an empty one both count as missing.
  if (password == nullptr || *password == '\0') {
    std::fprintf(stderr, "TAVRO_PASSWORD must hold the repository password\n");
    return 2;
  }
  Error err = adapter::ApplyFirstSettingsTo(Context::Background(), argv[2], password);
  if (err.failed()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace velmora::app
