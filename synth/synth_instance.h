#pragma once

// The synthesizer behind one engine slot: it keeps the host's set-up, the tuning, the per-frame curve
// segments and the audible start, and renders one 256-sample frame per call.
//
//   SynthInstance instance(&GlobalVoiceRegistry(), EngineMutex());
//   VoiceSetup setup;                      // rate, frames per block, mode, tuning, segments
//   if (instance.LoadVoice(setup) == 0) {  // -3: the registry has no common singer
//     instance.Start();
//     instance.RenderBlock(events, &block, nullptr);   // one frame into an OutputBlock
//     instance.Stop();
//   }
//
// This is the instance's control side: construction, voice loading (the common singer, the set-up,
// rate and hop), tuning, curve segments, the audible start gate, start and stop, and the render and
// step calls of an instance that has no output frame processor, which give a silent frame. The score
// (timeline, sequencer) and the frame renderers join it in place; until then an engine renders
// silence. Guarantees: no call allocates on the render path; bad arguments give a status.

#include <cstdint>
#include <vector>

#include "platform/engine_mutex.h"
#include "tkz/tkz.h"

namespace TKZ5 {

class CDBSinger;
class VoiceRegistry;
struct OutputBlock;

// One host curve segment: frames a..d relative to the base frame, the value range c <= r < b, the lead
// range a <= r < d; entry i of both arrays belongs to r = c + i.
struct CurveSegment {
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  int32_t d = 0;
  std::vector<float> values;
  std::vector<float> pitches;  // cents relative to 440 Hz; -FLT_MAX: no override
};

// The set-up the slot layer builds for LoadVoice.
struct VoiceSetup {
  static constexpr int kTextChars = 261;

  int32_t first = 1;
  uint8_t flags[5] = {};
  int16_t value = -1;
  char text[kTextChars] = {};
  int32_t textValue = 256;
  char singerName[kTextChars + 1] = {};
  double sampleRate = 44100.0;
  uint16_t framesPerBlock = 256;
  uint8_t option = 1;
  int32_t mode = 0;            // 1 sequenced, 2 real-time
  int64_t reserved = 0;
  float tuning = 440.0f;       // A4 in Hz
  int32_t baseFrame = 0;
  std::vector<CurveSegment> segments;
};

class SynthInstance {
 public:
  static constexpr float kMinTuning = 415.3f;
  static constexpr float kMaxTuning = 466.2f;
  // Frames between a start position and the first audible frame.
  static constexpr int32_t kAudibleStartOffset = 3087;
  static constexpr int32_t kFrameSamples = 256;

  SynthInstance(VoiceRegistry* registry, tkz::platform::HANDLE mutex);
  ~SynthInstance();
  SynthInstance(const SynthInstance&) = delete;
  SynthInstance& operator=(const SynthInstance&) = delete;

  // 0, or -3 when the registry has no common singer (nothing changes then).
  int LoadVoice(const VoiceSetup& setup);
  int Start();
  int Stop();
  // Clamps to 415.3..466.2 Hz. 0.
  int SetTuning(float hz);
  // 0; -1 for a negative capacity.
  int ResetCurveSegments(int32_t capacity, int32_t baseFrame);
  // -1 when an array is null or the length is not positive; else 0.
  int AddCurveSegment(const CurveSegmentInput& input);
  int SetAudibleStart(int32_t frame, const float* phaseTable);
  bool IsBeforeAudibleStart(int32_t frame) const;
  // Play parameters: flag 4 sets the read-detail level from the third value. 0.
  int SetScoreRecord(const PlayParameters& parameters, int32_t flags);
  int SetController(int32_t type, int32_t value);
  int MoveScorePosition(int32_t delta);
  int AddScoreEvents(const PhonemeEntry* entries, int32_t count, int32_t bank, int32_t program);
  void SendNameToSequencer(const char* name, float value, uint8_t flag, float second, float third);
  void NoOperation() {}
  void SetLiveControls(const LiveVoiceControls& controls) { liveControls_ = controls; }

  // One frame into the block. 0.
  int RenderBlock(const MidiEventList& events, OutputBlock* block, FrameInfo* info);
  int StepWithoutAudio(const MidiEventList& events, FrameInfo* info);

  // Read access for the slot layer and tests.
  const VoiceSetup& GetSetup() const { return setup_; }
  float GetSampleRate() const { return sampleRate_; }
  float GetHop() const { return hop_; }
  double GetFramePeriod() const { return framePeriod_; }
  bool IsVoiceLoaded() const { return voiceLoaded_ != 0; }
  bool IsRunning() const { return running_; }
  bool HasTimeline() const { return false; }
  bool GetStartGate() const { return startGate_ != 0; }
  int32_t GetAudibleStartFrame() const { return audibleStartFrame_; }
  const float* GetPhaseTable() const { return phaseTable_; }
  int32_t GetFrameCounter() const { return frameCounter_; }
  int32_t GetReadDetailLevel() const { return readDetailLevel_; }
  const LiveVoiceControls& GetLiveControls() const { return liveControls_; }
  CDBSinger* GetCommonSinger() const { return commonSinger_; }
  tkz::platform::HANDLE GetMutex() const { return mutex_; }

 private:
  VoiceRegistry* registry_;
  tkz::platform::HANDLE mutex_;
  uint8_t voiceLoaded_ = 0;
  LiveVoiceControls liveControls_{{64, 64, 64, 64, 127, 64}};
  VoiceSetup setup_;
  CDBSinger* commonSinger_ = nullptr;
  float hop_ = 256.0f;
  double framePeriod_ = 256.0 / 44100.0;
  float sampleRate_ = 44100.0f;
  float halfRate_ = 22050.0f;
  double streamTime_ = 0.0;
  int32_t frameCounter_ = 0;
  uint64_t curveSegmentCursor_ = 0;
  int32_t readDetailLevel_ = 1;
  uint8_t startGate_ = 0;
  int32_t audibleStartFrame_ = 0;
  const float* phaseTable_ = nullptr;
  bool running_ = false;
};

}  // namespace TKZ5
