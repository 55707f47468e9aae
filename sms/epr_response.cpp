/*
 * Evaluates a frame's EpR model and resonance list at one frequency, giving an amplitude in dB and
 * a phase in radians. GetSpectralValue adds the excitation gain and slope, the residual envelope
 * at f / normaliser and the dB of the summed linear resonance gains. Its phase comes from each
 * list resonance below the limit that GetResonanceLimit sets. For sweeps, CollectResonances
 * gathers both kinds of resonance into one array, BuildResonanceSegments splits the axis between
 * neighbours, and EvaluateEpRAtFrequency walks those segments with a caller-held cursor.
 */
#include "sms/epr_response.h"

#include <cfloat>
#include <cmath>
#include <new>

#include "sms/amplitude.h"
#include "sms/frame.h"
#include "sms/frame_envelopes.h"
#include "sms/resonance.h"

namespace TKZ5 {

using namespace FrameBits;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
// Phase of the voice above the resonances' reach (1.2 pi).
constexpr double kBasePhase = 3.7699111843077517;
// Resonances at and above this frequency no longer shape the phase.
constexpr float kDefaultResonanceLimit = 15000.0f;

// Brings a negative phase into [0, 2π); a non-negative one is returned as it is, even above 2π.
// Example: -1.0 stays -1.0 after fmod and becomes 5.283.
double WrapNonNegative(double phase) {
  if (phase < 0.0) {
    phase = std::fmod(phase, kTwoPi);
    if (phase < 0.0) phase += kTwoPi;
  }
  return phase;
}

}  // namespace

// Zero unless set 0 carries the EpR model; otherwise the term is 0 at f = 0, so epRGain alone sets
// the level there, and with a negative slope it tends to -depth as f rises.
float CSMSFrame::ExcitationSlopeTerm(int set, float f) const {
  if (!(mask & EpRMask(set)) || set != 0) return 0.0f;
  return epRSlopeDepth * (std::exp(epRSlope * f) - 1.0f);
}

// For set 0 with at least two list resonances, the limit moves to the midpoint of the first
// adjacent pair, in stored order and skipping empty slots, that strictly straddles 15000: 14000
// and 17000 give 15500. Always returns 0.
int CSMSFrame::GetResonanceLimit(float* limit, int set) const {
  *limit = kDefaultResonanceLimit;
  if (set != 0 || !(mask & ResonanceListMask(set)) || resonanceCount <= 1) return 0;
  const int n = resonanceCount < kResonanceSlots ? resonanceCount : kResonanceSlots;
  for (int i = 1; i < n; ++i) {
    if (!resonances[i] || !resonances[i - 1]) continue;
    const double above = resonances[i]->frequency;
    const double below = resonances[i - 1]->frequency;
    if (above > kDefaultResonanceLimit && below < kDefaultResonanceLimit) {
      *limit = static_cast<float>((above + below) / 2.0);
      break;
    }
  }
  return 0;
}

// A given limit is used as it is, so a sweep can compute it once; with a null one it is found on
// every call. Any set but 0 yields amplitude 0 and phase 0.
int CSMSFrame::GetSpectralValue(float f, float normaliser, float* amplitude, float* phase, int set,
                                const float* limit, uint8_t nearOnly, int32_t halfWidth) const {
  float amp = 0.0f;
  double ph = 0.0;
  float resonanceLimit = 0.0f;
  if (limit != nullptr) {
    resonanceLimit = *limit;
  } else {
    GetResonanceLimit(&resonanceLimit, set);
  }
  const bool hasEpR = set == 0 && (mask & EpRMask(set));
  if (hasEpR) amp += epRGain + ExcitationSlopeTerm(set, f);
  if (set == 0 && (mask & EpRResidualEnvelopeMask(set)) && epRResidualEnvelope) {
    amp += FrameEnvelopes::ValueAt(*epRResidualEnvelope, static_cast<double>(f) / normaliser);
  }
  const bool hasList = set == 0 && (mask & ResonanceListMask(set));
  if (hasList || (hasEpR && epRResonanceCount >= 1)) {
    ph = kBasePhase;
    double sum = 0.0;
    if (hasList) {
      const int n = resonanceCount < kResonanceSlots ? resonanceCount : kResonanceSlots;
      int first = 0;
      int end = n;
      // The search assumes ascending frequencies and ends with lo and hi bracketing f; the closer
      // one wins, hi on a tie. The window is [nearest - halfWidth, nearest + halfWidth) clipped to
      // the list: n = 10, nearest 4 and halfWidth 2 sum resonances 2 to 5.
      if (nearOnly && n > 0) {
        int lo = 0;
        int hi = n - 1;
        while (hi > lo + 1) {
          const int mid = (lo + hi) / 2;
          if (resonances[mid]->frequency <= f) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        const int nearest = std::fabs(f - resonances[hi]->frequency) > std::fabs(f - resonances[lo]->frequency) ? lo : hi;
        // In 64 bits: a half width near the int32 limits must give the whole list or an empty window,
        // not an overflow.
        const int64_t low = static_cast<int64_t>(nearest) - halfWidth;
        const int64_t high = static_cast<int64_t>(nearest) + halfWidth;
        first = low > 0 ? static_cast<int>(low < n ? low : n) : 0;
        end = high < n ? static_cast<int>(high > 0 ? high : 0) : n;
      }
      // At or above the limit only gains are summed and the phase stays at the base; below it each
      // resonance's phase is added and the total is wrapped.
      if (f >= resonanceLimit) {
        for (int i = first; i < end; ++i) sum += resonances[i]->GainAt(f);
      } else {
        for (int i = first; i < end; ++i) {
          double gain = 0.0;
          double resonancePhase = 0.0;
          resonances[i]->ResponseAt(f, &gain, &resonancePhase);
          sum += gain;
          ph += resonancePhase;
        }
        ph = WrapNonNegative(ph);
      }
    }
    if (hasEpR) {
      const int e = epRResonanceCount < kEpRResonanceSlots ? epRResonanceCount : kEpRResonanceSlots;
      for (int i = 0; i < e; ++i) {
        if (epRResonances[i]) sum += epRResonances[i]->GainAt(f);
      }
    }
    // Gains add linearly and are converted once, so a zero sum adds -FLT_MAX.
    amp += AmplitudeToDB(static_cast<float>(sum));
  }
  *amplitude = amp;
  *phase = static_cast<float>(ph);
  return 0;
}

// Returns a new array, released with delete[], of the frame's own resonance pointers: EpR ones
// first, then the list, leaving out each skipped index and empty slots. *epRIndex and *listIndex
// become positions in it, or -1. Example: one EpR resonance, three listed, skipList 1, *listIndex
// 2 give EpR 0, list 0, list 2, and *listIndex 2. On allocation failure: null, *count 0.
CResonance** CSMSFrame::CollectResonances(int set, int skipEpR, int skipList, int* epRIndex, int* listIndex,
                                          int* count) const {
  const int e = set == 0 && (mask & EpRMask(set)) ? epRResonanceCount : 0;
  const int n = set == 0 && (mask & ResonanceListMask(set)) ? resonanceCount : 0;
  CResonance** collected = new (std::nothrow) CResonance*[static_cast<size_t>(e + n + 1)];
  *count = 0;
  if (collected == nullptr) return nullptr;
  int mappedEpR = -1;
  int mappedList = -1;
  for (int i = 0; i < e; ++i) {
    if (i == skipEpR || !epRResonances[i]) continue;
    if (epRIndex && i == *epRIndex) mappedEpR = *count;
    collected[(*count)++] = epRResonances[i];
  }
  for (int i = 0; i < n; ++i) {
    if (i == skipList || !resonances[i]) continue;
    if (listIndex && i == *listIndex) mappedList = *count;
    collected[(*count)++] = resonances[i];
  }
  if (epRIndex) *epRIndex = mappedEpR;
  if (listIndex) *listIndex = mappedList;
  return collected;
}

// Expects ascending frequencies. Example: 500, 1500 and 2500 with top 8000 give upper 1500, 2500,
// 8000, left 0, 1, 1 and right 1, 2, 2; the last segment repeats the pair before it, and a single
// resonance gets one segment to top with no right neighbour.
ResonanceSegments BuildResonanceSegments(CResonance* const* resonances, int32_t count, float top) {
  ResonanceSegments segments;
  if (count < 1) return segments;
  segments.upper.resize(count);
  segments.left.resize(count);
  segments.right.resize(count);
  if (count == 1) {
    segments.upper[0] = top;
    segments.left[0] = 0;
    segments.right[0] = -1;
    return segments;
  }
  for (int32_t i = 0; i + 1 < count; ++i) {
    segments.upper[i] = static_cast<float>(resonances[i + 1]->frequency);
    segments.left[i] = i;
    segments.right[i] = i + 1;
  }
  segments.upper[count - 1] = top;
  segments.left[count - 1] = segments.left[count - 2];
  segments.right[count - 1] = segments.right[count - 2];
  return segments;
}

int EvaluateEpRAtFrequency(const CSMSFrame& frame, CResonance* const* resonances, int32_t count,
                           int32_t phaseStart, const ResonanceSegments& segments, int32_t* cursor, float f,
                           float normaliser, float* amplitude, float* phase, int set, const float* limit,
                           const CEnvelope* warp) {
  float amp = 0.0f;
  double ph = 0.0;
  float resonanceLimit = 0.0f;
  // The limit only matters for the phase, so it is not computed when no phase is asked for.
  if (phase != nullptr) {
    if (limit != nullptr) {
      resonanceLimit = *limit;
    } else {
      frame.GetResonanceLimit(&resonanceLimit, set);
    }
  }
  if (set == 0 && (frame.mask & EpRMask(set))) amp += frame.epRGain + frame.ExcitationSlopeTerm(set, f);
  if (set == 0 && (frame.mask & EpRResidualEnvelopeMask(set)) && frame.epRResidualEnvelope) {
    double position = static_cast<double>(f) / normaliser;
    if (warp != nullptr) position = FrameEnvelopes::ValueAt(*warp, position);
    amp += FrameEnvelopes::ValueAt(*frame.epRResidualEnvelope, position);
  }
  const int32_t segmentCount = static_cast<int32_t>(segments.upper.size());
  if (count >= 1 && segmentCount >= 1) {
    // Below 400 Hz the starting phase rises linearly from 0.9π at 0 Hz to the 1.2π of kBasePhase
    // at 400 Hz; 200 Hz gives 1.05π.
    ph = f < 400.0f ? (0.9 + 0.3 * f / 400.0) * kPi : kBasePhase;
    // The cursor is clamped into 0..last and then only advances while f lies above its segment's
    // end, so a lower f does not move it back and a negative cursor restarts at segment 0.
    const int32_t last = (count < segmentCount ? count : segmentCount) - 1;
    if (*cursor < 0) *cursor = 0;
    if (*cursor > last) *cursor = last;
    while (*cursor < last && f > segments.upper[*cursor]) ++*cursor;
    const int32_t left = segments.left[*cursor];
    const int32_t right = segments.right[*cursor];
    // The louder neighbour's level is taken rather than a sum; a missing neighbour (-1) counts as
    // -FLT_MAX.
    float level = left >= 0 && left < count ? resonances[left]->LevelAt(f) : -FLT_MAX;
    if (right >= 0 && right < count) {
      const float other = resonances[right]->LevelAt(f);
      if (other > level) level = other;
    }
    amp += level;
    // From the resonance above the cursor's segment down to phaseStart, one within reach of f
    // subtracts a share of 0.8π; the first lying wholly below f - reach subtracts 0.8π for itself
    // and each one down to phaseStart, and ends the loop. Reach is 200 Hz plus 100 Hz per kHz
    // above 1000 Hz, at most 500: for fi = 3000 it is 400, and f = 3200 subtracts 600 · 0.8π / 800
    // = 0.6π.
    if (phase != nullptr && f < resonanceLimit && phaseStart >= 0) {
      const int32_t top = *cursor + 1 < count - 1 ? *cursor + 1 : count - 1;
      for (int32_t i = top; i >= phaseStart; --i) {
        const double fi = resonances[i]->frequency;
        double reach = 200.0;
        if (fi > 1000.0) reach += std::fmin((fi - 1000.0) * 100.0 / 1000.0, 300.0);
        if (f - reach > fi) {
          ph -= (i - phaseStart + 1) * 0.8 * kPi;
          break;
        }
        if (f + reach > fi) ph -= (f - fi + reach) * 0.8 * kPi / (2.0 * reach);
      }
      ph = WrapNonNegative(ph);
    }
  }
  *amplitude = amp;
  if (phase != nullptr) *phase = static_cast<float>(ph);
  return 0;
}

}  // namespace TKZ5
