#pragma once

// One analysed frame of the analysis side's spectral model: optional components (sinusoidal peaks, a
// sampled spectral envelope, a residual, the pitch, feature blocks, curves and two EpR sets), each
// present or absent by its bit in a 64-bit component mask (npw/sms/frame_layout.h). It is the chunk
// "FRM2" of the analysis family; "FRM " bodies (32-bit mask, pitch in Hz) are read too.
//
//   NPW::CSMSFrame frame;
//   frame.AllocatePeaks(40, NPW::FrameBits::Peaks, 1);      // 40 peaks: magnitudes 10000, rest 0
//   frame.AllocateResonanceList(0, 5);                      // five resonances at 1000 Hz, -20 dB, 200 Hz
//   frame.CopyTo(other, NPW::FullComponentMask, 1);         // contents copied, never pointers
//
// Guarantees: the frame owns every array, block, curve and resonance it points to; a count never
// exceeds the storage behind it; resonance slots beyond a list's count may keep objects for reuse and
// are released by the destructor. Shared with the engine's frame (sms/frame.h): the 8-bit codings,
// the feature records and the component arrays. Different: two EpR sets, the full mask, the pitch
// stored in cents after any read, the value lists and model blocks.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "npw/base/chunk.h"
#include "npw/sms/frame_layout.h"
#include "sms/feature_block.h"
#include "sms/frame_array.h"

namespace NPW {

class CEnvelope;
class CResonance;
class CSoundIO;
class CodebookSet;
struct EnvelopeWarpState;

using tkz::sms::FrameArray;
using FeatureBlockRecord = tkz::sms::FeatureBlock;
using FeatureClassRecord = tkz::sms::FeatureClassBlock;

// One EpR set: a list of at most 25 resonances and an excitation (gain + depth (exp(slope f) - 1)) with
// at most one EpR resonance and a residual envelope curve.
struct EpRSet {
  static constexpr int kListSlots = 25;
  static constexpr int kEpRSlots = 1;
  int32_t listCount = 0;
  CResonance* list[kListSlots] = {};  // the first listCount slots are the list
  float gain = 0.0f;                  // dB
  float slopeDepth = 0.0f;            // dB
  float slope = 0.0f;                 // per Hz
  int32_t epRCount = 0;
  CResonance* epR[kEpRSlots] = {};
  CEnvelope* residualEnvelope = nullptr;
};

// The sine-attribute settings of the peak conversions: harmonics to provide and the level above the
// curve's last inner point (dB per Hz, dB).
struct SineEnhancement {
  int32_t Enhance = 0;
  float EnhanceSlope = 0.0f;
  float EnhanceUpGain = 0.0f;
};

// Maps peak frequencies before their magnitude is looked up: the new range [centre -+ range / 2] reads
// the old range through the mapping curve; frequencies outside it are moved or scaled along.
struct ShapeCompression {
  float AttSineShapeExpCompOldCenter = 0.0f;
  float AttSineShapeExpCompOldRange = 0.0f;
  float AttSineShapeExpCompNewCenter = 0.0f;
  float AttSineShapeExpCompNewRange = 0.0f;
  const CEnvelope* AttSineShapeExpCompRangeMapping = nullptr;
  int32_t AttSineShapeExpCompMoveDown = 0;
  int32_t AttSineShapeExpCompMoveUp = 0;
};

// A search for the spectral maximum between two frequencies (FindEnvelopePeak): the caller fills the
// reference curve (a point curve over normalised frequency), the two frequencies and the scale (Hz at
// position 1); the search fills the rest. Point indexes are those of the reference curve and of the
// frame's PeakEnvelopeCurve alike.
struct EnvelopePeakSearch {
  const CEnvelope* reference = nullptr;
  float lowerHz = 0.0f;
  float upperHz = 0.0f;
  float scale = 22050.0f;
  float level = 0.0f;      // dB at the maximum
  float frequency = 0.0f;  // Hz of the maximum
  float left = 0.0f;       // values of the three points the parabola went through
  float centre = 0.0f;
  float right = 0.0f;
  int32_t chosen = 0;      // the point the maximum was found at
  bool found = false;      // the maximum lies below the chosen point
  int32_t first = 0;       // the span searched
  int32_t last = 0;
};

class CSMSFrame : public CChunk {
 public:
  static constexpr float kNoMagnitude = 10000.0f;  // a peak or envelope value that is missing
  static constexpr float kUnsetLevel = -200.0f;
  static constexpr float kUnsetExcitation = 10000.0f;
  static constexpr uint8_t kUnsetWindowType = 255;
  static constexpr int kModelBlockWords[3] = {93, 19, 19};
  static constexpr int kBlock52Words = 13;
  static constexpr int kValuePairBlockFloats = 24;
  // The body's status for a stream without a file.
  static constexpr int kNoFile = 6;

  CSMSFrame();
  ~CSMSFrame() override;
  CSMSFrame(const CSMSFrame&) = delete;
  CSMSFrame& operator=(const CSMSFrame&) = delete;
  // The registry's factory for "FRM " and "FRM2": a new frame built in zero-filled storage (the header
  // read next sets the tag).
  static CChunk* Create(uint32_t tag);
  // Zeroes the raw storage of one frame (sizeof(CSMSFrame) bytes) before a frame is constructed in it,
  // so that storage reused for a frame shows nothing of what it held before; Create does this.
  //   void* storage = ::operator new(sizeof(NPW::CSMSFrame));
  //   NPW::CSMSFrame::ZeroFill(storage);
  //   auto* frame = new (storage) NPW::CSMSFrame();
  static void ZeroFill(void* storage);

  // ---- allocation: 0, or 2 / 3 / 4 when the peak / envelope / residual group would have no element
  int Allocate(const FrameLayout& layout, int initialise);
  int AllocatePeaks(int32_t n, uint64_t request);
  int AllocateEnvelope(int32_t n, uint64_t request, int initialise);
  int AllocateEpR(uint8_t set, int initialise);
  int AllocateResonanceList(uint8_t set, int32_t n);
  int AllocateEpRResidualEnvelope(uint8_t set, int initialise);
  int AllocateVoiceModel(uint64_t request, int initialise);
  int AllocateEnvelopeCurve(uint64_t request, int initialise);
  int AllocateResidualScale(uint64_t request, int initialise);
  int AllocateWindowInfo(uint64_t request, int initialise);
  int AllocateVQLabels(int32_t n, int initialise);

  // ---- release and copy
  // Removes the components of mask & Mask; keepStorage keeps arrays and curves for reuse (see the
  // per-component rules in frame.cpp). The flags (bits 28-31) and ExtraValue are never touched.
  void Free(uint64_t freeMask, int keepStorage);
  void ClearResonanceGroup(uint8_t set) { Free(kResonanceListBits[EpRSetIndex(set)], 0); }
  // Copies the components of request & Mask: 0, or the target's Allocate code.
  int CopyTo(CSMSFrame& target, uint64_t request, int copyTime) const;
  // A lighter copy for a frame that already holds what it needs: 5 for a missing target, else 0.
  int CopyComponents(CSMSFrame* target, uint64_t request) const;

  // ---- pitch
  float GetPitchHz() const;
  float GetPitchCents() const;
  void ClearPitch();

  // ---- EpR sets
  uint64_t HasEpRGroup(uint8_t set) const { return mask & kEpRBits[EpRSetIndex(set)]; }
  uint64_t HasResonanceGroup(uint8_t set) const { return mask & kResonanceListBits[EpRSetIndex(set)]; }
  // depth (expf(f slope) - 1) of the set's excitation, in single precision; 0 without the set's EpR.
  double ExcitationSlopeTerm(uint8_t set, float f) const;
  // Folds the set's excitation into the amplitudes of its listed resonances, then drops its EpR.
  void UpdateResonanceGains(uint8_t set);
  // 8 for an index outside the list, else 0.
  int RemoveListedResonance(uint8_t set, int index);
  int RemoveEpRResonance(uint8_t set, int index);
  // The envelope phase at the fractional index x, interpolated along the shorter arc, in [0, 2 pi).
  float GetEnvelopePhase(double x) const;

  // ---- EpR model: excitation, evaluation and ordering (npw/sms/epr_evaluation.cpp); F is the
  // frequency in Hz at normalised position 1 of the frame's curves (22050 for 44100 Hz material)
  // Estimates the set's excitation from the peaks (or PeakEnvelopeCurve), sanitises it, releases the
  // residual envelope and, with adaptResonances, re-expresses the resonance amplitudes so that their
  // absolute levels stay. 0.
  int ApplyEpR(uint8_t set, float F, int adaptResonances);
  // Rebuilds the set's residual envelope: the measured level minus the model on a 30 Hz grid. 0.
  int ApplyEpREnvelope(uint8_t set, float F);
  // Model level (dB) and phase of the set at f; limit null: the set's resonance limit. 0.
  int EvaluateEpR(float f, float F, float* amplitude, float* phase, uint8_t set, const float* limit) const;
  // The model of the set at count frequencies f_k = firstHz + k stepHz (the sum taken in double), written
  // to amplitudes[k] and, when phases is given, phases[k]: what EvaluateEpR gives at each f_k, within
  // float rounding, for a fraction of its cost (each resonance's response is stepped along the sweep
  // instead of being evaluated afresh at every frequency). The per-bin reading of a whole spectrum. 0.
  int EvaluateEpRSweep(float firstHz, float stepHz, int32_t count, float F, float* amplitudes, float* phases,
                       uint8_t set, const float* limit) const;
  // 15000 Hz, or the midpoint of the first listed pair that straddles it. 0.
  int GetResonanceLimit(float* limit, uint8_t set) const;
  // Orders set 0's list by centre. 0.
  int SortResonances();
  // The set's EpR resonances, then its listed ones, leaving out the two indexes (-1: none); *locate,
  // when given, becomes the array position of listed resonance *locate (-1 when left out).
  void CollectResonances(std::vector<CResonance*>& out, int32_t* count, uint8_t set, int skipEpR, int skipList,
                         int* locate) const;
  // Subtracts from a point curve (values in dB) the stronger neighbouring resonance at every point.
  void SubtractResonanceSegments(uint8_t set, CEnvelope* curve, float F, int skipEpR, int skipList) const;

  // Samples the set-0 model into EnvelopeMagnitudes / EnvelopePhases at n points over [0, F] (n >= 2);
  // the envelope levels are taken relative to the excitation gain plus 100 dB. 0.
  int SampleEpRToEnvelope(int32_t n, float F, int32_t pointCount);

  // ---- compact components from explicit arrays (npw/sms/spectral_envelope.cpp); X is the frequency in
  // Hz at normalised position 1
  // Runs the encodings of request, in this order: 0x2 peak level into PeakMagnitudeOffset, 0x1 peaks
  // into PeakEnvelopeCurve (consuming PeakMagnitudes), 0x4 peak frequencies as harmonic numbers, 0x10
  // envelope level into EnvelopeMagnitudeOffset, 0x8 envelope into EnvelopeCurve (consuming
  // EnvelopeMagnitudes), 0x20 mean absolute residual into ResidualScale. ConvertComponents undoes
  // them. Always 0.
  int ComputeEnvelope(uint64_t request, float X);
  // A band envelope of the peaks in curve (a point curve set up afresh): 31 bands from 0 Hz, the mean
  // of each band's three best-scored peaks, a floor below 3500 Hz from the loudest peak of 2..3.5 kHz.
  // Nothing without peaks.
  void PeaksToEnvelope(CEnvelope* curve, float X) const;
  // Re-reads every peak's magnitude from curve (at its frequency in Hz / X; with warp, at warp(f /
  // 22050) x 22050 Hz rounded to whole hertz) and moves the sampled envelope (bins over 0..22050 Hz)
  // with it, one stretch per peak between boundaries at the deepest envelope minimum between
  // neighbouring peaks; a stretch that would rise more than 1 dB above its peak is lowered to it. Needs
  // a voiced frame with harmonic-number peak frequencies, peak magnitudes and envelope magnitudes;
  // missing values (10000) are neither read nor moved.
  void ReshapeEnvelopeByPeaks(const CEnvelope* curve, float X, const CEnvelope* warp);
  // Finds the maximum between the search's two frequencies: a rising point of the reference curve
  // nearest the span's middle, moved to a local maximum of PeakEnvelopeCurve near it when there is one,
  // refined by a parabola through it and its neighbours (the level at most 4 dB above the point). The
  // result, also stored in the search: the maximum lies below the chosen point. False without a
  // reference point curve of at least three points or a positive scale.
  bool FindEnvelopePeak(EnvelopePeakSearch& search) const;

  // ---- peak-locked envelope warp (npw/sms/envelope_warp.cpp, npw/sms/envelope_warp.h); the state
  // belongs to the caller and carries the phase accumulator from frame to frame. Both return 0.
  // Warp map for a shift of everything below 2500 Hz by `cents` (the next 1000 Hz of source frequencies
  // blending back to the identity), warpRegionEnd at its end, then WarpEnvelope.
  int WarpEnvelopeByCents(float cents, EnvelopeWarpState* state);
  // Rebuilds EnvelopeCurve and EnvelopePhases below warpRegionEnd from peak-to-peak regions moved by the
  // state's warp map. An unvoiced frame clears the accumulator and stays unchanged.
  int WarpEnvelope(EnvelopeWarpState* state);

  // ---- envelope mixing and shaping (npw/sms/envelope_shaping.cpp)
  // Adds this frame's sampled envelope to target's (read at target's points, linearly between this
  // frame's): mode 0 by power (as vectors with both frames' phases), mode 1 by dB (phases added);
  // missing values (10000) on either side are left out. Nothing for other modes, a missing target or
  // envelope. 0.
  int MixEnvelopeInto(CSMSFrame* target, int mode) const;
  // Makes the samples of EnvelopeCurve follow the set-0 EpR shape of model (this frame when null) in
  // windows of 10 samples, keeping their detail relative to local maxima; EnvelopeMagnitudeOffset
  // becomes the model's gain lowered by 35 - level x 35 (strong) or 35 - level x 20 (0 with keepGain).
  // Always, last, EnvelopeMagnitudeOffset += 10. 0.
  int ShapeEnvelopeByEpR(float level, CSMSFrame* model, int unused, int strongFlag, int keepGain, float F);

  // ---- conversions of compact components into explicit arrays (npw/sms/component_conversions.cpp)
  // Runs the conversions of request (0x20 residual scaling, 0x8 envelope from EnvelopeCurve, 0x10
  // envelope offset, 0x4 peak frequencies from the pitch, 0x1 peak magnitudes from the set-0 EpR model
  // or PeakEnvelopeCurve, 0x2 peak offset), in that order; each consumes its source. Always 0.
  int ConvertComponents(uint64_t request, int32_t envelopePointCount, float perfectHarmonic,
                        const SineEnhancement* enhancement, float frequencyScale, float maxSineFrequency,
                        float shapeShift, const ShapeCompression* compression, float shapeShiftWithPitch,
                        int32_t nearestPoint, int32_t, int32_t);

  // ---- EpR model: fitting by grid searches (npw/sms/epr_estimation.cpp); 0, or 8 for an index
  // outside the table or an EpR fit of a set without EpR
  int EstimateEpRForGroup(uint8_t set, float F, int index, int fitBandwidth, float maxShift);
  int EstimateResonancesForSet(uint8_t set, float F, int index, int fitBandwidth, float maxShift);
  int RefineResonances(uint8_t set, float F) { return RefineResonancesWithShift(set, F, 150.0f); }
  int RefineResonancesWithShift(uint8_t set, float F, float maxShift);
  // A complete set from scratch: 0 (also for an unvoiced frame, unchanged), 8 for a spacing that is not
  // positive or above F (no resonance to seed).
  int BuildEpRModel(uint8_t set, float F, float spacing);
  // Fits a resonance held outside the frame against PeakEnvelopeCurve and the set (nothing without it).
  int FitExternalResonance(uint8_t set, float F, CResonance* r, int fitBandwidth, float range);
  // Appends a listed resonance at the largest peak the set leaves unexplained (not to a full list).
  int AddResonanceAtPeak(uint8_t set, float F);

  // ---- band features into FeatureBlock words 11 .. 50 (npw/sms/band_features.cpp); the block is
  // added zeroed when missing. 0.
  // Eight sums of the spectrum between edges[5b] and edges[5b + 5] (the last to edges[39]).
  int ComputeBandEnergies(const float* spectrum, int n, float F, const float* edges);
  // Forty triangular-band levels (edges: 42 entries).
  int ComputeBandFeatures(const float* spectrum, int n, float F, const float* edges);

  // ---- frame classes (npw/sms/feature_classes.cpp): memberships of FeatureBlock values combined into
  // seven scores in FeatureClasses (added zeroed when missing); writes FeatureBlock word 8. 0.
  int ComputeFeatureClasses(float frequencyScale);

  // ---- peak-to-peak level of one pitch period, in dB re 32768 (npw/sms/peak_to_peak_level.cpp);
  // 0 written for an unvoiced frame. 0.
  // One period resynthesised at 22050 Hz from the peaks (those whose arrays are present).
  int GetPeaksPeakToPeakLevel(float* level) const;
  // One period of the set's EpR model at the harmonics of the pitch (0 without resonances).
  int GetEpRPeakToPeakLevel(float* level, uint8_t set) const;
  // One period of the set's EpR model at the peaks' harmonic numbers (PeakFrequencies needed), phases
  // from EnvelopePhases (0 without), the envelope read at the frequency re-pitched to the reference
  // pitch that ResidualScale holds in cents. 0 without resonances.
  int GetEpRPeakToPeakLevelWithPhases(float* level, uint8_t set) const;
  // One period from the set-0 EpR model (mode bit 0), a curve through the peaks (bit 1) or the peaks
  // (bit 2), harmonics below 8000 Hz; the peaks are re-pitched from the reference pitch (ResidualScale
  // in cents) in modes 0 and 1. -FLT_MAX without a mode bit.
  int GetModelPeakToPeakLevel(float* level, unsigned modes) const;
  // The recorded waveform 1.2 periods (of at least 40 Hz) around the frame time plus timeOffset in
  // sound; a pitch below 40 Hz is reported on stderr. 0 without a sound.
  int GetPeakToPeakLevel(double timeOffset, CSoundIO* sound, float* level) const;
  // Phase of peak 1 relative to peak 0 as a fraction of a turn in [0, 1); 0 when unvoiced.
  float GetSecondHarmonicPhaseOffset() const;

  // ---- interpolation (npw/sms/frame_interpolation.cpp)
  // out becomes the frame `factor` of the way from this frame to other, component by component. 0.
  int Interpolate(const CSMSFrame& other, CSMSFrame* out, uint64_t request, float factor, uint8_t flags,
                  int32_t sampleRate, float residualStretch) const;

  // ---- peak edits and line fits (npw/sms/peak_edits.cpp); magnitudes are linear amplitudes here
  int ShiftPeakFrequencies(float a, float oddFactor, float evenFactor, float stretch, float shift,
                           const CEnvelope* indexShapeCurve, const CEnvelope* indexCurve, float sampleRate,
                           int keepShape);
  int ScaleOddEvenHarmonics(float a, float oddFactor, float evenFactor, const CEnvelope* frequencyCurve,
                            const CEnvelope* indexCurve, float frequencyScale);
  int ScaleEnvelopeMagnitudes(float factor, const CEnvelope* indexCurve);
  int ModulatePeaks(float ampDepth, float ampRate, float freqDepth, float freqRate, float frameRate,
                    float* ampPhase, float* freqPhase);
  int ModulateEnvelope(float depth, float rate, float frameRate, float* phase);

  // ---- labels against five codebooks (npw/sms/vq_labels.cpp)
  int AssignVQLabels(const CodebookSet* codebooks, uint64_t freeMask);

  // ---- chunk body (npw/sms/frame_body.cpp)
  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;
  // Return the bitwise OR of the byte counts moved (0 without a file).
  static int WriteFeatureBlock(ChunkStream& stream, const FeatureBlockRecord& block);
  static int ReadFeatureBlock(ChunkStream& stream, FeatureBlockRecord& block);
  static int WriteFeatureClasses(ChunkStream& stream, const FeatureClassRecord& record);
  static int ReadFeatureClasses(ChunkStream& stream, FeatureClassRecord& record);

  bool Has(uint64_t bits) const { return (mask & bits) != 0; }
  EpRSet& Set(uint8_t set) { return sets[EpRSetIndex(set)]; }
  const EpRSet& Set(uint8_t set) const { return sets[EpRSetIndex(set)]; }

  int32_t index = 0;
  double time = 0.0;
  uint64_t mask = 0;

  int32_t peakCount = 0;
  FrameArray<float> peakFrequencies;
  FrameArray<float> peakMagnitudes;
  FrameArray<float> peakPhases;

  int32_t envelopeCount = 0;
  FrameArray<float> envelopeMagnitudes;
  FrameArray<float> envelopePhases;

  int32_t residualCount = 0;
  FrameArray<int16_t> residual;

  float pitch = 0.0f;
  float extraValue = 0.0f;
  float peakMagnitudeOffset = kUnsetLevel;
  float envelopeMagnitudeOffset = kUnsetLevel;
  float residualScale = kUnsetLevel;

  CEnvelope* peakEnvelopeCurve = nullptr;
  CEnvelope* envelopeCurve = nullptr;

  // Outside the mask: carried by CopyTo whenever the source has it.
  int32_t auxiliaryCount = 0;
  FrameArray<float> auxiliary;

  std::unique_ptr<FeatureBlockRecord> featureBlock;
  std::unique_ptr<std::array<uint32_t, kBlock52Words>> block52;
  CEnvelope* rangeCurve = nullptr;
  std::unique_ptr<std::array<uint32_t, 93>> modelBlockA;
  std::unique_ptr<std::array<uint32_t, 19>> modelBlockB;
  std::unique_ptr<std::array<uint32_t, 19>> modelBlockC;
  std::unique_ptr<FeatureClassRecord> featureClasses;

  int32_t vqLabelCount = 0;
  FrameArray<int32_t> vqLabels;

  CEnvelope* landmarkCurve = nullptr;
  uint8_t windowType = kUnsetWindowType;
  int32_t windowLength = 0;

  EpRSet sets[kEpRSets];

  int32_t valueListACount = 0;
  FrameArray<float> valueListA;
  int32_t valuePairCount = 0;
  FrameArray<float> valuePairFirst;
  FrameArray<float> valuePairSecond;
  int32_t valuePairValue1 = 0;
  int32_t valuePairValue2 = 0;
  std::unique_ptr<std::array<float, kValuePairBlockFloats>> valuePairBlock;
  int32_t valueListBCount = 0;
  FrameArray<float> valueListB;

  double warpRegionEnd = 0.0;

  // Outside the mask, never stored or copied: a smooth curve through the harmonics (dB over frequency
  // / Nyquist) that the multiphone renderer attaches, owned by the frame; and an optional per-peak
  // level correction (dB, one value per peak; empty in most frames).
  CEnvelope* harmonicEnvelope = nullptr;
  std::vector<float> peakLevelCorrections;

 private:
  int AllocatePeakGroup(uint64_t requested, uint64_t* newBits, int32_t n, int initialise);
  int AllocateEnvelopeGroup(uint64_t requested, uint64_t* newBits, int32_t n, int initialise);
  int ReadBodyItems(ChunkStream& stream);
  // The values both copies take alike: curves kept in place, single values, blocks, lists and sets.
  void CopyValues(CSMSFrame& target, uint64_t m) const;
};

// Removes entry i of a resonance table of count entries by moving the later values down one slot (the
// object of the old last slot stays in its slot): 8 for an index outside [0, count), else 0.
int RemoveResonanceAt(int index, CResonance** table, int32_t* count);

}  // namespace NPW
