#pragma once

// The manager's exports of a library a host loads itself with dlopen, found by name: for hosts that
// load it afresh (one that loads and unloads it over and over, one that forks while its first engines
// start).
//
//   void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
//   tkz_sing::LoadedExports exports;
//   if (library == nullptr || !exports.Find(library)) ...;
//   TKZ5::IManager* manager = exports.create();
//
// Guarantees: Find returns true only with every export found; it loads nothing and closes nothing.

#include <dlfcn.h>

#include "tkz/tkz.h"

namespace tkz_sing {

struct LoadedExports {
  decltype(&GLN_TKZ_CreateManager) create = nullptr;
  decltype(&GLN_TKZ_InitializeManager) initialize = nullptr;
  decltype(&GLN_TKZ_TerminateManager) terminate = nullptr;
  decltype(&GLN_TKZ_DestroyManager) destroy = nullptr;

  bool Find(void* library) {
    return Look(library, "GLN_TKZ_CreateManager", &create) && Look(library, "GLN_TKZ_InitializeManager", &initialize) &&
           Look(library, "GLN_TKZ_TerminateManager", &terminate) && Look(library, "GLN_TKZ_DestroyManager", &destroy);
  }

 private:
  template <class Function>
  static bool Look(void* library, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(dlsym(library, name));
    return *function != nullptr;
  }
};

}  // namespace tkz_sing
