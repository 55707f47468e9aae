/*
 * Writes per-frame pitch, loudness and marked levels onto the track timeline for one note at a
 * time. BuildNoteContour keeps two alternating contour and preset slots in the NotePlanContext: it
 * fills the current slot, reshapes the previous note's lengths so the two notes join, and writes
 * frames through FrameWriter, which turns seconds into frames and limits writes to one ring's
 * worth. Drawer supplies the random spreads, and the order of its calls fixes which value each
 * length or depth gets. ApplyVoicedConsonantDip then adds an envelope to pitch already written
 * around a voiced onset consonant, with its own pair of message slots. UpdateMarkedPhonemeLevels
 * separately ramps markedLevel for every event not yet decoded.
 */
#include "score/note_contours.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/curves/envelope.h"
#include "base/random/fluctuation_source.h"
#include "score/note_sequencer.h"
#include "score/preset_parameters.h"
#include "score/track_timeline.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"

namespace TKZ5 {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Frames after a note's end that still carry its target pitch and flat values.
constexpr int32_t kTailFrames = 39;
// A note starting more than this after the previous one's end (or the attack lead, when longer) is
// shaped on its own, not as a continuation.
constexpr double kIsolationGap = 0.3;
// Applied to both the preset's preparation base and its spread (E and prepSpread below).
constexpr float kPreparationScale = 0.8125f;
// Curve 17 below one half switches contours off: flat pitch and loudness.
constexpr int kCurveFlatMode = 17;

// The draws of the context's fluctuation source: base + spread x its next value (base when disabled).
class Drawer {
 public:
  // Holds a raw pointer, so the context's fluctuation source must outlive the drawer.
  explicit Drawer(NotePlanContext& context) : source_(context.fluctuation.get()) {}
  double operator()(double base, double spread) {
    // With no source every draw is exactly its base, so all spreads have no effect and the contour
    // is the same on every run.
    if (source_ == nullptr) return base;
    return source_->Draw(static_cast<float>(base), static_cast<float>(spread), 0.0);
  }

 private:
  FluctuationSource* source_;
};

class FrameWriter {
 public:
  FrameWriter(TrackTimeline* timeline, double period) : timeline_(timeline), period_(period) {}

  // The frame of a time: the integer part of t / period + 0.5.
  int32_t FrameOf(double t) const {
    // A zero, negative or NaN period maps every time to frame 0.
    if (!(period_ > 0.0)) return 0;
    // Adding 0.5 and truncating rounds to the nearest frame for positive times: period 0.01 and t
    // 0.123 give 12.3 + 0.5 = 12.8, so frame 12. Truncation goes toward zero, so t -0.013 gives
    // -0.8, which becomes frame 0.
    const double f = t / period_ + 0.5;
    // Out-of-range times clamp to half the int32 range. NaN fails both tests and f < 0, so it maps
    // to the positive extreme.
    if (!(f > -2.0e9 && f < 2.0e9)) return f < 0 ? INT32_MIN / 2 : INT32_MAX / 2;
    return static_cast<int32_t>(f);
  }
  // Callers must check for null, which comes back both without a timeline and whenever
  // FrameParamsAt has no frame.
  FrameParams* At(int32_t frame) const { return timeline_ != nullptr ? timeline_->FrameParamsAt(frame) : nullptr; }

  // Calls fn(frame, params) for frames [from, to] (to inclusive), at most one ring's worth: the last
  // frames of a longer range, since earlier ones share their storage.
  template <class Fn>
  void Each(int64_t from, int64_t to, Fn fn) const {
    // Nothing runs without a timeline, with an empty ring, or when the range is reversed.
    if (timeline_ == nullptr || timeline_->FrameCount() <= 0 || to < from) return;
    // With a ring of 100 frames, a call for frames 0 to 250 visits only frames 151 to 250.
    from = std::max<int64_t>(from, to - timeline_->FrameCount() + 1);
    for (int64_t f = from; f <= to; ++f) {
      if (FrameParams* p = At(static_cast<int32_t>(f))) fn(static_cast<int32_t>(f), *p);
    }
  }
  // A linear pitch ramp over frames [from, to] from a to b (the last frame gets b).
  void PitchRamp(int32_t from, int32_t to, double a, double b) const {
    // The span is taken in 64 bits because FrameOf can return values near half the int32 range. u
    // is measured from the requested `from`, so a ramp shortened by ring clipping keeps its slope.
    // For example, frames 10 to 14 from 0 to 100 get 0, 25, 50, 75 and 100. When from equals to,
    // the single frame gets b.
    const int64_t span = int64_t{to} - from;
    Each(from, to, [&](int32_t f, FrameParams& p) {
      const double u = span > 0 ? static_cast<double>(f - from) / static_cast<double>(span) : 1.0;
      p.pitch = static_cast<float>(a + (b - a) * u);
    });
  }

 private:
  TrackTimeline* timeline_;
  double period_;
};

// Squared sine and cosine give the smooth rises and bumps used below.
double Sin2(double x) {
  const double s = std::sin(x);
  return s * s;
}
double Cos2(double x) {
  const double c = std::cos(x);
  return c * c;
}

// The depth rules of short stretches: a short overshoot pulls the wobble and the settle depth toward
// the overshoot, a short sustain pulls its depth toward the settle depth.
void ApplyShortStretchRules(NoteContour& c, double overshootLimit) {
  // With limit 0.25 and overshoot 0.1, k is 0.4: the wobble keeps 40% of its depth, and the settle
  // depth moves only 40% of the way from the overshoot depth toward its own value.
  if (c.overshootLength > 0.0 && c.overshootLength < overshootLimit) {
    const double k = c.overshootLength / overshootLimit;
    c.wobbleDepth *= k;
    c.settleDepth = c.overshootDepth + (c.settleDepth - c.overshootDepth) * k;
  }
  // The same rule with a fixed 0.15 s limit: a 0.075 s sustain keeps half of its distance from the
  // settle depth.
  if (c.sustainLength > 0.0 && c.sustainLength < 0.15) {
    const double k = c.sustainLength / 0.15;
    c.sustainDepth = c.settleDepth + (c.sustainDepth - c.settleDepth) * k;
  }
}

// Every length of the note scaled by factor (the duration too), then the short-stretch rules.
void ScaleLengths(NoteContour& c, double factor, double overshootLimit) {
  // A negative, NaN or infinite factor leaves the contour unchanged. startTime and glideStart are
  // never scaled here; callers move them.
  if (!(factor >= 0.0) || !std::isfinite(factor)) return;
  c.glideLength *= factor;
  c.overshootLength *= factor;
  c.sustainLength *= factor;
  c.preparationLength *= factor;
  c.duration *= factor;
  ApplyShortStretchRules(c, overshootLimit);
}

// Glide, overshoot and sustain scaled so that with the preparation they fill the duration.
void FillWithoutPreparation(NoteContour& c) {
  const double moving = c.glideLength + c.overshootLength + c.sustainLength;
  // When the preparation exceeds the duration, room is 0 and every moving stretch collapses to 0.
  const double room = std::max(0.0, c.duration - c.preparationLength);
  if (moving > 0.0) {
    // For example, duration 1.0, preparation 0.2 and moving stretches summing to 0.4 give k = 2,
    // so each stretch doubles to fill 0.8.
    const double k = room / moving;
    c.glideLength *= k;
    c.overshootLength *= k;
    c.sustainLength *= k;
  } else {
    // With no moving stretch, all the remaining room becomes sustain.
    c.sustainLength = room;
  }
}

struct ContourShape {
  double h = 0.0;                  // glide shape amount
  // Checked with >= 0 before use; the -1 means the preparation base E is used instead.
  double previousPreparation = -1; // preparation base of the previous note; -1: none set
};

}  // namespace

// Both frame pairs start equal. The later endFrameAgain read in BuildNoteContour sets where the
// release continuation ends. Every other field keeps its default.
NoteContour MakeNoteContour(int32_t start, int32_t end, float pitch, float loudness, int32_t accent) {
  NoteContour c;
  c.startFrame = start;
  c.endFrame = end;
  c.startFrameAgain = start;
  c.endFrameAgain = end;
  c.pitch = pitch;
  c.loudness = loudness;
  c.accent = accent;
  return c;
}

// Must be called once per note in score order, because the previous note's contour lives in the
// other slot and is reshaped here. Frames from the target-pitch start to 39 frames past the end
// are rewritten. skipReleaseFall removes the end falls and keeps the previous sustain from being
// clipped at decodeFrame.
void BuildNoteContour(NotePlanContext& context, int32_t decodeFrame, const NoteContour& noteInfo,
                      const PresetParameters& presetRecord, bool skipReleaseFall, bool switchSlots) {
  const double p = context.framePeriod;
  TrackTimeline* timeline = context.timeline;
  const FrameWriter frames(timeline, p);
  Drawer D(context);

  // 1. Slots.
  NoteContour& cur = context.contours[context.contourSelector & 1];
  cur = noteInfo;
  context.presets[context.presetSelector & 1] = presetRecord;
  // pre refers to the slot's copy, not to presetRecord.
  const PresetParameters& pre = context.presets[context.presetSelector & 1];
  const double* v = pre.value;
  // No previous contour exists until one call has set hasPrevious at the end.
  NoteContour* prev = context.hasPrevious != 0 ? &context.contours[(context.contourSelector & 1) ^ 1] : nullptr;
  const double lead = v[PresetParameters::kAttackLeadTime];

  // 2. Flat mode by curve 17.
  const bool flat = timeline != nullptr && timeline->CurveValueAt(kCurveFlatMode, cur.startFrame) < 0.5f;
  // Compared with the mode of the call before. A change into shaped mode triggers the repair of
  // the previous note's frames at the end.
  const bool modeChanged = (flat ? 1 : 0) != context.flatMode;
  context.flatMode = flat ? 1 : 0;

  // 3. Target pitch.
  int64_t first = 0;
  // Example: the previous note ends at frame 100 and this one starts at 120, with lead 0.1 and
  // period 0.01 (10 frames). min(101, 120) = 101 and 120 - 10 - 1 = 109, so writes start at 109.
  // Without a previous note, writes start at frame 0, subject to ring clipping.
  if (prev != nullptr) {
    const int64_t leadFrames = p > 0.0 ? static_cast<int64_t>(lead / p) : 0;
    first = std::max<int64_t>(std::min<int64_t>(int64_t{prev->endFrame} + 1, cur.startFrame),
                              int64_t{cur.startFrame} - leadFrames - 1);
  }
  const int64_t tail = int64_t{cur.endFrame} + kTailFrames;
  frames.Each(first, tail, [&](int32_t, FrameParams& fp) { fp.noteTargetPitch = cur.pitch; });

  // 4. Times.
  cur.startTime = cur.startFrame * p;
  cur.glideStart = cur.startTime;
  cur.duration = cur.endFrame * p - cur.startTime;
  cur.endTime = cur.startTime + cur.duration;

  // Flat mode makes no draws and leaves the previous note's lengths untouched.
  if (flat) {
    // 5. Flat values over the note and its tail.
    frames.Each(first, tail, [&](int32_t, FrameParams& fp) {
      fp.pitch = cur.pitch;
      fp.dynamics = cur.loudness;
    });
  } else {
    // 6. Shape amount, isolation, preparation base.
    const float c16 = timeline != nullptr ? timeline->CurveValueAt(TrackTimeline::kCurveModeDependent, cur.startFrame)
                                          : 0.5f;
    ContourShape shape;
    // A signed square of the curve's distance from 0.5: 0.75 gives 0.25, 0.25 gives -0.25, and 0.5
    // (also the value without a timeline) gives 0.
    shape.h = std::fabs(2.0 * c16 - 1.0) * (2.0 * c16 - 1.0);
    double& h = shape.h;
    // The previous end uses its possibly moved glideStart. With lead 0.1, a gap of 0.35 s exceeds
    // max(0.3, 0.1), so the note counts as isolated.
    const bool isolated =
        prev == nullptr || cur.startTime - (prev->glideStart + prev->duration) > std::max(kIsolationGap, lead);
    const double E = v[PresetParameters::kPreparationBase] * kPreparationScale;
    const double prepSpread = v[14] * kPreparationScale;
    // The pitch step between the notes, taken as 0 without a previous note. The thresholds below
    // compare it with 50 and 500.
    const double delta = prev != nullptr ? static_cast<double>(cur.pitch) - prev->pitch : 0.0;

    // 7. Glide preparation.
    if (pre.glideUpward != 0 || pre.glideDownward != 0) {
      const double G = std::min(0.15 * cur.duration, 0.045);
      if (!isolated) {
        const double prevDuration = prev->duration;
        // A zero previous duration gives ratio 0, so the long-note case is never taken.
        const double ratio = prevDuration != 0.0 ? cur.duration / prevDuration : 0.0;
        if (delta > 50.0 && pre.glideUpward != 0) {
          double K = E;
          if (ratio > 1.6) {
            D(0.8, 0.3);
            // A weak shape amount from the curve is replaced by a drawn one.
            if (std::fabs(h) < 0.1) h = D(0.3, 0.1);
            const double F = 0.5 * cur.duration;
            // Example: a step of 750 gives m = 0.5 and a limit of 0.2. A 0.3 s note has F = 0.15,
            // which is at most 0.2, so K = max(0.15, E).
            if (delta > 500.0) {
              const double m = std::min((delta - 500.0) / 500.0, 1.0);
              K = F <= 0.25 - 0.1 * m ? std::max(F, E) : std::max(0.25 - 0.1 * m, E);
            } else {
              K = std::max(std::min(F, 0.25), E);
            }
          } else {
            const double F = D(0.8, 0.3);
            // Example: a draw of 0.8 and a previous duration of 0.5 give 0.8 × 0.05 × 2.5 = 0.1.
            if (std::fabs(h) < 0.1) h = std::min(F * std::min(0.1 * prevDuration, 0.08) * 2.5, 0.65);
            K = E;
          }
          // Shorter notes scale the shape amount linearly: a 0.2 s note halves it.
          if (cur.duration < 0.4) h = h * cur.duration / 0.4;
          shape.previousPreparation = K;
        } else if (delta < -50.0 && pre.glideDownward != 0) {
          D(0.8, 0.3);
          // Only a note more than 1.8 times the previous one's length, with a weak shape amount,
          // gets a negative drawn amount.
          if (cur.duration / (prevDuration != 0.0 ? prevDuration : 1.0) > 1.8 && std::fabs(h) < 0.1) h = -D(0.8, 0.1);
          if (prevDuration < 0.4) h = h * prevDuration / 0.4;
          double F = 0.2 * prevDuration;
          h = std::max(h, -1.0);
          // Example: a step of -750 gives fa = -0.5, which raises the cap on F to 0.3, and fb =
          // -2.5, which multiplies h by 1.75.
          if (delta < -500.0) {
            const double fa = std::min((delta + 500.0) / 500.0, 1.0);
            const double fb = std::min((delta - 500.0) / 500.0, 1.0);
            if (F > 0.25 - 0.1 * fa) F = 0.25 - 0.1 * fa;
            h = (1.0 - 0.3 * fb) * h;
            shape.previousPreparation = std::max(F, E);
          } else {
            shape.previousPreparation = std::max(std::min(F, 0.25), E);
          }
        } else if (delta >= -50.0 && delta <= 50.0) {
          D(0.0, std::min(0.1 * (0.5 * prevDuration + 0.5 * cur.duration), 0.03));
        }
      } else {
        D(0.0, G);
      }
    }

    // 8. The previous note's tail.
    double prevPreparation = 0.0;
    // The previous note's tail is refit in order: preparation first, then glide, then a redrawn
    // overshoot, then sustain, which takes the rest. Example: duration 0.5, preparation 0.1, glide
    // 0.1 and overshoot 0.08 leave a sustain of 0.22.
    if (!isolated) {
      const double base = shape.previousPreparation >= 0.0 ? shape.previousPreparation : E;
      double pv = std::min(D(base, prepSpread), 0.7 * prev->duration);
      pv = std::max(pv, 0.0);
      prevPreparation = pv;
      prev->preparationLength = pv;
      prev->glideLength = std::max(0.0, std::min(prev->glideLength, prev->duration - pv));
      if (prev->overshootLength > 0.0) {
        const double room = std::max(0.0, prev->duration - prev->glideLength - pv);
        // Redrawn only when the previous note had an overshoot; it is limited to the room the
        // glide and preparation leave.
        prev->overshootLength = std::clamp(D(v[10], v[11]), 0.0, room);
        if (prev->overshootLength < v[12]) {
          prev->overshootLength = 0.0;
          prev->settleDepth = prev->overshootDepth;
        }
      }
      // An empty stretch takes the depth of the stretch before it, so the pitch path has no step
      // there.
      if (prev->overshootLength == 0.0) prev->settleDepth = prev->overshootDepth;
      prev->sustainLength = std::max(0.0, prev->duration - prev->glideLength - pv - prev->overshootLength);
      if (prev->sustainLength == 0.0) prev->sustainDepth = prev->settleDepth;
    }

    // 9. This note's lengths and depths.
    cur.wobbleDepth = D(0.25 * v[4], v[5]);
    const double overshootUp = D(0.0, v[1]);
    cur.overshootDepth = overshootUp - D(v[4], v[1]);
    cur.settleDepth = D(0.0, v[2]);
    cur.sustainDepth = D(0.0, v[3]);
    cur.glideLength = isolated ? std::max(0.0, D(v[6], v[7])) : std::max(0.0, D(v[8], v[9]));
    // Each length is drawn and then fitted in turn: preparation up to 70% of the note, glide into
    // what is left, overshoot into the remainder.
    cur.preparationLength = std::min(std::max(0.0, D(E, prepSpread)), 0.7 * cur.duration);
    cur.glideLength = std::max(0.0, std::min(cur.glideLength, cur.duration - cur.preparationLength));
    cur.overshootLength =
        std::max(0.0, std::min(D(v[10], v[11]), cur.duration - cur.glideLength - cur.preparationLength));
    // A too-short overshoot is dropped, and glide plus preparation stretch to fill the whole note.
    // Duration 0.5 with glide 0.1 and preparation 0.15 gives k = 2, so 0.2 and 0.3 leave no
    // sustain.
    if (cur.overshootLength > 0.0 && cur.overshootLength < v[12]) {
      cur.overshootLength = 0.0;
      const double moving = cur.glideLength + cur.preparationLength;
      if (moving > 0.0) {
        const double k = cur.duration / moving;
        cur.glideLength *= k;
        cur.preparationLength *= k;
      }
    }
    if (cur.overshootLength == 0.0) cur.settleDepth = cur.overshootDepth;
    cur.sustainLength =
        std::max(0.0, cur.duration - cur.glideLength - cur.preparationLength - cur.overshootLength);
    if (cur.sustainLength == 0.0) cur.sustainDepth = cur.settleDepth;
    // The current note uses a 0.25 s overshoot limit; later rescales use 0.15.
    ApplyShortStretchRules(cur, 0.25);

    // 10. Pitch track.
    const double pitch = cur.pitch;
    // An isolated note approaches over the lead time before the glide, from pitch - a to pitch -
    // b, then glides to its overshoot pitch with half the wobble.
    if (isolated) {
      const double a = D(v[15], v[16]);
      const double b = D(v[17], v[18]);
      const int32_t from = frames.FrameOf(cur.glideStart - lead);
      const int32_t at = frames.FrameOf(cur.glideStart);
      frames.PitchRamp(from, at, pitch - a, pitch - b);
      frames.PitchRamp(at, frames.FrameOf(cur.glideStart + cur.glideLength), pitch - b, pitch + cur.overshootDepth);
      cur.wobbleDepth *= 0.5;
    } else {
      // A positive shape amount starts the glide O later and lengthens the previous note by O.
      // Example: previous preparation 0.1 and h 0.25 give O = 0.2 × 2 × 0.25 = 0.1, so a 0.5 s
      // note is scaled by 0.8.
      if (h > 1e-8) {
        const double O = std::min((prevPreparation + 0.1) * 2.0 * h, 0.7 * (cur.duration - cur.glideLength));
        const double factor = cur.duration > 0.0 ? (cur.duration - O) / cur.duration : 1.0;
        cur.glideStart += O;
        ScaleLengths(cur, factor, 0.15);
        prev->duration += O;
        prev->preparationLength = (0.9 - 0.35 * h) * O * h + (1.0 - h) * prevPreparation;
        FillWithoutPreparation(*prev);
      } else if (h < -1e-8) {
        // A previous note whose glide was moved before its start first gets back the full span
        // from its glideStart to its end.
        if (prev->startTime > prev->glideStart) {
          const double span = prev->startTime + prev->duration - prev->glideStart;
          ScaleLengths(*prev, prev->duration > 0.0 ? span / prev->duration : 1.0, 0.15);
          prev->duration = span;
        }
        // Example: h -0.25 and glide 0.1 give R = 0.5 × 0.2 = 0.1, unless 80% of the previous
        // duration is smaller. This note then starts R earlier and the previous one loses R.
        const double R = std::min(0.8 * prev->duration, -2.0 * h * (cur.glideLength + 0.1));
        cur.glideStart -= R;
        ScaleLengths(cur, cur.duration > 0.0 ? (cur.duration + R) / cur.duration : 1.0, 0.15);
        ScaleLengths(*prev, prev->duration > 0.0 ? (prev->duration - R) / prev->duration : 1.0, 0.15);
      }
      // The previous note ends where this glide starts.
      if (prev->glideStart + prev->duration > cur.glideStart) {
        const double room = std::max(0.0, cur.glideStart - prev->glideStart);
        ScaleLengths(*prev, prev->duration > 0.0 ? room / prev->duration : 0.0, 0.15);
        prev->duration = room;
      }
      const double prevPitch = prev->pitch;
      if (prev->sustainLength > 0.0) {
        const double sustainStart = prev->glideStart + prev->glideLength + prev->overshootLength;
        // A sustain of 0.03 s or less has no settling part. A sustain of 0.2 s settles over
        // max(0.06, 0.03) = 0.06 s.
        const double U = prev->sustainLength <= 0.03 ? 0.0 : std::max(0.3 * prev->sustainLength, 0.03);
        int32_t s0 = frames.FrameOf(sustainStart);
        const int32_t s1 = frames.FrameOf(sustainStart + U);
        const int32_t s2 = frames.FrameOf(sustainStart + prev->sustainLength);
        const FrameParams* there = frames.At(s0);
        // -FLT_MAX marks a frame with no pitch written. Otherwise the ramp continues from whatever
        // pitch the frame already holds.
        double startValue = there != nullptr && there->pitch != -FLT_MAX ? there->pitch : prevPitch + prev->settleDepth;
        // Without skipReleaseFall, frames before decodeFrame are never rewritten, so the ramp
        // starts at decodeFrame from the pitch found there.
        if (!skipReleaseFall && s0 < decodeFrame) {
          s0 = decodeFrame;
          const FrameParams* existing = frames.At(s0);
          startValue = existing != nullptr && existing->pitch != -FLT_MAX ? existing->pitch : startValue;
        }
        if (s0 < s1) {
          frames.PitchRamp(s0, s1, startValue, prevPitch + prev->settleDepth);
          frames.PitchRamp(s1, s2, prevPitch + prev->settleDepth, prevPitch + prev->sustainDepth);
        } else if (s0 <= s2) {
          frames.PitchRamp(s0, s2, startValue, prevPitch + prev->sustainDepth);
        }
      }
      // The glide from the previous sustain into this note's overshoot, with its bump.
      const double prevSustainPitch = prevPitch + prev->sustainDepth;
      const double target = pitch + cur.overshootDepth;
      const int32_t g0 = frames.FrameOf(prev->glideStart + prev->duration - prev->preparationLength);
      const int32_t g1 = frames.FrameOf(cur.glideStart + cur.glideLength);
      double B = D(v[20], v[21]);
      // Small steps weaken the bump: a step of 150 scales B by 0.5 × 0.85 + 0.15 = 0.575.
      if (std::fabs(delta) < 300.0) B *= std::fabs(delta) / 300.0 * 0.85 + 0.15;
      // The bump is negative and reaches full size only with an overshoot of 0.1 s or more: a 0.05
      // s overshoot gives -0.5 B.
      const double q = -std::min(cur.overshootLength / 0.1, 1.0) * B;
      const double exponent = v[22];
      const int64_t span = int64_t{g1} - g0;
      frames.Each(g0, g1, [&](int32_t f, FrameParams& fp) {
        // x runs from -1 to 1 across the glide. The bump is 0 at both ends and 1 at x = 0, so only
        // the middle is pushed. An empty span gives x = 1: the target pitch with no bump.
        const double x = span > 0 ? -1.0 + 2.0 * static_cast<double>(f - g0) / static_cast<double>(span) : 1.0;
        const double s = (x < 0.0 ? -1.0 : 1.0) * std::pow(std::fabs(x), exponent);
        const double baseValue = prevSustainPitch + (s + 1.0) / 2.0 * (target - prevSustainPitch);
        const double bump = x < 0.0 ? std::sqrt(std::fabs(std::cos(x * kPi / 2.0))) : Cos2(x * kPi / 2.0);
        fp.pitch = static_cast<float>(baseValue + q * bump);
      });
    }
    // Glide end, overshoot with its wobble dip.
    const double glideEnd = cur.glideStart + cur.glideLength;
    const int32_t o0 = frames.FrameOf(glideEnd);
    if (FrameParams* fp = frames.At(o0)) fp->pitch = static_cast<float>(pitch + cur.overshootDepth);
    const double overshootEnd = glideEnd + cur.overshootLength;
    const int32_t o1 = frames.FrameOf(overshootEnd);
    if (o1 > o0) {
      const double span = static_cast<double>(o1 - o0);
      frames.Each(o0, o1, [&](int32_t f, FrameParams& fp) {
        const double u = (f - o0) / span;
        const double depth = cur.overshootDepth + (cur.settleDepth - cur.overshootDepth) * u;
        // Cos2((2u - 1)π/2) is 0 at both ends and 1 at the middle, so the wobble dip is deepest
        // halfway through the overshoot.
        fp.pitch = static_cast<float>(pitch + depth - cur.wobbleDepth * Cos2((2.0 * u - 1.0) * kPi / 2.0));
      });
    }
    // Sustain: one ramp, or steps of 0.2 s.
    const double sustainEnd = overshootEnd + cur.sustainLength;
    const int32_t e0 = frames.FrameOf(sustainEnd);
    // A sustain of 0.3 s or more wanders through a new drawn depth every 0.2 s. For 0.7 s,
    // segments end at 0.2, 0.4 and 0.6, and a last ramp from 0.6 to 0.7 reaches sustainDepth.
    if (cur.sustainLength < 0.3) {
      frames.PitchRamp(o1, e0, pitch + cur.settleDepth, pitch + cur.sustainDepth);
    } else {
      double t = overshootEnd;
      double value = pitch + cur.settleDepth;
      while (t + 0.2 < sustainEnd) {
        const double next = pitch + D(0.0, v[3]);
        frames.PitchRamp(frames.FrameOf(t), frames.FrameOf(t + 0.2), value, next);
        value = next;
        t += 0.2;
      }
      frames.PitchRamp(frames.FrameOf(t), e0, value, pitch + cur.sustainDepth);
    }
    // End falls.
    const double fall = D(20.0, 15.0);
    const int32_t r0 = frames.FrameOf(cur.endTime + v[25]);
    // The fall ramps until endTime + v[25] and then holds until endTime + v[27]; r1 is never
    // before r0.
    const int32_t r1 = std::max(r0, frames.FrameOf(cur.endTime + v[27]));
    frames.PitchRamp(e0, r0, pitch + cur.sustainDepth, pitch + cur.sustainDepth - fall);
    frames.Each(int64_t{r0} + 1, r1, [&](int32_t, FrameParams& fp) {
      fp.pitch = static_cast<float>(pitch + cur.sustainDepth - fall);
    });
    if (cur.sustainLength > 0.15) {
      // The extra falls start near the sustain's end: 0.15 s into a 0.2 s sustain, or 0.95 s into
      // a 1.0 s one. They subtract from the pitch already written.
      const double ts = overshootEnd + std::max(0.5 * cur.sustainLength, cur.sustainLength - 0.05);
      double firstFall = D(v[23], v[24]);
      double secondFall = v[26];
      if (skipReleaseFall) {
        // Both falls are zeroed after firstFall is drawn, so the draw sequence is the same either
        // way.
        firstFall = 0.0;
        secondFall = 0.0;
      }
      const int32_t t0 = frames.FrameOf(ts);
      const int32_t t1 = frames.FrameOf(ts + v[25]);
      const int32_t t2 = frames.FrameOf(cur.endTime + v[27]);
      if (firstFall != 0.0 || secondFall != 0.0) {
        frames.Each(t0, t1, [&](int32_t f, FrameParams& fp) {
          const double u = t1 > t0 ? static_cast<double>(f - t0) / (t1 - t0) : 1.0;
          fp.pitch -= static_cast<float>(firstFall * u);
        });
        frames.Each(int64_t{t1} + 1, t2, [&](int32_t f, FrameParams& fp) {
          const double u = t2 > t1 ? static_cast<double>(f - t1) / (t2 - t1) : 1.0;
          fp.pitch -= static_cast<float>(firstFall + secondFall * u);
        });
      }
    }

    // 11. Loudness.
    const double Q = cur.loudness;
    const double N = cur.glideStart;
    const double T = cur.endTime;
    const double depth29 = v[29];
    double R = N;
    if (isolated) {
      // An isolated attack sets dynamics outright, rising from Q - 2 × v[29] to Q over up to 0.3 s
      // before the glide start, ending at most 0.1 s after it.
      const double a0 = std::max(N - 0.3, 0.0);
      const double a1 = std::min(0.5 * T + 0.5 * N, N + 0.1);
      const int32_t f0 = frames.FrameOf(a0);
      const int32_t f1 = frames.FrameOf(a1);
      frames.Each(f0, f1, [&](int32_t f, FrameParams& fp) {
        const double u = f1 > f0 ? static_cast<double>(f1 - f) / (f1 - f0) : 0.0;
        fp.dynamics = static_cast<float>(std::max(0.0, Q - 2.0 * depth29 * Sin2(u * kPi / 2.0)));
      });
      R = a1;
    } else {
      const double a0 = std::max(0.8 * prev->glideStart + 0.2 * N, N - 0.3);
      const double a1 = std::min(0.5 * T + 0.5 * N, N + 0.05);
      const double peak = std::max(N - 0.1, 0.5 * prev->glideStart + 0.5 * N);
      // Example: an attack span of 0.2 s with v[29] at 0.5 gives a dip of 0.25. The dip never
      // exceeds 0.3.
      const double dip = std::min((a1 - a0) * depth29 / 0.4, 0.3);
      const int32_t f0 = frames.FrameOf(a0);
      const int32_t f1 = frames.FrameOf(a1);
      const int32_t fp0 = frames.FrameOf(peak);
      const FrameParams* there = frames.At(f0);
      const double from = there != nullptr ? there->dynamics : Q;
      frames.Each(f0, f1, [&](int32_t f, FrameParams& fp) {
        const double u = f1 > f0 ? static_cast<double>(f - f0) / (f1 - f0) : 1.0;
        double shapeValue = 0.0;
        if (f <= fp0) {
          shapeValue = fp0 > f0 ? Sin2(static_cast<double>(f - f0) / (fp0 - f0) * kPi / 2.0) : 1.0;
        } else {
          shapeValue = f1 > fp0 ? Sin2(static_cast<double>(f1 - f) / (f1 - fp0) * kPi / 2.0) : 0.0;
        }
        // The attack blends linearly from the dynamics found at the first frame to Q. The dip,
        // shaped by Sin2, rises until the peak frame and falls back to 0 at the attack's end.
        fp.dynamics = static_cast<float>(std::max(0.0, from + (Q - from) * u - dip * shapeValue));
      });
      R = a1;
    }
    // Decay, then the release continuation.
    const double cl = std::min(0.8 * T + 0.2 * N, R + 1.2);
    double decayDepth = v[PresetParameters::kLoudnessDecayDepth];
    // The decay reaches its full depth only when it has 1.2 s. A 0.6 s decay gets half the depth.
    if (cl - R < 1.2) decayDepth *= std::max(0.0, cl - R) / 1.2;
    const double norm = Sin2(0.33 * kPi);
    const int32_t d0 = frames.FrameOf(R);
    const int32_t d1 = frames.FrameOf(cl);
    frames.Each(d0, d1, [&](int32_t f, FrameParams& fp) {
      const double u = d1 > d0 ? static_cast<double>(f - d0) / (d1 - d0) : 1.0;
      // Dividing by norm makes the Sin2 term run from 0 to 1, so dynamics fall from Q to Q -
      // decayDepth at frame d1.
      fp.dynamics = static_cast<float>(std::max(0.0, Q - Sin2(u * 0.33 * kPi) * decayDepth / norm));
    });
    const int32_t d2 = frames.FrameOf(std::max(T, cur.endFrameAgain * p) + 0.3);
    const double quarter = 0.25 * v[PresetParameters::kLoudnessDecayDepth];
    frames.Each(int64_t{d1} + 1, d2, [&](int32_t f, FrameParams& fp) {
      double value = Q - decayDepth;
      if (!skipReleaseFall) {
        const double u = d2 > d1 ? static_cast<double>(f - d1) / (d2 - d1) : 1.0;
        // This term is 0 at u = 0 and 1 at u = 1, so the release sinks up to a further quarter of
        // the preset's unscaled decay depth.
        value -= quarter * (Sin2((u * 0.17 + 0.33) * kPi) - norm) / (1.0 - norm);
      }
      fp.dynamics = static_cast<float>(std::max(0.0, value));
    });
    // Accent.
    const double scale = cur.accent > 64 ? 0.2 : 0.6;
    // Example with offset 0: accent 96 gives 0.5 × 0.2 = 0.1, and accent 32 gives -0.5 × 0.6 =
    // -0.3.
    const double a = std::clamp((cur.accent - 64) / 64.0 * scale + v[PresetParameters::kAccentOffset], -1.0, 1.0);
    // A negative accent with a previous note starts up to 0.05 s before the glide start.
    const double cy = a < 0.0 && prev != nullptr ? N - std::min(0.5 * prev->duration, 0.05) : N;
    const double z = std::min(T, N + 0.11);
    const double mid = 0.35 * z + 0.65 * cy;
    const int32_t c0 = frames.FrameOf(cy);
    const int32_t c1 = frames.FrameOf(z);
    const int32_t cm = frames.FrameOf(mid);
    frames.Each(c0, c1, [&](int32_t f, FrameParams& fp) {
      double bump = 0.0;
      if (f <= cm) {
        bump = cm > c0 ? std::sin(static_cast<double>(f - c0) / (cm - c0) * kPi / 2.0) : 1.0;
      } else {
        bump = c1 > cm ? std::sin(static_cast<double>(c1 - f) / (c1 - cm) * kPi / 2.0) : 0.0;
      }
      // The bump peaks at the mid frame, so accent 0.1 adds at most 0.03. The result stays within
      // [0, 1].
      fp.dynamics = static_cast<float>(std::clamp(fp.dynamics + 0.3 * a * bump, 0.0, 1.0));
    });
    // Reached only in shaped mode, so a change means the previous note was flat. The glide writes
    // above are overwritten with its flat values up to the frame before this note's glide start.
    if (modeChanged && prev != nullptr) {
      // The previous note was shaped flat: its frames keep flat values up to this note.
      const int64_t stop = std::min<int64_t>(prev->endFrame, frames.FrameOf(N)) - 1;
      frames.Each(prev->startFrame, stop, [&](int32_t, FrameParams& fp) {
        fp.pitch = prev->pitch;
        fp.dynamics = prev->loudness;
      });
    }
  }

  // 12. Slots.
  if (switchSlots) {
    context.contourSelector ^= 1;
    context.presetSelector ^= 1;
  }
  // Set even when the slots are not switched.
  context.hasPrevious = 1;
}

// ---- voiced consonant dip ----

const CEnvelope* VoicedConsonantEnvelope(NotePlanContext& context, int32_t consonantClass, const CDBSinger* singer) {
  // The class indexes these three slots in order. A cloned envelope is owned by the context and
  // reused for every later call, whatever singer is passed. A failed lookup is not stored, so it
  // is tried again next time.
  std::unique_ptr<CEnvelope>* slots[3] = {&context.voicedAffricates, &context.voicedFricatives,
                                          &context.voicedPlosives};
  if (consonantClass < 0 || consonantClass > 2) return nullptr;
  std::unique_ptr<CEnvelope>& slot = *slots[consonantClass];
  if (slot) return slot.get();
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  const CPhoneticUnitGroup* groups = dictionary != nullptr ? dictionary->GetGroups() : nullptr;
  if (groups == nullptr) return nullptr;
  const PhoneticGroup* group = groups->GetGroup(groups->FindGroupIndex(kVoicedConsonantGroups[consonantClass]));
  if (group == nullptr || group->envelope == nullptr) return nullptr;
  slot.reset(group->envelope->Clone());
  return slot.get();
}

// The first of the three classes that contains the phoneme wins; consonantClass is left unchanged
// when none does.
bool ClassifyVoicedConsonant(const char* phoneme, const CDBSinger* singer, int32_t& consonantClass) {
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  const CPhoneticUnitGroup* groups = dictionary != nullptr ? dictionary->GetGroups() : nullptr;
  if (groups == nullptr || phoneme == nullptr) return false;
  for (int32_t k = 0; k < 3; ++k) {
    if (groups->ContainsName(phoneme, kVoicedConsonantGroups[k])) {
      consonantClass = k;
      return true;
    }
  }
  return false;
}

void ApplyVoicedConsonantDip(NotePlanContext& context, const NoteMessage& message, int32_t nucleusIndex,
                             int32_t joinWindow, const CDBSinger* singer, bool switchSlots) {
  // 1. Message slots.
  if (switchSlots) context.messageSelector ^= 1;
  context.messages[context.messageSelector & 1] = message;
  const NoteMessage& previous = context.messages[(context.messageSelector & 1) ^ 1];

  // 2. Gap to the previous note.
  int64_t gap = 0;
  bool isolated = true;
  bool longGap = false;
  // A previous start of 0 counts as no previous note, and the note stays isolated. The gap is
  // measured from the previous note's end.
  if (previous.start != 0) {
    gap = int64_t{message.start} - previous.duration - previous.start;
    isolated = gap > joinWindow;
    longGap = gap >= 87;
  }

  // 3. The earliest of the voiced consonants directly before the nucleus.
  if (nucleusIndex <= 0 || nucleusIndex > message.phonemeCount) return;
  int32_t onset = -1;
  int32_t consonantClass = -1;
  // The scan skips non-voiced phonemes until it meets a voiced one, then follows the run of voiced
  // ones back and stops at the next non-voiced one. With phonemes unvoiced, voiced, voiced before
  // the nucleus, the onset is index 1 and its class comes from that phoneme.
  for (int32_t i = nucleusIndex - 1; i >= 0; --i) {
    int32_t k = -1;
    if (!ClassifyVoicedConsonant(message.phonemes[i], singer, k)) {
      if (onset >= 0) break;
      continue;
    }
    onset = i;
    consonantClass = k;
  }
  if (onset < 0) return;
  const CEnvelope* envelope = VoicedConsonantEnvelope(context, consonantClass, singer);
  if (envelope == nullptr) return;

  // 4. The window around the onset consonant's event.
  TrackTimeline* timeline = context.timeline;
  if (timeline == nullptr || timeline->firstEventSlot == nullptr || timeline->firstEventSlot->event == nullptr) return;
  const NoteEvent* firstEvent = timeline->firstEventSlot->event;
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  // Without a dictionary the index is -1, so only an event whose leftPhoneme is -1 can match.
  const int onsetIndex = dictionary != nullptr ? dictionary->FindPhoneme(message.phonemes[onset]) : -1;
  const NoteEvent* found = nullptr;
  for (NoteEventIterator it = timeline->NoteEventIteratorFor(firstEvent); it != timeline->NoteEventsEnd(); ++it) {
    if (it->leftPhoneme == onsetIndex) {
      found = &*it;
      break;
    }
  }
  if (found == nullptr) return;
  const int64_t m = found->startFrame;
  const int64_t o = found->endFrame;
  // The window mirrors the event on both sides: an event at 100 to 120 gives 80 to 140, before the
  // limits apply.
  int64_t from = std::max<int64_t>(0, 2 * m - o);
  if (!isolated) {
    // A joined note does not reach back further than a quarter of the previous note's duration
    // before the gap.
    from = std::max<int64_t>(from, static_cast<int64_t>(firstEvent->startFrame - gap - 0.25 * previous.duration));
  }
  const int64_t to =
      std::min<int64_t>(static_cast<int64_t>(firstEvent->startFrame + 0.75 * message.duration), 2 * o - m);

  // 5. Rising and falling joins.
  const bool rising = previous.start > 0 && message.pitch >= previous.pitch + 50.0f;
  const bool falling = !rising && message.pitch <= previous.pitch;
  // Joined notes that are short for their direction get no dip, and neither does any window under
  // 15 frames.
  if (!isolated && ((rising && message.duration < 40) || (falling && message.duration < 70))) return;
  if (to - from < 15) return;

  // 6. The dip.
  double scale = isolated ? 1.0 : 0.25;
  if (rising) scale *= 1.5;
  if (falling && !longGap) scale *= 0.5;
  const FrameWriter frames(timeline, context.framePeriod);
  const double span = static_cast<double>(to - from);
  // The envelope is read at positions in [0, 1) over [from, to) and added to the pitch already
  // present, so pitch must already be written for these frames.
  frames.Each(from, to - 1, [&](int32_t f, FrameParams& fp) {
    const double x = envelope->GetValue((f - from) / span);
    fp.pitch = static_cast<float>(fp.pitch + x * scale);
  });
}

// ---- marked-phoneme levels ----

void UpdateMarkedPhonemeLevels(NoteSequencer& sequencer, int32_t decodeFrame) {
  TrackTimeline* timeline = sequencer.timeline;
  if (timeline == nullptr) return;
  // A period of 1.0 only serves At and Each; no times are converted here.
  const FrameWriter frames(timeline, 1.0);
  auto level = [&](int64_t f) {
    const FrameParams* p = frames.At(static_cast<int32_t>(f));
    return p != nullptr ? static_cast<double>(p->markedLevel) : 0.0;
  };
  // A linear ramp over [a, a + d) from the level at a to target.
  auto ramp = [&](int64_t a, int64_t d, double target) {
    const double startLevel = level(a);
    frames.Each(a, a + d - 1, [&](int32_t f, FrameParams& fp) {
      // Example: three frames ramping from 0 to 1 get 0, 0.5 and 1. A one-frame ramp sets the
      // target directly.
      const double u = d > 1 ? static_cast<double>(f - a) / static_cast<double>(d - 1) : 1.0;
      fp.markedLevel = static_cast<float>(startLevel + (target - startLevel) * u);
    });
  };
  auto fill = [&](int64_t a, int64_t b, float value) {
    frames.Each(a, b - 1, [&](int32_t, FrameParams& fp) { fp.markedLevel = value; });
  };
  NoteEventIterator it = timeline->NoteEventsBegin();
  while (it != timeline->NoteEventsEnd() && it->endFrame <= decodeFrame) ++it;
  for (; it != timeline->NoteEventsEnd(); ++it) {
    const int64_t s = it->startFrame;
    const int64_t e = it->endFrame;
    if (e <= s) continue;
    const int64_t split = s + it->splitPoint;
    const bool left = it->leftMark != 0;
    const bool right = it->rightMark != 0;
    // An unmarked event falls to 0 over one to three frames, starting one frame before it, then
    // holds 0 to its end.
    if (!left && !right) {
      const int64_t b0 = std::max<int64_t>(s - 1, 0);
      const int64_t d = std::clamp<int64_t>(e - s, 1, 3);
      ramp(b0, d, 0.0);
      fill(b0 + d, e, 0.0f);
      continue;
    }
    // The marked stretch is the whole event with both marks, or runs from the start or to the
    // split point with one mark.
    int64_t a = left ? s : split;
    const int64_t c = right ? e : split;
    if (s < a) {
      const int64_t d = std::clamp<int64_t>(a - s, 3, 7);
      // Example with start 0 and split 4: d is 4, so the ramp reaches 1 at the split. With split
      // 10, d is 7 and the stretch starts at frame 7 instead.
      if (a - d <= s) {
        const int64_t r = std::max<int64_t>(a - d, 0);
        ramp(r, a - r, 1.0);
      } else {
        ramp(s, d, 1.0);
        a = s + d;
      }
    }
    fill(a, c, 1.0f);
    if (c < e) {
      // Example with split 10 and end 30: the fall starts at frame 9, reaches 0 over 7 frames,
      // then 0 holds to the end.
      const int64_t d = std::clamp<int64_t>(e - split, 3, 7);
      const int64_t r = std::max<int64_t>(c - 1, 0);
      const int64_t len = std::min(d, e - r);
      ramp(r, len, 0.0);
      fill(r + len, e, 0.0f);
    }
  }
}

}  // namespace TKZ5
