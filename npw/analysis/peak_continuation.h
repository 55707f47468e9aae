#pragma once

// Peak continuation: turns the spectral peaks of the analysed frames into the sinusoidal components of
// the frames (PeakMagnitudes, PeakFrequencies, PeakPhases), so that entry i of consecutive frames
// describes the same partial. A table of guides follows the partials; each frame gets one peak entry
// per guide. Channel 0 (truncated) picks the mode:
//   1 harmonic: guide i follows harmonic i + 1 of the frame's pitch; only voiced frames get peaks;
//   2 free: guides start on peaks and follow them by frequency; a peak no guide takes opens a new
//     guide or wakes a sleeping one; guides whose track has ended go to sleep;
//   0 off; any other value sets the guides up empty and writes no peaks.
//
//   PeakContinuation continuation(&parameters, frameRate);   // delay C from channels 6 and 7
//   // every frame step, after the F0 stage, with the slot list from the residual stage on:
//   continuation.Process(slots, time);          // continues slots[C], cleans slots[0 .. C]
//   continuation.Finish(windowLength, nyquist);  // pulls masked entries of slots[C] to their harmonics
//
// Entries 0 .. C - 1 of the list are the window in which FillGaps removes tracks shorter than channel 6
// seconds and bridges gaps shorter than channel 7 seconds before the frames leave the pipeline.
//
// Guarantees: all tables are fixed (1500 guides; guide counts asked for beyond that are held to 1500)
// and made at construction; a frame step allocates only through the frames' own peak arrays. Contested
// peaks are settled without recursion, so no peak table makes the stack grow.

#include <cstdint>
#include <memory>

#include "npw/base/envelope.h"
#include "npw/base/spectral_peaks.h"

class SynthesisParameterSet;
struct FrameSlot;

// One guide: the partial it follows and its three candidate peaks of the continued frame.
struct PeakGuide {
  float level;         // dB of the peak last written; -FLT_MAX for a new harmonic guide; 10000 asleep
  float frequency;     // expected frequency, Hz; 0 = no track
  int32_t previousPeak;  // its peak in the previously continued frame, -1 none
  int32_t peak;        // its peak in the continued frame, -1 none
  int32_t rank;        // position (0 .. 2) in `order` of the candidate taken
  int32_t candidate[3];  // peak indices, -1 empty
  float distance[3];   // |candidate frequency - guide frequency|, Hz
  float candidateLevel[3];  // the candidate's level, or its level difference under scoring rule 1
  float score[3];      // lower is better
  int32_t order[3];    // candidate slots by ascending score
  int32_t sleeping;    // mode 2: 1 = idle, may take a new peak
};
static_assert(sizeof(PeakGuide) == 21 * 4);

class PeakContinuation {
 public:
  static constexpr int kCapacity = 1500;
  static constexpr int kMaxDelay = 64;  // frames; the driver's slot pipeline holds no more

  // delay C = trunc(max(channel 6, channel 7 at time 0) x frameRate), held to [0, kMaxDelay].
  PeakContinuation(SynthesisParameterSet* parameters, float frameRate);
  PeakContinuation(const PeakContinuation&) = delete;
  PeakContinuation& operator=(const PeakContinuation&) = delete;

  static int DelayFor(SynthesisParameterSet* parameters, float frameRate);

  // One frame step on the slot list (entry C the continued frame, entry 0 the oldest of the window).
  int Process(FrameSlot* slots, double time);
  // Sidelobe correction of the continued frame: entries under the main lobe of a neighbouring peak are
  // pulled towards their harmonic position by channel 36. Nothing for an unvoiced frame.
  int Finish(int windowLength, float nyquist);
  // Short tracks removed, short gaps bridged, silent mode-2 guides put to sleep, over entries 0 .. C.
  int FillGaps();

  int InitGuides();
  int MatchGuides();
  int WriteGuides();
  // 0 when a candidate was taken (guide.peak), 2 when none.
  int FindCandidates(PeakGuide& guide, const NPW::SpectralPeak* table, int n, int h);
  // Settles a peak wanted by two guides; the loser tries its next candidate (channel 10).
  int ResolveConflict(int challenger, int holder);
  // The ordering test: the guide's peak becomes -1 when taking it would make two tracks cross.
  int CheckOrdering(int guide, int n);
  float MaxDeviation(float frequency, int h);
  int PullToHarmonics();
  int PullToPeaks();
  int FindChosenRank(PeakGuide& guide);
  int CompareChosen(const PeakGuide& a, const PeakGuide& b) const;
  int SwapOrder(PeakGuide& guide, int a, int b);

  // Harmonic target of guide i for pitch p (Hz), stretched by channel 35 once that curve has a value.
  float HarmonicTarget(int i, float p) const;
  // Level (dB) of a peak's main lobe at a distance in units of 2.25 transform spacings.
  float MaskLevel(double x) const { return maskCurve.GetValue(x); }

  int Delay() const { return delay; }
  int GuideCount() const { return guideCount; }
  const PeakGuide& Guide(int i) const { return guides[i]; }
  PeakGuide& Guide(int i) { return guides[i]; }
  bool Active() const { return active != 0; }
  uint8_t Mode() const { return mode; }
  float ReferencePitch() const { return referencePitch; }
  bool Masked(int entry) const { return maskedFlags[entry] != 0; }
  // The guide holding a peak of the continued frame (-1 when none holds it); Claim gives it one.
  int Owner(int peak) const { return claimed[peak] != 0 ? owner[peak] : -1; }
  void Claim(int peak, int guide);

 private:
  float Channel(uint32_t channel) const;
  float ChannelAt(uint32_t channel, double at) const;
  // Entry C of the list and its frame's pitch (Hz; 0 when unvoiced).
  FrameSlot& Continued() const;
  float ContinuedPitch() const;
  int PeakCountOf(int entry) const;
  const NPW::SpectralPeak* TableOf(int entry) const;
  bool OrderingHolds(int g, int n);
  void ReduceToLoudest();

  SynthesisParameterSet* parameters;
  FrameSlot* slots = nullptr;
  double time = 0.0;
  float frameRate;
  int delay;
  int guideCount = 0;
  std::unique_ptr<PeakGuide[]> guides;
  std::unique_ptr<int32_t[]> claimed;
  std::unique_ptr<int32_t[]> owner;
  int active = 0;
  uint8_t mode = 1;
  NPW::CEnvelope maskCurve;
  float referencePitch = 0.0f;
  std::unique_ptr<NPW::SpectralPeak[]> peakScratch;
  std::unique_ptr<int32_t[]> peakTaken;
  std::unique_ptr<int32_t[]> maskedFlags;
};
