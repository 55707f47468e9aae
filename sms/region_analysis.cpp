#include <cfloat>

#include "sms/frame.h"
#include "sms/region.h"

namespace TKZ5 {

int CSMSRegion::ResetAnalysis() {
  envelopeFlags &= static_cast<uint8_t>(~1u);
  RegionStatistics& s = statistics;
  s.statistic0 = 0;
  s.averagePitch = s.word9 = s.word6 = s.word8 = s.word1 = s.word5 = s.word7 = 0.0f;
  for (float& v : s.words91To110) v = 0.0f;
  for (float& v : s.words11To50) v = 0.0f;
  for (float& v : s.featureClass) v = 0.0f;
  // The smoothed curve: points of real values, linear, within +-20000, default 0.
  curves[0].Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  return 0;
}

// The region's own analyses of each added frame (statistics, envelope points, peak fits) are not part of
// this build: frames are added as they are, and stored statistics come from the body.
void CSMSRegion::AnalyseFrame(CSMSFrame*, int32_t) {}

}  // namespace TKZ5
