/*
 * Thin wrappers for the curves a spectral frame holds: each function creates, sets up, resets,
 * copies, evaluates, reads or writes a curve by forwarding to one or two CEnvelope calls. Creation
 * uses nothrow new, so callers must check for null.
 */
#include "sms/frame_envelopes.h"

#include <new>

#include "base/curves/envelope.h"

namespace TKZ5::FrameEnvelopes {

using tkz::kEnvelopeCubic;
using tkz::kEnvelopeLinear;
using tkz::kEnvelopePoints;
using tkz::kEnvelopeReal;

CEnvelope* New(int kindCode) {
  return kindCode < 0 ? new (std::nothrow) CEnvelope() : new (std::nothrow) CEnvelope(kindCode);
}

CEnvelope* NewThinned(int factor) { return new (std::nothrow) CThinEnvelope(factor); }

CEnvelope* NewOpen() {
  auto* curve = new (std::nothrow) CThinEnvelope(1);
  // Thinning 0 reads every point until DecideThinning sets a factor; the null check skips this
  // when allocation failed.
  if (curve != nullptr) curve->SetThinning(0);
  return curve;
}

// The static cast requires a curve made by NewThinned or NewOpen; passing any other curve is
// undefined.
void DecideThinning(CEnvelope* curve, int factor) { static_cast<CThinEnvelope*>(curve)->SetThinning(factor); }

void Delete(CEnvelope* envelope) { delete envelope; }

void SetupEpRResidual(CEnvelope* envelope) {
  envelope->Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -100.0f, 10.0f, 0.0f, 1, 0, 0);
}

void SetupFourth(CEnvelope* envelope) {
  envelope->Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
}

void Reset(CEnvelope* envelope) { envelope->Reset(); }

// Set-up comes before Reset so the curve is emptied under the new layout, then the buffer is
// reserved; 100 points reserve 1600 bytes.
void ReserveForReading(CEnvelope* envelope, int32_t points) {
  envelope->Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 0.0f, 1.0f, 0.0f, points, 0, 0);
  envelope->Reset();
  // A stored point takes at most a position and a value of eight bytes each.
  envelope->ReserveReadBuffer(static_cast<size_t>(points) * 16);
}

void CopyInto(const CEnvelope& source, CEnvelope& target) { source.CopyTo(target); }

CEnvelope* Clone(const CEnvelope& source) { return source.Clone(); }

float ValueAt(const CEnvelope& envelope, double position) { return envelope.GetValue(position); }

void QuantiseTo8Bit(CEnvelope* envelope) { envelope->SetQuantisation(1); }

int Read(CEnvelope* envelope, ChunkStream& stream) { return envelope->Read(stream); }

int Write(CEnvelope* envelope, ChunkStream& stream) { return envelope->Write(stream); }

}  // namespace TKZ5::FrameEnvelopes
