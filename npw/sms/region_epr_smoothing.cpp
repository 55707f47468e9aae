// Smoothing of one EpR set across a region's frames: short moving averages of the excitation and of
// every resonance's amplitude (absolute), centre and bandwidth, a linear bandwidth ramp, and the
// re-estimation of the residual envelopes.

#include <algorithm>
#include <cfloat>

#include "npw/sms/epr_forms.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Smooths one EpR set's values over a region's frames with short moving averages computed in
// place. Series turns one value, either a scalar of the set or a field of each EpR or list
// resonance, into a get and put by frame and index. Averages runs three-, four- and five-frame
// means over it and writes each result at once, so later windows read neighbours that are already
// smoothed. The smoothing methods return unchanged if any frame is missing, and resonance fields
// are smoothed only for the indexes every frame in a window holds. SmoothEpR and SmoothResonances
// convert frames to absolute form around the averaging, then back, and reapply the EpR envelope to
// voiced frames.
int32_t ClampedCount(int32_t count, int32_t slots) { return count < 0 ? 0 : (count > slots ? slots : count); }

enum class Field { Gain, Slope, Depth, Amplitude, Centre, Bandwidth };

// One smoothed value over the frames: a scalar of the set (one value per frame) or a field of the
// set's EpR resonances or list (as many values as the frame holds resonances).
class Series {
 public:
  Series(const CSMSRegion& region, uint8_t set, Field field, bool epR)
      : region_(region), set_(set), field_(field), epR_(epR) {}

  // Scalars count 1 per frame. Resonances count up to the first null pointer, so a list of 6 with
  // slot 3 null counts 3. A missing frame or an absent table counts 0.
  int32_t Count(int32_t frame) const {
    const CSMSFrame* f = region_.FrameAt(frame);
    if (f == nullptr) return 0;
    if (field_ == Field::Gain || field_ == Field::Slope || field_ == Field::Depth) return 1;
    const int s = EpRSetIndex(set_);
    const EpRSet& group = f->Set(set_);
    const int32_t n = epR_ ? (f->Has(kEpRBits[s]) ? ClampedCount(group.epRCount, EpRSet::kEpRSlots) : 0)
                           : (f->Has(kResonanceListBits[s]) ? ClampedCount(group.listCount, EpRSet::kListSlots) : 0);
    for (int32_t k = 0; k < n; ++k) {
      if (Resonance(*f, k) == nullptr) return k;
    }
    return n;
  }
  // The smallest count over frames [first, last].
  int32_t CommonCount(int32_t first, int32_t last) const {
    // m starts at 1000, which is returned as is when first > last.
    int32_t m = 1000;
    for (int32_t f = first; f <= last; ++f) m = std::min(m, Count(f));
    return m;
  }
  double Get(int32_t frame, int32_t k) const {
    // Get and Put dereference frame and resonance unchecked: callers reject regions with missing
    // frames and keep k below the window's common count.
    CSMSFrame& f = *region_.FrameAt(frame);
    EpRSet& group = f.Set(set_);
    switch (field_) {
      case Field::Gain: return group.gain;
      case Field::Slope: return group.slope;
      case Field::Depth: return group.slopeDepth;
      case Field::Amplitude: return Resonance(f, k)->amplitude;
      case Field::Centre: return Resonance(f, k)->centre;
      case Field::Bandwidth: return Resonance(f, k)->bandwidth;
    }
    return 0.0;
  }
  void Put(int32_t frame, int32_t k, double v) const {
    CSMSFrame& f = *region_.FrameAt(frame);
    EpRSet& group = f.Set(set_);
    switch (field_) {
      case Field::Gain: group.gain = static_cast<float>(v); break;
      case Field::Slope: group.slope = static_cast<float>(v); break;
      case Field::Depth: group.slopeDepth = static_cast<float>(v); break;
      case Field::Amplitude: Resonance(f, k)->SetAmplitude(v); break;
      case Field::Centre: Resonance(f, k)->SetCentre(v); break;
      case Field::Bandwidth: Resonance(f, k)->SetBandwidth(v); break;
    }
  }

 private:
  CResonance* Resonance(const CSMSFrame& f, int32_t k) const {
    const EpRSet& group = f.Set(set_);
    return epR_ ? group.epR[k] : group.list[k];
  }
  const CSMSRegion& region_;
  uint8_t set_;
  Field field_;
  bool epR_;
};

// The moving averages; each writes its value back at once.
struct Averages {
  // The series is held by reference and must outlive the Averages.
  const Series& v;
  // n is the region's frame count; each average returns at once when n is too small for its
  // windows.
  int32_t n;
  // Frames read for the count of the three-frame average at frame 1 (SmoothResonances reads four).
  int32_t t1Last;

  void T1() const {
    if (n < 3) return;
    // Frame 1 becomes the mean of frames 0 to 2, but the count is read over frames 0 to t1Last, so
    // with t1Last = 3 an index that frame 3 lacks is skipped too.
    for (int32_t k = 0; k < v.CommonCount(0, t1Last); ++k) v.Put(1, k, v.Get(0, k) / 3 + v.Get(1, k) / 3 + v.Get(2, k) / 3);
  }
  void Tn() const {
    // Frame n - 2 takes the mean of itself and its two neighbours, but the count is read over the
    // last four frames, so this needs at least four.
    if (n < 4) return;
    for (int32_t k = 0; k < v.CommonCount(n - 4, n - 1); ++k)
      v.Put(n - 2, k, v.Get(n - 3, k) / 3 + v.Get(n - 2, k) / 3 + v.Get(n - 1, k) / 3);
  }
  void F5() const {
    if (n < 5) return;
    // Each inner frame j from 2 to n - 3 takes the mean of frames j - 2 to j + 2. Frame j is
    // overwritten before j + 1 is computed, so each window already holds its smoothed predecessor.
    // Values 0, 0, 10, 0, 0 (n = 5) give frame 2 the value 2.
    for (int32_t j = 2; j <= n - 3; ++j) {
      for (int32_t k = 0; k < v.CommonCount(j - 2, j + 2); ++k) {
        v.Put(j, k, v.Get(j - 2, k) / 5 + v.Get(j - 1, k) / 5 + v.Get(j, k) / 5 + v.Get(j + 1, k) / 5 + v.Get(j + 2, k) / 5);
      }
    }
  }
  // Frame 1 takes the mean of frames 0 to 3; Qn gives frame n - 2 the mean of the last four.
  void Q1() const {
    if (n < 4) return;
    for (int32_t k = 0; k < v.CommonCount(0, 3); ++k)
      v.Put(1, k, 0.25 * (v.Get(0, k) + v.Get(1, k) + v.Get(2, k) + v.Get(3, k)));
  }
  void Qn() const {
    if (n < 4) return;
    for (int32_t k = 0; k < v.CommonCount(n - 4, n - 1); ++k)
      v.Put(n - 2, k, 0.25 * (v.Get(n - 4, k) + v.Get(n - 3, k) + v.Get(n - 2, k) + v.Get(n - 1, k)));
  }
  // The end frames themselves are replaced by the mean of their four nearest frames, drawing both
  // ends towards the interior.
  void PullEnds() const {
    if (n < 4) return;
    for (int32_t k = 0; k < v.CommonCount(0, 3); ++k)
      v.Put(0, k, 0.25 * (v.Get(0, k) + v.Get(1, k) + v.Get(2, k) + v.Get(3, k)));
    for (int32_t k = 0; k < v.CommonCount(n - 4, n - 1); ++k)
      v.Put(n - 1, k, 0.25 * (v.Get(n - 1, k) + v.Get(n - 2, k) + v.Get(n - 3, k) + v.Get(n - 4, k)));
  }
  // Three uses three-frame means next to the ends and Four uses four-frame means there; both then
  // run the five-frame pass.
  void Three() const {
    T1();
    Tn();
    F5();
  }
  void Four() const {
    Q1();
    Qn();
    F5();
  }
};

}  // namespace

// Only frames with a positive pitch get the envelope reapplied; the result is always 0.
int CSMSRegion::ApplyEpREnvelopeToVoicedFrames(uint8_t set, float F) {
  for (int32_t i = 0; i < FrameCount(); ++i) {
    CSMSFrame* frame = FrameAt(i);
    if (frame != nullptr && frame->GetPitchHz() > 0.0f) frame->ApplyEpREnvelope(set, F);
  }
  return 0;
}

int CSMSRegion::SmoothEpR(uint8_t set, float F, int pullEnds) {
  const int32_t n = FrameCount();
  for (int32_t i = 0; i < n; ++i) {
    if (FrameAt(i) == nullptr) return 0;  // a list with a hole is left alone
  }
  const int s = EpRSetIndex(set);
  // narrowest is the smallest first-list-resonance bandwidth over all frames, read after the
  // absolute conversion; it stays 1000 when no frame has a narrower one.
  float narrowest = 1000.0f;
  for (int32_t i = 0; i < n; ++i) {
    CSMSFrame& frame = *FrameAt(i);
    ToAbsoluteForm(frame, set);
    const EpRSet& group = frame.Set(set);
    if (frame.Has(kResonanceListBits[s]) && group.listCount > 0 && group.list[0] != nullptr)
      narrowest = std::min(narrowest, static_cast<float>(group.list[0]->bandwidth));
  }
  const int32_t t1Last = 2;
  const Series gain(*this, set, Field::Gain, false);
  const Series slope(*this, set, Field::Slope, false);
  const Series depth(*this, set, Field::Depth, false);
  const Averages excitation[3] = {{gain, n, t1Last}, {slope, n, t1Last}, {depth, n, t1Last}};
  // Gain, slope and depth are smoothed independently, each with two passes of T1, Tn and F5.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Averages& a : excitation) a.T1();
    for (const Averages& a : excitation) a.Tn();
    for (const Averages& a : excitation) a.F5();
  }
  const Series epRAmplitude(*this, set, Field::Amplitude, true);
  const Series epRCentre(*this, set, Field::Centre, true);
  const Series epRBandwidth(*this, set, Field::Bandwidth, true);
  const Series amplitude(*this, set, Field::Amplitude, false);
  const Series centre(*this, set, Field::Centre, false);
  const Series bandwidth(*this, set, Field::Bandwidth, false);
  // Every resonance field gets two passes, except the list bandwidths, which get a single Four
  // pass after the optional pull of the first bandwidth.
  for (int pass = 0; pass < 2; ++pass) Averages{epRAmplitude, n, t1Last}.Three();
  for (int pass = 0; pass < 2; ++pass) Averages{epRCentre, n, t1Last}.Three();
  for (int pass = 0; pass < 2; ++pass) Averages{epRBandwidth, n, t1Last}.Four();
  for (int pass = 0; pass < 2; ++pass) Averages{amplitude, n, t1Last}.Three();
  for (int pass = 0; pass < 2; ++pass) {
    // With pullEnds, the end centres are first pulled to their four-frame means in each pass.
    if (pullEnds) Averages{centre, n, t1Last}.PullEnds();
    Averages{centre, n, t1Last}.Three();
  }
  if (pullEnds) {
    for (int32_t i = 0; i < n; ++i) {
      CSMSFrame& frame = *FrameAt(i);
      const EpRSet& group = frame.Set(set);
      if (!frame.Has(kResonanceListBits[s]) || group.listCount < 1 || group.list[0] == nullptr) continue;
      CResonance& first = *group.list[0];
      // The first list bandwidth is drawn 80% of the way to the narrowest, so 300 with a narrowest
      // of 100 becomes 140.
      first.SetBandwidth(static_cast<float>(0.2 * first.bandwidth + 0.8 * narrowest));
    }
  }
  Averages{bandwidth, n, t1Last}.Four();
  for (int32_t i = 0; i < n; ++i) ToRelativeForm(*FrameAt(i), set);
  return ApplyEpREnvelopeToVoicedFrames(set, F);
}

int CSMSRegion::SmoothResonances(uint8_t set, float F) {
  const int32_t n = FrameCount();
  for (int32_t i = 0; i < n; ++i) {
    if (FrameAt(i) == nullptr) return 0;
  }
  for (int32_t i = 0; i < n; ++i) ToAbsoluteForm(*FrameAt(i), set);
  // T1 reads its count over frames 0 to 3 when a frame 3 exists; with exactly three frames it
  // reads 0 to 2, so it still runs.
  const int32_t t1Last = n == 3 ? 2 : 3;
  const Field fields[3] = {Field::Amplitude, Field::Centre, Field::Bandwidth};
  for (const bool epR : {true, false}) {
    for (const Field field : fields) {
      const Series series(*this, set, field, epR);
      const Averages averages{series, n, t1Last};
      for (int pass = 0; pass < 2; ++pass) {
        // Bandwidths use the four-frame end means and amplitudes and centres the three-frame ones,
        // for EpR and list resonances alike, with two passes each.
        if (field == Field::Bandwidth) {
          averages.Four();
        } else {
          averages.Three();
        }
      }
    }
  }
  for (int32_t i = 0; i < n; ++i) ToRelativeForm(*FrameAt(i), set);
  return ApplyEpREnvelopeToVoicedFrames(set, F);
}

int CSMSRegion::InterpolateBandwidths(uint8_t set, float F) {
  const int32_t n = FrameCount();
  // At least three frames are needed for an inner frame to set.
  if (n < 3) return 0;
  for (int32_t i = 0; i < n; ++i) {
    if (FrameAt(i) == nullptr) return 0;
  }
  for (const bool epR : {false, true}) {
    const Series bandwidth(*this, set, Field::Bandwidth, epR);
    // Only indexes every frame holds are ramped, capped at the table's slot count.
    const int32_t m = std::min(bandwidth.CommonCount(0, n - 1), epR ? EpRSet::kEpRSlots : EpRSet::kListSlots);
    for (int32_t k = 0; k < m; ++k) {
      const float b0 = static_cast<float>(bandwidth.Get(0, k));
      const float b1 = static_cast<float>(bandwidth.Get(n - 1, k));
      const float span = b1 - b0;
      // Inner frames lie on the straight line between the end values: n = 5, b0 = 200 and b1 = 600
      // give 300, 400 and 500. Values are written in whatever form the frames hold, as no
      // conversion is done here.
      for (int32_t j = 1; j <= n - 2; ++j) bandwidth.Put(j, k, b0 + static_cast<double>(j) / (n - 1) * span);
    }
  }
  // The end frames are unchanged, so only inner frames get the envelope reapplied, voiced or not.
  for (int32_t j = 1; j <= n - 2; ++j) FrameAt(j)->ApplyEpREnvelope(set, F);
  return 0;
}

}  // namespace NPW
