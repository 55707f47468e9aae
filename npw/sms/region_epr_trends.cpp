// Trend removal of a region's pitch and EpR set over its voiced frames.

#include <cfloat>
#include <functional>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/epr_forms.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Means of 20 frames every 10 frames make the trend; the first 15 frames are pulled to the mean.
constexpr int32_t kTrendStep = 10;
constexpr int32_t kTrendWindow = 20;
constexpr int32_t kPulledFrames = 15;
constexpr int32_t kNoCount = 10000;

int32_t ClampedCount(int32_t count, int32_t slots) { return count < 0 ? 0 : (count > slots ? slots : count); }

struct Value {
  std::function<float(CSMSFrame&)> get;
  std::function<void(CSMSFrame&, float)> set;
};

// Detrends one value over the frames given (in order): the trend is a linear curve through the
// 20-frame means, flat before the first and after the last mean used; the first frame's level stays,
// then the first 15 frames are pulled towards the mean.
void Detrend(const std::vector<CSMSFrame*>& frames, const Value& value, CEnvelope& trend) {
  const int32_t n = static_cast<int32_t>(frames.size());
  const float base = value.get(*frames[0]);
  trend.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  const int32_t windows = (n - 1) / kTrendStep;
  for (int32_t q = 0; q < windows; ++q) {
    const int32_t from = kTrendStep * q;
    const int32_t to = from + kTrendWindow < n ? from + kTrendWindow : n;
    double sum = 0.0;
    for (int32_t i = from; i < to; ++i) sum += value.get(*frames[i]);
    trend.SetValue(static_cast<double>(kTrendStep * (q + 1)) / (n - 1), static_cast<float>(sum / (to - from)));
  }
  const int32_t points = trend.GetPointCount();
  if (points >= 3) {
    trend.PointAt(0).value = trend.PointAt(1).value;
    trend.PointAt(points - 1).value = trend.PointAt(points - 2).value;
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float v = value.get(*frames[i]) - trend.GetValue(static_cast<double>(i) / (n - 1)) + base;
    value.set(*frames[i], v);
    sum += v;
  }
  const float mean = sum / static_cast<float>(n);
  const int32_t pulled = n < kPulledFrames ? n : kPulledFrames;
  for (int32_t i = 0; i < pulled; ++i) {
    const float v = value.get(*frames[i]);
    value.set(*frames[i], (mean - v) * static_cast<float>(pulled - i) / static_cast<float>(pulled) + v);
  }
}

// The three values of resonance k of the EpR slots (epR) or of the list.
CResonance* ResonanceOf(CSMSFrame& frame, uint8_t set, bool epR, int32_t k) {
  EpRSet& group = frame.Set(set);
  return epR ? group.epR[k] : group.list[k];
}

}  // namespace

int CSMSRegion::RemoveEpRTrends(uint8_t set, float F) {
  const int s = EpRSetIndex(set);
  const int32_t n = FrameCount();
  std::vector<CSMSFrame*> voiced;
  for (int32_t i = 0; i < n; ++i) {
    CSMSFrame* frame = FrameAt(i);
    if (frame == nullptr) continue;
    ToAbsoluteForm(*frame, set);
    if (frame->GetPitchHz() > 0.0f) voiced.push_back(frame);
  }

  if (static_cast<int32_t>(voiced.size()) > kTrendStep) {
    CEnvelope trend;
    Detrend(voiced, {[](CSMSFrame& f) { return f.pitch; }, [](CSMSFrame& f, float v) { f.pitch = v; }}, trend);
    Detrend(voiced, {[set](CSMSFrame& f) { return f.Set(set).gain; }, [set](CSMSFrame& f, float v) { f.Set(set).gain = v; }},
            trend);
    Detrend(voiced,
            {[set](CSMSFrame& f) { return f.Set(set).slope; }, [set](CSMSFrame& f, float v) { f.Set(set).slope = v; }},
            trend);
    Detrend(voiced,
            {[set](CSMSFrame& f) { return f.Set(set).slopeDepth; },
             [set](CSMSFrame& f, float v) { f.Set(set).slopeDepth = v; }},
            trend);
    for (const bool epR : {true, false}) {
      // Only the indexes every voiced frame holds are detrended.
      int32_t common = kNoCount;
      for (CSMSFrame* frame : voiced) {
        const EpRSet& group = frame->Set(set);
        const int32_t count = epR ? (frame->Has(kEpRBits[s]) ? ClampedCount(group.epRCount, EpRSet::kEpRSlots) : 0)
                                  : (frame->Has(kResonanceListBits[s]) ? ClampedCount(group.listCount, EpRSet::kListSlots) : 0);
        if (count < common) common = count;
      }
      for (int32_t k = 0; k < common; ++k) {
        bool complete = true;
        for (CSMSFrame* frame : voiced) complete = complete && ResonanceOf(*frame, set, epR, k) != nullptr;
        if (!complete) continue;
        auto resonance = [set, epR, k](CSMSFrame& f) -> CResonance& { return *ResonanceOf(f, set, epR, k); };
        Detrend(voiced,
                {[=](CSMSFrame& f) { return static_cast<float>(resonance(f).centre); },
                 [=](CSMSFrame& f, float v) { resonance(f).SetCentre(v); }},
                trend);
        Detrend(voiced,
                {[=](CSMSFrame& f) { return static_cast<float>(resonance(f).amplitude); },
                 [=](CSMSFrame& f, float v) { resonance(f).SetAmplitude(v); }},
                trend);
        Detrend(voiced,
                {[=](CSMSFrame& f) { return static_cast<float>(resonance(f).bandwidth); },
                 [=](CSMSFrame& f, float v) { resonance(f).SetBandwidth(v); }},
                trend);
      }
    }
  }

  for (int32_t i = 0; i < n; ++i) {
    CSMSFrame* frame = FrameAt(i);
    if (frame == nullptr) continue;
    ToRelativeForm(*frame, set);
    if (frame->GetPitchHz() > 0.0f) frame->ApplyEpREnvelope(set, F);
  }
  return 0;
}

}  // namespace NPW
