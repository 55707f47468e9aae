/*
 * Instantiates the shared curve core under the analysis rules once, and supplies the analysis
 * curve's factory and its allocating Create forms. Each form hands CreateInto a lambda that fills
 * the new curve by copy, interpolation, weighted sum or range product.
 */
#include "npw/base/envelope.h"

#include <new>

#include "base/curves/envelope_core_impl.h"

template class tkz::EnvelopeCore<NPW::kEnvelopeRules>;

namespace NPW {

// Ignores its tag; the nothrow new gives null when allocation fails.
CChunk* CEnvelope::Create(uint32_t) { return new (std::nothrow) CEnvelope; }

int CEnvelope::Clone(CEnvelope** out) const {
  return CreateInto(out, [&](CEnvelope& copy) { return CopyTo(copy); }, tkz::kEnvelopeUnsupported);
}

int CEnvelope::CreateInterpolated(const CEnvelope& b, CEnvelope** out, float factor,
                                  const CEnvelope* factorCurve) const {
  return CreateInto(
      out, [&](CEnvelope& result) { return Interpolate(b, result, factor, factorCurve); }, tkz::kEnvelopeUnsupported);
}

int CEnvelope::CreateWeightedSum(const CEnvelope& b, CEnvelope** out, float weightA, float weightB) const {
  return CreateInto(
      out, [&](CEnvelope& result) { return AddWeighted(b, result, weightA, weightB); }, tkz::kEnvelopeUnsupported);
}

// A range product keeps the operation's own status (3 for an empty span).
int CEnvelope::CreateRangeProduct(const CEnvelope* factor, const CEnvelope* addend, const CEnvelope* overrideCurve,
                                  double start, double end, CEnvelope** out) const {
  return CreateInto(
      out, [&](CEnvelope& result) { return MultiplyRange(factor, addend, overrideCurve, start, end, result); }, -1);
}

// Registers the factory when the library is loaded; the first registration of "ENV " wins.
NPW_REGISTER_CHUNK("ENV ", &CEnvelope::Create);

}  // namespace NPW
