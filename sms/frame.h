#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/chunks/chunk.h"
#include "sms/feature_block.h"
#include "sms/frame_array.h"
#include "sms/frame_layout.h"

namespace TKZ5 {

class CCodebook;
class CEnvelope;
class CResonance;
struct FrameReadSettings;
struct FrequencyWarp;
struct HarmonicLimits;

// The feature records both families share (sms/feature_block.h).
using FrameFeatureBlock = tkz::sms::FeatureBlock;
using FrameFeatureClassBlock = tkz::sms::FeatureClassBlock;


// One frame of the spectral model of the voice. The 64-bit component mask names the components held;
// each is allocated on demand, freed alone, copied and stored by mask. Arrays keep their capacities so
// that a work frame read or copied again and again allocates nothing.
class CSMSFrame : public CChunk {
 public:
  static constexpr int kResonanceSlots = 25;
  static constexpr int kEpRResonanceSlots = 1;
  static constexpr int kBlock35Bytes = 52;
  // The three records of bit 27, stored and copied as they are.
  static constexpr size_t kBlock27FirstBytes = 372;
  static constexpr size_t kBlock27OtherBytes = 76;
  static constexpr int kArrays33RecordBytes = 96;
  static constexpr float kMissingMagnitude = 10000.0f;  // marks a peak without a magnitude
  static constexpr float kUnsetLevel = -200.0f;
  static constexpr float kUnsetEpR = 10000.0f;
  static constexpr uint8_t kUnsetMarkerByte = 255;
  // The frame body's status for a stream without a file and for refused input.
  static constexpr int kBodyFailure = 6;

  CSMSFrame();
  ~CSMSFrame() override;
  CSMSFrame(const CSMSFrame&) = delete;
  CSMSFrame& operator=(const CSMSFrame&) = delete;

  static CChunk* CreateFRM2();
  static CChunk* CreateFRM();

  // Back to the constructed state; tag and size stay.
  void Reset();
  void InitFields();
  void FreeContents();

  // ---- allocation (0 done, 1 memory exhausted, 2/3/4 a peak/envelope/residual count below 1) ----
  int Allocate(const FrameLayout& layout, int zero);
  int AllocatePeaks(int32_t n, uint64_t mask, int zero);
  int AllocateEnvelope(int32_t n, uint64_t mask, int zero);
  int AllocateIntList(int32_t n, int zero);
  int AllocateEpR(uint64_t mask, int zero);
  int AllocateMarkers(uint64_t mask, int zero);
  int AllocateSpecEnvelope(uint64_t mask, int zero);
  int AllocateLevel12(uint64_t mask, int zero);
  int AllocateEpRResonances(int set, int32_t n, int zero);
  int AllocateResonanceList(int set, int32_t n, int zero);
  int AllocateEpREnvelope(int set, int zero);
  // Makes room ahead of time, for a frame that is to be filled where nothing may be allocated: arrays
  // of at least the layout's sizes and the records and curves of its bits. Contents and mask stay, and
  // later allocations up to these sizes reuse the storage. 0 done, 1 memory exhausted.
  int ReserveStorage(const FrameLayout& layout);
  // For a frame without a fourth envelope (the phase curve) whose first read makes one thinned or not
  // by the read settings of that moment: the curve made now, with room for `points` points, and left
  // open, so that the read (or a copy or allocation that would make one first) decides how it reads,
  // exactly as the curve it would have made. Nothing for a frame that has one. 0, or 1 when memory is
  // exhausted.
  int ReserveFourthEnvelope(int32_t points);
  // Whether the fourth envelope was reserved and is still open.
  bool FourthEnvelopeOpen() const { return fourthEnvelopeOpen_ != 0; }

  // ---- copy and free ----
  // Reads this frame only (frames shared between engines, such as the real-time unit caches, are copied
  // from on several threads at once); an EpR residual-envelope bit that names a missing envelope is
  // cleared in the target.
  int CopyTo(CSMSFrame& target, uint64_t mask, int copyTime) const;
  int CopyComponentsTo(CSMSFrame* target, uint64_t mask) const;
  // keepStorage: arrays, records and envelopes stay for reuse; deleteResonances: resonance objects and
  // the EpR residual envelope are deleted rather than kept.
  int Free(uint64_t mask, int keepStorage, int deleteResonances);

  // ---- resonance list and features ----
  int RemoveResonance(int set, int index);
  int RemoveEpRResonance(int set, int index);
  int SortResonances();
  // Classifies the feature block against the codebook's five tables (one class index each, -1 for an
  // empty table) into the integer list, then frees freeMask.
  int ClassifyFeatures(const CCodebook* model, uint64_t freeMask);

  // ---- EpR response ----
  float ExcitationSlopeTerm(int set, float f) const;
  int GetResonanceLimit(float* limit, int set) const;
  int GetSpectralValue(float f, float normaliser, float* amplitude, float* phase, int set, const float* limit,
                       uint8_t nearOnly, int32_t halfWidth) const;
  // Resonances of both lists in one new array (EpR first), for the segment evaluator.
  CResonance** CollectResonances(int set, int skipEpR, int skipList, int* epRIndex, int* listIndex,
                                 int* count) const;

  // ---- interpolation and conversion (sms/frame_interpolation.h, sms/frame_conversion.h) ----
  // Blends this frame (t = 0) with b (t = 1) into out, component by component; out must be a third frame.
  int Interpolate(const CSMSFrame& b, CSMSFrame& out, uint64_t mask, float t, uint8_t options, int32_t sampleRate,
                  float residualRate, int32_t crossFade) const;
  // Turns a stored (relative, compact) frame into the direct form synthesis uses, in place.
  int ConvertComponents(uint64_t request, int32_t envelopePoints, float harmonicSnap, const HarmonicLimits* limits,
                        float topFrequency, float nyquist, float frequencyOffset, const FrequencyWarp* warp,
                        float pitchFactor, int32_t nearestPoint, int32_t keepStorage);

  // ---- chunk body ----
  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;
  int WriteFeatureBlock(ChunkStream& stream, const FrameFeatureBlock& block);
  int ReadFeatureBlock(ChunkStream& stream, FrameFeatureBlock& block);
  int WriteBlock35(ChunkStream& stream);  // the 35 stored bytes of the feature-class block
  int ReadBlock35(ChunkStream& stream);

  bool Has(uint64_t bits) const { return (mask & bits) != 0; }

  int32_t trackNumber = 0;
  double time = 0.0;
  uint64_t mask = 0;

  int32_t peakCount = 0;
  FrameArray<float> peakFrequencies;  // Hz, or harmonic numbers in stored frames
  FrameArray<float> peakMagnitudes;   // dB; 10000 = missing
  FrameArray<float> peakPhases;       // radians

  int32_t envelopeCount = 0;
  FrameArray<float> envelopeMagnitudes;  // dB
  FrameArray<float> envelopePhases;      // radians

  int32_t residualCount = 0;
  FrameArray<int16_t> residual;

  float pitch = 0.0f;  // cents relative to 440 Hz with the cents flag; -FLT_MAX unvoiced
  float value20 = 0.0f;
  float level10 = kUnsetLevel;  // dB offset of the peak magnitudes
  float level11 = kUnsetLevel;  // dB offset of the envelope magnitudes
  float level12 = kUnsetLevel;  // scale of the residual

  CEnvelope* sineEnvelope = nullptr;
  CEnvelope* spectralEnvelope = nullptr;

  int32_t auxiliaryCount = 0;
  FrameArray<float> auxiliary;  // not governed by the mask

  std::unique_ptr<FrameFeatureBlock> featureBlock;
  std::unique_ptr<std::array<uint8_t, kBlock35Bytes>> block35;
  CEnvelope* fourthEnvelope = nullptr;
  std::unique_ptr<std::array<uint8_t, kBlock27FirstBytes>> block27a;
  std::unique_ptr<std::array<uint8_t, kBlock27OtherBytes>> block27b;
  std::unique_ptr<std::array<uint8_t, kBlock27OtherBytes>> block27c;
  std::unique_ptr<FrameFeatureClassBlock> featureClass;

  int32_t intListCount = 0;
  FrameArray<int32_t> intList;

  CEnvelope* warpMarkers = nullptr;
  uint8_t markerByte = kUnsetMarkerByte;
  int32_t markerInteger = 0;

  int32_t resonanceCount = 0;
  CResonance* resonances[kResonanceSlots] = {};

  float epRGain = kUnsetEpR;        // dB
  float epRSlopeDepth = kUnsetEpR;
  float epRSlope = 0.0f;
  int32_t epRResonanceCount = 0;
  CResonance* epRResonances[kEpRResonanceSlots] = {};
  CEnvelope* epRResidualEnvelope = nullptr;

  int32_t array32Count = 0;
  FrameArray<float> array32;
  int32_t arrays33Count = 0;
  FrameArray<float> arrays33First;
  FrameArray<float> arrays33Second;
  std::unique_ptr<std::array<uint8_t, kArrays33RecordBytes>> arrays33Record;
  int32_t arrays33Value1 = 0;
  int32_t arrays33Value2 = 0;
  int32_t array34Count = 0;
  FrameArray<float> array34;

  FrameArray<double> resonanceScratch;  // reused by ReadBody for the stored resonance records

  const FrameReadSettings* readSettings = nullptr;  // not owned; set by the synthesis instance

 private:
  int AllocatePeakArrays(uint64_t current, uint64_t* newBits, int32_t n, int zero);
  int AllocateEnvelopeArrays(uint64_t current, uint64_t* newBits, int32_t n, int zero);
  int AllocateResidual(uint64_t* newBits, int32_t n, int zero);
  int ReadBodyItems(ChunkStream& stream);
  void ReleaseUnsizedTargetArrays(CSMSFrame& target, uint64_t m) const;
  void CopyValues(CSMSFrame& target, uint64_t m) const;
  // The fourth envelope a frame without one makes at this point (thinned when `thin`, by `factor`; set
  // up as a phase curve when `setUp`): the open one decided, or a new one. Null when memory is exhausted.
  CEnvelope* MakeFourthEnvelope(bool thin, int32_t factor, bool setUp);
  uint8_t fourthEnvelopeOpen_ = 0;
};

// Removes entry i from a resonance table of count entries by moving the later values down; 8 for an
// index outside 0..count-1.
int RemoveResonanceAt(int index, CResonance** table, int32_t* count);
// Sorts a resonance table of count entries (at most 25) by centre frequency; entries at or above
// 1,000,000 Hz are dropped and the count shrinks. 0.
int SortResonancesByFrequency(CResonance** table, int32_t* count);

}  // namespace TKZ5
