#include "api/manager.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "api/engine_globals.h"
#include "api/engine_slots.h"
#include "api/voice_catalogue_reader.h"
#include "platform/cancellation_hold.h"
#include "platform/forced_unwind.h"
#include "platform/fork_generation.h"
#include "platform/process_owned.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

// The process-wide manager; made under g_managerCreation, so that two threads asking at once get one.
std::atomic<ManagerImpl*> g_manager{nullptr};
std::mutex g_managerCreation;
// The process that made it: a forked child's copy is its parent's.
tkz::platform::ProcessMark g_managerMaker;

// Runs an operation the host called to its end: a cancellation of the host's thread acts only once it
// has returned, and an exception (memory exhausted, or thrown by a host object the operation called)
// becomes the refusal value instead of crossing into the host. A forced unwind that a host object started
// itself still passes. A call of several guarded steps holds the cancellation off over all of them: a
// host thread with asynchronous cancellation would otherwise be ended between two steps (a slot made,
// its wrapper not).
template <class Result, class Operation>
Result Guarded(Result refused, Operation operation) {
  const tkz::platform::CancellationHold hold;
  try {
    return operation();
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return refused;
  }
}

// The same for an operation without a result: an exception ends it where it was thrown.
template <class Operation>
void Guarded(Operation operation) {
  const tkz::platform::CancellationHold hold;
  try {
    operation();
  } catch (...) {
    tkz::platform::PassForcedUnwind();
  }
}

// At unload the manager and its wrappers go, as GLN_TKZ_DestroyManager would; a forked child leaves its
// copy of its parent's to the system (a thread of the parent may have held its locks at the fork).
struct ManagerExitRoutine {
  ManagerExitRoutine() { tkz::platform::AtUnload(unload); }
  static void Unload(void*) {
    if (g_managerMaker.IsThisProcess()) ManagerImpl::Destroy();
  }
  tkz::platform::UnloadStep unload{&Unload, this};
} g_managerExitRoutine;

}  // namespace

// ---- EngineImpl ----

int32_t EngineImpl::Release() {
  const tkz::platform::CancellationHold hold;  // over the slot's end and the wrapper's
  const int32_t result = Guarded<int32_t>(-1, [&] { return DestroyEngineSlot(slot_); });
  if (result != 0) return result;
  // The wrapper is deleted here; nothing of it may be touched afterwards.
  if (manager_ == nullptr || !manager_->RemoveEngine(this)) delete this;
  return 0;
}

int32_t EngineImpl::GetState() {
  return Guarded<int32_t>(-1, [&] { return GetEngineSlotState(slot_); });
}
int32_t EngineImpl::Configure(EngineConfig config) {
  return Guarded<int32_t>(-1, [&] { return ConfigureEngineSlot(slot_, config); });
}
int32_t EngineImpl::SetLiveParameters(LiveVoiceControls controls) {
  return Guarded<int32_t>(-1, [&] { return SetEngineSlotLiveParameters(slot_, controls); });
}
int32_t EngineImpl::GetLatency(int32_t* frames) {
  return Guarded<int32_t>(-1, [&] { return GetEngineSlotLatency(slot_, frames); });
}
int32_t EngineImpl::IsIdle() {
  return Guarded<int32_t>(-1, [&] { return IsEngineSlotIdle(slot_); });
}
int32_t EngineImpl::SetTuning(float a4Hz) {
  return Guarded<int32_t>(-1, [&] { return SetEngineSlotTuning(slot_, a4Hz); });
}
int32_t EngineImpl::ResetCurveSegments(int32_t capacity, int32_t baseFrame) {
  return Guarded<int32_t>(-1, [&] { return ResetEngineSlotCurveSegments(slot_, capacity, baseFrame); });
}
int32_t EngineImpl::AddCurveSegment(CurveSegmentInput segment) {
  return Guarded<int32_t>(-1, [&] { return AddEngineSlotCurveSegment(slot_, segment); });
}
int32_t EngineImpl::SetStartPosition(int32_t frame, const float* phaseTable) {
  return Guarded<int32_t>(-1, [&] { return SetEngineSlotStartPosition(slot_, frame, phaseTable); });
}
int32_t EngineImpl::Start() {
  return Guarded<int32_t>(-1, [&] { return StartEngineSlot(slot_); });
}
int32_t EngineImpl::Stop() {
  return Guarded<int32_t>(-1, [&] { return StopEngineSlot(slot_); });
}

bool EngineImpl::Reset(const uint8_t* rebuild) {
  const tkz::platform::CancellationHold hold;  // over the reset and the new slot's number
  const bool rebuilding = rebuild != nullptr && *rebuild == 1;
  const int32_t slot = Guarded<int32_t>(-1, [&] { return ResetEngineSlot(slot_, rebuilding); });
  if (slot < 0) return false;
  slot_ = slot;
  return true;
}

int32_t EngineImpl::Render(MidiEventList events, PcmBuffer* out) {
  return Guarded<int32_t>(-1, [&] { return RenderEngineSlot(slot_, events, out); });
}
int32_t EngineImpl::StepWithoutAudio(MidiEventList events, FrameInfo* info) {
  return Guarded<int32_t>(-1, [&] { return StepEngineSlot(slot_, events, info); });
}
int32_t EngineImpl::RenderWithInfo(MidiEventList events, PcmBuffer* out, FrameInfo* info) {
  return Guarded<int32_t>(-1, [&] { return RenderEngineSlotWithInfo(slot_, events, out, info); });
}
int32_t EngineImpl::SetNamedValue(const char* name, float value, uint8_t flag, float second, float third) {
  return Guarded<int32_t>(-1, [&] { return SetEngineSlotNamedValue(slot_, name, value, flag, second, third); });
}
int32_t EngineImpl::NoOperation() {
  return Guarded<int32_t>(-1, [&] { return EngineSlotNoOperation(slot_); });
}
int32_t EngineImpl::SetPlayParameters(PlayParameters parameters, int32_t flags) {
  return Guarded<int32_t>(-1, [&] { return SetEngineSlotPlayParameters(slot_, parameters, flags); });
}
int32_t EngineImpl::SetController(int32_t type, int32_t value) {
  return Guarded<int32_t>(-1, [&] { return SetEngineSlotController(slot_, type, value); });
}
int32_t EngineImpl::SetPhonemeSequence(const PhonemeEntry* entries, int32_t count, int32_t bank, int32_t program) {
  return Guarded<int32_t>(-1, [&] { return SetEngineSlotPhonemeSequence(slot_, entries, count, bank, program); });
}
int32_t EngineImpl::MovePhonemePosition(int32_t delta) {
  return Guarded<int32_t>(-1, [&] { return MoveEngineSlotPhonemePosition(slot_, delta); });
}

// ---- ManagerImpl ----

ManagerImpl* ManagerImpl::Instance() {
  if (ManagerImpl* manager = g_manager.load(std::memory_order_acquire)) return manager;
  return Guarded<ManagerImpl*>(nullptr, [] {
    const std::lock_guard lock(g_managerCreation);
    ManagerImpl* manager = g_manager.load(std::memory_order_relaxed);
    if (manager == nullptr) {
      manager = new (std::nothrow) ManagerImpl();
      g_managerMaker = tkz::platform::ProcessMark();
      g_manager.store(manager, std::memory_order_release);
    }
    return manager;
  });
}

ManagerImpl* ManagerImpl::Existing() { return g_manager.load(std::memory_order_acquire); }

void ManagerImpl::Destroy() {
  Guarded([] {
    const std::lock_guard lock(g_managerCreation);
    delete g_manager.exchange(nullptr, std::memory_order_acq_rel);
  });
}

ManagerImpl::~ManagerImpl() { ClearEngines(); }

int32_t ManagerImpl::Initialize(HostVoiceCatalogue* catalogue) {
  return Guarded<int32_t>(-1, [&] { return InitializeSteps(catalogue); });
}

int32_t ManagerImpl::InitializeSteps(HostVoiceCatalogue* catalogue) {
  // A failing call tears down only what it set up itself: an engine that was already running with
  // its voices (and engines rendering them) survives a repeated call that fails.
  if (catalogue == nullptr) return -1;
  bool wasInitialised = false;
  int32_t result = InitializeSynthesis(catalogue, &wasInitialised);
  if (result == 0) {
    uint8_t version[4] = {};
    const double value = kHandshakeValue;
    if (CheckInterfaceVersion(&version[0], &version[1], &version[2], &version[3], &value) != 0) {
      result = -1;
    } else if (catalogue->GetVoiceCount(0) == 0) {
      return 0;  // initialised, no voice list to hand over
    } else {
      VoiceRequestTable requests;
      if (!ReadVoiceCatalogue(catalogue, requests)) {
        result = -1;
      } else {
        const VoiceRequestList list{static_cast<int32_t>(requests.size()), nullptr, &requests};
        result = HandVoiceRequestList(kInterfaceCode, &list) == 0 ? 0 : -1;
      }
    }
  }
  if (result != 0) {
    if (!wasInitialised) TerminateSynthesis();
    return -1;
  }
  return 0;
}

void ManagerImpl::Terminate() {
  Guarded([] { TerminateSynthesis(); });
}

int32_t ManagerImpl::GetMaxEngineCount() { return kEngineSlotCount; }

int32_t ManagerImpl::GetEngineCount() {
  return Guarded<int32_t>(-1, [] { return CountEngineSlots(); });
}

IEngine* ManagerImpl::CreateEngine() {
  const tkz::platform::CancellationHold hold;  // over the slot and its wrapper
  const int32_t slot = Guarded<int32_t>(-1, [] { return CreateEngineSlot(kInterfaceCode); });
  if (slot < 0) return nullptr;
  EngineImpl* engine = Guarded<EngineImpl*>(nullptr, [&] {
    auto wrapper = std::make_unique<EngineImpl>(this, slot);
    const std::lock_guard lock(enginesMutex_);
    engines_.push_back(wrapper.get());
    return wrapper.release();
  });
  // A wrapper that could not be made or listed gives its slot back.
  if (engine == nullptr) Guarded<int32_t>(-1, [slot] { return DestroyEngineSlot(slot); });
  return engine;
}

bool ManagerImpl::HasEngine(IEngine* engine) {
  if (engine == nullptr) return false;
  return Guarded<bool>(false, [&] {
    const std::lock_guard lock(enginesMutex_);
    return std::find(engines_.begin(), engines_.end(), engine) != engines_.end();
  });
}

bool ManagerImpl::RemoveEngine(EngineImpl* engine) {
  if (engine == nullptr) return false;
  // A list that cannot be locked keeps the wrapper, and so does the manager (true): deleting it here
  // would leave the list pointing at freed memory.
  return Guarded<bool>(true, [&] {
    {
      const std::lock_guard lock(enginesMutex_);
      auto found = std::find(engines_.begin(), engines_.end(), engine);
      if (found == engines_.end()) return false;
      engines_.erase(found);
    }
    delete engine;
    return true;
  });
}

void ManagerImpl::ClearEngines() {
  // A list that cannot be locked keeps its wrappers (lost at the manager's end, never deleted twice).
  Guarded([this] {
    std::vector<EngineImpl*> engines;
    {
      const std::lock_guard lock(enginesMutex_);
      engines.swap(engines_);
    }
    for (EngineImpl* engine : engines) delete engine;
  });
}

}  // namespace TKZ5

// ---- the exported functions ----

using TKZ5::ManagerImpl;

extern "C" {

TKZ_API TKZ5::IManager* GLN_TKZ_CreateManager() { return ManagerImpl::Instance(); }

TKZ_API void GLN_TKZ_DestroyManager(TKZ5::IManager* manager) {
  if (manager != nullptr && manager == ManagerImpl::Existing()) ManagerImpl::Destroy();
}

TKZ_API bool GLN_TKZ_HasManager(TKZ5::IManager* manager) {
  return manager != nullptr && manager == ManagerImpl::Existing();
}

TKZ_API int32_t GLN_TKZ_InitializeManager(TKZ5::IManager* manager, TKZ5::HostVoiceCatalogue* catalogue) {
  if (manager == nullptr || manager != ManagerImpl::Existing()) return -1;
  return manager->Initialize(catalogue);
}

TKZ_API int32_t GLN_TKZ_TerminateManager(TKZ5::IManager* manager) {
  if (manager == nullptr || manager != ManagerImpl::Existing()) return -1;
  manager->Terminate();
  return 0;
}

TKZ_API int32_t GLN_TKZ_GetVoicePhonemes(TKZ5::IManager* manager, int32_t bank, int32_t program,
                                         TKZ5::VoicePhoneme* phonemes, int32_t capacity) {
  if (manager == nullptr || manager != ManagerImpl::Existing()) return -1;
  // A host catalogue object the lookup asked may throw; nothing crosses into the host.
  return TKZ5::Guarded<int32_t>(-1, [&] { return TKZ5::ListVoicePhonemes(bank, program, phonemes, capacity); });
}

}  // extern "C"
