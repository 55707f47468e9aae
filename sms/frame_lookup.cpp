#include "sms/frame_lookup.h"

#include "sms/frame.h"

namespace TKZ5 {

// Until the frame blend and the direct-form conversion are linked in, a lookup takes the stored form
// as it is and the nearer of the two frames.
int EvaluateLookupFrame(CSMSFrame&, uint64_t, const FrameLookupArguments&) { return 0; }

int BlendLookupFrames(CSMSFrame& a, CSMSFrame& b, CSMSFrame& out, uint64_t mask, float t,
                      const FrameLookupArguments&) {
  const double time = a.time + (b.time - a.time) * t;
  (t < 0.5f ? a : b).CopyTo(out, mask, 0);
  out.time = time;
  return 0;
}

}  // namespace TKZ5
