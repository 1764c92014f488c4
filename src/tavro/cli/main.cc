// The engine's command line; everything but this entry point is the tavro_cli
// library, so that command groups and their tests link it the same way.
#include "common/block.h"
#include "platform/memory.h"
#include "tavro/cli/command.h"

int main(int argc, char** argv) {
  velmora::platform::ReturnLargeBlocksToSystem(velmora::gather::kMinCachedBlock);
  velmora::platform::KeepFreeHeapTop(velmora::platform::kKeptFreeHeapTop);
  return tavro::cli::Main(argc, argv);
}
