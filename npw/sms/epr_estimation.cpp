// Fitting the resonances of an analysis frame's EpR set to its spectrum by grid searches against a
// working envelope: the frame's peak envelope with the excitation and every other resonance removed.

#include <cfloat>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {

using namespace FrameBits;

namespace {

// The errors of a grid start here: a candidate counts only below it.
constexpr double kNoError = 1e30;
constexpr int kAmplitudeSteps = 40;
constexpr double kWindowHz = 300.0;
constexpr double kAddWindowHz = 200.0;
// An EpR resonance sits below the list: centre searches keep 80 Hz above set 0's EpR resonance.
constexpr double kAboveEpRHz = 80.0;
constexpr int kStatusBadIndex = 8;

int32_t ClampedCount(int32_t count, int32_t slots) { return count < 0 ? 0 : (count > slots ? slots : count); }

double Clamp(double v, double lo, double hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// Per-thread scratch: the candidate of every grid, the window's frequencies and linear targets, and the
// working, reference and second working curves of one fit (one fit at a time per thread: no operation
// here starts a fit while another's curves are in use).
struct Scratch {
  CResonance candidate;
  std::vector<double> frequencies;
  std::vector<double> targets;
  // The candidate's angle and taper at the frequencies, valid while the centre is anglesCentre: the
  // amplitude and bandwidth searches keep the centre and try many values at the same points.
  std::vector<double> cosines;
  std::vector<double> sines;
  std::vector<double> tapers;
  bool anglesValid = false;
  double anglesCentre = 0.0;
  CEnvelope working;
  CEnvelope reference;
  CEnvelope second;
  CEnvelope floorReference;
};

Scratch& Work() {
  thread_local Scratch scratch;
  return scratch;
}

// Which resonances of the set are "other" than the one being fitted.
struct Others {
  bool list;
  int skipList;
  bool epR;
  int skipEpR;
};

double OthersResponse(const EpRSet& group, const Others& others, double f) {
  double sum = 0.0;
  if (others.list) {
    for (int32_t j = 0; j < ClampedCount(group.listCount, EpRSet::kListSlots); ++j) {
      if (j != others.skipList && group.list[j] != nullptr) sum += group.list[j]->GetResponse(f);
    }
  }
  if (others.epR) {
    for (int32_t j = 0; j < ClampedCount(group.epRCount, EpRSet::kEpRSlots); ++j) {
      if (j != others.skipEpR && group.epR[j] != nullptr) sum += group.epR[j]->GetResponse(f);
    }
  }
  return sum;
}

// The level of the other resonances that the start-level search takes off the reference. Where they
// give no response there is nothing to take off: subtracting the -FLT_MAX of an empty sum would lift
// every point to FLT_MAX alike and the search would settle on the window's first point whatever the
// spectrum.
float OthersLevel(const EpRSet& group, const Others& others, double f) {
  const double sum = OthersResponse(group, others, f);
  return static_cast<float>(sum) > 0.0f ? EpRDecibels(sum) : 0.0f;
}

// The reference envelope R: PeakEnvelopeCurve, or one built from the peaks into the scratch curve.
const CEnvelope& ReferenceOf(const CSMSFrame& frame, CEnvelope& built) {
  if (frame.Has(PeakEnvelopeCurve) && frame.peakEnvelopeCurve != nullptr) return *frame.peakEnvelopeCurve;
  BuildPeakEnvelope(frame, built);
  return built;
}

// The working envelope W: R with the peak offset added and the excitation and the other resonances
// taken off (all but the last point; the resonances only from the inner points).
// Only the points first .. last are corrected (a fit reads W only inside its window, which depends on
// the positions alone); the other points keep R's values.
void PrepareWorking(const CSMSFrame& frame, int s, const CEnvelope& reference, CEnvelope& w, float F,
                    const Others& others, int32_t first = 0, int32_t last = INT32_MAX) {
  reference.CopyTo(w);
  if (!w.IsPointCurve()) return;
  const int32_t count = last < w.GetPointCount() - 1 ? last + 1 : w.GetPointCount();
  if (first < 0) first = 0;
  const EpRSet& group = frame.sets[s];
  const uint8_t set = static_cast<uint8_t>(s);
  // The last point of the curve is never corrected.
  const int32_t end = count < w.GetPointCount() ? count : w.GetPointCount() - 1;
  if (frame.Has(PeakMagnitudeOffset)) {
    for (int32_t i = first; i < end; ++i) w.PointAt(i).value += frame.peakMagnitudeOffset;
  }
  if (frame.Has(kEpRBits[s])) {
    for (int32_t i = first; i < end; ++i) {
      w.PointAt(i).value -= ExcitationLevel(frame, set, static_cast<float>(F * w.PointAt(i).position));
    }
  }
  if (group.listCount > 0 || group.epRCount > 0) {
    for (int32_t i = first > 1 ? first : 1; i < end; ++i) {
      EnvelopePoint& p = w.PointAt(i);
      const double sum = OthersResponse(group, others, F * p.position);
      p.value = EpRDecibels(EpRLinear(p.value) - sum);
    }
  }
}

struct Window {
  int32_t lo;
  int32_t hi;
};

// The points within centre +- halfWidth: at least three, never the first or past the last.
Window FitWindow(const CEnvelope& w, double centre, double halfWidth, float F) {
  Window win{w.FindNearestPoint((centre - halfWidth) / F), w.FindNearestPoint((centre + halfWidth) / F)};
  if (win.lo < 1) win.lo = 1;
  if (win.hi < win.lo + 2) win.hi = win.lo + 2;
  if (win.hi > w.GetPointCount() - 1) win.hi = w.GetPointCount() - 1;
  return win;
}

// Loads the points first .. last of w (limited to the curve) into the scratch's frequency and target
// lists; returns their count.
int32_t LoadTargets(Scratch& work, const CEnvelope& w, int32_t first, int32_t last, float F) {
  work.frequencies.clear();
  work.targets.clear();
  work.anglesValid = false;
  if (!w.IsPointCurve()) return 0;
  if (first < 0) first = 0;
  if (last > w.GetPointCount() - 1) last = w.GetPointCount() - 1;
  for (int32_t j = first; j <= last; ++j) {
    const EnvelopePoint& p = w.PointAt(j);
    work.frequencies.push_back(F * p.position);
    work.targets.push_back(EpRLinear(p.value));
  }
  return static_cast<int32_t>(work.frequencies.size());
}

double CandidateError(Scratch& work, double centre, double amplitude, double bandwidth) {
  CResonance& candidate = work.candidate;
  candidate.Set(centre, amplitude, bandwidth);
  const size_t n = work.frequencies.size();
  // Same centre, same points: the angles and tapers of the last candidate still hold (compared bit
  // for bit, so a NaN centre is never taken for the same).
  if (!work.anglesValid || std::memcmp(&work.anglesCentre, &centre, sizeof centre) != 0) {
    work.cosines.resize(n);
    work.sines.resize(n);
    work.tapers.resize(n);
    for (size_t j = 0; j < n; ++j) {
      candidate.AngleAt(work.frequencies[j], &work.cosines[j], &work.sines[j]);
      work.tapers[j] = candidate.TaperAt(work.frequencies[j]);
    }
    work.anglesValid = true;
    work.anglesCentre = centre;
  }
  double error = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double d = candidate.ResponseAt(work.cosines[j], work.sines[j], work.tapers[j]) - work.targets[j];
    error += d * d;
  }
  return error;
}

// The index of the best of `steps` candidates, -1 when none has an error below 1e30.
template <class ErrorOf>
int BestCandidate(int steps, ErrorOf errorOf) {
  double best = kNoError;
  int index = -1;
  for (int i = 0; i < steps; ++i) {
    const double error = errorOf(i);
    if (error < best) {
      best = error;
      index = i;
    }
  }
  return index;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Grid searches

double FitResonance(const CEnvelope& w, int32_t first, int32_t last, double centre, double bandwidth,
                    double lowestDb, double highestDb, float F, double current) {
  Scratch& work = Work();
  int32_t end = last > first + 1 ? last : first + 1;
  if (end > w.GetPointCount() - 1) end = w.GetPointCount() - 1;
  LoadTargets(work, w, first, end, F);
  const double step = (highestDb - lowestDb) / kAmplitudeSteps;
  const int best = BestCandidate(kAmplitudeSteps, [&](int i) {
    return CandidateError(work, centre, lowestDb + i * step, bandwidth);
  });
  return best < 0 ? current : lowestDb + best * step;
}

double FitResonanceCentre(const CSMSFrame& frame, const CEnvelope& w, int32_t first, int32_t last,
                          double amplitudeDb, double bandwidth, int steps, float F, double current) {
  Scratch& work = Work();
  if (!w.IsPointCurve() || first < 0 || last > w.GetPointCount() - 1 || first > last) return current;
  double low = F * w.PointAt(first).position;
  const EpRSet& set0 = frame.sets[0];
  if (frame.Has(EpR0) && set0.epRCount > 0 && set0.epR[0] != nullptr) {
    const double floor = set0.epR[0]->centre + kAboveEpRHz;
    if (low < floor) low = floor;
  }
  const double high = F * w.PointAt(last).position;
  LoadTargets(work, w, first, last, F);
  const int n = steps > 0 ? steps : 0;
  const double step = n > 0 ? (high - low) / n : 0.0;
  const int best = BestCandidate(n, [&](int i) { return CandidateError(work, low + i * step, amplitudeDb, bandwidth); });
  return best < 0 ? current : low + best * step;
}

double FitResonanceBandwidth(const CEnvelope& w, int32_t first, int32_t last, double centre, double amplitudeDb,
                             double lowestHz, double highestHz, int steps, float F, double current) {
  Scratch& work = Work();
  double highest = highestHz > 500.0 ? 500.0 : highestHz;
  double lowest = lowestHz > highest - 10.0 ? highest - 10.0 : lowestHz;
  const int n = steps < 0 ? 1 : steps;
  LoadTargets(work, w, first, last, F);
  const double step = n > 0 ? (highest - lowest) / n : 0.0;
  const int best = BestCandidate(n, [&](int i) {
    return CandidateError(work, centre, amplitudeDb, Clamp(lowest + i * step, 20.0, 1500.0));
  });
  return best < 0 ? current : lowest + best * step;
}

namespace {

// The bandwidth search of the fits: N about one candidate per hertz, at least 200 Hz wide.
double SearchBandwidth(const CEnvelope& w, Window win, double centre, double amplitude, double lowest,
                       double highest, float F, double current) {
  const double span = highest - lowest;
  const int steps = span >= 1.0 ? static_cast<int>(span < 1e6 ? span : 1e6) : 0;
  const double b = FitResonanceBandwidth(w, win.lo, win.hi, centre, amplitude, lowest, highest, steps, F, current);
  return b > 200.0 ? b : 200.0;
}

// Two amplitude passes: +-10 dB, then +-2 dB around the first result (the bounds in single precision).
double SearchAmplitude(const CEnvelope& w, Window win, double centre, double bandwidth, float level, float F) {
  const double coarse = FitResonance(w, win.lo, win.hi, centre, bandwidth, static_cast<float>(level - 10.0f),
                                     static_cast<float>(level + 10.0f), F, level);
  const float c = static_cast<float>(coarse);
  return FitResonance(w, win.lo, win.hi, centre, bandwidth, static_cast<float>(c - 2.0f),
                      static_cast<float>(c + 2.0f), F, coarse);
}

// The rest of a fit once a start level is known: centre on 20 steps (clamped to +-maxShift about fc
// when clamp is set), amplitude passes and, with fitBandwidth, bandwidth, centre on 40 steps, amplitude
// and bandwidth again. The resonance receives the result.
void FitFromLevel(CSMSFrame& frame, const CEnvelope& w, Window win, CResonance& r, float level, int fitBandwidth,
                  double maxShift, bool clamp, double firstLowest, double firstHighest, float F) {
  const double fc = r.centre;
  double b = r.bandwidth;
  auto centreIn = [&](double amplitude, double bandwidth, int steps, double current) {
    double c = FitResonanceCentre(frame, w, win.lo, win.hi, amplitude, bandwidth, steps, F, current);
    return clamp ? Clamp(c, fc - maxShift, fc + maxShift) : c;
  };
  double c = centreIn(level, b, 20, fc);
  double a = SearchAmplitude(w, win, c, b, level, F);
  if (fitBandwidth != 0) {
    const double b1 = SearchBandwidth(w, win, c, a, firstLowest, firstHighest, F, b);
    c = centreIn(a, b1, 40, c);
    a = SearchAmplitude(w, win, c, b1, static_cast<float>(a), F);
    b = SearchBandwidth(w, win, c, a, b1 - 50.0 > 30.0 ? b1 - 50.0 : 30.0, b1 + 50.0, F, b1);
  }
  r.Set(c, a, b);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Fitting one resonance

int CSMSFrame::EstimateEpRForGroup(uint8_t set, float F, int index, int fitBandwidth, float maxShift) {
  const int s = EpRSetIndex(set);
  EpRSet& group = sets[s];
  if (index < 0 || index >= ClampedCount(group.listCount, EpRSet::kListSlots) || group.list[index] == nullptr) {
    return kStatusBadIndex;
  }
  Scratch& work = Work();
  const CEnvelope& reference = ReferenceOf(*this, work.reference);
  const Others others{Has(kResonanceListBits[s]), index, Has(kEpRBits[s]), -1};
  CResonance& r = *group.list[index];
  const double fc = r.centre;
  const Window win = FitWindow(reference, fc, kWindowHz, F);
  PrepareWorking(*this, s, reference, work.working, F, others, win.lo, win.hi);

  // The start level: W where the reference stands highest above the other resonances.
  const Others levelOthers{group.epRCount > 0 && Has(kResonanceListBits[s]), index, Has(kEpRBits[s]), -1};
  const float offset = Has(PeakMagnitudeOffset) ? peakMagnitudeOffset : 0.0f;
  float level = 0.0f;
  float best = -1000.0f;
  if (reference.IsPointCurve()) {
    for (int32_t j = win.lo; j <= win.hi; ++j) {
      const EnvelopePoint& p = reference.PointAt(j);
      const float v = p.value - OthersLevel(group, levelOthers, F * p.position) + offset;
      if (v > best) {
        best = v;
        level = work.working.PointAt(j).value;
      }
    }
  }
  const double b = r.bandwidth;
  FitFromLevel(*this, work.working, win, r, level, fitBandwidth, maxShift, true, b - 150.0 > 100.0 ? b - 150.0 : 100.0,
               b + 100.0 < 550.0 ? b + 100.0 : 550.0, F);
  return 0;
}

int CSMSFrame::EstimateResonancesForSet(uint8_t set, float F, int index, int fitBandwidth, float maxShift) {
  const int s = EpRSetIndex(set);
  EpRSet& group = sets[s];
  if (!Has(kEpRBits[s]) || index < 0 || index >= ClampedCount(group.epRCount, EpRSet::kEpRSlots) ||
      group.epR[index] == nullptr) {
    return kStatusBadIndex;
  }
  Scratch& work = Work();
  const CEnvelope& reference = ReferenceOf(*this, work.reference);
  const Others others{Has(kResonanceListBits[s]), -1, true, index};
  CResonance& r = *group.epR[index];
  const double fc = r.centre;
  const Window win = FitWindow(reference, fc, kWindowHz, F);
  PrepareWorking(*this, s, reference, work.working, F, others, win.lo, win.hi);

  const float pitchHz = GetPitchHz();
  const float p = pitchHz == -FLT_MAX ? 0.0f : pitchHz;
  const float atPitch = reference.GetValue(p / F);
  const float atCentre = reference.GetValue(fc / F) + (Has(PeakMagnitudeOffset) ? peakMagnitudeOffset : 0.0f);
  float u = (atPitch > atCentre ? atPitch : atCentre) - ExcitationLevel(*this, set, static_cast<float>(fc));
  if (fitBandwidth == 0) {
    r.Set(fc, u, r.bandwidth);
    return 0;
  }
  const double b = r.bandwidth;
  const double b1 = SearchBandwidth(work.working, win, fc, u, b - 100.0 > 30.0 ? b - 100.0 : 30.0, b + 100.0, F, b);
  double c = Clamp(FitResonanceCentre(*this, work.working, win.lo, win.hi, u, b1, 40, F, fc), fc - maxShift,
                   fc + maxShift);
  const double a = SearchAmplitude(work.working, win, c, b1, u, F);
  const double b2 = SearchBandwidth(work.working, win, c, a, b1 - 50.0 > 30.0 ? b1 - 50.0 : 30.0, b1 + 50.0, F, b1);
  r.Set(c, a, b2);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Refining and building a set

int CSMSFrame::RefineResonancesWithShift(uint8_t set, float F, float maxShift) {
  const int s = EpRSetIndex(set);
  EpRSet& group = sets[s];
  if (!(GetPitchHz() > 0.0f)) return 0;
  for (int32_t k = 0; k < ClampedCount(group.epRCount, EpRSet::kEpRSlots); ++k) {
    EstimateResonancesForSet(set, F, k, 0, 0.0f);
  }
  const int32_t n = ClampedCount(group.listCount, EpRSet::kListSlots);
  if (n <= 0) return 0;
  double oldCentres[EpRSet::kListSlots];
  for (int32_t i = 0; i < n; ++i) oldCentres[i] = group.list[i] != nullptr ? group.list[i]->centre : 0.0;

  for (int32_t i = 0; i < n; ++i) {
    EstimateEpRForGroup(set, F, i, 1, maxShift);
    if (i == 0 || group.list[i] == nullptr || group.list[i - 1] == nullptr) continue;
    const float previousOld = static_cast<float>(oldCentres[i - 1]);
    const float previousNew = static_cast<float>(group.list[i - 1]->centre);
    const float oldHere = static_cast<float>(oldCentres[i]);
    const float newHere = static_cast<float>(group.list[i]->centre);
    const float moved = previousNew - previousOld;
    // The previous resonance moved up past the midpoint of the two old centres and this one moved
    // farther than the remaining gap: the two have swapped; both go back and are refitted.
    if (moved > 0.0f && previousNew - oldHere < 0.0f &&
        std::fabs(newHere - oldHere) > std::fabs(previousNew - oldHere) && moved > oldHere - previousNew) {
      group.list[i - 1]->centre = oldCentres[i - 1];
      group.list[i]->centre = oldCentres[i];
      EstimateEpRForGroup(set, F, i, 1, 300.0f);
      EstimateEpRForGroup(set, F, i - 1, 1, 300.0f);
    }
  }

  // Amplitude floor: the model at each centre reaches at least the measured envelope there.
  Scratch& work = Work();
  const CEnvelope* target = peakEnvelopeCurve;
  if (!Has(PeakEnvelopeCurve) || target == nullptr) {
    BuildPeakEnvelope(*this, work.floorReference);
    target = &work.floorReference;
  }
  const float offset = Has(PeakMagnitudeOffset) ? peakMagnitudeOffset : 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    CResonance* r = group.list[i];
    if (r == nullptr) continue;
    const float fc = static_cast<float>(r->centre);
    const float level = ExcitationLevel(*this, set, fc);
    const float model = static_cast<float>(level + r->amplitude);
    const float measured = target->GetValue(r->centre / F) + offset;
    if (model < measured) r->Set(r->centre, measured - level, r->bandwidth);
  }
  return 0;
}

int CSMSFrame::BuildEpRModel(uint8_t set, float F, float spacing) {
  const int s = EpRSetIndex(set);
  EpRSet& group = sets[s];
  const float pitchHz = GetPitchHz();
  if (!(pitchHz > 0.0f)) return 0;
  // The list must hold at least one resonance to seed.
  if (!(spacing > 0.0f) || !(spacing <= F)) return kStatusBadIndex;
  Free(kResonanceListBits[s], 0);
  UpdateResonanceGains(set);
  AllocateResonanceList(set, static_cast<int32_t>(F / spacing < EpRSet::kListSlots ? F / spacing : EpRSet::kListSlots));
  ApplyEpR(set, F, 1);

  const int32_t n = ClampedCount(group.listCount, EpRSet::kListSlots);
  for (int32_t i = 0; i < n; ++i) {
    CResonance* r = group.list[i];
    if (r == nullptr) continue;
    if (i == 0) {
      r->Set(500.0, 0.0, 240.0);
      if (r->centre > 2.0 * pitchHz) r->Set(2.0 * pitchHz, 0.0, 240.0);
    } else if (i == 1) {
      r->Set(1500.0, 0.0, 260.0);
    } else {
      const float c = static_cast<float>(i) * spacing + 300.0f;
      r->Set(c, 0.0, c / 22050.0 * 800.0 + 200.0);
    }
  }
  AllocateEpR(set, 0);
  if (group.epRCount > 0 && group.epR[0] != nullptr) group.epR[0]->Set(250.0, 0.0, 350.0);

  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t k = ClampedCount(group.listCount, EpRSet::kListSlots) - 1; k >= 0; --k) {
      EstimateEpRForGroup(set, F, k, 1, 300.0f);
    }
    SortResonanceTable(1, &group.listCount, group.list);
    EstimateResonancesForSet(set, F, 0, 0, 0.0f);
  }
  RefineResonances(set, F);
  ApplyEpREnvelope(set, F);
  ApplyEpREnvelope(set, F);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Resonances outside the list

int CSMSFrame::FitExternalResonance(uint8_t set, float F, CResonance* r, int fitBandwidth, float range) {
  const int s = EpRSetIndex(set);
  if (r == nullptr || !Has(PeakEnvelopeCurve) || peakEnvelopeCurve == nullptr) return 0;
  const EpRSet& group = sets[s];
  Scratch& work = Work();
  const CEnvelope& reference = *peakEnvelopeCurve;
  const Others all{Has(kResonanceListBits[s]), -1, Has(kEpRBits[s]), -1};
  const double fc = r->centre;
  const Window win = FitWindow(reference, fc, range, F);
  PrepareWorking(*this, s, reference, work.working, F, all, win.lo, win.hi);
  // The offset is part of the stored level whether or not its bit is set.
  const Others levelOthers{group.epRCount > 0 && Has(kResonanceListBits[s]), -1, Has(kEpRBits[s]), -1};
  float level = 0.0f;
  float best = -1000.0f;
  if (reference.IsPointCurve()) {
    for (int32_t j = win.lo; j <= win.hi; ++j) {
      const EnvelopePoint& p = reference.PointAt(j);
      const float v = p.value - OthersLevel(group, levelOthers, F * p.position) + peakMagnitudeOffset;
      if (v > best) {
        best = v;
        level = work.working.PointAt(j).value;
      }
    }
  }
  const double b = r->bandwidth;
  FitFromLevel(*this, work.working, win, *r, level, fitBandwidth, 0.0, false, b - 100.0 > 30.0 ? b - 100.0 : 30.0,
               b + 100.0, F);
  return 0;
}

int CSMSFrame::AddResonanceAtPeak(uint8_t set, float F) {
  const int s = EpRSetIndex(set);
  EpRSet& group = sets[s];
  if (!Has(PeakEnvelopeCurve) || peakEnvelopeCurve == nullptr || !peakEnvelopeCurve->IsPointCurve()) return 0;
  Scratch& work = Work();
  const CEnvelope& reference = *peakEnvelopeCurve;
  const Others all{Has(kResonanceListBits[s]), -1, Has(kEpRBits[s]), -1};
  PrepareWorking(*this, s, reference, work.working, F, all);

  // W2: the envelope with offset and excitation removed and the list's summed level taken off in dB.
  reference.CopyTo(work.second);
  {
    const int32_t count = work.second.GetPointCount();
    if (Has(PeakMagnitudeOffset)) {
      for (int32_t i = 0; i + 1 < count; ++i) work.second.PointAt(i).value += peakMagnitudeOffset;
    }
    if (Has(kEpRBits[s])) {
      for (int32_t i = 0; i + 1 < count; ++i) {
        work.second.PointAt(i).value -=
            ExcitationLevel(*this, set, static_cast<float>(F * work.second.PointAt(i).position));
      }
    }
    if (Has(kResonanceListBits[s]) && group.listCount > 0) {
      const Others list{true, -1, false, -1};
      for (int32_t i = 1; i + 1 < count; ++i) {
        EnvelopePoint& p = work.second.PointAt(i);
        p.value = p.value - EpRDecibels(OthersResponse(group, list, F * p.position));
      }
    }
  }
  float peakValue = 0.0f;
  double position = 0.0;
  int32_t m = 0;
  if (work.second.FindMaximum(&peakValue, &position, 0.0, 1.0, &m) != 0) return 0;
  const int32_t count = work.working.GetPointCount();
  if (m < 0 || m >= count) return 0;
  const float start = work.working.PointAt(m).value;

  Window win{work.working.FindNearestPoint((F * position - kAddWindowHz) / F), 0};
  if (win.lo < 1) win.lo = 1;
  win.hi = work.working.FindNearestPoint((F * position + kAddWindowHz) / F);
  if (win.hi < m + 1) win.hi = m + 1;
  if (win.hi < win.lo + 2) win.hi = win.lo + 2;
  // The window ends at the last point: a peak near the top must not read past the curve.
  if (win.hi > count - 1) win.hi = count - 1;

  const CSMSFrame& self = *this;
  double c = FitResonanceCentre(self, work.working, win.lo, win.hi, start, 400.0, 20, F, F * position);
  double a = SearchAmplitude(work.working, win, c, 400.0, start, F);
  const double top = c * 300.0 / F + 400.0;
  const double span = top - 100.0;
  double b = FitResonanceBandwidth(work.working, win.lo, win.hi, c, a, 100.0, top,
                                   span >= 1.0 ? static_cast<int>(span < 1e6 ? span : 1e6) : 0, F, 400.0);
  c = FitResonanceCentre(self, work.working, win.lo, win.hi, a, b, 40, F, c);
  a = SearchAmplitude(work.working, win, c, b, static_cast<float>(a), F);
  const double lowest = b - 50.0 > 100.0 ? b - 50.0 : 100.0;
  const double highestLimit = c * 300.0 / F + 400.0;
  const double highest = b + 50.0 < highestLimit ? b + 50.0 : highestLimit;
  const double finalSpan = highest - lowest;
  b = FitResonanceBandwidth(work.working, win.lo, win.hi, c, a, lowest, highest,
                            finalSpan >= 1.0 ? static_cast<int>(finalSpan < 1e6 ? finalSpan : 1e6) : 0, F, b);

  const int32_t n = group.listCount < 0 ? 0 : group.listCount;
  if (n >= EpRSet::kListSlots) return 0;
  if (group.list[n] == nullptr) group.list[n] = new (std::nothrow) CResonance();
  if (group.list[n] == nullptr) return 0;
  group.list[n]->Set(c, a, b);
  group.listCount = n + 1;
  mask |= kResonanceListBits[s];
  return 0;
}

}  // namespace NPW
