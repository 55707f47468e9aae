// The "ENV " body of analysis curves: one fixture per layout built byte by byte, round trips, and
// corrupt bodies.

#include <gtest/gtest.h>

#include <memory>

#include "npw/base/envelope.h"
#include "base/curves/envelope_test_curves.h"

namespace NPW {
namespace {

using namespace tkz::test::envelope;

// A one-point curve quantised to 8 bits: the value 5 in 0 .. 10 is stored as 127 and read back as
// 10 × 127/255, and the reader holds two points.
TEST(NpwEnvelopeBody, SingleValueLayout) {
  CEnvelope curve;
  curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeStep, 0.0f, 10.0f, 5.0f, 1, 0, 0);
  curve.SetQuantisation(1);
  const auto expected = Body(0x800000 | 0x200000 | 0x20000 | 1, 1, 0.0f, 10.0f, 5.0f).U8(127).Get();
  EXPECT_EQ(WrittenBody(curve), expected);
  CEnvelope read;
  EXPECT_EQ(ReadBodyFrom(read, expected), 0);
  EXPECT_EQ(read.GetStorage(), kEnvelopePoints);
  EXPECT_FLOAT_EQ(read.GetValue(0.5), 10.0f * 127.0f / 255.0f);
  EXPECT_EQ(read.GetPointCount(), 2);
  EXPECT_EQ(read.IsUntouched(), 0);  // the single value was written through SetValue
  // An unset curve with one sample writes the single-value layout.
  CEnvelope unset;
  // An unset curve with one sample writes a single float value.
  unset.Setup(tkz::kEnvelopeUnset, 0, 0, 0.0f, 0.0f, 0.0f, 1, 0, 0);
  EXPECT_EQ(WrittenBody(unset), Body(0x1, 4, 0.0f, 0.0f, 0.0f).F32(0.0f).Get());
}

// Positions are 16-bit and values 8-bit: 21845/65535 is the middle position, and 51 maps to -100 +
// 200 × 51/255 = -60.
TEST(NpwEnvelopeBody, PointListLayouts) {
  // 16-bit positions and 8-bit values; a referenced curve comes back inline.
  const auto eight = Body(0x10000 | 0x200000 | 0x20000 | 0x40000 | 2, 9, -100.0f, 100.0f, 0.0f)
                         .U16(0).U16(21845).U16(65535)
                         .U8(0).U8(51).U8(255)
                         .Get();
  CEnvelope curve;
  EXPECT_EQ(ReadBodyFrom(curve, eight), 0);
  EXPECT_EQ(curve.GetStorage(), kEnvelopePoints);
  ASSERT_EQ(curve.GetPointCount(), 3);
  EXPECT_EQ(curve.PointAt(1).position, 21845 / 65535.0);
  EXPECT_FLOAT_EQ(curve.PointAt(1).value, -100.0f + 200.0f * 51.0f / 255.0f);
  EXPECT_EQ(curve.PointAt(2).value, 100.0f);
  // Written back from its referenced origin, the same bytes result.
  CEnvelope referenced;
  // Points copied into a referenced curve and quantised the same way write the same bytes back.
  SetPoints(referenced, PointsOf(curve), kEnvelopeReferenced, kEnvelopeLinear, -100.0f, 100.0f);
  referenced.SetQuantisation(1);
  EXPECT_EQ(WrittenBody(referenced), eight);

  // Float pairs, with the uniform and min-as-silence flags.
  const auto floats = Body(0x800000 | 0x20000 | 0x100000 | 0x80000 | 2, 24, 0.0f, 10.0f, 0.0f)
                          .F32(0.0f).F32(1.0f).F32(0.5f).F32(20.0f).F32(1.0f).F32(3.0f)
                          .Get();
  CEnvelope pairs;
  EXPECT_EQ(ReadBodyFrom(pairs, floats), 0);
  EXPECT_EQ(PointsOf(pairs), (Points{{0.0, 1.0f}, {0.5, 20.0f}, {1.0, 3.0f}}));  // not limited
  EXPECT_EQ(pairs.GetUniform(), 1);
  EXPECT_EQ(pairs.GetMinAsSilence(), 1);
  EXPECT_EQ(pairs.GetInterpolation(), kEnvelopeStep);
  EXPECT_EQ(WrittenBody(pairs), floats);
}

TEST(NpwEnvelopeBody, SampleLayout) {
  const auto bytes = Body(0x20000 | 0x40000 | 0x400000 | 3, 12, 0.0f, 5.0f, 1.0f).F32(1.0f).F32(9.0f).F32(2.5f).Get();
  CEnvelope curve;
  EXPECT_EQ(ReadBodyFrom(curve, bytes), 0);
  EXPECT_EQ(curve.GetStorage(), kEnvelopeSamples);
  // The 9 is limited to the maximum of 5 when read.
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{1.0f, 5.0f, 2.5f}));  // limited on the way in
  // Even with quantisation 2, the samples are written back as floats.
  curve.SetQuantisation(2);
  EXPECT_EQ(WrittenBody(curve), Body(0x20000 | 0x40000 | 0x400000 | 3, 12, 0.0f, 5.0f, 1.0f)
                                    .F32(1.0f).F32(5.0f).F32(2.5f)
                                    .Get());
}

// With minimum equal to maximum, every quantised value is 0; the middle position 0.5 is stored as
// 32767.
TEST(NpwEnvelopeBody, QuantisedValuesOfAZeroWidthRangeAreZero) {
  CEnvelope flat;
  SetPoints(flat, {{0.0, 3.0f}, {0.5, 3.0f}, {1.0, 3.0f}}, kEnvelopePoints, kEnvelopeLinear, 3.0f, 3.0f);
  flat.SetQuantisation(2);
  EXPECT_EQ(WrittenBody(flat), Body(0xC60002, 12, 3.0f, 3.0f, 3.0f)
                                   .U16(0).U16(32767).U16(65535)
                                   .U16(0).U16(0).U16(0)
                                   .Get());
  CEnvelope single;
  single.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, 3.0f, 3.0f, 3.0f, 1, 0, 0);
  single.SetQuantisation(1);
  EXPECT_EQ(WrittenBody(single), Body(0xA60001, 1, 3.0f, 3.0f, 3.0f).U8(0).Get());
}

TEST(NpwEnvelopeBody, RoundTripThroughTheRegistry) {
  CEnvelope curve;
  SetPoints(curve, {{0.0, 1.0f}, {0.3, 2.0f}, {1.0, 4.0f}}, kEnvelopeReferenced, kEnvelopeLinear, 0.0f, 5.0f);
  curve.SetName("pitch");
  // The writer's braces end its lifetime before a reader is made over the same file.
  FILE* file = std::tmpfile();
  {
    ChunkStream out(file, 0);
    ASSERT_EQ(curve.Write(out), 0);
  }
  ChunkStream in(file, 0);
  std::unique_ptr<CChunk> chunk(in.CreateNextChunk());
  auto* read = dynamic_cast<CEnvelope*>(chunk.get());
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->Read(in), 0);
  EXPECT_EQ(read->GetStorage(), kEnvelopePoints);
  // Position 0.3 comes back as 0.3f widened to double, so positions go through a 32-bit float on
  // the way through the file.
  EXPECT_EQ(PointsOf(*read), (Points{{0.0, 1.0f}, {static_cast<double>(0.3f), 2.0f}, {1.0, 4.0f}}));
  std::fclose(file);
}

// Each malformed body makes ReadBody return 4 and leaves the curve unset with no samples.
TEST(NpwEnvelopeBody, CorruptBodiesLeaveTheCurveEmpty) {
  const std::vector<std::vector<uint8_t>> bodies = {
      {0x03, 0x00, 0x02},
      Body(0x20003, 400, 0.0f, 1.0f, 0.0f).F32(1.0f).Get(),
      Body(0x800000 | 0x20000 | 1, 3, 0.0f, 1.0f, 0.0f).U16(1).U8(0).Get(),
      Body(0x800000 | 0x20000 | 2, 0xFFFFFFF0u, 0.0f, 1.0f, 0.0f).Get(),
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    CEnvelope curve(3);
    MemoryFile file(bodies[i]);
    ChunkStream stream(file.get(), 0);
    EXPECT_EQ(curve.ReadBody(stream), 4) << "body " << i;
    EXPECT_EQ(curve.GetStorage(), tkz::kEnvelopeUnset) << "body " << i;
    EXPECT_EQ(curve.GetSampleCount(), 0) << "body " << i;
  }
  // On a stream with no file, ReadBody and WriteBody both return 4, and the curve's storage stays
  // points.
  CEnvelope noFile(0);
  ChunkStream closed;
  EXPECT_EQ(noFile.ReadBody(closed), 4);
  EXPECT_EQ(noFile.WriteBody(closed), 4);
  EXPECT_EQ(noFile.GetStorage(), kEnvelopePoints);
}

}  // namespace
}  // namespace NPW
