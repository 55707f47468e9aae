#pragma once

// The voice-effect processor's template files made from synthetic frames: harmonic tracks at the choir
// pitches (162.5 Hz and 247.17 Hz) under a fixed formant envelope, formant envelopes, a breath-noise
// track and a noise-envelope frame for whisper. Deterministic: the same bytes on every run. Collections
// of the choir and breath templates hold 2.5 s of frames every 128 / 22050 s (431 frames), enough for the
// choir ranges [90, 414) and [39, 264) and the 345 frames the breath template needs; their frames carry a
// spectrum of 257 bins.
//
// Harmonic frames are laid out as the analysis leaves them: peak k holds harmonic k + 1 (peak 0 the
// fundamental) and the level-change feature (word 10) is 0 for the steady voice. Their phases either run
// with time (each harmonic's phase at the frame's time, as a short-time spectrum has them) or are aligned
// to the glottal pulse (the same in every frame of a steady voice).
//
//   bool ok = effect_template_writer::WriteEffectTemplates("build/effect_templates");
//   // build/effect_templates/{growl.sms, choir/..., second/voice.sms, ...}
//   NPW::CSMSGenericTrack* voice = effect_template_writer::WithSpectra(effect_template_writer::Harmonic(200.0, 1.0));

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "effects/effect_templates.h"
#include "kliv_track_builder.h"
#include "npw/base/chunk_stream.h"
#include "npw/base/envelope.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "platform/replacing_file.h"

namespace effect_template_writer {

namespace T = effect_templates;
constexpr double kSeconds = 2.5;
constexpr int kPartials = 40;

inline bool WriteCollection(const std::string& path, NPW::CSMSGenericTrack* track) {
  NPW::CSMSCollection collection;
  NPW::CSMSGeneric* element = collection.InsertGeneric(-1);
  element->mode = 1;
  element->AddTrack(track);
  return collection.Save(path.c_str(), 0, nullptr, NPW::FullComponentMask) == 0;
}

enum class Phases { kRunning, kPulseAligned };

// How far the voice lies below the formant envelope's levels (dB). At those levels the harmonics by the
// first formant stand at -6 dB each and the voice's own synthesis peaks at -1.8 dB at 200 Hz and clips at
// 150 Hz: no recording is that hot, and any level the processing rightly adds (6 dB per octave of
// transposition) would clip.
constexpr double kVoiceHeadroomDb = 12.0;

// A harmonic frame at f0 in the analysed layout: harmonic k + 1 at peak k, levels from the formant
// envelope kVoiceHeadroomDb down (its resonances too); pulse-aligned phases are k x 0.7 (wrapped) for
// harmonic k.
inline NPW::CSMSFrame* AnalysedFrame(double time, double f0, int maxPartials = kPartials, Phases phases = Phases::kRunning) {
  NPW::CSMSFrame* frame = kliv_fixture::HarmonicFrame(time, f0, maxPartials);
  constexpr float kDown = static_cast<float>(kVoiceHeadroomDb);
  for (int32_t i = 0; i < frame->Set(0).listCount; ++i) {
    NPW::CResonance* r = frame->Set(0).list[i];
    r->Set(r->centre, r->amplitude - kDown, r->bandwidth);
  }
  frame->featureBlock->Word(6) -= kDown;
  // The builder's frames keep an empty 0 Hz entry at peak 0: the analysis has none.
  for (int32_t k = 1; k < frame->peakCount; ++k) {
    frame->peakFrequencies[k - 1] = frame->peakFrequencies[k];
    frame->peakMagnitudes[k - 1] = frame->peakMagnitudes[k] - kDown;
    frame->peakPhases[k - 1] =
        phases == Phases::kRunning ? frame->peakPhases[k] : static_cast<float>(std::fmod(0.7 * k, 2.0 * M_PI));
  }
  frame->peakCount -= 1;
  frame->featureBlock->Word(10) = 0.0f;
  return frame;
}

// A track of one region of analysed frames every hop (the track's own, 128 / 22050 s) over the duration,
// the pitch following contourHz (seconds -> Hz).
template <typename Contour>
NPW::CSMSGenericTrack* AnalysedTrack(Contour contourHz, double seconds, int maxPartials = kPartials,
                                     Phases phases = Phases::kRunning) {
  auto* track = new NPW::CSMSGenericTrack;
  auto* region = new NPW::CSMSRegion;
  const double hop = track->hop;
  const int frames = static_cast<int>(std::floor(seconds / hop)) + 1;
  for (int i = 0; i < frames; ++i) region->AddFrame(AnalysedFrame(i * hop, contourHz(i * hop), maxPartials, phases));
  track->AddRegion(region);
  return track;
}

inline NPW::CSMSGenericTrack* Harmonic(double hz, double seconds, Phases phases = Phases::kRunning) {
  return AnalysedTrack([hz](double) { return hz; }, seconds, kPartials, phases);
}

// Bins of a template frame's spectrum over 0 .. 22050 Hz: those of the processor's default 512-point
// transform.
constexpr int kSpectrumBins = 257;

// Gives every frame of the track a spectrum of `bins` bins: the main lobe of each harmonic (12 dB down
// one bin away) at its peak level over a -90 dB floor, each bin with the phase of its nearest harmonic.
// The choir voices and the whisper read their templates' spectra.
inline NPW::CSMSGenericTrack* WithSpectra(NPW::CSMSGenericTrack* track, int bins = kSpectrumBins) {
  const double binHz = 22050.0 / (bins - 1);
  for (int32_t r = 0; r < track->RegionCount(); ++r) {
    NPW::CSMSRegion* region = track->RegionAt(r);
    for (int32_t i = 0; i < region->FrameCount(); ++i) {
      NPW::CSMSFrame& frame = *region->FrameAt(i);
      const double f0 = frame.GetPitchHz();
      frame.AllocateEnvelope(bins, NPW::FrameBits::EnvelopeArrays, 1);
      for (int k = 0; k < bins; ++k) {
        const int h = std::max(1, static_cast<int>(std::lround(k * binHz / f0)));
        const double distance = (k * binHz - h * f0) / binHz;
        const bool present = h <= frame.peakCount;  // harmonic h is peak h - 1
        const double level = present ? frame.peakMagnitudes[h - 1] - 12.0 * distance * distance : -90.0;
        frame.envelopeMagnitudes[k] = static_cast<float>(std::max(level, -90.0));
        frame.envelopePhases[k] = present ? frame.peakPhases[h - 1] : 0.0f;
      }
    }
  }
  return track;
}

// One chunk as a file: false when any of it failed to reach the file (nothing is then left under the
// name but what was there before).
inline bool WriteChunk(const std::string& path, NPW::CChunk& chunk) {
  tkz::platform::ReplacingFile file(path, "wb");
  if (file.get() == nullptr) return false;
  int status;
  {
    NPW::ChunkStream stream(file.get(), 0);
    status = chunk.Write(stream);
  }
  return status == 0 && file.Commit();
}

// The formant envelope in dB over f / 22050, one point every 100 Hz.
inline void FormantEnvelope(NPW::CEnvelope& envelope, double offsetDb) {
  envelope.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f, 2, 0, 0);
  for (int f = 0; f <= 22050; f += 100) {
    envelope.SetValue(f / 22050.0, static_cast<float>(kliv_fixture::EnvelopeDb(f) + offsetDb));
  }
  envelope.SetValue(1.0, static_cast<float>(kliv_fixture::EnvelopeDb(22050.0) + offsetDb));
}

inline bool WriteEnvelope(const std::string& path, double offsetDb) {
  NPW::CEnvelope envelope;
  FormantEnvelope(envelope, offsetDb);
  return WriteChunk(path, envelope);
}

// A noise frame: a sampled envelope of 257 magnitudes falling 30 dB over the band, with phases from a
// fixed linear congruential sequence.
inline void NoiseFrame(NPW::CSMSFrame& frame) {
  frame.AllocateEnvelope(257, NPW::FrameBits::EnvelopeArrays, 1);
  uint32_t state = 12345;
  for (int k = 0; k < 257; ++k) {
    state = state * 214013u + 2531011u;
    frame.envelopeMagnitudes[k] = static_cast<float>(-30.0 - 30.0 * k / 256.0);
    frame.envelopePhases[k] = static_cast<float>(((state >> 16) & 0x7FFF) / 32768.0 * 2.0 * M_PI);
  }
}

inline bool WriteNoiseFrame(const std::string& path) {
  NPW::CSMSFrame frame;
  NoiseFrame(frame);
  return WriteChunk(path, frame);
}

// Breath noise: a track of unpitched frames (no peaks, no pitch) whose 257-bin spectra follow the formant
// envelope 10 dB down, each bin with a fresh phase in every frame from a fixed linear congruential
// sequence.
inline NPW::CSMSGenericTrack* BreathTrack(double seconds) {
  auto* track = new NPW::CSMSGenericTrack;
  auto* region = new NPW::CSMSRegion;
  const double hop = track->hop;
  const int frames = static_cast<int>(std::floor(seconds / hop)) + 1;
  const double binHz = 22050.0 / (kSpectrumBins - 1);
  uint32_t state = 4321;
  for (int i = 0; i < frames; ++i) {
    auto* frame = new NPW::CSMSFrame;
    frame->time = i * hop;
    frame->AllocateEnvelope(kSpectrumBins, NPW::FrameBits::EnvelopeArrays, 1);
    for (int k = 0; k < kSpectrumBins; ++k) {
      state = state * 214013u + 2531011u;
      frame->envelopeMagnitudes[k] = static_cast<float>(kliv_fixture::EnvelopeDb(k * binHz) - 10.0);
      frame->envelopePhases[k] = static_cast<float>(((state >> 16) & 0x7FFF) / 32768.0 * 2.0 * M_PI);
    }
    region->AddFrame(frame);
  }
  track->AddRegion(region);
  return track;
}

// Writes every template into outdir (made when missing), outdir/second and outdir/choir: true when all
// were written.
inline bool WriteEffectTemplates(const std::string& outdir) {
  const std::filesystem::path out(outdir);
  std::error_code error;
  std::filesystem::create_directories(out / "second", error);
  std::filesystem::create_directories(out / "choir", error);
  const std::string main = out.string();
  const std::string second = (out / "second").string();
  auto at = [](const std::string& folder, const char* name) { return TemplatePath(folder, name); };

  bool ok = true;
  ok &= WriteCollection(at(main, T::kGrowl), Harmonic(162.5, 0.5));
  {
    // The voice template is read from its second region.
    NPW::CSMSGenericTrack* track = Harmonic(162.5, 0.5);
    auto* region = new NPW::CSMSRegion;
    for (int i = 0; i < 40; ++i) region->AddFrame(AnalysedFrame(i * track->hop, 247.17));
    track->AddRegion(region);
    ok &= WriteCollection(at(second, T::kVoice), track);
  }
  ok &= WriteCollection(at(main, T::kChoirA), WithSpectra(Harmonic(162.5, kSeconds)));
  ok &= WriteEnvelope(at(main, T::kChoirEnvelopeA), 0.0);
  ok &= WriteCollection(at(main, T::kChoirB), WithSpectra(Harmonic(247.17, kSeconds)));
  ok &= WriteEnvelope(at(second, T::kChoirEnvelopeB), -3.0);
  {
    NPW::CSMSFrame* frame = AnalysedFrame(0.0, 162.5);
    ok &= WriteChunk(at(main, T::kPhaseAlignment), *frame);
    delete frame;
  }
  ok &= WriteEnvelope(at(main, T::kBreathinessEnvelope), -20.0);
  ok &= WriteCollection(at(main, T::kBreathy), BreathTrack(kSeconds));
  ok &= WriteNoiseFrame(at(main, T::kWhisperFrame));
  ok &= WriteCollection(at(main, T::kHoarseness), Harmonic(162.5, 0.5));
  return ok;
}

}  // namespace effect_template_writer
