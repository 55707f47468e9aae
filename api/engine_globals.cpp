#include "api/engine_globals.h"

#include <cmath>

#include "api/kliv_cache_service.h"
#include "platform/engine_lock.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

EngineGlobals& Globals() {
  static EngineGlobals globals;
  return globals;
}

void OpenEngineMutex() {
  EngineGlobals& globals = Globals();
  if (globals.mutex != nullptr) return;
  const std::u16string name =
      tkz::platform::FormatMutexName(kMutexBaseName, tkz::platform::GetCurrentProcessId());
  globals.mutex = tkz::platform::CreateMutexW(nullptr, false, name.c_str());
}

void CloseEngineMutex() {
  // Nothing to give back: the transforms keep no buffers of their own beyond their plans, and the
  // handle stays valid for the instances that hold it.
}

int32_t InitializeSynthesis(HostVoiceCatalogue* catalogue) {
  if (catalogue == nullptr) return -1;
  EngineGlobals& globals = Globals();
  if (globals.initialised != 0) return 0;
  OpenEngineMutex();
  tkz::platform::EngineLock lock(globals.mutex);
  VoiceRegistry& registry = GlobalVoiceRegistry();
  registry.SetVoiceCatalogue(catalogue);
  registry.SetKlivService(&KlivCacheService::Process());
  if (!registry.Initialize()) return -1;
  globals.initialised = 1;
  return 0;
}

void TerminateSynthesis() {
  EngineGlobals& globals = Globals();
  if (globals.initialised == 0) return;
  {
    tkz::platform::EngineLock lock(globals.mutex);
    GlobalVoiceRegistry().Unload();
    globals.initialised = 0;
  }
  CloseEngineMutex();
}

int32_t CheckInterfaceVersion(uint8_t* major, uint8_t* minor, uint8_t* revision, uint8_t* build,
                              const double* value) {
  EngineGlobals& globals = Globals();
  if (globals.initialised == 0 || value == nullptr) return -1;
  if (std::isnan(*value) || std::fabs(*value - kHandshakeValue) > kHandshakeTolerance) return -1;
  if (major != nullptr) *major = kVersionBytes[0];
  if (minor != nullptr) *minor = kVersionBytes[1];
  if (revision != nullptr) *revision = kVersionBytes[2];
  if (build != nullptr) *build = kVersionBytes[3];
  tkz::platform::EngineLock lock(globals.mutex);
  ++globals.handshakeCount;
  return 0;
}

}  // namespace TKZ5
