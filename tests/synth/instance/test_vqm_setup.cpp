// The voice-quality effects in the instance: the sample sets read when a voice loads, the effects
// made and paired with sets, the amounts each pass takes, and what each effect does to a sung vowel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/output_block.h"
#include "sms/frame.h"
#include "support/byte_builder.h"
#include "support/fake_catalogue.h"
#include "support/held_note.h"
#include "support/test_voice_registry.h"
#include "synth/instance/synth_instance.h"
#include "synth/instance/voiced_renderers.h"
#include "synth/vqm/vqm_effects.h"
#include "synth/vqm/vqm_morph_voice.h"
#include "test_voices/test_voice_library.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

const MidiEventList kNoEvents{0, nullptr};
const std::string kVoices = TKZ_TEST_VOICES_DIR;

// A registry whose common singer lies in a folder of its own, with or without a "VQM.vdb" beside it:
// the test voice (with its own growl unit) as (0, 0) and a voice without one as (0, 1).
struct VqmRig {
  explicit VqmRig(std::optional<tkz::testvoices::VqmOptions> vqm) {
    namespace fs = std::filesystem;
    const fs::path common = fs::path(folder.path()) / "common";
    fs::create_directories(common);
    for (const char* name : {"common.ddi", "common.ddb"}) fs::copy_file(fs::path(kVoices) / "common" / name, common / name);
    if (vqm) {
      EXPECT_EQ(tkz::testvoices::WriteVqmDatabase((common / "VQM.vdb").string(), *vqm), 0);
    }
    tkz::testvoices::VoiceOptions plain;
    plain.name = "plain";
    plain.minimal = true;
    plain.withGrowl = false;
    EXPECT_EQ(tkz::testvoices::WriteTestVoice(folder.path(), plain), 0);
    catalogue.AddVoice(u"testvoice", kVoices + "/testvoice/testvoice.ddi", 0, 0);
    catalogue.AddVoice(u"plain", folder.path() + "/plain.ddi", 0, 1);
    catalogue.AddCommonDatabase((common / "common.ddi").string());
    registry.SetVoiceCatalogue(&catalogue);
    EXPECT_TRUE(registry.Initialize());
    EXPECT_NE(registry.GetOrLoadSinger(0, 0), nullptr);
    EXPECT_NE(registry.GetOrLoadSinger(0, 1), nullptr);
  }
  ~VqmRig() { registry.Unload(); }
  tkz::test::TempFolder folder;
  tkz::test::FakeCatalogue catalogue;
  VoiceRegistry registry;
};

VoiceSetup Sequenced() {
  VoiceSetup setup;
  setup.mode = 1;
  return setup;
}

int32_t KindOf(const CVQModification& effect) {
  if (dynamic_cast<const CVQMGrowl*>(&effect) != nullptr) return VQMSampleSet::kGrowl;
  if (dynamic_cast<const CVQMTense*>(&effect) != nullptr) return VQMSampleSet::kTense;
  if (dynamic_cast<const CVQMBreathiness*>(&effect) != nullptr) return VQMSampleSet::kBreathiness;
  return 0;
}

TEST(VQMSetUp, EverySetOfTheDatabaseGetsAnEffectAfterTheReservedGrowl) {
  using tkz::testvoices::VqmOptions;
  struct Case {
    const char* name;
    std::optional<VqmOptions> vqm;
    std::vector<int32_t> kinds;  // of the effects after the reserved growl
  };
  VqmOptions tenseOnly;
  tenseOnly.withBreath = false;
  VqmOptions breathOnly;
  breathOnly.withTense = false;
  VqmOptions none;
  none.withTense = false;
  none.withBreath = false;
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}},
      {"no usable set", none, {}},
      {"tense", tenseOnly, {VQMSampleSet::kTense}},
      {"breath", breathOnly, {VQMSampleSet::kBreathiness}},
      {"tense and breath", VqmOptions{}, {VQMSampleSet::kTense, VQMSampleSet::kBreathiness}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VqmRig rig(c.vqm);
    SynthInstance instance(&rig.registry, nullptr);
    ASSERT_EQ(instance.LoadVoice(Sequenced()), 0);
    const auto& effects = instance.GetVQMEffects();
    ASSERT_EQ(effects.size(), c.kinds.size() + 1);
    EXPECT_EQ(KindOf(*effects[0]), VQMSampleSet::kGrowl);
    EXPECT_FALSE(effects[0]->IsActive());
    for (size_t j = 1; j < effects.size(); ++j) {
      EXPECT_EQ(KindOf(*effects[j]), c.kinds[j - 1]);
      EXPECT_TRUE(effects[j]->IsActive());
      EXPECT_EQ(effects[j]->SampleSet(), &instance.GetVQMSampleSets()[j - 1]);
    }
    // A second engine plays the same sets, read once: its effects attach to the first engine's.
    SynthInstance other(&rig.registry, nullptr);
    ASSERT_EQ(other.LoadVoice(Sequenced()), 0);
    ASSERT_EQ(other.GetVQMEffects().size(), effects.size());
    for (size_t j = 1; j < effects.size(); ++j) EXPECT_EQ(other.GetVQMEffects()[j]->SampleSet(), effects[j]->SampleSet());
    // A second voice load reads nothing again and keeps the effects.
    const CVQModification* first = effects[0].get();
    ASSERT_EQ(instance.LoadVoice(Sequenced()), 0);
    EXPECT_EQ(instance.GetVQMEffects().size(), c.kinds.size() + 1);
    EXPECT_EQ(instance.GetVQMEffects()[0].get(), first);
  }
}

TEST(VQMSetUp, ASingersOwnGrowlPlaysInTheReservedEffect) {
  VqmRig rig(tkz::testvoices::VqmOptions{});
  SynthInstance instance(&rig.registry, nullptr);
  ASSERT_EQ(instance.LoadVoice(Sequenced()), 0);
  CDBSinger* growling = rig.registry.FindSingerById(0, 0);
  CDBSinger* plain = rig.registry.FindSingerById(0, 1);
  // Loading read the singers' own growl units: the test voice has one, the plain voice none.
  ASSERT_EQ(growling->GetVQMSampleSets().size(), 1u);
  EXPECT_EQ(growling->GetVQMSampleSets()[0]->kind, VQMSampleSet::kGrowl);
  EXPECT_TRUE(plain->GetVQMSampleSets().empty());
  const auto& effects = instance.GetVQMEffects();
  ASSERT_EQ(effects.size(), 3u);

  instance.SelectVoice(0, 0);
  EXPECT_TRUE(effects[0]->IsActive());
  EXPECT_EQ(effects[0]->SampleSet(), growling->GetVQMSampleSets()[0].get());
  // The later effects keep the sets of "VQM.vdb" in order.
  EXPECT_EQ(effects[1]->SampleSet(), &instance.GetVQMSampleSets()[0]);
  EXPECT_EQ(effects[2]->SampleSet(), &instance.GetVQMSampleSets()[1]);
  EXPECT_TRUE(effects[1]->IsActive());
  EXPECT_TRUE(effects[2]->IsActive());

  instance.SelectVoice(0, 1);
  EXPECT_FALSE(effects[0]->IsActive());
  EXPECT_TRUE(effects[1]->IsActive());
  EXPECT_TRUE(effects[2]->IsActive());

  // Without "VQM.vdb" a growling voice still switches effect 0 on and off.
  VqmRig bare(std::nullopt);
  SynthInstance alone(&bare.registry, nullptr);
  ASSERT_EQ(alone.LoadVoice(Sequenced()), 0);
  ASSERT_EQ(alone.GetVQMEffects().size(), 1u);
  alone.SelectVoice(0, 0);
  EXPECT_TRUE(alone.GetVQMEffects()[0]->IsActive());
  alone.SelectVoice(0, 1);
  EXPECT_FALSE(alone.GetVQMEffects()[0]->IsActive());
}

TEST(VQMSetUp, ASetOfAKindNoEffectPlaysLeavesNoEffectsAtAll) {
  VqmRig rig(std::nullopt);
  for (const std::vector<int32_t>& kinds : {std::vector<int32_t>{7}, std::vector<int32_t>{2, 0}, std::vector<int32_t>{3, 2, -1}}) {
    SynthInstance instance(&rig.registry, nullptr);
    // Sets given before the first load stand for what "VQM.vdb" gave.
    std::vector<VQMSampleSet> sets;
    for (const int32_t kind : kinds) {
      VQMSampleSet set;
      set.kind = kind;
      sets.push_back(std::move(set));
    }
    instance.SetVQMSampleSets(std::move(sets));
    ASSERT_EQ(instance.LoadVoice(Sequenced()), 0);
    EXPECT_TRUE(instance.GetVQMEffects().empty());
    // Selecting a voice with or without its own growl pairs nothing and fails nothing.
    instance.SelectVoice(0, 0);
    instance.SelectVoice(0, 1);
    ASSERT_EQ(instance.Start(), 0);
    EXPECT_EQ(instance.VQMGain(0), 1.0f);
  }
}

TEST(VQMSetUp, EachKindTakesItsAmountPerPass) {
  VqmRig rig(std::nullopt);
  SynthInstance instance(&rig.registry, nullptr);
  ASSERT_EQ(instance.LoadVoice(Sequenced()), 0);
  ASSERT_EQ(instance.Start(), 0);
  TrackTimeline& timeline = *instance.GetTimeline();
  const float values[] = {0.13f, 0.14f, 0.19f, 0.20f, 0.21f};
  const int curves[] = {13, 14, 19, 20, 21};
  for (int i = 0; i < 5; ++i) timeline.SetCurveDefault(curves[i], values[i]);
  using Pass = SynthInstance::VQMPass;
  struct Case {
    int32_t kind;
    float morph, envelope, gain;
  };
  const Case cases[] = {{VQMSampleSet::kGrowl, 0.19f, 0.19f, 0.19f},
                        {VQMSampleSet::kTense, 0.21f, 0.21f, 0.14f},
                        {VQMSampleSet::kBreathiness, 0.20f, 0.13f, 0.13f},
                        {0, 0.0f, 0.0f, 0.0f},
                        {4, 0.0f, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(instance.VQMAmount(c.kind, Pass::kMorph, 5), c.morph) << c.kind;
    EXPECT_FLOAT_EQ(instance.VQMAmount(c.kind, Pass::kEnvelope, 5), c.envelope) << c.kind;
    EXPECT_FLOAT_EQ(instance.VQMAmount(c.kind, Pass::kGain, 5), c.gain) << c.kind;
  }
  // Breathiness takes the larger of its two curves in the morph pass.
  timeline.SetCurveDefault(13, 0.6f);
  EXPECT_FLOAT_EQ(instance.VQMAmount(VQMSampleSet::kBreathiness, Pass::kMorph, 5), 0.6f);
}

TEST(VQMSetUp, GainAndEnvelopePassesCombineTheActiveEffects) {
  VqmRig rig(tkz::testvoices::VqmOptions{});
  SynthInstance instance(&rig.registry, nullptr);
  ASSERT_EQ(instance.LoadVoice(Sequenced()), 0);
  ASSERT_EQ(instance.Start(), 0);
  TrackTimeline& timeline = *instance.GetTimeline();
  // Defaults: growl 0, tense 0.5, breath 0: no gain.
  EXPECT_EQ(instance.VQMGain(0), 1.0f);
  // Tense gain curve at 0 (-12 dB) with breath at 1 (-10 dB): both cuts, the deeper one holds.
  timeline.SetCurveDefault(14, 0.0f);
  timeline.SetCurveDefault(13, 1.0f);
  EXPECT_NEAR(instance.VQMGain(0), 0.251189f, 1e-5f);
  // Tense +3 dB with breath -10 dB: on either side of 1, the product.
  timeline.SetCurveDefault(14, 1.0f);
  EXPECT_NEAR(instance.VQMGain(0), 1.412538f * 0.316228f, 1e-5f);

  // The envelope pass reshapes the peaks of a frame; a frame without peaks is left alone.
  CSMSFrame frame;
  frame.AllocatePeaks(40, FrameBits::kPeaks, 1);
  for (int k = 0; k < 40; ++k) {
    frame.peakFrequencies[k] = 220.0f * (k + 1);
    frame.peakMagnitudes[k] = -10.0f - 6.0f * std::log2(k + 1.0f);
  }
  std::vector<float> before(frame.peakMagnitudes.data(), frame.peakMagnitudes.data() + 40);
  timeline.SetCurveDefault(13, 0.0f);
  timeline.SetCurveDefault(21, 0.5f);
  instance.ShapeVQMEnvelope(0, frame);
  EXPECT_EQ(std::vector<float>(frame.peakMagnitudes.data(), frame.peakMagnitudes.data() + 40), before);
  timeline.SetCurveDefault(13, 1.0f);
  instance.ShapeVQMEnvelope(0, frame);
  EXPECT_NE(std::vector<float>(frame.peakMagnitudes.data(), frame.peakMagnitudes.data() + 40), before);
  CSMSFrame empty;
  instance.ShapeVQMEnvelope(0, empty);
  EXPECT_EQ(empty.peakCount, 0);
}

TEST(VQMSetUp, MorphPassNeedsAFundamentalAndStartsFromSilenceAndFullWeights) {
  VqmRig rig(tkz::testvoices::VqmOptions{});
  SynthInstance instance(&rig.registry, nullptr);
  ASSERT_EQ(instance.LoadVoice(Sequenced()), 0);
  ASSERT_EQ(instance.Start(), 0);
  const std::vector<float>& weights = instance.GetRenderState()->vqmWeights;
  ASSERT_NE(instance.GetVQMExtraFrame(), nullptr);
  constexpr int32_t kBins = 1025;
  CSMSFrame frame;
  frame.AllocateEnvelope(kBins, FrameBits::kEnvelopeArrays, 1);
  std::fill_n(frame.envelopeMagnitudes.data(), kBins, 0.5f);
  std::fill_n(frame.envelopePhases.data(), kBins, -0.5f);
  frame.AllocatePeaks(10, FrameBits::kPeaks, 1);
  const float phases[10] = {-1.0f, 7.0f, 0.0f, 6.5f, -20.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  for (int k = 0; k < 10; ++k) {
    frame.peakFrequencies[k] = 0.0f;
    frame.peakMagnitudes[k] = -20.0f;
    frame.peakPhases[k] = phases[k];
  }
  const FrameSlot slot;
  const FrameParams params;
  // No fundamental: nothing is done.
  instance.ApplyVQMFrame(0, frame, slot, params, false);
  EXPECT_TRUE(weights.empty());
  EXPECT_EQ(frame.peakPhases[0], -1.0f);

  // With one (the effects at their neutral amounts): the extra frame silent over the frame's bins, the
  // weights all 1, the voice's spectrum as it was, the harmonic phases brought into [0, 2 pi).
  for (int k = 0; k < 10; ++k) frame.peakFrequencies[k] = 220.0f * (k + 1);
  instance.ApplyVQMFrame(0, frame, slot, params, false);
  const CSMSFrame& extra = *instance.GetVQMExtraFrame();
  ASSERT_EQ(extra.envelopeCount, kBins);
  ASSERT_EQ(weights.size(), static_cast<size_t>(kBins));
  for (int32_t i = 0; i < kBins; ++i) {
    ASSERT_EQ(extra.envelopeMagnitudes[i], 0.0f);
    ASSERT_EQ(extra.envelopePhases[i], 0.0f);
    ASSERT_EQ(weights[static_cast<size_t>(i)], 1.0f);
    ASSERT_EQ(frame.envelopeMagnitudes[i], 0.5f);
  }
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (int k = 0; k < 10; ++k) {
    EXPECT_GE(frame.peakPhases[k], 0.0f) << k;
    EXPECT_LT(frame.peakPhases[k], kTwoPi) << k;
    EXPECT_NEAR(std::remainder(frame.peakPhases[k] - phases[k], kTwoPi), 0.0, 1e-5) << k;
  }
  // Below 0.5 the tense voice lowers the voice's weights in the morph pass (-12 dB at 0).
  instance.GetTimeline()->SetCurveDefault(21, 0.0f);
  instance.ApplyVQMFrame(0, frame, slot, params, true);
  EXPECT_NEAR(weights[100], 0.251189f, 1e-5f);
}

// ---- a sung vowel under each effect --------------------------------------------------------------

class VQMRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registry_ = tkz::test::TestVoiceRegistry::Open(kVoices); }
  static void TearDownTestSuite() { tkz::test::TestVoiceRegistry::Close(); }
  void SetUp() override { ASSERT_NE(registry_, nullptr); }

  static constexpr int kFrames = 48;
  static constexpr double kF0 = 440.0;

  // The held "a" at its recorded pitch (440 Hz) with the curves set, from frame 12 on (past the
  // lead-in and the output's lag). `noEffects` loads the voice with a set no effect plays, so it has none.
  // `each`, when given, sees the instance after every kept block.
  static std::vector<float> Sing(const std::vector<std::pair<int, float>>& curves, bool noEffects = false,
                                 const std::function<void(const SynthInstance&)>& each = {}) {
    SynthInstance instance(registry_, nullptr);
    if (noEffects) {
      std::vector<VQMSampleSet> sets(1);
      sets[0].kind = 9;
      instance.SetVQMSampleSets(std::move(sets));
    }
    EXPECT_EQ(instance.LoadVoice(Sequenced()), 0);
    EXPECT_EQ(instance.Start(), 0);
    EXPECT_EQ(instance.GetVQMEffects().empty(), noEffects);
    for (const auto& [curve, value] : curves) instance.GetTimeline()->SetCurveDefault(curve, value);
    CDBSinger* singer = registry_->FindSingerById(0, 0);
    auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
    auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
    const int a = singer->GetDictionary()->FindPhoneme("a");
    CDBDataPhUPart* part = nullptr;
    for (int32_t i = 0; CDBDataPhUPart* p = normal->FindPhU(a)->PartAt(i); ++i) {
      if (p->keyPitch == 0.0f && p->dynamics == 0.8f) part = p;
    }
    EXPECT_NE(part, nullptr);
    tkz::test::PlaceHeldNote(*instance.GetTimeline(), part, a, kFrames, 0.0f);
    std::vector<float> out;
    OutputBlock block;
    for (int n = 0; n < kFrames; ++n) {
      EXPECT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
      if (n < 12) continue;
      out.insert(out.end(), block.samples, block.samples + 256);
      if (each) each(instance);
    }
    return out;
  }

  // The Hann-windowed spectrum of 4096 samples from the middle of the held part (10.8 Hz bins).
  static std::vector<std::complex<double>> Spectrum(const std::vector<float>& x) {
    constexpr int kSize = 4096;
    const size_t start = (x.size() - kSize) / 2;
    std::vector<std::complex<double>> bins(kSize / 2);
    for (int k = 0; k < kSize / 2; ++k) {
      std::complex<double> sum = 0.0;
      const std::complex<double> turn = std::polar(1.0, -2.0 * std::numbers::pi * k / kSize);
      std::complex<double> w = 1.0;
      for (int j = 0; j < kSize; ++j) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / kSize);
        sum += hann * x[start + static_cast<size_t>(j)] * w;
        w *= turn;
      }
      bins[static_cast<size_t>(k)] = sum;
    }
    return bins;
  }
  static double BinHz() { return 44100.0 / 4096.0; }
  // Energy of the difference over the band relative to the reference's energy there.
  static double ChangeIn(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b,
                         double lo, double hi) {
    double change = 0.0, reference = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
      const double f = k * BinHz();
      if (f < lo || f > hi) continue;
      change += std::norm(a[k] - b[k]);
      reference += std::norm(b[k]);
    }
    return reference > 0.0 ? change / reference : 0.0;
  }
  // Energy between the harmonics (farther than F0 / 4 from every one) over the energy at them.
  static double BetweenHarmonics(const std::vector<std::complex<double>>& s, double hi) {
    double between = 0.0, at = 0.0;
    for (size_t k = 1; k < s.size(); ++k) {
      const double f = k * BinHz();
      if (f > hi) break;
      const double distance = std::fabs(f / kF0 - std::round(f / kF0)) * kF0;
      (distance > kF0 / 4.0 ? between : at) += std::norm(s[k]);
    }
    return between / at;
  }

  static VoiceRegistry* registry_;
};
VoiceRegistry* VQMRenderTest::registry_ = nullptr;

TEST_F(VQMRenderTest, AtNeutralAmountsTheVoiceIsUnchanged) {
  const std::vector<float> bare = Sing({}, true);
  double level = 0.0;
  for (float s : bare) level = std::max(level, std::fabs(static_cast<double>(s)));
  ASSERT_GT(level, 100.0);
  // Growl and breath at 0, tense at 0.5 (its gain curve too): the curves' defaults, and set explicitly.
  EXPECT_EQ(Sing({}), bare);
  EXPECT_EQ(Sing({{19, 0.0f}, {13, 0.0f}, {20, 0.0f}, {21, 0.5f}, {14, 0.5f}}), bare);
  // Below one per cent an amount is none.
  EXPECT_EQ(Sing({{19, 0.005f}, {20, 0.005f}}), bare);
}

TEST_F(VQMRenderTest, EachEffectChangesTheVowelInItsBand) {
  const auto bare = Spectrum(Sing({}, true));
  const double fMax = 10000.0;
  // Growl above 2.5 F0, tense above 1500 Hz.
  const auto growl = Spectrum(Sing({{19, 1.0f}}));
  const auto tense = Spectrum(Sing({{21, 1.0f}}));
  const double growlChange = ChangeIn(growl, bare, 2.5 * kF0, fMax);
  const double tenseChange = ChangeIn(tense, bare, 1500.0, fMax);
  // The synthetic growl is the vowel with a rough noise under its harmonics: a change of a few per
  // cent of the band's energy, several times the change at the fundamental.
  const double growlAtF0 = ChangeIn(growl, bare, 0.75 * kF0, 1.25 * kF0);
  EXPECT_GT(growlChange, 0.005) << growlChange;
  EXPECT_GT(growlChange, 3.0 * growlAtF0) << growlChange << " " << growlAtF0;
  EXPECT_GT(tenseChange, 0.1) << tenseChange;
  // Breath: noise between the harmonics.
  const auto breath = Spectrum(Sing({{13, 1.0f}}));
  const double bareNoise = BetweenHarmonics(bare, fMax);
  const double breathNoise = BetweenHarmonics(breath, fMax);
  EXPECT_GT(breathNoise, 4.0 * bareNoise) << bareNoise << " " << breathNoise;
}

// Growl replaces the voice above 2.5 F0 by its recording moved onto the voice's harmonics and brought
// to the voice's spectral envelope: at full amount the spectrum each growl effect plays (the one it
// mixes into the extra frame, between the voice's harmonics where its set keeps them) carries about the
// level the voice had at each of those harmonics, frame by frame.
TEST_F(VQMRenderTest, GrowlPlaysItsRecordingAtTheVoicesLevel) {
  // |X| at the bins of harmonics 3 .. 8 (1320 .. 3520 Hz: above 2.5 F0, where the voice sounds).
  constexpr int kFirst = 3;
  constexpr int kLast = 8;
  const auto atHarmonics = [](const float* re, const float* im, int32_t bins, int32_t count) {
    std::vector<double> levels;
    for (int h = kFirst; h <= kLast; ++h) {
      const auto b = static_cast<int32_t>(h * kF0 / 22050.0 * (bins - 1) + 0.5);
      levels.push_back(b <= count ? std::hypot(re[b], im[b]) : 0.0);
    }
    return levels;
  };
  std::vector<std::vector<double>> voice;
  Sing({}, true, [&](const SynthInstance& instance) {
    const CSMSFrame& frame = instance.GetOutputFrame();
    voice.push_back(atHarmonics(frame.envelopeMagnitudes.data(), frame.envelopePhases.data(), frame.envelopeCount,
                                frame.envelopeCount - 1));
  });
  // Per frame, the levels of every active growl effect.
  std::vector<std::vector<std::vector<double>>> growl;
  Sing({{19, 1.0f}}, false, [&](const SynthInstance& instance) {
    growl.emplace_back();
    for (const auto& effect : instance.GetVQMEffects()) {
      auto* morph = dynamic_cast<CVQMGrowl*>(effect.get());
      if (morph == nullptr || !morph->IsActive()) continue;
      const MorphVoice& played = morph->CurrentVoice();
      growl.back().push_back(atHarmonics(played.OutputReal(), played.OutputImaginary(),
                                         instance.GetOutputFrame().envelopeCount, played.OutputBinCount()));
    }
  });
  ASSERT_EQ(growl.size(), voice.size());
  ASSERT_FALSE(growl.front().empty());
  // The mean of the level differences (dB) over harmonics and frames (-0.3 dB measured); the recording's
  // roughness (noise under its harmonics) moves single bins by a few dB either way. A recording read on
  // the wrong scale or left uncorrected is 40 to 140 dB off.
  for (size_t e = 0; e < growl.front().size(); ++e) {
    double sum = 0.0;
    int count = 0;
    for (size_t n = 0; n < voice.size(); ++n) {
      for (size_t h = 0; h < voice[n].size(); ++h) {
        ASSERT_GT(voice[n][h], 0.0) << "frame " << n << " harmonic " << h + kFirst;
        sum += 20.0 * std::log10(std::max(growl[n][e][h], 1e-30) / voice[n][h]);
        ++count;
      }
    }
    EXPECT_NEAR(sum / count, 0.0, 3.0) << "growl effect " << e << ": dB against the voice at its harmonics";
  }
}

}  // namespace
}  // namespace TKZ5
