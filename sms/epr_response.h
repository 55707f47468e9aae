#pragma once

#include <cstdint>
#include <vector>

namespace TKZ5 {

class CEnvelope;
class CResonance;
class CSMSFrame;

// Frequency segments between neighbouring resonances: segment i ends at upper[i] and lies between the
// resonances left[i] and right[i] (-1: none).
struct ResonanceSegments {
  std::vector<float> upper;
  std::vector<int32_t> left;
  std::vector<int32_t> right;
};

ResonanceSegments BuildResonanceSegments(CResonance* const* resonances, int32_t count, float top);

// EpR model at f using the segments: excitation, residual envelope (position optionally mapped through a
// warp curve) and the level of the stronger resonance of the segment that holds f. cursor is the segment
// reached so far and only moves up, so a rising sweep costs one step per segment.
int EvaluateEpRAtFrequency(const CSMSFrame& frame, CResonance* const* resonances, int32_t count,
                           int32_t phaseStart, const ResonanceSegments& segments, int32_t* cursor, float f,
                           float normaliser, float* amplitude, float* phase, int set, const float* limit,
                           const CEnvelope* warp);

}  // namespace TKZ5
