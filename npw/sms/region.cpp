/*
 * Implements the region chunk: its frame intake, its end-segment marks, direct reads of frames it
 * stored, and its body layout. AddFrame feeds each frame to the pitch, envelope and peak
 * accumulators before handing it to the frame list. WriteBody and ReadBody walk the same order:
 * duration, type and flags, the optional blocks selected by regionFlags, the curve mask with its
 * curves, then the frame list. The statistics groups go through one template driven by either a
 * Writer or a Reader. The stored-frame readers depend on frameListOffset, which an earlier
 * WriteBody or ReadBody of the same chunk must have set.
 */
#include "npw/sms/region.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <new>

#include "npw/sms/frame.h"
#include "npw/sms/sms_collection.h"

namespace NPW {

namespace {

// The least size one stored frame chunk can take, so a stored frame count can be checked against
// the bytes left before anything is reserved; for example, 1000 frames need at least 24000 bytes.
constexpr uint64_t kMinFrameChunkBytes = 8 + 4 + 8 + 4;

// The set-up of the accumulating curves: points over -20000..20000, two end points holding 0.
void SetupCloud(CEnvelope& curve) {
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
}

}  // namespace

CSMSRegion::CSMSRegion() : CChunk(MakeTag("RGN ")) {
  growthStep = 10;
  uniformSpacing = 1;
  framePeriod = -1.0;
  // Reset sets up the four accumulating curves, so the region can take frames straight after
  // construction.
  Reset();
}

CSMSRegion::~CSMSRegion() {
  delete ownedCurve;
  // records comes from malloc in ReadBody, so it is released with free, not delete.
  std::free(records);
  delete featureTrackValues;
  delete frameBlockStatistics;
}

CChunk* CSMSRegion::Create(uint32_t) {
  // On allocation failure this yields null, which converts to a null chunk pointer.
  CSMSRegion* region = new (std::nothrow) CSMSRegion();
  return region;  // converted to its chunk part
}

void CSMSRegion::Reset() {
  // Clearing bit 0 stops WriteBody from storing meanEnvelope until that bit is set again. The
  // auxiliary curves and ownedCurve are left as they are.
  curveMask &= static_cast<uint8_t>(~1u);
  // Starting at -FLT_MAX means the first value compared against it always becomes the maximum.
  maxFeature6 = -FLT_MAX;
  auxStatistic = 0;
  meanPitchCents = meanFeature9 = meanFeature6 = meanFeature8 = meanFeature1 = meanFeature5 = meanFeature7 = 0.0f;
  for (float& v : meanUpperFeatures) v = 0.0f;
  for (float& v : meanBandFeatures) v = 0.0f;
  for (float& v : meanClassScores) v = 0.0f;
  formantCandidateCount = 0;
  for (CEnvelope* curve : {&meanEnvelope, &peakCloud, &peakDensity, &breakpointCloud}) SetupCloud(*curve);
}

int CSMSRegion::AddFrame(CSMSFrame* frame) {
  // frameCount is read before the base AddFrame runs, so the statistics see the count of frames
  // preceding this one.
  UpdatePitchStatistics(frame, frameCount);
  AccumulateEnvelope(frame);
  AccumulatePeaksIfEnabled(frame);
  return CSMSFrameCollection::AddFrame(frame);
}

int CSMSRegion::ComputeEndMarks() {
  const int32_t n = frameCount;
  if (n <= 0) return 0;
  const double d = duration;
  auto feature6 = [this](int32_t i) -> double {
    const CSMSFrame* f = frames[i];
    // Frames without a feature block count as 0.
    return f->Has(FrameBits::FeatureBlock) && f->featureBlock ? f->featureBlock->Word(6) : 0.0;
  };
  // Very short regions skip the search: the segment runs from 0 to the last frame's time.
  if (d < 0.02) {
    endSegmentStart = 0.0;
    endSegmentEnd = frames[n - 1]->time;
    return 0;
  }
  endSegmentEnd = d;
  const double last = feature6(n - 1);
  // Walks back from the second-to-last frame. It stops at the first frame 0.1 s or more before the
  // end, which gives the end d - 0.05. It also stops at the first frame whose word 6 exceeds the
  // last frame's by more than 10, which gives that frame's time. If neither happens, the end stays
  // at d.
  for (int32_t i = n - 2; i >= 1; --i) {
    if (d - frames[i]->time > 0.09999999) {
      endSegmentEnd = d - 0.05;
      break;
    }
    if (feature6(i) - 10.0 > last) {
      endSegmentEnd = frames[i]->time;
      break;
    }
  }
  // Example: d = 1.0 with a frame at 0.95 exceeding the last by 12 gives end 0.95 and start 0.75.
  // With d = 0.3 and no such frame, the end becomes 0.25 and the start 0.17.
  endSegmentStart = endSegmentEnd - (d > 0.5 ? 0.2 : 0.08);
  if (endSegmentStart < 0.0) endSegmentStart = 0.0;
  // The span can only fall short of 0.04 after the start was clamped to 0. In that case the end
  // falls back to the time of the fourth frame from last, or of frame 0 when fewer than five
  // frames exist.
  if (endSegmentEnd - endSegmentStart < 0.04) {
    endSegmentStart = 0.0;
    endSegmentEnd = frames[n - 4 > 0 ? n - 4 : 0]->time;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Stored frames

int32_t CSMSRegion::GetStoredFrameCount(ChunkStream& stream) {
  // On success the stream is left just past the count, where the caller's reads begin. A zero or
  // negative offset means no frame list was seen.
  if (frameListOffset <= 0 || !stream.IsOpen()) return 0;
  stream.Seek(frameListOffset);
  int32_t n = 0;
  if (stream.Read32(n) != 4 || n < 0) return 0;
  return n;
}

int CSMSRegion::ReadStoredFrame(ChunkStream& stream, int32_t k, CSMSFrame* frame) {
  if (frame == nullptr) return 0;
  const int32_t n = GetStoredFrameCount(stream);
  if (n <= 0) return 0;
  // -2 selects the last stored frame.
  if (k == -2) k = n - 1;
  // A null frame, an empty list or an index out of range also return 0 without reading anything.
  if (k < 0 || k >= n) return 0;
  for (int32_t i = 0; i < k; ++i) {
    stream.SkipChunk();
    if (stream.HasFailed()) return 1;
  }
  return frame->Read(stream) != 0 ? 1 : 0;
}

int CSMSRegion::ReadStoredFramesAround(ChunkStream& stream, double t, CSMSFrame** first, CSMSFrame** second,
                                      int32_t* index) {
  if (first != nullptr) *first = nullptr;
  if (second != nullptr) *second = nullptr;
  if (index != nullptr) *index = 0;
  const int32_t n = GetStoredFrameCount(stream);
  if (n <= 0) return 0;
  // i: the first stored frame later than t (n when none).
  int32_t i = n;
  {
    // probe is scratch only. Each Read advances the stream, so the frames are visited in stored
    // order right after the count.
    CSMSFrame probe;
    for (int32_t k = 0; k < n; ++k) {
      if (probe.Read(stream) != 0) return 1;
      if (probe.time > t) {
        i = k;
        break;
      }
    }
  }
  // The pair brackets t: the last frame at or before it and the first after it.
  int32_t lower = i - 1;
  int32_t upper = i;
  // Example: with stored times 0.0, 0.1 and 0.2 and t = 0.15, i = 2, giving the pair 1 and 2. With
  // t = 0.1, i = 2 as well, because only later times end the scan. A t before every frame gives
  // the pair 0, 0; a t after every frame gives n - 1 twice.
  if (i == 0) lower = upper = 0;
  if (i >= n) lower = upper = n - 1;
  auto load = [&](int32_t k) -> CSMSFrame* {
    auto* frame = new (std::nothrow) CSMSFrame();
    // ReadStoredFrame seeks back to the count itself, so each load is independent of the scan's
    // position. A frame whose read fails is deleted and reported as null.
    if (frame != nullptr && ReadStoredFrame(stream, k, frame) != 0) {
      delete frame;
      frame = nullptr;
    }
    return frame;
  };
  CSMSFrame* a = load(lower);
  CSMSFrame* b = load(upper);
  if (first != nullptr) {
    *first = a;
  } else {
    delete a;
  }
  if (second != nullptr) {
    *second = b;
  } else {
    delete b;
  }
  if (index != nullptr) *index = lower;
  // 0 is returned even when a load left a null frame; only a failed probe read returns 1.
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Body

namespace {

// One field list for both directions: each group of the statistics in stored order.
template <class Io>
bool StatisticsGroups(CSMSRegion& r, Io& io) {
  const uint32_t m = r.statisticsMask;
  float* const floats[7] = {&r.meanPitchCents, &r.meanFeature9, &r.meanFeature6, &r.meanFeature8,
                            &r.meanFeature1, &r.meanFeature5, &r.meanFeature7};
  // Bit g selects group g in a fixed order. The default mask 0x1FFF stores all 13 groups in 316
  // bytes: 4 + 7x4 + 2x8 + (20+40+7)x4.
  if ((m & 1u) && !io.Value32(r.auxStatistic)) return false;
  for (int g = 1; g <= 7; ++g) {
    if ((m & (1u << g)) && !io.Value32(*floats[g - 1])) return false;
  }
  if ((m & (1u << 8)) && !io.Value64(r.endSegmentStart)) return false;
  if ((m & (1u << 9)) && !io.Value64(r.endSegmentEnd)) return false;
  if ((m & (1u << 10)) && !io.Floats(r.meanUpperFeatures, 20)) return false;
  if ((m & (1u << 11)) && !io.Floats(r.meanBandFeatures, 40)) return false;
  if ((m & (1u << 12)) && !io.Floats(r.meanClassScores, 7)) return false;
  return true;
}

struct Writer {
  ChunkStream& stream;
  template <class T>
  bool Value32(T& v) {
    stream.Write32(v);
    return true;
  }
  template <class T>
  bool Value64(T& v) {
    stream.Write64(v);
    return true;
  }
  bool Floats(float* v, size_t n) {
    stream.WriteFloats(v, n);
    return true;
  }
};

struct Reader {
  ChunkStream& stream;
  template <class T>
  bool Value32(T& v) {
    return stream.Read32(v) == 4;
  }
  template <class T>
  bool Value64(T& v) {
    return stream.Read64(v) == 8;
  }
  // Success needs every byte, for example 160 for the 40 band features.
  bool Floats(float* v, size_t n) { return stream.ReadFloats(v, n) == n * 4; }
};

}  // namespace

int CSMSRegion::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.WriteDouble(duration);
  stream.Write8(regionType);
  stream.Write8(regionFlags);
  if (regionFlags & kStatistics) {
    stream.Write32(statisticsMask);
    Writer writer{stream};
    StatisticsGroups(*this, writer);
  }
  if (regionFlags & kClassByte) stream.Write8(classByte);
  if (regionFlags & kExtraValue) stream.Write32(extraValue);
  if (regionFlags & kRecords) {
    // A missing record array is written as a count of 0, so the reader still finds the count.
    const int32_t n = records != nullptr && recordCount > 0 ? recordCount : 0;
    stream.Write32(n);
    if (n > 0) stream.WriteRecords16(records, static_cast<size_t>(n));
  }
  if (regionFlags & kValueList) {
    // The count is clamped to 0..10 so that it matches the values written.
    const int32_t n = valueListCount < 0 ? 0 : (valueListCount > kValueListCapacity ? kValueListCapacity : valueListCount);
    stream.Write32(n);
    for (int32_t i = 0; i < n; ++i) stream.WriteDouble(valueList[i]);
  }
  if (regionFlags & kFeatureTracks) {
    // Zeros are written in place of a missing block, which keeps the fixed 6-float, 48-byte
    // layouts the reader expects.
    static const FeatureTrackValues zeros{};
    stream.WriteFloats((featureTrackValues != nullptr ? featureTrackValues : &zeros)->values, 6);
    stream.Write32(featureTrackExtra[0]);
    stream.Write32(featureTrackExtra[1]);
  }
  if (regionFlags & kBlockStatistics) {
    static const BlockStatistics zeros{};
    stream.WriteBytes(frameBlockStatistics != nullptr ? frameBlockStatistics : &zeros, sizeof(BlockStatistics));
  }
  uint8_t mask = curveMask;
  // Bit 5 is dropped when there is no ownedCurve, so the reader does not look for it. Bits 6 and 7
  // are stored but select no curve.
  if (ownedCurve == nullptr) mask &= static_cast<uint8_t>(~0x20u);
  stream.Write8(mask);
  for (int bit = 0; bit < 6; ++bit) {
    if (!(mask & (1u << bit))) continue;
    CEnvelope* curve = bit == 0 ? &meanEnvelope : bit <= 4 ? &auxiliaryCurves[bit - 1] : ownedCurve;
    curve->Write(stream);
  }
  if (regionFlags & kStoresFrames) {
    // The offset is taken before the list is written, and GetStoredFrameCount later seeks here to
    // read a 32-bit count.
    frameListOffset = static_cast<int32_t>(stream.GetPosition());
    WriteIndexed(stream, 0.0);
  }
  return 0;
}

int CSMSRegion::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  DeleteFrames();
  constexpr int fail = 1;
  // Every failure marks the stream failed as well as returning 1.
  auto refuse = [&stream]() {
    stream.MarkFailed();
    return fail;
  };
  if (stream.ReadDouble(duration) != 8 || stream.Read8(regionType) != 1 || stream.Read8(regionFlags) != 1) {
    return refuse();
  }
  if (regionFlags & kStatistics) {
    if (stream.Read32(statisticsMask) != 4) return refuse();
    Reader reader{stream};
    if (!StatisticsGroups(*this, reader)) return refuse();
  }
  if ((regionFlags & kClassByte) && stream.Read8(classByte) != 1) return refuse();
  if ((regionFlags & kExtraValue) && stream.Read32(extraValue) != 4) return refuse();
  if (regionFlags & kRecords) {
    int32_t n = 0;
    // The size check comes before malloc, so a count larger than the chunk holds allocates
    // nothing.
    if (stream.Read32(n) != 4 || n < 0 || !stream.Require(static_cast<uint64_t>(n) * sizeof(Record16))) {
      return refuse();
    }
    std::free(records);
    records = nullptr;
    recordCount = 0;
    if (n > 0) {
      records = static_cast<Record16*>(std::malloc(sizeof(Record16) * static_cast<size_t>(n)));
      if (records == nullptr || stream.ReadRecords16(records, static_cast<size_t>(n)) != sizeof(Record16) * n) {
        return refuse();
      }
      recordCount = n;
    }
  }
  if (regionFlags & kValueList) {
    int32_t n = 0;
    if (stream.Read32(n) != 4 || n < 0 || !stream.Require(static_cast<uint64_t>(n) * 8)) return refuse();
    // A longer list than a region keeps: the first ten values are taken and the rest stepped over.
    const int32_t kept = n < kValueListCapacity ? n : kValueListCapacity;
    for (int32_t i = 0; i < kept; ++i) {
      if (stream.ReadDouble(valueList[i]) != 8) return refuse();
    }
    if (n > kept) stream.Seek(stream.GetPosition() + static_cast<int64_t>(n - kept) * 8);
    valueListCount = kept;
  }
  if (regionFlags & kFeatureTracks) {
    // The block is allocated once and reused on later reads, whereas frameBlockStatistics is
    // replaced on each read.
    if (featureTrackValues == nullptr) featureTrackValues = new (std::nothrow) FeatureTrackValues{};
    if (featureTrackValues == nullptr || stream.ReadFloats(featureTrackValues->values, 6) != 24 ||
        stream.Read32(featureTrackExtra[0]) != 4 || stream.Read32(featureTrackExtra[1]) != 4) {
      return refuse();
    }
  }
  if (regionFlags & kBlockStatistics) {
    delete frameBlockStatistics;
    frameBlockStatistics = new (std::nothrow) BlockStatistics{};
    if (frameBlockStatistics == nullptr ||
        stream.ReadBytes(frameBlockStatistics, sizeof(BlockStatistics)) != sizeof(BlockStatistics)) {
      return refuse();
    }
  }
  if (stream.Read8(curveMask) != 1) return refuse();
  for (int bit = 0; bit < 5; ++bit) {
    if (!(curveMask & (1u << bit))) continue;
    CEnvelope& curve = bit == 0 ? meanEnvelope : auxiliaryCurves[bit - 1];
    if (curve.Read(stream) != 0) return refuse();
  }
  if (curveMask & 0x20) {
    if (ownedCurve == nullptr) ownedCurve = new (std::nothrow) CEnvelope();
    if (ownedCurve == nullptr || ownedCurve->Read(stream) != 0) return refuse();
  } else {
    // Without bit 5, a curve left over from an earlier read is dropped.
    delete ownedCurve;
    ownedCurve = nullptr;
  }
  if (regionFlags & kStoresFrames) {
    // The offset is kept even when frames are not loaded, so ReadStoredFrame can reach them in the
    // file later.
    frameListOffset = static_cast<int32_t>(stream.GetPosition());
    if (stream.loadFrames != 0) {
      DeleteFrames();
      int32_t count = 0;
      if (stream.Read32(count) != 4 || count < 0 ||
          !stream.Require(static_cast<uint64_t>(count) * kMinFrameChunkBytes)) {
        return refuse();
      }
      // Room for every stored frame first, so that no frame read is deleted by a list that cannot grow
      // (a deferred read strips each frame after adding it).
      if (!Reserve(count)) return refuse();
      for (int32_t i = 0; i < count; ++i) {
        auto* frame = new (std::nothrow) CSMSFrame();
        if (frame == nullptr) return refuse();
        if (frame->Read(stream) != 0) {
          delete frame;
          return refuse();
        }
        // AddFrame also runs the running statistics for each loaded frame.
        AddFrame(frame);
        if (stream.deferFrames != 0) frame->Free(FullComponentMask, 0);
      }
      if (stream.deferFrames != 0) {
        // The file and its format are kept with the region alongside frameListOffset, because the
        // deferred frames were stripped after adding.
        frameSource = stream.GetFile();
        frameSourceFormat = stream.formatId;
      }
    }
  }
  return 0;
}

}  // namespace NPW

// Ties the factory to the tag "RGN ", the same tag the constructor gives the chunk.
NPW_REGISTER_CHUNK("RGN ", &NPW::CSMSRegion::Create);
