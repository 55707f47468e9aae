// The analysis driver's feature-only step (scalar channel 128): frames carry their time-domain and mel
// features and an envelope request, without spectrum, F0 or residual analysis.

#include <algorithm>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/spectral_analysis_driver.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/generic_track.h"

namespace NPW {
using namespace FrameBits;

// This is the input time the step needs: half a period past the frame time, or half the mel window
// in seconds when that reaches further (t 1.0, period 0.01, 2048 samples at 44100 give 1.0232).
double CSMSAnalysis::FeatureOnlyNeedTime() const {
  const double t = time;
  const int melWindow = featureMelAnalyser ? featureMelAnalyser->WindowLength() : 0;
  return std::max(t + period * 0.5, melWindow > 0 ? t + melWindow * 0.5 / sampleRate : t);
}

int CSMSAnalysis::AnalyzeFeaturesOnly() {
  const double t = time;
  FrameSlot& newest = slots.back();
  // A missing, zero or NaN track hop takes the analysis period.
  if (track != nullptr && !(track->hop > 0.0)) track->hop = period;
  currentFrame = nullptr;
  newest.frame->time = t;
  windowLength = 0;
  const double need = FeatureOnlyNeedTime();
  // Until the input passes that time the step returns 1 to wait, and once input has ended, silence
  // fills up to it.
  if (!(inputTime > need)) {
    if (inputEnded == 0) return 1;
    PushSilenceUntil(need);
  }
  CSMSFrame& frame = *newest.frame;
  if (!frame.featureBlock) frame.featureBlock = std::make_unique<FeatureBlockRecord>();
  *frame.featureBlock = FeatureBlockRecord{};
  frame.mask |= FeatureBlock;
  if (featureMelAnalyser) featureMelAnalyser->AnalyzeFrame(&frame, readIndex);

  FrameSlot& oldest = slots.front();
  if (oldest.HoldsFrame()) {
    // The oldest frame leaves the pipeline here, and its ownership passes to currentFrame.
    CSMSFrame* out = oldest.frame.release();
    currentFrame = out;
    const float envelopeMode = Channel(84, 0.0);
    // Request 63 holds unless channel 84 is positive. Channel 108 then wins and sets an envelope-2
    // pass and a fixed pitch, otherwise modes 1, 2 and 4 pick 55, 39 or none.
    int request = 63;
    if (envelopeMode > 0.0f) {
      if (Channel(108, 0.0) != 0.0f) {
        out->ComputeEnvelope(2, nyquist);
        out->pitch = Channel(13, t);
        out->mask |= Pitch;
        request = 61;
      } else if (envelopeMode == 1.0f) {
        request = 55;
      } else if (envelopeMode == 2.0f) {
        request = 39;
      } else if (envelopeMode == 4.0f) {
        request = 0;
      }
    }
    if (request != 0) out->ComputeEnvelope(static_cast<uint64_t>(request), nyquist);
    OutputCleanUp(*out);
  }
  RecycleAndRotate();
  return 0;
}

}  // namespace NPW
