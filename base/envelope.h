#pragma once

// The engine's parameter curve: a value over a position, held as breakpoints on the axis 0..1 (inline
// or individually allocated points) or as one sample per integer position, with a value kind, an
// interpolation kind, limits, a default and the min-as-silence and uniform options. It is the chunk
// "ENV ", so frames and databases store it inside their own bodies.
//
// The behaviour lives in tkz::EnvelopeCore (base/envelope_core.h), shared with NPW::CEnvelope; the
// rules below are where the engine's curves differ from the analysis side's.

#include <cstdint>
#include <vector>

#include "base/chunk.h"
#include "base/envelope_core.h"

namespace TKZ5 {

using tkz::EnvelopePoint;
using EnvelopeBodyHeader = tkz::EnvelopeBodyHeader;

struct EnvelopeRules {
  static constexpr bool kEndsAtStoredPositions = false;
  static constexpr bool kSearchHint = false;
  static constexpr bool kSilenceTakesNearerPoint = false;
  static constexpr bool kCubicOnReferenced = true;
  static constexpr bool kUniformCubicWeightsInFloat = false;
  static constexpr bool kLinearDifferenceInFloat = false;
  static constexpr bool kUniformPositionsByAddition = true;
  static constexpr bool kSetupEmptiesFirst = false;
  static constexpr bool kCopyOfUnsetIsNothing = false;
  static constexpr bool kSearchPositionsInFloat = true;
  static constexpr bool kUnsetWritesSingleSample = false;
  static constexpr bool kWarpInnerWeightsFromA = false;
  static constexpr bool kWarpUniformLastSegmentToEnd = false;
};

using EnvelopeCore = tkz::EnvelopeCore<EnvelopeRules>;

// Statuses: 0 done, 1 SortSamples without samples, 2 unsupported storage, 4 stream without file (also a
// corrupt body), 5 empty curve, 6 missing or short warp curve, 7 curves not spaced alike, 8 curves of
// different storage kinds that cannot be combined.
class CEnvelope : public CChunk, public EnvelopeCore {
 public:
  // Tag "ENV ", name "default", no storage.
  CEnvelope();
  // Default construction, then the coded set-up of SetupByKind (other codes leave the curve unset).
  explicit CEnvelope(int kind);
  ~CEnvelope() override;

  // Reset is the curve's (back to its default values); the chunk part's stays reachable as CChunk::Reset.
  using EnvelopeCore::Reset;

  int WriteBody(ChunkStream& stream) override;  // 0, or 4 without an open file
  int ReadBody(ChunkStream& stream) override;   // 0, or 4 without an open file or for a corrupt body

  virtual int SetupByKind(int kind);
  virtual int Setup(uint8_t storage, uint8_t valueKind, uint8_t interpolation, float minimum, float maximum,
                    float defaultValue, int32_t count, int32_t uniform, int32_t minAsSilence);

  // A new curve equal to this one (the caller owns it).
  CEnvelope* Clone() const;
  // A new default-constructed curve in *result made by Interpolate / AddWeighted of a and b; on a
  // non-zero status the curve is deleted, *result is null and 2 is returned.
  static int CreateInterpolated(const CEnvelope& a, const CEnvelope& b, CEnvelope** result, float factor,
                                const CEnvelope* factorCurve);
  static int CreateWeightedSum(const CEnvelope& a, const CEnvelope& b, CEnvelope** result, float weightA,
                               float weightB);

  // The fixed part of the last body read, as stored.
  const EnvelopeBodyHeader& GetReadHeader() const { return readHeader_; }

  // The registry's factory for "ENV ".
  static CChunk* Create();

 protected:
  int ReadBodyKeeping(ChunkStream& stream, int32_t thinning);

 private:
  EnvelopeBodyHeader readHeader_;
  std::vector<uint8_t> readBuffer_;  // raw data of the last body read, reused between reads
};

// The sine envelope and spectral envelope curves of a frame under their own class names; frames
// create plain CEnvelope objects with kinds 0 and 3 instead.
class CEnvelope_SineEnv : public CEnvelope {
 public:
  CEnvelope_SineEnv() : CEnvelope(0) {}
};

class CEnvelope_SpecEnv : public CEnvelope {
 public:
  CEnvelope_SpecEnv() : CEnvelope(3) {}
};

// A curve that keeps only every factor-th stored entry (and the last one) when it reads a body: the
// frame reader uses it when its read settings ask for thinned envelopes.
class CThinEnvelope : public CEnvelope {
 public:
  // A factor below 1 reads as 1.
  explicit CThinEnvelope(int32_t factor);
  int ReadBody(ChunkStream& stream) override;
  int32_t GetThinning() const { return thinning_; }

 private:
  int32_t thinning_;
};

}  // namespace TKZ5

extern template class tkz::EnvelopeCore<TKZ5::EnvelopeRules>;
