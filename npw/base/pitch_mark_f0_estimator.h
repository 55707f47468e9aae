#pragma once

// The record of the spectral analysis's pitch-mark F0 estimator (its F0 modes 0 and 2): it works on
// the analysis's input ring of n samples and on a second ring of n doubles (the band-passed copy) in
// which it searches local maxima. The analysis builds it, calls its estimation once per frame and
// deletes it with itself. Fields are listed in the record's order.
//
// Sample by sample (Process) it records the alternating peaks and troughs of the band-passed ring in a
// 30-entry history, edited by rules that drop spurious extrema; once per frame (PickPeriods) it walks
// the new peaks with a linearly decaying threshold, accepts pitch marks, smooths the period between
// them and turns it into an F0 in Hz, which frame-level voicing tests may switch off.
//
//   PitchMarkF0Estimator estimator(&parameters, inputRing, filteredRing, ringLength, 44100);
//   float running = 0.0f;
//   estimator.Process(slots, &running, frameTime, writePos, writeTime);   // pitch into slots[0]
//
// Ring positions wrap at ringLength; nothing is allocated per call; NaN samples give no extrema.

#include <cstdint>
#include <memory>

class SynthesisParameterSet;
struct FrameSlot;

// The control channels the estimator reads at a frame time: F0 limits (12, 14), the running estimate
// for unvoiced frames (13), the switch (20), the feature gates (23, 24, 25) and the spectral-balance
// switch (28). Without a parameter set: 20 .. 2000 Hz, switched on, no gates.
struct PitchMarkControls {
  float minF0 = 20.0f;      // channel 12
  float fallbackF0 = 0.0f;  // channel 13
  float maxF0 = 2000.0f;    // channel 14
  float enabled = 1.0f;     // channel 20
  float crossingGate = 0.0f;  // channel 23
  float crossingLimit = 0.0f; // channel 24
  float levelGate = 0.0f;     // channel 25
  float balanceTest = 0.0f;   // channel 28

  static PitchMarkControls At(const SynthesisParameterSet* parameters, double time);
};

struct PitchMarkF0Estimator {
  static constexpr int32_t kHistoryLength = 10;
  static constexpr int kExtremaHistory = 30;

  // Keeps the set and the rings (none is owned); an owned mark buffer of ringLength cleared integers
  // and an owned F0 history of 10 cleared values; the mark-search state cleared except decayTime
  // 0.02, the three gains 1.0 and lastMarkPos -1.
  PitchMarkF0Estimator(const SynthesisParameterSet* parameters, const float* inputRing, const double* filteredRing,
                       int32_t ringLength, int32_t sampleRate);
  PitchMarkF0Estimator(const PitchMarkF0Estimator&) = delete;
  PitchMarkF0Estimator& operator=(const PitchMarkF0Estimator&) = delete;
  // Frees the mark buffer and the F0 history.
  ~PitchMarkF0Estimator();

  // Scans the ring up to writePos (one past the newest sample, at writeTime seconds), runs the period
  // picker for the frame at `time`, writes slots[stageSlot]'s pitch and returns in *outF0 the running
  // estimate (lastF0 when positive, else channel 13). Returns 0.
  int Process(FrameSlot* slotList, float* outF0, double frameTime, int32_t writePos, double writeTime);
  // The same with the controls given rather than read from the parameter set.
  int Process(FrameSlot* slotList, float* outF0, double frameTime, int32_t writePos, double writeTime,
              const PitchMarkControls& controls);
  void PickPeriods(FrameSlot& slot, int32_t advance, const PitchMarkControls& controls);
  void ResetPeriodState();
  // b - a brought into [-(N/2), N/2].
  int32_t RingDistance(int32_t from, int32_t to) const;

  const SynthesisParameterSet* parameters;  // channels 12 and 14: lower and upper F0 limit
  FrameSlot* slots = nullptr;              // stored by the first estimation call
  const float* inputRing;
  std::unique_ptr<int32_t[]> marks;  // ringLength values
  const double* filtered;            // the ring searched for local maxima
  int32_t ringLength;
  int32_t scanPos = 0;
  int32_t readPos = 0;
  int32_t rate;  // Hz
  double time = 0.0;
  int32_t stageSlot = 0;  // index of the frame slot that receives the pitch
  // Working values of the estimation.
  float meanF0 = 0.0f;
  float deviation = 0.0f;
  float lastF0 = 0.0f;  // copy of the latest estimate
  float minF0 = 0.0f;
  float maxF0 = 0.0f;
  // Capped at maxF0, raised to minF0 when above 0 and below it, and written as the frame's pitch.
  float estimate = 0.0f;
  std::unique_ptr<float[]> history;  // the newest estimate last
  int32_t historyLength = kHistoryLength;
  // Mark search.
  int32_t histPos[kExtremaHistory] = {};
  double histHalf[kExtremaHistory] = {};
  double histSwing[kExtremaHistory] = {};
  int32_t peakPlateau = 0;
  int32_t troughPlateau = 0;
  double decayTime = 0.02;  // seconds for the threshold to fall to 0
  float gain = 1.0f;
  float heldGain = 1.0f;
  float spareGain = 1.0f;
  double slope = 0.0;
  float threshold = 0.0f;
  float period[kExtremaHistory] = {};
  int32_t lastMarkPos = -1;
  int32_t consistentCount = 0;

 private:
  int32_t Wrap(int64_t position) const;
  void PeakTest(int32_t i, int32_t prev, int32_t next);
  void TroughTest(int32_t i, int32_t prev, int32_t next);
  void RecordPeak(int32_t c, double v, int32_t i);
  void Merge(int a, int b);
  void MoveEntries(int from, int to, int count);
  void SetEntry(int k, int32_t position, double half, double swing);
  float SearchGain(int k);
  bool VoicingKeeps(const FrameSlot& slot, const PitchMarkControls& controls);
};
