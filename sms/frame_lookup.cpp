/*
 * Unpacks FrameLookupArguments field by field into CSMSFrame's in-place conversion and its
 * two-frame blend, so lookups pass one argument bundle instead of long parameter lists.
 */
#include "sms/frame_lookup.h"

#include "sms/frame.h"

namespace TKZ5 {

int EvaluateLookupFrame(CSMSFrame& frame, uint64_t flags, const FrameLookupArguments& args) {
  return frame.ConvertComponents(flags, args.envelopePoints, args.harmonicSnap, args.limits, args.topFrequency,
                                 args.nyquist, args.frequencyOffset, args.warp, args.pitchFactor, args.nearestPoint,
                                 args.keepStorage);
}

int BlendLookupFrames(CSMSFrame& a, CSMSFrame& b, CSMSFrame& out, uint64_t mask, float t,
                      const FrameLookupArguments& args) {
  // Options 3 combine kFadeUnmatched and kSelectResidual, so one-sided peaks fade and the nearer
  // frame's residual is taken, resampled by residualRate.
  return a.Interpolate(b, out, mask, t, kLookupBlendOptions, args.sampleRate, args.residualRate, args.crossFade);
}

}  // namespace TKZ5
