// One executable, two roles: "--agent" runs the background agent; anything
// else opens the window.
#include "agent/roles.h"
#include "store/dirs.h"

int main(int argc, char** argv) {
  velmora::store::Dirs dirs = velmora::store::DefaultDirs();
  if (velmora::agent::WantsAgentRole(argc, argv)) return velmora::agent::RunAgent(dirs);
  return velmora::agent::RunUI(dirs);
}
