#pragma once

// The vibrato voice of a synthesis instance. Vibrato is taken from recorded vibrato samples of the
// common singer ("voice"/"vibrato"/<type>): a section (attack, body or release) of a recording is
// chosen, its frames decoded once per process, and three shape curves derived per half cycle between its time
// marks (the local pitch centre, the local excitation-gain centre and the peak slope). Playing it
// moves through the section at a controllable rate (body sections turn back at their last mark) and
// reports the sample's pitch deviation from its local centre, scaled by the depth; it can also move a
// frame's excitation toward the sample's.
//
//   CSynVVibrato vibrato;
//   vibrato.Bind(registry, commonSinger, framePeriod, mutex); // at voice load and start
//   vibrato.SelectVibrato(0, 0, "normal", 0, pitchCents, 1);
//   float cents = 0.0f;
//   vibrato.ComputeValue(depth, rateHz, &cents);              // one frame
//
// Guarantees: a section is decoded from the singer's shared data stream under the engine mutex given to
// Bind, once per process, and kept by its part, read only, for every engine (nothing else takes the mutex);
// selecting the section already selected does no work, so playback allocates nothing. After Preload of a
// vibrato type, selecting any of its sections allocates nothing either: every section was decoded and
// listed there, and the time map and shape curves given room for the longest. Sections with fewer than
// three time marks are refused; playback without a decoded section, or at a time with no frame, leaves
// everything as it is and returns 1.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "base/curves/envelope.h"
#include "platform/engine_mutex.h"

namespace TKZ5 {

class CDBSinger;
class CDBVVibratoPhUPart;
class CSMSFrame;
class CSMSRegion;
class VoiceRegistry;

class CSynVVibrato {
 public:
  static constexpr int kSectionTypes = 3;  // 0 attack, 1 body, 2 release
  // ComputeFrame mask bits.
  static constexpr uint32_t kPitch = 0x40;
  static constexpr uint32_t kGain = 0x1;
  static constexpr uint32_t kSlope = 0x4 | 0x10;

  CSynVVibrato();
  ~CSynVVibrato();
  CSynVVibrato(const CSynVVibrato&) = delete;
  CSynVVibrato& operator=(const CSynVVibrato&) = delete;

  // The registry (for the common singers), the singer whose vibratos are used until a selection finds
  // a common singer, and the time one frame advances (seconds).
  // `mutex` is the engine mutex, which guards the singers' data streams (null: no locking).
  void Bind(VoiceRegistry* registry, CDBSinger* singer, double timeStep, tkz::platform::HANDLE mutex = nullptr);
  // Decodes every section of that type in the vibrato `name` (unit 0) of the common singer the keys
  // name (or the bound singer), and gives the curves room for the longest, so that a later
  // SelectVibrato of any of them reads nothing and allocates nothing. The playback and the selection
  // are left as they are. Allocates: at voice load, never on a render call.
  void Preload(int32_t key1, int32_t key2, const char* name, uint8_t type);
  // Interval 1, fraction 0, forward, no current section.
  void ResetPlayback();
  // No current section, from the start of the section's first interval again (a vibrato that stops and
  // starts again restarts its section).
  void StopPlayback();

  // 0 when a section of the type is selected (or already was); 1 for a type above 2, no section found,
  // or a section with fewer than three time marks.
  int SelectVibrato(int32_t key1, int32_t key2, const char* name, int32_t id, float pitch, uint8_t type);
  // One playback step with its effect on the frame (mask bits above) and the pitch deviation (cents,
  // scaled by depth) added to *pitchOut. 1 without a playable section.
  int ComputeFrame(uint32_t mask, CSMSFrame& frame, float depth, float rate, float* pitchOut);
  // One playback step, the pitch deviation only.
  int ComputeValue(float depth, float rate, float* pitchOut);

  // The playback position (fraction, current type, interval and direction), for a caller that looks
  // ahead without moving the vibrato on.
  struct Playback {
    float fraction;
    int32_t type;
    int32_t interval;
    int32_t direction;
  };
  Playback SavePlayback() const { return {fraction_, currentType_, interval_, direction_}; }
  void RestorePlayback(const Playback& p) {
    fraction_ = p.fraction;
    currentType_ = p.type;
    interval_ = p.interval;
    direction_ = p.direction;
  }

  // State, for the instance and tests.
  int32_t CurrentType() const { return currentType_; }
  float Fraction() const { return fraction_; }
  int32_t IntervalIndex() const { return interval_; }
  int32_t Direction() const { return direction_; }
  float SelectedPosition() const { return selectedPosition_; }
  CDBSinger* Singer() const { return singer_; }
  const CEnvelope& TimeMap() const { return timeMap_; }
  const CEnvelope& PitchCentre() const { return pitchCentre_; }
  const CEnvelope& GainCentre() const { return gainCentre_; }
  const CEnvelope& SlopeCurve() const { return slopeCurve_; }
  const CSMSRegion* Region(int type) const { return type >= 0 && type < kSectionTypes ? regions_[type] : nullptr; }
  size_t DecodedCount() const { return decoded_.size(); }
  // The playback position of the last step (0..1 of the section) and the time in the section.
  double LastPosition() const { return lastPosition_; }
  double LastTime() const { return lastTime_; }

 private:
  struct Sample {
    const CSMSFrame* a = nullptr;
    const CSMSFrame* b = nullptr;
    float w = 0.0f;
  };
  // Advances the playback by one frame at the rate; false when there is nothing to play.
  bool Step(float rate, Sample& sample);
  void BuildShapeCurves(const CSMSRegion& region, double startTime);
  // The region of a section of `singer`'s, decoded once per process from its data stream (under the
  // engine mutex) and listed for this vibrato; null when it cannot be read.
  const CSMSRegion* DecodedSection(CDBSinger* singer, CDBVVibratoPhUPart* part, int32_t index, int32_t regionIndex);

  VoiceRegistry* registry_ = nullptr;
  tkz::platform::HANDLE mutex_ = nullptr;
  CDBSinger* singer_ = nullptr;
  std::string name_;
  int32_t id_ = -1;
  double timeStep_ = 256.0 / 44100.0;

  float selectedPosition_ = 0.0f;
  CEnvelope pitchCentre_;
  CEnvelope gainCentre_;
  CEnvelope slopeCurve_;
  CDBVVibratoPhUPart* parts_[kSectionTypes] = {};
  int32_t sections_[kSectionTypes] = {-1, -1, -1};
  const CSMSRegion* regions_[kSectionTypes] = {};  // kept by their parts
  int32_t currentType_ = -1;
  // The section type whose time marks and shape curves the object holds (one set serves all types).
  int32_t loadedType_ = -1;
  float fraction_ = 0.0f;
  int32_t interval_ = 1;
  int32_t direction_ = 0;
  CEnvelope timeMap_;
  double lastPosition_ = 0.0;
  double lastTime_ = 0.0;
  // The sections this vibrato has played, by (0, part, section index): their regions, read once per
  // process and kept by the part for every engine.
  std::map<std::tuple<int32_t, const CDBVVibratoPhUPart*, int32_t>, const CSMSRegion*> decoded_;
};

}  // namespace TKZ5
