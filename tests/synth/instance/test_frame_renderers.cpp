// The engine sings: transposition, the voiced and unvoiced renderers and the noise bank, judged by the
// pitch, level and determinism of what a started instance renders from the synthetic test voice.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "api/output_block.h"
#include "sms/frame.h"
#include "support/held_note.h"
#include "support/nrpn_encoder.h"
#include "support/phoneme_entry.h"
#include "support/test_voice_registry.h"
#include "support/yin_pitch.h"
#include "synth/render/noise_bank.h"
#include "synth/instance/synth_instance.h"
#include "synth/timbre/timbre_shaper.h"
#include "synth/instance/unit_transposition.h"
#include "synth/instance/unvoiced_renderer.h"
#include "synth/instance/voiced_renderers.h"
#include "platform/random.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {
namespace {

const MidiEventList kNoEvents{0, nullptr};

class FrameRendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registry_ = tkz::test::TestVoiceRegistry::Open(TKZ_TEST_VOICES_DIR); }
  static void TearDownTestSuite() { tkz::test::TestVoiceRegistry::Close(); }
  void SetUp() override { ASSERT_NE(registry_, nullptr); }

  static VoiceSetup Setup(int mode) {
    VoiceSetup setup;
    setup.mode = mode;
    return setup;
  }

  // The stationary unit of a phoneme (style "normal") and its part recorded at `key` cents.
  static CDBDataPhUPart* StationaryPart(const char* phoneme, float key, float dynamics = 0.8f) {
    CDBSinger* singer = registry_->FindSingerById(0, 0);
    auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
    auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
    CDBDataPhU* unit = normal->FindPhU(singer->GetDictionary()->FindPhoneme(phoneme));
    for (int32_t i = 0; unit != nullptr && unit->PartAt(i) != nullptr; ++i) {
      CDBDataPhUPart* part = unit->PartAt(i);
      if (part->keyPitch == key && part->dynamics == dynamics) return part;
    }
    return nullptr;
  }

  // Entry i of an unvoiced frame made from `source`'s entries every `step`: the voice's timbre change
  // from the unit's recording to (pitch, dynamics) that the instance's last voiced frame left for the
  // unvoiced correction, then the dynamics' gain.
  static float ShapedEntry(const SynthInstance& instance, const FrameSlot& slot, float pitch, float dynamics,
                           const CSMSFrame& source, int step, int32_t count, int i, bool magnitude) {
    CSMSFrame expected;
    EXPECT_EQ(expected.AllocateEnvelope(count, FrameBits::kEnvelopeArrays, 1), 0);
    for (int32_t k = 0; k < count; ++k) {
      expected.envelopeMagnitudes[k] = source.envelopeMagnitudes[step * k];
      expected.envelopePhases[k] = source.envelopePhases[step * k];
    }
    FrameParams target;
    target.pitch = pitch;
    target.dynamics = dynamics;
    if (const TimbreShaper* shaper = registry_->FindTimbreShaper(0, 0)) {
      shaper->ApplyPitchToFrame(expected, 0, slot, target, 440.0f, instance.GetTimbreMemory());
    }
    return (magnitude ? expected.envelopeMagnitudes[i] : expected.envelopePhases[i]) * UnvoicedDynamicsGain(dynamics);
  }

  // A held note of the part on the instance's timeline from frame 0, sung at `pitch` cents.
  static NoteEvent* PlaceHeldNote(SynthInstance& instance, CDBDataPhUPart* part, const char* phoneme, int length,
                                  float pitch) {
    CDBSinger* singer = registry_->FindSingerById(0, 0);
    return tkz::test::PlaceHeldNote(*instance.GetTimeline(), part, singer->GetDictionary()->FindPhoneme(phoneme),
                                    length, pitch);
  }

  static std::vector<int16_t> Render(SynthInstance& instance, int frames) {
    std::vector<int16_t> out;
    OutputBlock block;
    for (int n = 0; n < frames; ++n) {
      EXPECT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
      out.insert(out.end(), block.samples, block.samples + 256);
    }
    return out;
  }

  static VoiceRegistry* registry_;
};
VoiceRegistry* FrameRendererTest::registry_ = nullptr;

TEST_F(FrameRendererTest, AHeldVowelSingsAtTheNotePitch) {
  CDBDataPhUPart* part = StationaryPart("a", 0.0f);
  ASSERT_NE(part, nullptr);
  ASSERT_EQ(part->preference, part->keyPitch);  // the recorded pitch, which transposition reads
  // At the unit's key, a fifth above and a fourth below; sequenced and real-time.
  for (const int mode : {1, 2})
  for (const float pitch : {0.0f, 700.0f, -500.0f}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << pitch << " cents");
    SynthInstance instance(registry_, nullptr);
    ASSERT_EQ(instance.LoadVoice(Setup(mode)), 0);
    ASSERT_EQ(instance.Start(), 0);
    constexpr int kFrames = 48;
    PlaceHeldNote(instance, part, "a", kFrames, pitch);
    const std::vector<int16_t> samples = Render(instance, kFrames);
    // Past the lead-in and the output's one-frame lag.
    const std::span<const int16_t> held(samples.data() + 12 * 256, 30 * 256);
    double peak = 0.0;
    for (const int16_t s : held) peak = std::max(peak, std::fabs(static_cast<double>(s)));
    EXPECT_GT(peak, 100.0);
    const double expected = 440.0 * std::exp2(pitch / 1200.0);
    const double f0 = tkz::test::YinMedianPitch(held, 44100.0, 100.0, 1200.0, 2048, 512);
    ASSERT_GT(f0, 0.0);
    EXPECT_NEAR(tkz::test::CentsBetween(f0, expected), 0.0, 5.0) << f0;
    EXPECT_NEAR(instance.GetTranspositionRatio(), expected / 440.0, 1e-3);
  }
}



// Played live, a vowel held longer than its recording is read back and forth; the next note on the
// same vowel, sung legato, goes on from it without a new attack, so its start takes no level correction
// toward the end of the last note. A note that starts on an articulation does (and shows the test sees
// the correction when there is one).
TEST_F(FrameRendererTest, ALegatoVowelAfterAHeldVowelTakesNoNoteStartCorrection) {
  for (const uint8_t legato : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(testing::Message() << "legato " << int{legato});
    SynthInstance instance(registry_, nullptr);
    ASSERT_EQ(instance.LoadVoice(Setup(2)), 0);
    ASSERT_EQ(instance.Start(), 0);
    ASSERT_EQ(instance.SetByteController(4, legato), 0);
    const PhonemeEntry lyric[2] = {tkz::test::MakePhonemeEntry({"a"}), tkz::test::MakePhonemeEntry({"a"})};
    ASSERT_EQ(instance.AddScoreEvents(lyric, 2, 0, 0), 0);
    OutputBlock block;
    const auto render = [&](const tkz::test::NrpnEncoder* nrpn) {
      return instance.RenderBlock(nrpn != nullptr ? nrpn->List() : kNoEvents, &block, nullptr);
    };
    for (int n = 0; n < 4; ++n) ASSERT_EQ(render(nullptr), 0);
    tkz::test::NrpnEncoder first;
    first.NoteOn(60, 110);
    ASSERT_EQ(render(&first), 0);
    const NoteEvent& held = instance.GetTimeline()->Events().Back();
    ASSERT_NE(held.candidate.part, nullptr);
    ASSERT_EQ(held.rightPhoneme, -1);
    ASSERT_GT(held.endFrame - held.startFrame, held.candidate.part->frameCount);  // longer than recorded
    ASSERT_EQ(held.stationary, 0);                                                 // so read back and forth
    for (int n = 0; n < 150; ++n) ASSERT_EQ(render(nullptr), 0);
    tkz::test::NrpnEncoder second;
    second.NoteOn(64, 40);
    ASSERT_EQ(render(&second), 0);
    const RenderState* state = instance.GetRenderState();
    ASSERT_NE(state, nullptr);
    float largest = 0.0f;
    for (int n = 0; n < 3; ++n) {
      ASSERT_EQ(render(nullptr), 0);
      for (const float c : state->corrections) largest = std::max(largest, std::fabs(c));
    }
    if (legato != 0) {
      EXPECT_EQ(largest, 0.0f);
    } else {
      EXPECT_GT(largest, 0.1f);
    }
  }
}

TEST_F(FrameRendererTest, ANoteFromNrpnEventsSingsAtItsPitch) {
  // One note planned by the sequenced planner from the host's events: E5 for 1 s on "a".
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  tkz::test::NrpnEncoder nrpn;
  nrpn.Note(tkz::test::NoteSpec().Key(76).Ms(1000).Lyric({"a"}));
  OutputBlock block;
  ASSERT_EQ(instance.RenderBlock(nrpn.List(), &block, nullptr), 0);
  std::vector<int16_t> samples(block.samples, block.samples + 256);
  const int planned = instance.PlannedFrameCount();
  ASSERT_GT(planned, 160);
  for (int n = 1; n <= planned; ++n) {
    ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
    samples.insert(samples.end(), block.samples, block.samples + 256);
  }
  // The sustain, between the note's glide in and its fall.
  const std::span<const int16_t> sustain(samples.data() + 80 * 256, 48 * 256);
  const double f0 = tkz::test::YinMedianPitch(sustain, 44100.0, 100.0, 1200.0, 2048, 512);
  EXPECT_NEAR(tkz::test::CentsBetween(f0, 440.0 * std::exp2(7.0 / 12.0)), 0.0, 5.0) << f0;
}


TEST_F(FrameRendererTest, AFetchedFrameRendersOnItsOwn) {
  CDBDataPhUPart* part = StationaryPart("a", 0.0f);
  ASSERT_NE(part, nullptr);
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  CSMSFrame unit;
  FrameParams params;
  params.pitch = 700.0f;
  params.unclampedPitch = 700.0f;
  FrameSlot slot{};
  EXPECT_FALSE(instance.RenderUnitFrame(1, unit, slot, params, true));  // not started
  ASSERT_EQ(instance.Start(), 0);
  NoteEvent* event = PlaceHeldNote(instance, part, "a", 30, 700.0f);
  OutputBlock block;
  for (int n = 0; n < 20; ++n) ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  instance.GetReader().FirstPairFrame().CopyTo(unit, FrameBits::kAll, 1);
  slot.event = event;
  slot.unitPosition = 19.0f;
  ASSERT_TRUE(instance.RenderUnitFrame(20, unit, slot, params, true));
  EXPECT_NEAR(FramePitchInCents(instance.GetOutputFrame()), 700.0f, 0.5f);
  EXPECT_GT(instance.GetOutputFrame().peakCount, 0);
  // Unvoiced: the unit's spectrum at the frame's dynamics.
  ASSERT_TRUE(instance.RenderUnitFrame(21, unit, slot, params, false));
  const CSMSFrame& out = instance.GetOutputFrame();
  EXPECT_FLOAT_EQ(out.envelopePhases[30], ShapedEntry(instance, slot, 700.0f, instance.GetTimeline()->CurveValueAt(2, 21),
                                                      unit, 2, out.envelopeCount, 30, false));
}


TEST_F(FrameRendererTest, WithoutAnEpRModelTheRecordedLevelsAreKept) {
  CDBDataPhUPart* part = StationaryPart("a", 0.0f);
  ASSERT_NE(part, nullptr);
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  NoteEvent* event = PlaceHeldNote(instance, part, "a", 30, 0.0f);
  OutputBlock block;
  for (int n = 0; n < 20; ++n) ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  CSMSFrame unit;
  instance.GetReader().FirstPairFrame().CopyTo(unit, FrameBits::kAll, 1);
  unit.Free(FrameBits::kResonanceList | FrameBits::kEpR | FrameBits::kEpRResidualEnvelope, 0, 1);
  FrameSlot slot{};
  slot.event = event;
  FrameParams params;
  params.pitch = 0.0f;  // at the recording's pitch: the harmonics stay where they were recorded
  params.unclampedPitch = 0.0f;
  ASSERT_TRUE(instance.RenderUnitFrame(20, unit, slot, params, true));
  const CSMSFrame& out = instance.GetOutputFrame();
  ASSERT_GT(out.peakCount, 2);
  for (int32_t i = 0; i < out.peakCount; ++i) {
    if (out.peakFrequencies[i] <= 0.0f || out.peakFrequencies[i] > 22050.0f) continue;
    EXPECT_NEAR(out.peakFrequencies[i], unit.peakFrequencies[i], 1e-2f) << i;
    EXPECT_NEAR(out.peakMagnitudes[i], unit.peakMagnitudes[i], 1e-3f) << i;
  }
}

// ---- transposition -------------------------------------------------------------------------------

// A source frame with harmonics at multiples of f0 (index i at (i + 1) f0), magnitudes -20 - i dB.
void Harmonics(CSMSFrame& frame, int32_t count, float f0) {
  frame.AllocatePeaks(count, FrameBits::kPeaks, 1);
  for (int32_t i = 0; i < count; ++i) {
    frame.peakFrequencies[i] = static_cast<float>(i + 1) * f0;
    frame.peakMagnitudes[i] = -20.0f - static_cast<float>(i);
  }
}

// The spectrum transplant entry by entry, as plainly as it can be written: every entry's harmonic
// position, its blend-window offset, then whether the output harmonic nearest it is there.
void ReferenceTransplant(const CSMSFrame& a, const std::array<HarmonicMapEntry, RenderState::kMapSize>& map,
                         const TransplantSettings& s, CSMSFrame& out) {
  const int32_t recorded = std::min({a.envelopeCount, a.envelopeMagnitudes.capacity(), a.envelopePhases.capacity()});
  if (!(s.pitch > 0.0f) || recorded < 2 || s.bins < 2) return;
  const float window = std::min(s.ratio / 2.0f, 0.5f) / s.ratio;
  const float highest = static_cast<float>(std::min(s.bins, recorded) - 1);
  const float perEntry = s.step / (s.perHz * s.pitch);
  for (int32_t l = 0; l < out.envelopeCount; ++l) {
    const float position = static_cast<float>(l) * perEntry;
    if (!(position + 0.5f < static_cast<float>(RenderState::kMapSize))) break;
    const float g = position - static_cast<float>(static_cast<int32_t>(position));
    float o;
    if (g < window) {
      o = g * s.ratio;
    } else if (g >= 1.0f - window) {
      o = 1.0f - (1.0f - g) * s.ratio;
    } else {
      continue;
    }
    const float blended = g < 0.5f ? 8.0f * g * g * g * g * (g - o) + o
                                   : g + (1.0f - 8.0f * (1.0f - g) * (1.0f - g) * (1.0f - g) * (1.0f - g)) * (o - g);
    if (blended == 0.5f) continue;
    const int32_t h = static_cast<int32_t>(position + 0.5f);
    if (h < 1) continue;  // (a spectrum step below 0 gives harmonics below 0, outside the map)
    const HarmonicMapEntry& e = map[static_cast<size_t>(h)];
    if (!(e.index < a.peakCount && h >= 1 && h - 1 < out.peakCount && out.peakFrequencies[h - 1] > 0.0f &&
          out.peakMagnitudes[h - 1] != CSMSFrame::kMissingMagnitude)) {
      continue;
    }
    const float centre = static_cast<float>(e.harmonic) * s.source;
    if (centre > s.limit) break;
    const float p = (s.source * (blended > 0.5f ? blended - 1.0f : blended) + centre) * s.perHz;
    float gain = e.index < 0 ? 1.0f : e.gain;
    if (s.shaper != nullptr) {
      const float shape = l < s.shaper->count ? s.shaper->gains[static_cast<size_t>(l)] : 0.0f;
      gain = e.index < 0 ? s.shaper->outputGain : gain * (shape * s.shaper->outputGain);
    }
    if (!s.realtime) gain *= 1.0f - s.noise;
    if (p >= 0.0f && p <= highest) {
      const int32_t i = static_cast<int32_t>(p);
      const int32_t next = std::min(i + 1, recorded - 1);
      const float t = p - static_cast<float>(i);
      const float vr = (a.envelopeMagnitudes[i] + (a.envelopeMagnitudes[next] - a.envelopeMagnitudes[i]) * t) * gain;
      const float vi = (a.envelopePhases[i] + (a.envelopePhases[next] - a.envelopePhases[i]) * t) * gain;
      // Real-time frames take the moved value, sequenced ones add it.
      const float movedRe = vr * e.cosine - vi * e.sine;
      const float movedIm = vr * e.sine + vi * e.cosine;
      out.envelopeMagnitudes[l] = s.realtime ? movedRe : out.envelopeMagnitudes[l] + movedRe;
      out.envelopePhases[l] = s.realtime ? movedIm : out.envelopePhases[l] + movedIm;
    }
    if (s.scaleLoudness) {
      out.envelopeMagnitudes[l] *= s.loudness;
      out.envelopePhases[l] *= s.loudness;
    }
  }
}

// Gives the frame `count` envelope entries, magnitudes then phase of each drawn from [-span, span].
template <class Uniform>
void RandomEnvelope(CSMSFrame& frame, int32_t count, float span, Uniform& uniform) {
  frame.AllocateEnvelope(count, FrameBits::kEnvelopeArrays, 1);
  frame.envelopeCount = count;
  for (int32_t i = 0; i < count; ++i) {
    frame.envelopeMagnitudes[i] = uniform(-span, span);
    frame.envelopePhases[i] = uniform(-span, span);
  }
}

// The first `entries` envelope entries of the two frames are the same bit for bit.
void ExpectSameEntries(const CSMSFrame& out, const CSMSFrame& expected, int32_t entries, const char* what) {
  for (int32_t l = 0; l < entries; ++l) {
    ASSERT_EQ(std::bit_cast<uint32_t>(out.envelopeMagnitudes[l]), std::bit_cast<uint32_t>(expected.envelopeMagnitudes[l]))
        << "entry " << l << what;
    ASSERT_EQ(std::bit_cast<uint32_t>(out.envelopePhases[l]), std::bit_cast<uint32_t>(expected.envelopePhases[l]))
        << "entry " << l << what;
  }
}

// The transplant gives, bit for bit, what the reference gives: pitches above, at and below the
// recording's, both spectrum steps, band limits that end it early, missing and absent output peaks,
// map entries without a source, shaped real-time and sequenced frames with noise and loudness.
TEST(SpectrumTransplant, SameEntriesAsTheReference) {
  tkz::platform::RandomSequence random(7);
  const auto uniform = [&random](float low, float high) {
    return low + (high - low) * static_cast<float>(random.Next()) / 32767.0f;
  };
  constexpr int32_t kBins = 2049;
  HarmonicGainShaper shaper(nullptr, 44100.0f);
  shaper.count = 700;
  shaper.gains.resize(700);
  for (float& gain : shaper.gains) gain = uniform(0.0f, 2.0f);
  shaper.outputGain = 0.8f;
  struct Case {
    float pitch;
    float source;
    float ratio;
    float step;
    float limit;
    int32_t outputPeaks;
    int32_t recordingPeaks;
    bool realtime;
    bool shaped;
    bool loudness;
  };
  const Case cases[] = {
      {220.0f, 220.0f, 1.0f, 2.0f, 22050.0f, 60, 60, false, false, false},
      {220.0f, 321.0f, 0.685f, 2.0f, 22050.0f, 80, 50, false, false, true},
      {264.0f, 220.0f, 1.2f, 2.0f, 22050.0f, 70, 80, false, false, false},
      {440.0f, 220.0f, 2.0f, 1.0f, 9000.0f, 40, 90, false, false, true},
      {110.0f, 130.0f, 0.846f, 1.0f, 22050.0f, 199, 169, true, true, false},
      {196.0f, 185.0f, 1.06f, 2.0f, 4000.0f, 100, 100, true, false, false},
      {330.0f, 330.0f, 1.0f, 2.0f, 22050.0f, 0, 60, false, false, false},
      {50.0f, 60.0f, 0.833f, 1.0f, 22050.0f, 499, 400, true, true, false},
      {1000.0f, 700.0f, 1.43f, 2.0f, 22050.0f, 30, 31, false, false, true},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    CSMSFrame a;
    a.AllocatePeaks(c.recordingPeaks, FrameBits::kPeaks, 1);
    RandomEnvelope(a, kBins, 1.0f, uniform);
    std::array<HarmonicMapEntry, RenderState::kMapSize> map{};
    for (int32_t h = 0; h < RenderState::kMapSize; ++h) {
      HarmonicMapEntry& e = map[static_cast<size_t>(h)];
      const int draw = random.Next() % 10;
      e.index = draw == 0 ? -1 : (draw == 1 ? c.recordingPeaks + 3 : std::max(0, h - 1 + draw % 3 - 1));
      e.harmonic = e.index + 1;
      e.angle = uniform(-3.0f, 3.0f);
      e.cosine = std::cos(e.angle);
      e.sine = std::sin(e.angle);
      e.gain = uniform(0.1f, 3.0f);
    }
    const int32_t entries = c.step == 1.0f ? kBins : (kBins - 1) / 2 + 1;
    CSMSFrame out;
    if (c.outputPeaks > 0) {
      out.AllocatePeaks(c.outputPeaks, FrameBits::kPeaks, 1);
      for (int32_t i = 0; i < c.outputPeaks; ++i) {
        const int draw = random.Next() % 12;
        out.peakFrequencies[i] = draw == 0 ? 0.0f : static_cast<float>(i + 1) * c.pitch;
        out.peakMagnitudes[i] = draw == 1 ? CSMSFrame::kMissingMagnitude : uniform(-60.0f, 0.0f);
      }
    }
    RandomEnvelope(out, entries, 0.5f, uniform);
    CSMSFrame expected;
    out.CopyTo(expected, FrameBits::kAll, 1);
    CSMSFrame before;
    out.CopyTo(before, FrameBits::kAll, 1);
    TransplantSettings settings;
    settings.pitch = c.pitch;
    settings.source = c.source;
    settings.ratio = c.ratio;
    settings.perHz = static_cast<float>(kBins - 1) / 22050.0f;
    settings.step = c.step;
    settings.bins = kBins;
    settings.limit = c.limit;
    settings.noise = c.realtime ? 0.0f : 0.25f;
    settings.realtime = c.realtime;
    settings.shaper = c.shaped ? &shaper : nullptr;
    settings.scaleLoudness = c.loudness;
    settings.loudness = 1.37f;
    TransplantHarmonicSpectrum(a, map, settings, out);
    ReferenceTransplant(a, map, settings, expected);
    ASSERT_NO_FATAL_FAILURE(ExpectSameEntries(out, expected, entries, ""));
    // Every case but the one without output peaks moves entries (none passes by doing nothing).
    int32_t moved = 0;
    for (int32_t l = 0; l < entries; ++l) {
      moved += expected.envelopeMagnitudes[l] != before.envelopeMagnitudes[l] ? 1 : 0;
    }
    if (c.outputPeaks == 0) {
      EXPECT_EQ(moved, 0);
    } else {
      EXPECT_GT(moved, 20);
    }
  }
}

// Unusual and corrupt frames and settings give, bit for bit, what the reference gives: output peaks
// out of order, of NaN, infinite, negative or zero frequency, a negative peak count, a recording of
// pitch 0 or NaN, a pitch so low that one entry spans the map, spectrum steps of 0 and below 0, a
// band limit that is NaN or below every harmonic, blend windows that are NaN or empty, and map entries
// with NaN gains and far-out harmonics.
TEST(SpectrumTransplant, UnusualFramesGiveTheEntriesOfTheReference) {
  tkz::platform::RandomSequence random(23);
  const auto uniform = [&random](float low, float high) {
    return low + (high - low) * static_cast<float>(random.Next()) / 32767.0f;
  };
  constexpr int32_t kBins = 1025;
  constexpr int32_t kPeaks = 120;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  enum Twist {
    kPeaksOutOfOrder, kNanPeaks, kInfinitePeaks, kNegativePeaks, kNegativePeakCount, kSourceZero,
    kSourceNan, kTinyPitch, kStepZero, kStepNegative, kLimitNan, kLimitBelow, kRatioNan, kRatioZero,
    kCorruptMap, kTwistCount
  };
  for (int twist = 0; twist < kTwistCount; ++twist) {
    SCOPED_TRACE(twist);
    for (const bool realtime : {false, true}) {
      CSMSFrame a;
      a.AllocatePeaks(kPeaks, FrameBits::kPeaks, 1);
      RandomEnvelope(a, kBins, 1.0f, uniform);
      std::array<HarmonicMapEntry, RenderState::kMapSize> map{};
      for (int32_t h = 0; h < RenderState::kMapSize; ++h) {
        HarmonicMapEntry& e = map[static_cast<size_t>(h)];
        e.index = random.Next() % 8 == 0 ? -1 : std::max(0, h - 1);
        e.harmonic = e.index + 1;
        if (twist == kCorruptMap && h % 3 == 0) e.harmonic = random.Next() % 2 == 0 ? -40000 : 40000;
        e.cosine = uniform(-1.0f, 1.0f);
        e.sine = uniform(-1.0f, 1.0f);
        e.gain = twist == kCorruptMap && h % 5 == 0 ? nan : uniform(0.1f, 3.0f);
      }
      TransplantSettings settings;
      settings.pitch = twist == kTinyPitch ? 1e-3f : 180.0f;
      settings.source = twist == kSourceZero ? 0.0f : (twist == kSourceNan ? nan : 200.0f);
      settings.ratio = twist == kRatioNan ? nan : (twist == kRatioZero ? 0.0f : 0.9f);
      settings.perHz = static_cast<float>(kBins - 1) / 22050.0f;
      settings.step = twist == kStepZero ? 0.0f : (twist == kStepNegative ? -2.0f : 2.0f);
      settings.bins = kBins;
      settings.limit = twist == kLimitNan ? nan : (twist == kLimitBelow ? 100.0f : 22050.0f);
      settings.noise = 0.3f;
      settings.realtime = realtime;
      settings.scaleLoudness = !realtime;
      settings.loudness = 0.7f;
      const int32_t entries = (kBins - 1) / 2 + 1;
      CSMSFrame out;
      out.AllocatePeaks(kPeaks, FrameBits::kPeaks, 1);
      for (int32_t i = 0; i < kPeaks; ++i) {
        float f = static_cast<float>(i + 1) * settings.pitch;
        if (twist == kPeaksOutOfOrder) f = static_cast<float>(kPeaks - i) * settings.pitch;
        if (twist == kNanPeaks && i % 2 == 0) f = nan;
        if (twist == kInfinitePeaks && i % 3 != 0) f = i % 2 == 0 ? inf : -inf;
        if (twist == kNegativePeaks && i % 2 == 1) f = -f;
        if (random.Next() % 9 == 0) f = 0.0f;
        out.peakFrequencies[i] = f;
        out.peakMagnitudes[i] = uniform(-60.0f, 0.0f);
      }
      RandomEnvelope(out, entries, 0.5f, uniform);
      CSMSFrame expected;
      out.CopyTo(expected, FrameBits::kAll, 1);
      if (twist == kNegativePeakCount) {
        out.peakCount = -3;
        expected.peakCount = -3;
      }
      TransplantHarmonicSpectrum(a, map, settings, out);
      ReferenceTransplant(a, map, settings, expected);
      ASSERT_NO_FATAL_FAILURE(ExpectSameEntries(out, expected, entries, realtime ? " real-time" : " sequenced"));
    }
  }
}

// The effects' weights on a spectrum, four entries a step, against one entry at a time: every count
// from 0 to 9 and a whole spectrum, with zeros of both signs, infinities and weights of 0 and 1;
// entries past the count stay as they were.
TEST(SpectrumWeights, SameProductsAsOneEntryAtATime) {
  tkz::platform::RandomSequence random(11);
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), 1.0f, -3.5e-39f};
  for (const int32_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1025}) {
    SCOPED_TRACE(n);
    const size_t size = static_cast<size_t>(n) + 3;
    std::vector<float> re(size);
    std::vector<float> im(size);
    std::vector<float> weights(size);
    for (size_t i = 0; i < size; ++i) {
      re[i] = static_cast<float>(random.Next() - 16384) / 1000.0f;
      im[i] = random.Next() % 7 == 0 ? specials[i % std::size(specials)] : static_cast<float>(random.Next()) / 3e4f;
      weights[i] = random.Next() % 5 == 0 ? specials[(i + 2) % std::size(specials)] : static_cast<float>(random.Next()) / 16384.0f;
    }
    std::vector<float> expectedRe = re;
    std::vector<float> expectedIm = im;
    for (int32_t l = 0; l < n; ++l) {
      expectedRe[static_cast<size_t>(l)] *= weights[static_cast<size_t>(l)];
      expectedIm[static_cast<size_t>(l)] *= weights[static_cast<size_t>(l)];
    }
    WeighSpectrum(re.data(), im.data(), weights.data(), n);
    for (size_t i = 0; i < size; ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(re[i]), std::bit_cast<uint32_t>(expectedRe[i])) << "entry " << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(im[i]), std::bit_cast<uint32_t>(expectedIm[i])) << "entry " << i;
    }
  }
}

// The harmonic map's phase turn: wrapped into [-pi, pi]; a corrupt stored phase (huge or not finite)
// gives a bounded answer at once instead of an endless wrap.
TEST(HarmonicMap, PhaseDifferenceWrapsAndSurvivesCorruptPhases) {
  const float pi = std::numbers::pi_v<float>;
  EXPECT_FLOAT_EQ(PhaseDifference(1.0f, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(PhaseDifference(pi, 0.0f), pi);
  EXPECT_NEAR(PhaseDifference(7.0f, 0.0f), 7.0f - 2.0f * pi, 1e-5f);
  EXPECT_NEAR(PhaseDifference(-7.0f, 0.0f), -7.0f + 2.0f * pi, 1e-5f);
  EXPECT_LE(std::fabs(PhaseDifference(1e30f, 0.0f)), pi + 1e-5f);
  EXPECT_LE(std::fabs(PhaseDifference(0.0f, -3e38f)), pi + 1e-5f);
  EXPECT_EQ(PhaseDifference(std::numeric_limits<float>::infinity(), 0.0f), 0.0f);
  EXPECT_EQ(PhaseDifference(0.0f, std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(UnitTransposition, HarmonicWalkTakesTheNearestSourceHarmonic) {
  CSMSFrame a;
  CSMSFrame b;
  Harmonics(a, 10, 100.0f);
  const struct {
    float ratio;
    int32_t count;
    std::vector<float> expected;
  } cases[] = {
      // Peak i from source peak 2i + 1 unchanged.
      {2.0f, 5, {200.0f, 400.0f, 600.0f, 800.0f, 1000.0f}},
      // Peak 0 from source peak 1 times 0.75.
      {1.5f, 6, {150.0f, 300.0f, 450.0f, 600.0f, 750.0f, 900.0f}},
      {0.5f, 20, {50.0f, 100.0f, 150.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    CSMSFrame out;
    TransposePeaks(a, b, 0.0f, c.ratio, 22050.0f, out);
    ASSERT_EQ(out.peakCount, c.count);
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(out.peakFrequencies[static_cast<int32_t>(i)], c.expected[i]);
    EXPECT_EQ(out.peakMagnitudes[0], CSMSFrame::kMissingMagnitude);  // levels are the renderer's
  }
  // A fraction blends toward the second frame's harmonics.
  Harmonics(b, 10, 110.0f);
  CSMSFrame blended;
  TransposePeaks(a, b, 0.5f, 1.0f, 22050.0f, blended);
  EXPECT_FLOAT_EQ(blended.peakFrequencies[0], 105.0f);
}

TEST(UnitTransposition, MissingHarmonicsAndTheBandEdge) {
  CSMSFrame a;
  CSMSFrame b;
  Harmonics(a, 10, 100.0f);
  a.peakFrequencies[3] = 0.0f;
  CSMSFrame out;
  TransposePeaks(a, b, 0.0f, 1.0f, 22050.0f, out);
  // The gap is filled from the next recorded harmonic, scaled onto the multiple.
  EXPECT_FLOAT_EQ(out.peakFrequencies[3], 400.0f);
  EXPECT_FLOAT_EQ(out.peakFrequencies[4], 500.0f);

  // Harmonics never exceed 0.95 x the half rate; the series ends with a peak above the half rate.
  Harmonics(a, 12, 2000.0f);
  TransposePeaks(a, b, 0.0f, 1.0f, 22050.0f, out);
  ASSERT_EQ(out.peakCount, 12);
  for (int32_t i = 0; i < 10; ++i) EXPECT_LE(out.peakFrequencies[i], 0.95f * 22050.0f);
  EXPECT_EQ(out.peakFrequencies[10], 0.0f);
  EXPECT_EQ(out.peakFrequencies[11], 22051.0f);
}

TEST(UnitTransposition, RatioLimitsLevelAndCap) {
  EXPECT_FALSE(TransposableRatio(100.0f));
  EXPECT_FALSE(TransposableRatio(0.01f));
  EXPECT_TRUE(TransposableRatio(99.9f));
  EXPECT_TRUE(TransposableRatio(0.0101f));
  EXPECT_NEAR(TranspositionLevel(2.0f, false, 0.0f, 0.0f), 6.0f, 1e-5f);
  // An articulation raised threefold with the target 1.5 x its recording: c = 2.25, about 7 dB.
  EXPECT_NEAR(TranspositionLevel(3.0f, true, 660.0f, 440.0f), 6.0f * std::log2(2.25f), 1e-4f);
  EXPECT_NEAR(TranspositionLevel(0.5f, true, 220.0f, 440.0f), -6.0f, 1e-5f);
  // A target above 14080 Hz is used as it is; one raised above it is capped.
  EXPECT_EQ(FinalFundamental(15000.0f, 15000.0f), 15000.0f);
  EXPECT_EQ(FinalFundamental(10000.0f, 16000.0f), 14080.0f);
  EXPECT_EQ(FinalFundamental(10000.0f, 12000.0f), 12000.0f);
  EXPECT_EQ(FinalFundamental(0.0f, 500.0f), 0.0f);
  EXPECT_EQ(FinalFundamental(500.0f, 0.0f), 500.0f);
}

TEST_F(FrameRendererTest, TranspositionReportsItsPitchesAndHonoursTheUnvoicedMark) {
  CDBDataPhUPart* part = StationaryPart("a", 0.0f);
  ASSERT_NE(part, nullptr);
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  PlaceHeldNote(instance, part, "a", 20, 700.0f);
  instance.GetTimeline()->FrameSlotAt(12)->holdFlag = 1;
  OutputBlock block;
  for (int n = 0; n < 20; ++n) {
    ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
    const CSMSFrame& frame = instance.GetOutputFrame();
    const FrameParams& params = *instance.GetTimeline()->FrameParamsAt(n);
    SCOPED_TRACE(n);
    if (n == 12) {
      // Marked unvoiced: no pitch and no EpR set 0, whatever the target.
      EXPECT_EQ(frame.mask & (FrameBits::kPitch | FrameBits::kEpR | FrameBits::kResonanceList), 0u);
      EXPECT_EQ(frame.pitch, -FLT_MAX);
      EXPECT_EQ(params.pitchAfterTransposition, -FLT_MAX);
    } else {
      EXPECT_NEAR(FramePitchInCents(frame), 700.0f, 0.5f);
      EXPECT_NEAR(params.pitchAfterTransposition, 700.0f, 0.5f);
    }
    EXPECT_NEAR(params.tunedTargetPitch, 700.0f, 1e-3f);
    EXPECT_NEAR(params.transposedPitch, 700.0f, 1e-2f);
    EXPECT_EQ(params.curveSegmentValue, -FLT_MAX);
  }
}

// ---- the voiced renderers' rules -----------------------------------------------------------------

TEST(VoicedRenderers, FormantShiftIsNeutralAtTheDefault) {
  EXPECT_EQ(FormantShiftOfValue(0.5f), 0.0f);
  EXPECT_EQ(FormantWarp(0.0f, 1234.5f), 1234.5f);
  EXPECT_FLOAT_EQ(FormantShiftOfValue(0.25f), 0.25f);
  EXPECT_FLOAT_EQ(FormantShiftOfValue(0.75f), -0.25f);
  EXPECT_FLOAT_EQ(FormantWarp(-0.25f, 440.0f), 440.0f * 1.125f);
  EXPECT_FLOAT_EQ(FormantWarp(0.5f, 350.0f), 350.0f - 0.25f * 350.0f * 150.0f / 300.0f);
  EXPECT_FLOAT_EQ(SlopeFactor(0.5f), 1.0f);
  EXPECT_FLOAT_EQ(SlopeFactor(0.0f), 4.0f);
  EXPECT_NEAR(SlopeFactor(1.0f), 0.85f, 1e-6f);
}

TEST(VoicedRenderers, SmoothingGlidesOverThirtyFrames) {
  SmoothingState state;
  state.lastValue = 0.2f;
  EXPECT_FLOAT_EQ(state.Glide(0.8f, 100.0f), 0.2f);  // the unit changed: start where it was
  float v = 0.0f;
  for (int n = 1; n < 30; ++n) {
    const float next = state.Glide(0.8f, 100.0f);
    EXPECT_GE(next, v);
    v = next;
  }
  EXPECT_GT(v, 0.75f);
  EXPECT_FLOAT_EQ(state.Glide(0.8f, 100.0f), 0.8f);  // done
  EXPECT_FLOAT_EQ(state.Glide(0.6f, 100.0f), 0.6f);  // same unit: follows at once
  state.Reset();
  EXPECT_EQ(state.lastKey, -FLT_MAX);
  EXPECT_EQ(state.counter, -1);
}

TEST(VoicedRenderers, HarmonicGainShaperCombAndCompensation) {
  CSMSFrame frame;
  frame.AllocateEnvelope(1025, FrameBits::kEnvelopeArrays, 1);
  HarmonicGainShaper shaper(nullptr, 44100.0f);
  shaper.ShapeFrame(frame, 0, 220.0f, 0.0f);
  EXPECT_EQ(shaper.enabled, 0);  // no breathiness, no noise
  shaper.ShapeFrame(frame, 0, 40.0f, 0.5f);
  EXPECT_EQ(shaper.enabled, 0);  // below 2.5 entries per harmonic
  shaper.ShapeFrame(frame, 0, 215.33203f, 1.0f);  // harmonic 1 lands on entry 10
  ASSERT_EQ(shaper.enabled, 1);
  EXPECT_NEAR(shaper.gains[10], 0.05f, 1e-3f);      // 1 - 0.95 P with P = 1
  EXPECT_NEAR(shaper.gains[0], 0.05f, 1e-3f);       // harmonic 0 at DC
  EXPECT_GT(shaper.outputGain, 1.0f);              // the comb's loss made up
  EXPECT_FLOAT_EQ(HarmonicGainShaper::PitchWeight(100.0f), 0.5f);
  EXPECT_FLOAT_EQ(HarmonicGainShaper::PitchWeight(250.0f), 1.05f);
  EXPECT_FLOAT_EQ(HarmonicGainShaper::PitchWeight(350.0f), 1.6f);
  EXPECT_FLOAT_EQ(HarmonicGainShaper::PitchWeight(550.0f), 1.3f);
  EXPECT_FLOAT_EQ(HarmonicGainShaper::PitchWeight(900.0f), 1.0f);
}

TEST_F(FrameRendererTest, EnginesRenderAloneAsTheyDoSideBySide) {
  CDBDataPhUPart* part = StationaryPart("a", 0.0f);
  ASSERT_NE(part, nullptr);
  // Aspiration noise on, so the noise walk and the jitter are exercised.
  const auto prepare = [&](SynthInstance& instance) {
    ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
    ASSERT_EQ(instance.Start(), 0);
    PlaceHeldNote(instance, part, "a", 24, 1200.0f);
    for (int f = 0; f < 24; ++f) instance.GetTimeline()->FrameParamsAt(f)->markedLevel = 0.4f;
  };
  SynthInstance alone(registry_, nullptr);
  prepare(alone);
  const std::vector<int16_t> reference = Render(alone, 24);
  SynthInstance first(registry_, nullptr);
  SynthInstance second(registry_, nullptr);
  prepare(first);
  prepare(second);
  std::vector<int16_t> a;
  std::vector<int16_t> b;
  OutputBlock block;
  for (int n = 0; n < 24; ++n) {
    ASSERT_EQ(first.RenderBlock(kNoEvents, &block, nullptr), 0);
    a.insert(a.end(), block.samples, block.samples + 256);
    tkz::platform::SeedRandom(999);  // whatever the thread's generator does in between
    ASSERT_EQ(second.RenderBlock(kNoEvents, &block, nullptr), 0);
    b.insert(b.end(), block.samples, block.samples + 256);
  }
  EXPECT_EQ(a, reference);
  EXPECT_EQ(b, reference);
  // And again after a restart.
  ASSERT_EQ(alone.Stop(), 0);
  prepare(alone);
  EXPECT_EQ(Render(alone, 24), reference);
}

TEST_F(FrameRendererTest, NoiseAmountsOutsideTheirRangeActAsTheNearestEnd) {
  CDBDataPhUPart* part = StationaryPart("a", 0.0f);
  ASSERT_NE(part, nullptr);
  // One fetched frame of a held vowel a fifth up, rendered as frame 20 by a fresh engine with the amount;
  // `inspect` sees the output frame. False when a step on the way fails.
  const auto renderWith = [&](float amount, const auto& inspect) {
    SynthInstance instance(registry_, nullptr);
    if (instance.LoadVoice(Setup(1)) != 0 || instance.Start() != 0) return false;
    NoteEvent* event = PlaceHeldNote(instance, part, "a", 30, 700.0f);
    OutputBlock block;
    for (int n = 0; n < 20; ++n) {
      if (instance.RenderBlock(kNoEvents, &block, nullptr) != 0) return false;
    }
    CSMSFrame unit;
    instance.GetReader().FirstPairFrame().CopyTo(unit, FrameBits::kAll, 1);
    FrameSlot slot{};
    slot.event = event;
    slot.unitPosition = 19.0f;
    FrameParams params = *instance.GetTimeline()->FrameParamsAt(20);
    params.unclampedPitch = params.pitch;
    params.markedLevel = amount;
    if (!instance.RenderUnitFrame(20, unit, slot, params, true)) return false;
    inspect(instance.GetOutputFrame());
    return true;
  };
  const auto render = [&](float amount) {
    std::vector<float> spectrum;
    EXPECT_TRUE(renderWith(amount, [&](const CSMSFrame& out) {
      spectrum.assign(out.envelopeMagnitudes.data(), out.envelopeMagnitudes.data() + out.envelopeCount);
      spectrum.insert(spectrum.end(), out.envelopePhases.data(), out.envelopePhases.data() + out.envelopeCount);
    }));
    return spectrum;
  };
  // At the full amount the spectrum is the noise alone, nothing transplanted from the recording: what a
  // fresh bank (at the same first spectrum, since amount 0 never moved the engine's) makes of the peaks.
  ASSERT_TRUE(renderWith(1.0f, [](const CSMSFrame& out) {
    CSMSFrame noise;
    out.CopyComponentsTo(&noise, FrameBits::kAll);
    NoiseBank bank;
    bank.FillFrameNoise(&noise, 1.0f);
    ASSERT_GT(out.envelopeCount, 2);
    int32_t sounding = 0;
    for (int32_t i = 0; i < out.envelopeCount; ++i) {
      ASSERT_EQ(out.envelopeMagnitudes[i], noise.envelopeMagnitudes[i]) << i;
      ASSERT_EQ(out.envelopePhases[i], noise.envelopePhases[i]) << i;
      sounding += out.envelopeMagnitudes[i] != 0.0f ? 1 : 0;
    }
    EXPECT_GT(sounding, out.envelopeCount / 2);
  }));
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float amount;
    float acting;
  } cases[] = {{-0.5f, 0.0f}, {-inf, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {1.5f, 1.0f},
               {inf, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "amount " << c.amount);
    const std::vector<float> spectrum = render(c.amount);
    ASSERT_FALSE(spectrum.empty());
    EXPECT_TRUE(std::all_of(spectrum.begin(), spectrum.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(spectrum, render(c.acting));
  }
}

// ---- the unvoiced renderer's rules ---------------------------------------------------------------

TEST(UnvoicedRenderer, DynamicsGain) {
  EXPECT_FLOAT_EQ(UnvoicedDynamicsGain(0.6f), 1.0f);
  EXPECT_NEAR(20.0f * std::log10(UnvoicedDynamicsGain(0.0f)), -3.0f, 1e-4f);
  EXPECT_NEAR(20.0f * std::log10(UnvoicedDynamicsGain(1.0f)), 1.0f, 1e-4f);
}

TEST(UnvoicedRenderer, LowBandOfFricatives) {
  CSMSFrame frame;
  frame.AllocateEnvelope(1025, FrameBits::kEnvelopeArrays, 1);
  for (int i = 0; i < 1025; ++i) {
    frame.envelopeMagnitudes[i] = 1.0f;
    frame.envelopePhases[i] = -2.0f;
  }
  AttenuateLowBand(frame, 22050.0f);
  // 500 Hz at entry 23.7, 1000 Hz at 46.9 (positions + 0.5).
  const float c = 1024.0f * 500.0f / 22050.0f + 0.5f;
  const float d = 1024.0f * 1000.0f / 22050.0f + 0.5f;
  EXPECT_FLOAT_EQ(frame.envelopeMagnitudes[0], 0.0031622776f);
  EXPECT_FLOAT_EQ(frame.envelopePhases[23], -2.0f * 0.0031622776f);
  EXPECT_FLOAT_EQ(frame.envelopeMagnitudes[30], 0.0031622776f + 0.99683774f * (30.0f - c) / (d - c));
  EXPECT_FLOAT_EQ(frame.envelopeMagnitudes[47], 1.0f);
  EXPECT_FLOAT_EQ(frame.envelopePhases[1024], -2.0f);
  // Without a spectrum nothing happens.
  CSMSFrame empty;
  AttenuateLowBand(empty, 22050.0f);
  EXPECT_EQ(empty.envelopeCount, 0);
}

TEST(UnvoicedRenderer, StretchedConsonantsAreResynthesisedWhenStretchedFarEnough) {
  const struct {
    int32_t planned;
    bool odd;
    bool plosive;
    bool expected;
  } cases[] = {
      {10, true, false, false},   // not stretched
      {12, true, false, false},   // 2 frames more is not above 2
      {13, true, false, true},    // 1.3 x
      {13, false, false, true},   // even too, recorded over more than 3 frames
      {40, true, true, false},    // a plosive never
  };
  for (const auto& c : cases) {
    StretchedRegion region{8, 18, c.planned, c.odd, c.plosive};
    EXPECT_EQ(StretchResynthesisDue(region), c.expected) << c.planned << " " << c.odd;
  }
  // A short even region needs twice its length.
  EXPECT_FALSE(StretchResynthesisDue({8, 11, 5, false, false}));
  EXPECT_TRUE(StretchResynthesisDue({8, 11, 6, false, false}));
  EXPECT_TRUE(StretchResynthesisDue({8, 11, 6, true, false}));
}

TEST_F(FrameRendererTest, UnvoicedFramesPlayTheUnitSpectrumAtTheirDynamics) {
  CDBDataPhUPart* part = StationaryPart("a", 0.0f);
  ASSERT_NE(part, nullptr);
  const auto render = [&](float dynamics) {
    SynthInstance instance(registry_, nullptr);
    EXPECT_EQ(instance.LoadVoice(Setup(1)), 0);
    EXPECT_EQ(instance.Start(), 0);
    PlaceHeldNote(instance, part, "a", 16, 0.0f);
    for (int f = 0; f < 16; ++f) instance.GetTimeline()->FrameSlotAt(f)->holdFlag = 1;
    instance.GetTimeline()->SetCurveDefault(2, dynamics);
    OutputBlock block;
    std::vector<float> entries;
    for (int n = 0; n < 12; ++n) EXPECT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
    const CSMSFrame& frame = instance.GetOutputFrame();
    const CSMSFrame& unit = instance.GetReader().FirstPairFrame();
    // Entry i is the unit's entry 2i at the dynamics' gain.
    const FrameSlot& slot = *instance.GetTimeline()->FrameSlotAt(11);
    for (const int i : {5, 40, 200}) {
      EXPECT_FLOAT_EQ(frame.envelopeMagnitudes[i],
                      ShapedEntry(instance, slot, 0.0f, dynamics, unit, 2, frame.envelopeCount, i, true));
    }
    entries.push_back(frame.envelopeMagnitudes[40]);
    return entries;
  };
  render(0.6f);
  render(0.0f);
}

}  // namespace
}  // namespace TKZ5
