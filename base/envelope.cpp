/*
 * Wraps tkz::EnvelopeCore with the engine's rules as the chunk "ENV ". Set-up and body reading and
 * writing forward to the core and to the shared tkz functions. The combining operations build
 * their result in a newly allocated curve that is discarded on failure, and the factory is
 * registered for the tag.
 */
#include "base/envelope.h"

#include <new>

#include "base/envelope_core_impl.h"

// Pairs with the extern template declaration in the header, so the core's members are compiled in
// this unit only.
template class tkz::EnvelopeCore<TKZ5::EnvelopeRules>;

namespace TKZ5 {

CEnvelope::CEnvelope() : CChunk(MakeTag("ENV ")) {}

CEnvelope::CEnvelope(int kind) : CEnvelope() {
  // The cast means kind 256 counts as 0. The core's SetupByKind is called directly, since the
  // virtual override cannot be reached from a constructor.
  switch (static_cast<uint8_t>(kind)) {
    case 0:
    case 3:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
      EnvelopeCore::SetupByKind(kind);
      break;
    default:
      break;
  }
}

CEnvelope::~CEnvelope() = default;

int CEnvelope::SetupByKind(int kind) { return EnvelopeCore::SetupByKind(kind); }

int CEnvelope::Setup(uint8_t storage, uint8_t valueKind, uint8_t interpolation, float minimum, float maximum,
                     float defaultValue, int32_t count, int32_t uniform, int32_t minAsSilence) {
  return EnvelopeCore::Setup(storage, valueKind, interpolation, minimum, maximum, defaultValue, count, uniform,
                             minAsSilence);
}

int CEnvelope::WriteBody(ChunkStream& stream) { return tkz::WriteEnvelopeBody(stream, *this); }

// Thinning 0 keeps every stored entry.
int CEnvelope::ReadBody(ChunkStream& stream) { return ReadBodyKeeping(stream, 0); }

int CEnvelope::ReadBodyKeeping(ChunkStream& stream, int32_t thinning) {
  return tkz::ReadEnvelopeBody(stream, static_cast<EnvelopeCore&>(*this), readHeader_, readBuffer_, thinning);
}

CEnvelope* CEnvelope::Clone() const {
  // nothrow: an allocation failure returns null instead of throwing.
  CEnvelope* copy = new (std::nothrow) CEnvelope;
  if (copy != nullptr) CopyTo(*copy);
  return copy;
}

namespace {

template <class Operation>
int CreateCombined(CEnvelope** result, Operation operation) {
  if (result == nullptr) return tkz::kEnvelopeUnsupported;
  CEnvelope* curve = new (std::nothrow) CEnvelope;
  *result = curve;
  if (curve == nullptr) return tkz::kEnvelopeUnsupported;
  // Any non-zero status from the operation is reported as kEnvelopeUnsupported.
  if (operation(*curve) != tkz::kEnvelopeOk) {
    delete curve;
    *result = nullptr;
    return tkz::kEnvelopeUnsupported;
  }
  return tkz::kEnvelopeOk;
}

}  // namespace

int CEnvelope::CreateInterpolated(const CEnvelope& a, const CEnvelope& b, CEnvelope** result, float factor,
                                  const CEnvelope* factorCurve) {
  return CreateCombined(result, [&](CEnvelope& out) { return a.Interpolate(b, out, factor, factorCurve); });
}

int CEnvelope::CreateWeightedSum(const CEnvelope& a, const CEnvelope& b, CEnvelope** result, float weightA,
                                 float weightB) {
  return CreateCombined(result, [&](CEnvelope& out) { return a.AddWeighted(b, out, weightA, weightB); });
}

CChunk* CEnvelope::Create() { return new (std::nothrow) CEnvelope; }

CThinEnvelope::CThinEnvelope(int32_t factor) : thinning_(factor < 1 ? 1 : factor) {}

int CThinEnvelope::ReadBody(ChunkStream& stream) { return ReadBodyKeeping(stream, thinning_); }

// Makes the registry create a CEnvelope for every "ENV " chunk it reads.
TKZ5_REGISTER_CHUNK("ENV ", &CEnvelope::Create);

}  // namespace TKZ5
