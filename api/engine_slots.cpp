#include "api/engine_slots.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "api/engine_globals.h"
#include "api/output_block.h"
#include "api/resample.h"
#include "platform/engine_lock.h"
#include "platform/forced_unwind.h"
#include "platform/fork_generation.h"
#include "platform/process_owned.h"
#include "synth/instance/synth_instance.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

// Output capacities that hold the most one converted frame can deliver.
constexpr int32_t kMinCapacity48k = 441;
constexpr int32_t kMinCapacity96k = 558;

struct EngineSlotTable {
  SynthInstance* instances[kEngineSlotCount] = {};
  // The process that made each slot's instance: a forked child's copies of its parent's are not its own.
  tkz::platform::ProcessMark makers[kEngineSlotCount];
  int32_t states[kEngineSlotCount];
  EngineSlotSettings settings[kEngineSlotCount];
  OutputBlock blocks[kEngineSlotCount];
  CReSample converters[kEngineSlotCount];

  EngineSlotTable() { std::fill(std::begin(states), std::end(states), kSlotEmpty); }
  // Stops and deletes the engines this process made, as a release would.
  void EndOwnEngines() {
    for (int32_t slot = 0; slot < kEngineSlotCount; ++slot) {
      SynthInstance*& instance = instances[slot];
      if (instance == nullptr || !makers[slot].IsThisProcess()) continue;
      instance->Stop();
      delete instance;
      instance = nullptr;
    }
  }
};

// At unload the engines a host left in their slots go with the library (stopped first, as a release
// would), so that a host that unloads and loads the library again does not lose them each time. A
// forked child leaves its copy of the table to the system with the rest of its memory, ending only the
// engines it made itself: a thread of the parent may have been changing an engine or a slot's
// converter at the fork (half a list relinked, a buffer freed and not yet replaced), so tearing them
// down could free a block twice or wait for a lock nobody in the child will give back.
EngineSlotTable& Table() {
  struct Holder {
    Holder() { tkz::platform::AtUnload(unload); }
    static void Unload(void* holder) {
      const auto& self = *static_cast<const Holder*>(holder);
      self.table->EndOwnEngines();
      if (self.loader.IsThisProcess()) delete self.table;
    }
    const tkz::platform::ProcessMark loader{};
    EngineSlotTable* const table = new EngineSlotTable;
    tkz::platform::UnloadStep unload{&Unload, this};
  };
  static Holder holder;
  return *holder.table;
}

bool SlotInRange(int32_t slot) { return static_cast<uint32_t>(slot) < static_cast<uint32_t>(kEngineSlotCount); }
bool Initialised() { return Globals().initialised != 0; }
bool SlotOccupied(int32_t slot) { return SlotInRange(slot) && Table().instances[slot] != nullptr; }
bool HandshakeMade() { return Globals().handshakeCount != 0; }
bool FixedCode() { return Globals().lastInterfaceCode == kInterfaceCode; }

// The common checks: -1 when not initialised, -2 for a bad or empty slot, else 0.
int32_t CheckSlot(int32_t slot) {
  if (!Initialised()) return -1;
  if (!SlotOccupied(slot)) return -2;
  return 0;
}

bool RateSupported(int32_t rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

// A new instance on the process's registry and engine mutex for the slot; null when it cannot be made.
SynthInstance* NewInstance(int32_t slot) {
  try {
    auto* instance = new SynthInstance(&GlobalVoiceRegistry(), EngineMutex());
    Table().makers[slot] = tkz::platform::ProcessMark();
    return instance;
  } catch (...) {
    tkz::platform::PassForcedUnwind();
    return nullptr;
  }
}

// The slot's new instance, built as creation does; the slot number or -1. Runs under the lock.
int32_t FillFirstFreeSlot() {
  EngineSlotTable& table = Table();
  for (int32_t slot = 0; slot < kEngineSlotCount; ++slot) {
    if (table.instances[slot] != nullptr) continue;
    SynthInstance* instance = NewInstance(slot);
    if (instance == nullptr) return -1;
    table.instances[slot] = instance;
    ResetOutputBlockTail(&table.blocks[slot]);
    table.settings[slot].tuning = 440.0f;
    table.states[slot] = kSlotCreated;
    return slot;
  }
  return -1;
}

// Destroys the slot's engine, stopping it first. Runs under the lock.
int32_t DestroyLocked(int32_t slot) {
  EngineSlotTable& table = Table();
  const int32_t state = table.states[slot];
  if (state == kSlotEmpty || state == kSlotReserved) return -1;
  if (state == kSlotRunning) {
    const int32_t stopped = StopEngineSlot(slot);
    if (stopped != 0) return stopped;
  }
  delete table.instances[slot];
  table.instances[slot] = nullptr;
  table.states[slot] = kSlotEmpty;
  return 0;
}

// Setters of the set-up that refuse a running engine and report every refusal as -1.
template <class Operation>
int32_t LockedSetUpChange(int32_t slot, Operation operation) {
  tkz::platform::EngineLock lock(EngineMutex());
  if (!SlotOccupied(slot) || Table().states[slot] == kSlotRunning) return -1;
  return operation(*Table().instances[slot]);
}

// The hand-over of a voice list in either record form: with a handshake made the code is remembered,
// and only the fixed code lets the list reach the registry.
template <class Store>
int32_t HandOverVoiceList(int32_t code, Store store) {
  if (!Initialised()) return -1;
  tkz::platform::EngineLock lock(EngineMutex());
  if (!HandshakeMade()) return -1;
  Globals().lastInterfaceCode = code;
  if (code != kInterfaceCode) return -1;
  store(GlobalVoiceRegistry());
  return 0;
}

int32_t Render(int32_t slot, const MidiEventList& events, PcmBuffer* out, FrameInfo* info) {
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  EngineSlotTable& table = Table();
  if (table.states[slot] != kSlotRunning) return -1;
  if (out == nullptr || out->samples == nullptr) return -1;
  const int32_t rate = table.settings[slot].outputSampleRate;
  CReSample& converter = table.converters[slot];
  if (events.count < 0) {
    if (rate == 44100) {
      out->count = 0;
      return 0;
    }
    return converter.Flush(out->samples, &out->count) ? 0 : -1;
  }
  // The buffer is checked before the frame is rendered, so a refused call loses no audio.
  if (rate == 44100 && out->count != SynthInstance::kFrameSamples) return -1;
  if (rate == 48000 && out->count < kMinCapacity48k) return -1;
  if (rate == 96000 && out->count < kMinCapacity96k) return -1;
  if (!RateSupported(rate)) return -1;
  OutputBlock& block = table.blocks[slot];
  if (table.instances[slot]->RenderBlock(events, &block, info) < 0 || block.channelCount != 1) return -1;
  const int32_t samples = std::clamp(block.byteCount / 2, 0, OutputBlock::kSampleSlots);
  if (rate == 44100) {
    out->count = std::min(samples, SynthInstance::kFrameSamples);
    std::memcpy(out->samples, block.samples, static_cast<size_t>(out->count) * sizeof(int16_t));
    return 0;
  }
  if (!converter.WriteInput(block.samples, samples)) return -1;
  return converter.Write(out->samples, &out->count) ? 0 : -1;
}

}  // namespace

void ResetOutputBlockTail(OutputBlock* block) {
  if (block == nullptr) return;
  block->channelCount = 1;
  block->byteCount = OutputBlock::kInitialByteCount;
  block->bytesPerSample = 2;
}

int32_t CreateEngineSlot(int32_t code) {
  const SlotCallGate gate;
  if (!Initialised()) return -1;
  tkz::platform::EngineLock lock(EngineMutex());
  if (!HandshakeMade()) return -1;
  Globals().lastInterfaceCode = code;
  if (code != kInterfaceCode) return -1;
  return FillFirstFreeSlot();
}

int32_t DestroyEngineSlot(int32_t slot) {
  const SlotCallGate gate;
  if (!Initialised()) return -1;
  tkz::platform::EngineLock lock(EngineMutex());
  if (!SlotOccupied(slot)) return -2;
  return DestroyLocked(slot);
}

int32_t ConfigureEngineSlot(int32_t slot, const EngineConfig& config) {
  const SlotCallGate gate;
  if (!Initialised()) return -1;
  EngineSlotTable& table = Table();
  {
    tkz::platform::EngineLock lock(EngineMutex());
    if (!SlotOccupied(slot)) return -2;
    const int32_t state = table.states[slot];
    if (state != kSlotCreated && state != kSlotConfigured) return -1;
    if (!HandshakeMade() || !FixedCode()) return -1;
  }
  // The rest is this engine's own work, done without the engine mutex so that the other engines render
  // on while the voice loads; what the loading reads of the shared voices it reads under the mutex.
  const bool rateOk = RateSupported(config.outputSampleRate);
  if (rateOk) table.converters[slot].Init(44100, config.outputSampleRate);
  if (!rateOk || config.framesPerBlock != SynthInstance::kFrameSamples) {
    table.states[slot] = kSlotCreated;
    return -1;
  }
  VoiceSetup setup;
  setup.first = 1;
  setup.textValue = 256;
  if (config.singerName != nullptr) {
    // Names longer than the settings hold are cut to 259 characters (the host's text may be longer
    // or even unterminated past that point; nothing beyond is read).
    const size_t length = strnlen(config.singerName, EngineSlotSettings::kNameChars - 1);
    std::memcpy(setup.singerName, config.singerName, length);
    setup.singerName[length] = '\0';
  }
  setup.sampleRate = 44100.0;
  setup.framesPerBlock = static_cast<uint16_t>(config.framesPerBlock);
  setup.option = 0;
  setup.mode = config.mode;
  setup.reserved = 0;
  setup.tuning = table.settings[slot].tuning;
  setup.baseFrame = 0;
  if (table.instances[slot]->LoadVoice(setup) != 0) return -1;
  EngineSlotSettings& settings = table.settings[slot];
  settings.outputSampleRate = config.outputSampleRate;
  settings.framesPerBlock = config.framesPerBlock;
  std::memcpy(settings.singerName, setup.singerName, sizeof settings.singerName);
  settings.singerName[EngineSlotSettings::kNameChars - 1] = '\0';
  settings.firstStoredValue = config.firstStoredValue;
  settings.secondStoredValue = config.secondStoredValue;
  settings.mode = config.mode;
  table.states[slot] = kSlotConfigured;
  return 0;
}

int32_t StartEngineSlot(int32_t slot) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  EngineSlotTable& table = Table();
  if (table.states[slot] != kSlotConfigured) return -1;
  {
    tkz::platform::EngineLock lock(EngineMutex());
    if (!HandshakeMade() || !FixedCode()) return -1;
  }
  if (table.instances[slot]->Start() != 0) return -1;
  table.states[slot] = kSlotRunning;
  return 0;
}

int32_t StopEngineSlot(int32_t slot) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  EngineSlotTable& table = Table();
  if (table.states[slot] == kSlotConfigured) return 0;
  if (table.states[slot] != kSlotRunning) return -1;
  if (table.instances[slot]->Stop() == 0) table.states[slot] = kSlotConfigured;
  return 0;
}

int32_t ResetEngineSlot(int32_t slot, bool rebuild) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  EngineSlotTable& table = Table();
  const int32_t state = table.states[slot];
  if (state != kSlotRunning) return -1;
  if (!rebuild) {
    if (StopEngineSlot(slot) == -1) return -1;
    ResetOutputBlockTail(&table.blocks[slot]);
    table.converters[slot].Init(44100, table.settings[slot].outputSampleRate);
    if (SetEngineSlotTuning(slot, table.settings[slot].tuning) == -1) return -1;
    if (StartEngineSlot(slot) == -1) return -1;
    return slot;
  }
  const EngineSlotSettings saved = table.settings[slot];
  {
    tkz::platform::EngineLock lock(EngineMutex());
    if (DestroyLocked(slot) == -1) return -1;
  }
  if (!Initialised()) return -1;
  int32_t newSlot = -1;
  {
    tkz::platform::EngineLock lock(EngineMutex());
    if (!HandshakeMade() || !FixedCode()) return -1;
    newSlot = FillFirstFreeSlot();
  }
  if (newSlot < 0) return -1;
  const EngineConfig config{saved.outputSampleRate, saved.framesPerBlock, saved.singerName,
                            saved.firstStoredValue, saved.secondStoredValue, saved.mode, 0};
  if (ConfigureEngineSlot(newSlot, config) == -1) return -1;
  if (SetEngineSlotTuning(newSlot, saved.tuning) == -1) return -1;
  if (StartEngineSlot(newSlot) == -1) return -1;
  return newSlot;
}

int32_t RenderEngineSlot(int32_t slot, const MidiEventList& events, PcmBuffer* out) {
  const SlotCallGate gate;
  return Render(slot, events, out, nullptr);
}

int32_t RenderEngineSlotWithInfo(int32_t slot, const MidiEventList& events, PcmBuffer* out, FrameInfo* info) {
  const SlotCallGate gate;
  return Render(slot, events, out, info);
}

int32_t StepEngineSlot(int32_t slot, const MidiEventList& events, FrameInfo* info) {
  const SlotCallGate gate;
  if (!SlotOccupied(slot)) return -2;
  if (Table().states[slot] != kSlotRunning) return -1;
  if (events.count < 0) return 0;
  return Table().instances[slot]->StepWithoutAudio(events, info) < 0 ? -1 : 0;
}

int32_t GetEngineSlotState(int32_t slot) {
  const SlotCallGate gate;
  if (!SlotInRange(slot)) return -2;
  return Table().instances[slot] == nullptr ? kSlotEmpty : Table().states[slot];
}

int32_t GetEngineSlotLatency(int32_t slot, int32_t* frames) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  if (frames == nullptr) return -1;
  *frames = 0;
  return 0;
}

int32_t IsEngineSlotIdle(int32_t slot) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  const int32_t state = Table().states[slot];
  return state == kSlotCreated || state == kSlotConfigured ? 0 : -1;
}

int32_t SetEngineSlotLiveParameters(int32_t slot, const LiveVoiceControls& controls) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  if (Table().states[slot] != kSlotRunning) return -1;
  Table().instances[slot]->SetLiveControls(controls);
  return 0;
}

int32_t SetEngineSlotTuning(int32_t slot, float hz) {
  const SlotCallGate gate;
  return LockedSetUpChange(slot, [&](SynthInstance& instance) {
    const float clamped = hz >= SynthInstance::kMinTuning ? std::min(hz, SynthInstance::kMaxTuning)
                                                          : SynthInstance::kMinTuning;
    Table().settings[slot].tuning = clamped;
    instance.SetTuning(clamped);
    return 0;
  });
}

int32_t SetEngineSlotTuningValue(int32_t slot, float hz) { return SetEngineSlotTuning(slot, hz); }

int32_t ResetEngineSlotCurveSegments(int32_t slot, int32_t capacity, int32_t baseFrame) {
  const SlotCallGate gate;
  return LockedSetUpChange(slot, [&](SynthInstance& instance) {
    return instance.ResetCurveSegments(capacity, baseFrame) != 0 ? -1 : 0;
  });
}

int32_t AddEngineSlotCurveSegment(int32_t slot, const CurveSegmentInput& segment) {
  const SlotCallGate gate;
  return LockedSetUpChange(slot,
                           [&](SynthInstance& instance) { return instance.AddCurveSegment(segment) != 0 ? -1 : 0; });
}

int32_t SetEngineSlotStartPosition(int32_t slot, int32_t frame, const float* phaseTable) {
  const SlotCallGate gate;
  return LockedSetUpChange(slot, [&](SynthInstance& instance) {
    instance.SetAudibleStart(frame, phaseTable);
    return 0;
  });
}

int32_t SetEngineSlotNamedValue(int32_t slot, const char* name, float value, uint8_t flag, float second,
                                float third) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  Table().instances[slot]->SendNameToSequencer(name, value, flag, second, third);
  return 0;
}

int32_t EngineSlotNoOperation(int32_t slot) {
  const SlotCallGate gate;
  return CheckSlot(slot);
}

int32_t MoveEngineSlotPhonemePosition(int32_t slot, int32_t delta) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  // A created engine has no score yet to move in.
  if (Table().states[slot] == kSlotCreated) return -1;
  Table().instances[slot]->MoveScorePosition(delta);
  return 0;
}

int32_t SetEngineSlotPhonemeSequence(int32_t slot, const PhonemeEntry* entries, int32_t count, int32_t bank,
                                     int32_t program) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  const int32_t state = Table().states[slot];
  if (state != kSlotConfigured && state != kSlotRunning) return -1;
  if (entries == nullptr && count > 0) return -1;
  Table().instances[slot]->AddScoreEvents(entries, count, bank, program);
  return 0;
}

int32_t SetEngineSlotPlayParameters(int32_t slot, const PlayParameters& parameters, int32_t flags) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  // A created engine has no score yet to take them.
  if (Table().states[slot] == kSlotCreated) return -1;
  Table().instances[slot]->SetScoreRecord(parameters, flags);
  return 0;
}

int32_t SetEngineSlotController(int32_t slot, int32_t type, int32_t value) {
  const SlotCallGate gate;
  if (const int32_t status = CheckSlot(slot); status != 0) return status;
  const int32_t state = Table().states[slot];
  if (state != kSlotConfigured && state != kSlotRunning) return -1;
  Table().instances[slot]->SetController(type, value);
  return 0;
}

int32_t HandVoiceRequestList(int32_t code, const VoiceRequestList* list) {
  const SlotCallGate gate;
  return HandOverVoiceList(code, [&](VoiceRegistry& registry) { registry.SetVoiceRequestListRaw(list); });
}

int32_t SetVoiceRequestListFromRecords(int32_t code, const VoiceInterfaceRecordList* list) {
  const SlotCallGate gate;
  return HandOverVoiceList(code, [&](VoiceRegistry& registry) { registry.SetVoiceRequestList(list); });
}

void ReleaseEngineSlotVoices() {
  EngineSlotTable& table = Table();
  for (int32_t slot = 0; slot < kEngineSlotCount; ++slot) {
    SynthInstance*& instance = table.instances[slot];
    if (instance == nullptr) continue;
    // A fresh instance holds nothing of the registry (singer, score, caches), whatever the old one
    // had taken from it. Should none be made, the slot is emptied rather than left pointing at freed
    // singers.
    instance->Stop();
    delete instance;
    instance = NewInstance(slot);
    ResetOutputBlockTail(&table.blocks[slot]);
    table.states[slot] = instance != nullptr ? kSlotCreated : kSlotEmpty;
  }
}

int32_t CountEngineSlots() {
  const SlotCallGate gate;
  // Creation and destruction on other threads fill and empty slots under the mutex.
  tkz::platform::EngineLock lock(EngineMutex());
  int32_t count = 0;
  for (SynthInstance* instance : Table().instances) count += instance != nullptr ? 1 : 0;
  return count;
}

SynthInstance* EngineSlotInstance(int32_t slot) { return SlotInRange(slot) ? Table().instances[slot] : nullptr; }
const EngineSlotSettings* EngineSlotSettingsOf(int32_t slot) {
  return SlotInRange(slot) ? &Table().settings[slot] : nullptr;
}
OutputBlock* EngineSlotOutputBlock(int32_t slot) { return SlotInRange(slot) ? &Table().blocks[slot] : nullptr; }
CReSample* EngineSlotConverter(int32_t slot) { return SlotInRange(slot) ? &Table().converters[slot] : nullptr; }

}  // namespace TKZ5
