#pragma once

// The judges of a sung score (tests/examples/sung_score.h): the pitch of each note's held part, the
// steps at unit joins against those inside the units, and the level.
//
//   const auto parts = HeldParts(sung, note, sung.Units());
//   const PitchVerdict pitch = MedianPitchCents(sung, parts);   // cents re 440 Hz, NaN when unvoiced
//   for (const JoinVerdict& join : JudgeJoins(sung)) EXPECT_LE(join.joinStep, join.insideStep);

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include <span>

#include "support/yin_pitch.h"
#include "sung_score.h"

namespace tkz::test {

// Pitch judgements keep this far from every unit join and from the note's own edges.
inline constexpr double kJoinMarginMs = 60.0;
// Three periods of the lowest note a test sings, so short held units still give windows.
inline constexpr double kYinWindowMs = 15.0;
inline constexpr double kYinMinHz = 150.0;   // below the lowest note a test sings (A3, 220 Hz)
inline constexpr double kYinMaxHz = 1000.0;
inline constexpr int kEstimatesPerNote = 12;

// Sample ranges [first, end) of the held parts of one note: the runs of stationary units of one
// phoneme inside its time in the score, less the margin at the note's edges and at the joins into and
// out of each run. A long held vowel is made of several stationary units of its phoneme, joined one to
// the next; those joins stay inside the held part.
inline std::vector<std::pair<int64_t, int64_t>> HeldParts(const SungScore& sung, const tkz_sing::ScoreNote& note,
                                                          const std::vector<UnitSpan>& units) {
  const int64_t margin = sung.SampleOfMs(kJoinMarginMs);
  const int64_t noteFirst = sung.SampleOfMs(note.startMs) + margin;
  const int64_t noteEnd = sung.SampleOfMs(note.startMs + note.lengthMs) - margin;
  const auto phoneme = [&sung](const UnitSpan& unit) { return sung.frames[static_cast<size_t>(unit.firstFrame)].firstPhoneme; };
  std::vector<std::pair<int64_t, int64_t>> parts;
  for (size_t u = 0; u < units.size(); ++u) {
    if (!units[u].stationary) continue;
    size_t last = u;
    while (last + 1 < units.size() && units[last + 1].stationary &&
           std::strcmp(phoneme(units[last + 1]), phoneme(units[u])) == 0) {
      ++last;
    }
    const int64_t first = std::max(noteFirst, sung.SampleOfFrame(units[u].firstFrame) + margin);
    const int64_t end = std::min(noteEnd, sung.SampleOfFrame(units[last].endFrame) - margin);
    if (end > first) parts.emplace_back(first, end);
    u = last;
  }
  return parts;
}

// The pitch in Hz of one judge window starting at x (YIN over `window` samples plus the longest lag);
// 0 when it finds none. The caller provides window + rate / kYinMinHz + 3 samples.
inline double WindowPitchHz(const int16_t* x, int64_t window, double rate) {
  const auto lags = static_cast<int64_t>(rate / kYinMinHz) + 2;
  return YinPitch(std::span<const int16_t>(x, static_cast<size_t>(window + lags + 1)), rate, kYinMinHz, kYinMaxHz);
}

// The median of the values (the mean of the middle two for an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

struct PitchVerdict {
  double cents;   // median of the voiced windows; NaN when fewer than three were voiced
  int voiced;     // windows with a pitch
};

// YIN (tests/support/yin_pitch.h) over up to kEstimatesPerNote windows spread evenly over the parts.
inline PitchVerdict MedianPitchCents(const SungScore& sung, const std::vector<std::pair<int64_t, int64_t>>& parts) {
  const auto window = static_cast<int64_t>(kYinWindowMs * 0.001 * sung.rate);
  const auto span = window + static_cast<int64_t>(sung.rate / kYinMinHz) + 3;
  std::vector<int64_t> starts;
  for (const auto& [first, end] : parts) {
    for (int64_t s = first; s + span <= end && s + span <= static_cast<int64_t>(sung.samples.size()); s += span / 2) {
      starts.push_back(s);
    }
  }
  std::vector<double> cents;
  const size_t step = std::max<size_t>(1, starts.size() / kEstimatesPerNote);
  for (size_t i = 0; i < starts.size(); i += step) {
    const double hz = WindowPitchHz(sung.samples.data() + starts[i], window, sung.rate);
    if (hz > 0.0) cents.push_back(1200.0 * std::log2(hz / 440.0));
  }
  const int voiced = static_cast<int>(cents.size());
  return {voiced >= 3 ? Median(std::move(cents)) : std::nan(""), voiced};
}

// The largest |x[n] - x[n-1]| for n in [first, end) (clipped to the samples); 0 for an empty range.
inline int MaxStep(const std::vector<int16_t>& x, int64_t first, int64_t end) {
  int largest = 0;
  first = std::max<int64_t>(first, 1);
  end = std::min<int64_t>(end, static_cast<int64_t>(x.size()));
  for (int64_t n = first; n < end; ++n) largest = std::max(largest, std::abs(x[n] - x[n - 1]));
  return largest;
}

// Steps this small (about -54 dBFS) are no click, whatever the units around them do.
inline constexpr int kQuietStep = 64;

struct JoinVerdict {
  int64_t frame;     // kept frame of the later unit's start
  int joinStep;      // the largest step in the window around the join
  int stepBefore;    // the largest step inside the unit before, away from the window
  int stepAfter;     // ... and inside the unit after
  int insideStep;    // the larger of the two
  int clickStep;     // a join stepping beyond both units' steps together (and kQuietStep) clicks
};

// The sample range [first, end) inside a unit, `margin` away from the joins at both its ends; empty
// when the unit is no longer than the two margins.
inline std::pair<int64_t, int64_t> Inside(const SungScore& sung, const UnitSpan& unit, int64_t margin) {
  return {sung.SampleOfFrame(unit.firstFrame) + margin, sung.SampleOfFrame(unit.endFrame) - margin};
}

// Every join between two units of which at least one sounds. The window around a join is one frame
// on each side, at 48 and 96 kHz widened by 1 ms for the output converter, which delays its output by a
// few samples and spreads a step over its filter (a few dozen samples), so a join is judged over the
// same time at every rate and the units of a few frames keep an inside to compare with. A unit with no inside (a release
// or lead of a frame or two) has no steps of its own to compare with, so the nearest unit beyond it
// that has one stands in: a release of two frames into a rest is judged against the note it
// releases, not against the zero steps of the rest alone.
// Across a join the two units are cross-faded, and a mix of two signals steps by up to the sum of their
// own steps (an "s" fading into a vowel whose largest steps fall on the same sample): a join stepping
// more than the larger unit may be no more than that mix, while a click, a jump of the waveform itself,
// steps far beyond both units together.
inline std::vector<JoinVerdict> JudgeJoins(const SungScore& sung) {
  const std::vector<UnitSpan> units = sung.Units();
  const int64_t margin = sung.SampleOfFrame(1) + (sung.rate == 44100 ? 0 : sung.SampleOfMs(1.0));
  const auto insideStep = [&](size_t u, int direction) {
    for (auto k = static_cast<std::ptrdiff_t>(u); k >= 0 && k < static_cast<std::ptrdiff_t>(units.size());
         k += direction) {
      const auto [first, end] = Inside(sung, units[static_cast<size_t>(k)], margin);
      if (end > first) return MaxStep(sung.samples, first, end);
    }
    return 0;
  };
  std::vector<JoinVerdict> verdicts;
  for (size_t u = 1; u < units.size(); ++u) {
    const UnitSpan& before = units[u - 1];
    const UnitSpan& after = units[u];
    if (before.silent && after.silent) continue;
    const int64_t join = sung.SampleOfFrame(after.firstFrame);
    const int stepBefore = insideStep(u - 1, -1);
    const int stepAfter = insideStep(u, +1);
    verdicts.push_back(JoinVerdict{after.firstFrame, MaxStep(sung.samples, join - margin, join + margin), stepBefore,
                                   stepAfter, std::max(stepBefore, stepAfter),
                                   std::max(stepBefore + stepAfter, kQuietStep)});
  }
  return verdicts;
}

struct LevelVerdict {
  int peak;               // largest magnitude
  int longestClippedRun;  // samples in a row at the output limit
};

// The output stages limit to +-32765 (frame processors) and +-32767 (block writer): a run of two or more
// samples at or beyond 32765 is a clip.
inline LevelVerdict JudgeLevel(const std::vector<int16_t>& samples) {
  LevelVerdict verdict{0, 0};
  int run = 0;
  for (const int16_t x : samples) {
    const int magnitude = std::abs(static_cast<int>(x));
    verdict.peak = std::max(verdict.peak, magnitude);
    run = magnitude >= 32765 ? run + 1 : 0;
    verdict.longestClippedRun = std::max(verdict.longestClippedRun, run);
  }
  return verdict;
}

}  // namespace tkz::test
