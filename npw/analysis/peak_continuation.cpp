/*
 * Continues spectral peaks into per-frame tracks so that entry i of consecutive frames holds the
 * same partial. Process runs one frame step on the slot list: it reads the mode from channel 0,
 * may prune the continued frame to its loudest peaks, then either sets up the guide table or moves
 * the existing guides and matches them to peaks, and finally lets FillGaps clean the older slots.
 * Matching gives each guide up to three scored candidates, rejects crossings and settles contested
 * peaks; WriteGuides copies the matched peaks into the frame. Guides, claims and owners persist
 * between steps.
 */
#include "npw/analysis/peak_continuation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/curves/envelope_core.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"

using namespace NPW::FrameBits;

namespace {

// A level at or below this is never picked by the mode-2 reduction.
constexpr float kUnpickable = -3.0e38f;

// NaN gives 0; every other value is clamped to a float range that converts to int without
// overflow.
int Truncate(float x) {
  if (!(x == x)) return 0;
  return static_cast<int>(std::clamp(x, -2147483520.0f, 2147483520.0f));
}

}  // namespace

// Example: frame rate 100 with channels 6 and 7 at 0.05 and 0.12 s gives 12 frames; anything past
// 64 is held to 64.
int PeakContinuation::DelayFor(SynthesisParameterSet* parameters, float frameRate) {
  if (parameters == nullptr) return 0;
  const float seconds = std::max(parameters->GetValue(6, 0.0f), parameters->GetValue(7, 0.0f));
  return std::clamp(Truncate(seconds * frameRate), 0, kMaxDelay);
}

PeakContinuation::PeakContinuation(SynthesisParameterSet* set, float rate)
    : parameters(set),
      frameRate(rate),
      delay(DelayFor(set, rate)),
      guides(std::make_unique<PeakGuide[]>(kCapacity)),
      claimed(std::make_unique<int32_t[]>(kCapacity)),
      owner(std::make_unique<int32_t[]>(kCapacity)),
      peakScratch(std::make_unique<NPW::SpectralPeak[]>(kCapacity)),
      peakTaken(std::make_unique<int32_t[]>(kCapacity)),
      maskedFlags(std::make_unique<int32_t[]>(kCapacity)) {
  // The main lobe of a peak: level in dB over the distance in units of 2.25 transform spacings.
  maskCurve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -90.0f, 0.0f, 0.0f, 2, 0, 0);
  maskCurve.SetValue(2.0 / 9.0, -1.6f);
  maskCurve.SetValue(4.0 / 9.0, -6.3f);
  maskCurve.SetValue(6.0 / 9.0, -15.2f);
  maskCurve.SetValue(10.0 / 9.0, -30.5f);  // past the end: sets the end point, replaced just below
  maskCurve.SetValue(1.0, -57.6f);
}

float PeakContinuation::Channel(uint32_t channel) const { return ChannelAt(channel, time); }

float PeakContinuation::ChannelAt(uint32_t channel, double at) const {
  return parameters != nullptr ? parameters->GetValue(channel, static_cast<float>(at)) : 0.0f;
}

FrameSlot& PeakContinuation::Continued() const { return slots[delay]; }

float PeakContinuation::ContinuedPitch() const {
  const NPW::CSMSFrame& frame = *Continued().frame;
  return frame.pitch > 0.0f && std::isfinite(frame.pitch) ? frame.pitch : 0.0f;
}

int PeakContinuation::PeakCountOf(int entry) const {
  return std::clamp(slots[entry].peaks.table ? slots[entry].peaks.count : 0, 0, NPW::kMaxSpectralPeaks);
}

const NPW::SpectralPeak* PeakContinuation::TableOf(int entry) const { return slots[entry].peaks.table.get(); }

float PeakContinuation::HarmonicTarget(int i, float p) const {
  const float harmonic = static_cast<float>(i + 1) * p;
  // Until channel 35 has been set the target is the plain harmonic; after that the curve, read at
  // time i/1000, scales it, so guide 2 at 100 Hz multiplies 300 Hz by the curve's value at 0.002.
  if (parameters == nullptr || parameters->IsUnchanged(35) != 0) return harmonic;
  return parameters->GetValue(35, static_cast<float>(i) / 1000.0f) * harmonic;
}

// ---- frame step ------------------------------------------------------------------------------------

void PeakContinuation::ReduceToLoudest() {
  FrameSlot& entry = Continued();
  const int n = PeakCountOf(delay);
  if (n <= 0 || !entry.peaks.table) return;
  NPW::SpectralPeak* table = entry.peaks.table.get();
  const int limit = Truncate(Channel(4));
  std::fill_n(peakTaken.get(), n, 0);
  int picked = 0;
  // Selection goes on while at most `limit` peaks have been picked, so limit + 1 can remain: the
  // stored analyses were made that way and their frames carry that many entries.
  for (int step = 0; step < n && picked <= limit; ++step) {
    int best = -1;
    for (int k = 0; k < n; ++k) {
      if (peakTaken[k] != 0 || !(table[k].magnitude > kUnpickable)) continue;
      if (best < 0 || table[k].magnitude > table[best].magnitude) best = k;
    }
    if (best < 0) break;
    peakTaken[best] = 1;
    peakScratch[picked++] = table[best];
  }
  std::copy_n(peakScratch.get(), picked, table);
  entry.peaks.count = picked;
}

int PeakContinuation::Process(FrameSlot* list, double t) {
  time = t;
  // The mode is read on every step, so a change applies from the next frame on.
  mode = static_cast<uint8_t>(Truncate(Channel(0)));
  slots = list;
  if (slots == nullptr || !Continued().HoldsFrame()) return 0;
  const float p = ContinuedPitch();
  // Pruning comes before any guide reads the table, so mode-2 setup and matching see only the kept
  // peaks.
  if (mode == 2) ReduceToLoudest();
  if (mode != 0) {
    if (active != 0) {
      PullToHarmonics();
      MatchGuides();
      // PullToPeaks reads the frequencies WriteGuides stored at the end of MatchGuides, so guides
      // drift towards the peaks they just matched.
      if ((mode == 2 || (mode == 1 && p > 0.0f)) && Channel(9) > 0.0f) PullToPeaks();
    } else {
      InitGuides();
      if (mode == 1) {
        MatchGuides();
      } else if (mode == 2) {
        WriteGuides();
      }
      active = 1;
    }
  } else if (active != 0) {
    active = 0;
    guideCount = 0;
  }
  // An unvoiced frame deactivates harmonic mode, so the next voiced frame rebuilds the guides on
  // its own pitch.
  if (mode == 1 && p <= 0.0f) active = 0;
  if (slots[0].HoldsFrame()) FillGaps();
  // Stored last, so MaxDeviation during this step's matching still sees the previous frame's
  // pitch.
  referencePitch = p;
  return 0;
}

int PeakContinuation::PullToHarmonics() {
  const float p = ContinuedPitch();
  const float pull = Channel(17);
  if (mode != 1 || !(p > 0.0f) || !(pull > 0.0f)) return 0;
  // Example: pull 0.5 moves a guide at 210 Hz with target 200 Hz to 205 Hz.
  for (int i = 0; i < guideCount; ++i) guides[i].frequency += pull * (HarmonicTarget(i, p) - guides[i].frequency);
  return 0;
}

int PeakContinuation::PullToPeaks() {
  const float pull = Channel(9);
  if (!(pull > 0.0f)) return 0;
  const NPW::CSMSFrame& frame = *Continued().frame;
  if ((frame.mask & PeakFrequencies) == 0 || !frame.peakFrequencies) return 0;
  const int written = std::min(guideCount, frame.peakCount);
  for (int i = 0; i < written; ++i) {
    const float g = frame.peakFrequencies[i];
    if (g > 0.0f) guides[i].frequency += (g - guides[i].frequency) * pull;
  }
  return 0;
}

int PeakContinuation::InitGuides() {
  std::memset(guides.get(), 0, sizeof(PeakGuide) * kCapacity);
  const int n = PeakCountOf(delay);
  const NPW::SpectralPeak* table = TableOf(delay);
  if (mode == 2) {
    // Guides take the first peaks inside [channel 39, channel 2] in table order, which after
    // ReduceToLoudest is loudest first, up to channel 4 of them.
    const int limit = std::clamp(Truncate(Channel(4)), 0, kCapacity);
    const float low = Channel(39), high = Channel(2);
    guideCount = 0;
    for (int k = 0; k < n && guideCount != limit; ++k) {
      if (!(table[k].frequency >= low && table[k].frequency <= high)) continue;
      PeakGuide& g = guides[guideCount++];
      g.level = table[k].magnitude;
      g.frequency = table[k].frequency;
      g.peak = k;
      g.sleeping = 0;
    }
    return 0;
  }
  if (mode == 1) {
    // More guides than the table holds cannot be followed; the count is held to the table.
    guideCount = std::clamp(Truncate(Channel(4)), 0, kCapacity);
    const float p = ContinuedPitch();
    for (int i = 0; i < guideCount; ++i) {
      guides[i].frequency = p > 0.0f ? HarmonicTarget(i, p) : 0.0f;
      // -FLT_MAX marks a guide with no written level; scoring rule 1 then counts its level change
      // as zero.
      guides[i].level = -FLT_MAX;
      guides[i].peak = -1;
    }
  }
  return 0;
}

void PeakContinuation::Claim(int peak, int guide) {
  claimed[peak] = 1;
  owner[peak] = guide;
}

int PeakContinuation::MatchGuides() {
  for (int i = 0; i < guideCount; ++i) {
    // The previous match is kept for the crossing test before the current one is cleared.
    guides[i].previousPeak = guides[i].peak;
    guides[i].peak = -1;
  }
  const int n = PeakCountOf(delay);
  const NPW::SpectralPeak* table = TableOf(delay);
  // Claims hold for one frame: cleared here, set only through Claim.
  std::fill_n(claimed.get(), std::max(n, 0), 0);
  const float p = ContinuedPitch();
  if (guideCount > 0 && ((mode == 1 && p > 0.0f) || mode == 2)) {
    const int lookBack = Truncate(Channel(19));
    const float fitWeight = Channel(18);
    for (int i = 0; i < guideCount; ++i) {
      PeakGuide& g = guides[i];
      if (!(g.frequency > 0.0f) || n == 0) {
        g.peak = -1;
        continue;
      }
      if (mode == 1 && fitWeight > 0.0f) {
        // Inharmonicity: the mean deviation of the guides below from their harmonic positions,
        // weighted by linear amplitude so that loud partials count most.
        double s = 0.0, w = 0.0;
        // Example with equal levels, pitch 100 Hz, guide 2 and look-back 2: guides 0 and 1 on
        // peaks at 101 and 203 Hz deviate by 1 and 3 Hz, mean 2, so fit weight 1 raises the guide
        // by 2 Hz.
        for (int j = std::max(0, i - std::max(lookBack, 0)); j < i; ++j) {
          const int k = guides[j].peak;
          if (k < 0) continue;
          const double weight = NPW::DbToAmplitude(table[k].magnitude);
          s += (table[k].frequency - static_cast<double>(j + 1) * p) * weight;
          w += weight;
        }
        g.frequency += fitWeight * static_cast<float>(w > 0.0 ? s / w : 0.0);
      }
      if (FindCandidates(g, table, n, i) == 2) {
        g.frequency = 0.0f;
        g.peak = -1;
        continue;
      }
      if (!OrderingHolds(i, n)) {
        g.peak = -1;
        continue;
      }
      const int c = g.peak;
      // A peak some guide already holds goes to ResolveConflict, which decides between this guide
      // and its holder.
      if (claimed[c] != 0) {
        ResolveConflict(i, owner[c]);
      } else {
        Claim(c, i);
      }
    }
  } else {
    for (int i = 0; i < guideCount; ++i) guides[i].peak = -1;
  }
  if (mode == 2) {
    const float low = Channel(39), high = Channel(2), wanted = Channel(4);
    for (int k = 0; k < n; ++k) {
      if (claimed[k] != 0 || !(table[k].frequency >= low && table[k].frequency <= high)) continue;
      int j = -1;
      // Unclaimed peaks in band open new guides while channel 4 asks for more than exist,
      // otherwise they refill a sleeping guide with no peak; with neither they stay unfollowed.
      if (wanted > static_cast<float>(guideCount) && guideCount < kCapacity) {
        j = guideCount++;
      } else {
        for (int s = 0; s < guideCount && j < 0; ++s)
          if (guides[s].sleeping == 1 && guides[s].peak == -1) j = s;
      }
      if (j < 0) continue;
      guides[j].frequency = table[k].frequency;
      guides[j].level = table[k].magnitude;
      guides[j].peak = k;
      guides[j].sleeping = 0;
      Claim(k, j);
    }
    for (int i = 0; i < guideCount; ++i)
      if (!(guides[i].frequency > 0.0f)) guides[i].sleeping = 1;
  }
  WriteGuides();
  return 0;
}

bool PeakContinuation::OrderingHolds(int g, int n) {
  const int c = guides[g].peak;
  const int p = guides[g].previousPeak;
  if (c < 0) return true;
  if (mode == 1) {
    // Mode 1 checks claimed peaks from two indices below c up to one above; a neighbour whose
    // guide stood on the other side of this guide's previous peak means the tracks would cross.
    for (int j = std::max(0, c - 2); j < std::min(c + 2, n - 1); ++j) {
      if (j == c || claimed[j] == 0) continue;
      if (p == -1) return true;
      const int q = guides[owner[j]].previousPeak;
      if (q == -1) return true;
      if ((q < p && j > c) || (q > p && j < c)) return false;
    }
    return true;
  }
  // Mode 2 compares the frequency order of the two guides' peaks in the previous continued table
  // with their order in this one.
  if (mode == 2 && delay >= 1 && n >= 2) {
    const NPW::SpectralPeak* now = TableOf(delay);
    const NPW::SpectralPeak* before = TableOf(delay - 1);
    const int beforeCount = PeakCountOf(delay - 1);
    for (int j = 0; j < guideCount; ++j) {
      const int d = guides[j].peak;
      if (j == g || d < 0 || d >= n || claimed[d] == 0) continue;
      const int pj = guides[j].previousPeak;
      // A previous peak outside the earlier table tells nothing about the order.
      if (p == -1 || pj == -1 || p >= beforeCount || pj >= beforeCount || before == nullptr) return true;
      if ((before[p].frequency > before[pj].frequency && now[d].frequency > now[c].frequency) ||
          (before[p].frequency < before[pj].frequency && now[c].frequency > now[d].frequency))
        return false;
    }
  }
  return true;
}

int PeakContinuation::CheckOrdering(int guide, int n) {
  if (!OrderingHolds(guide, n)) guides[guide].peak = -1;
  return 0;
}

float PeakContinuation::MaxDeviation(float frequency, int h) {
  // In mode 2 the width grows with frequency. In mode 1, channel 34 at 0.01, channel 33 at 0.2, h
  // 4 and reference 100 Hz give (0.04 + 0.2)·100 = 24 Hz, halved to 12 when channel 51 is set.
  if (mode == 2) return Channel(41) * frequency + Channel(40);
  if (h < 0) return 0.5f * (referencePitch > 0.0f ? referencePitch : Channel(13));
  // With no pitch yet, channel 13 is used and kept in referencePitch until Process overwrites it.
  if (referencePitch <= 0.0f) referencePitch = Channel(13);
  float width = (Channel(34) * static_cast<float>(h) + Channel(33)) * referencePitch;
  if (Channel(51) != 0.0f) width *= 0.5f;
  return width;
}

int PeakContinuation::FindCandidates(PeakGuide& g, const NPW::SpectralPeak* table, int n, int h) {
  const float d0 = MaxDeviation(g.frequency, h);
  const bool byLoudness = Channel(51) != 0.0f;
  for (int s = 0; s < 3; ++s) {
    g.candidate[s] = -1;
    g.distance[s] = d0;
    // In loudness mode empty slots start at -1000 dB so that any real peak displaces them.
    g.candidateLevel[s] = byLoudness ? -1000.0f : 0.0f;
    g.score[s] = 0.0f;
  }
  const float lo = std::max(g.frequency - d0, Channel(39));
  const float hi = std::min(g.frequency + d0, Channel(2));
  if (!(lo < hi) || table == nullptr) {
    g.peak = -1;
    return 2;
  }
  // Mode 1 bisects the frequency-sorted table to a span of at most four whose first entry is at or
  // below lo; mode 2's table may be in level order, so it scans from 0.
  int start = 0;
  if (mode == 1) {
    int a = 0, b = n;
    while (b - a > 4) {
      const int m = (a + b) / 2;
      if (lo < table[m].frequency) {
        b = m + 1;
      } else {
        a = m;
      }
    }
    start = a;
  }
  float limit = d0;
  for (int k = start; k < n; ++k) {
    const float f = table[k].frequency;
    const float d = std::fabs(f - g.frequency);
    if (f >= lo && f <= hi && d < limit) {
      if (!byLoudness) {
        // Distance mode replaces the slot with the largest distance (empty slots hold d0), then
        // lowers limit to the largest distance kept, so only nearer peaks can enter.
        int slot = 0;
        float largest = -1.0f;
        for (int s = 0; s < 3; ++s) {
          const float distance = std::max(0.0f, g.distance[s]);
          if (distance >= largest) {
            largest = distance;
            slot = s;
          }
        }
        g.candidate[slot] = k;
        g.distance[slot] = d;
        limit = std::max({0.0f, g.distance[0], g.distance[1], g.distance[2]});
      } else {
        int slot = -1;
        float lowest = 10000.0f;
        for (int s = 0; s < 3; ++s) {
          if (g.candidateLevel[s] <= lowest) {
            lowest = g.candidateLevel[s];
            slot = s;
          }
        }
        if (slot >= 0 && table[k].magnitude > lowest) {
          g.candidate[slot] = k;
          g.distance[slot] = d;
          g.candidateLevel[slot] = table[k].magnitude;
        }
      }
    }
    if (mode == 1 && f > hi && d > limit) break;
  }
  // Channel 8 picks the score: 2 loudest first; 1 mixes level change and distance 0.3 to 0.7, or
  // under channel 51 uses the negated level plus 65 times the offset in fundamentals (-20 dB peak
  // at 305 Hz for a 300 Hz guide with h 2 scores 20 + 3.25); otherwise distance alone.
  const int rule = Truncate(Channel(8));
  for (int s = 0; s < 3; ++s) {
    const int k = g.candidate[s];
    // Empty slots score 1e8 and get a distance past d0, so they sort last and are never accepted.
    if (k < 0) {
      g.distance[s] = d0 + 1.0f;
      g.candidateLevel[s] = 1e8f;
      g.score[s] = 1e8f;
      continue;
    }
    const float level = table[k].magnitude;
    if (rule == 2) {
      g.score[s] = -level;
    } else if (rule == 1) {
      const float delta = g.level <= -FLT_MAX ? 0.0f : std::fabs(level - g.level);
      g.candidateLevel[s] = delta;
      g.score[s] = 0.3f * delta + 0.7f * g.distance[s];
      if (byLoudness) {
        g.score[s] = level >= 0.0f ? 10000.0f : -level;
        const float unit = g.frequency / static_cast<float>(h + 1);
        if (mode == 1 && unit > 0.0f) g.score[s] += 65.0f * std::fabs(table[k].frequency - g.frequency) / unit;
      }
    } else {
      g.score[s] = g.distance[s];
    }
  }
  const float* s = g.score;
  // Sorts the three slots into order by ascending score.
  int a = 0, b = 1;
  if (!(s[0] <= s[1])) std::swap(a, b);
  if (s[a] <= s[2]) {
    g.order[0] = a;
    g.order[1] = b;
    g.order[2] = 2;
    if (s[2] < s[b]) std::swap(g.order[1], g.order[2]);
  } else {
    g.order[0] = 2;
    g.order[1] = b;
    g.order[2] = a;
    if (s[a] < s[b]) std::swap(g.order[1], g.order[2]);
  }
  const int first = g.order[0];
  // Only the best-scored slot is taken, and only when it is a real peak nearer than d0.
  if (g.candidate[first] != -1 && g.distance[first] < d0) {
    g.peak = g.candidate[first];
    g.rank = 0;
    return 0;
  }
  g.peak = -1;
  return 2;
}

int PeakContinuation::FindChosenRank(PeakGuide& g) {
  for (int k = 0; k < 3; ++k) {
    // Returns 1 and leaves rank as it was when no ranked candidate is the current peak.
    if (g.candidate[g.order[k]] == g.peak) {
      g.rank = k;
      return 0;
    }
  }
  return 1;
}

int PeakContinuation::CompareChosen(const PeakGuide& a, const PeakGuide& b) const {
  // 1 means a's chosen score is lower; ties give 2.
  return b.score[b.order[b.rank]] > a.score[a.order[a.rank]] ? 1 : 2;
}

int PeakContinuation::SwapOrder(PeakGuide& g, int a, int b) {
  std::swap(g.order[a], g.order[b]);
  return g.order[a];
}

int PeakContinuation::ResolveConflict(int challenger, int holder) {
  const int n = PeakCountOf(delay);
  // Each contest either ends or moves its loser to a later candidate; a guide's rank only grows, so
  // the loop ends after at most three contests per guide.
  while (true) {
    PeakGuide& c = guides[challenger];
    PeakGuide& o = guides[holder];
    const int wanted = c.peak;
    FindChosenRank(c);
    FindChosenRank(o);
    const float challengerScore = c.score[c.order[c.rank]];
    const float holderScore = o.score[o.order[o.rank]];
    // The lower score wins and the holder keeps the peak on a tie.
    const bool holderWins = holderScore <= challengerScore;
    const int winner = holderWins ? holder : challenger;
    const int loser = holderWins ? challenger : holder;
    owner[wanted] = winner;
    guides[winner].peak = wanted;
    PeakGuide& l = guides[loser];
    // A loser on its last candidate, or with channel 10 at zero, drops its track; otherwise it
    // moves to its next candidate, and if that one is claimed the loop contests it with that
    // peak's holder.
    if (l.rank >= 2 || Channel(10) == 0.0f) {
      l.peak = -1;
      l.frequency = 0.0f;
      return 0;
    }
    l.rank += 1;
    l.peak = l.candidate[l.order[l.rank]];
    if (l.peak == -1) return 0;
    CheckOrdering(loser, n);
    if (l.peak == -1) return 0;
    if (claimed[l.peak] == 0) {
      Claim(l.peak, loser);
      return 0;
    }
    challenger = loser;
    holder = owner[l.peak];
    if (holder == challenger) return 0;
  }
}

int PeakContinuation::WriteGuides() {
  const float p = ContinuedPitch();
  if (!(mode == 2 || (mode == 1 && p > 0.0f))) return 0;
  NPW::CSMSFrame& frame = *Continued().frame;
  NPW::FrameLayout layout;
  // Peak arrays for guideCount entries are added to the frame's existing data; when the frame then
  // lacks them or holds fewer entries, nothing is written.
  layout.mask = frame.mask | PeakMagnitudes | PeakFrequencies | PeakPhases;
  layout.peaks = guideCount;
  frame.Allocate(layout, 1);
  if ((frame.mask & Peaks) != Peaks || frame.peakCount < guideCount) return 0;
  const NPW::SpectralPeak* table = TableOf(delay);
  const int n = PeakCountOf(delay);
  for (int i = 0; i < guideCount; ++i) {
    const int k = guides[i].peak;
    if (k < 0 || k >= n) continue;
    frame.peakMagnitudes[i] = table[k].magnitude;
    // The guide's level follows the written peak and is what rule 1 measures level change against
    // on the next step.
    guides[i].level = table[k].magnitude;
    frame.peakFrequencies[i] = table[k].frequency;
    frame.peakPhases[i] = table[k].phase;
  }
  return 0;
}
