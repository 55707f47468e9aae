#pragma once

// One analysed stretch of a recording ("RGN "): a frame collection that is also a chunk, with a type,
// optional stored sections (averaged frame statistics, a byte value, a note index, opaque records and
// values, marks), up to six stored parameter curves and an optional block of its frames.

#include <array>
#include <cfloat>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/chunks/chunk.h"
#include "base/curves/envelope.h"
#include "sms/frame_collection.h"

namespace TKZ5 {

class CSMSFrame;

// Averages over the frames added to a region; "word n" is word n of a frame's feature block.
struct RegionStatistics {
  int32_t statistic0 = 0;    // stored only
  float averagePitch = 0.0f;  // cents
  float word9 = 0.0f;
  float word6 = 0.0f;
  float word8 = 0.0f;
  float word1 = 0.0f;
  float word5 = 0.0f;
  float word7 = 0.0f;
  double startTime = -1.0;
  double endTime = -1.0;
  float words91To110[20] = {};
  float words11To50[40] = {};
  float featureClass[7] = {};
};

// A spectral peak of a region: a band where many frames' sine envelopes have a maximum.
struct RegionPeak {
  float frequency = 0.0f;  // Hz
  float value = 0.0f;      // mean height of the fitted maxima there
  float density = 0.0f;    // fitted maxima per frame in the band that ended the peak
};

class CSMSRegion : public CSMSFrameCollection, public CChunk {
 public:
  static constexpr uint32_t kTag = MakeTag("RGN ");
  // Section flags: which optional body sections are stored.
  static constexpr uint8_t kSectionStatistics = 0x01;
  static constexpr uint8_t kSectionByteValue = 0x02;
  static constexpr uint8_t kSectionNoteIndex = 0x04;
  static constexpr uint8_t kSectionRecords = 0x08;
  static constexpr uint8_t kSectionValues = 0x10;
  static constexpr uint8_t kSectionRecord24 = 0x20;
  static constexpr uint8_t kSectionRecord48 = 0x40;
  static constexpr uint8_t kSectionFrames = 0x80;
  // Envelope flags: bits 0-4 curves 0-4, bit 5 the extra curve, bit 6 the marks.
  static constexpr uint8_t kEnvelopeExtra = 0x20;
  static constexpr uint8_t kEnvelopeMarks = 0x40;
  static constexpr uint32_t kAllStatistics = 0x1fff;
  static constexpr int kCurveCount = 5;
  static constexpr int kMaxValues = 10;
  // Envelope flag of curve 0, which holds the smoothed curve once it is built.
  static constexpr uint8_t kEnvelopeSmoothed = 0x01;
  // Analysis flags: which analyses AddFrame runs.
  static constexpr uint8_t kAnalysisCollectPoints = 0x01;
  static constexpr uint8_t kAnalysisFitPeaks = 0x02;
  static constexpr uint8_t kAnalysisStatistics = 0x04;
  static constexpr int kMaxPeaks = 10;

  using Record16 = std::array<uint8_t, 16>;
  using Record24 = std::array<uint8_t, 24>;
  using Record48 = std::array<uint8_t, 48>;

  CSMSRegion();
  ~CSMSRegion() override;

  // The registry's factory: the chunk part of a new region.
  static CChunk* Create();

  // Runs the region's analysis of the frame, then inserts it in time order.
  int AddFrame(CSMSFrame* frame) override;

  int WriteBody(ChunkStream& stream) override;  // 0, or 1 without a file
  int ReadBody(ChunkStream& stream) override;   // 0, or 1 without a file or for a corrupt body

  // A frame block: uint32 count, then the frames as "FRM2" chunks with x added to their times.
  int WriteFrames(ChunkStream& stream, double timeOffset);
  // Replaces the frames by a frame block read at the current position (x subtracted from the times).
  int ReadFrames(ChunkStream& stream, double timeOffset);
  // The frame count of the stored frame block; 0 when no block position is known.
  int32_t ReadStoredFrameCount(ChunkStream& stream);
  // Stored frame index (-2 = the last) into out; nothing when it cannot be found. 0.
  int ReadStoredFrame(ChunkStream& stream, int32_t index, CSMSFrame* out);
  // New frames around a time from the stored block (see the .cpp); the caller owns them (once, when
  // both outputs are the same object). `number` is always 0.
  int ReadStoredFramesAround(ChunkStream& stream, double time, CSMSFrame** first, CSMSFrame** second,
                             int32_t* number);
  // Copies the stored sections, curves and (withFrames) the frames into another region.
  int CopyTo(CSMSRegion& destination, int withFrames) const;

  // ---- analysis of the region as a whole (sms/region_analysis.cpp); every operation returns 0 ----
  // The analysis state back to its start: curve 0 set up and unstored, the working curves set up empty,
  // averages and peaks cleared. Start and end times are kept.
  int ResetAnalysis();
  // Each of these runs only when its analysis flag is set (statistics; collect points for the envelope
  // points and the smoothed curve; fit peaks for the fits and the peaks) and does nothing for a null
  // frame; the envelope analyses also nothing for a frame without its sine envelope as points.
  // Folds the frame into the running averages; `countBefore` frames were averaged already.
  int AccumulateStatistics(const CSMSFrame* frame, int32_t countBefore);
  // Adds the points of the frame's sine envelope to the collected points.
  int CollectEnvelopePoints(const CSMSFrame* frame);
  // Adds the vertex of a parabola through every local maximum of the frame's sine envelope (and its two
  // neighbours) to the peak-fit curve, raised by the frame's peak level.
  int FitPeaks(const CSMSFrame* frame);
  // Curve 0 from the collected points, averaged in 60 Hz windows every 30 Hz; `scale` is the frequency
  // in Hz of curve position 1. Curve 0 is stored with the region from then on.
  int BuildSmoothedCurve(double scale);
  // The density of fitted maxima in 100 Hz bands up to 6 kHz and up to ten peaks where it has local
  // maxima above a quarter of the frames; `scale` as for BuildSmoothedCurve.
  int FindPeaks(double scale);
  // Start and end times of the useful part of the region from its duration and its frames' levels
  // (feature-block word 6). Runs whatever the analysis flags say.
  int EstimateStartEnd();

  int32_t framesBlockPosition = 0;
  uint8_t type = 7;
  uint8_t sectionFlags = kSectionStatistics;
  uint32_t statisticsMask = kAllStatistics;
  RegionStatistics statistics;
  uint8_t byteValue = 255;
  int32_t noteIndex = -1;  // into the scoring notes of the region's track; -1 none
  std::vector<Record16> records;
  int32_t valueCount = 0;
  std::array<std::array<uint8_t, 8>, kMaxValues> values{};
  std::unique_ptr<Record24> record24;
  int32_t valueA = 0;
  int32_t valueB = 0;
  std::unique_ptr<Record48> record48;
  uint8_t envelopeFlags = 0;
  CEnvelope curves[kCurveCount];
  CEnvelope* extraCurve = nullptr;  // owned
  // Working results of the analysis; not stored. Curve positions 0..1 span 0 Hz to the caller's scale.
  CEnvelope peakFitCurve;     // vertices of the parabolas fitted at sine-envelope maxima
  CEnvelope densityCurve;     // fitted vertices per frame in each 100 Hz band
  int32_t peakCount = 0;      // 0..10
  RegionPeak peaks[kMaxPeaks];
  float maximumWord6 = -FLT_MAX;  // largest feature-block word 6 of the frames added
  CEnvelope collectedPoints;      // the points of the frames' sine envelopes
  uint8_t analysisFlags = kAnalysisStatistics;
  int32_t markStart = -1;
  int32_t markEnd = -1;

 private:
  // The per-frame analyses that AddFrame runs before inserting a frame, as the analysis flags ask;
  // `countBefore` is the frame count before it is added.
  void AnalyseFrame(CSMSFrame* frame, int32_t countBefore);
  int ReadStatistics(ChunkStream& stream);
  void WriteStatistics(ChunkStream& stream) const;
};

}  // namespace TKZ5
