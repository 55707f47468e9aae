#include "api/engine_globals.h"

#include <atomic>
#include <cmath>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include <malloc.h>
#include <pthread.h>

#include "api/engine_slots.h"
#include "api/kliv_cache_service.h"
#include "kliv/renderer/kliv_renderer.h"
#include "platform/engine_lock.h"
#include "platform/futex.h"
#include "platform/process_owned.h"
#include "platform/worker_thread.h"
#include "tkz/tkz.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

// At unload the engine's handle goes back, so that a host that unloads and loads the library again
// does not keep one mutex per load. A forked child leaves its parent's to the system: a thread of the
// parent may have held the handle table's lock at the fork (every engine lock looks the handle up).
struct OwnedGlobals {
  EngineGlobals globals;
  ~OwnedGlobals() {
    if (globals.mutex != nullptr) tkz::platform::CloseHandle(globals.mutex);
  }
};

// The gate's one word: the number of slot calls inside, and a flag set while a change waits or runs.
// A call enters only while the flag is clear, so a change waits at most for the calls that were already
// inside when it set it. Calls pass with one atomic step each way (render threads do not queue on a
// lock); a call that meets a change, and the change itself, sleep on the word. The last call out while a
// change waits wakes it with a wake that never waits (a render call is not held up by the scheduling of
// the thread it wakes), and so does the change for the calls that met it.
struct CallGateState {
  static constexpr uint32_t kChange = 1u << 31;
  std::atomic<uint32_t> word{0};
  std::mutex changeMutex;  // one change at a time
};

// A fork copies only the thread that calls it: the child's copy of the gate may count calls under way
// on the parent's other threads, and a change waiting there, none of which will ever leave it. The child
// starts with a gate of its own, free, with a fresh lock (the parent's copy is left as it is: its holder
// is not in the child).
// The handler reaches the gate through g_madeGate, set before the handler is registered, and not
// through CallGate(): a fork on another thread while the first CallGate() is still being initialised
// would leave the child a copy of that initialisation under way, which no thread in the child finishes.
CallGateState* g_madeGate = nullptr;
void GiveForkedChildAFreshGate() {
  if (g_madeGate != nullptr) new (g_madeGate) CallGateState;
}

// Made once and never destroyed: a thread of the host may still wait at the gate when the library
// unloads or the process ends (a terminate waiting for a render call).
CallGateState& CallGate() {
  static CallGateState* const gate = [] {
    g_madeGate = new CallGateState;
    pthread_atfork(nullptr, nullptr, &GiveForkedChildAFreshGate);
    return g_madeGate;
  }();
  return *gate;
}

// How deep the calling thread is inside slot operations (a slot operation may call another), and
// whether it holds the gate alone.
thread_local int t_slotCallDepth = 0;
thread_local bool t_changing = false;

[[noreturn]] void RefuseWaitForOwnThread() {
  throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

}  // namespace

SlotCallGate::SlotCallGate() {
  if (t_slotCallDepth == 0) {
    if (t_changing) RefuseWaitForOwnThread();
    CallGateState& gate = CallGate();
    uint32_t word = gate.word.load(std::memory_order_relaxed);
    for (;;) {
      if ((word & CallGateState::kChange) != 0) {
        // Asleep while the word stays as seen: the change's end (or a call leaving) moves it.
        tkz::platform::FutexWait(gate.word, word);
        word = gate.word.load(std::memory_order_relaxed);
      } else if (gate.word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
        break;
      }
    }
  }
  // Counted only once the call is inside: a refused entry leaves the thread as it was.
  ++t_slotCallDepth;
}

SlotCallGate::~SlotCallGate() {
  if (--t_slotCallDepth != 0) return;
  CallGateState& gate = CallGate();
  // The last call out while a change waits lets it in.
  if (gate.word.fetch_sub(1, std::memory_order_release) == CallGateState::kChange + 1) {
    tkz::platform::FutexWake(gate.word, INT_MAX);
  }
}

GlobalChangeGate::GlobalChangeGate() {
  if (t_slotCallDepth != 0 || t_changing) RefuseWaitForOwnThread();
  CallGateState& gate = CallGate();
  std::unique_lock change(gate.changeMutex);
  // The lock before the flag, and nothing after it throws: a lock that fails leaves the gate as it was.
  // Calls that meet the flag sleep on the word; the change sleeps until the calls inside have left (each
  // one out moves the word, so a sleep never misses the last).
  uint32_t word = gate.word.fetch_or(CallGateState::kChange, std::memory_order_acquire) | CallGateState::kChange;
  while (word != CallGateState::kChange) {
    tkz::platform::FutexWait(gate.word, word);
    word = gate.word.load(std::memory_order_acquire);
  }
  change.release();  // kept until the change ends
  t_changing = true;
}

GlobalChangeGate::~GlobalChangeGate() {
  CallGateState& gate = CallGate();
  t_changing = false;
  gate.word.fetch_and(~CallGateState::kChange, std::memory_order_release);
  tkz::platform::FutexWake(gate.word, INT_MAX);
  gate.changeMutex.unlock();
}

EngineGlobals& Globals() {
  static tkz::platform::ProcessOwned<OwnedGlobals> holder;
  return holder->globals;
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

int32_t InitializeSynthesis(HostVoiceCatalogue* catalogue, bool* already) {
  if (already != nullptr) *already = false;
  if (catalogue == nullptr) return -1;
  const auto initialisedBefore = [already] {
    if (already != nullptr) *already = true;
    return 0;
  };
  EngineGlobals& globals = Globals();
  // A repeated initialise changes nothing: it looks as a slot call does, so that it neither waits for
  // the engines' calls under way (another engine's voice may be loading for seconds) nor holds new
  // ones off meanwhile.
  {
    const SlotCallGate call;
    if (globals.initialised != 0) return initialisedBefore();
  }
  const GlobalChangeGate gate;
  // Another initialise may have run between the look and the change.
  if (globals.initialised != 0) return initialisedBefore();
  OpenEngineMutex();
  tkz::platform::EngineLock lock(globals.mutex);
  VoiceRegistry& registry = GlobalVoiceRegistry();
  registry.SetVoiceCatalogue(catalogue);
  registry.SetKlivService(&KlivCacheService::Process());
  if (!registry.Initialize()) return -1;
  globals.initialised = 1;
  return 0;
}

int32_t ListVoicePhonemes(int32_t bank, int32_t program, VoicePhoneme* phonemes, int32_t capacity) {
  // Inside the gate, so that a terminate cannot unload the voices between the check and the lookup.
  const SlotCallGate gate;
  EngineGlobals& globals = Globals();
  if (globals.initialised == 0 || capacity < 0 || (capacity > 0 && phonemes == nullptr)) return -1;
  // The registry's tables grow while notes bind voices on other threads.
  tkz::platform::EngineLock lock(globals.mutex);
  const CDBSinger* singer = GlobalVoiceRegistry().FindVoiceSinger(bank, program);
  if (singer == nullptr || singer->OpenFailure() != nullptr) return -1;
  // Every voice sings with the common singer's expression styles and vibrato: without them it could not
  // sing what its host asks, so a host that checks its voice learns of that too.
  const CDBSinger* common = GlobalVoiceRegistry().GetCommonSinger();
  if (common == nullptr || common->OpenFailure() != nullptr) return -1;
  const CPhoneticDictionary* dictionary = singer->GetDictionary();
  const int32_t count = dictionary != nullptr ? dictionary->GetPhonemeCount() : 0;
  for (int32_t i = 0; i < count && i < capacity; ++i) {
    VoicePhoneme& entry = phonemes[i];
    std::memset(entry.name, 0, sizeof entry.name);
    const PhonemeRecord* record = dictionary->GetRecord(i);
    if (record != nullptr) std::memcpy(entry.name, record->name, strnlen(record->name, sizeof entry.name - 1));
  }
  return count;
}

void TerminateSynthesis() {
  bool workerEnded = false;
  {
    const GlobalChangeGate gate;
    EngineGlobals& globals = Globals();
    if (globals.initialised == 0) return;
    {
      tkz::platform::EngineLock lock(globals.mutex);
      // Engines outlive the terminate in their slots, but nothing they hold may point into the singers
      // the registry is about to free.
      ReleaseEngineSlotVoices();
      // Nor anything the worker's threads still run for them (a stopped engine has waited for its own):
      // they finish what they were handed and end before the multiphone databases go. The next Start of
      // an engine starts them again.
      workerEnded = tkz::platform::StopWorker();
      GlobalVoiceRegistry().Unload();
      globals.initialised = 0;
    }
    // What the multiphone renderers shared and left for later ones goes too, once none is left: a host
    // that terminates (and unloads the library) keeps none of it; the next engine's Start builds the
    // parts again.
    tkz::kliv::ReleaseSharedRendering();
    CloseEngineMutex();
  }
  // What the worker's threads made (samples of megabytes, frames) was freed by other threads into the
  // threads' own heaps, and the allocator keeps such memory for threads that no longer run: given back
  // now, so that a host that initialises the library again and again keeps the footprint of one
  // session. Once the engine mutex and the gate are let go: it walks every heap, and the engines' calls
  // need not wait for it.
  if (workerEnded) malloc_trim(0);
}

int32_t CheckInterfaceVersion(uint8_t* major, uint8_t* minor, uint8_t* revision, uint8_t* build,
                              const double* value) {
  const SlotCallGate gate;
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
