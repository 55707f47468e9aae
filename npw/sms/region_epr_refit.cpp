// Reworking one EpR set across a region's frames: refitting the resonances against each frame's
// spectrum or peak envelope, cutting the resonance list short, resetting set 0 to a fixed template
// raised to the measured peaks, and replacing every frame's set by a template frame's.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Refits, shortens or replaces the resonances of one EpR set on a region's frames, one frame at a
// time and in place, most steps only on voiced frames (pitch above 0). The refits leave each
// resonance's centre and bandwidth as they were and move only its amplitude. They do this either
// by running the frame's own refinement and restoring the rest from a copy taken before it, or by
// fitting against the frame's peak envelope. Shortening fades the residual envelope past the last
// kept resonance, and the template steps rebuild the set from fixed widths or from a snapshot of
// another frame. Stored counts are clamped into their slot ranges before they index a table.
constexpr uint64_t kSetBits[kEpRSets] = {Set0, Set1};
// Peaks, PeakEnvelopeCurve, Pitch, PeakMagnitudeOffset, ExtraValue and both EpR sets.
constexpr uint64_t kEnvelopeFitComponents = 0x7F00687;

// Bounds a stored count to [0, slots], so a negative or oversized count cannot index past a table;
// e.g. -3 gives 0 and 40 with 25 slots gives 25.
int32_t ClampedCount(int32_t count, int32_t slots) { return count < 0 ? 0 : (count > slots ? slots : count); }

// A NaN pitch fails the > 0 test, so such a frame counts as unvoiced.
bool Voiced(const CSMSFrame* frame) { return frame != nullptr && frame->GetPitchHz() > 0.0f; }

// c / F as a curve position; a position that is not a number reads the start of the curve.
double PositionOf(float c, float F) {
  const float x = c / F;
  // NaN fails x == x, e.g. 0 / 0 when both c and F are 0.
  return x == x ? x : 0.0;
}

// A point curve is indexed by its points and a sampled curve by its samples, so one index walks
// either kind.
int32_t CurveLength(const CEnvelope& curve) {
  return curve.IsPointCurve() ? curve.GetPointCount() : curve.GetSampleCount();
}

float& CurveValue(CEnvelope& curve, int32_t k) {
  return curve.IsPointCurve() ? curve.PointAt(k).value : curve.Samples()[k];
}

// The whole-decibel level of the fitting span (points first, e, last) that sets the amplitude range.
double TopLevel(const CEnvelope& R, int32_t first, int32_t e, int32_t last) {
  // Truncation moves towards 0: values -12.7, -20.3 and -11.4 give p = trunc(-12.7) = -12, then
  // max(-12, -11.4) = -11.4, which truncates to -11.
  const float a = R.PointAt(first).value;
  const float b = R.PointAt(e).value;
  const double p = std::trunc(static_cast<double>(a >= b ? a : b));
  const double q = R.PointAt(last).value;
  return std::trunc(p >= q ? p : q);
}

}  // namespace

int CSMSRegion::RefitResonances(uint8_t set, float F) {
  const int s = EpRSetIndex(set);
  // copy is reused across frames; the Free at the top of each pass empties it, so no earlier
  // frame's set leaks into the comparison.
  CSMSFrame copy;
  for (int32_t i = 0; i < FrameCount(); ++i) {
    CSMSFrame* frame = FrameAt(i);
    if (!Voiced(frame)) continue;
    copy.Free(FullComponentMask, 1);
    // The set is saved before refinement so that centres, bandwidths and the first EpR amplitude
    // can be put back afterwards; of the refined values only the amplitudes survive.
    frame->CopyTo(copy, kSetBits[s], 1);
    frame->RefineResonances(set, F);

    EpRSet& group = frame->Set(set);
    const EpRSet& saved = copy.Set(set);
    // Entries are paired by index, so only the indexes both the refined and the saved list hold
    // are restored; if either list is absent, nothing is.
    const int32_t n = frame->Has(kResonanceListBits[s]) && copy.Has(kResonanceListBits[s])
                          ? std::min(ClampedCount(group.listCount, EpRSet::kListSlots),
                                     ClampedCount(saved.listCount, EpRSet::kListSlots))
                          : 0;
    for (int32_t k = 0; k < n; ++k) {
      CResonance* r = group.list[k];
      const CResonance* old = saved.list[k];
      if (r == nullptr || old == nullptr) continue;
      // Two calls restore the centre first and then the bandwidth, each keeping the refined
      // amplitude.
      r->Set(old->centre, r->amplitude, r->bandwidth);
      r->Set(r->centre, r->amplitude, old->bandwidth);
    }
    frame->EstimateResonancesForSet(set, F, 0, 1, 300.0f);
    // The first EpR resonance takes back its saved amplitude only when both frames hold that slot
    // with non-null pointers.
    if (frame->Has(kEpRBits[s]) && copy.Has(kEpRBits[s]) && ClampedCount(group.epRCount, EpRSet::kEpRSlots) > 0 &&
        ClampedCount(saved.epRCount, EpRSet::kEpRSlots) > 0 && group.epR[0] != nullptr && saved.epR[0] != nullptr) {
      group.epR[0]->Set(group.epR[0]->centre, saved.epR[0]->amplitude, group.epR[0]->bandwidth);
    }
    // The table is sorted only after the index-paired restores have run, so the pairing with saved
    // is intact while they read it.
    if (frame->Has(kResonanceListBits[s])) SortResonanceTable(1, &group.listCount, group.list);
    frame->ApplyEpREnvelope(set, F);
  }
  return 0;
}

int CSMSRegion::RefitResonancesToEnvelope(uint8_t set, float F) {
  const int s = EpRSetIndex(set);
  for (int32_t i = 0; i < FrameCount(); ++i) {
    CSMSFrame* frame = FrameAt(i);
    if (!Voiced(frame)) continue;
    CSMSFrame work;
    // The copy holds only the components the fit reads, so computing a missing envelope never
    // touches the frame; only amplitudes written through group reach it.
    frame->CopyTo(work, kEnvelopeFitComponents, 1);
    // A missing peak envelope is computed on the copy; a frame for which that still yields none is
    // skipped.
    if (!work.Has(PeakEnvelopeCurve) || work.peakEnvelopeCurve == nullptr) work.ComputeEnvelope(3, 22050.0f);
    if (!work.Has(PeakEnvelopeCurve) || work.peakEnvelopeCurve == nullptr) continue;
    const CEnvelope& R = *work.peakEnvelopeCurve;
    const int32_t P = R.IsPointCurve() ? R.GetPointCount() : 0;
    if (P < 2) continue;  // no span to fit against
    // L is 0 when the copy holds no peak magnitude offset.
    const float L = work.Has(PeakMagnitudeOffset) ? work.peakMagnitudeOffset : 0.0f;
    EpRSet& group = frame->Set(set);

    // The amplitude the fit returns when no candidate is defined: the resonance's current level.
    auto refit = [&](CResonance& r, int32_t first, int32_t last, double bandwidth, double lo, double hi) {
      const float c = static_cast<float>(r.centre);
      const float excitation = ExcitationLevel(*frame, set, c);
      // The fit works in envelope level: amplitude plus the excitation at the centre, less L. With
      // amplitude -20, excitation 5 and L 3 the current level is -18. A fitted -15 maps back to 3
      // + (-15) - 5 = -17.
      const double current = r.amplitude + excitation - L;
      const double fitted = FitResonance(R, first, last, c, bandwidth, lo, hi, F, current);
      r.Set(c, static_cast<float>(L + fitted - excitation), r.bandwidth);
    };

    if (frame->Has(kEpRBits[s])) {
      for (int32_t k = 0; k < ClampedCount(group.epRCount, EpRSet::kEpRSlots); ++k) {
        CResonance* r = group.epR[k];
        if (r == nullptr) continue;
        const int32_t at = R.FindPointBefore(PositionOf(static_cast<float>(r->centre), F));
        int32_t first = at - 1;
        int32_t e = at;
        // The span is the point before the centre, the one before that and the one after; near the
        // start it is pinned to points 1 to 3. So at = 5 gives 4, 5, 6, and at = 2 gives 1, 2, 3.
        if (at - 1 <= 1) {
          first = 1;
          e = 2;
        }
        // Clamping to P - 1 keeps the span inside the curve; with P = 2 and a centre near the
        // start, first, e and last all become 1.
        e = std::min(e, P - 1);
        const int32_t last = std::min(e + 1, P - 1);
        const double top = TopLevel(R, first, e, last);
        // The amplitude search range is the span's top level plus or minus 10.
        refit(*r, first, last, r->bandwidth, top - 10.0, top + 10.0);
      }
    }
    if (frame->Has(kResonanceListBits[s])) {
      for (int32_t k = 0; k < ClampedCount(group.listCount, EpRSet::kListSlots); ++k) {
        CResonance* r = group.list[k];
        if (r == nullptr) continue;
        // List resonances use the point before the centre, clamped to 1 and P - 1, and the two
        // points after it; e.g. at = 7 with P = 20 gives 7, 8, 9.
        const int32_t first =
            std::min(std::max(R.FindPointBefore(PositionOf(static_cast<float>(r->centre), F)), 1), P - 1);
        const int32_t e = std::min(first + 1, P - 1);
        const int32_t last = std::min(first + 2, P - 1);
        // lo to lo + 20 is the same range of plus or minus 10 around the top level that the EpR
        // fit uses.
        const double lo = TopLevel(R, first, e, last) - 10.0;
        // The fit assumes a 500 Hz bandwidth; the resonance keeps its own.
        refit(*r, first, last, 500.0, lo, lo + 20.0);
      }
    }
  }
  return 0;
}

int CSMSRegion::TruncateResonances(uint8_t set, float F, int keep) {
  // A keep of 1 or less changes no frame.
  if (keep <= 1) return 0;
  const int s = EpRSetIndex(set);
  for (int32_t i = 0; i < FrameCount(); ++i) {
    CSMSFrame* frame = FrameAt(i);
    if (frame == nullptr || !frame->Has(kResonanceListBits[s])) continue;
    EpRSet& group = frame->Set(set);
    // Frames already holding keep or fewer resonances are left as they are.
    if (ClampedCount(group.listCount, EpRSet::kListSlots) <= keep) continue;

    CEnvelope* V = group.residualEnvelope;
    if (frame->Has(kEpRResidualEnvelopeBits[s]) && V != nullptr && group.list[keep - 1] != nullptr) {
      const int32_t P = CurveLength(*V);
      // b is the curve point before the centre of the last kept resonance, never below 0.
      const int32_t b = std::max(V->FindPointBefore(PositionOf(static_cast<float>(group.list[keep - 1]->centre), F)), 0);
      const int32_t j = std::min(b + 10, P);
      // Over the ten points from b the residual fades linearly by (j - k) / (j - b). With b = 40
      // and P = 100, point 40 keeps its value, point 45 half and point 49 a tenth. Near the
      // curve's end j is cut to P, shortening the ramp.
      for (int32_t k = b; k < j; ++k) {
        const float v = k < P ? CurveValue(*V, k) : 0.0f;
        CurveValue(*V, k) = V->PreparedValue(v * static_cast<float>(j - k) / static_cast<float>(j - b));
      }
      // Every point past the ramp takes the prepared value of 0.
      for (int32_t k = j; k < P; ++k) CurveValue(*V, k) = V->PreparedValue(0.0f);
    }
    // Removing from the end backwards keeps the lower indexes stable while entries are dropped.
    for (int32_t k = ClampedCount(group.listCount, EpRSet::kListSlots) - 1; k >= keep; --k) {
      RemoveResonanceAt(k, group.list, &group.listCount);
    }
    // The list bit is cleared when nothing remains, so later steps treat the list as absent.
    if (group.listCount <= 0) frame->mask &= ~kResonanceListBits[s];
  }
  return 0;
}

int CSMSRegion::ResetResonanceTemplate() {
  for (int32_t i = 0; i < FrameCount(); ++i) {
    CSMSFrame* frame = FrameAt(i);
    if (frame == nullptr) continue;
    // Set 0's residual envelope is released on every frame, including frames without a set-0 list.
    frame->Free(EpRResidualEnvelope0, 0);
    if (!frame->Has(ResonanceList0)) continue;
    EpRSet& group = frame->sets[0];
    int32_t m = ClampedCount(group.listCount, EpRSet::kListSlots);
    for (int32_t k = 0; k < m; ++k) {
      // Any null entry sets m to 0, which ends both loops, so such a list also skips the peak
      // raise below.
      if (group.list[k] == nullptr) m = 0;  // a list with a hole is left as it stands
    }
    for (int32_t k = 0; k < m; ++k) {
      CResonance& r = *group.list[k];
      // Bandwidth grows linearly from 400 at a centre of 1000 or below to 1500 at 11000 and above;
      // e.g. centre 3500 gives t = 0.25 and bandwidth 675. Every amplitude then starts from -50.
      const double x = (r.centre - 1000.0) / 10000.0;
      const double t = x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0;  // NaN centres take the narrowest
      r.Set(r.centre, r.amplitude, 400.0 + 1100.0 * t);
      r.Set(r.centre, -50.0, r.bandwidth);
    }
    // From the fifth entry on, centres move to 1000 times the index (entry 4 to 4000), after their
    // bandwidths were taken from the old centres.
    for (int32_t k = 4; k < m; ++k) group.list[k]->Set(1000.0 * k, group.list[k]->amplitude, group.list[k]->bandwidth);

    const float pitchHz = frame->GetPitchHz();
    // The raise needs a positive pitch, a usable list and both peak arrays; otherwise the frame
    // keeps the -50 template.
    if (!(pitchHz > 0.0f) || m == 0 || !frame->Has(PeakFrequencies) || !frame->Has(PeakMagnitudes)) continue;
    // j walks the list along with the peaks, moving one entry on once a peak passes halfway to the
    // next centre, so a peak is credited to at most the next entry.
    int32_t j = 0;
    const int32_t peaks = frame->peakCount;  // the frame's arrays always hold its count
    for (int32_t p = 0; p < peaks; ++p) {
      const float h = frame->peakFrequencies[p];
      const float magnitude = frame->peakMagnitudes[p];
      if (!(h > 0.0f) || magnitude == CSMSFrame::kNoMagnitude) continue;
      // Stored peak frequencies are multiplied by the pitch to give f, which is compared with the
      // centres.
      const float f = h * pitchHz;
      // A peak more than 200 below the first centre, or more than 200 above the last, ends the
      // scan for this frame.
      if (j == 0 && f < group.list[0]->centre - 200.0) break;
      if (j < m - 1 && f > (group.list[j]->centre + group.list[j + 1]->centre) / 2.0) ++j;
      if (j == m - 1 && f > group.list[j]->centre + 200.0) break;
      CResonance& r = *group.list[j];
      const float A = static_cast<float>(r.GetResponseDB(f));
      if (A == -FLT_MAX) continue;  // no response to raise here
      // C is how far the measured peak stands above excitation plus the resonance's response at f;
      // only a positive, finite shortfall raises the amplitude.
      const float C = magnitude - (ExcitationLevel(*frame, 0, f) + A);
      if (!(C > 0.0f) || !std::isfinite(C)) continue;
      // Within one bandwidth the full shortfall is added. Beyond it the weight 1 - (delta -
      // bandwidth / 2) / bandwidth * 0.5 starts at 0.75 and reaches 0 at 2.5 bandwidths; e.g.
      // bandwidth 400 and delta 600 give 0.5.
      const double delta = std::fabs(f - r.centre);
      double w = 1.0;
      if (delta > r.bandwidth) {
        w = std::min(1.0, 1.0 - (delta - r.bandwidth / 2.0) / r.bandwidth * 0.5);
        if (!(w > 0.0)) w = 0.0;
      }
      r.Set(r.centre, r.amplitude + C * w, r.bandwidth);
    }
  }
  return 0;
}

int CSMSRegion::ApplyResonanceTemplate(uint8_t set, float F, CSMSFrame& templateFrame) {
  const int s = EpRSetIndex(set);
  // Slots past the template's set-0 list up to the last kilohertz below F hold evenly spread
  // resonances; the table ends at 25 slots, and missing resonance objects are made.
  {
    EpRSet& t0 = templateFrame.sets[0];
    // top is the last slot to fill: floor(F / 1000) - 1, capped at the last slot, and -1 (none)
    // below 1000. F = 8000 gives top = 7, so a 5-entry list gets 5300, 6300 and 7300 at amplitude
    // 0. The bandwidth 200 + 800 * c / F is 730 for 5300.
    const double d = static_cast<double>(F) / 1000.0;
    const int32_t top = d >= EpRSet::kListSlots + 1.0 ? EpRSet::kListSlots - 1 : (d >= 1.0 ? static_cast<int32_t>(d) - 1 : -1);
    for (int32_t k = ClampedCount(t0.listCount, EpRSet::kListSlots); k <= top; ++k) {
      if (t0.list[k] == nullptr) t0.list[k] = new (std::nothrow) CResonance();
      // A failed allocation stops the filling at that slot.
      if (t0.list[k] == nullptr) break;
      const double c = 1000.0 * k + 300.0;
      t0.list[k]->Set(c, 0.0, 200.0 + 800.0 * c / F);
    }
  }
  const EpRSet& t = templateFrame.Set(set);
  const int32_t listCount = ClampedCount(t.listCount, EpRSet::kListSlots);
  const int32_t epRCount = ClampedCount(t.epRCount, EpRSet::kEpRSlots);
  // The template's values are taken before any frame is touched: it may be one of this region's own
  // frames, whose set is released and rebuilt below.
  CResonance listCopy[EpRSet::kListSlots];
  CResonance epRCopy[EpRSet::kEpRSlots];
  bool listHeld[EpRSet::kListSlots] = {};
  bool epRHeld[EpRSet::kEpRSlots] = {};
  for (int32_t k = 0; k < listCount; ++k) {
    // CopyTo returning 0 marks a snapshot as held; slots with a failed copy or a null pointer keep
    // the target's freshly allocated values.
    if (t.list[k] != nullptr) listHeld[k] = t.list[k]->CopyTo(&listCopy[k]) == 0;
  }
  for (int32_t k = 0; k < epRCount; ++k) {
    if (t.epR[k] != nullptr) epRHeld[k] = t.epR[k]->CopyTo(&epRCopy[k]) == 0;
  }
  const float gain = t.gain;
  const float slope = t.slope;
  const float slopeDepth = t.slopeDepth;
  for (int32_t i = 0; i < FrameCount(); ++i) {
    CSMSFrame* frame = FrameAt(i);
    if (!Voiced(frame)) continue;
    // The frame's list and EpR table are released and reallocated, and the copies below are
    // limited to the slots each allocation actually produced.
    frame->Free(kResonanceListBits[s] | kEpRBits[s], 0);
    frame->AllocateResonanceList(set, listCount);
    frame->AllocateEpR(set, 1);
    EpRSet& group = frame->Set(set);
    for (int32_t k = 0; k < std::min(listCount, ClampedCount(group.listCount, EpRSet::kListSlots)); ++k) {
      if (group.list[k] != nullptr && listHeld[k]) listCopy[k].CopyTo(group.list[k]);
    }
    for (int32_t k = 0; k < std::min(epRCount, ClampedCount(group.epRCount, EpRSet::kEpRSlots)); ++k) {
      if (group.epR[k] != nullptr && epRHeld[k]) epRCopy[k].CopyTo(group.epR[k]);
    }
    group.gain = gain;
    group.slope = slope;
    group.slopeDepth = slopeDepth;
    // The set is refined, EpR is applied, it is refined again, and then it is sorted with the
    // envelope reapplied, the same closing order RefitResonances uses.
    frame->RefineResonances(set, F);
    frame->ApplyEpR(set, F, 1);
    frame->RefineResonances(set, F);
    if (frame->Has(kResonanceListBits[s])) SortResonanceTable(1, &group.listCount, group.list);
    frame->ApplyEpREnvelope(set, F);
  }
  return 0;
}

}  // namespace NPW
