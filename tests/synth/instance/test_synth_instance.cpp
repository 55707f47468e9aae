#include "synth/instance/synth_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "api/output_block.h"
#include "platform/random.h"
#include "score/stationary_unit_helpers.h"
#include "score/unit_voice_fixture.h"
#include "sms/frame_layout.h"
#include "support/fake_catalogue.h"
#include "support/phoneme_entry.h"
#include "synth/output/output_frame_processor.h"
#include "synth/units/unit_frame_reader.h"
#include "synth/units/unit_transition.h"
#include "voicedb/articulation_index.h"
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

  // Appends an event of `length` frames playing the articulation unit left -> right (its first pair),
  // frame j at unit position positions(j), at `pitch` cents with dynamics 0.5.
  template <class Positions>
  static NoteEvent* PlaceArticulation(SynthInstance& instance, int length, const char* left, const char* right,
                                      Positions positions, float pitch = 0.0f, int split = -1) {
    TrackTimeline& timeline = *instance.GetTimeline();
    CDBSinger* singer = registry_->FindSingerById(0, 0);
    const UnitRange range = FindArticulationKey(singer->GetArticulationIndex(), left, right);
    EXPECT_EQ(range.empty, 0) << left << " " << right;
    if (range.empty != 0) return nullptr;
    NoteEventIterator it = timeline.PushNoteEvent(length);
    NoteEvent& event = *it;
    event.candidate = range.first->second;
    event.leftPhoneme = singer->GetDictionary()->FindPhoneme(left);
    event.rightPhoneme = singer->GetDictionary()->FindPhoneme(right);
    event.bank = 0;
    event.program = 0;
    event.stationary = 0;
    event.overlap = -1;
    event.splitPoint = split >= 0 ? split : length / 2;
    for (int j = 0; j < length; ++j) {
      const int f = event.startFrame + j;
      FrameParams& p = *timeline.FrameParamsAt(f);
      p.pitch = pitch;
      p.noteTargetPitch = pitch;
      p.dynamics = 0.5f;
      timeline.FrameSlotAt(f)->unitPosition = positions(j);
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
  // The prepared levels are checked against the unit frames by
  // PreparedJoinLevelsAreTheMeanPowerOfTheNearerUnitFramesAfterTheFricativeLowCut.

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

// A lyric for a voice the catalogue lists but the registry does not hold yet: loading the voice set binds
// each bank's programs up to the first one the catalogue lacks, so the variant listed as program 2, past
// the missing program 1, is still unbound. The engine binds it before reading the lyric's frames ahead,
// so it is bound and current, and its own stationary units are held in memory, before any frame is
// rendered. Without the bind nothing would be read ahead and the lyric's voice stay unselected.
TEST_F(SynthInstanceTest, ScoreEventsBindTheirVoiceBeforeReadingItsFramesAhead) {
  tkz::test::UnitVoice voice(tkz::test::VariantVoice(), 2);
  SynthInstance instance(&voice.registry, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  ASSERT_NE(voice.registry.FindSingerById(0, 0), nullptr);
  ASSERT_EQ(voice.registry.FindSingerById(0, 2), nullptr) << "not bound yet";
  const PhonemeEntry entry = tkz::test::MakePhonemeEntry({"k", "a"});
  EXPECT_EQ(instance.AddScoreEvents(&entry, 1, 0, 2), 0);
  EXPECT_EQ(instance.CurrentBank(), 0);
  EXPECT_EQ(instance.CurrentProgram(), 2);
  CDBSinger* variant = voice.registry.FindSingerById(0, 2);
  ASSERT_NE(variant, nullptr) << "the lyric's voice is bound";
  const CDBVoice* units = voice.Voice(0, 2);
  ASSERT_NE(units, nullptr);
  const CDBDataPhU* stationary =
      FindStationaryPhU("normal", "a", units->stationary, variant->GetDictionary(), true, 20);
  ASSERT_NE(stationary, nullptr);
  ASSERT_GT(stationary->GetChildCount(), 0);
  const std::vector<CDBDataPhUPart*>& readAhead = instance.GetSequencer().unitCache;
  for (int i = 0; i < stationary->GetChildCount(); ++i) {
    EXPECT_NE(std::find(readAhead.begin(), readAhead.end(), stationary->PartAt(i)), readAhead.end())
        << "the variant's own stationary part " << i;
  }
}

// ---- unit frames of a fractional position, join levels and the noise cycle ----

// The spectrum a frame carries, for comparing two reads.
std::vector<float> Spectrum(const CSMSFrame& frame) {
  std::vector<float> out;
  for (int32_t i = 0; i < frame.envelopeCount; ++i) {
    out.push_back(frame.envelopeMagnitudes[i]);
    out.push_back(frame.envelopePhases[i]);
  }
  return out;
}

// Unit frame `index` of the event, read as the instance reads it for a join (with its samples).
std::vector<float> UnitFrameSpectrum(SynthInstance& instance, const NoteEvent& event, int32_t index, int32_t scoreFrame) {
  CSMSFrame frame;
  instance.GetReader().FetchUnitFrame(event, index, frame, 0, 1, scoreFrame, 0,
                                      UnitFrameReader::kPitchNeighbour | UnitFrameReader::kBlendVoice);
  return Spectrum(frame);
}

// Mean of re^2 + im^2 over the bins of a spectrum, optionally after the fricative low cut: -50 dB below
// the bin of 500 Hz, then a linear amplitude ramp up to 1 at the bin of 1000 Hz (positions not truncated).
double MeanPower(const std::vector<float>& spectrum, bool lowCut, double halfRate) {
  const size_t n = spectrum.size() / 2;
  if (n == 0) return 0.0;
  const double c = static_cast<double>(n - 1) * 500.0 / halfRate + 0.5;
  const double d = static_cast<double>(n - 1) * 1000.0 / halfRate + 0.5;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double factor = 1.0;
    const double x = static_cast<double>(i);
    if (lowCut && x < c) factor = 0.0031622776;
    if (lowCut && x >= c && x < d) factor = 0.0031622776 + 0.99683774 * (x - c) / (d - c);
    const double re = spectrum[2 * i] * factor;
    const double im = spectrum[2 * i + 1] * factor;
    sum += re * re + im * im;
  }
  return sum / static_cast<double>(n);
}

// s -> a (frames 0..19) joins a -> s (20..39); both units have 20 frames, "s" in frames 0..9 of the
// first and 11..19 of the second. The frame before the join plays unit position 5.75, so its nearer
// unit frame is 6; the join's first frame plays 13.25, nearer 13. The level of each side is the mean
// power of that unit frame's spectrum, after the low cut below 1000 Hz on the side whose first phoneme
// is the unvoiced fricative "s" (the other side's frame is an "s" frame too, but its event starts
// with "a": no cut).
TEST_F(SynthInstanceTest, PreparedJoinLevelsAreTheMeanPowerOfTheNearerUnitFramesAfterTheFricativeLowCut) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  NoteEvent* before = PlaceArticulation(instance, 20, "s", "a", [](int j) { return j == 19 ? 5.75f : static_cast<float>(j); });
  NoteEvent* next = PlaceArticulation(instance, 20, "a", "s", [](int j) { return 13.25f + 0.25f * static_cast<float>(j); });
  ASSERT_NE(before, nullptr);
  ASSERT_NE(next, nullptr);
  instance.GetSequencer().delay = 290;  // 50 frames ahead: prepared at frame 0
  OutputBlock block;
  ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  const UnitTransition& join = next->transition;
  ASSERT_EQ(join.prepared, 1);

  const double halfRate = instance.GetSampleRate() / 2.0;
  const std::vector<float> previousFrame = UnitFrameSpectrum(instance, *before, 6, 19);
  const std::vector<float> newFrame = UnitFrameSpectrum(instance, *next, 13, 20);
  ASSERT_FALSE(previousFrame.empty());
  ASSERT_FALSE(newFrame.empty());
  const double previousLevel = MeanPower(previousFrame, true, halfRate);
  const double newLevel = MeanPower(newFrame, false, halfRate);
  ASSERT_GT(previousLevel, 0.0);
  ASSERT_GT(newLevel, 0.0);
  EXPECT_NEAR(join.previousLevel, previousLevel, 1e-4 * previousLevel);
  EXPECT_NEAR(join.newLevel, newLevel, 1e-4 * newLevel);
  // The cut and the nearer frame matter: without the cut, or from the farther frame, the level differs.
  EXPECT_GT(std::fabs(MeanPower(previousFrame, false, halfRate) - previousLevel), 0.01 * previousLevel);
  EXPECT_GT(std::fabs(MeanPower(UnitFrameSpectrum(instance, *before, 5, 19), true, halfRate) - previousLevel),
            0.01 * previousLevel);
  EXPECT_GT(std::fabs(MeanPower(UnitFrameSpectrum(instance, *next, 14, 20), false, halfRate) - newLevel),
            0.01 * newLevel);
}

// A fractional unit position reads the two unit frames around it, forward from the truncated position
// or, for a mirrored unit, backward from the rounded-up one; a mirrored position past the unit's last
// frame is clamped to it and reads that frame alone. After the blend the nearer frame comes first.
TEST_F(SynthInstanceTest, FractionalAndMirroredUnitPositionsReadTheirTwoFramesInOrder) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  // Frames 5 .. 7 of a -> k (20 frames) lie in the voiced "a", so both frames of a pair are blended.
  NoteEvent* event = PlaceArticulation(instance, 10, "a", "k", [](int) { return 0.0f; });
  ASSERT_NE(event, nullptr);
  const int32_t count = event->candidate.part->frameCount;
  ASSERT_GT(count, 8);
  std::vector<std::vector<float>> frames;
  for (int32_t i = 0; i < count; ++i) frames.push_back(UnitFrameSpectrum(instance, *event, i, 0));
  ASSERT_NE(frames[5], frames[6]);
  ASSERT_NE(frames[6], frames[7]);
  struct Case {
    float position;
    uint8_t mirrored;
    int first;   // -1: no second frame read
    int second;
    float fraction;
  };
  const float last = static_cast<float>(count - 1);
  const Case cases[] = {
      {5.5f, 0, 5, 6, 0.5f},    // forward: frames 5 then 6
      {5.5f, 1, 6, 5, 0.5f},    // mirrored: frames 6 then 5
      {6.75f, 0, 7, 6, 0.25f},  // frames 6, 7 at 0.75: the nearer (7) comes first
      {6.25f, 1, 6, 7, 0.25f},  // mirrored: frames 7, 6 at 0.75: the nearer (6) comes first
      {last + 0.6f, 1, count - 1, -1, 0.0f},  // clamped to the last frame, read alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position << (c.mirrored ? " mirrored" : ""));
    event->reversed = c.mirrored;
    FrameSlot& slot = *instance.GetTimeline()->FrameSlotAt(0);
    slot.unitPosition = c.position;
    CSMSFrame output;
    ASSERT_EQ(instance.FetchSlotFrames(0, output, slot, 1, 0), 0);
    const UnitFrameReader& reader = instance.GetReader();
    EXPECT_FLOAT_EQ(reader.pairFraction, c.fraction);
    EXPECT_EQ(Spectrum(reader.FirstPairFrame()), frames[static_cast<size_t>(c.first)]);
    if (c.second >= 0) {
      EXPECT_EQ(Spectrum(const_cast<UnitFrameReader&>(reader).SecondPairFrame()), frames[static_cast<size_t>(c.second)]);
    }
  }
}

// Sequenced mode with the audible start at 3087: frames 0..3084 are silent, frame 3085 sounds.
TEST_F(SynthInstanceTest, TheMutedPreRollEndsTwoFramesBeforeTheAudibleStart) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  instance.SetAudibleStart(0, nullptr);
  ASSERT_EQ(instance.GetAudibleStartFrame(), 3087);
  ASSERT_EQ(instance.Start(), 0);
  PlaceNote(instance, 3200);
  OutputBlock block;
  int firstSounding = -1;
  for (int n = 0; n < 3100; ++n) {
    ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
    int loudest = 0;
    for (int i = 0; i < 256; ++i) loudest = std::max(loudest, std::abs(static_cast<int>(block.samples[i])));
    if (n <= 3084) {
      ASSERT_EQ(loudest, 0) << "frame " << n;
    } else if (loudest > 0 && firstSounding < 0) {
      firstSounding = n;
    }
  }
  EXPECT_EQ(firstSounding, 3085);
}

// A fricative held far beyond its recording is sung as noise shaped by its spectrum, read from the
// noise table at a place that cycles with time over 132,301 samples: a frame 132,301 frames later
// (132,301 x 256 samples, a whole number of cycles) reads the same noise; the next frame reads other
// noise.
TEST_F(SynthInstanceTest, StretchedFricativeNoiseRepeatsAfter132301SamplesOfTime) {
  SynthInstance instance(registry_, nullptr);
  ASSERT_EQ(instance.LoadVoice(Setup(1)), 0);
  ASSERT_EQ(instance.Start(), 0);
  // One long event sings "s" (the first region, frames 0..9, planned for 50 frames) on unit position 5
  // at every frame, so every frame reads the same unit frame.
  NoteEvent* event = PlaceArticulation(instance, 132500, "s", "a", [](int) { return 5.0f; }, -FLT_MAX, 50);
  ASSERT_NE(event, nullptr);
  OutputBlock block;
  auto stepTo = [&](int frame) {
    while (instance.GetFrameCounter() < frame) ASSERT_EQ(instance.StepWithoutAudio(kNoEvents, nullptr), 0);
  };
  auto renderAt = [&](int frame) {
    stepTo(frame);
    FrameInfo info{};
    EXPECT_EQ(instance.RenderBlock(kNoEvents, &block, &info), 0);
    EXPECT_EQ(info.periodPhase, -1.0f) << "an unvoiced frame";
    return Spectrum(instance.GetOutputFrame());
  };
  const int first = 100;
  const std::vector<float> a = renderAt(first);
  const std::vector<float> b = renderAt(first + 1);
  const std::vector<float> cycled = renderAt(first + 132301);
  const std::vector<float> after = renderAt(first + 132302);
  ASSERT_FALSE(a.empty());
  // Every frame reads the same unit frame: only the noise differs.
  EXPECT_NE(a, b) << "the noise moves on with time";
  EXPECT_EQ(cycled, a);
  EXPECT_EQ(after, b);
}


}  // namespace
}  // namespace TKZ5
