#pragma once

// The frame analysis driver: turns a stream of samples (16-bit scale floats) into spectral-model
// frames, one per hop, through a short pipeline of frame slots. A new frame enters at the newest slot;
// each frame step rotates the slot array one place towards index 0; every sub-analyser works on the
// slot that is exactly as many steps old as the look-ahead it needs (its stage pointer points into the
// slot array, so it follows the rotation). A frame leaves at slot 0, with its pitch in cents.
//
//   NPW::CSMSAnalysis analysis(44100, &parameters);
//   NPW::AnalysisBuffer input{samples, count, 44100};
//   analysis.AnalyzeSound(nullptr, &collection, &input);   // one new element, one track of frames
//
// or, streaming: attach `track`, StartRegion(), then PushInput blocks and call AnalyzeFrame until it
// returns 1 (more input); after the last block set inputEnded and keep calling AnalyzeFrame (each step
// then pushes silence) until the last wanted frame is out; Finish().
//
// Guarantees:
// - The ring is written only inside [0, ringLength): a block longer than the ring keeps its last
//   ringLength samples; NaN and infinite samples enter the ring (and the F0 estimator) as 0.
// - All slot buffers, rings and sub-analysers are made at construction; a frame step allocates only the
//   frame that replaces one handed out. AnalyzeSound starts the F0 estimators and the peak continuation
//   afresh (new objects) and empties the residual, mel and phase histories, so a run on the same
//   analysis gives what a fresh analysis gives.
// - Built: the input ring (with the band-filtered copy of F0 modes 0 and 2) and window sizing, the slot
//   pipeline with its need-time rule and silence after the end, the time-domain frame features, the
//   windowed spectrum of every frame with its peaks and spectral features, every F0 mode (0 pitch
//   marks, 1 candidate tracker, 2 both, 3 spectral autocorrelation, 4 decimated estimator, 5 harmonic
//   salience), the harmonic re-estimate of the pitch, peak continuation with its clean-up, the residual
//   analyser on the output stage (or the envelope from a spectrum), the mel bands with their deltas,
//   the pre-analysis with its pitch clean-up, the harmonic phase block, the re-analysis of the frames
//   the tracker holds back, the envelope request of the output and the output clean-up. The
//   feature-only step (scalar channel 128) runs the mel bands alone.
// - IsFrameReady answers exactly whether the next frame step can run without asking for input.
// - A frame step never reads ring samples that have not been pushed yet: the input reaches past the
//   window, the F0 estimator's block (modes 3 and 4) and the residual window of slot 0; a look-ahead
//   longer than half the ring (a window near its 2^20-sample limit) is held to half the ring, so the
//   input never runs more than that ahead of the frame.
// - The residual analyser's read position stays on slot 0's frame time: it advances by the driver's
//   hop (the analyser's own hop, a power of two, sizes only its window and transforms).
// - A sound of several channels is analysed as their mean.
// - Frequencies map to spectrum bins over the analysis' own Nyquist frequency at every rate.

#include <cstdint>
#include <memory>
#include <vector>

#include "npw/analysis/candidate_f0_tracker.h"
#include "npw/analysis/decimated_f0_estimator.h"
#include "npw/analysis/frame_features.h"
#include "npw/analysis/frame_slot.h"
#include "npw/analysis/mel_band_analyser.h"
#include "npw/analysis/peak_continuation.h"
#include "npw/analysis/residual_analyser.h"
#include "platform/aligned.h"
#include "npw/analysis/spectral_features.h"
#include "npw/base/spectral_frame_processor.h"

struct CorrelationF0Estimator;
struct PitchMarkF0Estimator;
class SalienceAnalyser;

class SynthesisParameterSet;

namespace NPW {

class CEnvelope;
class CSMSCollection;
class CSMSFrame;
class CSMSGenericTrack;
class CSMSRegion;
class CSoundIO;

// The analysis' common base: no members, no operations.
class CSpectrum {};

// A sample buffer to analyse when there is no sound: count samples on the 16-bit scale at sampleRate.
struct AnalysisBuffer {
  const float* samples = nullptr;
  int count = 0;
  int sampleRate = 0;
};

class CSMSAnalysis : public CSpectrum {
 public:
  static constexpr int kInputBlock = 128;
  // AnalyzeSound results.
  static constexpr int kDone = 0;
  static constexpr int kNoInput = 2;       // neither a sound nor a buffer
  static constexpr int kUnusableInput = 3;  // samples missing for a positive count, or a rate not above 0
  static constexpr int kUnsupportedRate = 4;  // the analysis was made for a rate it refuses (Status())
  // The lowest sample rate analysed: below it the default F0 mode's feature band lies above the
  // Nyquist frequency, and an analysis that cannot give pitch is refused rather than left unvoiced.
  static constexpr int kLowestRate = 11025;

  // The number of slots from the F0 delay d, the residual delay r and the continuation delay c.
  struct SlotPlan {
    int f0Delay = 0, residualDelay = 0, continuationDelay = 0;
    bool featureOnly = false;
    bool melAnalyser = false;  // the mel analyser of the mode in use exists
    int melDelay = 0;          // its delay (feature-only mode)
    int highBandLevel = 0;     // scalar channel 132
    int melPairing = 0;        // scalar channel 129
  };
  static int SlotCount(const SlotPlan& plan);

  // sampleRate at least kLowestRate (11,025 Hz). A lower rate, or one the default F0 mode has no
  // decimation for, is refused: Status() is kUnsupportedRate, every frame step asks for input
  // (AnalyzeFrame 1, IsFrameReady 0) and AnalyzeSound returns the status without touching the
  // collection. (Sizes are then made for at least 3000 Hz, one analysis band.)
  CSMSAnalysis(int sampleRate, SynthesisParameterSet* params);
  // kDone, or kUnsupportedRate for a refused sample rate.
  int Status() const { return status; }
  CSMSAnalysis(const CSMSAnalysis&) = delete;
  CSMSAnalysis& operator=(const CSMSAnalysis&) = delete;
  virtual ~CSMSAnalysis();

  // One frame step: 0 = done (currentFrame is the released frame or null while the pipeline fills),
  // 1 = more input is needed. In feature-only mode (scalar channel 128) the feature-only step.
  virtual int AnalyzeFrame();
  // The feature-only step: a cleared feature block and the mel features of the newest frame, the
  // envelope request of the output, no spectrum, F0 or residual. Same results as AnalyzeFrame.
  int AnalyzeFeaturesOnly();
  // The input time the feature-only step needs: half a period, or half the mel window, ahead.
  double FeatureOnlyNeedTime() const;
  // Appends a new region to the track. 0.
  virtual int StartRegion();
  // The track takes the frame (or, when it cannot place it, the frame is freed). 0.
  virtual int AddFrame(CSMSFrame* frame);
  // The track's last region grows by one frame period. 0.
  virtual int Finish();

  // A whole sound, or the buffer when sound is null, into a new element of collection with one track.
  // A sound of several channels is analysed as their mean, at its rate in sample frames.
  // kDone, kNoInput or kUnusableInput (nothing changed for the last two).
  int AnalyzeSound(CSoundIO* sound, CSMSCollection* collection, const AnalysisBuffer* buffer);

  // Input ring. PushInput ignores a null pointer or a count not above 0; always 0.
  int PushInput(const float* samples, int n);
  // Exactly 128 samples; 0 (also for null).
  int PushInput16(const int16_t* samples);
  int ClearInput();
  // An odd window length in samples, or -1 without an F0; periods -1 selects the automatic rule.
  int CurrentWindowLength(double periods, float position);
  // 1 when the next frame step can run (enough input, or the input has ended), else 0.
  int IsFrameReady();

  // Read access for callers that size their own buffers from the analysis.
  int SampleRate() const { return sampleRate; }
  int Hop() const { return hop; }
  double Period() const { return period; }
  int RingLength() const { return ringLength; }
  int WriteIndex() const { return writeIndex; }
  const float* Ring() const { return ring.get(); }
  const double* FilteredRing() const { return filteredRing.get(); }
  double InputTime() const { return inputTime; }
  int SlotCountInUse() const { return slotCount; }
  const FrameSlot* Slots() const { return slots.data(); }
  const DecimatedF0Estimator* DecimatedEstimator() const { return decimatedEstimator.get(); }
  const PeakContinuation* Continuation() const { return continuation.get(); }

  // Peaks of a slot's spectrum into `peaks` (normally the slot's own list): threshold channel 3 at
  // time, x and value passed on to PickSpectralPeaks; with scalar channel 118 the peaks are then made
  // relative to the smoothed spectrum (channel 56) or pruned of steep flanks. PickSpectralPeaks' result.
  int PickFramePeaks(FrameSlot& slot, SpectralPeakList& peaks, double time, double x, float value);
  // F0 mode 1, once the tracker has taken its snapshot at a voiced onset: the spectra and peaks of the
  // frames it held back are taken again, newest first, and the tracker re-run over them with the F0 it
  // has since found; then the snapshot ends. Always 0.
  int ReanalyzeTrackerFrames();
  const ResidualAnalyser* Residual() const { return residualAnalyser.get(); }
  const MelBandAnalyser* MelBands() const { return melAnalyser ? melAnalyser.get() : featureMelAnalyser.get(); }

  int inputEnded = 0;
  int paddedSamples = 0;
  float f0State = 0.0f;
  double time = 0.0;
  int windowLength = 0;
  CSMSFrame* currentFrame = nullptr;  // owned by whoever takes it
  CSMSGenericTrack* track = nullptr;  // not owned

 protected:
  float Channel(uint32_t channel, double at) const;
  // Puts region on the track; true when the track holds it afterwards (a track whose editing is off
  // ignores the call and still reports success, leaving the region to its maker).
  static bool AppendRegion(CSMSGenericTrack* track, CSMSRegion* region);
  // Input time the frame step at `time` needs (seconds).
  double NeedTime(int length, int winType, int wmode) const;
  // Pushes silence until the input reaches past need.
  void PushSilenceUntil(double need);
  void ResetForRun();
  // Pushes 128 sample frames of a sound with several channels from sample frame `frame` on, mixed to
  // one channel (the mean), through block (128 floats).
  void PushSoundFrames(CSoundIO& sound, int frame, float* block);
  // Sets windowLength for the frame at `time` and returns the window type: the frame's own window by
  // its F0 and window mode, or the residual analyser's window when channel 109 asks for it.
  int FrameWindow(int wmode);
  void F0Stage();
  void ReleaseOutput(int wmode);

  // ---- spectral stages of the frame step (spectral_analysis_spectra.cpp)
  // The windowed spectrum of the newest slot, its peaks and their features; no spectrum when none is
  // asked for or the pre-analysis runs.
  void SpectrumStage(int winType, float threshold, bool preAnalysis);
  // The spectrum of `length` ring samples centred on ring index `centre` into the slot (no peaks yet;
  // window type and length recorded with scalar channel 105); false when no spectrum could be taken.
  bool TakeSpectrum(FrameSlot& slot, int centre, int length, int winType, float threshold);
  // The residual stage's spectrum taken again at its own ring position (an unvoiced frame of the
  // harmonic phase block stores part of it).
  void RetakeResidualStageSpectrum(int winType, float threshold);
  // Spectral flux (with mel bands: melBands true), high-band level and harmonic re-estimate.
  void SpectralFeatureStage(bool melBands);
  // Peak continuation of the F0 stage's frame and its clean-up.
  void ContinuationStage();
  // Cepstral features of the residual stage from the mel analyser's 42 band edges (Hz).
  void CepstralStage(const float* melBandEdges);
  // True when the output frame's envelope comes from slot 0's spectrum instead of the residual
  // analyser; takes it then.
  bool SpectrumEnvelopeStage();
  // Level ratios of the output stage; its harmonic peak levels (channel 52), which come after the
  // harmonic phase block.
  void LevelRatioStage();
  void HarmonicPeakLevelStage();
  // True when the peak envelope curve from the harmonics replaces the usual envelope of a released
  // frame (scalar channel 135), after building it; false when the usual envelope is to be computed.
  bool PeakEnvelopeInstead(CSMSFrame& frame);
  // Feature word 8 of a released frame.
  void SpectralSlopeFeature(CSMSFrame& frame);
  // What every released frame goes through: peak phases dropped (channel 5 off), the compact flags,
  // the pitch into cents, the feature sub-mask.
  void OutputCleanUp(CSMSFrame& frame);
  // The estimators of F0 modes 0, 2, 3 and 5 (the mode in use only) and the tracker's hold switch.
  void BuildF0Estimators();
  // The band-filtered copy of n new ring samples from index from (modes 0 and 2).
  void FilterInput(int from, int n);
  // The F0 stage of the modes other than 4.
  void F0StageOtherModes(bool f0Analysis);
  void SalienceStage(FrameSlot& stage, float minF0, float maxF0);
  // Pre-analysis (scalar channel 125): its window, transform buffer and processor; the voicing
  // confidence and autocorrelation pitch of a frame (the pitch, Hz, also returned); the lag choice; the
  // clean-up of the newest frames' pitches.
  void BuildPreAnalysis();
  float PreAnalyzeFrame(CSMSFrame& frame);
  float ChoosePreLag(const float* r, int first, double g) const;
  void CleanPitchHistory(float newPitch);
  // The harmonic phase block (pre-analysis with a residual mode): its state, made at construction; the
  // complex envelope of the residual stage's frame; the common phase offset of a voiced frame's
  // harmonics (`previous` smoothed towards the new estimate).
  void BuildHarmonicPhaseState();
  void HarmonicPhaseBlock(FrameSlot& slot);
  float EstimateHarmonicPhases(float previous, float pitch, CSMSFrame* frame);
  // The input time a step needs beyond the window: the mel window and the residual window of slot 0.
  double WindowNeeds(double need, int length) const;
  // The residual of the output stage (and its feature classes when the residual analyser stores one).
  void ResidualStage();
  void RecycleAndRotate();

  SynthesisParameterSet* params;
  int status = kDone;
  int sampleRate;
  float nyquist;
  float frameRate;
  int hop;
  double period;
  uint8_t f0Mode;
  bool featureOnly = false;  // scalar channel 128
  int continuationDelay;
  int trackerDelay = 0;
  int ringLength;
  // The input rings are zeroed storage: pages no input reaches cost no memory.
  tkz::platform::AlignedArray<float> ring;
  bool ringWritten = false;  // input has reached the ring since it was made or cleared
  tkz::platform::AlignedArray<double> filteredRing;  // for the pitch-mark estimator (modes 0 and 2)
  int writeIndex = 0;
  int readIndex = 0;
  double inputTime = 0.0;
  std::vector<float> scratch;
  std::vector<float> silentBlock;
  std::vector<float> cleanBlock;  // a block with its non-finite samples replaced

  std::unique_ptr<DecimatedF0Estimator> decimatedEstimator;
  std::unique_ptr<CandidateF0Tracker> tracker;
  std::unique_ptr<PeakContinuation> continuation;

  // Spectra of the newest slot: the transform engine, its outputs (copied into the slot), the window's
  // samples read in one piece from the ring, and the band accumulators of the phase features.
  std::unique_ptr<SpectralFrameProcessor> processor;
  AnalysisArray powerWork;
  AnalysisArray spectrumWork;
  // Room for the longest window; zeroed storage, written only as far as windows reach.
  std::vector<float, tkz::platform::ZeroedAllocator<float>> windowSamples;
  std::vector<BandPhaseAccumulator> bandAccumulators;
  std::unique_ptr<SpectralFrameProcessor> preProcessor;
  std::vector<float> preWindow, preSpectrum, preSamples;
  std::vector<float> pitchScratch;  // pitch history of the clean-up, in cents
  int voicedRun = 0;                // consecutive voiced frames of the harmonic phase block
  static constexpr int kPhaseHarmonics = 700;
  static constexpr int kPitchHistory = 20;
  static constexpr int kPhaseHistory = 15;
  int bandCount = 0;                       // analysis bands of 1500 Hz
  float pitchHistory[kPitchHistory] = {};  // pitches seen by the phase block, newest last
  std::vector<float> phaseOffsets, phaseTargets;
  float phaseHistory[kPhaseHistory] = {};  // phase-offset estimates, newest last
  int phaseFrames = 0;
  int phaseStable = 0;
  float phaseEstimate = 0.0f;
  std::unique_ptr<CSMSFrame> previousPeaks;
  std::unique_ptr<CEnvelope> phaseCurve;
  std::unique_ptr<PitchMarkF0Estimator> pitchMarkEstimator;
  std::unique_ptr<CorrelationF0Estimator> correlationEstimator;
  std::unique_ptr<SalienceAnalyser> salienceAnalyser;
  double filterState[12] = {};
  std::vector<float> unwrapBuffer;  // a correlation block that crosses the ring end
  std::unique_ptr<ResidualAnalyser> residualAnalyser;
  std::unique_ptr<MelBandAnalyser> featureMelAnalyser;  // feature-only mode
  std::unique_ptr<MelBandAnalyser> melAnalyser;         // full analysis

  int slotCount;
  std::vector<FrameSlot> slots;
  FrameSlot* outputStage = nullptr;
  FrameSlot* residualStage = nullptr;
  FrameSlot* stage0 = nullptr;
  FrameSlot* stage1 = nullptr;
  FrameSlot* stage3 = nullptr;
  FrameSlot* stage4 = nullptr;
  FrameSlot* stage5 = nullptr;
  FrameFeatureMemory featureMemory;
};

}  // namespace NPW
