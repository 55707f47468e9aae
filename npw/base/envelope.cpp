#include "npw/base/envelope.h"

#include <new>

#include "base/envelope_core_impl.h"

template class tkz::EnvelopeCore<NPW::EnvelopeRules>;

namespace NPW {

CEnvelope::CEnvelope() : CChunk(MakeTag("ENV ")) {}

CEnvelope::CEnvelope(int kind) : CEnvelope() {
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

int CEnvelope::Setup(uint8_t mode, uint8_t valueKind, uint8_t interpolation, float minimum, float maximum,
                     float defaultValue, int32_t count, int32_t uniform, int32_t minAsSilence) {
  return EnvelopeCore::Setup(mode, valueKind, interpolation, minimum, maximum, defaultValue, count, uniform,
                             minAsSilence);
}

int CEnvelope::WriteBody(ChunkStream& stream) { return tkz::WriteEnvelopeBody(stream, *this); }

int CEnvelope::ReadBody(ChunkStream& stream) {
  return tkz::ReadEnvelopeBody(stream, static_cast<EnvelopeCore&>(*this), readHeader_, readBuffer_, 0);
}

CChunk* CEnvelope::Create(uint32_t) { return new (std::nothrow) CEnvelope; }

namespace {

// Makes a new curve in *out and runs the operation into it; a non-zero status deletes it again.
template <class Operation>
int CreateInto(CEnvelope** out, Operation operation, bool keepStatus) {
  if (out == nullptr) return tkz::kEnvelopeUnsupported;
  CEnvelope* curve = new (std::nothrow) CEnvelope;
  *out = curve;
  if (curve == nullptr) return tkz::kEnvelopeUnsupported;
  const int status = operation(*curve);
  if (status != tkz::kEnvelopeOk) {
    delete curve;
    *out = nullptr;
    return keepStatus ? status : tkz::kEnvelopeUnsupported;
  }
  return tkz::kEnvelopeOk;
}

}  // namespace

int CEnvelope::Clone(CEnvelope** out) const {
  return CreateInto(out, [&](CEnvelope& copy) { return CopyTo(copy); }, false);
}

int CEnvelope::CreateInterpolated(const CEnvelope& b, CEnvelope** out, float factor,
                                  const CEnvelope* factorCurve) const {
  return CreateInto(out, [&](CEnvelope& result) { return Interpolate(b, result, factor, factorCurve); }, false);
}

int CEnvelope::CreateWeightedSum(const CEnvelope& b, CEnvelope** out, float weightA, float weightB) const {
  return CreateInto(out, [&](CEnvelope& result) { return AddWeighted(b, result, weightA, weightB); }, false);
}

int CEnvelope::CreateRangeProduct(const CEnvelope* factor, const CEnvelope* addend, const CEnvelope* overrideCurve,
                                  double start, double end, CEnvelope** out) const {
  return CreateInto(
      out, [&](CEnvelope& result) { return MultiplyRange(factor, addend, overrideCurve, start, end, result); }, true);
}

NPW_REGISTER_CHUNK("ENV ", &CEnvelope::Create);

}  // namespace NPW
