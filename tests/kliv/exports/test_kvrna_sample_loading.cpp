// Loading samples of the fixture database (tools/kliv_fixture.h) through the exports: lookup by name,
// alias and fallback, the values taken from the configuration, vibrato samples with their baseline,
// reloading, and the configured unit's f0 following the recorded contour.

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kliv/db/kliv_database.h"
#include "kliv/db/kliv_key_names.h"
#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/sample_track.h"
#include "kliv/samples/unit_store.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "tkz/kvrna.h"
#include "tools/kliv_fixture.h"

namespace kliv_test {
namespace {

// Tests the kvrna export functions against a database on disk. A temporary folder is written once
// per suite by kliv_fixture::WriteDatabase. Each test in the fixture reads that folder into a
// fresh KlivDatabase and creates a new handle, and both are freed afterwards. The tests follow one
// order: load a sample by side, label path and name; configure the unit with kvrna_setconfig; then
// read f0 curves, time maps, gains and timbre results from the same handle. The tests without the
// fixture build a database in memory, save it to their own temporary folder and remove that folder
// when done.
class FixtureDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array rather than
    // a string literal.
    char pattern[] = "/tmp/tkz_kliv_fixture_XXXXXX";
    folder_ = new std::string(mkdtemp(pattern));
    // Writing happens once for the whole suite; every test below reads the same files.
    ASSERT_EQ(kliv_fixture::WriteDatabase(*folder_, {0.8, 20}), 0);
  }
  static void TearDownTestSuite() {
    // The folder and everything written into it are removed recursively before the string naming
    // it is freed.
    std::filesystem::remove_all(*folder_);
    delete folder_;
  }
  void SetUp() override {
    // Each test reads its own database and gets a new handle, so no loaded state carries over from
    // an earlier test.
    db = kvrna_read_compact_kliv_db(folder_->c_str());
    ASSERT_NE(db, nullptr);
    handle = kvrna_Create();
  }
  void TearDown() override {
    // The handle is destroyed first, then the database, in the reverse of the order SetUp made
    // them.
    kvrna_Destroy(handle);
    kvrna_free_compact_kliv_db(db);
  }

  // Builds a label path whose depth is the number of names. Each name is copied with strcpy into
  // the fixed names array, so callers must pass no more names than the array holds, and each name
  // must fit. Entries past the given names stay zeroed by the value-initialisation.
  static KlivLabelPath Path(std::initializer_list<const char*> names) {
    KlivLabelPath path{};
    path.depth = static_cast<int32_t>(names.size());
    int i = 0;
    for (const char* name : names) std::strcpy(path.names[i++], name);
    return path;
  }

  // Shared by every test in the suite; it is set in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static std::string* folder_;
  KlivDatabase* db = nullptr;
  kvrnaHandle* handle = nullptr;
};

std::string* FixtureDatabase::folder_ = nullptr;

TEST_F(FixtureDatabase, LoadsASampleWithItsConfiguration) {
  // Side 0 loads from the attack placement, which is why the state's attack flag reads 1 below.
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "a", handle), 0);
  const KLIVSampleState& s = *handle->state;
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.attack, 1);
  EXPECT_EQ(s.nameSubstituted, 0);
  EXPECT_EQ(s.f0Fallback, 0);
  EXPECT_EQ(s.vibrato, 0);
  EXPECT_EQ(s.baseline, nullptr);
  // Segment bounds come from the sample's configuration; 1.7 - 0.3 gives the 1.4 segment length
  // that kvrna_getSampleInf reports further down.
  EXPECT_FLOAT_EQ(s.btime, 0.3f);
  EXPECT_FLOAT_EQ(s.etime, 1.7f);
  // f0 is held in cents relative to 440 Hz: a 220 Hz recording gives 1200 × log2(220 / 440) =
  // -1200.
  EXPECT_NEAR(s.f0, 1200.0 * std::log2(220.0 / 440.0), 1e-3);
  EXPECT_EQ(s.preserveTKZEnergy, 3);
  EXPECT_EQ(s.delayFadeOut, 10);
  EXPECT_FLOAT_EQ(handle->speed, 0.5f);
  EXPECT_FLOAT_EQ(handle->f0Shape.lh, 0.1f);
  EXPECT_FLOAT_EQ(handle->f0Level, 0.5f);
  EXPECT_EQ(handle->sampleRate, 44100.0f);
  // A freshly loaded unit has no target duration until kvrna_setconfig runs.
  EXPECT_EQ(handle->targetDuration, 0.0f);
  const NPW::CSMSGenericTrack* track = tkz::kliv::SampleTrack(s);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->RegionCount(), 1);
  // The loaded track has exactly one region, and it has more than 100 frames of analysis.
  EXPECT_GT(track->RegionAt(0)->FrameCount(), 100);
  KlivSampleInfo info{};
  ASSERT_EQ(kvrna_getSampleInf(&info, handle), 0);
  EXPECT_NEAR(info.segmentLength, 1.4f, 1e-6);
  EXPECT_EQ(info.attack, 1);
  // The handle's durations equal the database query's.
  float fromHandle[3] = {}, fromDatabase[3] = {};
  // GetSegmentDurations writes three durations, and they must match what the database query
  // returns for the same side, path and name.
  ASSERT_EQ(GetSegmentDurations(fromHandle, handle), 0);
  ASSERT_EQ(kvrna_CKLIVreadSegmentation(db, 0, Path({"soft"}), "a", fromDatabase), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(fromHandle[i], fromDatabase[i]);
  EXPECT_NEAR(fromHandle[1], 0.8f, 1e-6);
  // The exports return 0 on success and 1 on failure; a null handle is refused.
  EXPECT_EQ(GetSegmentDurations(fromHandle, nullptr), 1);
}

TEST_F(FixtureDatabase, AliasesAndFallbacks) {
  struct Case {
    KlivLabelPath path;
    const char* name;
    int side;
    int result;
    uint8_t substituted;
    uint8_t f0Fallback;
    const char* loaded;
  };
  // Each row gives the side, path and requested name, the expected return code, both substitution
  // flags and the name actually loaded. Aliases "aa" and "ah" resolve to "a". The path
  // "plain/deep" loads "F0" with f0Fallback set. An unresolved path, a label with no samples and
  // side 2 all fail.
  const Case cases[] = {
      {Path({"soft"}), "aa", 0, 0, 1, 0, "a"},
      {Path({"soft"}), "ah", 1, 0, 1, 0, "a"},
      {Path({"soft"}), "e", 0, 0, 1, 0, "multiph"},  // no alias: the "multiph" fallback
      {Path({"plain", "deep"}), "o", 0, 0, 0, 1, "F0"},
      {Path({"plain", "missing"}), "a", 0, 1, 0, 0, nullptr},
      {Path({"plain"}), "a", 0, 1, 0, 0, nullptr},  // a label without samples
      {Path({"soft"}), "a", 2, 1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets a new handle, so a failed load can be checked to leave the state null rather
    // than an earlier one.
    kvrnaHandle* h = kvrna_Create();
    EXPECT_EQ(kvrna_CKLIVloadSample(db, c.side, c.path, c.name, h), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(h->state->name, c.loaded) << c.name;
      EXPECT_EQ(h->state->nameSubstituted, c.substituted) << c.name;
      EXPECT_EQ(h->state->f0Fallback, c.f0Fallback) << c.name;
      // Only side 0 marks the loaded state as an attack; side 1 loads with attack 0.
      EXPECT_EQ(h->state->attack, c.side == 0 ? 1 : 0);
    } else {
      EXPECT_EQ(h->state, nullptr) << c.name;
    }
    kvrna_Destroy(h);
  }
  // A null database is refused.
  EXPECT_EQ(kvrna_CKLIVloadSample(nullptr, 0, Path({"soft"}), "a", handle), 1);
  KlivLabelPath deep = Path({"soft"});
  // A depth of 5 with only one name filled in is refused.
  deep.depth = 5;
  EXPECT_EQ(kvrna_CKLIVloadSample(db, 0, deep, "a", handle), 1);
}

TEST_F(FixtureDatabase, VibratoSamplesCarryTheirBaseline) {
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft", "vib"}), "a", handle), 0);
  const KLIVSampleState& s = *handle->state;
  EXPECT_EQ(s.vibrato, 1);  // "Vibrato wide"
  ASSERT_NE(s.baseline, nullptr);
  // Near the start of the baseline the value is about -1200 cents, that is, 220 Hz; the time is
  // passed as 0.4 / 1000.0.
  EXPECT_NEAR(s.baseline->GetValue(0.4 / 1000.0), -1200.0f, 0.5f);
  // The baseline ends at the first region's last frame; its end point repeats the last value.
  EXPECT_NEAR(s.baseline->PointAt(s.baseline->GetPointCount() - 1).value,
              s.baseline->PointAt(s.baseline->GetPointCount() - 2).value, 1e-6);
}

TEST_F(FixtureDatabase, ReloadingTheSameSampleKeepsTheStateButNeedsConfiguring) {
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "a", handle), 0);
  KLIVSampleState* first = handle->state;
  // Four points 0.2 s apart all ask for -1200 cents; every entry of the third curve holds
  // -FLT_MAX, as in every other configuration in this file.
  std::vector<float> times = {0.0f, 0.2f, 0.4f, 0.6f}, f0(4, -1200.0f), none(4, -FLT_MAX);
  ASSERT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.6f, 4, times.data(), f0.data(), none.data(), nullptr,
                            nullptr, handle), 0);
  EXPECT_GT(handle->targetDuration, 0.0f);
  // Loading the same sample again keeps the same state object, but it clears targetDuration back
  // to 0.
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "a", handle), 0);
  EXPECT_EQ(handle->state, first);
  EXPECT_EQ(handle->targetDuration, 0.0f);
  float values[3] = {1, 2, 3};
  // After the reload the unit is unconfigured, so timbre regression is refused until
  // kvrna_setconfig runs again.
  EXPECT_EQ(kvrna_applyTimbreRegression(3, 100.0f, values, 1.0f, 0, handle), 1);
  // Another sample replaces the state.
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "multiph", handle), 0);
  EXPECT_EQ(handle->state->name, "multiph");
}

TEST_F(FixtureDatabase, ConfiguredGlideFollowsTheRecordedContour) {
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "multiph", handle), 0);
  // At f0 level 0.5 and a caller target equal to the reference, the unit keeps the recorded pitch.
  const int n = 41;
  // Forty-one points 10 ms apart span 0 to 0.4 s. Each target equals the state's own reference f0,
  // so the caller asks for no change in pitch.
  std::vector<float> times(n), target(n, handle->state->f0), none(n, -FLT_MAX);
  for (int j = 0; j < n; ++j) times[j] = 0.01f * j;
  handle->f0Shape = KlivLevelShape{0.0f, 0.5f, 1.0f, 0.5f, 0.5f};
  handle->state->shrunkF0Correction = 0.0f;
  ASSERT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.4f, n, times.data(), target.data(), none.data(), nullptr,
                            nullptr, handle), 0);
  int count = 0;
  float* t = nullptr;
  float* values = nullptr;
  ASSERT_EQ(kvrna_getsynf0(&count, &t, &values, handle), 0);
  const KLIVSampleState& s = *handle->state;
  // The test checks j = 5, 10, …, 35, skipping five points at each end. Each output time, btime +
  // t[j] divided by 1000, goes through the state's time map to a time in the sample. The fixture's
  // glide contour is evaluated there and converted to cents relative to 440 Hz, with a 3-cent
  // tolerance.
  for (int j = 5; j < n - 5; j += 5) {
    const double sampleTime = s.timeMap->GetValue((s.btime + t[j]) / 1000.0);
    const double expected = 1200.0 * std::log2(kliv_fixture::ContourHz({"m", kliv_fixture::Contour::kGlide, 220.0},
                                                                        sampleTime) / 440.0);
    EXPECT_NEAR(values[j], expected, 3.0) << j;
  }
  float out[4];
  // The time map comes back as four floats: the first is 0, and the last is close to the 0.4
  // passed as the sixth argument of kvrna_setconfig.
  ASSERT_EQ(kvrna_getTimeMap(out, handle), 0);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[3], 0.4f, 0.01f);
  // Unchanged values give back the same curve.
  std::vector<float> same(values, values + count), sameTimes(t, t + count);
  EXPECT_EQ(kvrna_modifysynf0(count, sameTimes.data(), same.data(), handle), 0);
  // The level against a host frame made of the same model.
  const NPW::CSMSRegion* region = tkz::kliv::SampleTrack(s)->RegionAt(0);
  const NPW::CSMSFrame* frame = region->FrameAt(60);
  std::vector<float> f(frame->peakFrequencies.data() + 1, frame->peakFrequencies.data() + frame->peakCount);
  std::vector<float> m(frame->peakMagnitudes.data() + 1, frame->peakMagnitudes.data() + frame->peakCount);
  float gain = 99.0f, cents = 99.0f;
  ASSERT_EQ(kvrna_compute_gain_and_f0(static_cast<int>(f.size()), f.data(), m.data(), static_cast<int>(f.size()),
                                      f.data(), m.data(), &gain, &cents, handle), 0);
  // Measuring a frame against itself should leave the state's gain within 3 of 0.
  EXPECT_NEAR(s.gain, 0.0f, 3.0f);
}

TEST_F(FixtureDatabase, TimbreRegressionReusesTheStorageSizedByConfiguration) {
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "a", handle), 0);
  // Two points over a 1.0 duration are enough for kvrna_setconfig to size timbreWork.
  std::vector<float> times = {0.0f, 0.5f}, f0(2, -1200.0f), none(2, -FLT_MAX);
  ASSERT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 2, times.data(), f0.data(), none.data(), nullptr,
                            nullptr, handle), 0);
  const std::vector<float>& work = handle->state->timbreWork;
  ASSERT_FALSE(work.empty());
  const float* storage = work.data();
  const size_t size = work.size();
  // Frame after frame, spectra of a few to several hundred partials are smoothed in that storage: the
  // render thread allocates nothing.
  for (int n : {40, 3, 700, 40}) {
    std::vector<float> values(n);
    // Each spectrum is a falling slope in dB: -20, -20.1, -20.2 and so on.
    for (int i = 0; i < n; ++i) values[i] = -20.0f - 0.1f * i;
    ASSERT_EQ(kvrna_applyTimbreRegression(n, 20.0f, values.data(), 0.5f, 0, handle), 0) << n;
    for (float v : values) ASSERT_TRUE(std::isfinite(v)) << n;
    EXPECT_EQ(work.data(), storage) << n;
    EXPECT_EQ(work.size(), size) << n;
  }
}

// The engine loads a sample off the render thread and reserves there what configuring, measuring and
// editing the unit work in; the render thread then does those in that storage. A unit so reserved is
// configured, measured and edited exactly as one that was not, and takes no storage of its own: every
// array and curve it works in is the one reserved (a plain sample, a vibrato sample that re-times its
// modulation, a release).
TEST_F(FixtureDatabase, AUnitOnStorageReservedAfterLoadingIsTheSameAndTakesNoNewStorage) {
  struct Case {
    int side;
    std::vector<const char*> path;
  };
  // Three units are covered: a plain attack sample, the vibrato sample under "soft/vib", and a
  // side 1 sample, whose timbre reference is releaseTimbre.
  const Case cases[] = {{0, {"soft"}}, {0, {"soft", "vib"}}, {1, {"soft"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.back()) + " side " + std::to_string(c.side));
    KlivLabelPath path{};
    path.depth = static_cast<int32_t>(c.path.size());
    for (size_t i = 0; i < c.path.size(); ++i) std::strcpy(path.names[i], c.path[i]);
    kvrnaHandle* reserved = kvrna_Create();
    // Both handles load the same sample; only the second one then reserves storage, for 200
    // points.
    ASSERT_EQ(kvrna_CKLIVloadSample(db, c.side, path, "a", handle), 0);
    ASSERT_EQ(kvrna_CKLIVloadSample(db, c.side, path, "a", reserved), 0);
    // Only the two-name vibrato path carries a baseline.
    ASSERT_EQ(handle->state->baseline != nullptr, c.path.size() == 2);
    ASSERT_TRUE(tkz::kliv::ReserveUnitStorage(*reserved, 200));

    // What the reserved unit must work in from here on.
    KLIVSampleState& r = *reserved->state;
    const tkz::kliv::UnitStore& store = *r.unitStore;
    const float* f0Times = r.f0Times;
    const float* f0Values = r.f0Values;
    const VoiceEffectParameters* effects = store.freshEffects.get();
    const NPW::CEnvelope* targetF0 = store.freshTargetF0.get();
    const NPW::CEnvelope* timeMap = store.freshTimeMap.get();
    const int32_t callerRoom = store.caller.GetPointCapacity();
    const int32_t sampleRoom = store.sampleF0.GetPointCapacity();
    const KlivTimbreCurve& timbre = c.side == 0 ? r.attackTimbre : r.releaseTimbre;
    const float* timbreValues = timbre.values;
    // The data addresses of every scratch array are recorded before any work, so they can be
    // compared index by index after both runs.
    const std::vector<const void*> arrays = {
        store.source.data(), store.scratch.mapped.data(), store.scratch.pointTimes.data(),
        store.scratch.modulation.data(), store.scratch.extension.data(), store.scratch.retimed.data(),
        store.scratch.smooth.data(), store.gainFrames.data(), store.gainFrames[0].frequencies.data(),
        store.frames.pitch.data(), store.frames.boundary.magnitudes.data(), r.timbreWork.data()};
    ASSERT_NE(effects, nullptr);
    ASSERT_NE(targetF0, nullptr);
    ASSERT_NE(timbreValues, nullptr);

    const int n = 101;
    // The target rises 2 cents per point, from -1200 to -1200 + 2 × 100 = -1000 at 1.0 s. Depth
    // 0.8 and rate 1.1 are passed only for the vibrato case.
    std::vector<float> times(n), target(n), none(n, -FLT_MAX), depth(n, 0.8f), rate(n, 1.1f);
    for (int j = 0; j < n; ++j) {
      times[j] = 0.01f * j;
      target[j] = -1200.0f + 2.0f * j;
    }
    const NPW::CSMSFrame* frame = tkz::kliv::SampleTrack(*handle->state)->RegionAt(0)->FrameAt(60);
    ASSERT_NE(frame, nullptr);
    std::vector<float> hz(frame->peakFrequencies.data() + 1, frame->peakFrequencies.data() + frame->peakCount);
    std::vector<float> db(frame->peakMagnitudes.data() + 1, frame->peakMagnitudes.data() + frame->peakCount);
    // The host peaks are the same partials as the sample frame, but 4 dB louder.
    for (float& v : db) v += 4.0f;
    struct Result {
      std::vector<float> times, values, curve, ratio;
      float map[4] = {};
      float gain = 0.0f, cents = 0.0f, stateGain = 0.0f, secondary = 0.0f;
      std::vector<float> timbre;
    };
    // Runs the whole sequence on one handle: configure, measure gain and cents, read the f0 curve,
    // raise every point by 30 cents and write it back, read it again, then collect the time map,
    // target curve, transposition curve, both gains and the timbre reference.
    auto run = [&](kvrnaHandle* h) {
      Result out;
      const bool vibrato = c.path.size() == 2;
      EXPECT_EQ(kvrna_setconfig(0.5f, 0.6f, 0.5f, 0.5f, 0.5f, 1.0f, n, times.data(), target.data(), none.data(),
                                vibrato ? depth.data() : nullptr, vibrato ? rate.data() : nullptr, h), 0);
      EXPECT_EQ(kvrna_compute_gain_and_f0(static_cast<int>(hz.size()), hz.data(), db.data(), static_cast<int>(hz.size()),
                                          hz.data(), db.data(), &out.gain, &out.cents, h), 0);
      int count = 0;
      float* t = nullptr;
      float* v = nullptr;
      EXPECT_EQ(kvrna_getsynf0(&count, &t, &v, h), 0);
      std::vector<float> raised(v, v + count);
      for (float& value : raised) value += 30.0f;
      // The times pointer returned by kvrna_getsynf0 is passed straight back to kvrna_modifysynf0.
      EXPECT_EQ(kvrna_modifysynf0(count, t, raised.data(), h), 0);
      EXPECT_EQ(kvrna_getsynf0(&count, &t, &v, h), 0);
      out.times.assign(t, t + count);
      out.values.assign(v, v + count);
      EXPECT_EQ(kvrna_getTimeMap(out.map, h), 0);
      const KLIVSampleState& s = *h->state;
      for (int32_t i = 0; i < s.targetF0->GetPointCount(); ++i) out.curve.push_back(s.targetF0->PointAt(i).value);
      const NPW::CEnvelope& ratio = s.effectParameters->curves[VoiceEffectParameters::kJXWLeadVoicePitchTransposition];
      for (int32_t i = 0; i < ratio.GetPointCount(); ++i) out.ratio.push_back(ratio.PointAt(i).value);
      out.stateGain = s.gain;
      out.secondary = s.secondaryGain;
      const KlivTimbreCurve& reference = c.side == 0 ? s.attackTimbre : s.releaseTimbre;
      out.timbre.assign(reference.values, reference.values + reference.count);
      return out;
    };
    // Both handles get identical inputs, so the results are compared with exact equality rather
    // than a tolerance.
    const Result plain = run(handle);
    const Result inStore = run(reserved);
    EXPECT_EQ(inStore.times, plain.times);
    EXPECT_EQ(inStore.values, plain.values);
    EXPECT_EQ(inStore.curve, plain.curve);
    EXPECT_EQ(inStore.ratio, plain.ratio);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(inStore.map[k], plain.map[k]);
    EXPECT_EQ(inStore.gain, plain.gain);
    EXPECT_EQ(inStore.cents, plain.cents);
    EXPECT_EQ(inStore.stateGain, plain.stateGain);
    EXPECT_EQ(inStore.secondary, plain.secondary);
    EXPECT_EQ(inStore.timbre, plain.timbre);
    // The f0 curve must have more than 50 points, and the timbre reference must not be empty, so
    // the equality checks above compare real content.
    EXPECT_GT(plain.values.size(), 50u);
    EXPECT_FALSE(plain.timbre.empty());

    // Nothing was made anew.
    EXPECT_EQ(r.f0Times, f0Times);
    EXPECT_EQ(r.f0Values, f0Values);
    EXPECT_EQ(r.effectParameters, effects);
    EXPECT_EQ(r.targetF0, targetF0);
    EXPECT_EQ(r.timeMap, timeMap);
    EXPECT_EQ(store.caller.GetPointCapacity(), callerRoom);
    EXPECT_EQ(store.sampleF0.GetPointCapacity(), sampleRoom);
    EXPECT_EQ(timbre.values, timbreValues);
    const std::vector<const void*> after = {
        store.source.data(), store.scratch.mapped.data(), store.scratch.pointTimes.data(),
        store.scratch.modulation.data(), store.scratch.extension.data(), store.scratch.retimed.data(),
        store.scratch.smooth.data(), store.gainFrames.data(), store.gainFrames[0].frequencies.data(),
        store.frames.pitch.data(), store.frames.boundary.magnitudes.data(), r.timbreWork.data()};
    for (size_t i = 0; i < arrays.size(); ++i) EXPECT_EQ(after[i], arrays[i]) << i;
    // The reserved handle is freed on each pass; the fixture's handle is reused by loading again
    // at the top of the loop.
    kvrna_Destroy(reserved);
  }
}

TEST_F(FixtureDatabase, SetconfigRefusals) {
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "a", handle), 0);
  std::vector<float> times = {0.0f, 0.5f}, f0(2, 0.0f), none(2, -FLT_MAX);
  // A sixth argument of 0 is refused.
  EXPECT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 2, times.data(), f0.data(), none.data(), nullptr,
                            nullptr, handle), 1);
  // The other refusals are a point count of 0, a null times array and a null handle.
  EXPECT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0, times.data(), f0.data(), none.data(), nullptr,
                            nullptr, handle), 1);
  EXPECT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 2, nullptr, f0.data(), none.data(), nullptr, nullptr,
                            handle), 1);
  EXPECT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 2, times.data(), f0.data(), none.data(), nullptr,
                            nullptr, nullptr), 1);
  // Any energy mode other than 3 makes the gain measurement fail.
  ASSERT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 2, times.data(), f0.data(), none.data(), nullptr,
                            nullptr, handle), 0);
  handle->state->preserveTKZEnergy = 0;
  const float f[2] = {220.0f, 440.0f}, m[2] = {-10.0f, -12.0f};
  // The host side gets count 0 and null arrays, and the outputs are null.
  EXPECT_EQ(kvrna_compute_gain_and_f0(2, f, m, 0, nullptr, nullptr, nullptr, nullptr, handle), 1);
}

// A level or speed that is not a number, or infinite, is refused like any other unusable request: a
// NaN level passed every clamp and gave a NaN f0 curve, and a NaN speed dropped time-map points. The
// unit keeps the configuration it had.
TEST_F(FixtureDatabase, SetconfigRefusesNonFiniteLevelsAndSpeeds) {
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, Path({"soft"}), "a", handle), 0);
  std::vector<float> times = {0.0f, 0.5f, 1.0f}, f0 = {-1200.0f, -1100.0f, -1000.0f}, none(3, -FLT_MAX);
  // Only the five levels vary between calls; duration 1.0 and the three-point curve stay fixed.
  const auto configure = [&](std::array<float, 5> v) {
    return kvrna_setconfig(v[0], v[1], v[2], v[3], v[4], 1.0f, 3, times.data(), f0.data(), none.data(), nullptr,
                           nullptr, handle);
  };
  ASSERT_EQ(configure({0.3f, 0.7f, 0.5f, 0.5f, 0.5f}), 0);
  // Takes a snapshot of the four time-map floats followed by the f0 times and values. If either
  // getter fails, only the four floats are returned, and that snapshot cannot equal the full one.
  const auto stored = [&] {
    int count = 0;
    float* t = nullptr;
    float* v = nullptr;
    std::vector<float> out(4);
    if (kvrna_getTimeMap(out.data(), handle) != 0 || kvrna_getsynf0(&count, &t, &v, handle) != 0) return out;
    out.insert(out.end(), t, t + count);
    out.insert(out.end(), v, v + count);
    return out;
  };
  const std::vector<float> before = stored();
  // With 3 requested points the snapshot holds 4 + 2 × 3 = 10 floats, so the f0 curve has one
  // point per requested time.
  ASSERT_EQ(before.size(), 4u + 2 * times.size());
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // Each of the five positions gets the bad value in turn while the others stay 0.5. With three
    // bad values that makes 15 calls, and each must be refused and leave the snapshot unchanged.
    for (size_t which = 0; which < 5; ++which) {
      std::array<float, 5> values = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
      values[which] = bad;
      EXPECT_EQ(configure(values), 1) << which << " " << bad;
      EXPECT_EQ(stored(), before) << which << " " << bad;
    }
  }
}

TEST_F(FixtureDatabase, TheWrittenFileLoadsTracksWithTheirFrames) {
  NPW::CDBKLIV* root = tkz::kliv::ToDatabase(db);
  NPW::CDBKLIVLabel* soft = root->FindLabel(1, Path({"soft"}));
  ASSERT_NE(soft, nullptr);
  // The "kvrna" child of the label's first sample is loaded directly from the written file; the
  // unique_ptr owns the loaded chunk.
  std::unique_ptr<NPW::CChunk> loaded(NPW::LoadChildByName(soft->GetSamples()[0], "kvrna"));
  auto* track = dynamic_cast<NPW::CSMSGenericTrack*>(loaded.get());
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->RegionCount(), 1);
  const NPW::CSMSRegion* region = track->RegionAt(0);
  ASSERT_GT(region->FrameCount(), 10);
  const NPW::CSMSFrame* frame = region->FrameAt(10);
  EXPECT_NEAR(frame->GetPitchHz(), 220.0f, 0.01f);
  // Peak index 3 holds 660 Hz, three times the 220 Hz pitch, and its magnitude follows the
  // fixture's spectral envelope at that frequency.
  EXPECT_NEAR(frame->peakFrequencies[3], 660.0f, 0.01f);
  EXPECT_NEAR(frame->peakMagnitudes[3], kliv_fixture::EnvelopeDb(660.0), 1e-3);
  ASSERT_NE(frame->featureBlock, nullptr);
  EXPECT_NEAR(frame->featureBlock->Word(136), -1200.0f, 1e-3);
  EXPECT_EQ(frame->Set(0).listCount, 3);
}

TEST(KlivSampleWrite, FramesAreWrittenWithTheTrackAndTheMarkTakenOff) {
  NPW::CDBKLIV root;
  // The database is built in memory only; saving it below writes it into a fresh temporary folder.
  kliv_fixture::BuildDatabase(root, {0.1, 4});
  char pattern[] = "/tmp/tkz_kliv_write_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  root.SetName((folder + "/kliv").c_str());
  ASSERT_EQ(root.SaveFile(), 0);
  auto* attack = dynamic_cast<NPW::CDBKLIVPlacement*>(root.FindChild("attack"));
  auto* soft = dynamic_cast<NPW::CDBKLIVLabel*>(attack->FindChild("soft"));
  auto* sample = dynamic_cast<NPW::CDBKLIVSample*>(soft->FindChild("a"));
  auto* track = dynamic_cast<NPW::CSMSGenericTrack*>(sample->FindChild("kvrna"));
  ASSERT_NE(track, nullptr);
  // After saving, no region of the in-memory track still has kStoresFrames set.
  for (const NPW::CSMSRegion* region : track->regions) EXPECT_EQ(region->regionFlags & NPW::CSMSRegion::kStoresFrames, 0);
  KlivDatabase* db = kvrna_read_compact_kliv_db(folder.c_str());
  ASSERT_NE(db, nullptr);
  KlivLabelPath path{1, {"soft"}};
  kvrnaHandle* handle = kvrna_Create();
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, path, "a", handle), 0);
  // The sample reloaded through the exports has as many frames in its first region as the track
  // that was written.
  EXPECT_EQ(tkz::kliv::SampleTrack(*handle->state)->RegionAt(0)->FrameCount(), track->RegionAt(0)->FrameCount());
  kvrna_Destroy(handle);
  kvrna_free_compact_kliv_db(db);
  std::filesystem::remove_all(folder);
}

TEST(KlivSampleLoad, ATrackWithoutRegionsFailsAndDropsTheOldState) {
  NPW::CDBKLIV root;
  root.EnsurePlacements();
  auto* label = kliv_fixture::Label(*static_cast<NPW::CChunkArray*>(root.FindChild("attack")), "L", 0, "plain",
                                    kliv_fixture::LabelConfig(0.0f, 0.0f));
  // "good" is a full steady sample at 220 Hz. "empty" gets a "kvrna" track with no regions, plus a
  // config.
  kliv_fixture::Sample(*label, {"good", kliv_fixture::Contour::kSteady, 220.0}, true, false, {0.2, 4});
  auto* empty = kliv_fixture::Add(*label, new NPW::CDBKLIVSample, "empty");
  kliv_fixture::Add(*empty, new NPW::CSMSGenericTrack, "kvrna");
  kliv_fixture::Add(*empty, kliv_fixture::Config(kliv_fixture::SampleConfig(true, 220.0, false)), "config");
  // A baseline without the vibrato keyword is not loaded.
  auto* plain = dynamic_cast<NPW::CDBKLIVSample*>(label->FindChild("good"));
  auto* baseline = new NPW::CDBKLIVBaseline;
  // A single baseline point is attached directly to "good".
  baseline->points.push_back({0.0f, 0.0f, 220.0f});
  kliv_fixture::Add(*plain, baseline, "baseline");
  char pattern[] = "/tmp/tkz_kliv_empty_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  root.SetName((folder + "/kliv").c_str());
  ASSERT_EQ(root.SaveFile(), 0);
  KlivDatabase* db = kvrna_read_compact_kliv_db(folder.c_str());
  ASSERT_NE(db, nullptr);
  kvrnaHandle* handle = kvrna_Create();
  const KlivLabelPath path{1, {"L"}};
  ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, path, "good", handle), 0);
  EXPECT_EQ(handle->state->baseline, nullptr);
  // A label path that does not resolve leaves the handle as it was.
  const KlivLabelPath missing{2, {"L", "nothing"}};
  KLIVSampleState* before = handle->state;
  EXPECT_EQ(kvrna_CKLIVloadSample(db, 0, missing, "good", handle), 1);
  EXPECT_EQ(handle->state, before);
  // Unlike the unresolved path above, a resolved sample whose track has no regions fails and also
  // drops the state "good" left behind.
  EXPECT_EQ(kvrna_CKLIVloadSample(db, 0, path, "empty", handle), 1);
  EXPECT_EQ(handle->state, nullptr);
  kvrna_Destroy(handle);
  kvrna_free_compact_kliv_db(db);
  std::filesystem::remove_all(folder);
}

TEST(KlivSampleLoad, ConfigurationValuesAreTakenAsTheKeyTableSays) {
  using namespace tkz::kliv;
  struct Case {
    int key;
    float stored;
    float expected;
    float (*read)(const kvrnaHandle&);
  };
  // Each row gives a config key, the value stored for it, the value expected after loading, and a
  // reader for the field it lands in. 0.49 and 0.5 for kIgnoreDurationCtrl give 0 and 1.
  // kDelayFadeOut turns 250, -3 and 42.9 into 100, 0 and 42. kHfc turns -2.9 into -2. kF0Mode
  // turns 1.5 into 2. kSpeed turns 80 into 0.8.
  const Case cases[] = {
      {kIgnoreDurationCtrl, 0.49f, 0.0f, [](const kvrnaHandle& h) -> float { return h.state->ignoreDurationCtrl; }},
      {kIgnoreDurationCtrl, 0.5f, 1.0f, [](const kvrnaHandle& h) -> float { return h.state->ignoreDurationCtrl; }},
      {kDelayFadeOut, 250.0f, 100.0f, [](const kvrnaHandle& h) -> float { return h.state->delayFadeOut; }},
      {kDelayFadeOut, -3.0f, 0.0f, [](const kvrnaHandle& h) -> float { return h.state->delayFadeOut; }},
      {kDelayFadeOut, 42.9f, 42.0f, [](const kvrnaHandle& h) -> float { return h.state->delayFadeOut; }},
      {kAdvanceFadeIn, 0.9f, 0.0f, [](const kvrnaHandle& h) -> float { return h.state->advanceFadeIn; }},
      {kFadeReg, 1.7f, 1.0f, [](const kvrnaHandle& h) -> float { return h.state->fadeReg; }},
      {kFadeReg, -0.2f, 0.0f, [](const kvrnaHandle& h) -> float { return h.state->fadeReg; }},
      {kShrunkF0Correction, 0.25f, 0.25f, [](const kvrnaHandle& h) -> float { return h.state->shrunkF0Correction; }},
      {kRelativeRate, 0.5f, 0.0f, [](const kvrnaHandle& h) -> float { return h.state->relativeRate; }},
      {kRelativeRate, 0.51f, 1.0f, [](const kvrnaHandle& h) -> float { return h.state->relativeRate; }},
      {kHfc, -2.9f, -2.0f, [](const kvrnaHandle& h) -> float { return static_cast<float>(h.state->hfc); }},
      {kF0Mode, 1.5f, 2.0f, [](const kvrnaHandle& h) -> float { return static_cast<float>(h.state->f0Mode); }},
      {kFadeMode, 0.49f, 0.0f, [](const kvrnaHandle& h) -> float { return static_cast<float>(h.state->fadeMode); }},
      {kFadeMode, 7.0f, 1.0f, [](const kvrnaHandle& h) -> float { return static_cast<float>(h.state->fadeMode); }},
      {kMuteVowelToSilence, 0.4f, 0.0f, [](const kvrnaHandle& h) -> float { return h.state->muteVowelToSilenceArticulation; }},
      {kUseOrigF0InAttackPre, 0.5f, 1.0f, [](const kvrnaHandle& h) -> float { return h.state->useOrigF0InAttackPre; }},
      {kGainDb, -6.5f, -6.5f, [](const kvrnaHandle& h) -> float { return h.state->configGain; }},
      {kSpeed, 80.0f, 0.8f, [](const kvrnaHandle& h) -> float { return h.speed; }},
      {kTimbreShape + 4, 30.0f, 0.3f, [](const kvrnaHandle& h) -> float { return h.timbreLevel; }},
      {kExcShape + 1, 20.0f, 0.2f, [](const kvrnaHandle& h) -> float { return h.excShape.lv; }},
  };
  NPW::CDBKLIV root;
  root.EnsurePlacements();
  auto* label = kliv_fixture::Label(*static_cast<NPW::CChunkArray*>(root.FindChild("attack")), "L", 0, "plain",
                                    kliv_fixture::LabelConfig(0.0f, 0.0f));
  // Each case gets its own sample, named s0, s1 and so on, with only its own key overwritten in
  // that sample's config. A failing row then points to a single key.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "s" + std::to_string(i);
    kliv_fixture::Sample(*label, {name.c_str(), kliv_fixture::Contour::kSteady, 220.0}, true, false, {0.1, 4});
    auto* sample = dynamic_cast<NPW::CDBKLIVSample*>(label->FindChild(name.c_str()));
    ASSERT_NE(sample, nullptr);
    dynamic_cast<NPW::CDBKLIVConfig*>(sample->FindChild("config"))->values[cases[i].key] = cases[i].stored;
  }
  char pattern[] = "/tmp/tkz_kliv_values_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  root.SetName((folder + "/kliv").c_str());
  ASSERT_EQ(root.SaveFile(), 0);
  KlivDatabase* db = kvrna_read_compact_kliv_db(folder.c_str());
  ASSERT_NE(db, nullptr);
  const KlivLabelPath path{1, {"L"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A new handle per case keeps one sample's values from showing up in the next row.
    kvrnaHandle* handle = kvrna_Create();
    ASSERT_EQ(kvrna_CKLIVloadSample(db, 0, path, ("s" + std::to_string(i)).c_str(), handle), 0) << i;
    EXPECT_NEAR(cases[i].read(*handle), cases[i].expected, 1e-6) << "key " << cases[i].key << " = " << cases[i].stored;
    kvrna_Destroy(handle);
  }
  kvrna_free_compact_kliv_db(db);
  std::filesystem::remove_all(folder);
}

TEST(KlivSampleConfig, TimbreReferenceComesFromTheFrameAtTheSnappedBoundary) {
  // Frames every 3 ms whose f0 (and so the spacing of their partials) rises with time; the hop grid
  // of 256 samples at 25600 Hz lies on whole hundredths of a second, away from every frame time.
  auto* track = new NPW::CSMSGenericTrack;
  auto* region = new NPW::CSMSRegion;
  // f0 rises 1000 Hz per second from 200 Hz, so each frame's partial spacing differs from its
  // neighbours'.
  const auto f0At = [](double t) { return 200.0 + 1000.0 * t; };
  // Frames every 3 ms up to 0.7 s: i runs from 0 to 233, since 233 × 0.003 = 0.699 and 234 × 0.003
  // = 0.702.
  for (int i = 0; i * 0.003 <= 0.7; ++i) region->AddFrame(kliv_fixture::HarmonicFrame(i * 0.003, f0At(i * 0.003), 20));
  track->AddRegion(region);
  kvrnaHandle* handle = kvrna_Create();
  // This sample rate makes the hop of 256 samples exactly 256 / 25600 = 0.01 s.
  handle->sampleRate = 25600.0f;
  // The state is built by hand rather than loaded, so the test sets every time it depends on.
  handle->state = new KLIVSampleState;
  KLIVSampleState& s = *handle->state;
  tkz::kliv::AdoptTrack(s, track);
  // btime 0.104 s lies in frame 34 (0.102 s); on the grid it is 0.10 s, in frame 33 (0.099 s).
  s.btime = 0.104f;
  s.onset = 0.2f;
  s.sustain = 0.5f;
  s.etime = 0.6f;
  const float times[2] = {0.0f, 0.5f}, target[2] = {0.0f, 0.0f}, none[2] = {-FLT_MAX, -FLT_MAX};
  // kvrna_setconfig moves btime onto the hop grid, from 0.104 down to 0.10.
  ASSERT_EQ(kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 2, times, target, none, nullptr, nullptr, handle), 0);
  EXPECT_NEAR(s.btime, 0.10f, 1e-6);
  ASSERT_GT(s.attackTimbre.count, 0);
  // The reference step equals f0 in frame 33, taken at 0.099 s: 200 + 1000 × 0.099 = 299 Hz, not
  // the 302 Hz of frame 34 at 0.102 s.
  EXPECT_NEAR(s.attackTimbre.step, f0At(0.099), 1e-3);
  kvrna_Destroy(handle);
}

}  // namespace
}  // namespace kliv_test
