/*
 * Instantiates the shared envelope core once with the engine's rules and gives CEnvelope its
 * nothrow factory, clone and combination constructors; allocation failure yields null rather than
 * throwing.
 */
#include "base/curves/envelope.h"

#include <new>

#include "base/curves/envelope_core_impl.h"

// Pairs with the header's extern template declaration, so other files link against this one
// instantiation.
template class tkz::EnvelopeCore<TKZ5::kEnvelopeRules>;

namespace TKZ5 {

CEnvelope* CEnvelope::Clone() const {
  CEnvelope* copy = new (std::nothrow) CEnvelope;
  // On allocation failure, CopyTo is skipped and null is returned.
  if (copy != nullptr) CopyTo(*copy);
  return copy;
}

int CEnvelope::CreateInterpolated(const CEnvelope& a, const CEnvelope& b, CEnvelope** result, float factor,
                                  const CEnvelope* factorCurve) {
  return CreateInto(
      result, [&](CEnvelope& out) { return a.Interpolate(b, out, factor, factorCurve); }, tkz::kEnvelopeUnsupported);
}

int CEnvelope::CreateWeightedSum(const CEnvelope& a, const CEnvelope& b, CEnvelope** result, float weightA,
                                 float weightB) {
  return CreateInto(
      result, [&](CEnvelope& out) { return a.AddWeighted(b, out, weightA, weightB); }, tkz::kEnvelopeUnsupported);
}

CChunk* CEnvelope::Create() { return new (std::nothrow) CEnvelope; }

// Zero or negative factors become 1 here, though SetThinning can later store 0.
CThinEnvelope::CThinEnvelope(int32_t factor) : thinning_(factor < 1 ? 1 : factor) {}

// Fills the "ENV " factory during static initialisation, letting CreateChunkByTag make curves.
TKZ5_REGISTER_CHUNK("ENV ", &CEnvelope::Create);

}  // namespace TKZ5
