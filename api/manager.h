#pragma once

// The implementations of the two interfaces a host holds: the one process-wide ManagerImpl and one
// EngineImpl per created engine. Neither holds engine state: an EngineImpl carries its slot number and
// forwards every call to the slot layer (api/engine_slots.h); the manager forwards initialisation and
// termination to the global operations (api/engine_globals.h) and keeps the list of its engines.
//
//   ManagerImpl* manager = ManagerImpl::Instance();      // the exported functions use this one
//   IEngine* engine = manager->CreateEngine();           // null: not initialised or all slots taken
//
// Layout guarantee: an EngineImpl is {table pointer, ManagerImpl*, int32 slot} at offsets 0, 8, 16.
// No exception leaves any operation, and a cancellation of the calling thread acts only after the
// operation has returned. Threads may share the manager: hosts run an engine per thread, and creating,
// releasing and asking after engines on several threads at once keeps the engine list whole (one mutex
// guards it). The manager itself is made once, whichever thread asks first.

#include <cstdint>
#include <mutex>
#include <vector>

#include "tkz/tkz.h"

namespace TKZ5 {

class ManagerImpl;

class EngineImpl final : public IEngine {
 public:
  EngineImpl(ManagerImpl* manager, int32_t slot) : manager_(manager), slot_(slot) {}

  int32_t Release() override;
  int32_t GetState() override;
  int32_t Configure(EngineConfig config) override;
  int32_t SetLiveParameters(LiveVoiceControls controls) override;
  int32_t GetLatency(int32_t* frames) override;
  int32_t IsIdle() override;
  int32_t SetTuning(float a4Hz) override;
  int32_t ResetCurveSegments(int32_t capacity, int32_t baseFrame) override;
  int32_t AddCurveSegment(CurveSegmentInput segment) override;
  int32_t SetStartPosition(int32_t frame, const float* phaseTable) override;
  int32_t Start() override;
  int32_t Stop() override;
  bool Reset(const uint8_t* rebuild) override;
  int32_t Render(MidiEventList events, PcmBuffer* out) override;
  int32_t StepWithoutAudio(MidiEventList events, FrameInfo* info) override;
  int32_t RenderWithInfo(MidiEventList events, PcmBuffer* out, FrameInfo* info) override;
  int32_t SetNamedValue(const char* name, float value, uint8_t flag, float second, float third) override;
  int32_t NoOperation() override;
  int32_t SetPlayParameters(PlayParameters parameters, int32_t flags) override;
  int32_t SetController(int32_t type, int32_t value) override;
  int32_t SetPhonemeSequence(const PhonemeEntry* entries, int32_t count, int32_t bank, int32_t program) override;
  int32_t MovePhonemePosition(int32_t delta) override;
  ~EngineImpl() override = default;

  int32_t Slot() const { return slot_; }
  ManagerImpl* Manager() const { return manager_; }

 private:
  ManagerImpl* manager_;
  int32_t slot_;
};

class ManagerImpl final : public IManager {
 public:
  // The process-wide manager: created on the first call (null when memory is short), kept until
  // Destroy or unload.
  static ManagerImpl* Instance();
  // The manager if one exists now, without creating it.
  static ManagerImpl* Existing();
  // Deletes the process-wide manager with its engine wrappers (engines keep their slots).
  static void Destroy();

  int32_t Initialize(HostVoiceCatalogue* catalogue) override;
  void Terminate() override;
  int32_t GetMaxEngineCount() override;
  int32_t GetEngineCount() override;
  IEngine* CreateEngine() override;
  bool HasEngine(IEngine* engine) override;
  ~ManagerImpl() override;

  // Removes and deletes a wrapper of this manager: false for null or a pointer not in the list (the
  // caller's to delete). Should the list's lock fail, the wrapper stays listed and undeleted (true).
  bool RemoveEngine(EngineImpl* engine);
  // Deletes every wrapper (their slots stay occupied).
  void ClearEngines();

 private:
  ManagerImpl() = default;
  int32_t InitializeSteps(HostVoiceCatalogue* catalogue);
  std::mutex enginesMutex_;  // guards engines_
  std::vector<EngineImpl*> engines_;
};

}  // namespace TKZ5
