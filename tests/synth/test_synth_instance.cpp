#include "synth/synth_instance.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "api/output_block.h"
#include "platform/random.h"
#include "sms/frame_layout.h"
#include "support/fake_catalogue.h"
#include "synth/output_frame_processor.h"
#include "synth/unit_transition.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {
namespace {

const std::string kVoices = TKZ_TEST_VOICES_DIR;
const MidiEventList kNoEvents{0, nullptr};

// A registry over the synthetic voice (bank 0, program 0) and the common singer.
class SynthInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    catalogue_ = new tkz::test::FakeCatalogue();
    catalogue_->AddVoice(u"testvoice", kVoices + "/testvoice/testvoice.ddi", 0, 0,
                         {{u"bre", 10}, {u"bri", 64}, {u"cle", 20}, {u"gen", 30}});
    catalogue_->AddCommonDatabase(kVoices + "/common/common.ddi");
    registry_ = new VoiceRegistry();
    registry_->SetVoiceCatalogue(catalogue_);
    // The voice's catalogue record, as the interface layer hands it over before binding.
    VoiceRequest request{};
    request.bank = 0;
    request.program = 0;
    request.bre = 10;
    request.bri = 64;
    request.cle = 20;
    request.gen = 30;
    request.secondBre = 1;
    request.secondExtra = 6;
    const std::u16string name = u"testvoice";
    std::copy(name.begin(), name.end(), request.name);  // bound to the catalogue's voice by name
    const VoiceRequestList list{1, &request};
    registry_->SetVoiceRequestListRaw(&list);
    ASSERT_TRUE(registry_->Initialize());
    ASSERT_NE(registry_->FindSingerById(0, 0), nullptr);  // bound by the request
  }
  static void TearDownTestSuite() {
    registry_->Unload();
    delete registry_;
    delete catalogue_;
  }

  static VoiceSetup Setup(int mode, uint16_t frames = 256, double rate = 44100.0) {
    VoiceSetup setup;
    setup.mode = mode;
    setup.framesPerBlock = frames;
    setup.sampleRate = rate;
    return setup;
  }

  // Places a note on the instance's timeline: frames 0..length-1 play the stationary "a" recorded
  // at 0 cents, frame by frame from its first frame, at 0 cents and dynamics 0.5.
  static NoteEvent* PlaceNote(SynthInstance& instance, int length, int first = 0) {
    TrackTimeline& timeline = *instance.GetTimeline();
    CDBSinger* singer = registry_->FindSingerById(0, 0);
    auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
    auto* normal = dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"));
    const int a = singer->GetDictionary()->FindPhoneme("a");
    CDBDataPhU* unit = normal->FindPhU(a);
    NoteEventIterator it = timeline.PushNoteEvent(length);
    NoteEvent& event = *it;
    event.candidate.part = unit->PartAt(4);
    event.leftPhoneme = a;
    event.rightPhoneme = -1;
    event.bank = 0;
    event.program = 0;
    event.stationary = 1;
    event.overlap = 0;
    event.stretchLength = 17;
    for (int f = first; f < first + length; ++f) {
      FrameParams& p = *timeline.FrameParamsAt(f);
      p.pitch = 0.0f;
      p.noteTargetPitch = 0.0f;
      p.dynamics = 0.5f;
    }
    return &event;
  }

  static tkz::test::FakeCatalogue* catalogue_;
  static VoiceRegistry* registry_;
};
tkz::test::FakeCatalogue* SynthInstanceTest::catalogue_ = nullptr;
VoiceRegistry* SynthInstanceTest::registry_ = nullptr;

TEST_F(SynthInstanceTest, NoiseTableFollowsTheSeededGenerator) {
  SynthInstance instance(registry_, nullptr);
  const std::vector<int16_t>& noise = instance.GetNoiseTable();
  ASSERT_EQ(noise.size(), 220501u);
  tkz::platform::SeedRandom(23);
  for (int i = 0; i < 1000; ++i) {
    const int r = tkz::platform::NextRandom();
    const int32_t t = static_cast<int32_t>(-65536.0 * (r / 32767.0 + 1.0));
    ASSERT_EQ(noise[static_cast<size_t>(i)], static_cast<int16_t>(static_cast<uint16_t>(0x8000 - t))) << i;
  }
  // The mapping: r = 16383 gives -2, r = 32767 gives -32768 again.
  const auto map = [](int r) {
    const int32_t t = static_cast<int32_t>(-65536.0 * (r / 32767.0 + 1.0));
    return static_cast<int16_t>(static_cast<uint16_t>(0x8000 - t));
  };
  EXPECT_EQ(map(16383), -2);
  EXPECT_EQ(map(32767), -32768);
  EXPECT_EQ(map(0), -32768);
}

// Engines share threads with each other and with the host: creating one, starting it and rendering its
// first frames must not restart the calling thread's generator.
TEST_F(SynthInstanceTest, TheThreadsGeneratorIsLeftAlone) {
  tkz::platform::SeedRandom(7);
  std::vector<int> expected(8);
  for (int& r : expected) r = tkz::platform::NextRandom();
  tkz::platform::SeedRandom(7);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tkz::platform::NextRandom(), expected[static_cast<size_t>(i)]);
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  OutputBlock block;
  for (int frame = 0; frame < 3; ++frame) instance.RenderBlock(kNoEvents, &block, nullptr);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(tkz::platform::NextRandom(), expected[static_cast<size_t>(i)]) << i;
}

TEST_F(SynthInstanceTest, LoadVoiceLimitsRateAndHop) {
  VoiceRegistry empty;
  SynthInstance orphan(&empty, nullptr);
  EXPECT_EQ(orphan.LoadVoice(Setup(1)), -3);
  EXPECT_FALSE(orphan.HasTimeline());

  const struct {
    uint16_t frames;
    double rate;
    float hop;
    float sampleRate;
  } cases[] = {{300, 44100.0, 256.0f, 44100.0f}, {3, 44100.0, 4.0f, 44100.0f}, {256, 96000.0, 256.0f, 44100.0f}};
  for (const auto& c : cases) {
    SynthInstance instance(registry_, nullptr);
    ASSERT_EQ(instance.LoadVoice(Setup(1, c.frames, c.rate)), 0);
    EXPECT_EQ(instance.GetHop(), c.hop);
    EXPECT_EQ(instance.GetSampleRate(), c.sampleRate);
    EXPECT_EQ(instance.GetParameters().GetScalar(VoiceParameterSet::kFrameSize), c.hop);
  }
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(2)), 0);
  EXPECT_TRUE(instance.IsRealtime());
  VoiceParameterSet& set = instance.GetParameters();
  EXPECT_EQ(set.timeMode, VoiceParameterSet::kPerDuration);
  EXPECT_EQ(set.GetScalar(VoiceParameterSet::kWindowSize), 8.0f);
  EXPECT_EQ(set.GetScalar(VoiceParameterSet::kWindowType), 10.0f);
  EXPECT_EQ(set.Curve(0).GetValue(0.5), 2.0f);
  EXPECT_EQ(instance.GetCommonSinger(), registry_->GetCommonSinger());
}

TEST_F(SynthInstanceTest, ControlOperations) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(2)), 0);
  EXPECT_EQ(instance.SetTuning(400.0f), 0);
  EXPECT_EQ(instance.GetSetup().tuning, 415.3f);

  float table[SynthInstance::kPhaseTableLength];
  for (int i = 0; i < SynthInstance::kPhaseTableLength; ++i) table[i] = 0.01f * i;
  instance.SetAudibleStart(-4000, table);
  EXPECT_FALSE(instance.GetStartGate());
  EXPECT_EQ(instance.GetAudibleStartFrame(), 0);
  instance.SetAudibleStart(0, table);
  EXPECT_TRUE(instance.GetStartGate());
  EXPECT_EQ(instance.GetAudibleStartFrame(), 3087);
  EXPECT_TRUE(instance.IsBeforeAudibleStart(3085));
  EXPECT_FALSE(instance.IsBeforeAudibleStart(3086));
  table[5] = 0.9f;  // the instance keeps its own copy
  EXPECT_FLOAT_EQ(instance.GetPhaseTable()[5], 0.05f);
  instance.SetAudibleStart(0, nullptr);
  EXPECT_EQ(instance.GetPhaseTable(), nullptr);

  // The read-detail level is one of the three records.
  EXPECT_EQ(instance.SetScoreRecord(PlayParameters{{0, 0, 7}}, 4), 0);
  EXPECT_EQ(instance.GetReadDetailLevel(), 2);
  instance.SetScoreRecord(PlayParameters{{0, 0, -3}}, 4);
  EXPECT_EQ(instance.GetReadDetailLevel(), 0);
  instance.SetScoreRecord(PlayParameters{{0, 0, 1}}, 3);  // without flag 4 the level stays
  EXPECT_EQ(instance.GetReadDetailLevel(), 0);

  // Controllers reach a real-time timeline only.
  EXPECT_EQ(instance.SetController(3, 127), 0);
  EXPECT_FLOAT_EQ(instance.GetTimeline()->CurveDefaultValue(16), 1.0f);
  EXPECT_EQ(instance.SetController(4, 1), -1);
  SynthInstance sequenced(registry_, nullptr);
  ASSERT_EQ(sequenced.LoadVoice(Setup(1)), 0);
  const float before = sequenced.GetTimeline()->CurveDefaultValue(16);
  EXPECT_EQ(sequenced.SetController(3, 0), 0);
  EXPECT_EQ(sequenced.GetTimeline()->CurveDefaultValue(16), before);
  EXPECT_EQ(sequenced.SetController(4, 1), 0);

  // Curve segments: a negative capacity is refused, null arrays and empty lengths too.
  EXPECT_EQ(instance.ResetCurveSegments(-1, 0), -1);
  EXPECT_EQ(instance.ResetCurveSegments(4, 10), 0);
  const float values[3] = {1, 2, 3};
  EXPECT_EQ(instance.AddCurveSegment(CurveSegmentInput{0, 3, 0, 3, 3, values, values, 0}), 0);
  EXPECT_EQ(instance.AddCurveSegment(CurveSegmentInput{0, 3, 0, 3, 3, nullptr, values, 0}), -1);
  EXPECT_EQ(instance.AddCurveSegment(CurveSegmentInput{0, 3, 0, 3, 0, values, values, 0}), -1);
  EXPECT_EQ(instance.GetSetup().segments.size(), 1u);
}

TEST_F(SynthInstanceTest, SelectVoiceTakesTheCataloguedSettings) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  instance.SelectVoice(5, 5);  // unknown: nothing
  EXPECT_EQ(instance.CurrentBank(), -1);
  instance.SelectVoice(0, 0);
  EXPECT_EQ(instance.CurrentBank(), 0);
  EXPECT_EQ(instance.CurrentProgram(), 0);
  EXPECT_EQ(instance.GetVoiceParameters(0).p1, 10);
  EXPECT_EQ(instance.GetVoiceParameters(0).p2, 64);
  EXPECT_EQ(instance.GetVoiceParameters(0).p3, 20);
  EXPECT_EQ(instance.GetVoiceParameters(0).p5, 30);
  EXPECT_EQ(instance.GetVoiceParameters(1).p1, 1);
  EXPECT_EQ(instance.GetVoiceParameters(1).p7, 6);
  instance.CacheVowelGroup(0, 0);
  ASSERT_NE(instance.GetVowelGroup(), nullptr);
  EXPECT_EQ(instance.GetVowelGroup()->MemberCount(), 5);
}

TEST_F(SynthInstanceTest, RenderBeforeStartIsSilent) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  OutputBlock block;
  for (int16_t& s : block.samples) s = 7;
  EXPECT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  EXPECT_EQ(block.byteCount, 512);
  EXPECT_EQ(block.channelCount, 1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(block.samples[i], 0);
  EXPECT_EQ(instance.GetFrameCounter(), 0);
  EXPECT_EQ(instance.RenderBlock(kNoEvents, nullptr, nullptr), -1);
}

TEST_F(SynthInstanceTest, APlacedNoteStepsThroughTheLoop) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  ASSERT_NE(instance.GetMainProcessor(), nullptr);
  NoteEvent* event = PlaceNote(instance, 40);
  ASSERT_NE(event->candidate.part, nullptr);
  const float dynamics = instance.GetTimeline()->CurveValueAt(2, 0);

  OutputBlock block;
  float previousPhase = -1.0f;
  int loudest = 0;
  for (int n = 0; n < 40; ++n) {
    FrameInfo info{};
    ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, &info), 0);
    SCOPED_TRACE(n);
    EXPECT_EQ(block.byteCount, 512);
    EXPECT_EQ(info.notePitch, 0.0f);
    EXPECT_EQ(info.rawPitch, 0.0f);
    EXPECT_EQ(info.framesSinceNoteStart, n);
    EXPECT_EQ(info.framesToNoteEnd, 40 - n);
    EXPECT_EQ(info.noteLength, 17);  // a stationary unit reports its reference length
    EXPECT_EQ(info.tailLength, 0);
    EXPECT_STREQ(info.firstPhoneme, "a");
    EXPECT_EQ(info.secondPhoneme, nullptr);
    EXPECT_FLOAT_EQ(info.outputDynamics, std::clamp(dynamics, 0.0f, 1.0f));
    // Frame n plays unit frame n - 1 (position mode with offset 0 reads frame - start - 1 + 1).
    const CSMSFrame& frame = instance.GetOutputFrame();
    ASSERT_NE(frame.mask & FrameBits::kPitch, 0u);
    EXPECT_NEAR(FramePitchInCents(frame), 0.0f, 50.0f);
    // Voiced frames: the phase advances by frame period x f0 each frame.
    ASSERT_GE(info.periodPhase, 0.0f);
    ASSERT_LT(info.periodPhase, 1.0f);
    if (n == 0) {
      EXPECT_EQ(info.periodPhase, 0.0f);
    } else {
      const double step = 256.0 / 44100.0 * FramePitchInHz(frame);
      double expected = previousPhase + step;
      expected -= std::floor(expected);
      EXPECT_NEAR(info.periodPhase, expected, 0.02);
    }
    previousPhase = info.periodPhase;
    for (int i = 0; i < 256; ++i) loudest = std::max(loudest, std::abs(static_cast<int>(block.samples[i])));
  }
  // The note is sung.
  EXPECT_GT(loudest, 0);
  EXPECT_EQ(instance.GetFrameCounter(), 40);
  EXPECT_NEAR(instance.GetStreamTime(), 40 * 256.0 / 44100.0, 1e-9);

  // Stepping without audio moves the same time axis and reports the same pitches.
  SynthInstance stepper(registry_, nullptr);
  ASSERT_EQ(stepper.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(stepper.Start(), 0);
  PlaceNote(stepper, 40);
  for (int n = 0; n < 10; ++n) {
    FrameInfo info{};
    info.framesSinceNoteStart = 1234;
    ASSERT_EQ(stepper.StepWithoutAudio(kNoEvents, &info), 0);
    EXPECT_EQ(info.notePitch, 0.0f);
    EXPECT_EQ(info.rawPitch, 0.0f);
    EXPECT_EQ(info.targetPitch, 0.0f);
    EXPECT_EQ(info.transposedPitch, 0.0f);
    EXPECT_EQ(info.framesSinceNoteStart, 1234);  // not written by a step
  }
  EXPECT_EQ(stepper.GetFrameCounter(), 10);

  // Stop, then start again: everything is built anew and time starts at frame 0.
  EXPECT_EQ(instance.Stop(), 0);
  EXPECT_EQ(instance.GetMainProcessor(), nullptr);
  ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  EXPECT_EQ(instance.GetFrameCounter(), 40);
  EXPECT_EQ(instance.Start(), 0);
  EXPECT_EQ(instance.GetFrameCounter(), 0);
  EXPECT_NE(instance.GetMainProcessor(), nullptr);
}

TEST_F(SynthInstanceTest, FramePitchFloorAndEmptyTimeline) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  // No planned frame: a silent frame, and time goes on.
  OutputBlock block;
  FrameInfo info{};
  ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, &info), 0);
  EXPECT_EQ(block.byteCount, 512);
  EXPECT_EQ(instance.GetFrameCounter(), 1);

  SynthInstance other(registry_, nullptr);
  ASSERT_EQ(other.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(other.Start(), 0);
  PlaceNote(other, 4);
  other.GetTimeline()->FrameParamsAt(0)->pitch = -7000.0f;
  ASSERT_EQ(other.RenderBlock(kNoEvents, &block, &info), 0);
  EXPECT_EQ(info.rawPitch, -7000.0f);
  // The output pitch (field 4) is the frame pitch raised to -6900 plus the pitch offset curve.
  EXPECT_EQ(other.GetTimeline()->FrameParamsAt(0)->tracePitch,
            -6900.0f + other.GetTimeline()->CurveValueAt(9, 0));
}

TEST_F(SynthInstanceTest, LookAheadSeesMultiphoneNotes) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  TrackTimeline& timeline = *instance.GetTimeline();
  // Silence up to frame 34, then a note whose multiphone part starts there.
  NoteEvent& rest = *timeline.PushNoteEvent(34);
  rest.leftPhoneme = -1;
  rest.rightPhoneme = -1;
  NoteEvent& sung = *timeline.PushNoteEvent(40);
  sung.leftPhoneme = 1;
  sung.rightPhoneme = -1;
  NoteRecord& note = *timeline.PushNoteRecord(34, 74, 34, 40, 0);
  for (int f = 34; f < 74; ++f) timeline.FrameSlotAt(f)->note = &note;
  EXPECT_FALSE(instance.NoteStartsAhead(0));  // no multiphone kind
  note.multiphoneKind = 2;
  EXPECT_TRUE(instance.NoteStartsAhead(0));  // 0.2 s = 34 frames ahead
  EXPECT_FALSE(instance.NoteStartsAhead(1));
  EXPECT_TRUE(instance.LookAheadAt(0));

  const NoteRecord* found = nullptr;
  EXPECT_TRUE(instance.FindFirstNoteWithin(10, 100, &found));
  EXPECT_EQ(found, &note);
  EXPECT_FALSE(instance.FindFirstNoteWithin(34, 100, &found));  // it must start after a
  // While the start gate is set, a note found before the audible start starts no multiphone work.
  instance.SetAudibleStart(0, nullptr);  // audible from frame 3087
  EXPECT_FALSE(instance.LookAheadAt(0));
}

TEST_F(SynthInstanceTest, OutputDynamicsAndThePhaseTableBeforeTheAudibleStart) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  float table[SynthInstance::kPhaseTableLength];
  for (int i = 0; i < SynthInstance::kPhaseTableLength; ++i) table[i] = i == 3 ? 1.5f : 0.02f * i;
  instance.SetAudibleStart(0, table);  // audible from frame 3087
  ASSERT_EQ(instance.Start(), 0);
  PlaceNote(instance, 3100);
  TrackTimeline& timeline = *instance.GetTimeline();
  timeline.CurveAddPoint(2, 0, 0.5f);
  timeline.FrameParamsAt(0)->dynamics = 0.3f;

  OutputBlock block;
  std::vector<float> phases;
  for (int n = 0; n < 3090; ++n) {
    FrameInfo info{};
    ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, &info), 0);
    // Curve 2 at 0.5 and field 2 at 0.3: 0.5 + (0.3 - 0.1825 + 0.75) x 1.0 x (-0.2).
    if (n == 0) {
      EXPECT_NEAR(info.outputDynamics, 0.3265f, 1e-6f);
    }
    phases.push_back(info.periodPhase);
  }
  EXPECT_FALSE(instance.GetStartGate());
  // Frames 3053 .. 3086 take their phase from the table (a value outside 0..1 is passed over).
  for (int n = 3053; n <= 3086; ++n) {
    const float v = table[n - 3087 + 34];
    if (v >= 0.0f && v <= 1.0f) {
      EXPECT_EQ(phases[static_cast<size_t>(n)], v) << n;
    } else {
      EXPECT_NE(phases[static_cast<size_t>(n)], v) << n;
    }
  }
}

TEST(SynthInstanceHelpers, EnvelopeLevelAndRatioValue) {
  CSMSFrame frame;
  EXPECT_EQ(EnvelopeLevel(frame), 0.0f);
  ASSERT_EQ(frame.AllocateEnvelope(5, FrameBits::kEnvelopeArrays, 1), 0);
  frame.envelopeCount = 5;
  // Bins 0 and 4 are left out: sqrt(3^2 + 4^2 + 12^2) / 4 = 13 / 4.
  const float re[5] = {100, 3, 0, 0, 100};
  const float im[5] = {100, 4, 12, 0, 100};
  for (int i = 0; i < 5; ++i) {
    frame.envelopeMagnitudes[i] = re[i];
    frame.envelopePhases[i] = im[i];
  }
  EXPECT_FLOAT_EQ(EnvelopeLevel(frame), 3.25f);
  frame.envelopeCount = 2;  // no inner bins
  EXPECT_EQ(EnvelopeLevel(frame), 0.0f);

  SynthInstance instance(nullptr, nullptr);
  instance.SetRatioValue(0);
  EXPECT_EQ(instance.GetRatioValue(), 0.5f);
  instance.SetRatioValue(128);
  EXPECT_EQ(instance.GetRatioValue(), 1.0f);
  instance.SetRatioValue(255);
  EXPECT_FLOAT_EQ(instance.GetRatioValue(), 255.0f / 256.0f + 0.5f);
}

TEST(SynthInstanceHelpers, SoftReductionAndGainShape) {
  const struct {
    float amount, v, w;
    SoftReducedPair expected;
  } cases[] = {{0.0f, 800.0f, 3.0f, {800.0f, 3.0f}},   {-0.5f, 100.0f, 3.0f, {125.0f, 0.0f}},
               {0.5f, 600.0f, 3.0f, {450.0f, 0.0f}},   {0.5f, 350.0f, 3.0f, {306.25f, 3.0f}},
               {0.5f, 150.0f, 3.0f, {150.0f, 3.0f}}};
  for (const auto& c : cases) {
    const SoftReducedPair r = SoftReduceValue(c.amount, {c.v, c.w});
    EXPECT_FLOAT_EQ(r.v, c.expected.v) << c.amount << " " << c.v;
    EXPECT_FLOAT_EQ(r.w, c.expected.w) << c.amount << " " << c.v;
  }
  EXPECT_FLOAT_EQ(CurveGainShape(1.0f), 0.85f);
  EXPECT_FLOAT_EQ(CurveGainShape(0.5f), 1.0f);
  EXPECT_FLOAT_EQ(CurveGainShape(0.0f), 4.0f);
  EXPECT_NEAR(CurveGainShape(0.5000001f), 0.85f * 1.1764705f, 1e-4f);
}

TEST_F(SynthInstanceTest, VoiceParameterValuesFollowTheVoiceAndTheBlendVoice) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  instance.SelectVoice(0, 0);  // bre 10, bri 64, cle 20, gen 30; blend voice bre 1
  TrackTimeline& timeline = *instance.GetTimeline();
  timeline.CurveAddPoint(13, 0, 0.25f);
  timeline.CurveAddPoint(18, 0, 0.5f);
  EXPECT_FLOAT_EQ(instance.VoiceParameterValue(13, 0), 0.25f + 10.0f / 128.0f);
  EXPECT_FLOAT_EQ(instance.VoiceParameterValue(14, 0), std::clamp(timeline.CurveValueAt(14, 0) + 0.5f, 0.0f, 1.0f));
  EXPECT_EQ(instance.VoiceParameterValue(16, 0), 0.0f);
  instance.SetBlendVoiceProgram(1);
  EXPECT_FLOAT_EQ(instance.VoiceParameterValue(13, 0), 0.5f * (0.25f + 10.0f / 128.0f) + 0.5f * (0.25f + 1.0f / 128.0f));
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

TEST_F(SynthInstanceTest, AJoinAheadIsPreparedOnceWithinTheEventDelay) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  PlaceNote(instance, 100);
  NoteEvent* next = PlaceNote(instance, 40, 100);
  ASSERT_EQ(next->startFrame, 100);
  // 290 ms of event delay: 290 x 44.1 / 256 = 49.96, so joins 50 frames ahead are prepared.
  instance.GetSequencer().delay = 290;
  ASSERT_EQ(instance.GetSequencer().DelayFrames(), 50);

  OutputBlock block;
  for (int n = 0; n < 50; ++n) {
    ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
    ASSERT_EQ(next->transition.prepared, 0) << "frame " << n;
  }
  ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);  // frame 50: 50 + 50 reaches the start
  const UnitTransition& join = next->transition;
  ASSERT_EQ(join.prepared, 1);
  EXPECT_EQ(join.sampleRate, 44100.0f);
  EXPECT_EQ(join.nyquist, 22050.0f);
  EXPECT_EQ(join.joinPhoneme, next->leftPhoneme);
  EXPECT_EQ(join.previousPhoneme, next->leftPhoneme);
  EXPECT_EQ(join.previousStationary, 1);
  EXPECT_EQ(join.newStationary, 1);
  EXPECT_EQ(join.previousNoteLength, 100);
  EXPECT_EQ(join.newNoteLength, 40);
  EXPECT_EQ(join.previousTailLength, 100);  // a stationary unit has no lead
  EXPECT_EQ(join.newLeadLength, 0);
  ASSERT_NE(join.phaseMemory, nullptr);
  for (int i = 0; i < UnitTransition::kPhaseMemoryLength; ++i) ASSERT_EQ(join.phaseMemory[i], 100.0f);
  // The two join frames hold the unit frames on either side of the boundary.
  ASSERT_NE(join.joinFrameA, nullptr);
  ASSERT_NE(join.joinFrameB, nullptr);
  EXPECT_NE(join.joinFrameA->mask & FrameBits::kPitch, 0u);
  EXPECT_NE(join.joinFrameB->mask & FrameBits::kPitch, 0u);
  EXPECT_NEAR(FramePitchInCents(*join.joinFrameB), 0.0f, 50.0f);
  EXPECT_GE(join.previousLevel, 0.0f);

  // Prepared once: what the preparation wrote is not written again on later frames.
  next->transition.previousNoteLength = -5;
  for (int n = 51; n < 110; ++n) ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  EXPECT_EQ(next->transition.previousNoteLength, -5);

  // A join not flagged for shaping is never prepared.
  SynthInstance other(registry_, nullptr);
  ASSERT_EQ(other.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(other.Start(), 0);
  PlaceNote(other, 10);
  NoteEvent* unflagged = PlaceNote(other, 10, 10);
  unflagged->transitionReset = 0;
  other.GetSequencer().delay = 290;
  for (int n = 0; n < 12; ++n) ASSERT_EQ(other.RenderBlock(kNoEvents, &block, nullptr), 0);
  EXPECT_EQ(unflagged->transition.prepared, 0);
}

TEST_F(SynthInstanceTest, VibratoStartFollowsTheStreamWithoutDepth) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  PlaceNote(instance, 20);
  TrackTimeline& timeline = *instance.GetTimeline();
  timeline.SetCurveDefault(3, 0.0f);
  timeline.SetCurveDefault(4, 5.5f);
  timeline.SetCurveDefault(8, 1.0f);
  OutputBlock block;
  const double period = 256.0 / 44100.0;
  for (int n = 0; n < 5; ++n) {
    ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
    EXPECT_NEAR(instance.GetVibratoStartTime(), n * period, 1e-9);
  }
  // With depth, rate and a vibrato id, on frames whose excitation is in place, the vibrato runs on from
  // where it started (it fades in from there).
  timeline.SetCurveDefault(3, 0.5f);
  ASSERT_NE(instance.GetReader().FirstPairFrame().mask & FrameBits::kEpR, 0u);
  ASSERT_GT(instance.GetReader().FirstPairFrame().epRResonanceCount, 0);
  for (int n = 5; n < 10; ++n) ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  EXPECT_NEAR(instance.GetVibratoStartTime(), 4 * period, 1e-9);
  // Without a vibrato id there is no vibrato.
  timeline.SetCurveDefault(8, 0.0f);
  ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  EXPECT_NEAR(instance.GetVibratoStartTime(), 10 * period, 1e-9);
  // Stepping without audio has no vibrato value yet: its start follows the stream.
  for (int n = 11; n < 13; ++n) ASSERT_EQ(instance.StepWithoutAudio(kNoEvents, nullptr), 0);
  EXPECT_NEAR(instance.GetVibratoStartTime(), 12 * period, 1e-9);
}

TEST_F(SynthInstanceTest, ScoreEventsAreCutToTheListAndPrepareTheirVoice) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  std::vector<PhonemeEntry> entries(641);
  EXPECT_EQ(instance.AddScoreEvents(entries.data(), 641, 0, 0), 0);
  EXPECT_EQ(instance.GetTimeline()->phonemeEntryCount, 640);
  // The named voice is bound and current, with its vowel group, before any frame is rendered.
  EXPECT_EQ(instance.CurrentBank(), 0);
  EXPECT_EQ(instance.CurrentProgram(), 0);
  ASSERT_NE(instance.GetVowelGroup(), nullptr);
  EXPECT_EQ(instance.GetVoiceParameters(0).p1, 10);
  // A voice the registry does not know changes nothing.
  EXPECT_EQ(instance.AddScoreEvents(entries.data(), 1, 5, 9), 0);
  EXPECT_EQ(instance.CurrentBank(), 0);
  EXPECT_EQ(instance.GetTimeline()->phonemeEntryCount, 1);
}

}  // namespace
}  // namespace TKZ5
