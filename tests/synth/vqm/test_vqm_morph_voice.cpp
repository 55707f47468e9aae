#include "synth/vqm/vqm_morph_voice.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <vector>

#include "base/fft/spectral_frame_processor.h"
#include "platform/aligned.h"
#include "sms/frame.h"
#include "sms/pitch_units.h"
#include "sms/region.h"
#include "synth/vqm/vqm_effects.h"
#include "support/vqm_sample_entry.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

constexpr int32_t kN = 256;
constexpr double kPeriod = 256.0 / 44100.0;
constexpr float kNyquist = 22050.0f;
constexpr int kFrames = 120;

// One entry: a 200 Hz tone of kFrames frames with its analysed frames (harmonics at -20 dB).
VQMSampleSet MakeToneSet(int32_t kind) {
  VQMSampleSet set;
  set.kind = kind;
  const int32_t n = kFrames * 256;
  std::vector<int16_t> samples(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 200.0 * i / 44100.0));
  VQMSampleEntry entry = tkz::test::SampleEntry(200.0f, kFrames, samples);
  for (int f = 0; f < kFrames; ++f) {
    auto* frame = new CSMSFrame();
    frame->time = (128 + f) * kPeriod;
    frame->AllocatePeaks(40, FrameBits::kPeaks, 1);
    for (int i = 0; i < 40; ++i) {
      frame->peakFrequencies[i] = 200.0f * (i + 1);
      frame->peakMagnitudes[i] = -20.0f - i;
      frame->peakPhases[i] = 0.1f * i;
    }
    frame->pitch = static_cast<float>(HzToCents(200.0));
    frame->mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
    entry.region->AddFrame(frame);
  }
  set.entries.push_back(std::move(entry));
  return set;
}

void MakeVoiceFrame(CSMSFrame& frame, float f0) {
  frame.AllocateEnvelope(kN + 1, FrameBits::kEnvelopeArrays, 1);
  frame.AllocatePeaks(20, FrameBits::kPeaks, 1);
  for (int i = 0; i < 20; ++i) {
    frame.peakFrequencies[i] = static_cast<float>(i + 1) * f0;
    frame.peakMagnitudes[i] = -10.0f - i;
  }
}

struct Player {
  explicit Player(int32_t kind) : set(MakeToneSet(kind)) {
    effect.reset(static_cast<CVQMorph*>(CreateVQMEffect(kind, kN, kPeriod, kNyquist, 10, 1)));
    effect->Attach(&set);
  }
  // One frame of the effect's current voice at fh (t: the time the pulse position starts from);
  // returns the position it reached.
  double Frame(float fh, float amount = 1.0f, float t = 0.0f) {
    CSMSFrame frame;
    MakeVoiceFrame(frame, fh);
    ++run;
    effect->CurrentVoice().MorphFrame(0, frame, fh, t, run, nullptr, amount);
    return effect->CurrentVoice().Position();
  }
  VQMSampleSet set;
  std::unique_ptr<CVQMorph> effect;
  int run = 0;
};

TEST(MorphVoice, PositionAdvancesByTheTranspositionRatio) {
  struct Case {
    float fh;
    double periodsPerFrame;  // the sample's speed: Fh / Fs, at most 32
  };
  for (const Case c : {Case{200.0f, 1.0}, Case{400.0f, 2.0}, Case{100.0f, 0.5}, Case{8000.0f, 32.0}}) {
    Player player(VQMSampleSet::kGrowl);
    player.effect->CurrentVoice().Reset(0);
    const double first = player.Frame(c.fh);
    const double second = player.Frame(c.fh);
    EXPECT_NEAR(std::fabs(second - first), c.periodsPerFrame * kPeriod, 1e-9) << c.fh;
    EXPECT_GT(player.effect->CurrentVoice().OutputBinCount(), 0) << c.fh;
  }
}

TEST(MorphVoice, PositionsStayInsideTheLoopAndRandomLoopPointsMoveIntoTheOuterQuarters) {
  Player player(VQMSampleSet::kGrowl);  // random loop points on
  ASSERT_TRUE(VQMRandomLoop(player.set));
  MorphVoice& voice = player.effect->CurrentVoice();
  voice.Reset(0);
  const VQMSampleEntry& entry = player.set.entries[0];
  const double start = VQMLoopStart(entry);
  const double end = VQMLoopEnd(entry);
  int turns = 0;
  float direction = voice.Direction();
  for (int i = 0; i < 200; ++i) {
    const double position = player.Frame(1600.0f);
    EXPECT_GE(position, start + kPeriod - 1e-12);
    EXPECT_LE(position, end - kPeriod + 1e-12);
    EXPECT_GE(voice.LoopStart(), start);
    EXPECT_LE(voice.LoopStart(), start + 0.25 * (end - start) + 1e-9);
    EXPECT_LE(voice.LoopEnd(), end);
    EXPECT_GE(voice.LoopEnd(), end - 0.25 * (end - start) - 1e-9);
    if (voice.Direction() != direction) ++turns;
    direction = voice.Direction();
    EXPECT_FALSE(voice.Finished());
  }
  EXPECT_GE(turns, 4);
}

TEST(MorphVoice, HoldPlaysOnceAndFinishesAtTheLoopEnd) {
  // Far above the sample (1600 Hz) the segment reaches 4 periods ahead and passes the loop end before
  // the position does; at or below the sample's pitch the position reaches the loop end first, and
  // that bounce finishes a held voice as well.
  for (const float fh : {1600.0f, 200.0f, 100.0f}) {
    Player player(VQMSampleSet::kGrowl);
    player.set.flagA = 1;
    player.set.flagB = 0;
    MorphVoice& voice = player.effect->CurrentVoice();
    voice.Reset(0);
    double last = 0.0;
    int frames = 0;
    int backward = 0;  // frames that moved back before the voice finished
    while (!voice.Finished() && frames < 1000) {
      const double position = player.Frame(fh);
      if (!voice.Finished() && position <= last) ++backward;
      last = position;
      ++frames;
    }
    EXPECT_EQ(backward, 0) << fh;
    EXPECT_TRUE(voice.Finished()) << fh;
    EXPECT_EQ(voice.LoopEnd(), VQMLoopEnd(player.set.entries[0]));
    // A finished voice is no longer mixed.
    std::vector<float> real(kN + 1, 0.0f), imaginary(kN + 1, 0.0f);
    CSMSFrame frame;
    MakeVoiceFrame(frame, fh);
    player.effect->MixSpectrum(real.data(), imaginary.data(), 1.0f, fh, frame, nullptr);
    EXPECT_EQ(real, std::vector<float>(kN + 1, 0.0f)) << fh;
  }
}

TEST(MorphVoice, AFrameWithoutFundamentalIsSkipped) {
  Player player(VQMSampleSet::kGrowl);
  MorphVoice& voice = player.effect->CurrentVoice();
  voice.Reset(0);
  const double position = player.Frame(200.0f);
  for (float fh : {0.0f, -5.0f, NAN}) {
    EXPECT_EQ(player.Frame(fh), position) << fh;
    EXPECT_EQ(voice.OutputBinCount(), 0);
  }
}

TEST(MorphVoice, FundamentalsOutOfRangeLeaveABoundedFiniteOutput) {
  // Voice fundamentals far below or above any voice, or not finite, and a sample whose analysed
  // pitch is corrupt (cents far beyond any frequency): every frame ends with a bin count inside the
  // spectrum and finite bins, for the pitched and the unpitched (pulse-windowed) reader.
  struct Case {
    float fh;
    bool corruptSamplePitch;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const int32_t kind : {VQMSampleSet::kGrowl, VQMSampleSet::kBreathiness}) {
    for (const Case c : {Case{1e-30f, false}, Case{0.05f, false}, Case{3e38f, false}, Case{inf, false},
                         Case{std::nanf(""), false}, Case{200.0f, true}, Case{0.05f, true}}) {
      Player player(kind);
      if (c.corruptSamplePitch) {
        CSMSRegion& region = *player.set.entries[0].region;
        for (int f = 0; f < region.FrameCount(); ++f) region.FrameAt(f)->pitch = 1e30f;
      }
      MorphVoice& voice = player.effect->CurrentVoice();
      voice.Reset(0);
      for (int i = 0; i < 3; ++i) {
        player.Frame(c.fh);
        ASSERT_GE(voice.OutputBinCount(), 0) << kind << " " << c.fh << " " << c.corruptSamplePitch;
        ASSERT_LE(voice.OutputBinCount(), kN) << kind << " " << c.fh << " " << c.corruptSamplePitch;
        for (int b = 0; b <= voice.OutputBinCount(); ++b) {
          ASSERT_TRUE(std::isfinite(voice.OutputReal()[b]) && std::isfinite(voice.OutputImaginary()[b]))
              << kind << " " << c.fh << " bin " << b;
        }
      }
    }
  }
}

TEST(MorphVoice, AmountZeroReturnsToTheStartOfTheEntry) {
  Player player(VQMSampleSet::kGrowl);
  MorphVoice& voice = player.effect->CurrentVoice();
  voice.Reset(0);
  player.Frame(400.0f);
  player.Frame(400.0f);
  player.Frame(400.0f, 0.0f);
  EXPECT_EQ(voice.Position(), 0.0);
  EXPECT_EQ(voice.OutputBinCount(), 0);
  EXPECT_EQ(voice.FramesRendered(), 0);
}

TEST(MorphVoice, HarmonicMapFlipsOnlyAfterMoreThanTenFrames) {
  Player player(VQMSampleSet::kGrowl);
  MorphVoice& voice = player.effect->CurrentVoice();
  voice.Reset(0);
  for (int i = 0; i < 5; ++i) player.Frame(200.0f);  // h = 1: harmonic 4 takes 4
  EXPECT_EQ(voice.MappedHarmonic(4), 4);
  // An octave down (h = 2) asks for harmonic 2; the old mapping holds until its counter passes 10.
  for (int i = 0; i < 6; ++i) {
    player.Frame(100.0f);
    EXPECT_EQ(voice.MappedHarmonic(4), 4) << i;
  }
  player.Frame(100.0f);
  EXPECT_EQ(voice.MappedHarmonic(4), 2);
}

TEST(MorphVoice, OutputIsSilentBelowHalfTheFundamentalAndCarriesTheTone) {
  Player player(VQMSampleSet::kGrowl);
  MorphVoice& voice = player.effect->CurrentVoice();
  voice.Reset(0);
  for (int i = 0; i < 4; ++i) player.Frame(200.0f);
  const int count = voice.OutputBinCount();
  ASSERT_GT(count, 200);
  // Bin width 86 Hz: bin 0 lies below 100 Hz.
  EXPECT_EQ(voice.OutputReal()[0], 0.0f);
  EXPECT_EQ(voice.OutputImaginary()[0], 0.0f);
  // The tone (200 Hz, bin 2.3) stands far above the bins of its missing upper harmonics.
  const auto magnitude = [&](int b) { return static_cast<double>(std::hypot(voice.OutputReal()[b], voice.OutputImaginary()[b])); };
  EXPECT_GT(std::max(magnitude(2), magnitude(3)), 1000.0 * std::max(magnitude(count - 5), 1e-12));
}

TEST(MorphVoice, BreathinessReadsUnpitchedNearTheBufferEnds) {
  // Backward reads near the first sample and forward reads near the last stay inside the buffer.
  Player player(VQMSampleSet::kBreathiness);
  MorphVoice& voice = player.effect->CurrentVoice();
  voice.Reset(0);
  for (int i = 0; i < 400; ++i) {
    player.Frame(150.0f + (i % 7) * 40.0f, (i % 10) / 9.0f);
    EXPECT_LE(voice.OutputBinCount(), kN);
  }
}

TEST(MorphVoice, PulseWindowKeepsTwoPercentBetweenPulsesUpToHalfAmount) {
  // The same frame of the breath sample at amount 1 (no window: the floor is 100 %) and at 0.3.
  Player open(VQMSampleSet::kBreathiness);
  Player pulsed(VQMSampleSet::kBreathiness);
  open.effect->CurrentVoice().Reset(0);
  pulsed.effect->CurrentVoice().Reset(0);
  open.Frame(200.0f, 1.0f);
  pulsed.Frame(200.0f, 0.3f);
  const float* a = open.effect->SourceSegment();
  const float* b = pulsed.effect->SourceSegment();
  double lowest = 2.0;
  double highest = 0.0;
  for (int i = 0; i < kN + 1; ++i) {
    if (std::fabs(a[i]) < 100.0f) continue;
    const double ratio = b[i] / a[i];
    lowest = std::min(lowest, ratio);
    highest = std::max(highest, ratio);
  }
  EXPECT_NEAR(lowest, 0.02, 0.005);
  EXPECT_LE(highest, 1.0 + 1e-6);
  EXPECT_GT(highest, 0.9);
}

TEST(MorphVoice, PulseWindowFollowsThePulseShapeSampleBySample) {
  // The pulse shape as written: a position p through the pitch period, starting from t x fh (a
  // position a period or more on is taken as it is up to the first step), the raised sine of a
  // position o that rises to the pulse at p = 0.62, falls by 0.65 and rises again, and its floor.
  constexpr double kRate = 2.0 * kNyquist;
  for (const float t : {0.0f, 0.02f, -0.0007f}) {
    for (const float amount : {0.3f, 0.75f}) {
      for (const float fh : {200.0f, 523.0f, 1234.5f}) {
        Player open(VQMSampleSet::kBreathiness);
        Player pulsed(VQMSampleSet::kBreathiness);
        open.effect->CurrentVoice().Reset(0);
        pulsed.effect->CurrentVoice().Reset(0);
        open.Frame(fh, 1.0f, t);
        pulsed.Frame(fh, amount, t);
        const float* a = open.effect->SourceSegment();
        const float* b = pulsed.effect->SourceSegment();
        const double floor = amount > 0.5f ? 0.02 + 0.98 * std::pow((amount - 0.5) * 2.0, 2.0) : 0.02;
        double p = t * fh;  // in single precision, as the voice takes it
        if (t < 0.0f) p += 1.0;
        p -= (kN / 2) * fh / kRate;
        if (p < 0.0) p -= std::floor(p);
        int compared = 0;
        for (int s = 0; s < kN + 1; ++s) {
          double o = 0.0;
          if (p < 0.62) {
            o = (p + 0.35) / 0.97;
          } else if (p > 0.65) {
            o = (p - 0.65) / 0.97;
          } else if (p > 0.62 && p < 0.65) {
            o = (0.65 - p) / 0.03;
          }
          const double z = std::sin(((1.0 - 2.0 * std::fabs(o - 0.5)) - 0.5) * M_PI) * 0.5 + 0.5;
          const double factor = std::sqrt(std::max(z, 0.0)) * (1.0 - floor) + floor;
          if (std::fabs(a[s]) > 100.0f) {
            EXPECT_NEAR(b[s] / a[s], factor, 1e-6) << "t " << t << " amount " << amount << " fh " << fh
                                                 << " sample " << s;
            ++compared;
          }
          p += fh / kRate;
          if (p >= 1.0) p -= std::floor(p);
        }
        EXPECT_GT(compared, kN / 2);
      }
    }
  }
}

TEST(MorphVoice, UnpitchedSpectrumIsTheSegmentsScaledByTheVoiceEnvelope) {
  // Every bin of the breath sample's analysed segment at the level of the voice's envelope above the
  // sample's flat -37 dB, with its own phase: what the levels and phases of the analysis give.
  Player player(VQMSampleSet::kBreathiness);
  MorphVoice& voice = player.effect->CurrentVoice();
  voice.Reset(0);
  CSMSFrame frame;
  for (int run = 1; run <= 3; ++run) {
    frame.Free(FrameBits::kAll, 0, 0);
    MakeVoiceFrame(frame, 240.0f);
    voice.MorphFrame(0, frame, 240.0f, 0.001f, run, nullptr, 0.8f);
  }
  ASSERT_GT(voice.OutputBinCount(), kN / 2);
  ASSERT_NE(frame.sineEnvelope, nullptr);
  float* levels = nullptr;
  float* phases = nullptr;
  int bins = 0;
  player.effect->FrameProcessor().AnalyzeFloatFrame(player.effect->SourceSegment(), kN + 1, 10, &levels, &phases, &bins,
                                                    SpectralFrameProcessor::kDecibelsAndPhases, nullptr, 1.0f, 1);
  ASSERT_GT(bins, kN / 4);
  const int nb = frame.envelopeCount;
  for (int b = 0; b <= voice.OutputBinCount(); ++b) {
    // Voice bins past the analysis' last bin stay at the empty level (-200 dB) with phase 0.
    const double level = b > bins ? -200.0
                                  : frame.sineEnvelope->GetValue(static_cast<double>(b) / (nb - 1)) + 37.0 +
                                        std::max(levels[b], -200.0f);
    const double phase = b > bins ? 0.0 : phases[b];
    const std::complex<double> expected = std::polar(std::exp(level * 0.1151292546497) * 32768.0, phase);
    const std::complex<double> got(voice.OutputReal()[b], voice.OutputImaginary()[b]);
    EXPECT_LE(std::abs(got - expected), 1e-4 * std::abs(expected) + 1e-9) << "bin " << b;
  }
  tkz::platform::AlignedFree(levels);
  tkz::platform::AlignedFree(phases);
}

TEST(MorphVoice, LoopPointsBeyondTheSampleReadZerosNotPastTheBuffer) {
  // The loop points come from the frame count, the buffer from the sample count: an entry whose
  // frames outlast its audio (here 400 frames over 2 frames of samples, and no audio at all) must
  // read only its buffer, pitched and unpitched, forward and backward.
  for (int32_t kind : {VQMSampleSet::kGrowl, VQMSampleSet::kBreathiness}) {
    for (int32_t samples : {512, 0}) {
      Player player(kind);
      VQMSampleEntry& entry = player.set.entries[0];
      std::vector<int16_t> tone(static_cast<size_t>(samples), 1000);
      tkz::test::SetLoopAudio(entry, tone);
      tkz::test::SetFrameCount(entry, 400);
      player.effect->CurrentVoice().Reset(0);
      for (int i = 0; i < 300; ++i) {
        player.Frame(i % 2 == 0 ? 1600.0f : 300.0f);
        const float* segment = player.effect->SourceSegment();
        for (int s = 0; s < 4 * (kN + 1); ++s) ASSERT_TRUE(std::isfinite(segment[s]));
      }
    }
  }
}

// The output phase of bin b of the current voice.
double OutputPhase(CVQMorph& effect, int b) {
  return std::atan2(effect.CurrentVoice().OutputImaginary()[b], effect.CurrentVoice().OutputReal()[b]);
}

TEST(MorphVoice, HarmonicsTakeTheVoicePhasesByPhaseMode) {
  // Voice phase of harmonic `moved` raised by 0.5 rad: in mode 0 only that harmonic's bins turn by
  // 0.5; in mode 2 every harmonic j follows the fundamental's phase, turning by (j + 1) x 0.5.
  struct Case {
    int mode;
    int moved;  // the harmonic whose voice phase changes
    int harmonic;
    double turn;
  };
  for (const Case c : {Case{0, 3, 3, 0.5}, Case{0, 3, 1, 0.0}, Case{2, 0, 1, 1.0}, Case{2, 0, 3, 2.0}}) {
    Player a(VQMSampleSet::kGrowl);
    Player b(VQMSampleSet::kGrowl);
    a.set.mode = b.set.mode = c.mode;
    std::vector<float> phases(500, 0.25f);
    std::vector<float> movedPhases = phases;
    movedPhases[static_cast<size_t>(c.moved)] += 0.5f;
    for (Player* player : {&a, &b}) {
      player->effect->CurrentVoice().Reset(0);
      CSMSFrame frame;
      MakeVoiceFrame(frame, 200.0f);
      player->effect->CurrentVoice().MorphFrame(0, frame, 200.0f, 0.0f, 1, player == &a ? phases.data() : movedPhases.data(),
                                               1.0f);
    }
    // Harmonic j covers the bins from (j + 0.5) F0 to (j + 1.5) F0; its middle bin is (j + 1) F0.
    const int bin = static_cast<int>((c.harmonic + 1) * 200.0 * kN / kNyquist + 0.5);
    const double difference = std::remainder(OutputPhase(*b.effect, bin) - OutputPhase(*a.effect, bin), 2.0 * M_PI);
    EXPECT_NEAR(difference, std::remainder(c.turn, 2.0 * M_PI), 1e-3) << "mode " << c.mode << " harmonic " << c.harmonic;
  }
}

// A recording of 20 harmonics of 400 Hz at amplitudes 4000 / (i + 1), its frames holding those levels as
// peaks (no sine envelope), played at its own pitch under a voice at the engine's analysis size. With
// `modulation` its amplitude swings by that share at 31 Hz: a rough recording, sidebands beside every
// harmonic. With `unvoicedOddFrames` every other analysed frame is stored unvoiced (no pitch, no peaks),
// as at the edges of a real recording's voiced stretches.
VQMSampleSet MakeHarmonicSet(double modulation, bool unvoicedOddFrames = false) {
  constexpr double kFs = 400.0;
  VQMSampleSet set;
  set.kind = VQMSampleSet::kGrowl;
  const int32_t n = kFrames * 256;
  std::vector<int16_t> samples(static_cast<size_t>(n));
  for (int32_t t = 0; t < n; ++t) {
    double x = 0.0;
    for (int i = 0; i < 20; ++i) x += 4000.0 / (i + 1) * std::sin(2.0 * M_PI * kFs * (i + 1) * t / 44100.0 + 0.7 * i);
    samples[static_cast<size_t>(t)] =
        static_cast<int16_t>(std::lround(0.5 * x * (1.0 + modulation * std::sin(2.0 * M_PI * 31.0 * t / 44100.0))));
  }
  VQMSampleEntry entry = tkz::test::SampleEntry(static_cast<float>(kFs), kFrames, samples);
  for (int f = 0; f < kFrames; ++f) {
    auto* frame = new CSMSFrame();
    frame->time = f * kPeriod;
    if (unvoicedOddFrames && f % 2 == 1) {
      frame->pitch = -FLT_MAX;
      frame->mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
      entry.region->AddFrame(frame);
      continue;
    }
    frame->AllocatePeaks(20, FrameBits::kPeaks, 1);
    for (int i = 0; i < 20; ++i) {
      frame->peakFrequencies[i] = static_cast<float>(kFs * (i + 1));
      frame->peakMagnitudes[i] = static_cast<float>(20.0 * std::log10(0.5 * 4000.0 / (i + 1) / 32768.0));
    }
    frame->pitch = static_cast<float>(HzToCents(kFs));
    frame->mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
    entry.region->AddFrame(frame);
  }
  set.entries.push_back(std::move(entry));
  return set;
}

// The played spectrum, frame by frame, at the middle bins of harmonics 3 .. 12 of a voice at `f0` whose
// harmonics stand at -10 - i dB (N = 2048, 1025 voice bins).
std::vector<std::vector<std::complex<double>>> PlayHarmonicsPerFrame(const VQMSampleSet& set, float f0, int frames) {
  constexpr int32_t kAnalysis = 2048;
  std::unique_ptr<CVQMorph> effect(
      static_cast<CVQMorph*>(CreateVQMEffect(VQMSampleSet::kGrowl, kAnalysis, kPeriod, kNyquist, 10, 1)));
  effect->Attach(&set);
  MorphVoice& voice = effect->CurrentVoice();
  voice.Reset(0);
  std::vector<std::vector<std::complex<double>>> played;
  for (int run = 1; run <= frames; ++run) {
    CSMSFrame frame;
    frame.AllocateEnvelope(kAnalysis / 2 + 1, FrameBits::kEnvelopeArrays, 1);
    frame.AllocatePeaks(20, FrameBits::kPeaks, 1);
    for (int i = 0; i < 20; ++i) {
      frame.peakFrequencies[i] = f0 * static_cast<float>(i + 1);
      frame.peakMagnitudes[i] = -10.0f - static_cast<float>(i);
    }
    voice.MorphFrame(0, frame, f0, 0.0f, run, nullptr, 1.0f);
    std::vector<std::complex<double>> bins;
    for (int h = 3; h <= 12; ++h) {
      const int b = static_cast<int>(h * f0 / kNyquist * (kAnalysis / 2) + 0.5);
      bins.emplace_back(voice.OutputReal()[b], voice.OutputImaginary()[b]);
    }
    played.push_back(std::move(bins));
  }
  return played;
}

// The played spectrum of a 400 Hz voice after a few frames.
std::vector<std::complex<double>> PlayHarmonics(const VQMSampleSet& set) {
  return PlayHarmonicsPerFrame(set, 400.0f, 6).back();
}

TEST(MorphVoice, PlaysTheRecordingAtTheVoicesLevelsInItsOwnShape) {
  // Every harmonic takes the voice's level: the recording is read and analysed on the 16-bit scale of
  // its frames, and frames without a sine envelope give the recording's levels by their peaks.
  const VQMSampleSet clean = MakeHarmonicSet(0.0);
  const std::vector<std::complex<double>> played = PlayHarmonics(clean);
  for (size_t i = 0; i < played.size(); ++i) {
    const int h = static_cast<int>(i) + 3;
    const double voiceDb = -10.0 - (h - 1);
    EXPECT_NEAR(20.0 * std::log10(std::max(std::abs(played[i]) / 32768.0, 1e-30)), voiceDb, 2.0) << "harmonic " << h;
  }
  // A rough recording (the same harmonics, amplitude-modulated) plays otherwise, by a share of the voice's
  // own level there (3 % measured), not a rounding of a silent spectrum.
  const std::vector<std::complex<double>> rough = PlayHarmonics(MakeHarmonicSet(0.6));
  double difference = 0.0;
  double voiceEnergy = 0.0;
  for (size_t i = 0; i < played.size(); ++i) {
    difference += std::norm(rough[i] - played[i]);
    voiceEnergy += std::pow(32768.0 * std::pow(10.0, (-10.0 - (static_cast<double>(i) + 2.0)) / 20.0), 2.0);
  }
  EXPECT_GT(difference, 0.01 * voiceEnergy) << difference / voiceEnergy;
}

// A position between a voiced and an unvoiced analysed frame reads the recording's levels from the
// voiced one alone: they are not blended toward the unvoiced frame (which has none), so the recording,
// brought to the voice's levels, is not raised above them. A 600 Hz voice over the 400 Hz recording moves
// 1.5 frames a frame, so that positions fall between two frames.
TEST(MorphVoice, LevelsBesideAnUnvoicedFrameComeFromTheVoicedOne) {
  const VQMSampleSet set = MakeHarmonicSet(0.0, true);
  const auto played = PlayHarmonicsPerFrame(set, 600.0f, 16);
  for (size_t n = 3; n < played.size(); ++n) {
    for (size_t i = 0; i < played[n].size(); ++i) {
      const int h = static_cast<int>(i) + 3;
      const double voiceDb = -10.0 - (h - 1);
      EXPECT_NEAR(20.0 * std::log10(std::max(std::abs(played[n][i]) / 32768.0, 1e-30)), voiceDb, 3.0)
          << "frame " << n << " harmonic " << h;
    }
  }
}

// A voice peak stored without a level (or with one that is not finite) is no point of the voice's
// envelope: the harmonics around it take their levels from their neighbours, and the played spectrum
// stays finite.
TEST(MorphVoice, VoicePeaksWithoutALevelAreLeftOutOfTheVoiceEnvelope) {
  const VQMSampleSet set = MakeHarmonicSet(0.0);
  constexpr int32_t kAnalysis = 2048;
  for (const float missing : {CSMSFrame::kMissingMagnitude, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()}) {
    std::unique_ptr<CVQMorph> effect(
        static_cast<CVQMorph*>(CreateVQMEffect(VQMSampleSet::kGrowl, kAnalysis, kPeriod, kNyquist, 10, 1)));
    effect->Attach(&set);
    MorphVoice& voice = effect->CurrentVoice();
    voice.Reset(0);
    for (int run = 1; run <= 4; ++run) {
      CSMSFrame frame;
      frame.AllocateEnvelope(kAnalysis / 2 + 1, FrameBits::kEnvelopeArrays, 1);
      frame.AllocatePeaks(20, FrameBits::kPeaks, 1);
      for (int i = 0; i < 20; ++i) {
        frame.peakFrequencies[i] = 400.0f * static_cast<float>(i + 1);
        frame.peakMagnitudes[i] = i == 5 ? missing : -10.0f - static_cast<float>(i);
      }
      voice.MorphFrame(0, frame, 400.0f, 0.0f, run, nullptr, 1.0f);
    }
    ASSERT_GT(voice.OutputBinCount(), 0);
    double largest = 0.0;
    for (int b = 0; b <= voice.OutputBinCount(); ++b) {
      ASSERT_TRUE(std::isfinite(voice.OutputReal()[b]) && std::isfinite(voice.OutputImaginary()[b])) << "bin " << b;
      const double re = voice.OutputReal()[b];
      const double im = voice.OutputImaginary()[b];
      largest = std::max(largest, std::hypot(re, im));
    }
    // Nothing louder than the voice's loudest harmonics (-10 dB) by more than the analysis' spread.
    EXPECT_LT(20.0 * std::log10(largest / 32768.0), -4.0) << missing;
  }
}

}  // namespace
}  // namespace TKZ5
