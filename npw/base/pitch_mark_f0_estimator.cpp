/*
 * Tracks pitch marks in a ring of filtered samples and turns their spacing into one F0 estimate
 * per frame. Process scans each newly written sample for local extrema, which PeakTest and
 * TroughTest push into a history of positions, half-values and swings, with the newest entry at
 * index 29. RecordPeak edits that history to drop small intermediate peaks. PickPeriods then walks
 * the entries between the old and new read positions, accepting peaks as marks against a decaying
 * threshold and smoothing their spacing into period. VoicingKeeps can discard that state, and
 * Process clamps, stores and averages the result.
 */
#include "npw/base/pitch_mark_f0_estimator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/sms/frame_layout.h"

// marks gets one zeroed slot per ring sample, or none for a non-positive length. history starts
// all zero, so no earlier F0 counts until estimates are appended.
PitchMarkF0Estimator::PitchMarkF0Estimator(const SynthesisParameterSet* parameterSet, const float* input,
                                           const double* filteredRing, int32_t length, int32_t sampleRate)
    : parameters(parameterSet),
      inputRing(input),
      marks(new int32_t[length > 0 ? length : 0]()),
      filtered(filteredRing),
      ringLength(length),
      rate(sampleRate),
      history(new float[kHistoryLength]()) {}

PitchMarkF0Estimator::~PitchMarkF0Estimator() = default;

// Without a parameter set the defaults stand; otherwise each control is the set's value at the
// given time, narrowed to float.
PitchMarkControls PitchMarkControls::At(const SynthesisParameterSet* parameters, double time) {
  PitchMarkControls c;
  if (parameters == nullptr) return c;
  const float t = static_cast<float>(time);
  c.minF0 = parameters->GetValue(12, t);
  c.fallbackF0 = parameters->GetValue(13, t);
  c.maxF0 = parameters->GetValue(14, t);
  c.enabled = parameters->GetValue(20, t);
  c.crossingGate = parameters->GetValue(23, t);
  c.crossingLimit = parameters->GetValue(24, t);
  c.levelGate = parameters->GetValue(25, t);
  c.balanceTest = parameters->GetValue(28, t);
  return c;
}

// Brings any position, negatives included, into [0, ringLength): with ringLength 1024, -3 gives
// 1021 and 1030 gives 6. Process reaches it only after checking that ringLength is at least 4.
int32_t PitchMarkF0Estimator::Wrap(int64_t position) const {
  return static_cast<int32_t>(((position % ringLength) + ringLength) % ringLength);
}

// Signed shortest step between two wrapped positions, positive when to lies ahead: on a ring of
// 1000, 990 to 10 gives -980 + 1000 = 20.
int32_t PitchMarkF0Estimator::RingDistance(int32_t from, int32_t to) const {
  int32_t d = to - from;
  const int32_t half = ringLength / 2;
  if (d > half) d -= ringLength;
  if (d < -half) d += ringLength;
  return d;
}

// Forgets the tracked periodicity: unit gains, no threshold or decay, empty periods and no last
// mark, so the next accepted peak starts a new period chain.
void PitchMarkF0Estimator::ResetPeriodState() {
  gain = 1.0f;
  heldGain = 1.0f;
  slope = 0.0;
  threshold = 0.0f;
  std::fill(period, period + kExtremaHistory, 0.0f);
  lastMarkPos = -1;
  consistentCount = 0;
  estimate = 0.0f;
}

// An extrema entry is three parallel fields: the ring position, half the filtered value there, and
// the swing, which is that half minus the previous entry's half (positive for a rise into a peak).
void PitchMarkF0Estimator::SetEntry(int k, int32_t position, double half, double swing) {
  histPos[k] = position;
  histHalf[k] = half;
  histSwing[k] = swing;
}

// Entries from .. from + count - 1 copied to to .. to + count - 1, as one move.
void PitchMarkF0Estimator::MoveEntries(int from, int to, int count) {
  // The snapshot makes overlapping moves correct in either direction. MoveEntries(1, 0, 29) drops
  // the oldest entry to free index 29; MoveEntries(0, 1, 29) drops the newest and leaves entry 0
  // duplicated.
  int32_t pos[kExtremaHistory];
  double half[kExtremaHistory], swing[kExtremaHistory];
  std::copy(histPos, histPos + kExtremaHistory, pos);
  std::copy(histHalf, histHalf + kExtremaHistory, half);
  std::copy(histSwing, histSwing + kExtremaHistory, swing);
  for (int k = 0; k < count; ++k) SetEntry(to + k, pos[from + k], half[from + k], swing[from + k]);
}

// Folds entries a and b, the troughs around a dropped peak, into entry a with the lower half and a
// swing against entry a - 1, so a must be at least 1. For example, positions 990 and 10 on a ring
// of 1000 meet at 0.
void PitchMarkF0Estimator::Merge(int a, int b) {
  const double m = std::min(histHalf[a], histHalf[b]);
  // The midpoint taken along the ring, so a pair on both sides of the ring end stays together.
  const int32_t middle = Wrap(static_cast<int64_t>(histPos[a]) + RingDistance(histPos[a], histPos[b]) / 2);
  SetEntry(a, middle, m, m - histHalf[a - 1]);
}

// Called for a peak at position c with filtered value v while scanning index i. The tests read odd
// indices from 29 down as troughs and even ones as peaks, so 28, 26, 24 and 22 are earlier peaks.
// At most one branch edits the history before the alternation check.
void PitchMarkF0Estimator::RecordPeak(int32_t c, double v, int32_t i) {
  // s is this peak's swing above the newest entry, and Y counts the samples since peak 28.
  const double s = v / 2 - histHalf[29];
  const double X = std::fabs(s);
  auto A = [&](int k) { return std::fabs(histSwing[k]); };
  const int32_t Y = Wrap(static_cast<int64_t>(i) - histPos[28]);
  const int32_t D24 = Wrap(static_cast<int64_t>(i) - histPos[24]);
  const int32_t D26 = Wrap(static_cast<int64_t>(i) - histPos[26]);
  const int32_t base = histPos[26] - histPos[22];
  // The alternation check after the edit compares the edited swings against these spans of the
  // history as it stood before this peak.
  const int32_t D25 = Wrap(static_cast<int64_t>(i) - histPos[25]);
  const int32_t B = Wrap(static_cast<int64_t>(histPos[25]) - histPos[21]);
  const int32_t T = Wrap(static_cast<int64_t>(histPos[29]) - histPos[27]);
  const float P = period[29];
  // gate holds while fewer than four consistent periods exist or while peak 28 lies closer than
  // 0.7 of the last period.
  const bool gate = consistentCount < 4 || Y < 0.7 * P;
  auto between = [](double lo, double x, double hi) { return lo < x && x < hi; };

  // A peak within 0.0014 s of peak 28 (about 62 samples at 44100 Hz) with a smaller swing is
  // discarded. The right shift also drops trough 29, making peak 28 the newest entry again.
  if (Y < 0.0014 * rate && X < 0.9 * A(28)) {
    MoveEntries(0, 1, 29);  // the trough between goes; the peak is not recorded
  } else if (between(0.006 * rate, D24, 0.02 * rate) && A(28) < 0.5 * X && A(26) < 0.5 * X && A(28) < 0.5 * A(24) &&
             A(26) < 0.5 * A(24) && A(27) < A(29) && A(25) < A(29)) {
    // Peaks 26 and 28 are small against both peak 24 and this peak, so they go along with troughs
    // 27 and 29. Troughs 25 to 29 collapse into one at trough 29's position with the lowest half,
    // the shift by three closes the gap, and this peak is appended.
    const double m = std::min({histHalf[25], histHalf[27], histHalf[29]});
    SetEntry(25, histPos[29], m, m - histHalf[24]);
    MoveEntries(0, 3, 26);
    SetEntry(29, c, v / 2, s);
  } else if ((A(28) < 0.9 * X && A(28) < 0.9 * A(26) && between(0.93 * A(26), X, 1.1 * A(26)) && A(24) < 0.9 * A(26) &&
              A(24) < 0.9 * A(22) && between(0.93 * A(22), A(26), 1.1 * A(22)) && between(0.7 * base, D26, 1.35 * base) &&
              gate) ||
             (A(28) < 0.8 * X && A(28) < 0.8 * A(26) && between(0.85 * A(26), X, 1.2 * A(26)) && A(24) < 0.8 * A(26) &&
              A(24) < 0.8 * A(22) && between(0.85 * A(22), A(26), 1.2 * A(22)) && between(0.7 * base, D26, 1.35 * base) &&
              gate)) {
    // Peak 24 is small between like-sized peaks 22 and 26, and this peak repeats peak 26's swing
    // at about the 22-to-26 spacing. Trough 25 folds into 23 and peak 24 leaves; the lower part
    // shifts up one and the upper part down one, freeing 29 for this peak.
    Merge(23, 25);
    int32_t pos[kExtremaHistory];
    double half[kExtremaHistory], swing[kExtremaHistory];
    std::copy(histPos, histPos + kExtremaHistory, pos);
    std::copy(histHalf, histHalf + kExtremaHistory, half);
    std::copy(histSwing, histSwing + kExtremaHistory, swing);
    for (int k = 0; k <= 23; ++k) SetEntry(k + 1, pos[k], half[k], swing[k]);
    for (int k = 26; k <= 29; ++k) SetEntry(k - 1, pos[k], half[k], swing[k]);
    SetEntry(29, c, v / 2, v / 2 - histHalf[28]);
  } else if (A(28) < 0.6 * X && A(28) < 0.6 * A(26) && between(0.8 * A(26), X, 1.3 * A(26)) && gate) {
    Merge(27, 29);
    MoveEntries(0, 1, 29);
    SetEntry(29, c, v / 2, v / 2 - histHalf[28]);
  } else if (X < 0.25 * A(28) && gate) {
    MoveEntries(0, 1, 29);
  } else {
    MoveEntries(1, 0, 29);
    SetEntry(29, c, v / 2, s);
  }

  // Alternation: two small peaks between three regular ones go.
  if (A(27) < 0.8 * A(29) && A(27) < 0.8 * A(25) && between(0.85 * A(25), A(29), 1.2 * A(25)) &&
      A(23) < 0.8 * A(25) && A(23) < 0.8 * A(21) && between(0.85 * A(21), A(25), 1.2 * A(21)) &&
      between(0.7 * B, D25, 1.35 * B) && (consistentCount < 4 || T < 0.7 * P)) {
    // Each Merge folds a small peak's two troughs into the earlier trough, and the shift by two
    // closes the gap. Entries 25 to 29 are untouched by the first shift, so the second pair keeps
    // its indices.
    Merge(22, 24);
    MoveEntries(0, 2, 23);
    Merge(26, 28);
    MoveEntries(0, 2, 27);
  }
}

// Detects a strict local maximum at i. A rise into an equal neighbour starts a plateau, and
// nothing is recorded while it lasts. A fall after the plateau records the peak at prev with value
// x[i]; a rise ends the plateau without a peak.
void PitchMarkF0Estimator::PeakTest(int32_t i, int32_t prev, int32_t next) {
  const double* x = filtered;
  if (peakPlateau != 0) {
    if (x[next] < x[i]) {
      peakPlateau = 0;
      RecordPeak(prev, x[i], i);
      return;
    }
    if (x[next] > x[i]) {
      peakPlateau = 0;
    } else {
      return;
    }
  }
  if (x[i] > x[prev] && x[i] > x[next]) {
    RecordPeak(i, x[i], i);
  } else if (x[i] > x[prev] && x[i] == x[next]) {
    peakPlateau = 1;
  }
}

// Mirrors PeakTest for minima, but a trough is appended directly with the value at i, and the
// history is not edited afterwards.
void PitchMarkF0Estimator::TroughTest(int32_t i, int32_t prev, int32_t next) {
  const double* x = filtered;
  int32_t at = -1;
  if (troughPlateau != 0) {
    if (x[next] > x[i]) {
      troughPlateau = 0;
      at = prev;
    } else if (x[next] < x[i]) {
      troughPlateau = 0;
    } else {
      return;
    }
  }
  if (at < 0) {
    if (x[i] < x[prev] && x[i] < x[next]) {
      at = i;
    } else if (x[i] < x[prev] && x[i] == x[next]) {
      troughPlateau = 1;
    }
  }
  // For a trough after a peak the swing is negative, so PickPeriods never takes it as a mark.
  if (at >= 0) {
    const double s = x[i] / 2 - histHalf[29];
    MoveEntries(1, 0, 29);
    SetEntry(29, at, x[i] / 2, s);
  }
}

// Derives a gain for entry k from the peaks within 5 ms of it (220 samples at 44100 Hz). The
// search steps backward and forward once each per pass and stops after four positive swings, 30
// passes, or when both directions end.
float PitchMarkF0Estimator::SearchGain(int k) {
  const int32_t w = static_cast<int32_t>(0.005 * rate);
  double G = 1.0;
  int m = 0;
  int back = k, forward = k;
  bool backOpen = true, forwardOpen = true;
  // G starts at 1 and only takes a swing more than 1.3 times itself, so swings of 100 then 120
  // keep 100. Entry k is visited by both directions.
  for (int pass = 0; pass < 30 && m < 4 && (backOpen || forwardOpen); ++pass) {
    if (backOpen) {
      if (back < 0 || RingDistance(histPos[back], histPos[k]) > w) {
        backOpen = false;
      } else {
        if (histSwing[back] > 0) {
          ++m;
          if (histSwing[back] > 1.3 * G) G = histSwing[back];
        }
        --back;
      }
    }
    if (forwardOpen) {
      if (forward > 29 || RingDistance(histPos[k], histPos[forward]) > w) {
        forwardOpen = false;
      } else {
        if (histSwing[forward] > 0) {
          ++m;
          if (histSwing[forward] > 1.3 * G) G = histSwing[forward];
        }
        ++forward;
      }
    }
  }
  // The gain is 30000 / G capped at 400 and kept as heldGain: G = 150 gives 200, G = 50 gives 400,
  // and G of 30000 or more gives 1.
  heldGain = G < 30000.0 ? static_cast<float>(std::min(30000.0 / G, 400.0)) : 1.0f;
  return heldGain;
}

// Advances the read position and examines the extrema lying between the old and new read
// positions, turning qualifying peaks into pitch marks.
void PitchMarkF0Estimator::PickPeriods(FrameSlot& slot, int32_t advance, const PitchMarkControls& controls) {
  const int32_t oldRead = readPos;
  const int32_t newRead = Wrap(static_cast<int64_t>(oldRead) + advance);
  readPos = newRead;
  int first = -1, last = -1;
  int32_t dFirst = 0;
  for (int k = 0; k < kExtremaHistory; ++k) {
    // first is the lowest-index peak at or after the old read position. last is two entries before
    // the first peak at or after the new one, and the loop stops at any entry past the new read
    // position.
    if (histSwing[k] > 0 && RingDistance(histPos[k], oldRead) <= 0) {
      first = k;
      dFirst = RingDistance(histPos[k], oldRead);
      break;
    }
  }
  for (int k = 0; k < kExtremaHistory; ++k) {
    if (histSwing[k] > 0 && RingDistance(histPos[k], newRead) <= 0) {
      last = k - 2;
      break;
    }
  }
  // slope is zero or negative, so the threshold decays over the samples from the old read position
  // to the first peak.
  if (first >= 0 && dFirst < 0) threshold += static_cast<float>(slope / rate * std::abs(dFirst));
  const int end = std::max(first, last);
  if (first != -1) {
    for (int k = first; k <= end; ++k) {
      gain = 1.0f;
      if (RingDistance(histPos[k], newRead) < 0) break;
      const int32_t p = static_cast<int32_t>(period[29]), q = static_cast<int32_t>(period[28]);
      // Predicting the next mark needs two recorded periods within 0.8 to 1.3 of each other;
      // without them, the gain comes from the nearby peaks.
      if (lastMarkPos == -1 || p < 1 || q < 1 || q <= 0.8 * p || q >= 1.3 * p) {
        gain = SearchGain(k);
      } else {
        const int32_t expected = Wrap(static_cast<int64_t>((p + q) * 0.5 + lastMarkPos));
        const int32_t off = RingDistance(histPos[k], expected);
        // Within 1.5 ms of the expected mark (66 samples at 44100 Hz), the gain follows the newest
        // positive swing from 29 down to k: 45000 / E capped at 800, kept for later peaks. A peak
        // later than that searches anew, while an earlier one reuses heldGain.
        if (std::abs(off) < 0.0015 * rate) {
          double E = 0.0;
          for (int j = 29; j >= k; --j) {
            if (histSwing[j] > 0) {
              E = histSwing[j];
              break;
            }
          }
          if (E > 1.0) heldGain = static_cast<float>(std::min(45000.0 / E, 800.0));
          gain = heldGain;
        } else if (off < 1) {
          gain = SearchGain(k);
        } else {
          gain = heldGain;
        }
      }
      const double swing = histSwing[k];
      // Troughs and other non-positive swings have whole equal to 0 and never become marks.
      const double whole = swing > 0 ? std::trunc(swing) : 0.0;
      if (whole > 0) {
        const float strength = static_cast<float>(std::min(gain * whole, 30000.0));
        bool accepted = false;
        // Until four consistent periods exist, any peak stronger than the threshold is a mark. The
        // threshold jumps to its strength, and slope brings it back to zero over decayTime times
        // rate samples. The recorded period is the peak's distance from the last mark, or 0 for
        // the first mark.
        if (consistentCount < 4) {
          if (strength > threshold) {
            threshold = strength;
            slope = -strength / decayTime;
            std::copy(period + 1, period + kExtremaHistory, period);
            period[29] = lastMarkPos == -1 ? 0.0f : static_cast<float>(Wrap(static_cast<int64_t>(histPos[k]) - lastMarkPos));
            lastMarkPos = histPos[k];
            accepted = true;
          }
        } else {
          // Once consistent, strength no longer matters: the first peak at or past lastMarkPos
          // plus the mean of the last two periods is taken. The peak two entries earlier is taken
          // instead when it lies closer to that point and within half the spacing.
          const int32_t spacing = static_cast<int32_t>((period[29] + period[28]) * 0.5f);
          const int32_t half = static_cast<int32_t>(spacing * 0.5);
          const int32_t expected = Wrap(static_cast<int64_t>(lastMarkPos) + spacing);
          threshold += static_cast<float>(slope / rate);
          const int32_t off = RingDistance(histPos[k], expected);
          if (off < 1) {
            int a = k;
            if (k >= 2) {
              const int32_t earlier = std::abs(RingDistance(histPos[k - 2], expected));
              if (earlier < std::abs(off) && earlier < half) a = k - 2;
            }
            // The threshold restarts at 30000; when the earlier peak is taken, it has already
            // decayed over the distance to peak k.
            threshold = 30000.0f;
            slope = -30000.0 / decayTime;
            if (a != k) threshold = static_cast<float>(30000.0 + slope / rate * RingDistance(histPos[a], histPos[k]));
            std::copy(period + 1, period + kExtremaHistory, period);
            const float measured = static_cast<float>(Wrap(static_cast<int64_t>(histPos[a]) - lastMarkPos));
            const float ratio = period[28] != 0.0f ? measured / period[28] : 0.0f;
            // The new period blends the previous one with the measured spacing. It takes 0.6 of
            // the measured value while there are fewer than 11 consistent periods or deviation is
            // at least 0.1, and 0.1 of it for a ratio outside 0.75 to 1.3; otherwise it takes half
            // of each. A previous period of 100 and a measured 140, once settled, give 104.
            if (consistentCount < 11 || deviation >= 0.1f) {
              period[29] = 0.4f * period[28] + 0.6f * measured;
            } else if (ratio < 0.75f || ratio > 1.3f) {
              period[29] = 0.9f * period[28] + 0.1f * measured;
            } else {
              period[29] = 0.5f * period[28] + 0.5f * measured;
            }
            lastMarkPos = histPos[a];
            accepted = true;
          }
        }
        threshold = std::max(threshold, 0.0f);
        if (accepted) {
          // The chain stays consistent while successive periods lie within 0.9 to 1.2 of each
          // other, widening to 0.7 to 1.4 from four on. A zero period resets it.
          const int32_t np = static_cast<int32_t>(period[29]), nq = static_cast<int32_t>(period[28]);
          if (np < 1 || nq < 1) {
            consistentCount = 0;
          } else if (consistentCount < 4) {
            consistentCount = (0.9 * np < nq && nq < 1.2 * np) ? consistentCount + 1 : 0;
          } else {
            consistentCount = (0.7 * np < nq && nq < 1.4 * np) ? consistentCount + 1 : 0;
          }
          // For example, 44100 / 200 = 220.5 Hz.
          if (lastMarkPos != -1 && np > 0) estimate = static_cast<float>(rate) / np;
        }
      }
      // Between entries, and after the last one up to the new read position, the threshold keeps
      // decaying by the samples passed.
      if (k < end) threshold += static_cast<float>(slope / rate * RingDistance(histPos[k], histPos[k + 1]));
    }
    const int32_t d = RingDistance(histPos[std::max(end, 0)], newRead);
    if (d > 0) threshold += static_cast<float>(slope / rate * d);
  }
  // A failed voicing check discards the whole period chain after this frame's marks are taken.
  if (!VoicingKeeps(slot, controls)) ResetPeriodState();
}

// Words of a missing frame or feature block read as 0. Word 10 above 3, or deviation above 0.2,
// resets consistency without rejecting voicing.
bool PitchMarkF0Estimator::VoicingKeeps(const FrameSlot& slot, const PitchMarkControls& controls) {
  const NPW::CSMSFrame* frame = slot.frame.get();
  auto word = [&](int w) { return frame != nullptr && frame->featureBlock ? frame->featureBlock->Word(w) : 0.0f; };
  if (word(10) > 3.0f || deviation > 0.2f) consistentCount = 0;
  // Rejected when disabled, or when the slot has no peak table or no peaks.
  if (controls.enabled == 0.0f || slot.peaks.count <= 0 || !slot.peaks.table) return false;
  // Rejected when word 1 exceeds 1.5 times crossingGate, when word 1 is above a set crossingLimit
  // while word 3 is below a set levelGate, or when word 3 is below levelGate / 2.5.
  if (controls.crossingGate > 0.0f) {
    if (word(1) > 1.5f * controls.crossingGate ||
        (controls.crossingLimit > 0.0f && controls.levelGate > 0.0f && controls.crossingLimit < word(1) &&
         controls.levelGate > word(3)) ||
        (controls.levelGate > 0.0f && word(3) < controls.levelGate / 2.5f))
      return false;
  }
  if (controls.balanceTest == 0.0f) return true;
  if (word(7) > 0.5f) return false;
  // Compares the mean peak amplitude at or below 1000 Hz with that at or above 5000 Hz; peaks in
  // between are ignored.
  double lowSum = 0.0, highSum = 0.0;
  int lowCount = 0, highCount = 0;
  const int count = std::min(slot.peaks.count, NPW::kMaxSpectralPeaks);
  for (int i = 0; i < count; ++i) {
    const float db = slot.peaks.table[i].magnitude;
    const double amplitude = db <= -FLT_MAX ? 0.0 : std::exp(db * 0.1151292546497) * 32768.0;
    if (slot.peaks.table[i].frequency <= 1000.0f) {
      lowSum += amplitude;
      ++lowCount;
    } else if (slot.peaks.table[i].frequency >= 5000.0f) {
      highSum += amplitude;
      ++highCount;
    }
  }
  // Without peaks in both bands, the balance test passes.
  if (lowCount == 0 || highCount == 0) return true;
  const double low = lowSum / lowCount, high = highSum / highCount;
  const double ratio = high / low;
  // A low-band mean of 100 or more keeps voicing when the high band is at most 0.17 of it, or
  // while a mean F0 with deviation of at most 0.3 exists. A weaker low band needs a mean over 30,
  // more than five consistent periods and a steadier mean F0.
  if (low >= 100.0) return ratio <= 0.17 || (meanF0 > 0.0f && deviation <= 0.3f);
  return low > 30.0 && consistentCount > 5 && meanF0 > 0.0f && deviation < 0.1f;
}

int PitchMarkF0Estimator::Process(FrameSlot* slotList, float* outF0, double frameTime, int32_t writePos,
                                  double writeTime) {
  return Process(slotList, outF0, frameTime, writePos, writeTime, PitchMarkControls::At(parameters, frameTime));
}

// One frame step: scan the new samples, place marks, then publish the estimate. Every path returns
// 0.
int PitchMarkF0Estimator::Process(FrameSlot* slotList, float* outF0, double frameTime, int32_t writePos,
                                  double writeTime, const PitchMarkControls& controls) {
  slots = slotList;
  time = frameTime;
  minF0 = controls.minF0;
  maxF0 = controls.maxF0;
  // Without a filtered ring, slots or a ring of at least 4 samples, only the fallback F0 is
  // reported.
  if (filtered == nullptr || ringLength < 4 || slotList == nullptr) {
    if (outF0 != nullptr) *outF0 = controls.fallbackF0;
    return 0;
  }
  writePos = Wrap(writePos);
  // Each new sample is tested one step behind, once its successor exists: scanPos 100 and writePos
  // 104 test 99 to 102, and 103 waits for the next call.
  const int32_t n = Wrap(static_cast<int64_t>(writePos) - scanPos);
  for (int32_t step = 0; step < n; ++step) {
    const int32_t i = Wrap(static_cast<int64_t>(scanPos) - 1 + step);
    const int32_t prev = Wrap(static_cast<int64_t>(i) - 1), next = Wrap(static_cast<int64_t>(i) + 1);
    PeakTest(i, prev, next);
    TroughTest(i, prev, next);
  }
  scanPos = writePos;

  // The read target is the frame time's ring position plus 128 samples: 10 ms of lag at 44100 Hz
  // with writePos 1000 gives 687. A non-finite lag falls back to writePos, and advance is taken
  // forward modulo the ring.
  const double lag = (writeTime - frameTime) * rate;
  const double target = std::isfinite(lag) ? writePos - lag + 128.0 : writePos;
  const int64_t r = static_cast<int64_t>(std::round(std::clamp(target, -1e15, 1e15)));
  const int32_t advance = Wrap(static_cast<int64_t>(Wrap(r)) - readPos);
  FrameSlot& slot = slotList[stageSlot];
  PickPeriods(slot, advance, controls);

  // The estimate is capped at maxF0, and a positive one is raised to minF0; an estimate of 0 stays
  // 0.
  if (estimate > maxF0) estimate = maxF0;
  if (estimate > 0.0f && estimate < minF0) estimate = minF0;
  if (slot.frame) {
    slot.frame->mask |= NPW::FrameBits::Pitch;
    slot.frame->pitch = estimate > 0.0f ? estimate : 0.0f;
  }
  lastF0 = estimate;

  // meanF0 and deviation come from history entries 4 to 8 before this estimate is appended, so
  // they feed the next call's voicing check and period blending. Zero entries are skipped, and if
  // all are zero, both values stay unchanged.
  float sum = 0.0f;
  int count = 0;
  for (int k = 8; k >= 4; --k) {
    if (history[k] > 0.0f) {
      sum += history[k];
      ++count;
    }
  }
  if (count > 0) {
    meanF0 = sum / count;
    float spread = 0.0f;
    for (int k = 8; k >= 4; --k)
      if (history[k] > 0.0f) spread += std::fabs(history[k] - meanF0);
    // Mean absolute deviation relative to the mean: 200, 210, 190, 0 and 200 give a mean of 200
    // over four entries, a spread of 20 and a deviation of 0.025.
    deviation = spread / count / meanF0;
  }
  std::copy(history.get() + 1, history.get() + kHistoryLength, history.get());
  history[kHistoryLength - 1] = estimate;
  // A reported 0 becomes the fallback F0, while the frame's pitch keeps 0.
  if (outF0 != nullptr) *outF0 = lastF0 > 0.0f ? lastF0 : controls.fallbackF0;
  return 0;
}
