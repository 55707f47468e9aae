#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "effect_template_writer.h"
#include "impulse_response_writer.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "support/yin_pitch.h"

namespace {

using NPW::CSMSFrame;
constexpr double kWhole = VoiceEffectParameters::kWholeCurvePosition;

// The generated templates, written once for this program and removed when it ends.
struct TemplatesOnDisk {
  TemplatesOnDisk()
      : root(std::filesystem::temp_directory_path() / ("tkz_driver_paths_templates_" + std::to_string(::getpid()))),
        folders{root.string(), (root / "second").string()} {
    effect_template_writer::WriteEffectTemplates(root.string());
  }
  ~TemplatesOnDisk() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path root;
  EffectTemplateFolders folders;
};

const EffectTemplateFolders& Templates() {
  static const TemplatesOnDisk templates;
  return templates.folders;
}

double Rms(const std::vector<int16_t>& x, size_t begin, size_t end) {
  double s = 0.0;
  for (size_t i = begin; i < end; ++i) s += static_cast<double>(x[i]) * x[i];
  return end > begin ? std::sqrt(s / static_cast<double>(end - begin)) : 0.0;
}

// A harmonic voice (the generated track at hz) through ProcessFrame in SPP mode, hop by hop, collecting
// the hops' samples.
// The frames' spectra have `bins` bins; their phases run with time or are pulse-aligned.
struct Singer {
  Singer(VoiceEffectParameters& params, double hz, int bins = effect_template_writer::kSpectrumBins,
         effect_template_writer::Phases phases = effect_template_writer::Phases::kRunning)
      : processor(&params, Templates()),
        track(effect_template_writer::WithSpectra(effect_template_writer::Harmonic(hz, 1.2, phases), bins)),
        hops(static_cast<int>(1.0 / processor.framePeriod)) {}

  void Hop() {
    const double t = done * processor.framePeriod;
    CSMSFrame* source = nullptr;
    track->FindFrameAtTime(t, &source, nullptr, nullptr);
    source->CopyTo(frame, NPW::FullComponentMask, 1);
    frame.time = t;
    processor.ProcessFrame(&frame, nullptr, 22050.0f, 0, nullptr);
    samples.insert(samples.end(), processor.outputSamples.begin(), processor.outputSamples.begin() + processor.hopSize);
    ++done;
  }

  CVoiceEffectProcessor processor;
  std::unique_ptr<NPW::CSMSGenericTrack> track;
  const int hops;  // one second
  int done = 0;
  CSMSFrame frame;
  std::vector<int16_t> samples;
};

// A second of the voice at hz through ProcessFrame; the hops' samples.
std::vector<int16_t> Sing(VoiceEffectParameters& params, double hz = 200.0,
                          int bins = effect_template_writer::kSpectrumBins,
                          effect_template_writer::Phases phases = effect_template_writer::Phases::kRunning) {
  Singer singer(params, hz, bins, phases);
  while (singer.done < singer.hops) singer.Hop();
  return singer.samples;
}

// Hands every hop the processor delivers to *samples.
void CollectHops(CVoiceEffectProcessor& processor, std::vector<int16_t>* samples) {
  processor.hopSink.user = samples;
  processor.hopSink.deliver = [](void* user, const CVoiceEffectProcessor& p) {
    auto* out = static_cast<std::vector<int16_t>*>(user);
    out->insert(out->end(), p.outputSamples.begin(), p.outputSamples.begin() + p.hopSize);
  };
}

// The same voice through the track driver, its hops collected as they are delivered.
std::vector<int16_t> SingTrack(VoiceEffectParameters& params, double hz) {
  CVoiceEffectProcessor processor(&params, Templates());
  std::unique_ptr<NPW::CSMSGenericTrack> track(
      effect_template_writer::WithSpectra(effect_template_writer::Harmonic(hz, 1.2)));
  std::vector<int16_t> samples;
  CollectHops(processor, &samples);
  processor.ProcessTrack(track.get(), nullptr, nullptr);
  return samples;
}

// The lead voice transposed through both drivers: 1.5 raises the steady voice by a fifth (702 cents), 1
// keeps it. The voice is at 400 Hz so that its harmonics stand apart in the 257-bin spectra (a region
// moved from a 200 Hz voice would carry its neighbours' lobes along).
TEST(FrameDriverPaths, LeadTranspositionRaisesThePitch) {
  constexpr double kHz = 400.0;
  for (bool track : {false, true}) {
    for (float w : {1.0f, 1.5f}) {
      VoiceEffectParameters params;
      params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kJXWLeadVoicePitchTransposition, w, kWhole);
      const std::vector<int16_t> samples = track ? SingTrack(params, kHz) : Sing(params, kHz);
      ASSERT_GT(samples.size(), 20000u) << track;
      const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
      EXPECT_GT(Rms(samples, begin, end), 30.0) << w << " " << track;
      const std::span<const int16_t> steady(samples.data() + begin, end - begin);
      const double f0 = tkz::test::YinMedianPitch(steady, 44100.0, 80.0, 1000.0, 2048, 512);
      EXPECT_NEAR(tkz::test::CentsBetween(f0, kHz), 1200.0 * std::log2(w), 10.0) << w << " " << track << " " << f0;
    }
  }
}

// The level (dB) of the sinusoid at hz in the samples, by correlation with it.
double LineLevel(std::span<const int16_t> x, double hz) {
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / 44100.0;
    re += x[i] * std::cos(phase);
    im += x[i] * std::sin(phase);
  }
  return 20.0 * std::log10(std::hypot(re, im) / static_cast<double>(x.size()) + 1e-9);
}

// Expects the samples to sound at hz: each of its first five harmonics stands `margin` dB above the
// level halfway below it (so neither a lower pitch nor a shifted comb passes), and above the level at
// `other` (a pitch the voice must have left) when that is given.
void ExpectPitch(std::span<const int16_t> x, double hz, const std::string& what, double other = 0.0,
                 double margin = 20.0) {
  for (int k = 1; k <= 5; ++k) {
    const double line = LineLevel(x, k * hz);
    EXPECT_GT(line, LineLevel(x, (k - 0.5) * hz) + margin) << what << " harmonic " << k;
  }
  if (other > 0.0) {
    EXPECT_GT(LineLevel(x, hz), LineLevel(x, other) + margin) << what;
  }
}

// Breathiness lowers the voice's harmonics by the breath curve of the frame's own pitch: for a voice at
// P Hz, 1 - e dB up to 1.5 P, falling to -10 - 5e dB at (4 - min(d, 2)) P and held to max(4 P, 800 Hz),
// rising to 0 dB at 3000 + 2000 d Hz (d = (P - 250) / 100 above 250 Hz, e = min(d, 1)). Through both
// drivers the curve follows the frame being transformed: at 200 Hz it is (0, 1), (300, 1), (800, -10),
// (3000, 0); at 400 Hz (0, 0), (600, 0), (1000, -15), (1600, -15), (6000, 0). The 400 Hz voice's
// harmonics (regions apart in the 257-bin spectra) change by the curve at their frequencies: 0, -7.5,
// -15 and -15 dB. A curve built for no pitch would hold -10 dB up to 800 Hz.
TEST(FrameDriverPaths, BreathinessFollowsThePitchOfTheFrame) {
  constexpr uint32_t kBreathiness = 157;
  struct Curve {
    double hz;
    std::vector<std::pair<double, float>> points;  // Hz, dB
  };
  const std::vector<Curve> curves = {
      {200.0, {{0, 1}, {300, 1}, {800, -10}, {3000, 0}, {22050, 0}}},
      {400.0, {{0, 0}, {600, 0}, {1000, -15}, {1600, -15}, {6000, 0}, {22050, 0}}},
  };
  for (bool track : {false, true}) {
    for (const Curve& c : curves) {
      std::vector<int16_t> samples[2];
      for (int breathy = 0; breathy < 2; ++breathy) {
        VoiceEffectParameters params;
        params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
        params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
        params.SetValue(kBreathiness, breathy != 0 ? 0.5f : 0.0f, kWhole);
        Singer singer(params, c.hz);
        if (track) {
          CollectHops(singer.processor, &samples[breathy]);
          singer.processor.ProcessTrack(singer.track.get(), nullptr, nullptr);
        } else {
          while (singer.done < singer.hops) singer.Hop();
          samples[breathy] = singer.samples;
        }
        if (breathy == 0) continue;
        const NPW::CEnvelope& curve = singer.processor.levelCurveA;
        const std::string what = std::to_string(c.hz) + (track ? " track" : " frames");
        ASSERT_EQ(curve.GetPointCount(), static_cast<int32_t>(c.points.size())) << what;
        for (size_t i = 0; i < c.points.size(); ++i) {
          EXPECT_NEAR(curve.PointAt(static_cast<int32_t>(i)).position, c.points[i].first / 22050.0, 1e-6) << what;
          EXPECT_NEAR(curve.PointAt(static_cast<int32_t>(i)).value, c.points[i].second, 1e-5) << what;
        }
      }
      if (c.hz != 400.0) continue;
      ASSERT_GT(samples[0].size(), 20000u);
      ASSERT_EQ(samples[0].size(), samples[1].size());
      const size_t begin = samples[0].size() / 4, end = samples[0].size() * 3 / 4;
      const std::span<const int16_t> plain(samples[0].data() + begin, end - begin);
      const std::span<const int16_t> breathy(samples[1].data() + begin, end - begin);
      const double expected[] = {0.0, -7.5, -15.0, -15.0};
      for (int k = 1; k <= 4; ++k) {
        EXPECT_NEAR(LineLevel(breathy, k * c.hz) - LineLevel(plain, k * c.hz), expected[k - 1], 1.5)
            << "harmonic " << k << (track ? " track" : " frames");
      }
    }
  }
}

// A frame that carries per-peak level corrections has each peak's level measured that much off: its
// region comes out moved by it. The 400 Hz voice (regions apart in the 257-bin spectra) with a correction
// of -6 dB on its second harmonic and 0 on the others: the second harmonic 6 dB down, the others kept.
TEST(FrameDriverPaths, RegionPathFollowsThePeakLevelCorrections) {
  constexpr double kHz = 400.0;
  std::vector<int16_t> samples[2];
  for (int corrected = 0; corrected < 2; ++corrected) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    Singer singer(params, kHz);
    while (singer.done < singer.hops) {
      const double t = singer.done * singer.processor.framePeriod;
      CSMSFrame* source = nullptr;
      singer.track->FindFrameAtTime(t, &source, nullptr, nullptr);
      source->CopyTo(singer.frame, NPW::FullComponentMask, 1);
      singer.frame.time = t;
      singer.frame.peakLevelCorrections.assign(static_cast<size_t>(singer.frame.peakCount), 0.0f);
      if (corrected != 0) singer.frame.peakLevelCorrections[1] = -6.0f;
      singer.processor.ProcessFrame(&singer.frame, nullptr, 22050.0f, 0, nullptr);
      samples[corrected].insert(samples[corrected].end(), singer.processor.outputSamples.begin(),
                                singer.processor.outputSamples.begin() + singer.processor.hopSize);
      ++singer.done;
    }
  }
  ASSERT_EQ(samples[0].size(), samples[1].size());
  const size_t begin = samples[0].size() / 4, end = samples[0].size() * 3 / 4;
  const std::span<const int16_t> plain(samples[0].data() + begin, end - begin);
  const std::span<const int16_t> corrected(samples[1].data() + begin, end - begin);
  for (int k = 1; k <= 4; ++k) {
    EXPECT_NEAR(LineLevel(corrected, k * kHz) - LineLevel(plain, k * kHz), k == 2 ? -6.0 : 0.0, 1.0) << k;
  }
}

// A 200 Hz voice, as it is and a fifth up: every output harmonic is the region of a source harmonic
// moved to it. In spectra of 257 bins (86 Hz a bin, 2.3 bins a harmonic) each region carries its
// neighbours' lobes: transposed, the source's harmonics stay, and with pulse-aligned phases (the same in
// every frame) the lobes add up coherently and the voice comes out tens of cents off. Spectra of the
// processor's transform at a window of 4 or 8 hops (513 or 1025 bins) hold the harmonics apart: the
// voice sings at 200 or 300 Hz alone, with running or pulse-aligned phases.
TEST(FrameDriverPaths, LowVoiceInFinerSpectraSingsAtItsPitchAlone) {
  using effect_template_writer::Phases;
  struct Case {
    int window, bins;
    float w;
    Phases phases;
  };
  for (const Case& c : {Case{4, 513, 1.5f, Phases::kRunning}, Case{8, 1025, 1.5f, Phases::kRunning},
                        Case{4, 513, 1.0f, Phases::kPulseAligned}, Case{4, 513, 1.5f, Phases::kPulseAligned}}) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kWindowSize, static_cast<float>(c.window), 0.0);
    params.SetValue(VoiceEffectParameters::kJXWLeadVoicePitchTransposition, c.w, kWhole);
    const std::vector<int16_t> samples = Sing(params, 200.0, c.bins, c.phases);
    ASSERT_GT(samples.size(), 20000u);
    const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
    const std::span<const int16_t> steady(samples.data() + begin, end - begin);
    const double hz = 200.0 * c.w;
    const std::string what = std::to_string(c.bins) + " bins x " + std::to_string(c.w) +
                             (c.phases == Phases::kPulseAligned ? " pulse-aligned" : " running");
    ExpectPitch(steady, hz, what, c.w != 1.0f ? 200.0 : 0.0);
    if (c.w != 1.0f) {
      EXPECT_GT(LineLevel(steady, hz), LineLevel(steady, 400.0) + 20.0) << what;
    }
    EXPECT_NEAR(tkz::test::CentsBetween(tkz::test::YinMedianPitch(steady, 44100.0, 80.0, 1000.0, 2048, 512), hz), 0.0,
                10.0)
        << what;
  }
}

// The pulse path through the frame driver with the generated templates: finite 16-bit audio, regular
// harmonics of the source pitch, or of the transposed pitch (the source's fundamental left behind), 15 dB
// clear of the shaped noise mixed beside them; 12 dB for the 400 Hz voice as it is, whose fifth harmonic
// (2 kHz) takes its level from the voice's resonance model, in the valley between two formants.
TEST(FrameDriverPaths, PulsePathSingsAtTheSourcePitch) {
  for (double hz : {200.0, 300.0, 400.0}) {
    for (float w : {1.0f, 1.5f}) {
      VoiceEffectParameters params;
      params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kPulseSynthesis, 1.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kJXWLeadVoicePitchTransposition, w, kWhole);
      const std::vector<int16_t> samples = Sing(params, hz);
      ASSERT_GT(samples.size(), 20000u);
      const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
      const std::string what = std::to_string(hz) + " x " + std::to_string(w);
      EXPECT_GT(Rms(samples, begin, end), 30.0) << what;
      ExpectPitch(std::span<const int16_t>(samples.data() + begin, end - begin), hz * w, what, w != 1.0f ? hz : 0.0,
                  hz == 400.0 && w == 1.0f ? 12.0 : 15.0);
    }
  }
}

// The pulse path through the frame driver keeps the voice's level: the generated voice at 200, 300 and
// 400 Hz with the pulse path on has no sample at the 16-bit limit, a peak no higher than the voice's own
// (its frames synthesised as they are, without the transformation) and an RMS within 1.5 dB of it. Its
// harmonics were once laid into the spectrum with the window's lobe, which the rendering spreads by the
// window again: 3.5 dB louder, and 0.35 to 5 % of the samples clipped.
TEST(FrameDriverPaths, PulsePathKeepsTheVoicesLevel) {
  auto sing = [](double hz, bool transform) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    if (transform) {
      params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
      params.SetValue(VoiceEffectParameters::kPulseSynthesis, 1.0f, 0.0);
    }
    return Sing(params, hz);
  };
  auto peak = [](const std::vector<int16_t>& x, size_t begin, size_t end) {
    int most = 0;
    for (size_t i = begin; i < end; ++i) most = std::max(most, std::abs(static_cast<int>(x[i])));
    return most;
  };
  for (double hz : {200.0, 300.0, 400.0}) {
    const std::vector<int16_t> voice = sing(hz, false);
    const std::vector<int16_t> pulsed = sing(hz, true);
    ASSERT_EQ(voice.size(), pulsed.size());
    const size_t begin = voice.size() / 4, end = voice.size() * 3 / 4;
    EXPECT_LT(peak(pulsed, begin, end), 32765) << hz;
    EXPECT_LE(peak(pulsed, begin, end), peak(voice, begin, end)) << hz;
    EXPECT_NEAR(20.0 * std::log10(Rms(pulsed, begin, end) / Rms(voice, begin, end)), 0.0, 1.5) << hz;
  }
}

// Transposed a fourth down or a fifth up, with either synthesis path, the generated voice at 150 to 400
// Hz keeps clear of the 16-bit limit, its RMS at most 7 dB above the voice's own (the transposition adds
// 6 dB per octave up; regions moved below their pitch add up) and at most 10 dB below it (harmonics that
// miss the first formant, as at 450 Hz for 300 Hz a fifth up). The voice lies 12 dB below its formant
// envelope's levels: at those levels its own synthesis clipped at 150 Hz, and 4.8 % of the samples of
// the 200 Hz voice a fifth up.
TEST(FrameDriverPaths, TransposedVoiceKeepsClearOfTheLimit) {
  for (double hz : {150.0, 200.0, 300.0, 400.0}) {
    VoiceEffectParameters plain;
    plain.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    const std::vector<int16_t> voice = Sing(plain, hz);
    const size_t begin = voice.size() / 4, end = voice.size() * 3 / 4;
    for (float pulse : {0.0f, 1.0f}) {
      for (float w : {0.75f, 1.0f, 1.5f}) {
        VoiceEffectParameters params;
        params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
        params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
        params.SetValue(VoiceEffectParameters::kPulseSynthesis, pulse, 0.0);
        params.SetValue(VoiceEffectParameters::kJXWLeadVoicePitchTransposition, w, kWhole);
        const std::vector<int16_t> out = Sing(params, hz);
        ASSERT_EQ(out.size(), voice.size());
        const std::string what = std::to_string(hz) + " x " + std::to_string(w) + (pulse != 0.0f ? " pulse" : " region");
        int most = 0;
        for (size_t i = begin; i < end; ++i) most = std::max(most, std::abs(static_cast<int>(out[i])));
        EXPECT_LT(most, 32765) << what;
        const double db = 20.0 * std::log10(Rms(out, begin, end) / Rms(voice, begin, end));
        EXPECT_LT(db, 7.0) << what;
        EXPECT_GT(db, -10.0) << what;
      }
    }
  }
}

// With the pulse path on, its harmonics take the target levels of the region path: halving the odd
// sine amplitude (curve 7) lowers the second and fourth harmonics by 6 dB and leaves the first and third;
// a sine-shape filter of -6 dB everywhere (curve 103) lowers all four by 6 dB. Levels from the source's
// peaks alone left both without effect.
TEST(FrameDriverPaths, PulsePathHarmonicsTakeTheTargetLevels) {
  constexpr double kHz = 400.0;
  constexpr uint32_t kAmpSineOdd = 7, kDbSineShapeFilter = 103;
  auto sing = [](uint32_t id, float value) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kPulseSynthesis, 1.0f, 0.0);
    if (id != 0) params.SetValue(id, value, kWhole);
    return Sing(params, kHz);
  };
  const std::vector<int16_t> plain = sing(0, 0.0f);
  const std::vector<int16_t> odd = sing(kAmpSineOdd, 0.5f);
  const std::vector<int16_t> shaped = sing(kDbSineShapeFilter, -6.0f);
  const size_t begin = plain.size() / 4, end = plain.size() * 3 / 4;
  auto line = [&](const std::vector<int16_t>& x, int k) {
    return LineLevel(std::span<const int16_t>(x.data() + begin, end - begin), k * kHz);
  };
  for (int k = 1; k <= 4; ++k) {
    EXPECT_NEAR(line(odd, k) - line(plain, k), k % 2 == 0 ? -6.0 : 0.0, 1.0) << "odd amplitude, harmonic " << k;
    EXPECT_NEAR(line(shaped, k) - line(plain, k), -6.0, 1.0) << "shape filter, harmonic " << k;
  }
}

// Extra voices take the pulse path too, each into its slot of the ring of delayed spectra, which holds
// the next voice's spectrum of the frame before (voice k sounds k frames late): the pulse path adds its
// harmonics to what the arrays hold. Assigned, as if the arrays were its alone, voice 1 would wipe out
// voice 2. With both on (x1.25 and x1.5 of a 200 Hz voice) the output is louder than with voice 1 alone
// by at least 1 dB (a third voice of about the others' level adds about 1.8 dB). The voices share the
// pulse phase, so their lines are not steady enough to be measured one by one.
TEST(FrameDriverPaths, PulsePathAddsEveryExtraVoice) {
  auto sing = [](bool second) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kPulseSynthesis, 1.0f, 0.0);
    for (auto [base, ratio] : {std::pair{194u, 1.25f}, std::pair{204u, 1.5f}}) {
      if (base == 204u && !second) continue;
      params.SetValue(base, 1.0f, kWhole);      // JXWVoice1, JXWVoice2
      params.SetValue(base + 1, ratio, kWhole);  // their transpositions
      params.SetValue(base + 2, 1.0f, kWhole);   // their gains
    }
    return Sing(params, 200.0);
  };
  const std::vector<int16_t> one = sing(false);
  const std::vector<int16_t> both = sing(true);
  ASSERT_EQ(one.size(), both.size());
  const size_t begin = one.size() / 4, end = one.size() * 3 / 4;
  EXPECT_GT(20.0 * std::log10(Rms(both, begin, end) / Rms(one, begin, end)), 1.0);
}

// The whisper component takes the voiced frame's place with the breath template's spectrum under the
// voice's envelope: the harmonics are not rendered, so the whispered voice is breath noise without a
// pitch (not the source's, nor one of the template's), at a clear level.
TEST(FrameDriverPaths, WhisperIsUnpitchedBreath) {
  constexpr uint32_t kWhisper = 155;
  for (double hz : {200.0, 300.0, 400.0}) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(kWhisper, 0.5f, kWhole);
    const std::vector<int16_t> samples = Sing(params, hz);
    ASSERT_GT(samples.size(), 20000u);
    const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
    EXPECT_GT(Rms(samples, begin, end), 30.0) << hz;
    const std::span<const int16_t> steady(samples.data() + begin, end - begin);
    EXPECT_EQ(tkz::test::YinMedianPitch(steady, 44100.0, 60.0, 1000.0, 2048, 512), 0.0) << hz;
    EXPECT_LT(LineLevel(steady, hz), LineLevel(steady, 2.0 * hz) + 20.0) << hz;
  }
}

// A run on a thread of its own.
std::vector<int16_t> OnFreshThread(VoiceEffectParameters& params) {
  std::vector<int16_t> samples;
  std::thread run([&] { samples = Sing(params); });
  run.join();
  return samples;
}

// SPP mode without the pulse path: the frame's levels and phases, rendered and synthesised from its
// envelope, give 16-bit audio at the source pitch.
TEST(FrameDriverPaths, SppEnvelopeSynthesisSingsAtTheSourcePitch) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  const std::vector<int16_t> samples = Sing(params);
  ASSERT_GT(samples.size(), 20000u);
  const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
  EXPECT_GT(Rms(samples, begin, end), 30.0);
  const std::span<const int16_t> steady(samples.data() + begin, end - begin);
  const double f0 = tkz::test::YinMedianPitch(steady, 44100.0, 80.0, 1000.0, 2048, 512);
  ASSERT_GT(f0, 0.0);
  EXPECT_NEAR(tkz::test::CentsBetween(f0, 200.0), 0.0, 10.0);
}

// SPP mode with the pulse path: the noise block the path shapes is gated at the pulse rate into every
// hop; the hops are non-silent 16-bit audio, the same on a second run (seed 23).
TEST(FrameDriverPaths, PulsePathGivesAudio) {
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kPulseSynthesis, 1.0f, 0.0);
  const std::vector<int16_t> samples = Sing(params);
  ASSERT_GT(samples.size(), 20000u);
  const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
  EXPECT_GT(Rms(samples, begin, end), 30.0);
  EXPECT_EQ(OnFreshThread(params), OnFreshThread(params));
}

// Random values come from each processor's own generator: two processors with the pulse path (its
// phase jitter and noise table drawn after seed 23), built and run hop by hop in turn on one thread, give
// what each gives alone, phase deviations included.
TEST(FrameDriverPaths, InterleavedProcessorsGiveWhatEachGivesAlone) {
  VoiceEffectParameters a, b;
  for (VoiceEffectParameters* params : {&a, &b}) {
    params->SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params->SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params->SetValue(VoiceEffectParameters::kPulseSynthesis, 1.0f, 0.0);
    params->SetValue(77, 1.0f, kWhole);  // phase deviations drawn at construction
  }
  b.SetValue(VoiceEffectParameters::kJXWLeadVoicePitchTransposition, 1.5f, kWhole);
  const std::vector<int16_t> aloneA = Sing(a, 200.0);
  const std::vector<int16_t> aloneB = Sing(b, 300.0);
  Singer alone(a, 200.0);
  Singer first(a, 200.0);
  Singer second(b, 300.0);
  while (first.done < first.hops || second.done < second.hops) {
    if (first.done < first.hops) first.Hop();
    if (second.done < second.hops) second.Hop();
  }
  EXPECT_EQ(first.samples, aloneA);
  EXPECT_EQ(second.samples, aloneB);
  for (int i = 0; i <= CVoiceEffectProcessor::kPhaseDeviationPoints; ++i) {
    EXPECT_EQ(first.processor.phaseDeviation.PointAt(i).value, alone.processor.phaseDeviation.PointAt(i).value) << i;
    EXPECT_EQ(second.processor.phaseDeviation.PointAt(i).value, alone.processor.phaseDeviation.PointAt(i).value) << i;
  }
}

// A pulse-train resynthesis at 44.1 kHz of the first second of a track, transposed by w.
void PulseTrainParameters(VoiceEffectParameters& params, float w) {
  params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  params.SetValue(185, w, kWhole);
  params.SetValue(VoiceEffectParameters::kEndSelectionTime, 1.0f, 0.0);
}

// A track resynthesised as a pulse train: one hop per frame period over the selection, each handed to
// the hop sink.
TEST(FrameDriverPaths, PulseTrainResynthesisOfATrack) {
  for (float w : {1.0f, 1.5f}) {
    VoiceEffectParameters params;
    PulseTrainParameters(params, w);
    CVoiceEffectProcessor processor(&params, Templates());
    std::unique_ptr<NPW::CSMSGenericTrack> track(
        effect_template_writer::WithSpectra(effect_template_writer::Harmonic(200.0, 1.2)));
    std::vector<int16_t> samples;
    CollectHops(processor, &samples);
    processor.ResynthesizeTrack(track.get(), nullptr);
    EXPECT_NEAR(static_cast<double>(samples.size()) / processor.hopSize, 1.0 / processor.framePeriod, 2.0) << w;
    EXPECT_EQ(processor.outputPosition, static_cast<int32_t>(samples.size()));
    // The rendered pulses are heard.
    const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
    EXPECT_GT(Rms(samples, begin, end), 30.0) << w;
  }
}

// Every pulse copies the source spectrum's phases, so pulses of a voice whose analysed frames are
// aligned to the glottal pulse repeat one waveform: the resynthesis sings at the source pitch times the
// transposition, at 200 and 300 Hz (its lines 10 dB clear of the breath noise added beside them).
TEST(FrameDriverPaths, PulseTrainResynthesisSingsAtTheTransposedPitch) {
  using effect_template_writer::Phases;
  for (double hz : {200.0, 300.0}) {
    for (float w : {1.0f, 1.5f}) {
      VoiceEffectParameters params;
      PulseTrainParameters(params, w);
      CVoiceEffectProcessor processor(&params, Templates());
      std::unique_ptr<NPW::CSMSGenericTrack> track(
          effect_template_writer::WithSpectra(effect_template_writer::Harmonic(hz, 1.2, Phases::kPulseAligned)));
      std::vector<int16_t> samples;
      CollectHops(processor, &samples);
      processor.ResynthesizeTrack(track.get(), nullptr);
      ASSERT_GT(samples.size(), 20000u);
      const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
      const std::string what = std::to_string(hz) + " x " + std::to_string(w);
      ExpectPitch(std::span<const int16_t>(samples.data() + begin, end - begin), hz * w, what, w != 1.0f ? hz : 0.0,
                  10.0);
    }
  }
}

// The pulse-train resynthesis reads the source spectrum's levels (dB) as amplitudes on the 16-bit scale:
// the harmonics keep the voice's formants. Read as the amplitudes themselves, the dB values would turn the
// envelope over (a -40 dB bin forty times the size of a 0 dB one). The 200 Hz voice: the third harmonic
// (600 Hz, by the first formant) stands at least 10 dB above the tenth (2000 Hz, between formants), as
// in the voice (20 dB); read literally the tenth would be the louder.
TEST(FrameDriverPaths, PulseTrainResynthesisKeepsTheFormants) {
  using effect_template_writer::Phases;
  VoiceEffectParameters params;
  PulseTrainParameters(params, 1.0f);
  CVoiceEffectProcessor processor(&params, Templates());
  std::unique_ptr<NPW::CSMSGenericTrack> track(
      effect_template_writer::WithSpectra(effect_template_writer::Harmonic(200.0, 1.2, Phases::kPulseAligned)));
  std::vector<int16_t> samples;
  CollectHops(processor, &samples);
  processor.ResynthesizeTrack(track.get(), nullptr);
  ASSERT_GT(samples.size(), 20000u);
  const size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
  const std::span<const int16_t> steady(samples.data() + begin, end - begin);
  const double voice = kliv_fixture::EnvelopeDb(600.0) - kliv_fixture::EnvelopeDb(2000.0);
  EXPECT_GT(voice, 10.0);
  EXPECT_GT(LineLevel(steady, 600.0) - LineLevel(steady, 2000.0), 10.0);
}

}  // namespace

namespace {

// A run over a long selection ends after its hops: the time map's points are stored in single
// precision, so the source time it gives at the selection's last step can fall short of the double
// length, and a run that compared the two would render on to the map's end and beyond. A one-region
// track of 250.04408153277274 s (a frame every second and one at its end, unvoiced so that the run is
// quick: the map does not depend on the sound), stretched to half its length, takes one hop per two
// frame periods of the selection, each handed to the hop sink, and no more. The length is 43074 frame
// periods and 1e-7 s: the last step passes it by less than a single-precision step at 250 s.
TEST(FrameDriverPaths, PulseTrainResynthesisOfALongSelectionEnds) {
  constexpr double kSeconds = 250.04408153277274;
  VoiceEffectParameters params;
  params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
  params.SetValue(VoiceEffectParameters::kTimeStretch, 0.5f, kWhole);
  CVoiceEffectProcessor processor(&params, Templates());
  auto* raw = new NPW::CSMSGenericTrack;
  auto* region = new NPW::CSMSRegion;
  auto unvoiced = [](double t) {
    CSMSFrame* frame = effect_template_writer::AnalysedFrame(t, 200.0);
    frame->pitch = 0.0f;
    for (int w = 11; w <= 24; ++w) frame->featureBlock->Word(w) = -1000.0f;  // no transient: stretched
    return frame;
  };
  for (int s = 0; s <= 250; ++s) region->AddFrame(unvoiced(s));
  region->AddFrame(unvoiced(kSeconds));
  raw->AddRegion(region);
  std::unique_ptr<NPW::CSMSGenericTrack> track(raw);
  ASSERT_EQ(track->duration, kSeconds);
  const double expected = std::ceil(kSeconds / (2.0 * processor.framePeriod));
  struct Count {
    double hops = 0.0;
    double limit = 0.0;
  } count{0.0, 2.0 * expected};
  struct Overrun {};
  processor.hopSink.user = &count;
  processor.hopSink.deliver = [](void* user, const CVoiceEffectProcessor&) {
    auto* c = static_cast<Count*>(user);
    if (++c->hops > c->limit) throw Overrun{};
  };
  bool overran = false;
  try {
    processor.ResynthesizeTrack(track.get(), nullptr);
  } catch (const Overrun&) {
    overran = true;
  }
  EXPECT_FALSE(overran) << "still rendering after " << count.hops << " hops";
  EXPECT_NEAR(count.hops, expected, 1.0);
}

}  // namespace

namespace {

// An impulse-response collection beside the templates: a frame the loader skips, then one response of
// 257 bins (the processor's 512-point transform), zero phase: with `lowPass` 0 dB below 1500 Hz and
// -40 dB above, else the reverse.
void WriteResponse(const std::string& path, bool lowPass) {
  NPW::CSMSCollection collection;
  impulse_response_writer::FillResponseCollection(collection, 2, [&](int f, double time) {
    auto* frame = new CSMSFrame();
    frame->AllocateEnvelope(257, NPW::FrameBits::EnvelopeArrays, 1);
    frame->mask |= NPW::FrameBits::EnvelopeArrays;
    frame->envelopeCount = 257;
    frame->time = time;
    for (int i = 0; i < 257; ++i) {
      const bool low = i * 22050.0 / 256 < 1500.0;
      frame->envelopeMagnitudes[i] = f == 0 ? -80.0f : (low == lowPass ? 0.0f : -40.0f);
      frame->envelopePhases[i] = 0.0f;
    }
    return frame;
  });
  ASSERT_EQ(collection.Save(path.c_str(), 0, nullptr, NPW::FullComponentMask), 0);
}

// The processor looks its impulse-response file up in its template folder: a response beside the
// templates is convolved with the voice (wet level 1, dry 0), so the voice changes, and a low-pass and a
// high-pass response shape it differently (the balance of its upper harmonics against its fundamental);
// a name that leaves the folder is refused and the voice stays as it was.
TEST(FrameDriverPaths, AnImpulseResponseBesideTheTemplatesIsConvolved) {
  constexpr double kHz = 400.0;
  const std::filesystem::path folder(Templates().folder);
  WriteResponse((folder / "low_pass_response.sms").string(), true);
  WriteResponse((folder / "high_pass_response.sms").string(), false);
  auto sing = [&](const std::string& file) {
    VoiceEffectParameters params;
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    if (!file.empty()) {
      params.SetValue(VoiceEffectParameters::kImpulseResponse, 1.0f, 0.0);
      params.SetString(VoiceEffectParameters::kImpulseResponseFile, file.c_str());
      params.SetValue(106 /* IRWetLevel */, 1.0f, kWhole);
      params.SetValue(107 /* IRDryLevel */, 0.0f, kWhole);
    }
    return Sing(params, kHz);
  };
  const std::vector<int16_t> plain = sing("");
  const std::vector<int16_t> low = sing("low_pass_response.sms");
  const std::vector<int16_t> high = sing("high_pass_response.sms");
  const std::vector<int16_t> refused = sing("../" + folder.filename().string() + "/low_pass_response.sms");
  ASSERT_EQ(plain.size(), low.size());
  ASSERT_EQ(plain.size(), high.size());
  const size_t begin = plain.size() / 4, end = plain.size() * 3 / 4;
  auto steady = [&](const std::vector<int16_t>& x) { return std::span<const int16_t>(x.data() + begin, end - begin); };
  EXPECT_NE(low, plain);
  // The upper harmonics (2400 to 3600 Hz) against the fundamental.
  auto balance = [&](const std::vector<int16_t>& x) {
    double upper = 0.0;
    for (int k = 6; k <= 9; ++k) upper += LineLevel(steady(x), k * kHz) / 4.0;
    return upper - LineLevel(steady(x), kHz);
  };
  EXPECT_GT(balance(high) - balance(low), 10.0) << balance(high) << " " << balance(low);
  EXPECT_EQ(refused, plain);
}

}  // namespace
