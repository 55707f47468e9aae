/*
 * Tracks the fundamental frequency frame by frame from each slot's spectral peaks. Process hands
 * the slot at the pipeline delay to Search, which picks "items" (peaks standing above a falling
 * line) and gathers candidate f0s. Search scores candidates with a two-way harmonic mismatch
 * (MismatchError), refines them on fine grids, keeps the three best and then applies voicing
 * tests. PostProcess smooths the newest six records of the history ring, and WriteFramePitches
 * writes final and provisional pitches back into slot frames. The voiced run and trend update
 * after each frame and predict the next one. Once a voiced stretch reaches the hold count,
 * BeginSnapshot switches analysis to a separate snapshot ring with narrowed f0 limits, and
 * EndSnapshot later copies results back and restores the saved state.
 */
#include "npw/analysis/candidate_f0_tracker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame_layout.h"

namespace {

// A missing frame or feature block reads as 0, so the voicing tests treat absent features as zero.
float Word(const NPW::CSMSFrame* frame, int word) {
  return frame != nullptr && frame->featureBlock ? frame->featureBlock->Word(word) : 0.0f;
}

// Creates the block on demand and always sets the FeatureBlock bit, so any word written through it
// is flagged in the mask.
NPW::FeatureBlockRecord& EnsureFeatureBlock(NPW::CSMSFrame& frame) {
  if (!frame.featureBlock) frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame.mask |= NPW::FrameBits::FeatureBlock;
  return *frame.featureBlock;
}

// Cents of a pitch in Hz; no pitch for 0 or below.
float Cents(float hz) { return NPW::HzToCents(hz); }

// Strict bounds relative to the reference: a value of 1.95 against a reference of 1 with bounds
// 1.9 and 2.12 is within.
bool Within(float value, float reference, float low, float high) {
  return value > low * reference && value < high * reference;
}

// Shifts the ring by one: element 0 is dropped, the rest move down, and the last becomes a default
// record for the next Search, which writes records[count - 1]. An empty vector is left alone.
void DropOldest(std::vector<TrackerRecord>& records) {
  if (records.empty()) return;
  std::rotate(records.begin(), records.begin() + 1, records.end());
  records.back() = TrackerRecord{};
}

}  // namespace

// Rounds to the nearest multiple of step, at least one step. With a step of 100, a value of 310
// gives k = 3, so 300; a value of 20 gives k = 0, raised to 1, so 100.
float RoundToHarmonic(float value, float step) {
  int k = static_cast<int>(value / step + 0.5f);
  if (k < 1) k = 1;
  return k * step;
}

// With no parameter set, the defaults are returned; every value here is read at time zero.
TrackerSettings TrackerSettings::From(const SynthesisParameterSet* parameters) {
  TrackerSettings s;
  if (parameters == nullptr) return s;
  // The hold count sizes the analysis' slot pipeline and its ring: a count from a settings file is
  // held to kMaxHoldFrames (NaN and counts below 1 hold nothing).
  const float hold = parameters->GetValue(96, 0.0f);
  s.holdFrames = hold >= 1.0f ? static_cast<int>(std::min(hold, static_cast<float>(kMaxHoldFrames))) : 0;
  // Holding stays off whenever no hold frames survive the limit above.
  s.holdEnabled = s.holdFrames < 1 ? 0 : static_cast<int>(parameters->GetValue(95, 0.0f));
  s.snapshotLowFactor = parameters->GetValue(97, 0.0f);
  s.snapshotHighFactor = parameters->GetValue(98, 0.0f);
  s.extendedPost = parameters->GetValue(125, 0.0f) != 0.0f || parameters->GetValue(52, 0.0f) != 0.0f ? 1 : 0;
  s.whitenLevels = parameters->GetValue(127, 0.0f) != 0.0f ? 1 : 0;
  s.minF0 = parameters->GetValue(12, 0.0f);
  s.defaultF0 = parameters->GetValue(13, 0.0f);
  s.maxF0 = parameters->GetValue(14, 0.0f);
  s.levelRiseLimit = parameters->GetValue(26, 0.0f);
  s.levelBumpLimit = parameters->GetValue(27, 0.0f);
  return s;
}

// Unlike the settings, these controls are sampled at the frame's time, so they can change from
// frame to frame; a null set gives the defaults.
TrackerControls TrackerControls::At(const SynthesisParameterSet* parameters, double time) {
  TrackerControls c;
  if (parameters == nullptr) return c;
  const float t = static_cast<float>(time);
  c.fallbackF0 = parameters->GetValue(13, t);
  c.errorLimit = parameters->GetValue(15, t);
  c.enabled = parameters->GetValue(20, t);
  c.loudestLimit = parameters->GetValue(22, t);
  c.crossingGate = parameters->GetValue(23, t);
  c.crossingLimit = parameters->GetValue(24, t);
  c.levelGate = parameters->GetValue(25, t);
  c.balanceTest = parameters->GetValue(28, t);
  return c;
}

// Only this constructor stores the parameter set that the three-argument Process samples its
// controls from.
CandidateF0Tracker::CandidateF0Tracker(const SynthesisParameterSet* parameterSet, float rate)
    : CandidateF0Tracker(TrackerSettings::From(parameterSet), rate) {
  parameters = parameterSet;
}

CandidateF0Tracker::CandidateF0Tracker(const TrackerSettings& settings, float rate)
    : item(kMaxItems), itemOrder(kMaxItems), lowOrder(kMaxItems), settings_(settings),
      peakLevel_(NPW::kMaxSpectralPeaks) {
  nyquist = rate * 0.5f;
  lag.SetNyquist(nyquist);
  holdFrames = settings.holdFrames;
  holdEnabled = holdFrames < 1 ? 0 : settings.holdEnabled;
  extendedPost = settings.extendedPost;
  // The lookahead is 5 with extended post-processing, else 1, and the delay adds the hold frames
  // when holding is on. For example, with extended post and 3 hold frames, slots[8] is searched
  // while slots[3] and slots[4] receive the pitches.
  lookahead = extendedPost ? 5 : 1;
  delay = holdEnabled ? lookahead + holdFrames : lookahead;
  // Post-processing reads six records; a negative hold count must not shrink the history below that.
  historyLength = std::max(holdFrames, 0) + 10;
  // The snapshot ring later takes the same length: 3 hold frames give 13 records.
  history.assign(historyLength, TrackerRecord{});
  minF0 = settings.minF0;
  maxF0 = settings.maxF0;
  defaultF0 = settings.defaultF0;
}

// Frees the snapshot's storage and the whitening helper's; the history and item buffers keep
// theirs.
void CandidateF0Tracker::Release() {
  snapshot.clear();
  snapshot.shrink_to_fit();
  lag.Release();
}

int CandidateF0Tracker::Process(FrameSlot* slotList, float* out, double frameTime) {
  return Process(slotList, out, frameTime, TrackerControls::At(parameters, frameTime));
}

void CandidateF0Tracker::WriteFramePitches(FrameSlot& a, const TrackerRecord& final, FrameSlot& b,
                                           const TrackerRecord& provisional) {
  if (a.HoldsFrame()) {
    a.frame->mask |= NPW::FrameBits::Pitch;
    a.frame->pitch = final.pitch;
    EnsureFeatureBlock(*a.frame).Word(9) = final.error;
  }
  if (b.HoldsFrame()) {
    b.frame->mask |= NPW::FrameBits::Pitch;
    b.frame->pitch = provisional.best[0].frequency;
    EnsureFeatureBlock(*b.frame).Word(9) = provisional.best[0].error;
  }
}

// A null out is redirected to a local so the writes below stay harmless; null slots return before
// any state changes. Every path returns 0.
int CandidateF0Tracker::Process(FrameSlot* slotList, float* out, double frameTime, const TrackerControls& controls) {
  slots = slotList;
  time = frameTime;
  float ignored = 0.0f;
  if (out == nullptr) out = &ignored;
  if (slots == nullptr) return 0;

  // Inside a snapshot the f0 limits are narrowed around the trend (a trend of 200 with factors 0.8
  // and 1.25 gives 160 to 250 Hz). Here slots[lookahead] is searched and the pitches go to
  // slots[0] and slots[1], instead of the delay-based slots.
  if (snapshotActive) {
    const int n = snapshotLength;
    minF0 = trendF0 * settings_.snapshotLowFactor;
    maxF0 = trendF0 * settings_.snapshotHighFactor;
    // The prediction is the trend when positive, else the previous record's pitch when positive,
    // else defaultF0.
    const float prediction = trendF0 > 0.0f ? trendF0 : snapshot[n - 2].pitch > 0.0f ? snapshot[n - 2].pitch : defaultF0;
    Search(snapshot.data(), n, slots[lookahead], prediction, controls);
    PostProcess(snapshot.data(), n);
    WriteFramePitches(slots[0], snapshot[n - lookahead - 1], slots[1], snapshot[n - lookahead]);
    double sum = 0.0;
    int positive = 0;
    // Re-estimates the trend from the five records n - 2 down to n - 6, voiced ones only. Pitches
    // 200, 210, 0, 190 and 200 give a mean of 200 and a relative deviation of 20 / 4 / 200 =
    // 0.025.
    for (int i = n - 2; i >= n - 6; --i) {
      if (snapshot[i].pitch > 0.0f) {
        sum += snapshot[i].pitch;
        ++positive;
      }
    }
    if (positive > 0) {
      const double mean = sum / positive;
      double deviation = 0.0;
      for (int i = n - 2; i >= n - 6; --i)
        if (snapshot[i].pitch > 0.0f) deviation += std::fabs(snapshot[i].pitch - mean);
      trendF0 = static_cast<float>(mean);
      trendDeviation = static_cast<float>(deviation / positive / mean);
    }
    *out = fallbackF0;
    DropOldest(snapshot);
    return 0;
  }

  const int n = historyLength;
  // With tracking disabled there is no search: the newest record takes the fallback control value,
  // which is also kept for snapshot output.
  if (controls.enabled != 0.0f) {
    const float prediction = trendF0 > 0.0f ? trendF0 : history[n - 2].pitch > 0.0f ? history[n - 2].pitch : defaultF0;
    Search(history.data(), n, slots[delay], prediction, controls);
    PostProcess(history.data(), n);
  } else {
    history[n - 1].pitch = controls.fallbackF0;
    fallbackF0 = controls.fallbackF0;
  }
  // The record lookahead + 1 back becomes the final pitch of slot delay - lookahead, and the next
  // record's best candidate becomes the provisional pitch of the following slot. With lookahead 1
  // and delay 1, slot 0 gets record n - 2 and slot 1 gets record n - 1.
  WriteFramePitches(slots[delay - lookahead], history[n - lookahead - 1], slots[delay - lookahead + 1],
                    history[n - lookahead]);

  // The voiced run and the trend that predicts the next frame.
  const float s = history[n - lookahead - 1].pitch;
  bool trendDone = false;
  // voicedRun counts voiced frames upward and unvoiced frames downward. A voiced frame after an
  // unvoiced one restarts at 1. The first unvoiced frame after a voiced one resets it to 0 and
  // clears the trend, and later unvoiced frames give -1, -2 and so on.
  if (s > 0.0f) {
    voicedRun = voicedRun < 0 ? 1 : voicedRun + 1;
  } else if (voicedRun > 0) {
    voicedRun = 0;
    trendF0 = 0.0f;
    trendDeviation = 0.0f;
    trendDone = true;
  } else {
    --voicedRun;
  }
  // The trend exists only after four voiced frames. It is a 0.3/0.3/0.4 weighted mean of the three
  // newest pitches. When those three move steadily, it becomes a linear extrapolation instead:
  // 200, 205 and 210 give 210 + (5 + 5) * 0.5 = 215.
  if (!trendDone) {
    trendF0 = 0.0f;
    if (voicedRun < 4) {
      trendDeviation = 0.0f;
    } else {
      const float h1 = history[n - 1].pitch, h2 = history[n - 2].pitch, h3 = history[n - 3].pitch;
      const float h5 = history[n - 5].pitch;
      trendF0 = 0.3f * h3 + 0.3f * h2 + 0.4f * h1;
      trendDeviation = trendF0 != 0.0f
                           ? (std::fabs(h1 - trendF0) + std::fabs(h2 - trendF0) + std::fabs(h3 - trendF0)) / 3.0f / trendF0
                           : 0.0f;
      // A change of over 6 % across five records caps the run at 4.
      if (h1 != 0.0f && std::fabs(h5 - h1) / h1 > 0.06f) voicedRun = std::min(voicedRun, 4);
      if ((h1 - h2) * (h2 - h3) > 0.0f) trendF0 = h1 + ((h1 - h2) + (h2 - h3)) * 0.5f;
    }
  }

  // Hold counting: frames since the voiced run began, unvoiced frames inside it included.
  if (s > 0.0f) {
    lastVoicedF0 = s;
    // voicedFrames starts at 1 on a voiced frame and keeps counting through unvoiced frames. It
    // resets once the third unvoiced frame in a row drives voicedRun below -1, and the snapshot
    // begins exactly when it reaches the hold count.
    voicedFrames = voicedFrames < 0 ? 1 : voicedFrames + 1;
  } else if (voicedFrames > 0) {
    ++voicedFrames;
  }
  if (voicedRun < -1) voicedFrames = 0;
  if (holdEnabled && voicedFrames == holdFrames) BeginSnapshot();

  // The ring shifts only after the pitches are written, so the next Search fills a fresh last
  // record.
  DropOldest(history);
  const FrameSlot& a = slots[delay - lookahead];
  *out = a.HoldsFrame() ? a.frame->pitch : 0.0f;
  return 0;
}

// Fills the snapshot with copies of the newest history record and saves the trend, deviation and
// fallback. With no trend, it uses the last voiced f0 with a deviation of 0.1, so the narrowed
// limits have a base. The voiced run to restore is set to holdFrames rather than the current
// value.
void CandidateF0Tracker::BeginSnapshot() {
  snapshotLength = historyLength;
  snapshot.assign(snapshotLength, history[historyLength - 1]);
  snapshotActive = 1;
  savedTrendF0 = trendF0;
  savedTrendDeviation = trendDeviation;
  if (trendF0 <= 0.0f) {
    trendF0 = lastVoicedF0;
    trendDeviation = 0.1f;
  }
  savedFallbackF0 = fallbackF0;
  savedVoicedRun = holdFrames;
  DropOldest(snapshot);
}

// Does nothing outside a snapshot. Otherwise history[len - 1 - i] takes snapshot[len + i -
// holdFrames - 2] for i from 1 to holdFrames; with 3 hold frames and length 13, history 11, 10 and
// 9 take snapshot 9, 10 and 11. Out-of-range indices are skipped, and the saved state is then
// restored.
void CandidateF0Tracker::EndSnapshot() {
  if (!snapshotActive) return;
  snapshotActive = 0;
  for (int i = 1; i <= holdFrames; ++i) {
    const int to = historyLength - i - 1, from = snapshotLength + i - holdFrames - 2;
    if (to >= 0 && from >= 0 && from < snapshotLength) history[to] = snapshot[from];
  }
  snapshot.clear();
  snapshotLength = 0;
  trendF0 = savedTrendF0;
  trendDeviation = savedTrendDeviation;
  fallbackF0 = savedFallbackF0;
  voicedRun = savedVoicedRun;
  savedTrendF0 = savedTrendDeviation = savedFallbackF0 = 0.0f;
  savedVoicedRun = 0;
}

int CandidateF0Tracker::CheckCandidate(float f) const {
  // The range test rejects NaN as well. With at most one item, or with both level limits off, no
  // level test is made.
  if (!(f >= minF0) || !(f <= maxF0)) return 0;
  if (itemCount <= 1 || (settings_.levelRiseLimit <= 0.0f && settings_.levelBumpLimit <= 0.0f)) return 1;
  int v[10] = {};
  const int used = std::min(itemCount, 10);
  int cursor = 0;
  // Maps each of the first ten harmonics of f to the nearest item by moving a cursor forward while
  // the next item is closer.
  for (int i = 0; i < used; ++i) {
    const float h = (i + 1) * f;
    while (cursor + 1 < itemCount && std::fabs(item[cursor + 1].frequency - h) < std::fabs(item[cursor].frequency - h))
      ++cursor;
    v[i] = cursor;
  }
  // More than six items guarantee that v[0] to v[6] are filled, the highest index the level
  // differences below read.
  if (itemCount <= 6) return 1;
  auto l1 = [&](int i) { return item[v[i + 1]].level - item[v[i]].level; };
  auto l2 = [&](int i) { return item[v[i + 2]].level - item[v[i + 1]].level; };
  const float bump = settings_.levelBumpLimit, rise = settings_.levelRiseLimit;
  // Rejects f when any harmonic triple shows a rise and then a fall, each larger than the bump
  // limit.
  if (bump > 0.0f) {
    for (int i = 0; i <= 4; ++i)
      if (l1(i) > 0.0f && l2(i) < 0.0f && bump < l1(i) && bump < -l2(i)) return 0;
  }
  if (rise <= 0.0f) return 1;
  float sum = 0.0f;
  // The rise test needs harmonics 0, 2 and 4 all to start a rise-then-fall, else f is accepted.
  // Rises of 8 and falls of 4 at each give 36 / 6 = 6, which is rejected against a limit of 5.
  for (int i = 0; i <= 4; i += 2) {
    if (l1(i) <= 0.0f || l2(i) >= 0.0f) return 1;
    sum += l1(i) - l2(i);
  }
  return sum / 6.0f > rise ? 0 : 1;
}

// Stores while room remains and makes no range or level check itself. It returns 1 once more than
// 38 are stored, which tryAdd takes as full.
int CandidateF0Tracker::AddCandidate(float f) {
  if (candidateCount < kMaxCandidates) candidate[candidateCount++] = TrackerCandidate{f, 0.0f};
  return candidateCount > 38 ? 1 : 0;
}

// itemOrder lists item indices from loudest down. When the loudest item is not among the first
// three, lowOrder also ranks the items below it, which MismatchError reads only under the same
// condition.
void CandidateF0Tracker::OrderItems() {
  // Descending level, the lower index first among equal levels (item levels are finite: the item
  // rules admit no NaN or infinite level), without the temporary buffer a stable sort would take.
  const auto louder = [&](int a, int b) { return item[a].level > item[b].level || (item[a].level == item[b].level && a < b); };
  std::iota(itemOrder.begin(), itemOrder.begin() + itemCount, 0);
  std::sort(itemOrder.begin(), itemOrder.begin() + itemCount, louder);
  if (itemCount > 0 && itemOrder[0] > 2) {
    const int low = itemOrder[0];
    std::iota(lowOrder.begin(), lowOrder.begin() + low, 0);
    std::sort(lowOrder.begin(), lowOrder.begin() + low, louder);
  }
}

// Takes the first index of the highest level, with a floor of -200; with no items it returns -200
// and index 0.
float CandidateF0Tracker::LoudestItemLevel(int* index) const {
  float top = -200.0f;
  int at = 0;
  for (int i = 0; i < itemCount; ++i) {
    if (item[i].level > top) {
      top = item[i].level;
      at = i;
    }
  }
  if (index != nullptr) *index = at;
  return top;
}

// A null array is ignored; otherwise it must hold at least itemCount levels.
void CandidateF0Tracker::SetItemLevels(std::unique_ptr<int[]> levels) {
  if (!levels) return;
  for (int i = 0; i < itemCount; ++i) item[i].level = static_cast<float>(levels[i]);
}

// Walks forward from start while the distance keeps falling and returns the index just before the
// first non-decrease. For candidates 100, 200 and 300 with x = 210, the distances 110, 10 and 90
// give index 1; a start at or past the end is returned as is.
int CandidateF0Tracker::NearestCandidateFrom(float x, int start) const {
  if (start >= candidateCount) return start;
  float previous = 1e8f;
  for (int i = start; i < candidateCount; ++i) {
    const float distance = std::fabs(x - candidate[i].frequency);
    if (!(distance < previous)) return i - 1;
    previous = distance;
  }
  return candidateCount - 1;
}

void CandidateF0Tracker::MismatchError(TrackerCandidate* c, float loudest) const {
  // The floor keeps the divisions by f finite; with no items the error is 0.
  if (c->frequency <= 1e-8f) c->frequency = 1e-8f;
  const float f = c->frequency;
  if (itemCount == 0) {
    c->error = 0.0f;
    return;
  }
  const float L = loudest;
  const float f0s = item[itemOrder[0]].frequency;
  const float lastFrequency = item[itemCount - 1].frequency;

  // Predicted to measured.
  double total = 0.0;
  int d = 0;
  int e = 0, k = 0;
  const int K = std::min(itemCount, 10);
  for (int i = 1; i <= K; ++i) {
    const float h = f * i;
    if (h > 3.5f * f0s || h > f * 0.5f + lastFrequency) break;
    ++d;
    int loudestNear = -1;
    for (int j = std::max(e - 1, 0); j < itemCount && item[j].frequency <= h + 0.35f * f; ++j) {
      if (item[j].frequency > h - 0.35f * f && (loudestNear < 0 || item[j].level > item[loudestNear].level))
        loudestNear = j;
    }
    if (loudestNear >= 0) {
      e = loudestNear;
    } else {
      while (e + 1 < itemCount && std::fabs(item[e + 1].frequency - h) < std::fabs(item[e].frequency - h)) ++e;
    }
    while (k + 1 < itemCount && std::fabs(item[k + 1].frequency - h) < std::fabs(item[k].frequency - h)) ++k;
    float o = std::fabs(item[e].frequency - h);
    const float u = std::fabs(item[k].frequency - h);
    if (k != e && u < o && item[k].level > item[e].level - 15.0f) {
      float w = 1.0f - (item[e].level - item[k].level) / 15.0f;
      if (itemCount > 2 && item[k].level < item[itemOrder[2]].level - 12.0f)
        w *= 1.0f - std::min(1.0f, (item[itemOrder[2]].level - 12.0f - item[k].level) / 10.0f);
      o = o + (u - o) * w;
    }
    // Mismatches under 5 % of f shrink by the cube of their ratio: with f = 200, a mismatch of 5
    // gives r = 0.5 and 0.625.
    if (o < 0.05f * f) {
      const float r = o / (0.05f * f);
      o = o * r * r * r;
    }
    // The fundamental's term is weighted 0.7, and 0.4 more when its matched item lies near the
    // octave.
    if (h < 1.2f * f && item[e].frequency > 1.8f * h && item[e].frequency < 2.2f * h) o *= 0.4f;
    if (i == 1) o *= 0.7f;
    total += o / h * 20.0f * 4.0f;
  }

  // Measured to predicted.
  double a = 0.0, sum = 0.0;
  int n = 0;
  const int M = std::min(itemCount, 4);
  for (int i = 0; i < M; ++i) {
    const Item& it = item[itemOrder[i]];
    if (it.level < L - 30.0f) break;
    ++n;
    const float F = it.frequency, v = it.level;
    const int g = std::max(1, static_cast<int>(F / f + 0.5f));
    float m = std::fabs(F - g * f);
    if (m < 0.05f * f) {
      const float r = m / (0.05f * f);
      m = m * r * r * r;
    }
    if (F / f < 3.3f) a += m / f;
    if (f > 1000.0f && F < 0.6f * f && F < 0.4f * f0s) m = 0.0f;
    // For a high candidate, a weaker item below f and far off its harmonic counts less the further
    // its level falls below a line sloping down from the reference item (the one of the first
    // three loudest nearest f).
    if (i >= 1 && f > 600.0f && m > 0.1f * f && F < f) {
      int ref = itemOrder[0];
      if (i >= 2 && std::fabs(item[itemOrder[1]].frequency - f) < std::fabs(item[ref].frequency - f)) ref = itemOrder[1];
      if (i >= 3 && std::fabs(item[itemOrder[2]].frequency - f) < std::fabs(item[ref].frequency - f)) ref = itemOrder[2];
      if (F < item[ref].frequency) {
        const float x =
            std::clamp((-10.0f / (f * 0.5f) * (item[ref].frequency - F) + item[ref].level - v) / 10.0f, 0.0f, 1.0f);
        m *= 1.0f - x;
      }
    }
    sum += (g - 1) * 0.125 + m / 20.0;
  }

  // a is weighted by twice the harmonic count. A candidate away from the loudest item's frequency
  // is penalised when the second item lies over 25 dB below the loudest, or when every item below
  // the loudest lies over 40 dB below it.
  double E = 2.0 * a * d + sum;
  if (itemCount > 1) {
    const float second = item[itemOrder[1]].level;
    if (second < L - 25.0f) E += std::fabs(f - f0s) / f0s * (L - 25.0f - second) * 25.0f;
    if (itemOrder[0] > 0) {
      float q = FLT_MAX;
      for (int j = 0; j < itemOrder[0]; ++j) q = std::min(q, L - item[j].level);
      if (q > 40.0f) E += std::fabs(f - f0s) / f0s * (q - 40.0f) / 15.0f * 40.0f;
    }
  }
  // For a loudest item above 800 Hz, with strong low items below 0.2 of its frequency, a line is
  // fitted from the strongest of those low items. If the line's level at the loudest item's
  // frequency falls below -45, candidates under that frequency are penalised in proportion to how
  // far under it they lie.
  if (itemOrder[0] > 2 && f0s > 800.0f && item[lowOrder[0]].frequency < 0.2f * f0s && f < f0s) {
    float g = item[lowOrder[0]].frequency, m = item[lowOrder[0]].level;
    int j = 1;
    for (; j < itemCount && item[j].frequency < 0.2f * f0s; ++j) {
      if (item[j].level > m) {
        g = item[j].frequency;
        m = item[j].level;
      }
    }
    float slope = (L - 55.0f - m) / (f0s - g);
    for (; j < itemOrder[0]; ++j) {
      if (item[j].frequency > g) slope = std::max(slope, (item[j].level - m) / (item[j].frequency - g));
    }
    const float y = (f0s - g) * slope + m;
    if (y < -45.0f) E += (f0s - f) * (-45.0f - y) / f0s * 20.0f;
  }
  // Candidates over 1.2 times the loudest item's frequency are penalised linearly: at 1.5 times,
  // by 6.
  if (f > 1.2f * f0s) E += (f - 1.2f * f0s) / f0s * 20.0f;
  // Both counts are floored at 1, so a candidate with no counted harmonics or items still gets a
  // finite score.
  c->error = static_cast<float>(E / std::max(n, 1) + total / std::max(d, 1));
}

// Needs ordered items, since it reads itemOrder[0]. The starting candidate survives unless a trial
// scores lower.
void CandidateF0Tracker::Refine(TrackerCandidate* c, float from, float to) const {
  const float loudest = item[itemOrder[0]].level;
  const float step = std::max(1.0f, 0.01f * c->frequency);
  TrackerCandidate best = *c;
  // The range is a few per cent of the frequency and the step 1 % of it (or 1 Hz): a handful of
  // steps, counted in integers so that a huge frequency cannot stall the walk.
  const float span = (to - from) / step;
  // With 200 Hz refined from 190 to 212, the step is 2 and the span 11, so twelve trials from 190
  // to 212. A negative or NaN span gives no trials.
  const int steps = span >= 0.0f && span < 1000.0f ? static_cast<int>(span) : -1;
  for (int i = 0; i <= steps; ++i) {
    const float f = from + i * step;
    if (f > to) break;
    TrackerCandidate trial{f, 0.0f};
    MismatchError(&trial, loudest);
    if (trial.error < best.error) best = trial;
  }
  *c = best;
}

void CandidateF0Tracker::Search(TrackerRecord* records, int count, FrameSlot& slot, float prediction,
                                const TrackerControls& controls) {
  // Only the newest record is written. Disabled tracking yields defaultF0, and a frame without
  // peaks or items is unvoiced (0).
  TrackerRecord& R = records[count - 1];
  R = TrackerRecord{};
  candidateCount = 0;
  itemCount = 0;
  if (controls.enabled == 0.0f) {
    R.pitch = defaultF0;
    return;
  }
  const int peakCount = std::clamp(slot.peaks.count, 0, NPW::kMaxSpectralPeaks);
  if (peakCount == 0 || !slot.peaks.table) {
    R.pitch = 0.0f;
    return;
  }
  const NPW::SpectralPeak* peaks = slot.peaks.table.get();
  const int binCount = std::clamp(slot.binCount, 0, FrameSlot::kPowerCapacity - 1);
  for (int i = 0; i < peakCount; ++i) peakLevel_[i] = peaks[i].magnitude;
  // With whitening on, each peak's level becomes ten times the masked log spectrum, interpolated
  // at t = (bins - 1) * f / nyquist. With 1024 bins, a Nyquist of 22050 and a peak at 441 Hz, t =
  // 20.46, between bins 20 and 21. Raw magnitudes stay if the bin counts differ.
  if (settings_.whitenLevels && binCount >= 3) {
    lag.Prepare(slot.power.get(), binCount, 1.0f);
    if (lag.BinCount() == binCount) {
      const float* masked = lag.MaskedLog();
      for (int i = 0; i < peakCount; ++i) {
        const float t = std::max(0.0f, (binCount - 1) * peaks[i].frequency / nyquist);
        if (!(t < binCount)) continue;  // above the Nyquist frequency (or not a number): level kept
        const int b = static_cast<int>(t);
        peakLevel_[i] = 10.0f * (masked[b] + (masked[std::min(b + 1, binCount - 1)] - masked[b]) * (t - b));
      }
    }
  }

  // Items: the peaks that stand out above a line falling 0.75 dB per Hz from louder peaks below them.
  float top = -FLT_MAX;
  int topPeak = 0;
  for (int i = 0; i < peakCount; ++i) {
    if (peakLevel_[i] > top) {
      top = peakLevel_[i];
      topPeak = i;
    }
  }
  // The upper limit is 4.4 times the loudest peak's frequency, held between 3000 and 5000 Hz: a
  // 500 Hz peak gives 3000.
  const float upper = std::clamp(peaks[topPeak].frequency * 4.4f, 3000.0f, 5000.0f);
  for (int i = 0; i < peakCount && itemCount <= kMaxItems - 1; ++i) {
    const float f = peaks[i].frequency, v = peakLevel_[i];
    const int link = peaks[i].width;
    // A peak must lie within the frequency range, have a width over 2 (or -1) unless it is above 1
    // kHz, and be within 50 dB of the loudest peak. Adding it drops any earlier items that fall
    // below its own line.
    if (!(f > 0.9f * minF0 && f < upper)) continue;
    if (!(link > 2 || link == -1 || f > 1000.0f)) continue;
    if (!(v > top - 50.0f)) continue;
    if (itemCount > 0 && !(v >= item[itemCount - 1].level - (f - item[itemCount - 1].frequency) * 0.75f)) continue;
    item[itemCount++] = Item{f, v};
    int kept = 0;
    for (int j = 0; j < itemCount - 1; ++j)
      if (!(item[j].level < v - (f - item[j].frequency) * 0.75f)) item[kept++] = item[j];
    item[kept++] = item[itemCount - 1];
    itemCount = kept;
  }
  if (itemCount == 0) {
    R.pitch = 0.0f;
    return;
  }
  OrderItems();
  int loudestItem = 0;
  const float L = LoudestItemLevel(&loudestItem);

  // Candidates.
  bool full = false;
  auto tryAdd = [&](float f) {
    if (!full && CheckCandidate(f)) full = AddCandidate(f) != 0;
  };
  tryAdd(prediction);
  bool extrapolated = false;
  if (voicedRun >= 2 && count >= 3) {
    const int before = candidateCount;
    // A linear continuation of the last two pitches: 205 after 200 gives 210.
    tryAdd(2.0f * records[count - 2].pitch - records[count - 3].pitch);
    extrapolated = candidateCount > before;
  }
  // Tries F, F / 1.5, F / 2, F / 2.5 and so on while F / (H + 2) stays at or above minF0. F = 600
  // with minF0 = 80 ends at 85.7 and 80, then stops because 600 / 8 = 75.
  auto subMultiples = [&](float F) {
    if (!(F >= minF0)) return;
    for (int H = 0; !full; ++H) {
      const float w = F / (H + 1);
      if (w < 0.5f) break;
      tryAdd(w);
      tryAdd(F / (H + 1.5f));
      if (!(F / (H + 2) >= minF0)) break;
    }
  };
  subMultiples(item[itemOrder[0]].frequency);
  if (itemCount >= 2) subMultiples(item[itemOrder[1]].frequency);
  // defaultF0 enters unchecked, and only when the crossing gate is off.
  if (candidateCount == 0 && controls.crossingGate <= 0.0f) AddCandidate(defaultF0);
  if (candidateCount == 0) {
    R.pitch = 0.0f;
    return;
  }
  while (candidateCount < 3) candidate[candidateCount++] = TrackerCandidate{candidate[0].frequency, 0.0f};

  // Errors, and a finer look around the prediction and the extrapolation.
  for (int i = 0; i < candidateCount; ++i) MismatchError(&candidate[i], L);
  {
    const float p = candidate[0].frequency;
    Refine(&candidate[0], 0.95f * p, 1.06f * p);
  }
  if (extrapolated) {
    const float q = candidate[1].frequency, c0 = candidate[0].frequency;
    float from = 0.95f * q, to = 1.06f * q;
    if (q <= c0) to = 0.95f * c0;
    else from = 1.06f * c0;
    Refine(&candidate[1], from, to);
  }

  // The three best, one per frequency neighbourhood.
  TrackerCandidate best[3];
  int filled = 0, worst = 0;
  auto worstOf = [&](bool lowestOnTie) {
    int w = 0;
    for (int j = 1; j < 3; ++j) {
      if (best[j].error > best[w].error || (!lowestOnTie && best[j].error == best[w].error)) w = j;
    }
    return w;
  };
  for (int i = 0; i < candidateCount; ++i) {
    const TrackerCandidate& c = candidate[i];
    int near = -1;
    for (int j = 0; j < filled && near < 0; ++j)
      if (Within(best[j].frequency, c.frequency, 0.93f, 1.07f)) near = j;
    if (near >= 0) {
      if (c.error < best[near].error) best[near] = c;
      if (filled == 3) worst = worstOf(true);
    } else if (filled < 3) {
      best[filled++] = c;
      if (filled == 3) worst = worstOf(false);
    } else if (c.error < best[worst].error) {
      best[worst] = c;
      worst = worstOf(false);
    }
  }
  for (int j = filled; j < 3; ++j) best[j] = best[filled - 1];
  if (best[0].error > best[1].error) std::swap(best[0], best[1]);
  if (best[1].error > best[2].error) std::swap(best[1], best[2]);
  if (best[0].error > best[1].error) std::swap(best[0], best[1]);
  Refine(&best[0], 0.97f * best[0].frequency, 1.03f * best[0].frequency);
  if (!Within(best[1].frequency, best[0].frequency, 0.95f, 1.06f))
    Refine(&best[1], 0.97f * best[1].frequency, 1.03f * best[1].frequency);
  if (!Within(best[2].frequency, best[1].frequency, 0.95f, 1.06f) &&
      !Within(best[2].frequency, best[0].frequency, 0.95f, 1.06f))
    Refine(&best[2], 0.97f * best[2].frequency, 1.03f * best[2].frequency);

  // c is the lowest error and d its frequency; on a tie the later entry wins. c stays at 1e8 (and
  // d at the prediction) only if no error is below 1e8.
  float c = 1e8f, d = prediction;
  for (int j = 2; j >= 0; --j) {
    if (best[j].error < c) {
      c = best[j].error;
      d = best[j].frequency;
    }
  }
  // Ascending error, equal errors kept in order.
  for (int j = 1; j < 3; ++j)
    for (int i = j; i > 0 && best[i].error < best[i - 1].error; --i) std::swap(best[i], best[i - 1]);
  std::copy(best, best + 3, R.best);
  R.error = c;
  if (trace != nullptr) {
    std::fprintf(trace, "%.3f\t\t%.3f=%.3f\t%.3f=%.3f\t%.3f=%.3f\n", time, R.best[0].frequency, R.best[0].error,
                 R.best[1].frequency, R.best[1].error, R.best[2].frequency, R.best[2].error);
  }

  // Voicing.
  NPW::CSMSFrame* frame = slot.frame.get();
  const float w1 = Word(frame, 1), w2 = Word(frame, 2), w3 = Word(frame, 3), w7 = Word(frame, 7);
  // The negated comparison also makes a NaN error unvoiced.
  if (c == 1e8f || !(c <= controls.errorLimit)) {
    R.pitch = 0.0f;
    return;
  }
  bool lowRegister = false;
  // Checks for a strong low partial. It takes the loudest item between 45 and 450 Hz and requires
  // that no later item under 1 kHz stays above a 0.03 dB/Hz line from it. That partial must also
  // be within 5 dB of the loudest peak between 6.5 and 12.5 kHz. This lowRegister case bypasses
  // the crossing, loudest-limit and final tests.
  if (controls.crossingGate < w1 || w7 > 0.9f) {
    int a = 0;
    for (int i = 0; i < itemCount; ++i)
      if (item[i].frequency > 45.0f && item[i].frequency < 450.0f && item[i].level > item[a].level) a = i;
    int later = 0;
    for (int i = a + 1; i < itemCount; ++i)
      if (item[i].frequency < 1000.0f && item[i].level > item[a].level - (item[i].frequency - item[a].frequency) * 0.03f)
        ++later;
    float high = -1000.0f;
    for (int i = 0; i < peakCount; ++i)
      if (peaks[i].frequency > 6500.0f && peaks[i].frequency < 12500.0f) high = std::max(high, peakLevel_[i]);
    lowRegister = later == 0 && item[a].level > high - 5.0f;
  }
  if (controls.crossingGate > 0.0f && !lowRegister) {
    const float gate = controls.crossingGate, limit = controls.crossingLimit, level = controls.levelGate;
    // Unvoiced when feature word 1 exceeds the gate, or when both limits are set and word 1 is
    // over the crossing limit while word 3 is under the level gate. Word 3 is also checked against
    // the level gate and the oldest slot's word 3, and word 2 against 0.37.
    bool unvoiced = gate < w1 || (limit > 0.0f && level > 0.0f && limit < w1 && level > w3);
    if (!unvoiced && level > 0.0f) {
      const NPW::CSMSFrame* oldest = slots != nullptr && slots[0].frame ? slots[0].frame.get() : nullptr;
      unvoiced = w3 < level / 5.0f ||
                 (oldest != nullptr && oldest->featureBlock && w3 < level / 2.5f && w3 > oldest->featureBlock->Word(3));
    }
    if (!unvoiced) unvoiced = w2 > 0.37f;
    if (unvoiced) {
      R.pitch = 0.0f;
      return;
    }
  }
  if (item[loudestItem].frequency > controls.loudestLimit && !lowRegister) {
    R.pitch = 0.0f;
    return;
  }
  R.pitch = d;
  R.error = c;
  // In a steady run, the kept entry nearest the prediction, or candidate 0 when that entry's ratio
  // is outside 0.8 to 1.25, may replace the winner. It must be an octave-type relative within 10
  // of its error, or score under 1.5 c + 2.
  if (prediction > 0.0f && voicedRun >= 4 && trendDeviation < 0.125f) {
    float f = 0.0f, g = 0.0f, nearest = FLT_MAX;
    for (int j = 2; j >= 0; --j) {
      const float distance = std::fabs(R.best[j].frequency - prediction);
      if (distance < nearest) {
        nearest = distance;
        f = R.best[j].frequency;
        g = R.best[j].error;
      }
    }
    if (f / prediction < 0.8f || f / prediction > 1.25f) {
      f = candidate[0].frequency;
      g = candidate[0].error;
    }
    bool skip = false;
    // Early in a run, a winner that differs by over 6 % and scores lower is kept when it is
    // clearly better, or when the last two records match the alternative but had high errors.
    if (voicedRun < 6 && std::fabs(f - d) / d > 0.06f && c < g) {
      const TrackerRecord& r2 = records[count - 2];
      const TrackerRecord& r3 = records[count - 3];
      const bool historyAgrees = std::fabs(r2.pitch - f) < 0.06f * f && std::fabs(r3.pitch - f) < 0.06f * f &&
                                 r2.error > 1.5f * c + 2.0f && r3.error > 1.5f * c + 2.0f;
      skip = (c < 0.8f && g > 2.0f) || historyAgrees;
    }
    if (!skip) {
      const bool near = g < c + 10.0f;
      const bool harmonic = Within(f, d, 1.9f, 2.12f) || Within(f, d, 2.9f, 3.12f) || Within(f, d, 3.84f, 4.12f) ||
                            Within(f, d, 1.43f, 1.57f) || Within(f, d, 0.45f, 0.55f);
      if ((harmonic && near) || g < 1.5f * c + 2.0f) {
        R.pitch = f;
        R.error = g;
      }
    }
  }
  if (lowRegister) return;
  // Final tests, in order: a high error with high words 1 and 7, then the balance test, then the
  // noise test for errors over 2.5.
  if (R.error > 3.5f && w1 > 0.12f && w7 > 0.15f) {
    R.pitch = 0.0f;
  } else if (controls.balanceTest != 0.0f && R.error > 0.5f && w7 > 0.9f) {
    R.pitch = 0.0f;
  } else if (R.error > 2.5f && frame != nullptr) {
    // Noise test: how far the spectrum falls below the loudest low peak across one harmonic spacing.
    int p = 0;
    for (int i = 0; i < peakCount && peaks[i].frequency < maxF0; ++i)
      if (peaks[i].frequency > minF0 && peakLevel_[i] > peakLevel_[p]) p = i;
    const float fp = peaks[p].frequency;
    double sum = 0.0;
    if (nyquist > 0.0f && std::isfinite(fp) && std::isfinite(d) && d > 0.0f) {
      const double last = static_cast<double>(d + fp) * binCount / nyquist;
      for (long b = static_cast<long>(static_cast<double>(fp) * binCount / nyquist); b < binCount && b <= last; b += 2) {
        if (b < 0) continue;
        const float s = slot.power[b];
        const double db = s > 0.0f ? 20.0 * std::log10(s * (1.0 / 32768.0)) : -static_cast<double>(FLT_MAX);
        sum += peakLevel_[p] - db;
      }
    }
    NPW::FeatureBlockRecord& block = EnsureFeatureBlock(*frame);
    float noise = d > 0.0f ? static_cast<float>(sum / d / 500.0) : 0.0f;
    noise = w1 / (noise + 1.0f);
    noise /= w3 * 32768.0f * 100.0f;
    noise *= fp * 0.5f / 1000.0f + 0.5f;
    block.Word(5) = noise;
    if (noise > 0.06f) R.pitch = 0.0f;
  }
}

// Edits the pitches of the six newest records in place, with F1 the newest; fewer than six records
// are left alone. The first rules clear an isolated voiced frame after a long unvoiced stretch,
// smooth single spikes, and fill a single gap: 200, 0 and 210 give 205.
void CandidateF0Tracker::PostProcess(TrackerRecord* records, int count) {
  if (count < 6) return;
  float& F1 = records[count - 1].pitch;
  float& F2 = records[count - 2].pitch;
  float& F3 = records[count - 3].pitch;
  float& F4 = records[count - 4].pitch;
  float& F5 = records[count - 5].pitch;
  const float F6 = records[count - 6].pitch;
  if (voicedRun < -2 && F2 > 0.0f && F1 == 0.0f) F2 = 0.0f;
  if (trendF0 > 0.0f && trendDeviation < 0.1f && F2 > 0.0f && F3 > 0.0f && std::fabs(F2 / F3) > 1.4f &&
      std::fabs(F1 / F2) < 0.75f)
    F2 = 0.5f * F3 + 0.5f * F1;
  if (voicedRun > 3 && F4 != 0.0f && F3 != 0.0f && std::fabs(F3 / F4 - 1.0f) < 0.2f && std::fabs(F1 / F3 - 1.0f) < 0.2f &&
      std::fabs(F2 / F3 - 1.0f) > 0.35f)
    F2 = 0.5f * F3 + 0.5f * F1;
  if (F2 <= 0.0f && F3 > 0.0f && F1 > 0.0f && F1 / F3 > 0.9f && F1 / F3 < 1.1f) F2 = 0.5f * F3 + 0.5f * F1;
  if (!extendedPost) return;

  // The extended rules compare pitches in cents and treat steps over 400 cents as errors. They
  // clear short voiced islands bounded by unvoiced frames and replace a lone outlier with its
  // neighbours' mean.
  float C1 = Cents(F1), C2 = Cents(F2), C3 = Cents(F3), C4 = Cents(F4), C5 = Cents(F5);
  auto D = [](float x, float y) { return std::fabs(x - y); };
  const bool p1 = F1 > 0.0f, p2 = F2 > 0.0f, p3 = F3 > 0.0f, p4 = F4 > 0.0f, p5 = F5 > 0.0f;
  if (F6 == 0.0f && p5 && p4 && p3 && p2 && F1 == 0.0f) {
    if (D(C3, C4) > 400.0f || D(C4, C5) > 400.0f) F5 = F4 = F3 = F2 = 0.0f;
  } else if (p5 && p4 && p3 && p2 && p1 && D(C3, C4) > 400.0f && D(C2, C3) > 400.0f &&
             D(C3, C4) > 2.0f * D(C2, C4) && D(C2, C3) > 2.0f * D(C2, C4)) {
    F3 = 0.5f * F4 + 0.5f * F2;
    C3 = Cents(F3);
  } else if (F5 == 0.0f && p4 && p3 && p2 && p1 && D(C3, C4) > 400.0f && D(C2, C3) > 400.0f && D(C2, C4) < 300.0f) {
    F3 = 0.5f * F4 + 0.5f * F2;
    C3 = Cents(F3);
  } else if (F4 == 0.0f && p3 && F2 == 0.0f) {
    F3 = 0.0f;
  } else if (F4 == 0.0f && p3 && p2 && F1 == 0.0f) {
    F3 = F2 = 0.0f;
  } else if (F6 == 0.0f && p5 && p4 && p3 && F2 == 0.0f) {
    if (D(C3, C4) > 400.0f) F3 = 0.0f;
    if (D(C4, C5) > 400.0f || F4 == 0.0f || F3 == 0.0f) F3 = F4 = F5 = 0.0f;
  } else if (F5 == 0.0f && p4 && p3 && D(C3, C4) > 400.0f) {
    F4 = 0.0f;
  }
  // A second pass, chosen by whether F5 is voiced, clears or averages jumps at F2 and, with F5
  // unvoiced, clears F3 and F4 when a jump of over 500 cents sits before an F1 and F2 within 100
  // cents.
  if (F5 > 0.0f) {
    if (F4 > 0.0f && F3 > 0.0f && F2 > 0.0f && F1 > 0.0f) {
      const float Dv = D(C2, C3);
      if (Dv > 400.0f && Dv > 2.0f * D(C1, C3)) {
        F2 = 0.5f * F1 + 0.5f * F3;
        C2 = Cents(F2);
      } else if (Dv > 400.0f) {
        F2 = 0.0f;
        C2 = Cents(F2);
      }
    }
    if (F4 > 0.0f && F3 > 0.0f && F2 > 0.0f && F1 == 0.0f && D(C2, C3) > 400.0f) F2 = 0.0f;
  } else {
    if (F4 > 0.0f && F3 > 0.0f && F2 > 0.0f && F1 == 0.0f) {
      if (D(C2, C3) > 400.0f) F2 = 0.0f;
      if (D(C3, C4) > 400.0f || F3 == 0.0f || F2 == 0.0f) F2 = F3 = F4 = 0.0f;
    }
    if (F4 > 0.0f && F3 > 0.0f && F2 > 0.0f && F1 > 0.0f && (D(C3, C4) > 500.0f || D(C2, C3) > 500.0f) &&
        D(C1, C2) < 100.0f)
      F4 = F3 = 0.0f;
  }
}
