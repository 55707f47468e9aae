#pragma once

// A region of the analysis side: a run of frames that belong together (a voiced stretch, say) with the
// statistics, curves and records computed over them. It is a frame list (npw/sms/frame_collection.h)
// through which it holds its frames, with times relative to the region's start in its track, and the
// chunk "RGN " through which a track stores it.
//
//   auto* region = new NPW::CSMSRegion;      // type 7, flags 0x01, every statistics group selected
//   region->AddFrame(frame);                 // running means updated, frame kept in time order
//   region->ComputeEnvelopeStatistics(22050.0f);
//   track.AddRegion(region);                 // the track owns it
//
// Guarantees: the region owns its frames, curves and records; every count the body reader meets is
// checked against the chunk before use; the value list never holds more than 10 values.

#include <cstdint>

#include "npw/base/envelope.h"
#include "npw/sms/frame_collection.h"

namespace NPW {

struct FormantCandidate {
  float frequency = 0.0f;  // Hz
  float level = 0.0f;      // dB
  float density = 0.0f;    // peak-cloud points per frame
};

class CSMSRegion : public CSMSFrameCollection, public CChunk {
 public:
  static constexpr uint8_t kStatistics = 0x01;
  static constexpr uint8_t kClassByte = 0x02;
  static constexpr uint8_t kExtraValue = 0x04;
  static constexpr uint8_t kRecords = 0x08;
  static constexpr uint8_t kValueList = 0x10;
  static constexpr uint8_t kFeatureTracks = 0x20;
  static constexpr uint8_t kBlockStatistics = 0x40;
  static constexpr uint8_t kStoresFrames = 0x80;
  static constexpr int kValueListCapacity = 10;
  static constexpr int kFormantCandidates = 10;
  static constexpr int kAuxiliaryCurves = 4;

  struct Record16 {
    uint8_t bytes[16];
  };
  struct FeatureTrackValues {
    float values[6] = {};
  };
  struct BlockStatistics {
    float values[11] = {};
    int32_t firstFrameWord12 = 0;
  };
  static_assert(sizeof(BlockStatistics) == 48);

  CSMSRegion();
  ~CSMSRegion() override;
  // The registry's factory for "RGN ": a new region, returned as its chunk part.
  static CChunk* Create(uint32_t tag);

  // Clears the accumulated statistics and sets the accumulating curves up afresh.
  void Reset();
  // Running statistics, then the frame list's AddFrame. 0.
  int AddFrame(CSMSFrame* frame) override;
  int ComputeEndMarks();
  // Frames of the list the region stored in its own chunk, read directly from the file.
  int32_t GetStoredFrameCount(ChunkStream& stream);
  int ReadStoredFrame(ChunkStream& stream, int32_t k, CSMSFrame* frame);
  // The two stored frames around t (new frames the caller owns): the last one at or before t and the
  // first one after it (one frame twice at either end); *index receives the first one's index.
  int ReadStoredFramesAround(ChunkStream& stream, double t, CSMSFrame** first, CSMSFrame** second, int32_t* index);

  // ---- EpR processing over the frames (npw/sms/region_epr_smoothing.cpp, region_epr_trends.cpp);
  // amplitudes are averaged in absolute form; averages that need more frames than the region holds
  // (three, four or five) are skipped; each returns 0
  // Moving averages over the frames of the set's excitation, then of its EpR and list resonances'
  // amplitudes, centres and bandwidths; with pullEnds the end frames' list centres become four-frame
  // means and list resonance 0 is narrowed towards the narrowest one (at most 1000 Hz). Residual
  // envelopes rebuilt on voiced frames.
  int SmoothEpR(uint8_t set, float F, int pullEnds);
  // The same for the resonances alone, excitation untouched, ends not pulled.
  int SmoothResonances(uint8_t set, float F);
  // Every inner frame's resonance bandwidths on the straight line between the first and last frame's
  // (indexes every frame holds); residual envelopes rebuilt on the inner frames.
  int InterpolateBandwidths(uint8_t set, float F);
  // ApplyEpREnvelope(set, F) on every voiced frame.
  int ApplyEpREnvelopeToVoicedFrames(uint8_t set, float F);

  // Flattens the slow movement of the pitch and of set s (excitation, then every EpR and list
  // resonance's centre, amplitude and bandwidth, amplitudes in absolute form) over the voiced frames:
  // each value loses a trend of 20-frame means taken every 10 frames and keeps the first voiced
  // frame's level, then the first 15 are pulled towards the mean. Unvoiced frames take no part and
  // keep their values. With 10 voiced frames or fewer only the resonance forms and the residual
  // envelopes are refreshed. ApplyEpREnvelope(s, F) then runs on every voiced frame. 0.
  int RemoveEpRTrends(uint8_t set, float F);

  // ---- refitting and templates (npw/sms/region_epr_refit.cpp); unvoiced frames are skipped except
  // where said; each returns 0
  // Refines every voiced frame's set s, keeping the refined amplitudes but the old centres and
  // bandwidths, refits EpR resonance 0 (keeping its old amplitude), sorts the list and rebuilds the
  // residual envelope.
  int RefitResonances(uint8_t set, float F);
  // New amplitudes for the set's EpR and list resonances by amplitude fits against PeakEnvelopeCurve
  // (built from the peaks when missing) around each centre; centres and bandwidths stay.
  int RefitResonancesToEnvelope(uint8_t set, float F);
  // On every frame (voiced or not) whose list holds more than keep resonances (keep > 1): the residual
  // envelope fades to 0 over 10 points from the last kept centre, and the list is cut to keep.
  int TruncateResonances(uint8_t set, float F, int keep);
  // Set 0 of every frame: residual envelope dropped, list resonances at -50 dB with bandwidths growing
  // with the centre (centres 1000 i Hz from index 4 on); on voiced frames each resonance is raised to
  // the harmonic peaks near it that it does not reach.
  int ResetResonanceTemplate();
  // The template's set-0 list is padded with resonances every 1000 Hz (at most 25 slots in all, missing
  // resonance objects made); every voiced frame's set s becomes a copy of the template's set s and is
  // re-estimated (excitation, resonances, order, residual envelope).
  int ApplyResonanceTemplate(uint8_t set, float F, CSMSFrame& templateFrame);

  // Scores, for frames first .. end - 1, how vibrato-like the pitch movement around each is (a window
  // of at most 15 voiced frames either side, the half-cycles between sign changes of the vibrato
  // signal, word 1 of the first model block, against a sinusoid and the expected rate, regularity,
  // depth and steadiness) and writes words 90 to 92 of that block: likelihood (0..1), depth in cents
  // and the base pitch in cents (-FLT_MAX when there is none). Frames without model blocks are read
  // with a signal of 0 and not written. (npw/sms/region_vibrato.cpp)
  void AnalyzeVibrato(double framePeriod, int first, int end);

  // ---- statistics (npw/sms/region_statistics.cpp)
  int UpdatePitchStatistics(const CSMSFrame* frame, int32_t index);
  int AccumulateEnvelope(const CSMSFrame* frame);
  int AccumulateEnvelopePeaks(const CSMSFrame* frame);
  int AccumulatePeaksIfEnabled(const CSMSFrame* frame);
  int ComputeEnvelopeStatistics(float nyquistHz);
  int FindFormantCandidates(float nyquistHz);
  int ComputeFeatureTracks(double framePeriod);
  int ComputeFeatureTrack(double framePeriod, int32_t first, int32_t last, int trackId);
  int ComputeStatistics(double framePeriod, float nyquistHz);
  int AddListValue(double value);
  void RemoveListValue(int32_t index);
  int CopyTo(CSMSRegion& target, int withFrames) const;

  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;

  int32_t frameListOffset = 0;
  uint8_t regionType = 7;
  double blockAccumulators[6] = {-1000.0, 2000.0, 0.0, -1000.0, 2000.0, 0.0};
  uint8_t regionFlags = kStatistics;
  uint32_t statisticsMask = 0x1FFF;
  // Statistics groups 0..12.
  int32_t auxStatistic = 0;
  float meanPitchCents = 0.0f;
  float meanFeature9 = 0.0f;
  float meanFeature6 = 0.0f;
  float meanFeature8 = 0.0f;
  float meanFeature1 = 0.0f;
  float meanFeature5 = 0.0f;
  float meanFeature7 = 0.0f;
  double endSegmentStart = -1.0;
  double endSegmentEnd = -1.0;
  float meanUpperFeatures[20] = {};
  float meanBandFeatures[40] = {};
  float meanClassScores[7] = {};
  uint8_t classByte = 255;
  uint32_t extraValue = 0xFFFFFFFFu;
  int32_t recordCount = 0;
  Record16* records = nullptr;  // owned (malloc)
  int32_t valueListCount = 0;
  double valueList[kValueListCapacity] = {};
  FeatureTrackValues* featureTrackValues = nullptr;  // owned
  uint32_t featureTrackExtra[2] = {0, 0};
  BlockStatistics* frameBlockStatistics = nullptr;  // owned
  uint8_t curveMask = 0;
  CEnvelope meanEnvelope;
  CEnvelope auxiliaryCurves[kAuxiliaryCurves];
  CEnvelope* ownedCurve = nullptr;
  CEnvelope peakCloud;
  CEnvelope peakDensity;
  FormantCandidate formantCandidates[kFormantCandidates];
  int32_t formantCandidateCount = 0;
  float maxFeature6 = 0.0f;
  CEnvelope breakpointCloud;
  uint8_t accumulationFlags = 4;
  int32_t layoutValues[2] = {-1, -1};

 private:
  // Loads the stubs of frames [0, last] in place when the frames live in a file; true when it did.
  bool LoadStubs(int32_t last);
};

}  // namespace NPW
