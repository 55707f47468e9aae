#pragma once

// Pitch salience of one spectrum: every candidate fundamental on a grid of one eighth of a bin, up to
// 6000 Hz, scored by the weighted whitened levels at its first 15 harmonics (each spectral peak
// counted once). Whitening subtracts, from each spectral peak's segment, a masking level made from 57
// logarithmic bands. Scores are computed on demand and cached until the next spectrum.
//
//   SalienceAnalyser salience;
//   salience.SetNyquist(22050.0f);
//   salience.Prepare(power, binCount, 1.0f);         // once per spectrum
//   float score = salience.SalienceAt(position);      // position x HzPerPosition() Hz
//   salience.PickCandidates(5, &scores, &hz, 80.0f, 800.0f);
//
// Buffers are made on the first Prepare and again only when the bin count changes. Positions outside
// 3 .. PositionCount() - 1 score 0; a bin count below 3 or a Nyquist frequency that is not positive
// leaves the analyser without candidates.

#include <cstdint>
#include <vector>

#include "npw/base/spectral_frame_processor.h"

class SalienceAnalyser {
 public:
  static constexpr int kMaxHarmonics = 15;
  static constexpr int kTapRoom = 20;
  static constexpr int kBandRoom = 100;

  struct HarmonicTap {
    int lowBin = 0;
    int highBin = 0;
    float fraction = 0.0f;
    float complement = 0.0f;
    float rolloff = 0.0f;
  };
  struct CandidateRecord {
    int harmonicCount = 0;
    HarmonicTap taps[kTapRoom];
    float inverseWeightSum = 0.0f;
    float frequencyWeight = 0.0f;
  };

  SalienceAnalyser();

  void SetNyquist(float nyquist) { nyquist_ = nyquist; }
  void SetF0Range(float minHz, float maxHz) { minF0_ = minHz; maxF0_ = maxHz; }
  void Release();

  // spectrum: binCount non-negative values from 0 Hz to the Nyquist frequency, times scale.
  void Prepare(const float* spectrum, int binCount, float scale);
  void BuildCandidateTable();
  float SalienceAt(int position);
  float Clarity();
  // The count (at most 10) strongest local maxima between minHz and maxHz (negative: the analyser's
  // range), sorted by ascending salience; unused entries 0. Outputs grow to count floats.
  void PickCandidates(int count, NPW::AnalysisArray* saliences, NPW::AnalysisArray* frequencies, float minHz,
                      float maxHz);
  // A smooth envelope through the levels at the harmonics of the fundamental, count values (bins).
  // widthFactor x 6 is the half width of the level search, kept within 1 .. 19 bins.
  void HarmonicEnvelope(float fundamental, float widthFactor, const float* spectrum, float scale, int count,
                        NPW::AnalysisArray* envelope) const;

  int BinCount() const { return binCount_; }
  int PositionCount() const { return positionCount_; }
  int BandCount() const { return bandCount_; }
  float HzPerPosition() const { return hzPerPosition_; }
  float PositionsPerHz() const { return positionsPerHz_; }
  float BandEdge(int band) const { return bandEdge_[band]; }
  float BandLevel(int band) const { return bandLevel_[band]; }
  float PeakLevel() const { return peakLevel_; }
  const float* MaskedLog() const { return maskedLog_.data(); }
  const float* PlainLog() const { return plainLog_.data(); }
  const int* PeakLabel() const { return peakLabel_.data(); }
  const CandidateRecord& Candidate(int position) const { return candidates_[position]; }
  bool Computed(int position) const { return computed_[position] != 0; }

 private:
  int RoundedBin(float frequency) const;

  float bandLevel_[kBandRoom] = {};
  float bandLevelOwn_[kBandRoom] = {};
  int binCount_ = 0;
  float nyquist_ = 22050.0f;
  double binsPerHz_ = 0.0;
  std::vector<float> maskedLog_;
  std::vector<float> plainLog_;
  float peakLevel_ = 0.0f;
  float minF0_ = 20.0f;
  float maxF0_ = 1000.0f;
  std::vector<int> peakLabel_;
  float harmonicWeight_[kTapRoom] = {};
  float frequencyCeiling_ = 22050.0f;
  int recordsPerPosition_ = 0;
  int positionCount_ = 0;
  float maxBandFrequency_ = 6000.0f;
  std::vector<CandidateRecord> candidates_;
  float hzPerPosition_ = 0.0f;
  float positionsPerHz_ = 0.0f;
  int positionsPerBin_ = 0;
  std::vector<float> salience_;
  std::vector<uint8_t> computed_;
  float bandEdge_[kBandRoom] = {};
  int bandCount_ = 0;
};
