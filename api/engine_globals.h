#pragma once

// The process-wide words of the engine interface beside its slot table: the engine mutex, the
// initialised flag, the handshake count and the last interface code, with the global initialise and
// terminate that bracket the voice registry's life and the version handshake the manager makes before
// any engine may be created.
//
//   if (InitializeSynthesis(catalogue) == 0) {       // opens the mutex, initialises the registry
//     uint8_t v[4];
//     double value = kHandshakeValue;
//     CheckInterfaceVersion(&v[0], &v[1], &v[2], &v[3], &value);   // 0: engines may now be created
//   }
//   TerminateSynthesis();                            // unloads the registry; engines left in slots
//                                                    // are stopped and back in state 2 (created)
//
// Guarantees: one mutex object serves the whole process life (opened by the first initialise, kept
// through terminate, so instances that hold its handle never hold a dead one); sections guarded by it
// never run unlocked (see platform/engine_lock.h). The handshake count never decreases.

#include <cstdint>

#include "platform/engine_mutex.h"

namespace TKZ5 {

class HostVoiceCatalogue;
struct VoicePhoneme;

// The code the manager passes to the slot layer with every call that needs it ("TKZ5").
inline constexpr int32_t kInterfaceCode = 0x355A4B54;
// The value both sides of the version handshake hold.
inline constexpr double kHandshakeValue = 2.2019;
// Two values closer than this are the same handshake value.
inline constexpr double kHandshakeTolerance = 1e-5;
// The version the handshake reports: 2.2.0.19.
inline constexpr uint8_t kVersionBytes[4] = {2, 2, 0, 19};
inline constexpr char16_t kMutexBaseName[] = u"TKZ3_SynthesisMutex_ABCF791A-E5C4-45ad-AD02-060156A90CE7";

struct EngineGlobals {
  tkz::platform::HANDLE mutex = nullptr;
  uint8_t initialised = 0;
  int32_t handshakeCount = 0;
  int32_t lastInterfaceCode = 0;
};

EngineGlobals& Globals();
// The engine mutex handle (null until the first initialise).
inline tkz::platform::HANDLE EngineMutex() { return Globals().mutex; }

// Creates the named mutex when there is none yet. Always succeeds (a failed creation leaves the
// handle null: sections then run without locking).
void OpenEngineMutex();
// The end of the engine's use of the mutex at terminate. The mutex object itself stays for the
// process life: instances keep their copy of the handle and may still wait on it.
void CloseEngineMutex();

// The gate between the engines' calls and the global initialise and terminate. Every slot operation
// holds it shared for its whole call, so engines on any number of threads pass it at once; the global
// initialise that loads the voice registry and the terminate hold it alone, and so wait for the calls
// under way and keep new ones out while they load or free the registry (a terminate frees the singers
// a render reads and gives every slot a new instance). A change that waits comes first: from the
// moment it asks, slot calls that would enter wait for it, so render threads that call back to back
// cannot keep it out; the calls already inside finish, and it then runs. Shared holding nests on one
// thread (a slot operation that calls another enters once). Neither form is taken while the thread
// holds the engine mutex (whoever holds the gate alone may take the mutex).
//
// A thread cannot wait for itself: a slot call made inside a global change on the same thread (a host
// callback during the initialise) and a global change made inside a slot call are refused with
// std::system_error (resource_deadlock_would_occur), which the engine calls turn into their refusal;
// the thread's calls afterwards pass the gate as before.
class SlotCallGate {
 public:
  SlotCallGate();
  ~SlotCallGate();
  SlotCallGate(const SlotCallGate&) = delete;
  SlotCallGate& operator=(const SlotCallGate&) = delete;
};
class GlobalChangeGate {
 public:
  GlobalChangeGate();
  ~GlobalChangeGate();
  GlobalChangeGate(const GlobalChangeGate&) = delete;
  GlobalChangeGate& operator=(const GlobalChangeGate&) = delete;
};

// 0, or -1 for a null catalogue or a registry that fails to initialise. 0 at once when initialised,
// without waiting for the engines' calls under way (it changes nothing, so it passes the gate as a slot
// call does); `already`, when given, then says so (true: this call took nothing over, so a caller that
// fails later must not terminate what an earlier call set up).
int32_t InitializeSynthesis(HostVoiceCatalogue* catalogue, bool* already = nullptr);
void TerminateSynthesis();
// GLN_TKZ_GetVoicePhonemes behind the manager check: the voice's phoneme count, its first `capacity`
// names written; -1 when not initialised, for a bad capacity, an unknown voice or one whose database
// (or the common singer's) could not be used.
int32_t ListVoicePhonemes(int32_t bank, int32_t program, VoicePhoneme* phonemes, int32_t capacity);
// 0 and the four version bytes, or -1 (not initialised, null or wrong value).
int32_t CheckInterfaceVersion(uint8_t* major, uint8_t* minor, uint8_t* revision, uint8_t* build,
                              const double* value);

}  // namespace TKZ5
