// The "ENV " body of engine curves: fixtures built byte by byte from the layout, round trips through the
// chunk framework, and corrupt bodies.

#include <gtest/gtest.h>

#include <memory>

#include "base/curves/envelope.h"
#include "base/curves/envelope_test_curves.h"

namespace TKZ5 {
namespace {

using namespace tkz::test::envelope;

// ---- writing -------------------------------------------------------------------------------------------

TEST(EnvelopeBodyWrite, SingleValueOfAPointCurve) {
  // Every case writes the same single byte of code 127, so only the flags change with the value
  // kind and the interpolation.
  struct Case {
    uint8_t kind;
    uint8_t interpolation;
    uint32_t flags;
  };
  const Case cases[] = {
      {kEnvelopeReal, kEnvelopeStep, 0x800000 | 0x200000 | 0x20000 | 1},
      {kEnvelopeInteger, kEnvelopeStep, 0x800000 | 0x200000 | 1},
      {kEnvelopeReal, kEnvelopeLinear, 0x800000 | 0x200000 | 0x20000 | 0x40000 | 1},
  };
  for (const Case& c : cases) {
    CEnvelope curve;
    curve.Setup(kEnvelopePoints, c.kind, c.interpolation, 0.0f, 10.0f, 5.0f, 1, 0, 0);
    curve.SetQuantisation(1);
    // 5 on 0..10 is code trunc(127.5).
    EXPECT_EQ(WrittenBody(curve), Body(c.flags, 1, 0.0f, 10.0f, 5.0f).U8(127).Get()) << std::hex << c.flags;
  }
  // Without a quantisation call the single value is written as a 4-byte float, which is why the
  // announced length is 4.
  CEnvelope wide;
  wide.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, -200.0f, 200.0f, 3.0f, 1, 0, 0);
  EXPECT_EQ(WrittenBody(wide), Body(0x860001, 4, -200.0f, 200.0f, 3.0f).F32(3.0f).Get());
  // Quantisation 2 writes the single value as a 16-bit code, so the length drops to 2.
  wide.SetQuantisation(2);
  // (3 + 200) / 400 * 65535 = 33259.01
  EXPECT_EQ(WrittenBody(wide), Body(0xC60001, 2, -200.0f, 200.0f, 3.0f).U16(33259).Get());
}

TEST(EnvelopeBodyWrite, SampleCurves) {
  CEnvelope one;
  SetSamples(one, {2.5f}, kEnvelopeStep, 0.0f, 0.0f, 10.0f);
  // One sample keeps its 4-byte float, since the quantisation is left unset here.
  EXPECT_EQ(WrittenBody(one), Body(0x20001, 4, 0.0f, 10.0f, 0.0f).F32(2.5f).Get());
  CEnvelope three;
  SetSamples(three, {1.0f, 2.0f, 3.0f}, kEnvelopeStep, 0.0f, 0.0f, 10.0f);
  EXPECT_EQ(WrittenBody(three), Body(0x20003, 12, 0.0f, 10.0f, 0.0f).F32(1.0f).F32(2.0f).F32(3.0f).Get());
  // The quantisation bit is written for samples too, but their data stay floats.
  three.SetQuantisation(2);
  EXPECT_EQ(WrittenBody(three), Body(0x420003, 12, 0.0f, 10.0f, 0.0f).F32(1.0f).F32(2.0f).F32(3.0f).Get());
  // A curve without storage writes an empty sample list.
  CEnvelope unset;
  // A default-constructed curve writes a range of 0..0, a default of 0 and a data length of 0,
  // with no data bytes after the fixed part.
  EXPECT_EQ(WrittenBody(unset), Body(0x3, 0, 0.0f, 0.0f, 0.0f).Get());
}

TEST(EnvelopeBodyWrite, PointLists) {
  CEnvelope coded;
  SetPoints(coded, {{0.0, -1.0f}, {0.5, 0.0f}, {1.0, 1.0f}}, kEnvelopePoints, kEnvelopeLinear, -1.0f, 1.0f);
  coded.SetQuantisation(2);
  // Length 12 is three 16-bit positions plus three 16-bit values. Position 0.5 gives 0.5 * 65535 =
  // 32767.5, truncated to 32767, and value 0 on -1..1 gives the same code.
  EXPECT_EQ(WrittenBody(coded), Body(0xC60002, 12, -1.0f, 1.0f, 0.0f)
                                    .U16(0).U16(32767).U16(65535)
                                    .U16(0).U16(32767).U16(65535)
                                    .Get());
  coded.SetQuantisation(1);
  // Quantisation 1 keeps the positions at 16 bits but writes the values as bytes, so 6 + 3 = 9.
  // Value 0 is (0 + 1) / 2 * 255 = 127.5, truncated to 127.
  EXPECT_EQ(WrittenBody(coded),
            Body(0xA60002, 9, -1.0f, 1.0f, 0.0f).U16(0).U16(32767).U16(65535).U8(0).U8(127).U8(255).Get());
  CEnvelope floats;
  SetPoints(floats, {{0.0, 1.0f}, {0.25, 2.0f}, {1.0, 3.0f}}, kEnvelopeReferenced, kEnvelopeCubic, 0.0f, 5.0f, 1, 1);
  // Neither positions nor values are coded here, so three position/value pairs take 3 * 8 = 24
  // bytes as floats.
  EXPECT_EQ(WrittenBody(floats), Body(0x10000 | 0x20000 | 0x1000000 | 0x100000 | 0x80000 | 2, 24, 0.0f, 5.0f, 0.0f)
                                     .F32(0.0f).F32(1.0f).F32(0.25f).F32(2.0f).F32(1.0f).F32(3.0f)
                                     .Get());
}

TEST(EnvelopeBodyWrite, CodesOfDegenerateRangesAndStrayValues) {
  // A range of zero width codes every value as 0.
  CEnvelope flat;
  SetPoints(flat, {{0.0, 4.0f}, {0.5, 4.0f}, {1.0, 4.0f}}, kEnvelopePoints, kEnvelopeLinear, 4.0f, 4.0f);
  flat.SetQuantisation(1);
  // The positions are still coded as usual, so only the value codes collapse to 0.
  EXPECT_EQ(WrittenBody(flat), Body(0xA60002, 9, 4.0f, 4.0f, 4.0f).U16(0).U16(32767).U16(65535).U8(0).U8(0).U8(0).Get());
  // Values outside the range (as read from a point list) take the nearest code.
  CEnvelope stray;
  SetPoints(stray, {{0.0, -50.0f}, {1.0, 50.0f}}, kEnvelopePoints, kEnvelopeLinear, 0.0f, 10.0f);
  stray.SetQuantisation(1);
  // Two points give 2 * 2 + 2 * 1 = 6 bytes: -50 below the range takes code 0 and 50 above it
  // takes 255.
  EXPECT_EQ(WrittenBody(stray), Body(0xA60002, 6, 0.0f, 10.0f, 0.0f).U16(0).U16(65535).U8(0).U8(255).Get());
}

TEST(EnvelopeBodyWrite, NoFile) {
  CEnvelope curve(0);
  ChunkStream stream;
  // A stream built without a file makes both the write and the read return 4.
  EXPECT_EQ(curve.WriteBody(stream), 4);
  EXPECT_EQ(curve.ReadBody(stream), 4);
  // The failed read leaves the set-up of CEnvelope(0) in place, including its minimum of -200.
  EXPECT_EQ(curve.GetStorage(), kEnvelopePoints);  // unchanged
  EXPECT_EQ(curve.GetMinimum(), -200.0f);
}

// ---- reading fixtures ----------------------------------------------------------------------------------

TEST(EnvelopeBodyRead, ReferencedPointListComesBackInline) {
  CEnvelope curve;
  // Integer kind, step, float pairs; values are stored as decoded, without limits.
  const auto bytes = Body(0x10002, 24, 0.0f, 10.0f, 1.0f)
                         .F32(0.0f).F32(2.0f).F32(0.5f).F32(50.0f).F32(1.0f).F32(-3.5f)
                         .Get();
  // Three float pairs make the 24 bytes, and the value 50 is kept although the range ends at 10.
  EXPECT_EQ(ReadBodyFrom(curve, bytes), 0);
  EXPECT_EQ(curve.GetStorage(), kEnvelopePoints);
  EXPECT_EQ(curve.GetValueKind(), kEnvelopeInteger);
  EXPECT_EQ(curve.GetInterpolation(), kEnvelopeStep);
  EXPECT_EQ(PointsOf(curve), (Points{{0.0, 2.0f}, {0.5, 50.0f}, {1.0, -3.5f}}));
  // The read header keeps the flags and length exactly as they were read.
  EXPECT_EQ(curve.GetReadHeader().flags, 0x10002u);
  EXPECT_EQ(curve.GetReadHeader().length, 24u);
}

TEST(EnvelopeBodyRead, CodedPointLists) {
  CEnvelope wide;
  const auto sixteen = Body(0x800000 | 0x400000 | 0x20000 | 0x40000 | 2, 12, -200.0f, 200.0f, 0.0f)
                           .U16(0).U16(32768).U16(65535)
                           .U16(0).U16(100).U16(65535)
                           .Get();
  EXPECT_EQ(ReadBodyFrom(wide, sixteen), 0);
  ASSERT_EQ(wide.GetPointCount(), 3);
  // A 16-bit position code reads back as code / 65535, so 32768 is not rounded to 0.5.
  EXPECT_EQ(wide.PointAt(1).position, 32768 / 65535.0);
  EXPECT_EQ(wide.PointAt(2).position, 1.0);
  EXPECT_EQ(wide.PointAt(0).value, -200.0f);
  // Code 100 maps to minimum + range * code / 65535, which is -200 + 400 * 100 / 65535.
  EXPECT_FLOAT_EQ(wide.PointAt(1).value, -200.0f + 400.0f * 100.0f / 65535.0f);
  EXPECT_EQ(wide.PointAt(2).value, 200.0f);
  EXPECT_EQ(wide.GetInterpolation(), kEnvelopeLinear);

  CEnvelope narrow;
  // With 8-bit value codes on 0..255, each code maps straight to its own value: 3 reads as 3 and
  // 255 reads as 255.
  const auto eight = Body(0x800000 | 0x200000 | 0x20000 | 2, 6, 0.0f, 255.0f, 0.0f)
                         .U16(0).U16(65535).U8(3).U8(255)
                         .Get();
  EXPECT_EQ(ReadBodyFrom(narrow, eight), 0);
  EXPECT_EQ(PointsOf(narrow), (Points{{0.0, 3.0f}, {1.0, 255.0f}}));
}

TEST(EnvelopeBodyRead, SingleValues) {
  CEnvelope coded;
  EXPECT_EQ(ReadBodyFrom(coded, Body(0x800000 | 0x400000 | 0x20000 | 1, 2, 0.0f, 10.0f, 1.0f).U16(65535).Get()), 0);
  // A single value becomes a two-point curve carrying that value at 0 and at 1. Code 65535 is the
  // maximum, 10.
  EXPECT_EQ(PointsOf(coded), (Points{{0.0, 10.0f}, {1.0, 10.0f}}));
  // A float single value goes through the limits.
  CEnvelope limited;
  EXPECT_EQ(ReadBodyFrom(limited, Body(0x800000 | 0x20000 | 1, 4, 0.0f, 10.0f, 1.0f).F32(30.0f).Get()), 0);
  EXPECT_EQ(PointsOf(limited), (Points{{0.0, 10.0f}, {1.0, 10.0f}}));
  CEnvelope sample;
  // A sample single value stays in sample storage as one sample instead of becoming two points.
  EXPECT_EQ(ReadBodyFrom(sample, Body(0x20001, 4, 0.0f, 10.0f, 1.0f).F32(6.0f).Get()), 0);
  EXPECT_EQ(sample.GetStorage(), kEnvelopeSamples);
  EXPECT_EQ(SamplesOf(sample), std::vector<float>{6.0f});
}

TEST(EnvelopeBodyRead, SampleListsAreLimited) {
  CEnvelope curve;
  // Integer kind, cubic (cubic wins over linear), min-as-silence and uniform flags.
  const uint32_t flags = 0x1000000 | 0x40000 | 0x80000 | 0x100000 | 3;
  EXPECT_EQ(ReadBodyFrom(curve, Body(flags, 12, -5.0f, 5.0f, 0.0f).F32(2.7f).F32(-9.0f).F32(7.0f).Get()), 0);
  // Integer kind turns 2.7 into 2, and the limits move -9 to -5 and 7 to 5.
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{2.0f, -5.0f, 5.0f}));
  EXPECT_EQ(curve.GetInterpolation(), kEnvelopeCubic);
  EXPECT_EQ(curve.GetMinAsSilence(), 1);
  EXPECT_EQ(curve.GetUniform(), 1);
}

TEST(EnvelopeBodyRead, ShortPointListsKeepTheSetUpEnds) {
  CEnvelope one;
  // The one pair read sets the first point, and the end point keeps the default of 4.
  EXPECT_EQ(ReadBodyFrom(one, Body(0x800000 | 0x20000 | 2, 8, 0.0f, 10.0f, 4.0f).F32(0.0f).F32(7.0f).Get()), 0);
  EXPECT_EQ(PointsOf(one), (Points{{0.0, 7.0f}, {1.0, 4.0f}}));
  CEnvelope none;
  // A data length of 0 reads no pairs, so both ends keep the default.
  EXPECT_EQ(ReadBodyFrom(none, Body(0x800000 | 0x20000 | 2, 0, 0.0f, 10.0f, 4.0f).Get()), 0);
  EXPECT_EQ(PointsOf(none), (Points{{0.0, 4.0f}, {1.0, 4.0f}}));
}

TEST(EnvelopeBodyRead, ThinningKeepsEveryFactorthEntryAndTheLast) {
  // Ten position/value pairs at 8 bytes each give the length of 80.
  ByteBuilder points = Body(0x800000 | 0x20000 | 0x40000 | 2, 80, 0.0f, 100.0f, 0.0f);
  for (int i = 0; i < 10; ++i) points.F32(i / 9.0f).F32(static_cast<float>(i));
  CThinEnvelope thin(3);
  EXPECT_EQ(ReadBodyFrom(thin, points.Get()), 0);
  // Ten entries at factor 3 keep three of them: entries 0 and 3 and then the last.
  ASSERT_EQ(thin.GetPointCount(), 3);
  EXPECT_EQ(thin.PointAt(0).value, 0.0f);
  EXPECT_EQ(thin.PointAt(1).value, 3.0f);
  EXPECT_EQ(thin.PointAt(2).value, 9.0f);
  EXPECT_EQ(thin.PointAt(2).position, 1.0);

  ByteBuilder samples = Body(0x20003, 40, 0.0f, 100.0f, 0.0f);
  for (int i = 0; i < 10; ++i) samples.F32(static_cast<float>(i));
  CThinEnvelope thinSamples(4);
  EXPECT_EQ(ReadBodyFrom(thinSamples, samples.Get()), 0);
  // At factor 4 the ten samples keep only entry 0 and the last.
  EXPECT_EQ(SamplesOf(thinSamples), (std::vector<float>{0.0f, 9.0f}));
  CThinEnvelope tooThin(20);  // fewer entries than the factor: the last one alone
  EXPECT_EQ(ReadBodyFrom(tooThin, samples.Get()), 0);
  EXPECT_EQ(SamplesOf(tooThin), std::vector<float>{9.0f});
  CThinEnvelope single(3);
  // A single value is spread to both ends, whatever the thinning factor.
  EXPECT_EQ(ReadBodyFrom(single, Body(0x800000 | 0x20000 | 1, 4, 0.0f, 10.0f, 0.0f).F32(6.0f).Get()), 0);
  EXPECT_EQ(PointsOf(single), (Points{{0.0, 6.0f}, {1.0, 6.0f}}));
  CThinEnvelope below(0);
  // A factor of 0 is stored as 1.
  EXPECT_EQ(below.GetThinning(), 1);
}

// ---- round trips through the chunk framework -----------------------------------------------------------

void ExpectRoundTrip(CEnvelope& curve) {
  FILE* file = std::tmpfile();
  {
    ChunkStream out(file, 0);
    // The out stream is closed at the end of this block, before the same file is read back.
    ASSERT_EQ(curve.Write(out), 0);
  }
  ChunkStream in(file, 0);
  // The chunk is taken from its header in the file, and the cast below checks that an envelope
  // came back.
  std::unique_ptr<CChunk> chunk(in.CreateNextChunk());
  ASSERT_NE(chunk, nullptr);
  auto* read = dynamic_cast<CEnvelope*>(chunk.get());
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->Read(in), 0);
  // Referenced storage is written as a plain point list, so it reads back as inline points.
  EXPECT_EQ(read->GetStorage(), curve.GetStorage() == kEnvelopeReferenced ? kEnvelopePoints : curve.GetStorage());
  EXPECT_EQ(read->GetValueKind(), curve.GetValueKind());
  EXPECT_EQ(read->GetInterpolation(), curve.GetInterpolation());
  EXPECT_EQ(read->GetMinimum(), curve.GetMinimum());
  EXPECT_EQ(read->GetMaximum(), curve.GetMaximum());
  EXPECT_EQ(read->GetDefault(), curve.GetDefault());
  EXPECT_EQ(read->GetUniform(), curve.GetUniform());
  EXPECT_EQ(read->GetMinAsSilence(), curve.GetMinAsSilence());
  if (curve.IsPointCurve()) {
    EXPECT_EQ(PointsOf(*read), PointsOf(curve));
  } else {
    EXPECT_EQ(SamplesOf(*read), SamplesOf(curve));
  }
  std::fclose(file);
}

TEST(EnvelopeBodyRoundTrip, CurvesOfEveryLayout) {
  CEnvelope points;
  SetPoints(points, {{0.0, 1.0f}, {0.25, -2.0f}, {1.0, 3.5f}}, kEnvelopeReferenced, kEnvelopeCubic, -5.0f, 5.0f, 0, 1);
  ExpectRoundTrip(points);
  CEnvelope samples;
  SetSamples(samples, {1.0f, 2.0f, 4.0f, 8.0f}, kEnvelopeStep, 3.0f, 0.0f, 10.0f);
  ExpectRoundTrip(samples);
  CEnvelope constant(8);
  // A curve built with 8 is set to 440 across its whole length before the round trip.
  constant.SetValue(tkz::kEnvelopeWholeCurve, 440.0f);
  ExpectRoundTrip(constant);
  CEnvelope oneSample(3);
  ExpectRoundTrip(oneSample);
  // Coded positions come back as multiples of 1/65535.
  CEnvelope coded;
  // 16384 / 65535 is an exact code, so the 16-bit round trip gives back the same double.
  SetPoints(coded, {{0.0, 0.0f}, {16384 / 65535.0, 1.0f}, {1.0, 0.0f}}, kEnvelopePoints, kEnvelopeLinear, 0.0f, 1.0f);
  coded.SetQuantisation(2);
  ExpectRoundTrip(coded);
}

// ---- corrupt bodies ------------------------------------------------------------------------------------

TEST(EnvelopeBodyCorrupt, LengthPastTheChunkLeavesTheCurveEmpty) {
  // The chunk holds 28 bytes of body, the body announces 1000 bytes of data; the file has more.
  ByteBuilder file;
  // The 8 bytes are the tag and the length field. The 28-byte body is the 20-byte fixed part plus
  // two floats.
  file.Tag("ENV ").U32(8 + 28);
  file.Bytes(Body(0x800000 | 0x20000 | 2, 1000, 0.0f, 1.0f, 0.0f).F32(0.0f).F32(1.0f).Get());
  file.Zeros(2000);
  MemoryFile memory(file.Get());
  ChunkStream stream(memory.get(), 0);
  CEnvelope curve(0);
  // The read returns 1, and the stream still moves past the whole chunk.
  EXPECT_EQ(curve.Read(stream), 1);
  EXPECT_EQ(curve.GetStorage(), tkz::kEnvelopeUnset);
  EXPECT_EQ(curve.GetPointCount(), 0);
  EXPECT_EQ(stream.GetPosition(), 36);  // the stream moves on to the chunk's end
}

TEST(EnvelopeBodyCorrupt, TruncatedAndShortBodies) {
  // Each body is read by a curve that already holds a value, to show that a failed read clears it.
  const std::vector<std::vector<uint8_t>> bodies = {
      {},                                                                         // nothing
      {0x02, 0x00, 0x80, 0x00, 0x10},                                             // cut inside the header
      Body(0x800000 | 0x20000 | 2, 16, 0.0f, 1.0f, 0.0f).F32(0.0f).Get(),        // cut inside the data
      Body(0x800000 | 0x20000 | 1, 2, 0.0f, 1.0f, 0.0f).U16(7).Get(),            // float single value in 2 bytes
      Body(0x800000 | 0x400000 | 1, 1, 0.0f, 1.0f, 0.0f).U8(7).Get(),            // 16-bit code in 1 byte
      Body(0x20001, 0, 0.0f, 1.0f, 0.0f).Get(),                                   // sample single value missing
      Body(0x800000 | 2, 0x80000000u, 0.0f, 1.0f, 0.0f).Get(),                    // negative length
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    CEnvelope curve(0);
    curve.SetValue(0.5, 3.0f);
    MemoryFile file(bodies[i]);
    ChunkStream stream(file.get(), 0);
    // Every body here makes ReadBody return 4 and leaves the stream marked as failed.
    EXPECT_EQ(curve.ReadBody(stream), 4) << "body " << i;
    EXPECT_TRUE(stream.HasFailed()) << "body " << i;
    EXPECT_EQ(curve.GetStorage(), tkz::kEnvelopeUnset) << "body " << i;
    // The value 3 set at 0.5 before the read is gone, and the cleared curve reads 0 there.
    EXPECT_EQ(curve.GetValue(0.5), 0.0f) << "body " << i;
  }
}

TEST(EnvelopeBodyCorrupt, TheBufferIsReusedAcrossReads) {
  CEnvelope curve;
  // One hundred samples at 4 bytes each make the length of 400.
  ByteBuilder big = Body(0x20003, 400, 0.0f, 1000.0f, 0.0f);
  for (int i = 0; i < 100; ++i) big.F32(static_cast<float>(i));
  EXPECT_EQ(ReadBodyFrom(curve, big.Get()), 0);
  EXPECT_EQ(ReadBodyFrom(curve, Body(0x20003, 8, 0.0f, 1000.0f, 0.0f).F32(5.0f).F32(6.0f).Get()), 0);
  // After the smaller read exactly two samples remain, with nothing left over from the hundred
  // read before.
  EXPECT_EQ(SamplesOf(curve), (std::vector<float>{5.0f, 6.0f}));
}

}  // namespace
}  // namespace TKZ5
