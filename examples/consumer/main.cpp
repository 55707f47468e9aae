// The smallest program built against an installed tkz: it links libtkz.so through the CMake package
// or pkg-config and checks that the manager comes up.

#include <cstdio>

#include "tkz/tkz.h"

int main() {
  TKZ5::IManager* manager = GLN_TKZ_CreateManager();
  if (manager == nullptr || !GLN_TKZ_HasManager(manager) || manager->GetMaxEngineCount() != 32) {
    std::fprintf(stderr, "consumer: no manager\n");
    return 1;
  }
  // Without a catalogue the engine refuses to initialise.
  const int result = GLN_TKZ_InitializeManager(manager, nullptr);
  GLN_TKZ_DestroyManager(manager);
  return result == -1 ? 0 : 1;
}
