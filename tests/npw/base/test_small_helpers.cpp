#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include <dlfcn.h>


#include "npw/base/envelope.h"
#include "npw/base/kliv_loop_model.h"
#include "npw/base/pitch_mark_f0_estimator.h"
#include "npw/base/text_helpers.h"
#include "platform/config.h"

namespace NPW {
namespace {

TEST(TextHelpers, LowerCopyAndContainment) {
  EXPECT_EQ(ToLowerCopy("Sample_A4.WAV"), "sample_a4.wav");
  EXPECT_EQ(ToLowerCopy(""), "");
  EXPECT_TRUE(StringContains("lo", "hello"));
  EXPECT_FALSE(StringContains("hello", "lo")) << "the second text is the one searched";
  EXPECT_TRUE(StringContains("", "x"));
  EXPECT_FALSE(StringContains("LO", "hello"));
}

TEST(TextHelpers, KeyedValues) {
  std::istringstream in("gain : 2.5 count : 7 gain = 3 level : x other : 1 tail");
  float f = -1;
  int i = -1;
  EXPECT_EQ(ReadKeyedFloat("gain", in, &f), 0);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(ReadKeyedInt("count", in, &i), 0);
  EXPECT_EQ(i, 7);
  // "=" is not ":": the key and the "=" are consumed, the value is not.
  EXPECT_EQ(ReadKeyedFloat("gain", in, &f), 1);
  EXPECT_EQ(f, 2.5f);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "3");
  // A value that is not a number leaves the output alone.
  EXPECT_EQ(ReadKeyedFloat("level", in, &f), 1);
  EXPECT_EQ(f, 2.5f);
  in.clear();
  in >> word;  // "x"
  // Another key: only that word is consumed.
  EXPECT_EQ(ReadKeyedInt("count", in, &i), 1);
  in >> word;
  EXPECT_EQ(word, ":");
  in >> word >> word;  // "1", "tail"
  EXPECT_EQ(ReadKeyedInt("tail", in, &i), 1) << "the stream ended";
  // An integer beyond the int range is a failed read too, not its range limit.
  std::istringstream huge("count : 99999999999");
  EXPECT_EQ(ReadKeyedInt("count", huge, &i), 1);
  EXPECT_EQ(i, 7);
}

// The module folder is that of the library module holding the code, not the running program's: in this
// program (the library's objects linked in) the program's folder; inside a module loaded from a folder
// of its own, that folder.
TEST(TextHelpers, ModuleDirectoryIsTheLibraryModulesFolder) {
  const std::string folder = GetModuleDirectory();
  EXPECT_FALSE(folder.empty());
  EXPECT_EQ(folder, tkz::platform::LibraryDirectory());
  EXPECT_NE(folder.back(), '/');

  const std::filesystem::path module = std::filesystem::canonical(TKZ_MODULE_FOLDER_PROBE);
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Probe = int (*)(char*, int);
  auto probe = reinterpret_cast<Probe>(dlsym(handle, "ProbeModuleDirectory"));
  ASSERT_NE(probe, nullptr) << dlerror();
  char buffer[4096];
  const int length = probe(buffer, sizeof buffer);
  ASSERT_GT(length, 0);
  const std::string inModule(buffer, static_cast<size_t>(length));
  EXPECT_EQ(inModule, module.parent_path().string());
  EXPECT_NE(inModule, tkz::platform::ExecutableDirectory());
  dlclose(handle);
}

// Four points at 0, 1/3, 2/3 and 1 holding 0, 10, 20, 30.
void FourPoints(CEnvelope& curve, uint8_t storage) {
  ASSERT_EQ(curve.Setup(storage, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 4, 1, 0), 0);
  for (int i = 0; i < 4; ++i) curve.PointAt(i).value = 10.0f * i;
}

TEST(EnvelopeMovePoint, InnerPointsMoveWithinTheirNeighbours) {
  for (uint8_t storage : {tkz::kEnvelopeReferenced, tkz::kEnvelopePoints}) {
    CEnvelope curve;
    FourPoints(curve, storage);
    const double third = curve.PointAt(1).position;
    const double twoThirds = curve.PointAt(2).position;
    ASSERT_EQ(curve.IsUntouched(), 1);

    // First and last points do not move; nothing else changes either.
    EXPECT_EQ(curve.MovePoint(0, 0.5), 0);
    EXPECT_EQ(curve.MovePoint(3, 0.5), 0);
    EXPECT_EQ(curve.MovePoint(-1, 0.5), 0);
    EXPECT_EQ(curve.MovePoint(4, 0.5), 0);
    // A position that is not a number has no place between the neighbours: refused like an outer point.
    EXPECT_EQ(curve.MovePoint(1, std::nan("")), 0);
    EXPECT_EQ(curve.PointAt(1).position, third);
    EXPECT_EQ(curve.PointAt(0).position, 0.0);
    EXPECT_EQ(curve.PointAt(3).position, 1.0);
    EXPECT_EQ(curve.IsUntouched(), 1);

    EXPECT_EQ(curve.MovePoint(1, 0.5), 0);
    EXPECT_EQ(curve.PointAt(1).position, 0.5);
    EXPECT_EQ(curve.PointAt(1).value, 10.0f);
    EXPECT_EQ(curve.IsUntouched(), 0);

    curve.MovePoint(1, 0.9);  // past the next point
    EXPECT_EQ(curve.PointAt(1).position, twoThirds - 2e-8);
    curve.MovePoint(2, twoThirds - 2e-8);  // onto the point before it
    EXPECT_EQ(curve.PointAt(2).position, curve.PointAt(1).position + 2e-8);
    curve.MovePoint(1, -1.0);
    EXPECT_EQ(curve.PointAt(1).position, 2e-8);
    EXPECT_EQ(curve.PointAt(1).value, 10.0f);
    EXPECT_NE(third, 2e-8);
  }
}

TEST(EnvelopeMovePoint, SampleCurvesDoNotChange) {
  CEnvelope samples;
  ASSERT_EQ(
      samples.Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.5f, 4, 0, 0), 0);
  EXPECT_EQ(samples.MovePoint(1, 0.5), 0);
  EXPECT_EQ(samples.IsUntouched(), 1);
  EXPECT_EQ(samples.GetSampleCount(), 4);
  CEnvelope unset;
  EXPECT_EQ(unset.MovePoint(1, 0.5), 0);
  EXPECT_EQ(unset.IsUntouched(), 0);
}

TEST(KlivLoopModel, StartsEmptyAndIsHandedOnlyWithACollection) {
  KlivLoopModel& model = SharedKlivLoopModel();
  EXPECT_TRUE(model.texts[0].empty() && model.texts[1].empty() && model.texts[2].empty());
  EXPECT_TRUE(model.segments.empty());
  EXPECT_EQ(model.collection, nullptr);
  EXPECT_EQ(KlivLoopModelForRenderer(), nullptr);
  EXPECT_EQ(model.NearestSegment(0.0f), nullptr);

  model.collection.reset(new CEmptyChunk());
  EXPECT_EQ(KlivLoopModelForRenderer(), &model);
  model.collection.reset();
  EXPECT_EQ(KlivLoopModelForRenderer(), nullptr);
}

TEST(KlivLoopModel, NearestSegmentAndWrapping) {
  KlivLoopModel model;
  model.segments = {{1.0f, 3.0f, 0, 0, 100.0f}, {5.0f, 6.0f, 0, 0, 300.0f}, {7.0f, 9.0f, 0, 0, 100.0f}};
  EXPECT_EQ(model.NearestSegment(90.0f), &model.segments[0]) << "the first of two at the same distance";
  EXPECT_EQ(model.NearestSegment(250.0f), &model.segments[1]);
  EXPECT_EQ(model.NearestSegment(200.0f), &model.segments[0]) << "a tie goes to the first";
  // start + t - floor(t / length) x length.
  EXPECT_DOUBLE_EQ(KlivLoopModel::WrapIntoSegment(model.segments[0], 5.0), 2.0);
  EXPECT_DOUBLE_EQ(KlivLoopModel::WrapIntoSegment(model.segments[0], 0.5), 1.5);
  EXPECT_DOUBLE_EQ(KlivLoopModel::WrapIntoSegment({4.0f, 4.0f, 0, 0, 0}, 5.0), 4.0);
}

TEST(PitchMarkF0Estimator, ConstructionSetsTheRecordsStartingValues) {
  float input[64] = {};
  double filtered[64] = {};
  PitchMarkF0Estimator estimator(nullptr, input, filtered, 64, 44100);
  EXPECT_EQ(estimator.inputRing, input);
  EXPECT_EQ(estimator.filtered, filtered);
  EXPECT_EQ(estimator.ringLength, 64);
  EXPECT_EQ(estimator.rate, 44100);
  EXPECT_EQ(estimator.slots, nullptr);
  ASSERT_NE(estimator.marks, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(estimator.marks[i], 0);
  ASSERT_NE(estimator.history, nullptr);
  EXPECT_EQ(estimator.historyLength, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(estimator.history[i], 0.0f);
  EXPECT_EQ(estimator.scanPos, 0);
  EXPECT_EQ(estimator.readPos, 0);
  EXPECT_EQ(estimator.stageSlot, 0);
  EXPECT_EQ(estimator.estimate, 0.0f);
  EXPECT_EQ(estimator.decayTime, 0.02);
  EXPECT_EQ(estimator.gain, 1.0f);
  EXPECT_EQ(estimator.heldGain, 1.0f);
  EXPECT_EQ(estimator.spareGain, 1.0f);
  EXPECT_EQ(estimator.lastMarkPos, -1);
  EXPECT_EQ(estimator.threshold, 0.0f);
  EXPECT_EQ(estimator.histPos[29], 0);
}

}  // namespace
}  // namespace NPW
