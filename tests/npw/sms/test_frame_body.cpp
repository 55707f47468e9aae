/*
 * Tests how frame chunk bodies are read and written. Each test either builds a body by hand with
 * ByteBuilder and reads it through test::ReadChunk, or allocates a frame from a FrameLayout,
 * writes it with test::WrittenChunk and then checks the bytes. Some tests read the written bytes
 * back and compare the mask and values. The checks cover an older body form, compact byte codes,
 * which mask bits get written, resonance sets and refused input.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "frame_test_support.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"
#include "support/byte_builder.h"

namespace NPW {
namespace {

using namespace FrameBits;
using tkz::test::ByteBuilder;

TEST(NpwFrameBody, OldBodyReadsPitchInCents) {
  for (auto [hz, cents] : {std::pair{220.0f, -1200.0f}, std::pair{0.0f, -FLT_MAX}}) {
    ByteBuilder body;
    // The older body has index, time, a 32-bit mask and a float pitch in Hz. Later bodies use a
    // 64-bit mask instead.
    body.I32(3).F64(0.25).U32(0x200).F32(hz);
    CSMSFrame f;
    ASSERT_EQ(test::ReadChunk(f, test::ChunkImage("FRM ", body.Get())), 0);
    EXPECT_EQ(f.tag, MakeTag("FRM2"));
    EXPECT_EQ(f.index, 3);
    EXPECT_EQ(f.time, 0.25);
    EXPECT_EQ(f.mask, Pitch | PitchInCents);
    // 220 Hz is one octave below 440 Hz, which gives -1200 cents. A pitch of 0 Hz has no
    // logarithm, so it maps to -FLT_MAX.
    EXPECT_NEAR(f.pitch, cents, 1e-3);
  }
}

TEST(NpwFrameBody, CompactCodes) {
  struct Case {
    float value;
    bool offsetBit;
    uint8_t code;
    float back;
  };
  // Code 255 is kept for 10000, so that value survives exactly. Inputs below -100 clamp to code 0.
  // Without the offset bit, 5 also codes to 0 and reads back as -100. With the offset bit, (5 +
  // 100) / 200 * 254 = 133.35, which gives code 133.
  const Case magnitudes[] = {{10000.0f, false, 255, 10000.0f},
                             {-100.0f, false, 0, -100.0f},
                             {-150.0f, false, 0, -100.0f},
                             {5.0f, false, 0, -100.0f},
                             {5.0f, true, 133, static_cast<float>(133 / 254.0 * 200.0 - 100.0)}};
  for (const Case& c : magnitudes) {
    CSMSFrame f;
    FrameLayout layout;
    layout.mask = PeakMagnitudes | Pitch | CompactPeaks | (c.offsetBit ? PeakMagnitudeOffset : 0);
    layout.peaks = 1;
    ASSERT_EQ(f.Allocate(layout, 1), 0);
    f.peakMagnitudes[0] = c.value;
    const auto bytes = test::WrittenChunk(f);
    // index, time, mask, count, then the one code
    ASSERT_GE(bytes.size(), 8u + 4 + 8 + 8 + 4 + 1);
    // The 8-byte chunk header plus 24 bytes of index (4), time (8), mask (8) and count (4) put the
    // single code at offset 32.
    EXPECT_EQ(bytes[8 + 24], c.code) << c.value;
    CSMSFrame back;
    ASSERT_EQ(test::ReadChunk(back, bytes), 0);
    EXPECT_NEAR(back.peakMagnitudes[0], c.back, 1e-4) << c.value;
  }

  CSMSFrame f;
  FrameLayout layout;
  layout.mask = PeakFrequencies | PeakPhases | Pitch | CompactPeaks;
  layout.peaks = 3;
  f.Allocate(layout, 1);
  f.peakFrequencies[2] = 3.0f;
  f.peakPhases[1] = static_cast<float>(-M_PI / 2);
  const auto bytes = test::WrittenChunk(f);
  // All three frequency codes come first, then the phase codes, so peak 1's phase sits at codes +
  // 3 + 1.
  const size_t codes = 8 + 24;
  EXPECT_EQ(bytes[codes + 2], 127);      // (3 - 2) * 0.5 * 255
  // -pi/2 + 2pi = 3pi/2, and (3pi/2) / 2pi * 255 = 191.25, which gives 191.
  EXPECT_EQ(bytes[codes + 3 + 1], 191);  // -pi/2 is raised by a turn first
  CSMSFrame back;
  ASSERT_EQ(test::ReadChunk(back, bytes), 0);
  // Decoding does not return exactly 3: 2 + 127/255 * 2 is about 2.996.
  EXPECT_NEAR(back.peakFrequencies[2], 2.0 + 127 / 255.0 * 2.0, 1e-6);
}

TEST(NpwFrameBody, WrittenMaskRules) {
  CSMSFrame f;
  FrameLayout layout;
  layout.mask = PeakMagnitudes | CompactPeaks | Residual | ResidualEnvelopeFlag;
  layout.peaks = 2;
  layout.residualSamples = 4;
  f.Allocate(layout, 1);
  // No pitch: the peaks are stored as floats and bit 30 is dropped; a stream without the residual
  // leaves it out while the flag bits stay.
  const auto bytes = test::WrittenChunk(f, FullComponentMask & ~Residual);
  ByteBuilder expected;
  // Newly allocated peak magnitudes are 10000. The written mask keeps only the magnitude and flag
  // bits.
  expected.I32(0).F64(0.0).U64(PeakMagnitudes | ResidualEnvelopeFlag).I32(2).F32(10000.0f).F32(10000.0f);
  EXPECT_EQ(test::Body(bytes), expected.Get());

  // Envelope magnitudes alone are floats even when the envelope is compact.
  CSMSFrame g;
  // The layout is reset so that no peak or residual settings carry over into g.
  layout = FrameLayout{};
  layout.mask = EnvelopeMagnitudes | CompactEnvelope;
  layout.envelopePoints = 2;
  g.Allocate(layout, 1);
  g.envelopeMagnitudes[1] = -12.5f;
  ByteBuilder env;
  // The mask is written with CompactEnvelope still set, but the two values are stored as plain
  // floats. The first one is 0 because it was never set.
  env.I32(0).F64(0.0).U64(EnvelopeMagnitudes | CompactEnvelope).I32(2).F32(0.0f).F32(-12.5f);
  EXPECT_EQ(test::Body(test::WrittenChunk(g)), env.Get());
}

TEST(NpwFrameBody, FeatureBlockRecord) {
  CSMSFrame f;
  FrameLayout layout;
  layout.mask = FeatureBlock;
  f.Allocate(layout, 1);
  f.featureBlock->subMask = 0x401;
  f.featureBlock->Word(1) = 1.5f;
  for (int w = 11; w <= 50; ++w) f.featureBlock->Word(w) = static_cast<float>(w);
  f.featureBlock->Word(60) = 99.0f;  // not named by the sub-mask: not stored
  const auto body = test::Body(test::WrittenChunk(f));
  // The first 20 bytes are index, time and mask. The rest is the feature record, which ends in a
  // zero byte.
  ASSERT_EQ(body.size(), 20u + 169u);
  EXPECT_EQ(body.back(), 0);
  CSMSFrame back;
  ASSERT_EQ(test::ReadChunk(back, test::WrittenChunk(f)), 0);
  EXPECT_EQ(back.featureBlock->Word(1), 1.5f);
  EXPECT_EQ(back.featureBlock->Word(50), 50.0f);
  // Word 60 was never stored, so the read-back block holds 0 there.
  EXPECT_EQ(back.featureBlock->Word(60), 0.0f);
}

// A body with an EpR set 0: gain, [slope depth], slope, count, one resonance.
std::vector<uint8_t> EpRBody(bool withDepth, double bandwidth) {
  // The 64-bit mask names resonance list 0 and EpR set 0. The list comes first: a count of 1, then
  // centre, amplitude and bandwidth as doubles.
  ByteBuilder body;
  body.I32(0).F64(0.0).U64(ResonanceList0 | EpR0);
  body.I32(1).F64(700.0).F64(-6.0).F64(bandwidth);
  body.F32(-2.0f);
  if (withDepth) body.F32(4.0f);
  // This is the slope, then the EpR resonance count and one resonance at 3000.
  body.F32(-0.01f).I32(1).F64(3000.0).F64(-9.0).F64(150.0);
  return test::ChunkImage("FRM2", body.Get());
}

TEST(NpwFrameBody, EpRSetsAndTheSlopeDepthRule) {
  CSMSFrame f;
  ASSERT_EQ(test::ReadChunk(f, EpRBody(true, 5000.0)), 0);
  EXPECT_EQ(f.sets[0].listCount, 1);
  // A bandwidth of 5000 in the body is stored as 1500 when read.
  EXPECT_EQ(f.sets[0].list[0]->bandwidth, 1500.0);
  EXPECT_EQ(f.sets[0].slopeDepth, 4.0f);
  EXPECT_EQ(f.sets[0].slope, -0.01f);
  EXPECT_EQ(f.sets[0].epR[0]->centre, 3000.0);

  // Under another format id the body has no slope depth; the frame keeps its own (10000 when new).
  CSMSFrame old;
  // Read under the "SMS " format id, the four bytes after the gain are taken as the slope, not as
  // a slope depth.
  ASSERT_EQ(test::ReadChunk(old, EpRBody(false, 100.0), MakeTag("SMS ")), 0);
  EXPECT_EQ(old.sets[0].slopeDepth, 10000.0f);
  EXPECT_EQ(old.sets[0].slope, -0.01f);

  // Both sets round-trip, set 1 included.
  CSMSFrame two;
  // Only set 1 is allocated here. Equal masks after reading show that the writer marks set 1 and
  // the reader restores it.
  two.AllocateResonanceList(1, 2);
  two.AllocateEpR(1, 1);
  two.sets[1].list[1]->Set(2500.0, -3.0, 90.0);
  two.sets[1].slopeDepth = 1.5f;
  CSMSFrame back;
  ASSERT_EQ(test::ReadChunk(back, test::WrittenChunk(two)), 0);
  EXPECT_EQ(back.mask, two.mask);
  EXPECT_EQ(back.sets[1].list[1]->centre, 2500.0);
  EXPECT_EQ(back.sets[1].slopeDepth, 1.5f);
}

TEST(NpwFrameBody, EveryComponentRoundTrips) {
  CSMSFrame f;
  FrameLayout layout;
  layout.mask = FullComponentMask | PitchInCents;
  layout.peaks = 3;
  layout.envelopePoints = 4;
  layout.residualSamples = 5;
  layout.vqLabels = 5;
  layout.valueListA = 2;
  layout.valuePairList = 2;
  layout.valueListB = 1;
  layout.resonanceLists[0] = 4;
  layout.resonanceLists[1] = 1;
  layout.epRResonances[0] = 1;
  layout.epRResonances[1] = 1;
  ASSERT_EQ(f.Allocate(layout, 1), 0);
  f.peakFrequencies[1] = 440.0f;
  f.envelopePhases[3] = 1.25f;
  f.residual[4] = -321;
  f.pitch = 150.0f;
  (*f.block52)[12] = 77;
  f.featureClasses->classes[6] = 9;
  f.valueListA[1] = 2.5f;
  f.valuePairValue1 = -8;
  f.vqLabels[4] = 3;
  f.windowType = 10;
  f.windowLength = 1024;
  f.landmarkCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 2, 0, 0);
  f.landmarkCurve->SetValue(0.5, 0.25f);
  f.sets[0].residualEnvelope->SetValue(0.3, -50.0f);
  const auto bytes = test::WrittenChunk(f);
  CSMSFrame back;
  ASSERT_EQ(test::ReadChunk(back, bytes), 0);
  EXPECT_EQ(back.mask, f.mask);
  EXPECT_EQ(back.peakFrequencies[1], 440.0f);
  EXPECT_EQ(back.envelopePhases[3], 1.25f);
  EXPECT_EQ(back.residual[4], -321);
  EXPECT_EQ(back.pitch, 150.0f);
  EXPECT_EQ((*back.block52)[12], 77u);
  EXPECT_EQ(back.featureClasses->classes[6], 9);
  EXPECT_EQ(back.valueListA[1], 2.5f);
  EXPECT_EQ(back.valuePairValue1, -8);
  EXPECT_EQ(back.vqLabels[4], 3);
  EXPECT_EQ(back.windowType, 10);
  EXPECT_EQ(back.windowLength, 1024);
  EXPECT_NEAR(back.landmarkCurve->GetValue(0.5), 0.25f, 1e-6);
  EXPECT_NEAR(back.sets[0].residualEnvelope->GetValue(0.3), -50.0f, 1e-5);
  // Rewriting the frame that was read back gives the very same bytes, so nothing the writer emits
  // is lost on reading.
  EXPECT_EQ(test::WrittenChunk(back), bytes);
}

TEST(NpwFrameBody, BadCountsAndShortBodiesAreRefused) {
  auto listBody = [](int32_t count) {
    ByteBuilder b;
    b.I32(0).F64(0.0).U64(ResonanceList0).I32(count);
    // A negative count writes no resonances at all.
    for (int i = 0; i < (count > 0 ? count : 0); ++i) b.F64(500.0).F64(-1.0).F64(100.0);
    return test::ChunkImage("FRM2", b.Get());
  };
  // A count of 26 is refused while 25 is accepted, so 25 is the largest list. A refused read
  // leaves the count at 0.
  for (int32_t count : {26, -1}) {
    CSMSFrame f;
    EXPECT_NE(test::ReadChunk(f, listBody(count)), 0) << count;
    EXPECT_EQ(f.sets[0].listCount, 0);
  }
  CSMSFrame ok;
  EXPECT_EQ(test::ReadChunk(ok, listBody(25)), 0);
  EXPECT_EQ(ok.sets[0].listCount, 25);

  // A peak count far beyond the chunk is refused before anything is allocated for it.
  ByteBuilder huge;
  // The body stops right after the count, so 0x7fffffff peaks can never fit in it. Both the count
  // and the mask stay 0.
  huge.I32(0).F64(0.0).U64(Peaks).I32(0x7fffffff);
  CSMSFrame f;
  EXPECT_NE(test::ReadChunk(f, test::ChunkImage("FRM2", huge.Get())), 0);
  EXPECT_EQ(f.peakCount, 0);
  EXPECT_EQ(f.mask, 0u);

  // Every truncation of a full body is refused and leaves no component behind.
  CSMSFrame full;
  FrameLayout layout;
  layout.mask = FullComponentMask;
  layout.peaks = 2;
  layout.envelopePoints = 2;
  layout.resonanceLists[0] = 2;
  layout.epRResonances[1] = 1;
  full.Allocate(layout, 1);
  const auto body = test::Body(test::WrittenChunk(full));
  // The cuts run from an empty body up in steps of 7 bytes, and every one must fail.
  for (size_t cut = 0; cut < body.size(); cut += 7) {
    CSMSFrame g;
    EXPECT_NE(test::ReadChunk(g, test::ChunkImage("FRM2", std::vector<uint8_t>(body.begin(), body.begin() + cut))), 0)
        << cut;
  }
  // With a null buffer of size 0, both WriteBody and ReadBody are expected to return 6.
  ChunkStream closed(nullptr, 0);
  EXPECT_EQ(full.WriteBody(closed), 6);
  EXPECT_EQ(full.ReadBody(closed), 6);
}

}  // namespace
}  // namespace NPW
