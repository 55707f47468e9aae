// Shaping frames with a singer's timbre tables: the correction of a table at a frequency is the curve
// at the target pitch and dynamics less the curve at the unit's recorded ones; two-phoneme units blend
// the corrections of their two phonemes along the event.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "score/timeline_records.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/resonance.h"
#include "synth/instance/synth_instance.h"
#include "synth/timbre/timbre_shaper.h"
#include "voicedb/voice_registry.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

// The lookups of one table at the target and at the source point.
struct TableCorrection {
  TimbreLookup target;
  TimbreLookup source;
};

// The blend weight between the tables: along sqrt(a) into a vowel from a phoneme without a table of its
// own, along a^2 out of a vowel into one, linear otherwise.
float BlendWeight(int32_t first, int32_t second, int32_t defaultTable, float a) {
  // The sqrt is taken of a clamped to at least 0: a = 0.25 gives 0.5, so the blend moves early.
  if (first == defaultTable) return std::sqrt(std::max(a, 0.0f));
  // Squaring moves the blend late: a = 0.5 gives 0.25. When neither table is the default, the
  // weight is a unchanged.
  if (second == defaultTable) return a * a;
  return a;
}

}  // namespace

// A linear search over the tables; a negative phoneme or one without a table falls back to
// defaultTable_.
int32_t TimbreShaper::TableOf(int32_t phoneme) const {
  if (phoneme >= 0) {
    for (size_t i = 0; i < tables_.size(); ++i) {
      if (tables_[i].phonemeIndex == phoneme) return static_cast<int32_t>(i);
    }
  }
  return defaultTable_;
}

void TimbreShaper::ApplyToFrame(CSMSFrame& frame, int32_t frameIndex, const FrameSlot& slot,
                                const FrameParams& target, uint8_t apply, uint8_t remember, float /*a4*/,
                                TimbreMemory& memory) const {
  const NoteEvent* event = slot.event;
  const CDBDataPhUPart* part = event != nullptr ? event->candidate.part : nullptr;
  // Returning here leaves memory untouched even when remember is set.
  if (part == nullptr || tables_.empty()) return;
  const float m = part->keyPitch;
  const float s = part->dynamics;
  const int32_t v = TableOf(event->leftPhoneme);
  // A right phoneme of -1 marks a single-phoneme unit, whose second table is the default one.
  const int32_t u = event->rightPhoneme != -1 ? TableOf(event->rightPhoneme) : defaultTable_;
  const int32_t length = event->endFrame - event->startFrame;
  // An event of no length sits at its start.
  const float a = length != 0 ? static_cast<float>(frameIndex - event->startFrame) / static_cast<float>(length) : 0.0f;
  const bool single = event->rightPhoneme == -1;
  const bool blend = !single && v != u;
  // Without a blend, the weight is only the position a, which is kept for the unvoiced pass.
  const float weight = blend ? BlendWeight(v, u, defaultTable_, a) : a;

  if (apply != 0 && v < GetTableCount() && u < GetTableCount()) {
    TableCorrection first;
    TableCorrection second;
    LocateCells(first.target, GetTable(v), target.pitch, target.dynamics);
    LocateCells(first.source, GetTable(v), m, s);
    if (blend) {
      LocateCells(second.target, GetTable(u), target.pitch, target.dynamics);
      LocateCells(second.source, GetTable(u), m, s);
    }
    // A correction is the target value minus the source value, in dB. With cv = 2, cu = 6 and a
    // weight of 0.25, the blend gives 3.
    const auto correction = [&](float f) {
      const float cv = EnvelopeValueAt(first.target, f) - EnvelopeValueAt(first.source, f);
      if (!blend) return cv;
      const float cu = EnvelopeValueAt(second.target, f) - EnvelopeValueAt(second.source, f);
      return cv + (cu - cv) * weight;
    };
    // Resonances are shaped only when the frame carries both the EpR and the resonance-list bits
    // and holds at least one resonance.
    const bool resonances = (frame.mask & FrameBits::kEpR) != 0 && (frame.mask & FrameBits::kResonanceList) != 0 &&
                            frame.resonanceCount >= 1;
    const bool peaks = (frame.mask & FrameBits::kPeakFrequencies) != 0 && (frame.mask & FrameBits::kPeakMagnitudes) != 0;
    const auto shapeResonance = [&](CResonance* r) {
      // Only the amplitude changes: it gains the correction at the resonance's own frequency,
      // while frequency and bandwidth pass through Set unchanged.
      if (r != nullptr) r->Set(r->frequency, r->amplitude + correction(static_cast<float>(r->frequency)), r->bandwidth);
    };
    if (resonances) {
      if (frame.epRResonanceCount > 0) shapeResonance(frame.epRResonances[0]);
      const int32_t n = std::min(frame.resonanceCount, CSMSFrame::kResonanceSlots);
      for (int32_t i = 0; i < n; ++i) shapeResonance(frame.resonances[i]);
    }
    // The same table on both phonemes corrects the peaks as well; otherwise the peaks only stand in
    // for a frame without resonances.
    const bool sameTable = !single && v == u;
    if (peaks && (!resonances || sameTable)) {
      for (int32_t i = 0; i < frame.peakCount; ++i) {
        const float f = frame.peakFrequencies[i];
        // Peaks at 0 Hz or below are skipped.
        if (f > 0.0f) frame.peakMagnitudes[i] += correction(f);
      }
    }
  }
  // Memory is written even when apply is 0 or the tables were out of range, so the unvoiced pass
  // still gets the tables and the weight.
  if (remember != 0) memory = TimbreMemory{v, u, m, s, weight};
}

void TimbreShaper::ApplyPitchToFrame(CSMSFrame& frame, int32_t /*frameIndex*/, const FrameSlot& slot,
                                     const FrameParams& target, float /*a4*/, const TimbreMemory& memory) const {
  const int32_t v = memory.firstTable;
  const int32_t u = memory.secondTable;
  float m = memory.sourcePitch;
  float s = memory.sourceDynamics;
  const CDBDataPhUPart* part = slot.event != nullptr ? slot.event->candidate.part : nullptr;
  if (part != nullptr) {
    // The unit part fills in only what no voiced frame has remembered yet.
    if (m == -FLT_MAX) m = part->keyPitch;
    if (s == kUnsetDynamics) s = part->dynamics;
  }
  // Rejects negative indices too, since the remembered state is not checked elsewhere.
  if (v < 0 || u < 0 || v >= GetTableCount() || u >= GetTableCount()) return;
  const int32_t k = frame.envelopeCount;
  float* re = (frame.mask & FrameBits::kEnvelopeMagnitudes) != 0 ? frame.envelopeMagnitudes.data() : nullptr;
  float* im = (frame.mask & FrameBits::kEnvelopePhases) != 0 ? frame.envelopePhases.data() : nullptr;
  if (k < 2 || (re == nullptr && im == nullptr)) return;
  // The recorded pitch in Hz: 0 cents gives 440 Hz and 1200 cents gives 880 Hz. An unset pitch
  // gives 0 Hz, so shaping starts at bin 0.
  const float h = m > -FLT_MAX ? 440.0f * std::exp2(m / 1200.0f) : 0.0f;
  // The bin spacing in Hz: a Nyquist of 22050 Hz over 513 bins gives about 43.07 Hz, so 500 Hz is
  // a step of 11 bins.
  const float q = nyquist_ / static_cast<float>(k - 1);
  // Bins at least one apart, however fine the spectrum.
  const auto bins = [q](float hz) { return std::max<int32_t>(1, static_cast<int32_t>(hz / q)); };
  const float start = h / q;
  // This test also rejects a NaN start.
  if (!(start < static_cast<float>(k))) return;
  int32_t p = static_cast<int32_t>(start);
  int32_t step = bins(500.0f);

  TableCorrection first;
  TableCorrection second;
  LocateCells(first.target, GetTable(v), target.pitch, target.dynamics);
  LocateCells(first.source, GetTable(v), m, s);
  // Unlike ApplyToFrame, this pass blends whenever the tables differ, including a single-phoneme
  // unit whose vowel table is not the default.
  const bool blend = v != u;
  if (blend) {
    LocateCells(second.target, GetTable(u), target.pitch, target.dynamics);
    LocateCells(second.source, GetTable(u), m, s);
  }
  const float weight = BlendWeight(v, u, defaultTable_, memory.positionWeight);
  float previous = 0.0f;
  bool firstPoint = true;
  while (p < k) {
    const float f = static_cast<float>(p) * q;
    float c = EnvelopeValueAt(first.target, f) - EnvelopeValueAt(first.source, f);
    if (blend) {
      const float cu = EnvelopeValueAt(second.target, f) - EnvelopeValueAt(second.source, f);
      c += (cu - c) * weight;
    }
    // The limit is 10 dB at 0 Hz, 12.5 dB at 750 Hz and 15 dB from 1500 Hz up.
    const float limit = 10.0f + 5.0f * std::min(f / 1500.0f, 1.0f);
    c = std::clamp(c, -limit, limit);
    if (!firstPoint) {
      // Ramps linearly from the previous point's correction at bin p − step toward c at p. Bins
      // below the first point, and bins from the last point up, stay unchanged.
      for (int32_t i = std::max(p - step, 0); i < p; ++i) {
        const float g = previous + (c - previous) * static_cast<float>(i - p + step) / static_cast<float>(step);
        // Converts dB to a linear factor: g = 6 gives about 1.995.
        const float factor = std::pow(10.0f, g / 20.0f);
        if (re != nullptr) re[i] *= factor;
        if (im != nullptr) im[i] *= factor;
      }
    }
    previous = c;
    firstPoint = false;
    // Widening the step before advancing p keeps the next ramp's span equal to the distance
    // between its two points.
    if (f > 8500.0f) {
      step = bins(1500.0f);
    } else if (f > 4500.0f) {
      step = bins(1000.0f);
    } else if (f > 2500.0f) {
      step = bins(750.0f);
    }
    p += step;
  }
}

void SynthInstance::ApplyTimbreToFrame(int32_t frame, CSMSFrame& output, const FrameSlot& slot,
                                       const FrameParams& target, uint8_t apply, uint8_t remember) {
  const NoteEvent* event = slot.event;
  // Shaping needs an event with both a bank and a program set, and a registry to find its shaper
  // in.
  if (apply == 0 || event == nullptr || event->bank == -1 || event->program == -1 || registry_ == nullptr) return;
  const TimbreShaper* shaper = FindTimbreShaper(event->bank, event->program);
  if (shaper == nullptr) return;
  FrameParams shaped = target;
  // The shaper works on a copy, so the caller's target stays unchanged.
  shaped.tracePitch = 0.0f;
  const float curve2 = ControlCurveAt(2, frame);
  // In real-time mode, curve 2 shifts the target dynamics around 0.5: 0.7 − 0.5 + 0.6 = 0.8.
  // Otherwise curve 2 replaces the dynamics outright. Either result is clamped to 0..1.
  shaped.dynamics = std::clamp(IsRealtime() ? curve2 - 0.5f + target.dynamics : curve2, 0.0f, 1.0f);
  // timbreMemory_ belongs to the instance, so engines sharing a shaper keep separate state. The
  // tuning passed here is ignored by the shaper.
  shaper->ApplyToFrame(output, frame, slot, shaped, apply, remember, setup_.tuning, timbreMemory_);
}

}  // namespace TKZ5
