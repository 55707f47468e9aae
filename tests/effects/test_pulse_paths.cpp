#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "platform/random.h"
#include "tests/effects/core_call_rig.h"

namespace {

using NPW::CEnvelope;
using NPW::CSMSFrame;
constexpr float kNyquist = 22050.0f;
constexpr int kBins = 1025;
constexpr double kTwoPi = 2.0 * M_PI;
constexpr double kWhole = VoiceEffectParameters::kWholeCurvePosition;
const EffectTemplateFolders kNoTemplates{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};

// Harmonics of f0 at -20 dB falling 0.5 dB each (peaks: `peaks`, all below the Nyquist frequency when
// -1), a -60 dB spectrum of kBins bins.
std::unique_ptr<CSMSFrame> Frame(float f0, int peaks = -1) {
  auto frame = std::make_unique<CSMSFrame>();
  const int count = peaks >= 0 ? peaks : static_cast<int>(kNyquist / f0);
  if (count > 0) {
    frame->AllocatePeaks(count, NPW::FrameBits::Peaks);
    for (int i = 0; i < count; ++i) {
      frame->peakFrequencies[i] = f0 * static_cast<float>(i + 1);
      frame->peakMagnitudes[i] = -20.0f - 0.5f * static_cast<float>(i);
      frame->peakPhases[i] = static_cast<float>(std::fmod(1.0 + 0.7 * i, kTwoPi));
    }
  }
  frame->AllocateEnvelope(kBins, NPW::FrameBits::EnvelopeArrays, 1);
  for (int k = 0; k < kBins; ++k) frame->envelopeMagnitudes[k] = -60.0f;
  return frame;
}

// A processor in SPP mode with the pulse path (pulse = 1) or the choir template (choir = 1), and the
// curves and accumulators of a lead-voice call.
struct Pulses : tkz_test::CoreCallRig {
  Pulses(float pulse, float choir) {
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kSamplingRate, 44100.0f, 0.0);
    params.SetValue(VoiceEffectParameters::kPulseSynthesis, pulse, 0.0);
    params.SetValue(VoiceEffectParameters::kChoirTemplateSynthesis, choir, 0.0);
    params.SetValue(7, 1.0f, kWhole);
    params.SetValue(8, 1.0f, kWhole);
    processor = std::make_unique<CVoiceEffectProcessor>(&params, kNoTemplates);
    tkz_test::IdentityCurve(warp);
    tkz_test::FlatCurve(levelOffset, 0.0f);
    tkz_test::FlatCurve(shape, -20.0f);
    bounds.assign(700, -1);
  }

  // One core call into outRe/outIm, cleared first unless `keep`.
  void Run(CSMSFrame& frame, float f0, float factor = 1.0f, bool keep = false) {
    if (!keep) {
      outRe.assign(kBins, 0.0f);
      outIm.assign(kBins, 0.0f);
    }
    processor->TransformFrameCore(LeadCall(frame, frame, f0, factor, kNyquist));
  }

  // What the frame driver does between frames: the rate becomes the previous one, time moves on.
  void NextFrame() {
    processor->previousPulseRate = processor->pulseRate;
    ++processor->frameCounter;
  }

  std::vector<float> Phases() const {
    const CSMSFrame& out = processor->outputFrame;
    return std::vector<float>(out.peakPhases.data(), out.peakPhases.data() + out.peakCount);
  }
};

// ---- pulse path

// Regular harmonics as many as fit below the Nyquist frequency (truncated where the core rounds), at the
// target levels: the call's amplitude envelope (-20 dB everywhere), not the source's peaks (-20 dB falling
// 0.5 dB a harmonic, or none).
TEST(PulsePath, RegularHarmonicsOfTheTargetPitch) {
  struct Case {
    float f0, factor;
    int peaks;
  };
  for (const Case& c : {Case{kNyquist / 2.5f, 1.0f, -1}, Case{200.0f, 1.0f, -1}, Case{200.0f, 1.5f, -1},
                        Case{150.0f, 1.0f, 0}, Case{5.0f, 1.0f, 3}}) {
    Pulses p(1.0f, 0.0f);
    auto frame = Frame(c.f0, c.peaks);
    p.Run(*frame, c.f0, c.factor);
    const float target = c.f0 * c.factor;
    const CSMSFrame& out = p.processor->outputFrame;
    const int expected = std::min(static_cast<int>(kNyquist / target), CVoiceEffectProcessor::kMaxHarmonics);
    ASSERT_EQ(out.peakCount, expected) << c.f0;
    for (int k = 0; k < out.peakCount; ++k) {
      ASSERT_FLOAT_EQ(out.peakFrequencies[k], target * (k + 1));
      ASSERT_GE(out.peakPhases[k], 0.0f);
      ASSERT_LT(out.peakPhases[k], kTwoPi);
    }
    for (int k = 0; k < out.peakCount; ++k) ASSERT_FLOAT_EQ(out.peakMagnitudes[k], -20.0f) << c.f0 << " " << k;
    for (int k = 0; k < kBins; ++k) ASSERT_TRUE(std::isfinite(p.outRe[static_cast<size_t>(k)]));
  }
}

// The harmonics go into the spectrum as two bins each, in place of the kernel's frame synthesis of the
// output frame's peaks, which lays every harmonic in as the window's main lobe. Both spectra rendered as
// the frame driver renders a transformed spectrum (its levels and phases laid in bin by bin, transformed
// back and windowed), beside the same harmonics rendered as peaks by the kernel's own synthesis: the
// two-bin spectrum comes out at the peaks' level (within 1 dB); the lobes, spread by the window a second
// time, several dB louder (7.5 to 9 dB in the block's energy for these harmonics, all at -20 dB; over
// the voice's lines, 3.5 dB on average).
TEST(PulsePath, HarmonicsKeepTheLevelOfTheirPeaksThroughTheFrameDriversRendering) {
  Pulses p(1.0f, 0.0f);
  CVoiceEffectProcessor& processor = *p.processor;
  const int size = processor.FftSize();
  const int n = size / 2 + 1;
  const int rate = 44100;
  for (float f0 : {180.0f, 220.5f, 313.0f}) {
    auto source = std::make_unique<CSMSFrame>();
    const int count = static_cast<int>(kNyquist / f0);
    source->AllocatePeaks(count, NPW::FrameBits::Peaks);
    for (int i = 0; i < count; ++i) {
      source->peakFrequencies[i] = f0 * static_cast<float>(i + 1);
      source->peakMagnitudes[i] = -20.0f;
      source->peakPhases[i] = 0.0f;
    }
    source->AllocateEnvelope(n, NPW::FrameBits::EnvelopeArrays, 1);
    for (int k = 0; k < n; ++k) source->envelopeMagnitudes[k] = -200.0f;
    p.outRe.assign(static_cast<size_t>(n), 0.0f);
    p.outIm.assign(static_cast<size_t>(n), 0.0f);
    processor.TransformFrameCore(p.LeadCall(*source, *source, f0, 1.0f, kNyquist));
    const CSMSFrame& harmonics = processor.outputFrame;
    ASSERT_GT(harmonics.peakCount, 10) << f0;

    // One block of the frame driver's rendering of a spectrum (real and imaginary parts per bin).
    auto renderSpectrum = [&](const std::vector<float>& re, const std::vector<float>& im) {
      CSMSFrame frame;
      frame.AllocateEnvelope(n, NPW::FrameBits::EnvelopeArrays, 1);
      std::copy(re.begin(), re.end(), frame.envelopeMagnitudes.data());
      std::copy(im.begin(), im.end(), frame.envelopePhases.data());
      CVoiceEffectProcessor::ComplexEnvelopeToLevels(frame);
      CVoiceEffectProcessor::MarkEnvelopeAsSpectrum(frame);
      std::vector<float> block(static_cast<size_t>(size) + 2, 0.0f);
      CSMSFrame* frames[1] = {&frame};
      processor.SynthesizeFrameList(2, block.data(), rate, rate, 0, processor.hopSize, 1, frames, nullptr, 0, 0.0f);
      processor.InverseTransform(block.data(), size);
      processor.ApplySynthesisWindow(block.data());
      block.resize(static_cast<size_t>(size));
      return block;
    };
    auto rmsDb = [](const std::vector<float>& x) {
      double e = 0.0;
      for (float v : x) e += static_cast<double>(v) * v;
      return 10.0 * std::log10(e / static_cast<double>(x.size()));
    };

    // The harmonics as peaks, through the kernel's synthesis of peaks.
    CSMSFrame peaks, previous;
    harmonics.CopyTo(peaks, NPW::FrameBits::Peaks, 1);
    std::vector<float> reference(static_cast<size_t>(size) + 2, 0.0f);
    CSMSFrame* peakFrames[1] = {&peaks};
    CSMSFrame* previousFrames[1] = {&previous};
    processor.SynthesizeFrameList(1, reference.data(), rate, rate, 0, processor.hopSize, 1, peakFrames, previousFrames,
                                  0, 0.0f);
    processor.InverseTransform(reference.data(), size);
    processor.ApplySynthesisWindow(reference.data());
    reference.resize(static_cast<size_t>(size));

    // The harmonics laid in by the kernel's frame synthesis, as a spectrum of n bins.
    std::vector<float> lobes(2 * static_cast<size_t>(n), 0.0f);
    CSMSFrame scratch;
    CSMSFrame copy;
    harmonics.CopyTo(copy, NPW::FrameBits::Peaks, 1);
    processor.SynthesizeFrame(copy, lobes.data(), rate, scratch, n - 1, processor.hopSize, 50.0f,
                              static_cast<float>((n - 1) / (size * 0.5)));
    std::vector<float> lobeRe(static_cast<size_t>(n)), lobeIm(static_cast<size_t>(n), 0.0f);
    for (int k = 0; k < n; ++k) {
      lobeRe[static_cast<size_t>(k)] = lobes[2 * static_cast<size_t>(k)];
      if (k != 0 && k != n - 1) lobeIm[static_cast<size_t>(k)] = lobes[2 * static_cast<size_t>(k) + 1];
    }

    const double level = rmsDb(reference);
    const double twoBins = rmsDb(renderSpectrum(p.outRe, p.outIm)) - level;
    const double laidLobes = rmsDb(renderSpectrum(lobeRe, lobeIm)) - level;
    EXPECT_NEAR(twoBins, 0.0, 1.0) << f0;
    EXPECT_GT(laidLobes, 3.0) << f0;
  }
}

// The harmonics sound at the target pitch in the caller's spectrum, added to what it held.
TEST(PulsePath, HarmonicsAddIntoTheCallersSpectrum) {
  auto frame = Frame(220.5f);
  // Harmonics above 4 kHz take their phase jitter from the processor's own generator, which its first
  // pulse call starts at seed 23: two fresh processors draw the same jitter.
  Pulses p(1.0f, 0.0f);
  p.Run(*frame, 220.5f, 1.5f);
  const double binHz = kNyquist / (kBins - 1);
  for (int h = 1; h <= 4; ++h) {
    const int bin = static_cast<int>(std::lround(h * 330.75 / binHz));
    const int between = static_cast<int>(std::lround((h + 0.5) * 330.75 / binHz));
    EXPECT_GT(p.Magnitude(bin), 10.0f * p.Magnitude(between)) << h;
  }
  const std::vector<float> first = p.outRe;
  Pulses q(1.0f, 0.0f);
  q.outRe.assign(kBins, 1.0f);
  q.outIm.assign(kBins, 0.0f);
  q.Run(*frame, 220.5f, 1.5f, true);
  for (int k = 0; k < kBins; ++k) ASSERT_FLOAT_EQ(q.outRe[static_cast<size_t>(k)], first[static_cast<size_t>(k)] + 1.0f);
}

// Two frames of one pitch and level: harmonics up to 4 kHz differ only by k x 2 pi x the pulse-phase
// advance; harmonics above get a fresh random phase.
TEST(PulsePath, PulsePhaseAdvanceAndJitterAbove4kHz) {
  Pulses p(1.0f, 0.0f);
  const float f0 = 210.0f;
  auto frame = Frame(f0);
  p.Run(*frame, f0);
  EXPECT_EQ(p.processor->pulsePosition, 0.0);
  const std::vector<float> first = p.Phases();
  p.NextFrame();
  p.Run(*frame, f0);
  const std::vector<float> second = p.Phases();
  const double advance = p.processor->pulsePosition;
  const float expectedPosition = static_cast<float>(f0 * 2.0f * static_cast<float>(p.processor->framePeriod) * 0.5f);
  EXPECT_NEAR(advance, expectedPosition - std::floor(expectedPosition), 1e-6);
  ASSERT_EQ(first.size(), second.size());
  int jittered = 0;
  for (size_t k = 0; k < first.size(); ++k) {
    const double d = std::remainder(second[k] - first[k] - (k + 1) * kTwoPi * advance, kTwoPi);
    if (f0 * (k + 1) <= 4000.0f) {
      ASSERT_NEAR(d, 0.0, 1e-3) << k;
    } else if (std::fabs(d) > 1e-3) {
      ++jittered;
    }
  }
  EXPECT_GT(jittered, static_cast<int>(first.size()) / 2);
  // A frame after a pitchless one starts the pulse phase again.
  p.processor->previousPulseRate = 0.0;
  p.Run(*frame, f0);
  EXPECT_EQ(p.processor->pulsePosition, 0.0);
  EXPECT_EQ(p.processor->pulseExtraState[2], 4.0f);
  EXPECT_EQ(p.processor->pulseExtraState[6], 5.0f);
}

struct SeededRun {
  std::vector<float> phases, noise;
  int nextDraw = 0;        // the processor's generator after the call
  int nextThreadDraw = 0;  // the thread's generator after the call
};

// A fresh processor's first pulse-path call on a fresh thread, after `earlier` draws from the thread's
// generator.
SeededRun RunOnFreshThread(int earlier) {
  SeededRun run;
  std::thread worker([&] {
    for (int i = 0; i < earlier; ++i) tkz::platform::NextRandom();
    Pulses p(1.0f, 0.0f);
    auto frame = Frame(180.0f);
    p.Run(*frame, 180.0f);
    run.phases = p.Phases();
    run.noise.assign(p.processor->pulseShape.begin(), p.processor->pulseShape.begin() + 2048);
    run.nextDraw = p.processor->Random().Next();
    run.nextThreadDraw = tkz::platform::NextRandom();
  });
  worker.join();
  return run;
}

// The first pulse-path call and the noise-table build each start the processor's generator at seed 23:
// two threads with different draws before give the same phases and noise, the noise build leaves the
// processor's generator 220501 draws after seed 23, and the thread's generator is not drawn from.
TEST(PulsePath, SeedTwentyThreeIsReproducibleAcrossRunsAndThreads) {
  const SeededRun a = RunOnFreshThread(5);
  const SeededRun b = RunOnFreshThread(17);
  EXPECT_EQ(a.phases, b.phases);
  EXPECT_EQ(a.noise, b.noise);
  tkz::platform::RandomSequence sequence(23);
  for (int i = 0; i < 220501; ++i) sequence.Next();
  EXPECT_EQ(a.nextDraw, sequence.Next());
  EXPECT_EQ(a.nextDraw, b.nextDraw);
  for (const auto& [run, earlier] : {std::pair{&a, 5}, std::pair{&b, 17}}) {
    tkz::platform::RandomSequence thread(1);
    for (int i = 0; i < earlier; ++i) thread.Next();
    EXPECT_EQ(run->nextThreadDraw, thread.Next()) << earlier;
  }
  double energy = 0.0;
  for (float v : a.noise) {
    ASSERT_TRUE(std::isfinite(v));
    energy += static_cast<double>(v) * v;
  }
  EXPECT_GT(energy, 0.0);
}

// The noise block starts at the output position at 44.1 kHz modulo the table's span of 132301 samples,
// from sample 43076 of its 220501, so that its 2048 samples stay inside the table at any position: at 0,
// at the last position a 32-bit count holds (about 13.5 hours at 44.1 kHz), past it, and after days.
// The output position is a 64-bit count, so the drivers and the ensemble never wrap it.
TEST(PulsePath, NoiseBlockStartsInsideTheTableAtEveryOutputPosition) {
  static_assert(std::is_same_v<decltype(CVoiceEffectProcessor::outputPosition), int64_t>);
  constexpr int64_t kSpan = 132301, kStart = 43076;
  const int64_t wrap = int64_t{1} << 31;
  for (int64_t position : {int64_t{0}, int64_t{44100 * 3}, wrap - 1, wrap, wrap + 300, 2 * wrap + 7,
                           int64_t{44100} * 3600 * 24 * 30}) {
    // At 44.1 kHz the position itself; at 22.05 kHz twice it.
    for (auto [rate, at44] : {std::pair{44100, position}, std::pair{22050, 2 * position}}) {
      const int32_t start = CVoiceEffectProcessor::NoiseBlockStart(position, rate);
      EXPECT_EQ(start, at44 % kSpan + kStart) << position << " at " << rate;
      EXPECT_GE(start, 0);
      EXPECT_LE(start + 2048, 220501);
    }
  }
}

// ---- choir-template pulse train

// Starting from an empty list: gain 1, then a positive pulse, then a reversed one of magnitude 0.5 .. 1;
// pulses one target period apart.
TEST(ChoirPulseTrain, PatternFromAnEmptyList) {
  Pulses p(0.0f, 1.0f);
  ASSERT_NE(p.processor->builtGroups & CVoiceEffectProcessor::kChoirTemplateGroup, 0u);
  const float f0 = 2000.0f;  // several pulses ahead at once
  auto frame = Frame(f0);
  p.Run(*frame, f0);
  const int count = p.processor->choirPulseCount;
  ASSERT_GE(count, 3);
  const std::vector<double>& gains = p.processor->choirTemplateValues;
  const std::vector<double>& times = p.processor->choirTemplateTimes;
  EXPECT_EQ(gains[0], 1.0);
  EXPECT_EQ(gains[1], 1.0);
  EXPECT_LT(gains[2], 0.0);
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(gains[static_cast<size_t>(i)] == 1.0 ||
                (gains[static_cast<size_t>(i)] <= -0.5 && gains[static_cast<size_t>(i)] >= -1.0))
        << i;
    if (i > 0) {
      EXPECT_NEAR(times[static_cast<size_t>(i)] - times[static_cast<size_t>(i - 1)], 1.0 / f0, 1e-9);
    }
  }
  EXPECT_EQ(p.processor->choirPulseSerial, count);
}

// The list keeps at most 60 pulses, dropping the oldest; an unpitched call schedules nothing.
TEST(ChoirPulseTrain, ListKeepsSixtyPulses) {
  Pulses p(0.0f, 1.0f);
  auto frame = Frame(400.0f);
  for (int i = 0; i < 200; ++i) {
    p.Run(*frame, 400.0f);
    p.NextFrame();
    ASSERT_LE(p.processor->choirPulseCount, 60);
  }
  EXPECT_EQ(p.processor->choirPulseCount, 60);
  EXPECT_GT(p.processor->choirPulseSerial, 60);
  const std::vector<double>& times = p.processor->choirTemplateTimes;
  for (int i = 1; i < 60; ++i) ASSERT_NEAR(times[static_cast<size_t>(i)] - times[static_cast<size_t>(i - 1)], 1.0 / 400.0, 1e-9);
  EXPECT_GE(times[59] + 1.0 / 400.0, (p.processor->frameCounter - 1) * p.processor->framePeriod);

  Pulses q(0.0f, 1.0f);
  auto unvoiced = Frame(400.0f);
  q.Run(*unvoiced, 0.0f);
  EXPECT_EQ(q.processor->choirPulseCount, 0);
}

// On even frames one pulse's spectrum: nothing below half the pitch, a ramp to 0.8 of it, the full
// amplitude (the envelope's level x 44100 / (1024 f0)) above; odd frames add nothing.
TEST(ChoirPulseTrain, PulseSpectrumOnEvenFrames) {
  Pulses p(0.0f, 1.0f);
  const float f0 = 10.0f * kNyquist / (kBins - 1);  // harmonics on bins
  auto frame = Frame(f0);
  p.Run(*frame, f0);
  const double binHz = kNyquist / (kBins - 1);
  const float full = NPW::DbToAmplitude(-20.0f) * 44100.0f / (1024.0f * f0);
  for (int k = 0; k < kBins; ++k) {
    const double f = k * binHz;
    if (f < 0.5 * f0) {
      ASSERT_EQ(p.Magnitude(k), 0.0f) << k;
    } else if (f >= 0.8 * f0) {
      ASSERT_NEAR(p.Magnitude(k), full, full * 1e-4f) << k;
    } else {
      ASSERT_LT(p.Magnitude(k), full);
    }
  }
  // The phase follows the source's phase unwrapped along frequency: at each harmonic's bin the wrapped
  // phase is the harmonic's.
  for (int h = 1; h <= 5; ++h) {
    const double bin = h * f0 / binHz;
    const int k = static_cast<int>(std::lround(bin));
    if (std::fabs(bin - k) > 1e-6) continue;
    const float phase = std::atan2(p.outIm[static_cast<size_t>(k)], p.outRe[static_cast<size_t>(k)]);
    EXPECT_NEAR(std::remainder(phase - frame->peakPhases[h - 1], kTwoPi), 0.0, 1e-3) << h;
  }
  p.NextFrame();
  p.Run(*frame, f0);
  for (int k = 0; k < kBins; ++k) ASSERT_EQ(p.Magnitude(k), 0.0f);
}

}  // namespace

namespace {

// An unvoiced frame of the per-frame transformation clears the list and the pattern, keeping the
// repetition limit.
TEST(ChoirPulseTrain, UnvoicedFrameRestartsTheTrain) {
  Pulses p(0.0f, 1.0f);
  auto frame = Frame(400.0f);
  for (int i = 0; i < 40; ++i) {
    p.Run(*frame, 400.0f);
    p.NextFrame();
  }
  ASSERT_GT(p.processor->choirPulseCount, 0);
  p.processor->choirTemplateSettings = {7, 6, 5, 9};
  auto unvoiced = Frame(400.0f, 0);
  CVoiceEffectProcessor::SpectrumStageInput in;
  in.inPitch = 0.0f;
  in.timbreMap = &p.warp;
  in.sineShape = &p.levelOffset;
  p.processor->RenderFrameSpectrum(unvoiced.get(), nullptr, in);
  EXPECT_EQ(p.processor->choirPulseCount, 0);
  EXPECT_EQ(p.processor->choirPulseSerial, 0);
  EXPECT_EQ(p.processor->choirPatternOrigin, 0);
  EXPECT_EQ(p.processor->choirRepetitions, 0);
  EXPECT_EQ(p.processor->choirTemplateSettings, (std::array<int32_t, 4>{4, 4, 3, 9}));
}

}  // namespace
