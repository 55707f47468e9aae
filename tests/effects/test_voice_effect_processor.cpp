/*
 * Tests how CVoiceEffectProcessor is built: which buffer groups it allocates under the four
 * synthesis switches, the state it derives from its parameters, its own random sequence, its chord
 * and mode tables, and how it finds, reads, rejects and shares effect template files. The helpers
 * make a fresh temporary folder pair per test, write envelope and frame chunks or SMS collections
 * into it, and cut files short to make bad input. Template loading goes through the
 * EffectTemplateCache singleton. Tests that count reads clear it first and last, so reads from
 * other tests neither add to nor hide from their counts.
 */
#include "effects/voice_effect_processor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effect_template_writer.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "effects/effect_template_cache.h"
#include "platform/random.h"

namespace {

namespace fs = std::filesystem;
using NPW::CEnvelope;
using NPW::CSMSFrame;
namespace T = effect_templates;

// A template folder pair in a fresh temporary directory, removed afterwards.
class TemplateFolder {
 public:
  TemplateFolder() {
    // The name joins the process id with a per-process counter, so folders from two tests in one
    // process, or from test processes running side by side, never share a path.
    root_ = fs::temp_directory_path() / ("tkz_effect_templates_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(counter_++));
    fs::create_directories(root_ / "second");
    // The "choir" subdirectory exists so template names that sit under choir/ can be written
    // without creating it first.
    fs::create_directories(root_ / "choir");
  }
  // remove_all also deletes the ".whole" copies and any other extra files a test leaves behind.
  ~TemplateFolder() { fs::remove_all(root_); }
  // The second folder is root/second, so writing to Path("second/" + name) puts a template where
  // the processor looks in its second folder.
  EffectTemplateFolders Folders() const { return {root_.string(), (root_ / "second").string()}; }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }

 private:
  // Not atomic; this is sound only because every TemplateFolder is built on the main test thread,
  // including in the threaded test.
  static inline int counter_ = 0;
  fs::path root_;
};

using effect_template_writer::WriteChunk;

// Shrinking a file to keep bytes drops its tail, which gives truncated templates at chosen cut
// points.
void Truncate(const std::string& path, uintmax_t keep) { fs::resize_file(path, keep); }

void HarmonicEnvelope(CEnvelope& e) {
  // Two points give a line from -10 at position 0 to -60 at position 1; the loading test reads -10
  // back at position 0.
  e.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, -20.0f, 2, 0, 0);
  e.SetValue(0.0, -10.0f);
  e.SetValue(1.0, -60.0f);
}

// Writes a collection with one generic element, one track and the given number of regions, each
// 0.1 long; true only when Save returns 0.
bool WriteCollection(const std::string& path, int regions) {
  NPW::CSMSCollection collection;
  NPW::CSMSGeneric* element = collection.InsertGeneric(-1);
  element->mode = 1;
  NPW::CSMSGenericTrack* track = element->NewTrack();
  for (int r = 0; r < regions; ++r) {
    auto* region = new NPW::CSMSRegion();
    region->duration = 0.1;
    track->AddRegion(region);
  }
  return collection.Save(path.c_str(), 0, nullptr, NPW::FullComponentMask) == 0;
}

// The four values go, in field order, to the SPP, stereo, choir and choir-template synthesis
// parameters; the tests use only 0 and 1.
struct Switches {
  float spp, stereo, choir, choirTemplate;
};

void SetSwitches(VoiceEffectParameters& p, Switches s) {
  // Each switch is set at position 0.0.
  p.SetValue(VoiceEffectParameters::kSPPSynthesis, s.spp, 0.0);
  p.SetValue(VoiceEffectParameters::kStereoSynthesis, s.stereo, 0.0);
  p.SetValue(VoiceEffectParameters::kChoirSynthesis, s.choir, 0.0);
  p.SetValue(VoiceEffectParameters::kChoirTemplateSynthesis, s.choirTemplate, 0.0);
}

// With both template folders missing, every switch combination must still construct, allocating
// exactly the groups in the table.
TEST(VoiceEffectProcessor, GroupsBuiltUnderTheirSwitchesOnly) {
  const EffectTemplateFolders missing{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};
  struct Case {
    Switches switches;
    uint32_t groups;
  };
  using P = CVoiceEffectProcessor;
  // The {0,1,1,1} case shows that the stereo switch without SPP builds no stereo group, while both
  // choir groups are built without SPP.
  for (Case c : {Case{{0, 0, 0, 0}, 0u}, Case{{0, 1, 1, 1}, P::kChoirTemplateGroup | P::kChoirBuffersGroup},
                 Case{{1, 0, 0, 0}, P::kSppGroup}, Case{{1, 1, 0, 0}, P::kSppGroup | P::kStereoGroup},
                 Case{{1, 1, 1, 1}, P::kSppGroup | P::kStereoGroup | P::kChoirBuffersGroup | P::kChoirTemplateGroup}}) {
    VoiceEffectParameters params;
    SetSwitches(params, c.switches);
    P processor(&params, missing);
    // Printing the switches tells you which case failed.
    EXPECT_EQ(processor.builtGroups, c.groups) << c.switches.spp << c.switches.stereo << c.switches.choir;
    // The SPP group decides the sizes of the mode maps, spectrum, cubic work data, harmonic
    // indexes and the SPP frame; the stereo group decides the choir voices and the envelope ring.
    const bool spp = (c.groups & P::kSppGroup) != 0;
    EXPECT_EQ(processor.modeMaps.size(), spp ? 12u : 0u);
    EXPECT_EQ(processor.spectrumRe.size(), spp ? 8194u : 0u);
    EXPECT_EQ(processor.cubicWorkData[2].size(), spp ? 800u : 0u);
    EXPECT_EQ(processor.harmonicIndexes.size(), spp ? 700u : 0u);
    EXPECT_EQ(processor.sppFrame != nullptr, spp);
    EXPECT_EQ(processor.choirVoices.size(), (c.groups & P::kStereoGroup) ? 6u : 0u);
    EXPECT_EQ(processor.envelopeRing.size(), (c.groups & P::kStereoGroup) ? 25u : 0u);
    EXPECT_EQ(processor.choirOutputSamples.empty(), (c.groups & P::kChoirBuffersGroup) == 0);
    // Delayed spectra exist only with SPP and double from 24 to 48 when the choir switch is on,
    // even though the choir switch builds no group of its own here.
    EXPECT_EQ(processor.delayedSpectra.size(), spp ? (c.switches.choir != 0 ? 48u : 24u) : 0u);
    // Missing folders: every template absent, construction fine.
    EXPECT_EQ(processor.growlRegion, nullptr);
    EXPECT_EQ(processor.voiceRegion, nullptr);
    EXPECT_EQ(processor.choirRegionA, nullptr);
    EXPECT_EQ(processor.hoarsenessTrack, nullptr);
    EXPECT_FALSE(processor.whisperLoaded);
    EXPECT_EQ(processor.growlTemplate, nullptr);
  }
}

TEST(VoiceEffectProcessor, CommonStateFromTheParameters) {
  VoiceEffectParameters params;
  // 7 has bits 0, 1 and 2 set; clearing bits 0 and 2 leaves 2, which the first check expects.
  params.SetValue(VoiceEffectParameters::kSynthesisOutput, 7.0f, 0.0);
  SetSwitches(params, {0, 0, 0, 0});
  // Empty folders, so no template is found and only the common state is tested.
  CVoiceEffectProcessor processor(&params, EffectTemplateFolders{});
  const int32_t h = processor.FrameSize();
  const int32_t n = processor.FftSize();
  EXPECT_EQ(processor.outputFlags, 2);  // bits 0 and 2 cleared
  EXPECT_EQ(processor.sampleRate, 44100);
  EXPECT_EQ(processor.hopSize, h);
  EXPECT_EQ(processor.transformer.hopSize, h);
  EXPECT_EQ(processor.transformer.params, &params);
  EXPECT_FLOAT_EQ(processor.transformer.nyquist, 22050.0f);
  EXPECT_DOUBLE_EQ(processor.framePeriod, static_cast<double>(h) / 44100.0);
  EXPECT_EQ(processor.synthBuffer.size(), static_cast<size_t>(n) + 2);  // a spectrum of n + 2 values first
  EXPECT_EQ(processor.overlapBuffer.size(), static_cast<size_t>(2 * h));
  EXPECT_EQ(processor.outputSamples.size(), static_cast<size_t>(n / 2));
  // 44100 / 60 is 735, so the line holds 735 + 2 × hop samples, truncated to an int.
  EXPECT_EQ(processor.residualLine.size(), static_cast<size_t>(static_cast<int32_t>(44100 / 60.0 + 2 * h)));
  EXPECT_EQ(processor.maxPeaks, 700);
  // A morph through the processor's transformer converts envelopes at the processor's hop, not at half
  // the window factor (1 by default).
  params.SetValue(VoiceEffectParameters::kHybridize, 1.0f, 0.0);
  params.SetValue(28, 1.0f, VoiceEffectParameters::kWholeCurvePosition);
  CSMSFrame a;
  CSMSFrame b;
  // Morphing two empty frames is enough to make the transformer record how many envelope points it
  // used.
  processor.transformer.Apply(&a, 22050.0f, &b, nullptr);
  EXPECT_EQ(processor.transformer.morph.envelopePointCount, h);
  // Extra voices carry their own index and start at -1.0, the same not-yet-started value the phase
  // states use.
  EXPECT_EQ(processor.extraVoices[3].index, 3);
  EXPECT_EQ(processor.extraVoices[3].start, -1.0);
  for (const NPW::CSMSRegion* region : processor.morphRegions) EXPECT_EQ(region, nullptr);
  for (const VoicePhaseState& s : processor.voicePhaseStates) {
    EXPECT_EQ(s.context, nullptr);
    EXPECT_EQ(s.periodStart, -1.0);
  }
  // The pulse window is the 2049-point Blackman-Harris window (scaled to sum 2): largest at its centre,
  // symmetric, near 0 at its ends.
  double sum = 0.0;
  for (float w : processor.pulseWindow) sum += w;
  EXPECT_NEAR(sum, 2.0, 1e-3);
  // Index 100 and index 1948 lie at the same distance from the centre, index 1024.
  EXPECT_FLOAT_EQ(processor.pulseWindow[100], processor.pulseWindow[2048 - 100]);
  EXPECT_LT(processor.pulseWindow[0], processor.pulseWindow[1024] * 1e-4f);
}

// The 80 phase deviations are the first 80 values of the processor's own generator (seed 1); the
// thread's generator is not drawn from.
TEST(VoiceEffectProcessor, PhaseDeviationTakesExactlyEightyDraws) {
  // Depth 0 checks that every deviation collapses to zero; depth 0.5 checks the scaling.
  for (float depth : {0.0f, 0.5f}) {
    VoiceEffectParameters params;
    SetSwitches(params, {0, 0, 0, 0});
    params.SetValue(77, depth, VoiceEffectParameters::kWholeCurvePosition);
    tkz::platform::RandomSequence sequence(1);
    std::vector<int> draws;
    // 81 reference draws: 80 for the curve, and draw 80 for the next value the processor's
    // generator must give after construction.
    for (int i = 0; i < 81; ++i) draws.push_back(sequence.Next());
    // Seeding the thread generator with 7 and reading what a fresh sequence seeded 7 yields first
    // shows that construction took nothing from the thread's generator.
    tkz::platform::SeedRandom(7);
    const int threadNext = [] {
      tkz::platform::RandomSequence seven(7);
      return seven.Next();
    }();
    CVoiceEffectProcessor processor(&params, EffectTemplateFolders{});
    EXPECT_EQ(tkz::platform::NextRandom(), threadNext);
    EXPECT_EQ(processor.Random().Next(), draws[80]);
    const CEnvelope& curve = processor.phaseDeviation;
    ASSERT_EQ(curve.GetPointCount(), 81);
    for (int i = 0; i < 80; ++i) {
      EXPECT_NEAR(curve.PointAt(i).position, i / 80.0, 1e-12);
      // Point i sits at i / 80; a draw of 0 maps to -depth and 32767 to +depth.
      EXPECT_NEAR(curve.PointAt(i).value, (draws[i] - 16383.5) / 16383.5 * depth, 1e-5) << i;
    }
    // Only the value of the final, 81st point is checked: it is fixed at 0.
    EXPECT_EQ(curve.PointAt(80).value, 0.0f);
  }
}

// Only the SPP switch is on, so the mode maps are built; chord entries are checked at a few
// places.
TEST(VoiceEffectProcessor, ChordsAndModeMaps) {
  VoiceEffectParameters params;
  SetSwitches(params, {1, 0, 0, 0});
  CVoiceEffectProcessor processor(&params, EffectTemplateFolders{});
  const ChordTable& chords = processor.chords;
  EXPECT_EQ(chords.noteCounts[0], 3);
  EXPECT_EQ(chords.intervals[2][3], 11);
  EXPECT_EQ(chords.noteCounts[10], 3);  // three known intervals: three notes
  EXPECT_EQ(chords.intervals[10][2], 9);
  EXPECT_EQ(chords.noteCounts[12], 5);
  EXPECT_EQ(chords.intervals[13][4], 10);
  // ClampType holds chord types to the range 0 to 13: -1 becomes 0, and 14 or 20 become 13.
  for (auto [type, clamped] : std::vector<std::pair<int, int>>{{-1, 0}, {13, 13}, {14, 13}, {20, 13}}) {
    EXPECT_EQ(ChordTable::ClampType(type), clamped);
  }
  ASSERT_EQ(processor.modeMaps.size(), 12u);
  EXPECT_FLOAT_EQ(processor.modeMaps[0]->GetValue(0.5), 0.0f);
  EXPECT_FLOAT_EQ(processor.modeMaps[4]->GetValue(1.0 / 6), 3.0f);
  EXPECT_FLOAT_EQ(processor.modeMaps[3]->GetValue(1.0 / 6), 3.0f);  // copies class 4
  EXPECT_FLOAT_EQ(processor.modeMaps[6]->GetValue(11.0 / 12), 6.0f);  // copies class 7
  EXPECT_FLOAT_EQ(processor.modeMaps[5]->GetValue(5.0 / 12), 6.0f);
  EXPECT_FLOAT_EQ(processor.modeMaps[11]->GetValue(7.0 / 12), 10.0f);
  // The identity map returns its input, so 0.33 maps to 0.33.
  EXPECT_FLOAT_EQ(processor.identityMap.GetValue(0.33), 0.33f);
}

// TemplatePath returns an empty string for an absolute name, any ".." component, an empty name or
// an empty folder; a trailing slash on the folder gives no doubled separator.
TEST(VoiceEffectProcessor, TemplatePathsStayInsideTheirFolder) {
  struct Case {
    const char* folder;
    const char* name;
    const char* path;
  };
  for (Case c : {Case{"/t", "growl.sms", "/t/growl.sms"}, Case{"/t/", "choir/E4Amx94L.sms", "/t/choir/E4Amx94L.sms"},
                 Case{"/t", "/etc/passwd", ""}, Case{"/t", "../x.sms", ""}, Case{"/t", "choir/../../x", ""},
                 Case{"/t", "a/..", ""}, Case{"/t", "", ""}, Case{"", "growl.sms", ""},
                 Case{"/t", "..x.sms", "/t/..x.sms"}}) {
    EXPECT_EQ(TemplatePath(c.folder, c.name), c.path) << c.folder << " + " << c.name;
  }
}

// Writes good templates across both folders and two bad ones, then checks that the good ones load
// and the bad ones stay null without stopping construction.
TEST(VoiceEffectProcessor, TemplatesLoadedAndBadOnesLeftAbsent) {
  TemplateFolder dir;
  CEnvelope envelope;
  HarmonicEnvelope(envelope);
  ASSERT_TRUE(WriteChunk(dir.Path(T::kBreathinessEnvelope), envelope));
  ASSERT_TRUE(WriteChunk(dir.Path(T::kChoirEnvelopeA), envelope));
  ASSERT_TRUE(WriteChunk(dir.Path(std::string("second/") + T::kChoirEnvelopeB), envelope));
  CSMSFrame whisper;
  whisper.AllocatePeaks(3, NPW::FrameBits::Peaks);
  for (int i = 0; i < 3; ++i) {
    whisper.peakFrequencies[i] = 100.0f * (i + 1);
    whisper.peakMagnitudes[i] = -10.0f;
    whisper.peakPhases[i] = 0.5f * i;
  }
  ASSERT_TRUE(WriteChunk(dir.Path(T::kWhisperFrame), whisper));
  ASSERT_TRUE(WriteChunk(dir.Path(T::kPhaseAlignment), whisper));
  ASSERT_TRUE(WriteCollection(dir.Path(T::kGrowl), 1));
  ASSERT_TRUE(WriteCollection(dir.Path(std::string("second/") + T::kVoice), 2));
  ASSERT_TRUE(WriteCollection(dir.Path(T::kChoirA), 1));
  ASSERT_TRUE(WriteCollection(dir.Path(T::kHoarseness), 1));
  // Bad ones: a collection cut short, an envelope file holding a frame.
  ASSERT_TRUE(WriteCollection(dir.Path(T::kBreathy), 1));
  // Cutting the collection to 20 bytes must leave both the breathy region and its template null.
  Truncate(dir.Path(T::kBreathy), 20);
  // An envelope chunk where a collection is expected must leave choir region B null.
  ASSERT_TRUE(WriteChunk(dir.Path(T::kChoirB), envelope));

  VoiceEffectParameters params;
  // Choir on but choir template off; the choir regions and envelopes still load.
  SetSwitches(params, {1, 1, 1, 0});
  CVoiceEffectProcessor processor(&params, dir.Folders());
  EXPECT_TRUE(processor.breathinessLoaded);
  EXPECT_FLOAT_EQ(processor.breathinessEnvelope.GetValue(0.0), -10.0f);
  EXPECT_TRUE(processor.whisperLoaded);
  EXPECT_EQ(processor.whisperFrame.peakCount, 3);
  EXPECT_TRUE(processor.phaseAlignmentLoaded);
  // The phase alignment frame's second peak sits at 200 Hz with phase 0.5, so its envelope gives
  // 0.5 at 200 / 22050.
  EXPECT_NEAR(processor.phaseAlignmentEnvelope.GetValue(200.0 / 22050.0), 0.5f, 1e-5);
  EXPECT_NE(processor.growlRegion, nullptr);
  // The voice collection comes from the second folder and holds two regions.
  EXPECT_NE(processor.voiceRegion, nullptr);  // the second region of its track
  EXPECT_NE(processor.choirRegionA, nullptr);
  EXPECT_NE(processor.hoarsenessTrack, nullptr);
  EXPECT_EQ(processor.breathyRegion, nullptr);
  EXPECT_EQ(processor.breathyTemplate, nullptr);
  EXPECT_EQ(processor.choirRegionB, nullptr);
  // Choir envelope A resampled at the harmonics of 162.5 Hz: 135 harmonics plus the two ends.
  EXPECT_EQ(processor.choirEnvelopeA.GetPointCount(), 135 + 2);
  const float first = processor.choirEnvelopeA.PointAt(1).value;
  EXPECT_NEAR(processor.choirEnvelopeA.PointAt(0).value, first - 5.0f, 1e-5);
  EXPECT_EQ(processor.choirEnvelopeB.GetPointCount(), 89 + 2);
}

// The generated template set must load in full, including both choir regions and the breathy
// region, with only SPP and stereo on.
TEST(VoiceEffectProcessor, GeneratedTemplatesAllLoad) {
  TemplateFolder dir;
  ASSERT_TRUE(effect_template_writer::WriteEffectTemplates(dir.Path("")));
  VoiceEffectParameters params;
  SetSwitches(params, {1, 1, 0, 0});
  CVoiceEffectProcessor processor(&params, dir.Folders());
  EXPECT_NE(processor.growlRegion, nullptr);
  EXPECT_NE(processor.voiceRegion, nullptr);
  EXPECT_NE(processor.hoarsenessTrack, nullptr);
  EXPECT_TRUE(processor.phaseAlignmentLoaded);
  EXPECT_TRUE(processor.breathinessLoaded);
  EXPECT_TRUE(processor.whisperLoaded);
  EXPECT_EQ(processor.whisperFrame.envelopeCount, 257);
  ASSERT_NE(processor.choirRegionA, nullptr);
  ASSERT_NE(processor.choirRegionB, nullptr);
  ASSERT_NE(processor.breathyRegion, nullptr);
  // Enough frames for the choir ranges and the breath template.
  EXPECT_GE(processor.choirRegionA->FrameCount(), 414);
  EXPECT_GE(processor.choirRegionB->FrameCount(), 264);
  EXPECT_GE(processor.breathyRegion->FrameCount(), 345);
  EXPECT_EQ(processor.choirEnvelopeA.GetPointCount(), 135 + 2);
  EXPECT_EQ(processor.choirEnvelopeB.GetPointCount(), 89 + 2);
}

TEST(VoiceEffectProcessor, TemplatesReadOncePerProcessAndShared) {
  TemplateFolder dir;
  ASSERT_TRUE(effect_template_writer::WriteEffectTemplates(dir.Path("")));
  // Clearing first keeps templates cached by earlier tests from hiding this test's reads.
  EffectTemplateCache& cache = EffectTemplateCache::Instance();
  cache.Clear();
  VoiceEffectParameters params;
  SetSwitches(params, {1, 1, 0, 0});
  auto first = std::make_unique<CVoiceEffectProcessor>(&params, dir.Folders());
  const int reads = cache.ReadCount();
  // 11 reads: each file of the generated set read once.
  EXPECT_EQ(reads, 11);  // every template file once
  CVoiceEffectProcessor second(&params, dir.Folders());
  EXPECT_EQ(cache.ReadCount(), reads);
  // The second processor gets the very same collection pointer from the cache rather than a new
  // read.
  EXPECT_EQ(second.choirTemplateA, first->choirTemplateA);  // the same collection, shared
  first.reset();
  // After the first processor is gone, the shared collection must still be alive for the second
  // one.
  EXPECT_NE(second.choirRegionA, nullptr);  // still held by the second processor
  EXPECT_TRUE(second.whisperLoaded);
  cache.Clear();
}

// A single envelope file cut at 0, 3, 8 or one byte short of whole fails as an envelope and as a
// frame; the whole file reads only as an envelope.
TEST(VoiceEffectProcessor, TruncatedOrWrongKindSingleTemplatesStayAbsent) {
  TemplateFolder dir;
  CEnvelope envelope;
  HarmonicEnvelope(envelope);
  const std::string path = dir.Path("t.env");
  ASSERT_TRUE(WriteChunk(path, envelope));
  const uintmax_t size = fs::file_size(path);
  for (uintmax_t keep : {uintmax_t{0}, uintmax_t{3}, uintmax_t{8}, size - 1}) {
    // Each cut starts from a freshly written whole file, so the cuts do not stack.
    ASSERT_TRUE(WriteChunk(path, envelope));
    Truncate(path, keep);
    CEnvelope target;
    EXPECT_FALSE(ReadTemplateEnvelope(path, target)) << keep;
    // A failed read must leave the target envelope's storage unset.
    EXPECT_EQ(target.GetStorage(), tkz::kEnvelopeUnset) << keep;
    CSMSFrame frame;
    EXPECT_FALSE(ReadTemplateFrame(path, frame)) << keep;
  }
  ASSERT_TRUE(WriteChunk(path, envelope));
  CSMSFrame frame;
  EXPECT_FALSE(ReadTemplateFrame(path, frame));  // an envelope is not a frame
  CEnvelope target;
  EXPECT_TRUE(ReadTemplateEnvelope(path, target));
}

// A frame stored with peaks and an envelope component of no entries reads, but cannot be copied whole:
// the template stays absent, none of its peaks left behind.
TEST(VoiceEffectProcessor, FrameTemplateCopiedOnlyPartlyStaysAbsent) {
  TemplateFolder dir;
  CSMSFrame stored;
  ASSERT_EQ(stored.AllocatePeaks(8, NPW::FrameBits::PeakFrequencies | NPW::FrameBits::PeakMagnitudes), 0);
  for (int k = 0; k < 8; ++k) {
    stored.peakFrequencies[k] = 100.0f * static_cast<float>(k + 1);
    stored.peakMagnitudes[k] = -10.0f;
  }
  // The envelope bit is set with no envelope entries behind it, which is the partial case under
  // test.
  stored.mask |= NPW::FrameBits::EnvelopeMagnitudes;
  stored.envelopeCount = 0;
  const std::string path = dir.Path("partial.frm");
  ASSERT_TRUE(WriteChunk(path, stored));
  CSMSFrame target;
  EXPECT_FALSE(ReadTemplateFrame(path, target));
  // A zero mask shows the failed read left nothing of the stored frame in the target.
  EXPECT_EQ(target.mask, 0u);
}

// The generated whisper frame and growl collection cut at points across their headers and bodies: never
// read, target as it was; whole, read.
TEST(VoiceEffectProcessor, TruncatedFrameAndCollectionTemplatesStayAbsent) {
  TemplateFolder dir;
  ASSERT_TRUE(effect_template_writer::WriteEffectTemplates(dir.Path("")));
  const std::string framePath = dir.Path(T::kWhisperFrame);
  const std::string collectionPath = dir.Path(T::kGrowl);
  for (const std::string& path : {framePath, collectionPath}) {
    // The ".whole" copy is the source for each cut and for the final whole-file read.
    const std::string whole = path + ".whole";
    fs::copy_file(path, whole);
    const uintmax_t size = fs::file_size(whole);
    for (uintmax_t keep : {uintmax_t{0}, uintmax_t{4}, uintmax_t{8}, uintmax_t{12}, uintmax_t{20}, uintmax_t{40},
                           size / 3, size / 2, size - 4, size - 1}) {
      // Restoring from the copy first means each cut is taken from the full file.
      fs::copy_file(whole, path, fs::copy_options::overwrite_existing);
      Truncate(path, keep);
      if (path == framePath) {
        CSMSFrame target;
        EXPECT_FALSE(ReadTemplateFrame(path, target)) << keep << " of " << size;
        EXPECT_EQ(target.envelopeCount, 0) << keep;
      } else {
        NPW::CSMSCollection target;
        EXPECT_FALSE(ReadTemplateCollection(path, target)) << keep << " of " << size;
        // A collection that fails to read must end with no elements.
        EXPECT_EQ(target.GetElementCount(), 0) << keep;
      }
    }
  }
  CSMSFrame frame;
  // Putting back the uncut frame shows the failures came from the cuts, not from the file.
  fs::copy_file(framePath + ".whole", framePath, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(ReadTemplateFrame(framePath, frame));
  EXPECT_EQ(frame.envelopeCount, 257);
}

// Engines build their processors on their own render threads: built at once, they read every template
// once between them and share the same collections.
TEST(VoiceEffectProcessor, ProcessorsBuiltOnManyThreadsShareOneRead) {
  // Four threads build processors at once from a cleared cache; together they must read the 11
  // files only once and share the results.
  TemplateFolder dir;
  ASSERT_TRUE(effect_template_writer::WriteEffectTemplates(dir.Path("")));
  EffectTemplateCache& cache = EffectTemplateCache::Instance();
  cache.Clear();
  VoiceEffectParameters params;
  SetSwitches(params, {1, 1, 0, 0});
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<CVoiceEffectProcessor>> built(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread writes only its own slot, and the join below comes before any slot is read.
      threads.emplace_back([&, i] { built[static_cast<size_t>(i)] = std::make_unique<CVoiceEffectProcessor>(&params, dir.Folders()); });
    }
    for (std::thread& t : threads) t.join();
  }
  // 11 reads across all four threads: the cache read each file once for them all.
  EXPECT_EQ(cache.ReadCount(), 11);
  for (const auto& processor : built) {
    ASSERT_NE(processor->choirTemplateA, nullptr);
    EXPECT_EQ(processor->choirTemplateA, built[0]->choirTemplateA);
    EXPECT_EQ(processor->growlTemplate, built[0]->growlTemplate);
    EXPECT_TRUE(processor->whisperLoaded);
    EXPECT_EQ(processor->choirEnvelopeA.GetPointCount(), 135 + 2);
  }
  cache.Clear();
}

}  // namespace
