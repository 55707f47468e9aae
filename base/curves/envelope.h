#pragma once

// The engine's parameter curve: a value over a position, held as breakpoints on the axis 0..1 (inline
// or individually allocated points) or as one sample per integer position, with a value kind, an
// interpolation kind, limits, a default and the min-as-silence and uniform options. It is the chunk
// "ENV ", so frames and databases store it inside their own bodies.
//
// The behaviour lives in tkz::EnvelopeCore (base/curves/envelope_core.h), shared with NPW::CEnvelope; the
// rules below are where the engine's curves differ from the analysis side's.

#include <cstdint>

#include "base/chunks/chunk.h"
#include "base/curves/envelope_core.h"
#include "base/curves/envelope_family.h"

namespace TKZ5 {

using tkz::EnvelopePoint;
using EnvelopeBodyHeader = tkz::EnvelopeBodyHeader;

// Where the engine's curves behave differently from the analysis side's: cubic interpolation also on
// referenced points, uniform set-up positions by repeated addition, search positions in single precision.
inline constexpr uint32_t kEnvelopeRules =
    tkz::kRuleCubicOnReferenced | tkz::kRuleUniformPositionsByAddition | tkz::kRuleSearchPositionsInFloat;

using EnvelopeCore = tkz::EnvelopeCore<kEnvelopeRules>;

// Statuses: 0 done, 1 SortSamples without samples, 2 unsupported storage, 4 stream without file (also a
// corrupt body), 5 empty curve, 6 missing or short warp curve, 7 curves not spaced alike, 8 curves of
// different storage kinds that cannot be combined.
class CEnvelope : public tkz::EnvelopeChunk<CEnvelope, CChunk, ChunkStream, kEnvelopeRules> {
 public:
  using EnvelopeChunk::EnvelopeChunk;

  // A new curve equal to this one (the caller owns it).
  CEnvelope* Clone() const;
  // A new default-constructed curve in *result made by Interpolate / AddWeighted of a and b; on a
  // non-zero status the curve is deleted, *result is null and 2 is returned.
  static int CreateInterpolated(const CEnvelope& a, const CEnvelope& b, CEnvelope** result, float factor,
                                const CEnvelope* factorCurve);
  static int CreateWeightedSum(const CEnvelope& a, const CEnvelope& b, CEnvelope** result, float weightA,
                               float weightB);

  // The registry's factory for "ENV ".
  static CChunk* Create();
};

// The sine envelope and spectral envelope curves of a frame under their own class names; frames
// create plain CEnvelope objects with kinds 0 and 3 instead.
class CEnvelope_SineEnv : public tkz::KindEnvelope<CEnvelope, 0> {};
class CEnvelope_SpecEnv : public tkz::KindEnvelope<CEnvelope, 3> {};

// A curve that keeps only every factor-th stored entry (and the last one) when it reads a body: the
// frame reader uses it when its read settings ask for thinned envelopes.
class CThinEnvelope : public CEnvelope {
 public:
  // A factor below 1 reads as 1.
  explicit CThinEnvelope(int32_t factor);
  int ReadBody(ChunkStream& stream) override { return ReadBodyThinned(stream, thinning_); }
  int32_t GetThinning() const { return thinning_; }
  // A curve made before it is known how it is to read: every factor-th entry, or every entry for a
  // factor of 0 (as a plain curve reads; below 0 reads as 0).
  void SetThinning(int32_t factor) { thinning_ = factor < 0 ? 0 : factor; }

 private:
  int32_t thinning_;
};

}  // namespace TKZ5

extern template class tkz::EnvelopeCore<TKZ5::kEnvelopeRules>;
