#include "sms/frame_lookup.h"

#include "sms/frame.h"

namespace TKZ5 {

// Until the direct-form conversion is linked in, a lookup hands frames on in their stored form.
int EvaluateLookupFrame(CSMSFrame&, uint64_t, const FrameLookupArguments&) { return 0; }

int BlendLookupFrames(CSMSFrame& a, CSMSFrame& b, CSMSFrame& out, uint64_t mask, float t,
                      const FrameLookupArguments& args) {
  return a.Interpolate(b, out, mask, t, kLookupBlendOptions, args.sampleRate, args.residualRate, args.crossFade);
}

}  // namespace TKZ5
