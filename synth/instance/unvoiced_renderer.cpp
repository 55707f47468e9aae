/*
 * Renders frames without a pitch. RenderUnvoicedFrame copies the first pair frame's complex
 * spectrum into the instance's output frame at the engine's resolution. It then applies, in order,
 * timbre shaping, the dynamics gain, the fricative low-band cut, multiphone mixing and ducking,
 * the loudness ratio, stretched-consonant resynthesis (offline only) and the VQM gain. The
 * envelope arrays hold each bin's two complex parts (the resynthesis reads them as re and im), so
 * each step scales both. The resynthesis works in render_'s curve and analysis buffers and reads
 * noiseTable_.
 */
#include "synth/instance/unvoiced_renderer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "synth/output/output_frame_processor.h"
#include "synth/instance/synth_instance.h"
#include "synth/instance/voiced_renderers.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

// Index of the control curve read as the dynamics value.
constexpr int kCurveDynamics = 2;
constexpr float kLowBandFloor = 0.0031622776f;  // -50 dB
// Noise table positions: one second in, cycling over three seconds of time.
constexpr int32_t kNoiseStart = 44100;
constexpr int32_t kNoiseCycle = 132301;

// Scaling both parts by one factor changes each bin's amplitude and keeps its phase angle. The
// count is limited to both capacities, so a count larger than the storage writes nothing beyond
// it.
void ScaleSpectrum(CSMSFrame& frame, float factor) {
  const int32_t n = std::min({frame.envelopeCount, frame.envelopeMagnitudes.capacity(), frame.envelopePhases.capacity()});
  for (int32_t i = 0; i < n; ++i) {
    frame.envelopeMagnitudes[i] *= factor;
    frame.envelopePhases[i] *= factor;
  }
}

// A spectrum needs the mask bit and both arrays; any step given a frame without one returns at
// once.
bool HasSpectrum(const CSMSFrame& frame) {
  return (frame.mask & FrameBits::kEnvelopeArrays) != 0 && frame.envelopeMagnitudes && frame.envelopePhases;
}

}  // namespace

// Trace: d = 0.3 gives g = 0.3, 10^(-1.5/20) ≈ 0.841 (-1.5 dB). d = 1.0 gives g = -0.4, halved to
// -0.2, 10^(1/20) ≈ 1.122 (+1 dB). d = 0.6 gives exactly 1.
float UnvoicedDynamicsGain(float dynamics) {
  const float g = 0.6f - dynamics;
  return std::pow(10.0f, -(g < 0.0f ? g * 0.5f : g) * 5.0f / 20.0f);
}

// c and d are the entry positions of 500 and 1000 Hz, with the n - 1 entry steps spanning 0 ..
// halfRate, plus 0.5. For n = 513 and halfRate 22050: c ≈ 12.11 and d ≈ 23.72. Entries 0..12 get
// the floor, 13..23 the ramp, and the loop stops at 24, leaving higher entries untouched. A
// non-positive or NaN halfRate returns first.
void AttenuateLowBand(CSMSFrame& frame, float halfRate) {
  if (!HasSpectrum(frame) || !(halfRate > 0.0f)) return;
  const int32_t n = std::min({frame.envelopeCount, frame.envelopeMagnitudes.capacity(), frame.envelopePhases.capacity()});
  const float c = static_cast<float>(n - 1) * 500.0f / halfRate + 0.5f;
  const float d = static_cast<float>(n - 1) * 1000.0f / halfRate + 0.5f;
  for (int32_t i = 0; i < n && static_cast<float>(i) < d; ++i) {
    const float x = static_cast<float>(i);
    // 0.99683774 is 1 minus the floor, so the ramp reaches 1 exactly at x = d.
    const float factor = x < c ? kLowBandFloor : kLowBandFloor + 0.99683774f * (x - c) / (d - c);
    frame.envelopeMagnitudes[i] *= factor;
    frame.envelopePhases[i] *= factor;
  }
}

// A region without recorded frames gets stretch 1 and is never due. Trace: start 10, end 14,
// planned 9 gives stretch 2.25 and 5 extra frames, with recorded 4 > 3, so it is due. Recorded 2
// and planned 3 in an even region gives only 1 extra frame, so it is not due.
bool StretchResynthesisDue(const StretchedRegion& region) {
  const int32_t recorded = region.end - region.start;
  const float stretch = recorded > 0 ? static_cast<float>(region.planned) / static_cast<float>(recorded) : 1.0f;
  return stretch >= 1.1f && region.planned + region.start - region.end > 2 && !region.plosiveOrAffricate &&
         (region.odd || recorded > 3 || stretch >= 2.0f);
}

// Only an event with a known bank and program whose left phoneme's low byte is in the dictionary's
// "UnvoicedFricatives" group is cut.
void SynthInstance::AttenuateFricativeLows(CSMSFrame& frame, const FrameSlot& slot) {
  const NoteEvent* event = slot.event;
  if (!HasSpectrum(frame) || event == nullptr || event->bank == -1 || event->program == -1) return;
  const CDBSinger* singer = FindSinger(event->bank, event->program);
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  if (dictionary == nullptr || event->leftPhoneme < 0 ||
      !dictionary->IsInGroup(event->leftPhoneme & 0xff, "UnvoicedFricatives")) {
    return;
  }
  AttenuateLowBand(frame, halfRate_);
}

// Replaces the output spectrum with envelope-shaped noise when the unit region under the slot's
// position is stretched enough. Even-indexed regions belong to the left phoneme and are planned
// splitPoint frames. Odd ones belong to the right phoneme and are planned endFrame - splitPoint -
// startFrame frames.
void SynthInstance::ResynthesizeStretchedConsonant(const FrameSlot& slot) {
  const NoteEvent* event = slot.event;
  const CDBDataPhUPart* part = event != nullptr ? event->candidate.part : nullptr;
  if (part == nullptr || event->rightPhoneme == -1 || part->frameCount < 1 || mainProcessor_ == nullptr) return;
  float u = slot.unitPosition;
  // A NaN or negative position counts as the first frame.
  if (!(u >= 0.0f)) u = 0.0f;
  u = std::min(u, static_cast<float>(part->frameCount - 1));
  int32_t regionIndex = -1;
  for (size_t k = 0; k < part->regionRecords.size(); ++k) {
    const UnitRegionRecord& r = part->regionRecords[k];
    if (static_cast<float>(r.firstFrame) <= u && u < static_cast<float>(r.endFrame)) {
      regionIndex = static_cast<int32_t>(k);
      break;
    }
  }
  // A position outside every region record leaves the frame as it is.
  if (regionIndex < 0) return;
  const UnitRegionRecord& record = part->regionRecords[static_cast<size_t>(regionIndex)];
  StretchedRegion region;
  region.start = record.firstFrame;
  region.end = record.endFrame;
  region.odd = regionIndex % 2 == 1;
  region.planned = region.odd ? event->endFrame - event->splitPoint - event->startFrame : event->splitPoint;
  const int32_t phoneme = region.odd ? event->rightPhoneme : event->leftPhoneme;
  const CDBSinger* singer = FindSinger(event->bank, event->program);
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  if (dictionary == nullptr || phoneme < 0) return;
  // Any one of the four groups marks the phoneme, which keeps it from resynthesis.
  for (const char* group : {"UnvoicedPlosives", "VoicedPlosives", "UnvoicedAffricates", "VoicedAffricates"}) {
    if (dictionary->IsInGroup(phoneme & 0xff, group)) region.plosiveOrAffricate = true;
  }
  if (!StretchResynthesisDue(region)) return;

  CSMSFrame& out = outputFrame_;
  const int32_t n = std::min({out.envelopeCount, out.envelopeMagnitudes.capacity(), out.envelopePhases.capacity()});
  // Both end entries are set separately, so at least one inner entry is needed.
  if (n < 3) return;
  float* re = out.envelopeMagnitudes.data();
  float* im = out.envelopePhases.data();

  // The frame's spectral envelope: mean magnitudes over 20-entry stretches.
  LevelCurve& envelope = render_->curve;
  envelope.Clear();
  envelope.Set(0.0f, 0.0f);
  envelope.Set(1.0f, 0.0f);
  // Trace for n = 513: points at c = 0, 20 .. 500. c = 0 averages entries 0..9, c = 500 averages
  // entries 490..509, each at x = c / 512.
  for (int32_t c = 0; c < n; c += 20) {
    const int32_t first = std::max(0, c - 10);
    const int32_t end = std::min(n, c + 10);
    double sum = 0.0;
    for (int32_t i = first; i < end; ++i) sum += std::sqrt(double{re[i]} * re[i] + double{im[i]} * im[i]);
    envelope.Set(static_cast<float>(c) / static_cast<float>(n - 1), static_cast<float>(sum / (end - first)));
  }
  // The last point takes the level of the point before it, so the curve's top stretch is flat
  // rather than falling to the 0 placed at x = 1.
  envelope.LevelAt(envelope.Size() - 1) = envelope.LevelAt(envelope.Size() - 2);

  // Noise from the engine's table at a place that moves with time.
  const int32_t window = mainProcessor_->WindowLength();
  // A non-finite or huge time is rejected before the int64 conversion.
  if (!(std::fabs(out.time) < 1e9)) return;
  const int64_t moment = static_cast<int64_t>(std::floor(out.time * 44100.0 + 0.5));
  // The double modulo keeps the offset in 0 .. kNoiseCycle - 1 for negative times too, and the
  // half window centres the read. Trace: time 4 s gives 176400, offset 44099, start 88199 - window
  // / 2.
  const int64_t start = kNoiseStart + (moment % kNoiseCycle + kNoiseCycle) % kNoiseCycle - window / 2;
  if (start < 0 || start + window + 1 > static_cast<int64_t>(noiseTable_.size())) return;
  float* analysis = render_->analysis.data();
  int half = 0;
  const int32_t step = render_->spectrumStep;
  mainProcessor_->AnalyzeShortFrame(noiseTable_.data() + start, window + 1, mainProcessor_->WindowType(), nullptr,
                                    nullptr, &half, SpectralFrameProcessor::kSpectrumOnly, &analysis,
                                    static_cast<float>(step), SpectralFrameProcessor::kComputedWindow);
  // The analysis is interleaved re/im, so bin half's real part sits at 2 x half and the buffer
  // needs fft + 2 floats.
  const int64_t fft = 2 * int64_t{half};
  if (half <= 0 || fft + 2 > static_cast<int64_t>(render_->analysis.size())) return;
  // 10^-1.5 x 32768 ≈ 1036.2, so the noise spectrum is divided by about that much before the
  // envelope is applied.
  const float scale = 1.0f / (std::pow(10.0f, -1.5f) * 32768.0f);
  const float last = static_cast<float>(n - 1);
  // The lowest and highest entries keep only a real part.
  re[0] = envelope.At(0.0f) * analysis[0] * scale;
  im[0] = 0.0f;
  re[n - 1] = envelope.At(1.0f) * analysis[fft] * scale;
  im[n - 1] = 0.0f;
  // Entry j reads analysis bin j x step; bins past half are zeroed. Because the envelope was
  // measured from the spectrum after the earlier gains, those gains carry into the noise.
  for (int32_t j = 1; j < n - 1; ++j) {
    const int64_t bin = int64_t{j} * step;
    const float e = envelope.At(static_cast<float>(j) / last) * scale;
    if (bin > half) {
      re[j] = 0.0f;
      im[j] = 0.0f;
      continue;
    }
    re[j] = e * analysis[2 * bin];
    im[j] = e * analysis[2 * bin + 1];
  }
}

// Returns false only without render state. While muted before the audible start frame, the
// spectrum steps are skipped, but the per-note state below is still updated.
bool SynthInstance::RenderUnvoicedFrame(int32_t frame, const FrameSlot& slot, FrameParams& params) {
  if (render_ == nullptr) return false;
  RenderState& state = *render_;
  CSMSFrame& out = outputFrame_;
  const CSMSFrame& a = reader_.FirstPairFrame();
  const NoteEvent* event = slot.event;
  const bool muted = startGate_ != 0 && int64_t{frame} + 1 < audibleStartFrame_;
  if (!muted) {
    // The unit frame's spectrum, every second entry at the engine's resolution.
    const int32_t step = state.spectrumStep;
    // With step 2, every second engine bin is kept: binCount_ 1025 gives 513 entries.
    const int32_t entries = step == 1 ? binCount_ : (binCount_ - 1) / 2 + 1;
    const bool recorded = HasSpectrum(a);
    const int32_t available = recorded ? std::min({a.envelopeCount, a.envelopeMagnitudes.capacity(),
                                                   a.envelopePhases.capacity()})
                                       : 0;
    // Reserve keeps larger storage, so indexing up to entries stays inside it without allocating
    // each frame.
    out.envelopeMagnitudes.Reserve(entries);
    out.envelopePhases.Reserve(entries);
    for (int32_t i = 0; i < entries; ++i) {
      const int32_t source = i * step;
      // Entries past the recorded spectrum, or all of them when there is none, become 0.
      const bool inside = source < available;
      out.envelopeMagnitudes[i] = inside ? a.envelopeMagnitudes[source] : 0.0f;
      out.envelopePhases[i] = inside ? a.envelopePhases[source] : 0.0f;
    }
    out.envelopeCount = entries;
    out.mask |= FrameBits::kEnvelopeArrays;

    const float dynamics = ControlCurveAt(kCurveDynamics, frame);
    if (recorded) {
      if (event != nullptr && event->bank != -1 && event->program != -1 && registry_ != nullptr) {
        if (TimbreShaper* shaper = FindTimbreShaper(event->bank, event->program)) {
          FrameParams shaped = params;
          shaped.dynamics = dynamics;
          // The unvoiced correction: the voiced frames' timbre change, limited and stepped, from the
          // state the last voiced frame left in this instance.
          shaper->ApplyPitchToFrame(out, frame, slot, shaped, setup_.tuning, timbreMemory_);
        }
      }
      ScaleSpectrum(out, UnvoicedDynamicsGain(dynamics));
    }
    AttenuateFricativeLows(out, slot);
    MixMultiphoneAudio(out, params, dynamics, VoicedFactors{});
    DuckUnderMultiphoneVoices(out, static_cast<float>(out.time));
    if (slot.flag != 0) ScaleSpectrum(out, loudnessRatio_);
    // Runs after the loudness ratio and before the VQM gain, so only the VQM gain scales the
    // resynthesised noise directly.
    if (!IsRealtime()) ResynthesizeStretchedConsonant(slot);
    if (const float gain = VQMGain(frame); gain != 1.0f) ScaleSpectrum(out, gain);
  }

  // A captured note end restarts the brightness, slope and formant state. The corrections are
  // zeroed only once until correctionsCleared is cleared elsewhere.
  if (state.noteEndCaptured != 0) {
    state.brightness.Reset();
    state.slope.Reset();
    state.formant.Reset();
  }
  state.noteEndCaptured = 0;
  if (state.correctionsCleared == 0) {
    state.corrections.fill(0.0f);
    state.correctionsCleared = 1;
  }
  state.currentEvent = event;
  return true;
}

}  // namespace TKZ5
