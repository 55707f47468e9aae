#pragma once

#include "base/chunks/chunk.h"

namespace TKZ5 {

class CEnvelope;

// The curve operations a spectral frame needs for its envelope members, kept in one place.
namespace FrameEnvelopes {

// A curve constructed with a kind code (0: sine envelope, 3: spectral envelope curve), or by default
// construction for a negative code. Null when memory is exhausted.
CEnvelope* New(int kindCode);
// A curve that keeps only every factor-th point of what it reads.
CEnvelope* NewThinned(int factor);
// A curve whose thinning is decided later (DecideThinning); until then it reads every point.
CEnvelope* NewOpen();
// The thinning of a curve from NewOpen or NewThinned: every factor-th point, or every point for 0 (as a
// plain curve reads).
void DecideThinning(CEnvelope* curve, int factor);
void Delete(CEnvelope* envelope);

// Points, real values, linear, -100..10 dB, default 0.
void SetupEpRResidual(CEnvelope* envelope);
// Points, real values, cubic, -20000..20000, default 0.
void SetupFourth(CEnvelope* envelope);
void Reset(CEnvelope* envelope);
// Room for reading a point curve of up to `points` points without growing; the curve is left empty
// under a plain set-up, to be set up again or read.
void ReserveForReading(CEnvelope* envelope, int32_t points);
void CopyInto(const CEnvelope& source, CEnvelope& target);
CEnvelope* Clone(const CEnvelope& source);
float ValueAt(const CEnvelope& envelope, double position);
// Switches the curve's point values to 8-bit codes when it is written.
void QuantiseTo8Bit(CEnvelope* envelope);

int Read(CEnvelope* envelope, ChunkStream& stream);
int Write(CEnvelope* envelope, ChunkStream& stream);

}  // namespace FrameEnvelopes
}  // namespace TKZ5
