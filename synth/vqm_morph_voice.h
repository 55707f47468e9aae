#pragma once

// One playback of a voice-quality sample entry under the rendered voice: a MorphVoice walks through
// the entry's recorded sample at the speed that transposes it to the voice's pitch, bouncing between
// the entry's loop points (or, with the set's random-loop switch, loop points drawn anew at every
// bounce in the outer quarters of the entry), and delivers a spectrum its owner mixes into the voice.
//
//   MorphVoice voice(owner);          // sized from the owner; allocates nothing afterwards
//   voice.Reset(entry);               // at the start of the entry's loop
//   voice.MorphFrame(entry, frame, fh, t, run, phases, amount);
//   mix(voice.OutputReal(), voice.OutputImaginary(), voice.OutputBinCount());
//
// Guarantees: every position stays inside [loop start + period, loop end - period] after a frame;
// with the hold switch the voice plays forward once and is finished at its first bounce; random
// loop points come from the owner engine's generator, never from a process-wide one.
#include <array>
#include <cstdint>

#include "base/envelope.h"
#include "platform/aligned.h"
#include "sms/frame.h"

namespace TKZ5 {

class CVQMorph;
struct VQMSampleSet;
struct VQMSampleEntry;

// The outputs k = 0 .. length - 1 of a read through the interpolator from start + k step whose taps
// all lie inside a buffer of size samples: [*first, *last), both length when there are none.
void VQMReadableRange(double start, double step, int length, int64_t size, int* first, int* last);
// x moved by whole turns into 0 .. 2 pi: fmod's remainder, one turn up when it is negative.
double VQMWrapTwoPi(double x);

// A curve's values (GetValue; 0 without a curve) at the last few positions asked: a position asked
// again with the same bits is answered from there rather than evaluated again.
class VQMEnvelopeMemo {
 public:
  explicit VQMEnvelopeMemo(const CEnvelope* envelope) : envelope_(envelope) {}
  float At(double position);

 private:
  static constexpr int kKept = 4;
  const CEnvelope* envelope_;
  uint64_t keys_[kKept] = {};
  float values_[kKept] = {};
  int count_ = 0;
  int next_ = 0;
};

class MorphVoice {
 public:
  static constexpr int kMaxHarmonics = 500;
  // Frames between a position and the time of the entry's analysed frames.
  static constexpr int kFrameTimeOffset = 128;

  explicit MorphVoice(const CVQMorph& owner);
  MorphVoice(const MorphVoice&) = delete;
  MorphVoice& operator=(const MorphVoice&) = delete;

  // At the start of entry m's loop: no output, position 0, the entry's loop points, nothing rendered.
  void Reset(int entry);
  // One frame of entry m under the voice frame (fundamental fh after re-alignment, t the time into
  // the current pitch period, the length of the voiced run, the voice's harmonic phases) at the mapped
  // amount d. Returns true.
  bool MorphFrame(int entry, CSMSFrame& frame, float fh, float t, int voicedRun, const float* phases, float d);

  const float* OutputReal() const { return outputReal_.get(); }
  const float* OutputImaginary() const { return outputImaginary_.get(); }
  float* OutputReal() { return outputReal_.get(); }
  float* OutputImaginary() { return outputImaginary_.get(); }
  int OutputBinCount() const { return outputBinCount_; }
  void SetOutputBinCount(int count) { outputBinCount_ = count; }
  bool Finished() const { return finished_; }
  float PositionFraction() const { return positionFraction_; }
  double Position() const { return position_; }
  double LoopStart() const { return loopStart_; }
  double LoopEnd() const { return loopEnd_; }
  float Direction() const { return direction_; }
  int Entry() const { return entry_; }
  int FramesRendered() const { return framesRendered_; }
  // The sample harmonic that target harmonic i takes (before the entry's own harmonic map).
  int MappedHarmonic(int i) const { return harmonicMap_[static_cast<size_t>(i)]; }

 private:
  const VQMSampleEntry* EntryAt(int entry) const;
  // The entry's analysed frames around sample time `position` - 128 periods: A, B (A again at the
  // end), the fraction g toward B; the work frame interpolated between them. False without frames.
  bool LocateSourceFrames(const VQMSampleEntry& entry);
  // The work frame at the position, the fundamental it reports, the L samples of the segment.
  double ReadSource(const VQMSampleEntry& entry, float fh, double step, int length);
  void BuildEnvelopes(CSMSFrame& voiceFrame, float fh);
  void MorphHarmonics(const VQMSampleEntry& entry, const CSMSFrame& voiceFrame, float fh, float t, int voicedRun,
                      const float* phases, int harmonics, int analysisBins);
  void ApplyPulseWindow(float fh, float t, float d, int length, int halfLength);
  // Holds the position `margin` seconds inside the entry's loop points, turning it there; a held
  // voice turned at the loop end is finished.
  void KeepInsideEntry(const VQMSampleEntry& entry, double margin);
  // Clamp, advance and turnaround of the playback position for one frame at ratio h and size factor
  // fz; the half length of the segment in samples decides where the segment's far end lies.
  void AdvancePosition(const VQMSampleEntry& entry, double h, int fz, int halfLength);

  float amount_ = 0.0f;
  const CVQMorph& owner_;
  tkz::platform::AlignedArray<float> outputReal_;
  tkz::platform::AlignedArray<float> outputImaginary_;
  int outputBinCount_ = -1;
  int entry_ = -1;
  double position_ = -1.0;
  std::array<int32_t, kMaxHarmonics> harmonicMap_{};
  std::array<int32_t, kMaxHarmonics> harmonicCounters_{};
  float direction_ = 1.0f;
  double loopStart_ = -1.0;
  double loopEnd_ = -1.0;
  int framesRendered_ = -1;
  bool finished_ = false;
  float positionFraction_ = -1.0f;
  CSMSFrame before_;
  CSMSFrame after_;

  // Work state of one frame, kept here so that a frame allocates nothing once sizes are reached.
  CSMSFrame work_;
  CEnvelope sampleEnvelope_;
  CEnvelope* voiceEnvelope_ = nullptr;
  // The envelopes of sample frames stored without one, built from their peaks (A's and B's).
  CEnvelope peakEnvelopeA_;
  CEnvelope peakEnvelopeB_;
  const CSMSFrame* sourceA_ = nullptr;
  const CSMSFrame* sourceB_ = nullptr;
  float sourceWeight_ = 0.0f;
  double ratio_ = 1.0;
  int sizeFactor_ = 1;
};

}  // namespace TKZ5
