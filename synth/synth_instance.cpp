#include "synth/synth_instance.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "api/output_block.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

SynthInstance::SynthInstance(VoiceRegistry* registry, tkz::platform::HANDLE mutex)
    : registry_(registry), mutex_(mutex) {}

SynthInstance::~SynthInstance() = default;

int SynthInstance::LoadVoice(const VoiceSetup& setup) {
  CDBSinger* common = registry_ != nullptr ? registry_->GetCommonSinger() : nullptr;
  if (common == nullptr) return -3;
  commonSinger_ = common;
  setup_ = setup;
  setup_.singerName[VoiceSetup::kTextChars] = '\0';
  sampleRate_ = static_cast<float>(std::clamp(setup_.sampleRate, 1.0, 44100.0));
  // The hop is a power of two in 4..65536: the largest not above the requested frame count.
  const int32_t requested = std::clamp<int32_t>(setup_.framesPerBlock, 4, 65536);
  int32_t hop = 4;
  while (hop * 2 <= requested) hop *= 2;
  hop_ = static_cast<float>(hop);
  halfRate_ = sampleRate_ / 2.0f;
  framePeriod_ = static_cast<double>(hop_) / sampleRate_;
  voiceLoaded_ = 1;
  return 0;
}

int SynthInstance::Start() {
  streamTime_ = 0.0;
  frameCounter_ = 0;
  curveSegmentCursor_ = 0;
  running_ = true;
  return 0;
}

int SynthInstance::Stop() {
  running_ = false;
  return 0;
}

int SynthInstance::SetTuning(float hz) {
  // NaN fails both comparisons; it is taken as the lower limit rather than stored.
  setup_.tuning = hz >= kMinTuning ? std::min(hz, kMaxTuning) : kMinTuning;
  return 0;
}

int SynthInstance::ResetCurveSegments(int32_t capacity, int32_t baseFrame) {
  if (capacity < 0) return -1;
  curveSegmentCursor_ = 0;
  setup_.baseFrame = baseFrame;
  setup_.segments.clear();
  try {
    setup_.segments.reserve(static_cast<size_t>(capacity));
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int SynthInstance::AddCurveSegment(const CurveSegmentInput& input) {
  if (input.values == nullptr || input.pitches == nullptr || input.length <= 0) return -1;
  try {
    CurveSegment segment;
    segment.a = input.a;
    segment.b = input.b;
    segment.c = input.c;
    segment.d = input.d;
    segment.values.assign(input.values, input.values + input.length);
    segment.pitches.assign(input.pitches, input.pitches + input.length);
    setup_.segments.push_back(std::move(segment));
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int SynthInstance::SetAudibleStart(int32_t frame, const float* phaseTable) {
  const int64_t audible = static_cast<int64_t>(frame) + kAudibleStartOffset;
  if (audible < 0 || audible > INT32_MAX || frameCounter_ >= audible) {
    startGate_ = 0;
    audibleStartFrame_ = 0;
  } else {
    startGate_ = 1;
    audibleStartFrame_ = static_cast<int32_t>(audible);
  }
  phaseTable_ = phaseTable;
  return 0;
}

bool SynthInstance::IsBeforeAudibleStart(int32_t frame) const {
  return startGate_ != 0 && static_cast<int64_t>(frame) < static_cast<int64_t>(audibleStartFrame_) - 1;
}

int SynthInstance::SetScoreRecord(const PlayParameters& parameters, int32_t flags) {
  if ((flags & 4) != 0) readDetailLevel_ = parameters.values[2];
  return 0;
}

int SynthInstance::SetController(int32_t /*type*/, int32_t /*value*/) {
  // Controllers reach the timeline of a real-time engine; without one there is nothing to set.
  return 0;
}

int SynthInstance::MoveScorePosition(int32_t /*delta*/) { return 0; }

int SynthInstance::AddScoreEvents(const PhonemeEntry* /*entries*/, int32_t /*count*/, int32_t /*bank*/,
                                  int32_t /*program*/) {
  return 0;
}

void SynthInstance::SendNameToSequencer(const char* /*name*/, float /*value*/, uint8_t /*flag*/, float /*second*/,
                                        float /*third*/) {
  // The sequencer discards named values.
}

int SynthInstance::RenderBlock(const MidiEventList& /*events*/, OutputBlock* block, FrameInfo* /*info*/) {
  if (block == nullptr) return -1;
  block->channelCount = 1;
  // Without an output frame processor the frame is silent: 256 zero samples.
  block->byteCount = 2 * kFrameSamples;
  std::memset(block->samples, 0, static_cast<size_t>(block->byteCount));
  return 0;
}

int SynthInstance::StepWithoutAudio(const MidiEventList& /*events*/, FrameInfo* /*info*/) {
  // Without an output frame processor the time axis does not move.
  return 0;
}

}  // namespace TKZ5
