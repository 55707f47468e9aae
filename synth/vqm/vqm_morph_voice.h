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

#include "base/curves/envelope.h"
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

// A curve's values at positions that move by little from one call to the next (the bins of a
// spectrum, harmonics in order): each the bits GetValue gives (0 without a curve). A plain point curve
// read linearly or by steps is walked from the interval of the last position rather than searched;
// other curves are evaluated by GetValue. The curve must not change while the reader is used.
class VQMCurveReader {
 public:
  explicit VQMCurveReader(const CEnvelope* envelope);
  float At(double x) {
    if (envelope_ == nullptr) return 0.0f;
    if (points_ == nullptr) return envelope_->GetValue(x);
    const EnvelopePoint* p = points_;
    const int32_t n = count_;
    if (!(x > 0.0)) return p[0].value;
    if (x >= 1.0) return p[n - 1].value;
    // The first point above x, which GetValue's search finds among the ascending points.
    while (right_ > 1 && p[right_ - 1].position > x) --right_;
    while (right_ < n && !(p[right_].position > x)) ++right_;
    if (right_ >= n) return p[n - 1].value;
    const EnvelopePoint& a = p[right_ - 1];
    const EnvelopePoint& b = p[right_];
    if (step_ || x == a.position) return a.value;
    const double t = (x - a.position) / (b.position - a.position);
    return static_cast<float>(static_cast<double>(a.value) + (static_cast<double>(b.value) - a.value) * t);
  }

 private:
  const CEnvelope* envelope_;
  const EnvelopePoint* points_ = nullptr;  // null: every value through GetValue
  int32_t count_ = 0;
  bool step_ = false;
  int32_t right_ = 1;  // the first point above the last position asked (1 .. count)
};

class MorphVoice {
 public:
  static constexpr int kMaxHarmonics = 500;
  // Peaks of a sample frame the voice has room for from construction (more are taken by growing).
  static constexpr int kReservedPeaks = 512;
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
  // Moves the sample's harmonics onto the voice's. With `spectrum` (the analysed segment as a complex
  // spectrum of analysisBins + 1 bins) the output spectrum is written directly; without it the owner's
  // output levels and phases are written from its source levels and phases (the interpolating form).
  void MorphHarmonics(const VQMSampleEntry& entry, const CSMSFrame& voiceFrame, float fh, float t, int voicedRun,
                      const float* phases, int harmonics, int analysisBins, const float* spectrum);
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
