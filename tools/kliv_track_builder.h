#pragma once

// Frame tracks for the KLIV fixture: one region of spectral-model frames made from a harmonic model
// with a known f0 contour. Every frame holds its pitch in cents, harmonic k of the contour's f0 as peak
// k (peak 0 the zero-frequency entry) with the level of a fixed formant envelope and the phase of a
// pulse train whose fundamental phase is the contour integrated over time, a set-0 resonance list of
// the same formants, and the feature words the renderer reads: 6 the level, 8 and 9, 136 the f0 in
// cents, and the onset measures as the project's analysis finds them on the synthesised sound (10 the
// level change over two frames, 111-123 the mel analyser's cepstral deltas). The track is a cut from a
// longer steady sound, so those stay near 0 all along: the renderer splits its frames into slow and
// fast parts and searches lag frames as it would on a held note.
//
//   NPW::CSMSGenericTrack* track = kliv_fixture::BuildHarmonicTrack([](double) { return 220.0; }, 2.0);

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/analysis/mel_band_analyser.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"

namespace kliv_fixture {

struct Formant {
  double centre;     // Hz
  double amplitude;  // dB
  double bandwidth;  // Hz
};

inline constexpr Formant kFormants[] = {{700.0, -6.0, 130.0}, {1220.0, -12.0, 150.0}, {2600.0, -24.0, 250.0}};
inline constexpr double kHighestPartialHz = 8000.0;

// The formant envelope at f as a linear amplitude: the formants' resonance curves over a -40 dB floor.
inline double EnvelopeAmplitude(double f) {
  static const std::vector<double> peaks = [] {
    std::vector<double> linear;
    for (const Formant& formant : kFormants) linear.push_back(std::pow(10.0, formant.amplitude / 20.0));
    return linear;
  }();
  double linear = 0.01;  // -40 dB
  for (size_t i = 0; i < std::size(kFormants); ++i) {
    const double x = (f - kFormants[i].centre) / (kFormants[i].bandwidth / 2.0);
    linear += peaks[i] / (1.0 + x * x);
  }
  return linear;
}

// The same in dB.
inline double EnvelopeDb(double f) { return 20.0 * std::log10(EnvelopeAmplitude(f)); }

// A frame at `time` with f0 in Hz; harmonic k has the phase k x fundamentalPhase (radians, the
// integral of 2 pi f0 over time; a steady f0 by default), wrapped into [0, 2 pi).
inline NPW::CSMSFrame* HarmonicFrame(double time, double f0, int maxPartials,
                                     double fundamentalPhase = std::numeric_limits<double>::quiet_NaN()) {
  if (std::isnan(fundamentalPhase)) fundamentalPhase = 2.0 * M_PI * f0 * time;
  auto* frame = new NPW::CSMSFrame;
  frame->time = time;
  frame->pitch = static_cast<float>(1200.0 * std::log2(f0 / 440.0));
  frame->mask |= NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents;
  const int partials = std::max(1, std::min(maxPartials, static_cast<int>(kHighestPartialHz / f0)));
  frame->AllocatePeaks(partials + 1, NPW::FrameBits::Peaks);
  frame->peakFrequencies[0] = 0.0f;
  frame->peakMagnitudes[0] = NPW::CSMSFrame::kNoMagnitude;
  frame->peakPhases[0] = 0.0f;
  for (int k = 1; k <= partials; ++k) {
    frame->peakFrequencies[k] = static_cast<float>(k * f0);
    frame->peakMagnitudes[k] = static_cast<float>(EnvelopeDb(k * f0));
    // Phases of a pulse train at this frame's time, wrapped into [0, 2 pi).
    frame->peakPhases[k] = static_cast<float>(std::fmod(k * fundamentalPhase, 2.0 * M_PI));
  }
  frame->AllocateResonanceList(0, static_cast<int32_t>(std::size(kFormants)));
  for (size_t i = 0; i < std::size(kFormants); ++i) {
    frame->Set(0).list[i]->Set(kFormants[i].centre, kFormants[i].amplitude, kFormants[i].bandwidth);
  }
  frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame->mask |= NPW::FrameBits::FeatureBlock;
  NPW::FeatureBlockRecord& features = *frame->featureBlock;
  // The stored fields: words 6, 8, 9 and 10, the cepstral-delta run 111-130 and word 136.
  features.subMask = (1u << 5) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 13) | (1u << 18);
  features.Word(6) = static_cast<float>(EnvelopeDb(f0));
  features.Word(8) = 0.0f;
  features.Word(9) = 1.0f;
  // A lone frame has no neighbours: no level change, no cepstral change (BuildHarmonicTrack sets them).
  features.Word(10) = 0.0f;
  for (int word = 111; word <= 123; ++word) features.Word(word) = 0.0f;
  features.Word(136) = frame->pitch;
  return frame;
}

inline constexpr int kSoundRate = 22050;  // the track's hop, 128 / 22050 s, is a whole number of samples

// The harmonic sound of a contour at kSoundRate with the fundamental phase of every sample (radians,
// the contour integrated by trapezoids, 0 at `zero`): harmonic k at the envelope's level (0 dB = 32768)
// and phase k x the fundamental's. Levels follow the f0 every 16 samples.
struct HarmonicSound {
  std::vector<float> samples;
  std::vector<double> phases;
};

inline HarmonicSound MakeHarmonicSound(const std::function<double(double)>& contourHz, int length, int zero,
                                       int maxPartials) {
  HarmonicSound sound;
  sound.samples.assign(static_cast<size_t>(length), 0.0f);
  sound.phases.assign(static_cast<size_t>(length), 0.0);
  std::vector<double> f0(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) f0[static_cast<size_t>(i)] = contourHz(static_cast<double>(i - zero) / kSoundRate);
  for (int i = 1; i < length; ++i)
    sound.phases[static_cast<size_t>(i)] =
        sound.phases[static_cast<size_t>(i - 1)] + M_PI * (f0[static_cast<size_t>(i - 1)] + f0[static_cast<size_t>(i)]) / kSoundRate;
  const double origin = length > zero ? sound.phases[static_cast<size_t>(zero)] : 0.0;
  for (double& phase : sound.phases) phase -= origin;
  std::vector<double> amplitudes;
  double amplitudesAt = 0.0;
  for (int i = 0; i < length; ++i) {
    const double f = f0[static_cast<size_t>(i)];
    const int partials = std::max(1, std::min(maxPartials, static_cast<int>(kHighestPartialHz / f)));
    if (i % 16 == 0 && f != amplitudesAt) {
      amplitudesAt = f;
      amplitudes.assign(static_cast<size_t>(partials) + 1, 0.0);
      for (int k = 1; k <= partials; ++k) amplitudes[static_cast<size_t>(k)] = EnvelopeAmplitude(k * f);
    }
    // cos(k x phase) by the Chebyshev recurrence.
    const double c1 = std::cos(sound.phases[static_cast<size_t>(i)]);
    double before = 1.0, current = c1, sum = 0.0;
    for (int k = 1; k <= partials && k < static_cast<int>(amplitudes.size()); ++k) {
      sum += amplitudes[static_cast<size_t>(k)] * current;
      const double next = 2.0 * c1 * current - before;
      before = current;
      current = next;
    }
    sound.samples[static_cast<size_t>(i)] = static_cast<float>(32768.0 * sum);
  }
  return sound;
}

// A track of one region of frames every hop (the track's own, 128 / 22050 s) over the duration. The
// phases are those of the sound with this moving f0, and the change words (10, 111-123) are what the
// project's analysis measures on that sound: word 10 the level change over two frames, words 111-123
// the regression deltas of the mel analyser's 24-band cepstrum (short window). The track is a cut from
// a longer steady sound: the analysis runs on sound before and after it, so its ends show no onset.
inline NPW::CSMSGenericTrack* BuildHarmonicTrack(const std::function<double(double)>& contourHz, double seconds,
                                                 int maxPartials = 60) {
  auto* track = new NPW::CSMSGenericTrack;
  auto* region = new NPW::CSMSRegion;
  const double hop = track->hop;
  const int hopSamples = static_cast<int>(std::lround(hop * kSoundRate));
  const int count = static_cast<int>(std::floor(seconds / hop)) + 1;
  constexpr int kPad = 2;  // frames analysed beyond each end
  const int margin = (kPad + 1) * hopSamples + 1024;
  const int length = 2 * margin + (count - 1) * hopSamples + 1;
  const HarmonicSound sound = MakeHarmonicSound(contourHz, length, margin, maxPartials);
  const auto index = [&](int frame) { return margin + frame * hopSamples; };

  std::vector<std::unique_ptr<NPW::CSMSFrame>> padding;
  std::vector<NPW::CSMSFrame*> all;  // frames -kPad .. count - 1 + kPad
  for (int i = -kPad; i < count + kPad; ++i) {
    const double t = i * hop;
    NPW::CSMSFrame* frame = HarmonicFrame(t, contourHz(t), maxPartials, sound.phases[static_cast<size_t>(index(i))]);
    if (i < 0 || i >= count) padding.emplace_back(frame);
    all.push_back(frame);
  }
  SynthesisParameterSet parameters;
  parameters.SetDefaults();
  parameters.scalars.channel129 = 1;  // the 24-band variant
  std::vector<float> ring(sound.samples);
  MelBandAnalyser mel(&parameters, ring.data(), kSoundRate, length);
  for (int i = -kPad; i < count + kPad; ++i) mel.AnalyzeFrame(all[static_cast<size_t>(i + kPad)], index(i));
  FrameSlot slots[3];
  for (size_t i = 0; i + 2 < all.size(); ++i) {
    for (size_t j = 0; j < 3; ++j) slots[j].frame.reset(all[i + j]);
    mel.ComputeDeltas(slots);
    for (FrameSlot& slot : slots) (void)slot.frame.release();
  }
  for (int i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i + kPad);
    NPW::FeatureBlockRecord& features = *all[at]->featureBlock;
    const float level = features.Word(6);
    const float before = all[at - 1]->featureBlock->Word(6);
    const float before2 = all[at - 2]->featureBlock->Word(6);
    features.Word(10) = (level - before) * 0.5f + (before - before2) * 0.5f;
    // Only the stored fields stay: the bands, their deltas and the cepstrum were the analyser's work.
    for (int word = 11; word <= 110; ++word) features.Word(word) = 0.0f;
    region->AddFrame(all[at]);
  }
  track->AddRegion(region);
  return track;
}

}  // namespace kliv_fixture
