// Steps of the synthesis instance that stand on their own: the read-detail reset, the frequency map
// built from the resonances of the output and first pair frames, and the two phase offsets of the
// output frame's peaks (from the pair frame's phase curve and from the period phase).

#include <algorithm>
#include <cmath>

#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/resonance.h"
#include "synth/instance/synth_instance.h"
#include "synth/instance/voiced_renderers.h"

namespace TKZ5 {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

int32_t ListedResonances(const CSMSFrame& frame) {
  return (frame.mask & FrameBits::kResonanceList) != 0 ? std::clamp(frame.resonanceCount, 0, CSMSFrame::kResonanceSlots)
                                                       : 0;
}

// Peaks whose frequencies and phases the frame holds; 0 when it lacks either array.
int32_t PhasedPeaks(const CSMSFrame& frame) {
  const uint64_t needed = FrameBits::kPeakFrequencies | FrameBits::kPeakPhases;
  if ((frame.mask & needed) != needed || !frame.peakFrequencies || !frame.peakPhases) return 0;
  return std::max(frame.peakCount, 0);
}

}  // namespace

void SynthInstance::ResetReadDetail() { reader_.readDetailLevel = 1; }

void SynthInstance::BuildWarpEnvelope(int flag) {
  if (flag == 0) return;
  frequencyMap_.Reset();
  frequencyMap_.SetValue(0.0, 0.0f);
  frequencyMap_.SetValue(1.0, 1.0f);
  const CSMSFrame& pair = reader_.FirstPairFrame();
  const int32_t n = std::min(ListedResonances(pair), ListedResonances(outputFrame_));
  for (int32_t i = 0; i < n; ++i) {
    if (pair.resonances[i] == nullptr || outputFrame_.resonances[i] == nullptr) continue;
    frequencyMap_.SetValue(outputFrame_.resonances[i]->frequency / halfRate_,
                           static_cast<float>(pair.resonances[i]->frequency / halfRate_));
  }
}

void SynthInstance::AddPhaseCurveOffsets([[maybe_unused]] int flag) {
  const CSMSFrame& pair = reader_.pairFraction <= 0.5f ? reader_.FirstPairFrame() : reader_.SecondPairFrame();
  if ((pair.mask & FrameBits::kFourthEnvelope) == 0 || pair.fourthEnvelope == nullptr) return;
  const int32_t n = PhasedPeaks(outputFrame_);
  for (int32_t i = 0; i < n; ++i) {
    const float f = outputFrame_.peakFrequencies[i];
    if (f > halfRate_) break;
    if (f <= 0.0f) continue;
    const float position = frequencyMap_.GetValue(f / halfRate_);
    outputFrame_.peakPhases[i] += WrapPhase(pair.fourthEnvelope->GetValue(position));
  }
}

void SynthInstance::AddPeriodPhaseOffsets([[maybe_unused]] int flag) {
  const int32_t n = PhasedPeaks(outputFrame_);
  for (int32_t i = 0; i < n; ++i) {
    const float f = outputFrame_.peakFrequencies[i];
    if (f > halfRate_) break;
    outputFrame_.peakPhases[i] = WrapPhase(outputFrame_.peakPhases[i] + kTwoPi * f * period_ * periodPhase_);
  }
}

}  // namespace TKZ5
