#pragma once

// Frame tracks for the KLIV fixture: one region of spectral-model frames made from a harmonic model
// with a known f0 contour. Every frame holds its pitch in cents, harmonic k of the contour's f0 as peak
// k (peak 0 the zero-frequency entry) with the level of a fixed formant envelope, a set-0 resonance
// list of the same formants, and the feature words the renderer reads (6 level, 8-10, 112-123 band
// levels, 136 the f0 in cents).
//
//   NPW::CSMSGenericTrack* track = kliv_fixture::BuildHarmonicTrack([](double) { return 220.0; }, 2.0);

#include <cmath>
#include <functional>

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

// The formant envelope in dB at f: the formants' resonance curves over a -40 dB floor.
inline double EnvelopeDb(double f) {
  double linear = std::pow(10.0, -40.0 / 20.0);
  for (const Formant& formant : kFormants) {
    const double x = (f - formant.centre) / (formant.bandwidth / 2.0);
    linear += std::pow(10.0, formant.amplitude / 20.0) / (1.0 + x * x);
  }
  return 20.0 * std::log10(linear);
}

inline NPW::CSMSFrame* HarmonicFrame(double time, double f0, int maxPartials) {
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
    frame->peakPhases[k] = static_cast<float>(std::fmod(2.0 * M_PI * k * f0 * time, 2.0 * M_PI));
  }
  frame->AllocateResonanceList(0, static_cast<int32_t>(std::size(kFormants)));
  for (size_t i = 0; i < std::size(kFormants); ++i) {
    frame->Set(0).list[i]->Set(kFormants[i].centre, kFormants[i].amplitude, kFormants[i].bandwidth);
  }
  frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  frame->mask |= NPW::FrameBits::FeatureBlock;
  NPW::FeatureBlockRecord& features = *frame->featureBlock;
  // The stored fields: words 6, 8, 9 and 10, the band run 111-130 and word 136.
  features.subMask = (1u << 5) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 13) | (1u << 18);
  features.Word(6) = static_cast<float>(EnvelopeDb(f0));
  features.Word(8) = 0.0f;
  features.Word(9) = 1.0f;
  features.Word(10) = static_cast<float>(f0);
  for (int band = 0; band < 12; ++band) features.Word(112 + band) = static_cast<float>(EnvelopeDb(250.0 * (band + 1)));
  features.Word(136) = frame->pitch;
  return frame;
}

// A track of one region of frames every hop (the track's own, 128 / 22050 s) over the duration.
inline NPW::CSMSGenericTrack* BuildHarmonicTrack(const std::function<double(double)>& contourHz, double seconds,
                                                 int maxPartials = 60) {
  auto* track = new NPW::CSMSGenericTrack;
  auto* region = new NPW::CSMSRegion;
  const double hop = track->hop;
  const int frames = static_cast<int>(std::floor(seconds / hop)) + 1;
  for (int i = 0; i < frames; ++i) region->AddFrame(HarmonicFrame(i * hop, contourHz(i * hop), maxPartials));
  track->AddRegion(region);
  return track;
}

}  // namespace kliv_fixture
