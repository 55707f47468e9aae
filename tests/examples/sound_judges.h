#pragma once

// The judges of a sung score (tests/examples/sung_score.h): the pitch of each note's held part, the
// steps at unit joins against those inside the units, the level, and over time the pitch of a note's
// middle, the vibrato, the level envelope and the energy of a band.
//
//   const auto parts = HeldParts(sung, note, sung.Units());
//   const PitchVerdict pitch = MedianPitchCents(sung, parts);   // cents re 440 Hz, NaN when unvoiced
//   for (const JoinVerdict& join : JudgeJoins(sung)) EXPECT_LE(join.joinStep, join.strictStep);
//   const NoteMiddleVerdict middle = JudgeNoteMiddle(sung, note);   // cents from the note's pitch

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
  const int64_t noteFirst = sung.ScoreSample(note.startMs) + margin;
  const int64_t noteEnd = sung.ScoreSample(note.startMs + note.lengthMs) - margin;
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
  const int16_t* samples = x.data();
  for (int64_t n = first; n < end; ++n) largest = std::max(largest, std::abs(samples[n] - samples[n - 1]));
  return largest;
}

// Steps this small (about -54 dBFS) are no click, whatever the units around them do.
inline constexpr int kQuietStep = 64;
// The output is rounded to whole samples, so a step reads up to one more than the waveform's own.
inline constexpr int kRoundingStep = 1;

// At 48 and 96 kHz the output converter delays the engine's samples and spreads each over its two
// filters: `delay` output samples late (the main filter's centre tap, 26 of its 6-times oversampled
// positions, plus the post filter's centre, 10 output samples; measured against the 44.1 kHz render by
// the singing checks) and `spread` output samples either side of that (4 input samples of the main
// filter, 10 of the post filter and one for the rounding of a frame's first sample).
struct ConverterTiming {
  int64_t delay;
  int64_t spread;
};

inline ConverterTiming ConverterTimingAt(int32_t rate) {
  if (rate == 44100) return {0, 0};
  const double outputPerInput = rate / 44100.0;
  return {static_cast<int64_t>(std::llround(26.0 / 6.0 * outputPerInput + 10.0)),
          static_cast<int64_t>(std::ceil(4.0 * outputPerInput)) + 10 + 1};
}

struct JoinVerdict {
  int64_t frame;     // kept frame of the later unit's start
  int64_t framesBefore;  // length of the unit before, in frames
  int64_t framesAfter;   // ... and of the unit after
  int joinStep;      // the largest step of the block that mixes the two units
  int stepBefore;    // the largest step of the unit before, over all its blocks that mix nothing else
  int stepAfter;     // ... and of the unit after
  int insideStep;    // the larger of the two
  int insideChange;  // the largest change of a block's largest step to the next, in their blocks by the join
  int strictStep;    // insideStep, insideChange and kRoundingStep: the join steps no more than its units
  int clickStep;     // a join stepping beyond both units' steps together (and kQuietStep) clicks
};

// Where a unit join sounds. The engine renders every frame from one unit and overlap-adds frames of
// two blocks with complementary windows, centred on the block boundary at the frame's start, and the
// block written at kept frame k holds the second half of frame k - 1 and the first half of frame k.
// So the block of a unit's first frame is the only one in which two units sound together; every other
// block of a unit is that unit's alone, up to the last block before the next unit's first frame.
// Steps n (x[n] - x[n - 1]) as ranges [first, end) of n, in output samples with the converter's
// timing:
//   the join at frame k: from the last sample before block k to the first after it;
//   inside a unit of frames [f0, f1): its blocks f0 + 1 .. f1 - 1.
// At 48 and 96 kHz the converter's spread makes the steps within `spread` of the mixed block's edges
// depend on that block too: they are the join's, and no unit's inside. A cut at the block's edge (a
// frame's half dropped, a block muted) is a jump right at the boundary; counted for the unit on the
// other side as well, it would raise that unit's own step to its size and hide itself.
inline std::pair<int64_t, int64_t> JoinSteps(const SungScore& sung, int64_t frame) {
  const ConverterTiming c = ConverterTimingAt(sung.rate);
  return {sung.SampleOfFrame(frame) + c.delay - c.spread, sung.SampleOfFrame(frame + 1) + c.delay + c.spread + 1};
}

inline std::pair<int64_t, int64_t> Inside(const SungScore& sung, const UnitSpan& unit) {
  const ConverterTiming c = ConverterTimingAt(sung.rate);
  return {sung.SampleOfFrame(unit.firstFrame + 1) + c.delay + c.spread + 1,
          sung.SampleOfFrame(unit.endFrame) + c.delay - c.spread};
}

// How many blocks of each unit next to a join show how much a block's largest step varies there.
inline constexpr size_t kNearJoinBlocks = 4;

// The largest step of each block inside a unit (see Inside), in order.
inline std::vector<int> BlockSteps(const SungScore& sung, const UnitSpan& unit) {
  const ConverterTiming c = ConverterTimingAt(sung.rate);
  const auto [first, end] = Inside(sung, unit);
  std::vector<int> steps;
  for (int64_t frame = unit.firstFrame + 1; frame < unit.endFrame; ++frame) {
    const int64_t from = std::max(first, sung.SampleOfFrame(frame) + c.delay);
    const int64_t to = std::min(end, sung.SampleOfFrame(frame + 1) + c.delay);
    if (to > from) steps.push_back(MaxStep(sung.samples, from, to));
  }
  return steps;
}

// Every join between two units of which at least one sounds, its mixed block against the blocks of
// the two units it joins. A unit with no inside (a release or lead of a frame or two) has no steps of
// its own to compare with, so the nearest unit beyond it that has one stands in: a release of one
// frame into a rest is judged against the note it releases, not against the zero steps of the rest
// alone.
// Across a join the two units are cross-faded, and a mix of two signals steps by up to the sum of their
// own steps (where their largest steps fall on the same sample and the two frames at the join are their
// units' loudest): a join stepping more than the larger unit may be no more than that mix, while a
// click, a jump of the waveform itself, steps far beyond both units together.
// Every block, not only the join's, mixes two frames, and the largest step of one block differs from
// the next block's by as much as the frames' level and the place of their steepest sample in the block
// move it (1-3 % in a held vowel, a fifth in a pulse-like recording). A join block that falls where
// its units are loudest or steepest steps that much more than their other blocks, so the strict bound
// allows the largest change from one block to the next among the units' blocks next to the join
// (kNearJoinBlocks a side): the waveform's own variation there. A cut or jump at the join adds its
// full size to the join's step alone.
inline std::vector<JoinVerdict> JudgeJoins(const SungScore& sung) {
  const std::vector<UnitSpan> units = sung.Units();
  struct UnitSteps {
    int step = 0;
    int change = 0;
  };
  const auto insideOf = [&](size_t u, int direction) {
    for (auto k = static_cast<std::ptrdiff_t>(u); k >= 0 && k < static_cast<std::ptrdiff_t>(units.size());
         k += direction) {
      const std::vector<int> steps = BlockSteps(sung, units[static_cast<size_t>(k)]);
      if (steps.empty()) continue;
      UnitSteps inside;
      for (const int step : steps) inside.step = std::max(inside.step, step);
      // The blocks next to the join: the unit's last ones before it, its first ones after it.
      const size_t near = std::min(steps.size(), kNearJoinBlocks);
      const size_t from = direction < 0 ? steps.size() - near : 0;
      for (size_t b = from + 1; b < from + near; ++b) {
        inside.change = std::max(inside.change, std::abs(steps[b] - steps[b - 1]));
      }
      return inside;
    }
    return UnitSteps{};
  };
  std::vector<JoinVerdict> verdicts;
  for (size_t u = 1; u < units.size(); ++u) {
    const UnitSpan& before = units[u - 1];
    const UnitSpan& after = units[u];
    if (before.silent && after.silent) continue;
    const auto [first, end] = JoinSteps(sung, after.firstFrame);
    const UnitSteps insideBefore = insideOf(u - 1, -1);
    const UnitSteps insideAfter = insideOf(u, +1);
    const int stepBefore = insideBefore.step;
    const int stepAfter = insideAfter.step;
    const int change = std::max(insideBefore.change, insideAfter.change);
    verdicts.push_back(JoinVerdict{after.firstFrame, before.endFrame - before.firstFrame,
                                   after.endFrame - after.firstFrame, MaxStep(sung.samples, first, end), stepBefore, stepAfter,
                                   std::max(stepBefore, stepAfter), change,
                                   std::max(stepBefore, stepAfter) + change + kRoundingStep,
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

// ---- Over time ----

// The samples one pitch window reads (WindowPitchHz): the window and the longest lag.
inline int64_t PitchWindowSpan(const SungScore& sung) {
  return static_cast<int64_t>(kYinWindowMs * 0.001 * sung.rate) + static_cast<int64_t>(sung.rate / kYinMinHz) + 3;
}

struct PitchPoint {
  double ms;     // the middle of the window, on the score's time axis
  double cents;  // re 440 Hz; NaN where the window has no pitch
};

// The pitch of windows whose span lies inside [fromMs, toMs) of the score's time, one every `hopMs`.
inline std::vector<PitchPoint> PitchTrack(const SungScore& sung, double fromMs, double toMs, double hopMs = 5.0) {
  const int64_t span = PitchWindowSpan(sung);
  const auto window = static_cast<int64_t>(kYinWindowMs * 0.001 * sung.rate);
  const int64_t last = std::min(sung.ScoreSample(toMs), static_cast<int64_t>(sung.samples.size())) - span;
  const double spanMs = 1000.0 * static_cast<double>(span) / sung.rate;
  std::vector<PitchPoint> track;
  for (double ms = fromMs; ; ms += hopMs) {
    const int64_t first = sung.ScoreSample(ms);
    if (first > last) break;
    if (first < 0) continue;
    const double hz = WindowPitchHz(sung.samples.data() + first, window, sung.rate);
    track.push_back({ms + 0.5 * spanMs, hz > 0.0 ? 1200.0 * std::log2(hz / 440.0) : std::nan("")});
  }
  return track;
}

// A note's middle: its time less `edge` of its length at either end (a half of the note for 0.25).
inline constexpr double kMiddleEdge = 0.25;

struct NoteMiddleVerdict {
  double median;  // cents from the note's pitch (negative: flat); NaN when fewer than three windows
  double lowest;  // the flattest window
  double highest; // the sharpest window
  int windows;    // windows with a pitch
};

// The pitch of every window inside the note's middle against the note's pitch.
inline NoteMiddleVerdict JudgeNoteMiddle(const SungScore& sung, const tkz_sing::ScoreNote& note,
                                         double edge = kMiddleEdge) {
  const double first = note.startMs + edge * note.lengthMs;
  const double end = note.startMs + (1.0 - edge) * note.lengthMs;
  std::vector<double> errors;
  for (const PitchPoint& p : PitchTrack(sung, first, end, 2.5)) {
    if (!std::isnan(p.cents)) errors.push_back(p.cents - KeyCents(note.pitch));
  }
  NoteMiddleVerdict verdict{std::nan(""), std::nan(""), std::nan(""), static_cast<int>(errors.size())};
  if (errors.size() < 3) return verdict;
  verdict.lowest = *std::min_element(errors.begin(), errors.end());
  verdict.highest = *std::max_element(errors.begin(), errors.end());
  verdict.median = Median(std::move(errors));
  return verdict;
}

struct VibratoVerdict {
  double rateHz;      // the frequency of the strongest swing, 3 to 9 Hz; 0 without voiced windows
  double depthCents;  // its amplitude: the peak swing either side of the centre
};

// The vibrato of a pitch track: with the track's straight-line trend taken out, the sinusoid of 3 to 9 Hz
// (in steps of 0.01 Hz) that the swing projects on most; its amplitude is the depth. Unvoiced windows
// are left out. The track should cover a few cycles or more.
inline VibratoVerdict JudgeVibrato(const std::vector<PitchPoint>& track) {
  std::vector<PitchPoint> voiced;
  for (const PitchPoint& p : track) {
    if (!std::isnan(p.cents)) voiced.push_back(p);
  }
  if (voiced.size() < 8) return {0.0, 0.0};
  const auto n = static_cast<double>(voiced.size());
  double mt = 0.0;
  double mc = 0.0;
  for (const PitchPoint& p : voiced) {
    mt += p.ms / n;
    mc += p.cents / n;
  }
  double stt = 0.0;
  double stc = 0.0;
  for (const PitchPoint& p : voiced) {
    stt += (p.ms - mt) * (p.ms - mt);
    stc += (p.ms - mt) * (p.cents - mc);
  }
  const double slope = stt > 0.0 ? stc / stt : 0.0;
  VibratoVerdict best{0.0, 0.0};
  for (int centiHz = 300; centiHz <= 900; ++centiHz) {
    const double w = 2.0 * M_PI * centiHz / 100.0 / 1000.0;  // radians per millisecond
    double a = 0.0;
    double b = 0.0;
    for (const PitchPoint& p : voiced) {
      const double swing = p.cents - mc - slope * (p.ms - mt);
      a += swing * std::cos(w * p.ms);
      b += swing * std::sin(w * p.ms);
    }
    const double amplitude = 2.0 / n * std::hypot(a, b);
    if (amplitude > best.depthCents) best = {centiHz / 100.0, amplitude};
  }
  return best;
}

// The RMS of the samples in [first, end) (clipped to the samples); 0 for an empty range.
inline double Rms(const std::vector<int16_t>& x, int64_t first, int64_t end) {
  first = std::max<int64_t>(first, 0);
  end = std::min<int64_t>(end, static_cast<int64_t>(x.size()));
  double sum = 0.0;
  for (int64_t n = first; n < end; ++n) sum += static_cast<double>(x[static_cast<size_t>(n)]) * x[static_cast<size_t>(n)];
  return end > first ? std::sqrt(sum / static_cast<double>(end - first)) : 0.0;
}

// The RMS of the difference of two renders over [first, end) (clipped to both); 0 for an empty range.
inline double DifferenceRmsOf(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int64_t first, int64_t end) {
  first = std::max<int64_t>(first, 0);
  end = std::min<int64_t>({end, static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size())});
  double sum = 0.0;
  for (int64_t n = first; n < end; ++n) {
    const double d = static_cast<double>(a[static_cast<size_t>(n)]) - b[static_cast<size_t>(n)];
    sum += d * d;
  }
  return end > first ? std::sqrt(sum / static_cast<double>(end - first)) : 0.0;
}

// The energy between loHz and hiHz over [first, end): a direct DFT of Hann windows of 1024 samples, half
// overlapping (a stretch shorter than one window counts as none).
inline double BandEnergy(const std::vector<int16_t>& x, int64_t first, int64_t end, double rate, double loHz,
                         double hiHz) {
  constexpr int64_t kWindow = 1024;
  first = std::max<int64_t>(first, 0);
  end = std::min<int64_t>(end, static_cast<int64_t>(x.size()));
  std::vector<double> hann(kWindow);
  for (int64_t j = 0; j < kWindow; ++j) hann[j] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(j) / kWindow);
  const auto lowBin = static_cast<int64_t>(std::ceil(loHz / rate * kWindow));
  const auto highBin = std::min<int64_t>(kWindow / 2, static_cast<int64_t>(std::floor(hiHz / rate * kWindow)));
  double energy = 0.0;
  for (int64_t at = first; at + kWindow <= end; at += kWindow / 2) {
    for (int64_t k = lowBin; k <= highBin; ++k) {
      double re = 0.0;
      double im = 0.0;
      for (int64_t j = 0; j < kWindow; ++j) {
        const double v = hann[j] * x[static_cast<size_t>(at + j)];
        const double angle = 2.0 * M_PI * static_cast<double>((j * k) % kWindow) / kWindow;
        re += v * std::cos(angle);
        im -= v * std::sin(angle);
      }
      energy += re * re + im * im;
    }
  }
  return energy;
}

}  // namespace tkz::test
