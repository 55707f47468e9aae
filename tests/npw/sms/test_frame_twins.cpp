// The analysis frames beside the engine's twins: what they share behaves alike, and each difference
// between the families is stated and checked here side by side.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "npw/sms/frame.h"
#include "npw/sms/frame_collection.h"
#include "npw/sms/resonance.h"
#include "sms/frame.h"
#include "sms/frame_codec.h"
#include "sms/frame_collection.h"
#include "sms/resonance.h"

namespace {

TEST(FrameTwins, FullMasksDiffer) {
  EXPECT_EQ(NPW::FullComponentMask, 0x2F0FFFFFFFULL);
  EXPECT_EQ(TKZ5::FrameBits::kAll, 0x6f0fffffffULL);
  EXPECT_EQ(NPW::ChunkStream{}.componentMask, NPW::FullComponentMask);
}

TEST(FrameTwins, CodecSharesItsCodesAndDiffersOnlyInTruncation) {
  constexpr tkz::frame_codec::CodecRules analysis{true, true};
  for (float v : {-150.0f, -100.0f, -37.5f, 0.0f, 5.0f, 10000.0f}) {
    for (bool wide : {false, true}) {
      EXPECT_EQ(tkz::frame_codec::EncodeMagnitude(v, wide, analysis), TKZ5::FrameCodec::EncodeMagnitude(v, wide));
    }
  }
  EXPECT_EQ(tkz::frame_codec::EncodePhase(-1.5f, analysis), TKZ5::FrameCodec::EncodePhase(-1.5f));
  // A peak frequency far outside its two-harmonic span: the engine stores 0 for a code no 32-bit
  // integer holds, the analysis side the low 8 bits of the 64-bit truncation.
  const float far = 1e10f;
  const double code = static_cast<double>(far) * 0.5 * 255.0;
  EXPECT_EQ(TKZ5::FrameCodec::EncodePeakFrequency(far, 0), 0);
  EXPECT_EQ(tkz::frame_codec::EncodePeakFrequency(far, 0, analysis),
            static_cast<uint8_t>(static_cast<int64_t>(code)));
  EXPECT_EQ(tkz::frame_codec::EncodePeakFrequency(3.0f, 2, analysis), TKZ5::FrameCodec::EncodePeakFrequency(3.0f, 2));
}

TEST(FrameTwins, AnalysisFramesHoldTwoEpRSets) {
  NPW::CSMSFrame analysis;
  EXPECT_EQ(analysis.AllocateResonanceList(1, 3), 0);
  EXPECT_EQ(analysis.sets[1].listCount, 3);
  EXPECT_TRUE(analysis.Has(NPW::FrameBits::ResonanceList1));
  // The engine's frame has set 0 only: set 1 names no bit.
  EXPECT_EQ(TKZ5::ResonanceListMask(1), 0u);
  EXPECT_EQ(NPW::kResonanceListBits[1], 0x1000000u);
}

// The two families' resonances give the same response, at the centre and away from it (both with the
// Gaussian taper), the analysis side computing it directly and the engine side from its tables.
TEST(FrameTwins, ResonancesAgreeAtTheCentreAndAwayFromIt) {
  NPW::CResonance analytic;
  TKZ5::CResonance tabulated;
  analytic.Set(1000.0, -20.0, 200.0);
  tabulated.Set(1000.0, -20.0, 200.0);
  EXPECT_NEAR(analytic.GetResponseDB(1000.0), tabulated.LevelAt(1000.0), 0.05);
  for (const double f : {100.0, 700.0, 1200.0, 2000.0, 3000.0, 6000.0}) {
    EXPECT_NEAR(analytic.GetResponse(f) / tabulated.GainAt(f), 1.0, 0.005) << f;  // the tables' steps
  }
  // A different centre, amplitude or bandwidth on one side shows.
  tabulated.Set(1000.0, -20.0, 300.0);
  EXPECT_GT(std::fabs(analytic.GetResponse(1300.0) / tabulated.GainAt(1300.0) - 1.0), 0.05);
}

TEST(FrameTwins, TimeSearchesAgree) {
  NPW::CSMSFrameCollection analysis;
  TKZ5::CSMSFrameCollection engine;
  for (double t : {0.0, 0.013, 0.04, 0.07, 0.071, 0.2, 0.35}) {
    auto* a = new NPW::CSMSFrame();
    a->time = t;
    analysis.AddFrame(a);
    auto* e = new TKZ5::CSMSFrame();
    e->time = t;
    engine.AddFrame(e);
  }
  for (double t : {0.001, 0.013, 0.05, 0.0705, 0.2, 0.3}) {
    int32_t ia = -1;
    int32_t ie = -1;
    analysis.FindFrameAtTime(t, &ia, nullptr);
    engine.FindFrameAtTime(t, &ie, nullptr);
    EXPECT_EQ(ia, ie) << t;
  }
  // The fractions follow each family's rule: without a frame period the analysis side measures towards
  // the next frame, the engine takes the second frame's time as its period.
  float fa = 0.0f;
  float fe = 0.0f;
  int32_t i = 0;
  analysis.FindFrameAtTime(0.1, &i, &fa);
  engine.FindFrameAtTime(0.1, &i, &fe);
  EXPECT_NEAR(fa, (0.1 - 0.071) / (0.2 - 0.071), 1e-6);
  EXPECT_FLOAT_EQ(fe, 1.0f);
}

}  // namespace

namespace {

TEST(AnalysisRegistry, SpectralModelTagsMakeTheirClasses) {
  for (const char* tag : {"FRM ", "FRM2", "RESO", "RGN ", "GTRK", "GEN ", "SMS2"}) {
    const uint32_t code = tkz::chunk::MakeTag(*reinterpret_cast<const char(*)[5]>(tag));
    NPW::CChunk* chunk = NPW::CreateChunkByTag(code);
    ASSERT_NE(chunk, nullptr) << tag;
    delete chunk;  // the region is destroyed whole through its chunk part
  }
  NPW::CChunk* region = NPW::CreateChunkByTag(NPW::MakeTag("RGN "));
  EXPECT_NE(dynamic_cast<NPW::CSMSFrameCollection*>(region), nullptr);
  delete region;
}

}  // namespace
