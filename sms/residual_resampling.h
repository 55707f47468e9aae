#pragma once

// The residual resampling of the frame-at-time lookups of both families: a frame's 16-bit residual of
// n samples becomes trunc(n / ratio) samples, by linear interpolation between neighbours for a ratio
// below 1 (truncated toward zero) and by picking every ratio-th sample above 1.
//
//   tkz::sms::ResampleResidual(frame, 0.5f);   // twice as many samples
//
// Guarantees: a ratio that is not positive and finite, an empty residual or a result too long for a
// count changes nothing; no sample is read outside the residual.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tkz::sms {

// Frame: any frame with `residualCount` and a FrameArray<int16_t> `residual`.
template <class Frame>
void ResampleResidual(Frame& frame, float ratio) {
  const int32_t n = frame.residualCount;
  if (n <= 0 || !(ratio > 0.0f) || !std::isfinite(ratio) || frame.residual.capacity() < n) return;
  const double wanted = static_cast<double>(n) / ratio;
  if (!(wanted < 2147483647.0)) return;
  const int32_t count = static_cast<int32_t>(wanted);
  std::vector<int16_t> resampled(static_cast<size_t>(count > 0 ? count : 0));
  const int16_t* s = frame.residual.data();
  for (int32_t j = 0; j < count; ++j) {
    const double p = static_cast<double>(j) * ratio;
    int32_t m = static_cast<int32_t>(p);
    if (m > n - 1) m = n - 1;
    if (ratio < 1.0f) {
      const int32_t next = m + 1 < n ? m + 1 : m;
      resampled[static_cast<size_t>(j)] = static_cast<int16_t>((s[next] - s[m]) * (p - m) + s[m]);
    } else {
      resampled[static_cast<size_t>(j)] = s[m];
    }
  }
  if (!frame.residual.Replace(count)) return;
  if (count > 0) std::memcpy(frame.residual.data(), resampled.data(), sizeof(int16_t) * static_cast<size_t>(count));
  frame.residualCount = count;
}

}  // namespace tkz::sms
