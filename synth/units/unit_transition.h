#pragma once

// The join state between two units that follow each other in time. Every planned note event carries one
// `UnitTransition` describing the join from the previous event's unit into its own. The planners only
// build, reset and destroy it; the renderer prepares it (the last frame of the previous unit, the first
// frame of the new one, their levels and phoneme context) when the event comes within reach, and then
// shapes the frames near the join.
//
//   UnitTransition transition;      // 44,100 Hz, 22,050 Hz Nyquist, 500-float phase memory, no frames
//   transition.Reset(0);            // unprepared; frames, curves and memory kept for the next join
//   transition.Reset(1);            // also gives back the join frames and the phase memory
//
// Guarantees: the transition owns its join frames, phase curves and phase memory and frees them when
// destroyed; Reset(0) never allocates or frees, so a note event can be reused on the render path.

#include <cstdint>
#include <memory>

namespace TKZ5 {

class CDBSinger;
class CEnvelope;
class CSMSFrame;
struct PhoneticGroup;

class UnitTransition {
 public:
  static constexpr float kBuiltSampleRate = 44100.0f;
  static constexpr float kBuiltNyquist = 22050.0f;
  // Harmonics whose last phase difference is remembered (2000 bytes).
  static constexpr int kPhaseMemoryLength = 500;
  // A phase memory entry that holds no value yet.
  static constexpr float kNoPhase = 100.0f;

  UnitTransition();
  ~UnitTransition();
  UnitTransition(const UnitTransition&) = delete;
  UnitTransition& operator=(const UnitTransition&) = delete;

  // Unprepares the transition: the prepared flag and every value the preparation sets return to their
  // built state. With releaseStorage set, the two join frames and the phase memory are freed as well
  // (the phase curves stay until destruction).
  void Reset(int releaseStorage);

  // The phase memory, allocated (every entry kNoPhase) when missing. Null only when memory is exhausted.
  float* EnsurePhaseMemory();

  // ---- shaping the frames near the join (synth/units/transition_shaping.cpp) ----
  // Frames before the join move toward the new unit's join frame, frames from the join on toward the
  // previous unit's, with a weight that falls linearly with the distance from the join.
  //
  // Voiced joins (both join frames pitched) move the pitch, harmonic positions and EpR model of the
  // frame (pitch in cents or Hz by its flag); `warp` is the caller's curve for the residual envelope's
  // frequency warp (its storage is reused). Unvoiced joins into or out of an unvoiced fricative or
  // whispered phoneme ramp `joinGain` from the quieter unit's level. 1 when the frame lay in the voiced
  // window and was shaped, else 0. A join into a two-phoneme unit with a lead of 0 frames is not shaped
  // after the join.
  uint8_t ShapeFrame(CSMSFrame& frame, int32_t frameIndex, int32_t joinFrameIndex, float nyquistFrequency,
                     const PhoneticGroup* vowels, float& joinGain, uint8_t realtime, const CDBSinger* singer,
                     CEnvelope& warp) const;
  // Adds the phase difference between the two units (phase curves A1 and A2 read at the frequency map's
  // position of each harmonic, unwrapped against the last frame's difference per harmonic) to the
  // harmonics' phases near the join. Nonzero when the frame lies in the phase window.
  uint8_t AlignPhases(CSMSFrame& frame, int32_t frameIndex, int32_t joinFrameIndex, const CEnvelope& frequencyMap,
                      float nyquistFrequency, const PhoneticGroup* vowels, uint8_t realtime);
  // Phase curves of a (into A1 or A2) and b (into B1 or B2), made on first use; a frame without a phase
  // curve leaves its curve as it was.
  void SetFirstEnvelopePair(const CSMSFrame& a, const CSMSFrame& b, float weight);
  void SetSecondEnvelopePair(const CSMSFrame& a, const CSMSFrame& b, float weight);
  // Both join frames carry a pitch.
  uint8_t IsVoiced() const;

  float sampleRate = kBuiltSampleRate;
  float nyquist = kBuiltNyquist;
  std::unique_ptr<CSMSFrame> joinFrameA;  // last frame of the previous unit
  std::unique_ptr<CSMSFrame> joinFrameB;  // first frame of the new unit
  std::unique_ptr<CEnvelope> phaseCurveA1;
  std::unique_ptr<CEnvelope> phaseCurveB1;
  float phaseWeight1 = 0.0f;
  std::unique_ptr<CEnvelope> phaseCurveA2;
  std::unique_ptr<CEnvelope> phaseCurveB2;
  float phaseWeight2 = 0.0f;
  uint8_t prepared = 0;
  int32_t previousPhoneme = -1;    // the previous event's first phoneme
  int32_t joinPhoneme = -1;        // the new event's first phoneme
  uint8_t previousStationary = 0;  // the previous event has no second phoneme
  uint8_t newStationary = 0;       // the new event has no second phoneme
  float clearedAtPreparation = 0.0f;
  std::unique_ptr<float[]> phaseMemory;  // kPhaseMemoryLength entries; the engine gives one with the join storage
  float previousLevel = 0.0f;
  float newLevel = 0.0f;
  int32_t previousNoteLength = 0;
  int32_t newNoteLength = 0;
  int32_t previousTailLength = 0;  // previous event's length less its lead length, in frames
  int32_t newLeadLength = 0;       // the new event's lead length, in frames
};

}  // namespace TKZ5
