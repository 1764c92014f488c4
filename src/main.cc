// One executable, two roles: "--agent" runs the background agent; anything
// else opens the window.
#include "app/default_policy_command.h"
#include "app/roles.h"
#include "common/block.h"
#include "platform/memory.h"
#include "platform/window.h"
#include "store/dirs.h"

int main(int argc, char** argv) {
  // Both roles: machine text (sizes, headers, numbers) stays in the C locale
  // whatever the toolkit would choose.
  velmora::platform::KeepProcessLocale();
  velmora::platform::ReturnLargeBlocksToSystem(velmora::gather::kMinCachedBlock);
  velmora::platform::KeepFreeHeapTop(velmora::platform::kKeptFreeHeapTop);
  if (velmora::app::WantsDefaultPolicy(argc, argv))
    return velmora::app::RunDefaultPolicy(argc, argv);
  velmora::store::Dirs dirs = velmora::store::DefaultDirs();
  if (velmora::app::WantsAgentRole(argc, argv)) return velmora::app::RunAgent(dirs);
  return velmora::app::RunUI(dirs, velmora::app::WantsBrowserMode(argc, argv));
}
