#pragma once

// The voice-quality (VQM) effects: growl, tense voice and breathiness. Each effect plays one
// VQMSampleSet (voicedb/vqm_samples.h) under the rendered voice and mixes the resulting spectrum into
// the voice frame by an amount between 0 and 1. The instance owns its effects and calls, per frame
// and only while IsActive: ProcessFrame then MixSpectrum (the morph pass), ShapeEnvelope (the
// envelope pass) and GainForAmount (the gain pass).
//
//   std::unique_ptr<CVQModification> effect(CreateVQMEffect(VQMSampleSet::kGrowl, 2048, 256 / 44100.0,
//                                                            22050.0f, 10, 1));
//   effect->Attach(&set);  effect->Activate();
//   effect->ProcessFrame(frame, f0, t, voicedRun, phases, amount);
//   effect->MixSpectrum(real, imaginary, amount, f0, frame, spectralWeights);
//
// MixSpectrum with no real and imaginary arrays (both null) lowers only the spectral weights (and
// keeps the state the mix keeps): the first pass of a frame, whose spectrum the second pass replaces.
//
// Guarantees: every buffer is allocated at construction (16-byte aligned); a frame allocates
// nothing. Amounts below 0.01 act as 0 and above 0.99 as 1. An entry change fades the old entry out
// over three frames (0.75, 0.5, 0.25). The virtual operations keep the order listed in the class.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/curves/envelope.h"
#include "platform/aligned.h"
#include "platform/random.h"

namespace TKZ5 {

class CSMSFrame;
class SpectralFrameProcessor;
class MorphVoice;
struct VQMSampleSet;
struct VQMSampleEntry;

// The switches and entry fields of a sample set under the names the effects use. The readers fill
// the set's flag bytes in the order hold, random loop points, (unused), phase mode, interpolation of
// harmonic regions, harmonic notches; an entry's loop points are seconds into its loop buffer.
bool VQMHold(const VQMSampleSet& set);
bool VQMRandomLoop(const VQMSampleSet& set);
int VQMPhaseMode(const VQMSampleSet& set);
bool VQMInterpolateHarmonics(const VQMSampleSet& set);
bool VQMHarmonicNotches(const VQMSampleSet& set);
double VQMLoopStart(const VQMSampleEntry& entry);
double VQMLoopEnd(const VQMSampleEntry& entry);
double VQMFundamental(const VQMSampleEntry& entry);

// A frame's fundamental in Hz: its pitch, converted when stored in cents; 0 without a pitch.
double VQMFramePitchHz(const CSMSFrame& frame);

// Amount snapping: below 0.01 is 0, above 0.99 is 1.
float SnapVQMAmount(float amount);

// Combines two gain factors: on different sides of 1 (or either exactly 1) their product, both below
// 1 the smaller, both above 1 the larger.
float CombineVQMGain(float a, float b);

class CVQModification {
 public:
  virtual ~CVQModification() = default;
  virtual void Attach(const VQMSampleSet* set) { set_ = set; }
  virtual bool IsActive() const { return true; }
  virtual void Activate() {}
  virtual void Deactivate() {}
  virtual void ShapeEnvelope(CEnvelope* envelope, const float* frequencies, float* levels, int32_t count, float f0,
                             float rate, float amount);
  virtual void ProcessFrame(CSMSFrame& frame, float f0, float t, int32_t voicedRun, const float* phases,
                            float amount);
  virtual void MixSpectrum(float* real, float* imaginary, float amount, float f0, const CSMSFrame& frame,
                           float* spectralWeights);
  virtual bool RequiresExtraAnalysis() const { return false; }
  virtual void GainForAmount(float amount, float& gain) const;
  // An engine starts singing again: what the effect draws from now on repeats what it drew after it
  // was made, so that a restarted engine sings as a new one.
  virtual void Restart() {}

  const VQMSampleSet* SampleSet() const { return set_; }

 protected:
  CVQModification() = default;
  const VQMSampleSet* set_ = nullptr;
};

class CVQMorph : public CVQModification {
 public:
  static constexpr int kCrossfadeFrames = 4;

  CVQMorph(int32_t analysisSize, double framePeriod, float nyquist, int32_t windowKind, int32_t oversampling,
           bool unpitched, bool pulseWindow);
  ~CVQMorph() override;
  CVQMorph(const CVQMorph&) = delete;
  CVQMorph& operator=(const CVQMorph&) = delete;

  void Attach(const VQMSampleSet* set) override;
  bool IsActive() const override { return active_; }
  void Activate() override { active_ = true; }
  void Deactivate() override { active_ = false; }
  void ProcessFrame(CSMSFrame& frame, float f0, float t, int32_t voicedRun, const float* phases,
                    float amount) override;
  void MixSpectrum(float* real, float* imaginary, float amount, float f0, const CSMSFrame& frame,
                   float* spectralWeights) override;
  // Writes the weights of bins 0 .. count - 1 (bin i at i x nyquist / count Hz).
  virtual void FillFrequencyWeights(float nyquist, int32_t count, float f0);
  virtual float MapAmount(float amount) const { return amount; }

  // The frequency weights MixSpectrum uses for a frame of binCount bins: FillFrequencyWeights, the
  // bins below F0 / 2 at 0 unless unpitched, and the harmonic notches when the set asks for them.
  void PrepareFrequencyWeights(float f0, int32_t binCount, int32_t peakCount);

  // The effect's own generator for random loop points (its voices draw through their const owner).
  int NextRandom() const { return random_.Next(); }
  // The generator back to its first draw.
  void Restart() override { random_.Seed(kLoopPointSeed); }

  int32_t AnalysisSize() const { return analysisSize_; }
  int32_t Oversampling() const { return oversampling_; }
  double FramePeriod() const { return framePeriod_; }
  float Nyquist() const { return nyquist_; }
  int32_t WindowKind() const { return windowKind_; }
  bool Unpitched() const { return unpitched_; }
  bool PulseWindow() const { return pulseWindow_; }
  int CurrentEntry() const { return currentEntry_; }
  int CrossfadeCounter() const { return crossfadeCounter_; }
  float CrossfadeWeight() const { return crossfadeWeight_; }
  const float* FrequencyWeights() const { return frequencyWeights_.get(); }
  MorphVoice& CurrentVoice() { return *current_; }
  MorphVoice& PreviousVoice() { return *previous_; }
  SpectralFrameProcessor& FrameProcessor() const { return *frameProcessor_; }
  float* OutputLevels() const { return outputLevels_.get(); }
  float* OutputPhases() const { return outputPhases_.get(); }
  float* SourceLevels() const { return sourceLevels_.get(); }
  float* SourcePhases() const { return sourcePhases_.get(); }
  float* SourceSegment() const { return sourceSegment_.get(); }

 protected:
  float* MutableFrequencyWeights() { return frequencyWeights_.get(); }

 private:
  int ChooseEntry(float f1, float mapped) const;
  void ApplyHarmonicNotches(float f0, int32_t lastBin, int32_t peakCount);

  bool unpitched_;
  bool pulseWindow_;
  std::unique_ptr<SpectralFrameProcessor> frameProcessor_;
  std::unique_ptr<MorphVoice> current_;
  std::unique_ptr<MorphVoice> previous_;
  int crossfadeCounter_ = 0;
  float crossfadeWeight_ = 0.0f;
  int32_t analysisSize_;
  int32_t analysisSizePlusOne_;
  int32_t oversampling_;
  double framePeriod_;
  float nyquist_;
  int32_t windowKind_;
  int currentEntry_ = -1;
  tkz::platform::AlignedArray<float> outputLevels_;
  tkz::platform::AlignedArray<float> outputPhases_;
  tkz::platform::AlignedArray<float> sourceLevels_;
  tkz::platform::AlignedArray<float> sourcePhases_;
  tkz::platform::AlignedArray<float> sourceSegment_;
  tkz::platform::AlignedArray<float> frequencyWeights_;
  bool active_ = false;
  static constexpr uint32_t kLoopPointSeed = 1;
  mutable tkz::platform::RandomSequence random_{kLoopPointSeed};
};

class CVQMGrowl : public CVQMorph {
 public:
  CVQMGrowl(int32_t analysisSize, double framePeriod, float nyquist, int32_t windowKind, int32_t oversampling);
  // 0 at bin 0 rising to 1 at 2.5 x F0: the growl's subharmonics stay out of the fundamental's band.
  void FillFrequencyWeights(float nyquist, int32_t count, float f0) override;
};

// A pressed or relaxed voice from one bipolar amount: 0.5 is neutral; below it the voice is lowered
// (down to -12 dB at 0); above it the tense samples are mixed in (at full amount at 1), the spectral
// envelope is lifted toward a bright tilt and the level raised (up to +3 dB).
class CVQMTense : public CVQMorph {
 public:
  CVQMTense(int32_t analysisSize, double framePeriod, float nyquist, int32_t windowKind, int32_t oversampling);
  // 0 at bin 0 rising to 1 at 1500 Hz: tension lives in the upper spectrum.
  void FillFrequencyWeights(float nyquist, int32_t count, float f0) override;
  // 0 up to 0.5, then rising to 1 at 1.
  float MapAmount(float amount) const override;
  void MixSpectrum(float* real, float* imaginary, float amount, float f0, const CSMSFrame& frame,
                   float* spectralWeights) override;
  // From amount 0.5 up: every point above the first is lifted toward the tilt target (taken relative
  // to the level at F0) where the envelope smoothed over +-2 kHz lies below it, by the share of the
  // amount above 0.5; the peaks under the points move alike. A lift of the two strongest levels by
  // more than 3 dB on average is pulled back to 3 dB. Without an envelope one is made from the peaks.
  void ShapeEnvelope(CEnvelope* envelope, const float* frequencies, float* levels, int32_t count, float f0,
                     float rate, float amount) override;
  void GainForAmount(float amount, float& gain) const override;
  // The linear gain of the amount: 0.251 (-12 dB) at 0, 1 at 0.5, 1.4125 (+3 dB) at 1.
  float GainAt(float amount) const { return gainEnvelope_.GetValue(amount); }
  const CEnvelope& TiltTarget() const { return tiltTarget_; }
  const CEnvelope& SmoothedEnvelope() const { return smoothed_; }

 private:
  CEnvelope peakEnvelope_;
  CEnvelope tiltTarget_;
  CEnvelope smoothed_;
  CEnvelope gainEnvelope_;
  // The envelope's level and weight at each point of the grid the smoothing reads, read once a frame.
  std::vector<float> gridLevels_;
  std::vector<double> gridRoots_;
};

// The kernel smoothing of the breathiness effect over a uniform grid of points on 0..1: a raised-cosine
// window whose width is the bandwidth on the grid at the sample rate, normalised per grid point by the
// part of the window inside the grid.
struct VQMFrameBuffers {
  // Grid size, bandwidth in Hz, sample rate, end-point flag. The window length is odd: 93 points for
  // 512 points, 4000 Hz and 44,100 Hz.
  void Configure(int32_t gridSize, float bandwidth, float rate, int32_t flag);
  // out(i) = the kernel-weighted mean of in over grid point i's window (both gridSize values).
  void Smooth(const float* in, float* out) const;
  // The same means at `count` grid points alone (each 0 <= points[j] < gridSize): out[j] is Smooth's
  // out(points[j]), bit for bit.
  void SmoothAt(const float* in, const int32_t* points, int32_t count, float* out) const;
  // The point curve sampled on the grid (sampled, gridSize values) and smoothed (smoothed).
  void SmoothEnvelope(const CEnvelope& envelope, float* sampled, float* smoothed) const;
  // For every grid point the kernel-weighted ratio sum(w d^2) / sum(w d) of the positive parts
  // d = max(x - y, 0) of two grid spectra (0 where d vanishes over the window).
  void SmoothPositiveDifference(const float* x, const float* y, float* out) const;

  int32_t gridSize = 0;
  int32_t flag = 0;
  int32_t kernelLength = 0;
  std::vector<float> kernel;
  std::vector<float> sums;
  // Smooth's work buffer: the input with zeros around it.
  mutable std::vector<double> paddedInput;
};

// The value of a point curve at start + i x step for i = 0 .. n - 1: the end values outside its
// points, linear between two points, and with three or more the cubic through the four points around
// the position.
void SampleEnvelopeUniform(const CEnvelope& envelope, double step, float* output, int32_t n, double start);
// The value of a point curve at the positions of another's points: the end values outside, linear
// between its points when asked or when it has fewer than three, else the cubic through four points.
void EvaluateEnvelopePoints(const CEnvelope& envelope, const CEnvelope& positions, float* output, bool linear);

// A breathy voice: the upper spectral envelope is flattened toward a breathy target and a recorded
// breath noise is mixed in, shaped by glottal pulses at the voice's pitch and levelled per frequency by
// a small model of the voice's harmonic slope; above amount 0.5 the voice itself gives way to the noise.
class CVQMBreathiness : public CVQMorph {
 public:
  static constexpr int32_t kGridSize = 512;
  static constexpr float kKernelBandwidth = 4000.0f;
  // The most envelope points ShapeEnvelope accepts (its work buffers' size).
  static constexpr int32_t kMaxEnvelopePoints = 8192;
  static constexpr int kMaxFitRows = 80;

  CVQMBreathiness(int32_t analysisSize, double framePeriod, float nyquist, int32_t windowKind,
                  int32_t oversampling);
  bool RequiresExtraAnalysis() const override { return true; }
  void GainForAmount(float amount, float& gain) const override;
  void ShapeEnvelope(CEnvelope* envelope, const float* frequencies, float* levels, int32_t count, float f0,
                     float rate, float amount) override;
  void MixSpectrum(float* real, float* imaginary, float amount, float f0, const CSMSFrame& frame,
                   float* spectralWeights) override;

  // The noise-level model of the last mixed frame: level A X^2 + B X + C over X = log2(f / F0), and
  // the vertex of that parabola.
  float ModelA() const { return modelA_; }
  float ModelB() const { return modelB_; }
  float ModelC() const { return modelC_; }
  float Vertex() const { return vertex_; }
  const VQMFrameBuffers& Kernel() const { return kernel_; }
  const CEnvelope& TargetEnvelope() const { return target_; }

 private:
  // The harmonic slope fit and the noise-level model from the frame's peaks.
  void FitNoiseModel(const CSMSFrame& frame);

  VQMFrameBuffers kernel_;
  tkz::platform::AlignedArray<float> sampled_;
  // The grid points whose smoothed level the shaping reads (marked, then listed), and those levels.
  std::vector<uint8_t> gridWanted_;
  std::vector<int32_t> smoothedPoints_;
  std::vector<float> smoothedLevels_;
  std::vector<float> smoothedGrid_;  // the same levels by grid point
  // Per effect, so engines on different threads never share them: the input levels before shaping and
  // the target's value at every point.
  tkz::platform::AlignedArray<float> savedLevels_;
  tkz::platform::AlignedArray<float> targetValues_;
  // The noise's and the voice's gain at every bin of the mixed spectrum.
  tkz::platform::AlignedArray<float> noiseGains_;
  tkz::platform::AlignedArray<float> voiceGains_;
  // log2 of every bin number (bin 0: -infinity), and of three more.
  tkz::platform::AlignedArray<float> log2Bins_;
  CEnvelope target_;
  // The least-squares fit: the design matrix (column-major), right-hand side and LAPACK workspace.
  std::vector<float> fitMatrix_;
  std::vector<float> fitRhs_;
  std::vector<float> fitWork_;
  float vertex_ = 0.0f;
  float modelA_ = 0.0f;
  float modelB_ = 0.0f;
  float modelC_ = 0.0f;
};

// Kind 1 a growl, 2 a tense voice, 3 breathiness; any other kind none. The caller owns the result.
CVQModification* CreateVQMEffect(int32_t kind, int32_t analysisSize, double framePeriod, float nyquist,
                                 int32_t windowKind, int32_t oversampling);

}  // namespace TKZ5
