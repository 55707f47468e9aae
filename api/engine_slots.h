#pragma once

// The 32 engine slots behind the engine interface: per slot a synthesis instance, a state, the
// settings of its last configuration, an output block and an output sample-rate converter, with the
// free functions every engine call of the host lands in. Each takes the slot number first, checks the
// initialised flag, the slot and its state, takes the engine mutex where the engine's set-up changes,
// and calls the slot's instance.
//
//   int slot = CreateEngineSlot(kInterfaceCode);                 // -1: none free, no handshake
//   ConfigureEngineSlot(slot, EngineConfig{48000, 256, "alto", 0, 0, 1, 0});
//   StartEngineSlot(slot);
//   int16_t samples[600];
//   PcmBuffer out{600, samples};
//   RenderEngineSlot(slot, MidiEventList{0, nullptr}, &out);     // out.count: samples delivered
//   DestroyEngineSlot(slot);
//
// Results: 0 success, -1 refused (not initialised, wrong state, missing handshake, bad value or buffer),
// -2 bad or empty slot (except where a function says otherwise). A refused call changes nothing, with
// the one exception the configuration keeps: a bad rate or frame count sets the slot back to state 2.
// States: 1 empty, 2 created, 3 configured (also after a stop), 4 running.

#include <cstdint>

#include "tkz/tkz.h"

namespace TKZ5 {

class SynthInstance;
struct OutputBlock;
class CReSample;
struct VoiceRequestList;
struct VoiceInterfaceRecordList;

inline constexpr int32_t kEngineSlotCount = 32;

enum EngineSlotState : int32_t {
  kSlotEmpty = 1,
  kSlotCreated = 2,
  kSlotConfigured = 3,
  kSlotRunning = 4,
  kSlotReserved = 5,  // never set; refused like an empty slot by destroy and reset
};

struct EngineSlotSettings {
  static constexpr int kNameChars = 260;
  int32_t outputSampleRate = 0;
  int32_t framesPerBlock = 0;
  char singerName[kNameChars] = {};
  int32_t firstStoredValue = 0;
  int32_t secondStoredValue = 0;
  int32_t mode = 0;
  float tuning = 440.0f;
};

int32_t CreateEngineSlot(int32_t code);
int32_t DestroyEngineSlot(int32_t slot);
int32_t ConfigureEngineSlot(int32_t slot, const EngineConfig& config);
int32_t StartEngineSlot(int32_t slot);
int32_t StopEngineSlot(int32_t slot);
// The slot number now used, or -1.
int32_t ResetEngineSlot(int32_t slot, bool rebuild);
int32_t RenderEngineSlot(int32_t slot, const MidiEventList& events, PcmBuffer* out);
int32_t RenderEngineSlotWithInfo(int32_t slot, const MidiEventList& events, PcmBuffer* out, FrameInfo* info);
int32_t StepEngineSlot(int32_t slot, const MidiEventList& events, FrameInfo* info);
int32_t GetEngineSlotState(int32_t slot);
int32_t GetEngineSlotLatency(int32_t slot, int32_t* frames);
int32_t IsEngineSlotIdle(int32_t slot);
int32_t SetEngineSlotLiveParameters(int32_t slot, const LiveVoiceControls& controls);
int32_t SetEngineSlotTuning(int32_t slot, float hz);
int32_t SetEngineSlotTuningValue(int32_t slot, float hz);
int32_t ResetEngineSlotCurveSegments(int32_t slot, int32_t capacity, int32_t baseFrame);
int32_t AddEngineSlotCurveSegment(int32_t slot, const CurveSegmentInput& segment);
int32_t SetEngineSlotStartPosition(int32_t slot, int32_t frame, const float* phaseTable);
int32_t SetEngineSlotNamedValue(int32_t slot, const char* name, float value, uint8_t flag, float second,
                                float third);
int32_t EngineSlotNoOperation(int32_t slot);
int32_t MoveEngineSlotPhonemePosition(int32_t slot, int32_t delta);
int32_t SetEngineSlotPhonemeSequence(int32_t slot, const PhonemeEntry* entries, int32_t count, int32_t bank,
                                     int32_t program);
int32_t SetEngineSlotPlayParameters(int32_t slot, const PlayParameters& parameters, int32_t flags);
int32_t SetEngineSlotController(int32_t slot, int32_t type, int32_t value);
int32_t HandVoiceRequestList(int32_t code, const VoiceRequestList* list);
int32_t SetVoiceRequestListFromRecords(int32_t code, const VoiceInterfaceRecordList* list);
int32_t CountEngineSlots();
void ResetOutputBlockTail(OutputBlock* block);

// Read access for tests and the manager.
SynthInstance* EngineSlotInstance(int32_t slot);
const EngineSlotSettings* EngineSlotSettingsOf(int32_t slot);
OutputBlock* EngineSlotOutputBlock(int32_t slot);
CReSample* EngineSlotConverter(int32_t slot);

}  // namespace TKZ5
