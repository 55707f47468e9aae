#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/curves/envelope.h"
#include "support/byte_builder.h"
#include "sms/frame.h"
#include "sms/resonance.h"
#include "synth/units/frame_read_settings.h"

// Counts heap allocations so that tests can show a path allocates nothing. The replacement operators
// below pair malloc with free throughout; GCC cannot see that across inlining and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_allocations{0};
void* operator new(size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
// Non-negative: the number of further nothrow allocations that succeed before one fails.
static std::atomic<long> g_nothrowFailAfter{-1};
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  if (g_nothrowFailAfter.load() >= 0 && g_nothrowFailAfter.fetch_sub(1) == 0) return nullptr;
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace TKZ5 {
namespace {

using namespace FrameBits;
using tkz::test::ByteBuilder;

// A streamed chunk: tag, total size (header included), body.
ByteBuilder ChunkOf(const char* tag, const ByteBuilder& body) {
  ByteBuilder chunk;
  chunk.Tag(tag).U32(static_cast<uint32_t>(8 + body.Size())).Bytes(body.Get());
  return chunk;
}

// A read-only stream over fixture bytes.
class MemoryInput {
 public:
  explicit MemoryInput(const std::vector<uint8_t>& bytes) : file_(bytes), stream_(file_.get(), 0) {}
  ChunkStream& stream() { return stream_; }

 private:
  tkz::test::MemoryFile file_;
  ChunkStream stream_;
};

// What a chunk writes, as bytes.
std::vector<uint8_t> Written(CChunk& chunk) {
  FILE* file = tmpfile();
  {
    ChunkStream stream(file, 0);
    EXPECT_EQ(chunk.Write(stream), 0);
  }
  std::vector<uint8_t> bytes = tkz::test::ReadAll(file);
  fclose(file);
  return bytes;
}

int ReadChunk(CSMSFrame& frame, const std::vector<uint8_t>& bytes, uint32_t formatId = MakeTag("SMS2")) {
  MemoryInput input(bytes);
  input.stream().formatId = formatId;
  const int result = frame.Read(input.stream());
  return result != 0 || input.stream().HasFailed() ? 1 : 0;
}

// An "ENV " chunk of two float points (0, a) and (1, b): real values, linear, inline points.
ByteBuilder EnvelopeChunk(float a, float b) {
  ByteBuilder body;
  body.U32(0x00860002).I32(16).F32(-100).F32(10).F32(0).F32(0).F32(a).F32(1).F32(b);
  return ChunkOf("ENV ", body);
}

constexpr uint64_t kFixtureMask = kPeakFrequencies | kPeakMagnitudes | kEnvelopeArrays | kResidual | kPitch |
                                  kLevel10 | kFeatureBlock | kMarkerByte | kResonanceList | kEpR |
                                  kEpRResidualEnvelope | kPitchInCents;

ByteBuilder Frm2Body(int32_t resonanceCount = 2, int32_t epRCount = 1, bool withEnvelope = true) {
  ByteBuilder body;
  body.I32(2).F64(0.5).U64(withEnvelope ? kFixtureMask : kFixtureMask & ~kEpRResidualEnvelope);
  body.I32(2).F32(220).F32(440).F32(-6).F32(10000);               // peaks: frequencies, magnitudes
  body.I32(3).F32(-10).F32(-20).F32(-30).F32(0.5f).F32(1).F32(1.5f);  // envelope: magnitudes, phases
  body.I32(2).I16(100).I16(-100);                                // residual
  body.F32(-1200);                                               // pitch, cents
  body.F32(1.5f);                                                // level 10
  body.U32((1u << 0) | (1u << 12)).F32(0.25f);                   // feature block: word 1 ...
  for (int i = 0; i < 20; ++i) body.F32(0.5f * i);               // ... and words 91..110
  body.U8(0);
  body.U8(7);                                                    // marker byte
  body.I32(resonanceCount);
  for (int i = 0; i < resonanceCount; ++i) body.F64(1000 + 1500 * i).F64(-3 - 6 * i).F64(80 + 40 * i);
  body.F32(-20).F32(3).F32(-0.0005f).I32(epRCount);              // EpR: gain, depth, slope, count
  for (int i = 0; i < epRCount; ++i) body.F64(300).F64(2).F64(250);
  if (withEnvelope) body.Bytes(EnvelopeChunk(-3, -5).Get());  // EpR residual envelope
  return body;
}

TEST(FrameBody, ReadsAnFrm2BuiltFromTheLayout) {
  const ByteBuilder chunk = ChunkOf("FRM2", Frm2Body());
  CSMSFrame frame;
  ASSERT_EQ(ReadChunk(frame, chunk.Get()), 0);
  EXPECT_EQ(frame.trackNumber, 2);
  EXPECT_EQ(frame.time, 0.5);
  EXPECT_EQ(frame.mask, kFixtureMask);
  ASSERT_EQ(frame.peakCount, 2);
  EXPECT_EQ(frame.peakFrequencies[1], 440.0f);
  EXPECT_EQ(frame.peakMagnitudes[1], 10000.0f);
  ASSERT_EQ(frame.envelopeCount, 3);
  EXPECT_EQ(frame.envelopeMagnitudes[2], -30.0f);
  EXPECT_EQ(frame.envelopePhases[0], 0.5f);
  ASSERT_EQ(frame.residualCount, 2);
  EXPECT_EQ(frame.residual[1], -100);
  EXPECT_EQ(frame.pitch, -1200.0f);
  EXPECT_EQ(frame.level10, 1.5f);
  EXPECT_EQ(frame.featureBlock->subMask, (1u << 0) | (1u << 12));
  EXPECT_EQ(frame.featureBlock->Word(1), 0.25f);
  EXPECT_EQ(frame.featureBlock->Word(92), 0.5f);
  EXPECT_EQ(frame.featureBlock->Word(2), 0.0f);
  EXPECT_EQ(frame.markerByte, 7);
  ASSERT_EQ(frame.resonanceCount, 2);
  EXPECT_EQ(frame.resonances[1]->frequency, 2500.0);
  EXPECT_EQ(frame.resonances[1]->amplitude, -9.0);
  EXPECT_EQ(frame.resonances[1]->bandwidth, 120.0);
  EXPECT_EQ(frame.epRGain, -20.0f);
  EXPECT_EQ(frame.epRSlopeDepth, 3.0f);
  EXPECT_EQ(frame.epRSlope, -0.0005f);
  ASSERT_EQ(frame.epRResonanceCount, 1);
  EXPECT_EQ(frame.epRResonances[0]->bandwidth, 250.0);
  ASSERT_NE(frame.epRResidualEnvelope, nullptr);
  EXPECT_FLOAT_EQ(frame.epRResidualEnvelope->GetValue(0.5), -4.0f);
}

TEST(FrameBody, AnFrm2WeWriteIsTheFixtureAgainAndReadsBackIdentical) {
  const ByteBuilder chunk = ChunkOf("FRM2", Frm2Body());
  CSMSFrame frame;
  ASSERT_EQ(ReadChunk(frame, chunk.Get()), 0);
  const std::vector<uint8_t> written = Written(frame);
  EXPECT_EQ(written, chunk.Get());
  CSMSFrame again;
  ASSERT_EQ(ReadChunk(again, written), 0);
  EXPECT_EQ(Written(again), written);
}

// The items the first fixture leaves out, each with a value that tells it apart, in stored order.
constexpr uint64_t kOtherItemsMask = kValue20 | kLevel11 | kLevel12 | kBlock35 | kFourthEnvelope | kBlocks27 |
                                     kFeatureClass | kArray32 | kArrays33 | kArray34 | kIntList | kMarkerInteger |
                                     kSineEnvelope | kSpectralEnvelope | kWarpMarkers | kPitchInCents;

ByteBuilder OtherItemsBody() {
  ByteBuilder body;
  body.I32(0).F64(2.0).U64(kOtherItemsMask);
  body.F32(20.5f).F32(-11.5f).F32(0.125f);  // value 20, level 11, level 12
  for (int i = 0; i < 52; ++i) body.U8(static_cast<uint8_t>(i + 1));                   // block 35
  body.Bytes(EnvelopeChunk(37, 38).Get());                                            // fourth envelope
  for (int i = 0; i < 372; ++i) body.U8(static_cast<uint8_t>(i));                     // blocks 27
  for (int i = 0; i < 76; ++i) body.U8(static_cast<uint8_t>(0x80 + i));
  for (int i = 0; i < 76; ++i) body.U8(static_cast<uint8_t>(0xff - i));
  for (int i = 0; i < 7; ++i) body.F32(0.5f + i);                                     // feature class: scores
  for (int i = 0; i < 7; ++i) body.U8(static_cast<uint8_t>(10 + i));                  // ... and class bytes
  body.I32(2).F32(32.0f).F32(32.5f);                                                  // array 32
  body.I32(1).F32(33.0f).F32(-33.0f);                                                 // arrays 33 ...
  for (int i = 0; i < 96; ++i) body.U8(static_cast<uint8_t>(3 * i));
  body.I32(331).I32(332);
  body.I32(3).F32(34.0f).F32(34.25f).F32(34.5f);                                      // array 34
  body.I32(2).I32(16).I32(-16);                                                       // integer list
  body.I32(190);                                                                      // marker integer
  body.Bytes(EnvelopeChunk(7, 8).Get());                                              // sine envelope
  body.Bytes(EnvelopeChunk(-8, -9).Get());                                            // spectral envelope curve
  body.Bytes(EnvelopeChunk(0.25f, 0.75f).Get());                                      // warp markers
  return body;
}

TEST(FrameBody, ReadsEveryOtherItemInItsPlace) {
  const ByteBuilder chunk = ChunkOf("FRM2", OtherItemsBody());
  CSMSFrame frame;
  ASSERT_EQ(ReadChunk(frame, chunk.Get()), 0);
  EXPECT_EQ(frame.mask, kOtherItemsMask);
  EXPECT_EQ(frame.value20, 20.5f);
  EXPECT_EQ(frame.level11, -11.5f);
  EXPECT_EQ(frame.level12, 0.125f);
  ASSERT_TRUE(frame.block35);
  EXPECT_EQ((*frame.block35)[0], 1);
  EXPECT_EQ((*frame.block35)[51], 52);
  ASSERT_NE(frame.fourthEnvelope, nullptr);
  EXPECT_FLOAT_EQ(frame.fourthEnvelope->GetValue(1.0), 38.0f);
  ASSERT_TRUE(frame.block27a && frame.block27b && frame.block27c);
  EXPECT_EQ((*frame.block27a)[371], static_cast<uint8_t>(371));
  EXPECT_EQ((*frame.block27b)[0], 0x80);
  EXPECT_EQ((*frame.block27c)[75], 0xff - 75);
  ASSERT_TRUE(frame.featureClass);
  EXPECT_EQ(frame.featureClass->values[6], 6.5f);
  EXPECT_EQ(frame.featureClass->classes[6], 16);
  ASSERT_EQ(frame.array32Count, 2);
  EXPECT_EQ(frame.array32[1], 32.5f);
  ASSERT_EQ(frame.arrays33Count, 1);
  EXPECT_EQ(frame.arrays33First[0], 33.0f);
  EXPECT_EQ(frame.arrays33Second[0], -33.0f);
  EXPECT_EQ((*frame.arrays33Record)[95], static_cast<uint8_t>(3 * 95));
  EXPECT_EQ(frame.arrays33Value1, 331);
  EXPECT_EQ(frame.arrays33Value2, 332);
  ASSERT_EQ(frame.array34Count, 3);
  EXPECT_EQ(frame.array34[2], 34.5f);
  ASSERT_EQ(frame.intListCount, 2);
  EXPECT_EQ(frame.intList[1], -16);
  EXPECT_EQ(frame.markerInteger, 190);
  EXPECT_FLOAT_EQ(frame.sineEnvelope->GetValue(1.0), 8.0f);
  EXPECT_FLOAT_EQ(frame.spectralEnvelope->GetValue(1.0), -9.0f);
  EXPECT_FLOAT_EQ(frame.warpMarkers->GetValue(1.0), 0.75f);
  // Written again, the frame gives the same bytes.
  EXPECT_EQ(Written(frame), chunk.Get());
}

TEST(FrameBody, OldFormIsReadWithHzPitchAndUpgraded) {
  ByteBuilder body;
  body.I32(0).F64(1.0).U32(static_cast<uint32_t>(kPitch | kLevel12)).F32(440).F32(0.5f);
  CSMSFrame frame;
  ASSERT_EQ(ReadChunk(frame, ChunkOf("FRM ", body).Get()), 0);
  EXPECT_EQ(frame.tag, MakeTag("FRM2"));
  EXPECT_EQ(frame.pitch, 0.0f);
  EXPECT_EQ(frame.mask, kPitch | kLevel12 | kPitchInCents);
  EXPECT_EQ(frame.level12, 0.5f);
  ByteBuilder upgraded;
  upgraded.I32(0).F64(1.0).U64(kPitch | kLevel12 | kPitchInCents).F32(0).F32(0.5f);
  EXPECT_EQ(Written(frame), ChunkOf("FRM2", upgraded).Get());
  // An unvoiced old pitch (0 Hz) becomes -FLT_MAX.
  ByteBuilder unvoiced;
  unvoiced.I32(0).F64(0).U32(static_cast<uint32_t>(kPitch)).F32(0);
  ASSERT_EQ(ReadChunk(frame, ChunkOf("FRM ", unvoiced).Get()), 0);
  EXPECT_EQ(frame.pitch, -FLT_MAX);
}

TEST(FrameBody, OlderCollectionsStoreNoSlopeDepth) {
  ByteBuilder body;
  body.I32(0).F64(0).U64(kEpR).F32(-20).F32(-0.001f).I32(1).F64(300).F64(2).F64(250);
  CSMSFrame frame;
  frame.epRSlopeDepth = 7.0f;
  ASSERT_EQ(ReadChunk(frame, ChunkOf("FRM2", body).Get(), MakeTag("SMS ")), 0);
  EXPECT_EQ(frame.epRGain, -20.0f);
  EXPECT_EQ(frame.epRSlope, -0.001f);
  EXPECT_EQ(frame.epRSlopeDepth, 7.0f);
  EXPECT_EQ(frame.epRResonances[0]->frequency, 300.0);
}

TEST(FrameBody, CompactPeaksNeedThePitch) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocatePeaks(4, kPeaks, 1), 0);
  const float frequencies[4] = {0.0f, 1.0f, 2.25f, 3.5f};  // harmonic numbers held relative to the index
  for (int i = 0; i < 4; ++i) frame.peakFrequencies[i] = frequencies[i];
  frame.peakMagnitudes[0] = 10000.0f;
  frame.peakMagnitudes[1] = 5.0f;   // outside the narrow range
  frame.peakMagnitudes[2] = -50.0f;
  frame.peakMagnitudes[3] = 0.0f;
  frame.peakPhases[1] = -3.14159265f;
  frame.mask |= kCompactPeaks | kPitch;
  frame.pitch = 100.0f;
  ByteBuilder expected;
  expected.I32(0).F64(0).U64(kPeaks | kPitch | kCompactPeaks).I32(4);
  expected.U8(0).U8(0).U8(31).U8(63);     // frequencies relative to their index
  expected.U8(255).U8(0).U8(127).U8(254);  // magnitudes, narrow range
  expected.U8(0).U8(127).U8(0).U8(0);      // phases
  expected.F32(100);
  const std::vector<uint8_t> written = Written(frame);
  EXPECT_EQ(written, ChunkOf("FRM2", expected).Get());

  CSMSFrame back;
  ASSERT_EQ(ReadChunk(back, written), 0);
  EXPECT_FLOAT_EQ(back.peakFrequencies[3], static_cast<float>(3 + 63 / 255.0 * 2));
  EXPECT_EQ(back.peakMagnitudes[0], 10000.0f);
  EXPECT_EQ(back.peakMagnitudes[1], -100.0f);

  // Without a pitch the same peaks are stored as floats and the flag is dropped.
  frame.mask &= ~kPitch;
  ByteBuilder floats;
  floats.I32(0).F64(0).U64(kPeaks).I32(4);
  for (int i = 0; i < 4; ++i) floats.F32(frame.peakFrequencies[i]);
  for (int i = 0; i < 4; ++i) floats.F32(frame.peakMagnitudes[i]);
  for (int i = 0; i < 4; ++i) floats.F32(frame.peakPhases[i]);
  EXPECT_EQ(Written(frame), ChunkOf("FRM2", floats).Get());
}

TEST(FrameBody, EightBitPeaksWriteTheSineEnvelopeQuantised) {
  CSMSFrame frame;
  FrameLayout layout;
  layout.mask = kPitch | kSineEnvelope;
  ASSERT_EQ(frame.Allocate(layout, 1), 0);
  frame.sineEnvelope->SetValue(0.5, 20.0f);
  // The ENV chunk follows track number, time, mask and pitch: header at 32, flags at 40.
  const size_t flagsAt = 8 + 4 + 8 + 8 + 4 + 8;
  auto flagsOf = [flagsAt](const std::vector<uint8_t>& bytes) {
    uint32_t flags = 0;
    std::memcpy(&flags, bytes.data() + flagsAt, 4);
    return flags;
  };
  EXPECT_EQ(flagsOf(Written(frame)) & 0x200000u, 0u);
  frame.mask |= kCompactPeaks;
  const std::vector<uint8_t> written = Written(frame);
  EXPECT_EQ(flagsOf(written) & 0x200000u, 0x200000u);
  CSMSFrame back;
  ASSERT_EQ(ReadChunk(back, written), 0);
  EXPECT_NEAR(back.sineEnvelope->GetValue(0.5), 20.0f, 400.0f / 255);
}

TEST(FrameBody, EnvelopeMagnitudesAloneStayFloatsAndAnEmptyResidualStoresItsCount) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateEnvelope(2, kEnvelopeMagnitudes, 1), 0);
  frame.envelopeMagnitudes[0] = -12.5f;
  frame.mask |= kCompactEnvelope | kResidual;
  ByteBuilder expected;
  expected.I32(0).F64(0).U64(kEnvelopeMagnitudes | kResidual | kCompactEnvelope).I32(2).F32(-12.5f).F32(0);
  expected.I32(0);
  EXPECT_EQ(Written(frame), ChunkOf("FRM2", expected).Get());
  CSMSFrame back;
  ASSERT_EQ(ReadChunk(back, Written(frame)), 0);
  EXPECT_EQ(back.envelopeMagnitudes[0], -12.5f);
  EXPECT_EQ(back.residualCount, 0);
}

TEST(FrameBody, CompactEnvelopeArraysWithPhases) {
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocateEnvelope(2, kEnvelopeArrays, 1), 0);
  frame.envelopeMagnitudes[0] = 0.0f;
  frame.envelopeMagnitudes[1] = 100.0f;
  frame.envelopePhases[1] = 3.14159265f;
  frame.mask |= kCompactEnvelope | kLevel11;  // wide range
  frame.level11 = 0.0f;
  ByteBuilder expected;
  expected.I32(0).F64(0).U64(kEnvelopeArrays | kLevel11 | kCompactEnvelope).I32(2);
  expected.U8(127).U8(254).U8(0).U8(127).F32(0);
  EXPECT_EQ(Written(frame), ChunkOf("FRM2", expected).Get());
  // Read back from the layout: wide-range magnitudes and phases over one turn.
  CSMSFrame back;
  ASSERT_EQ(ReadChunk(back, ChunkOf("FRM2", expected).Get()), 0);
  ASSERT_EQ(back.envelopeCount, 2);
  EXPECT_FLOAT_EQ(back.envelopeMagnitudes[0], static_cast<float>(127 / 254.0 * 200 - 100));
  EXPECT_FLOAT_EQ(back.envelopeMagnitudes[1], 100.0f);
  EXPECT_EQ(back.envelopePhases[0], 0.0f);
  EXPECT_FLOAT_EQ(back.envelopePhases[1], static_cast<float>(127 / 255.0 * 6.283185307179586));
}

TEST(FrameBody, ReadingAgainReusesTheFramesStorage) {
  // (A curve member re-reads its own points; the frame's arrays, records and resonances are reused.)
  const ByteBuilder chunk = ChunkOf("FRM2", Frm2Body(2, 1, false));
  CSMSFrame frame;
  ASSERT_EQ(ReadChunk(frame, chunk.Get()), 0);
  const void* before[] = {frame.peakFrequencies.data(), frame.envelopePhases.data(), frame.residual.data(),
                          frame.featureBlock.get(), frame.resonances[0], frame.resonances[1],
                          frame.epRResonances[0], frame.resonanceScratch.data()};
  {
    MemoryInput input(chunk.Get());
    const long before = g_allocations.load();
    ASSERT_EQ(frame.Read(input.stream()), 0);
    EXPECT_EQ(g_allocations.load() - before, 0);
  }
  const void* after[] = {frame.peakFrequencies.data(), frame.envelopePhases.data(), frame.residual.data(),
                         frame.featureBlock.get(), frame.resonances[0], frame.resonances[1],
                         frame.epRResonances[0], frame.resonanceScratch.data()};
  for (size_t i = 0; i < std::size(before); ++i) EXPECT_EQ(before[i], after[i]) << i;
}

TEST(FrameBody, StorageKeptFromASmallerFrameIsNotReusedForALargerCount) {
  // A frame read with two peaks, then with ten magnitudes only, keeps a frequency array of two: asking
  // for frequencies at the present count must give them room for ten.
  ByteBuilder two;
  two.I32(0).F64(0).U64(kPeakFrequencies | kPeakMagnitudes).I32(2).F32(1).F32(2).F32(-1).F32(-2);
  ByteBuilder ten;
  ten.I32(0).F64(0).U64(kPeakMagnitudes).I32(10);
  for (int i = 0; i < 10; ++i) ten.F32(-3.0f * i);
  CSMSFrame frame;
  ASSERT_EQ(ReadChunk(frame, ChunkOf("FRM2", two).Get()), 0);
  ASSERT_EQ(ReadChunk(frame, ChunkOf("FRM2", ten).Get()), 0);
  ASSERT_EQ(frame.peakCount, 10);
  ASSERT_LT(frame.peakFrequencies.capacity(), 10);
  ASSERT_EQ(frame.AllocatePeaks(10, kPeakFrequencies, 1), 0);
  ASSERT_GE(frame.peakFrequencies.capacity(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frame.peakFrequencies[i], 0.0f) << i;
  EXPECT_EQ(frame.peakMagnitudes[9], -27.0f);
}

TEST(FrameBody, ReadSettingsThinTheEpRResidualAndFourthEnvelopes) {
  ByteBuilder envelope;
  envelope.U32(0x00860002).I32(8 * 12).F32(-100).F32(10).F32(0);
  for (int i = 0; i < 12; ++i) envelope.F32(i / 11.0f).F32(-static_cast<float>(i));
  const std::vector<uint8_t> curve = ChunkOf("ENV ", envelope).Get();
  ByteBuilder body;
  body.I32(0).F64(0).U64(kFourthEnvelope | kEpRResidualEnvelope).Bytes(curve).Bytes(curve);
  const ByteBuilder chunk = ChunkOf("FRM2", body);
  // A thinned curve keeps 12 / factor points (two at the least), the last one taken from the last entry:
  // factors 10 and 20 keep entries 0 and 11, factor 2 entries 0, 2, 4, 6, 8 and 11.
  struct Case { int selection; int epRPoints; int fourthPoints; };
  const Case cases[] = {{-1, 12, 12}, {0, 12, 12}, {1, 2, 12}, {2, 2, 6}, {3, 12, 12}};
  for (const Case& c : cases) {
    CSMSFrame frame;
    frame.readSettings = FrameReadSettingsFor(c.selection);
    ASSERT_EQ(ReadChunk(frame, chunk.Get()), 0);
    EXPECT_EQ(frame.epRResidualEnvelope->GetPointCount(), c.epRPoints) << c.selection;
    EXPECT_FLOAT_EQ(frame.epRResidualEnvelope->GetValue(1.0), -11.0f) << c.selection;
    EXPECT_EQ(frame.fourthEnvelope->GetPointCount(), c.fourthPoints) << c.selection;
    EXPECT_FLOAT_EQ(frame.fourthEnvelope->GetValue(1.0), -11.0f) << c.selection;
  }
}

// A phase curve made ahead of a frame's first read (the engine makes them at Start, so that no render
// call makes one) is left open: the first read decides how it reads, by the read settings of that
// moment, exactly as the curve the read would have made; and it reads into the curve made ahead,
// without allocating. A copy into the frame before any read decides it as the copy would have made it.
TEST(FrameBody, APhaseCurveMadeAheadReadsAsTheCurveTheFirstReadWouldMake) {
  auto chunkOf = [](int points) {
    ByteBuilder envelope;
    envelope.U32(0x00860002).I32(8 * points).F32(-100).F32(10).F32(0);
    for (int i = 0; i < points; ++i) envelope.F32(i / (points - 1.0f)).F32(-static_cast<float>(i % 7));
    ByteBuilder body;
    body.I32(0).F64(0).U64(kFourthEnvelope).Bytes(ChunkOf("ENV ", envelope).Get());
    return ChunkOf("FRM2", body).Get();
  };
  auto points = [](const CEnvelope& curve) {
    std::vector<std::pair<double, float>> all;
    for (int32_t i = 0; i < curve.GetPointCount(); ++i) all.emplace_back(curve.PointAt(i).position, curve.PointAt(i).value);
    return all;
  };
  const std::vector<uint8_t> first = chunkOf(12);
  const std::vector<uint8_t> second = chunkOf(30);
  for (int selection : {-1, 0, 1, 2}) {
    SCOPED_TRACE(selection);
    CSMSFrame made;
    made.readSettings = FrameReadSettingsFor(selection);
    // Reserved under other read settings, which change before the read.
    CSMSFrame ahead;
    ahead.readSettings = FrameReadSettingsFor(selection == 2 ? 0 : 2);
    ASSERT_EQ(ahead.ReserveFourthEnvelope(64), 0);
    ASSERT_NE(ahead.fourthEnvelope, nullptr);
    EXPECT_TRUE(ahead.FourthEnvelopeOpen());
    const CEnvelope* reserved = ahead.fourthEnvelope;
    ahead.readSettings = FrameReadSettingsFor(selection);
    for (const std::vector<uint8_t>* chunk : {&first, &second}) {
      ASSERT_EQ(ReadChunk(made, *chunk), 0);
      MemoryInput input(*chunk);
      const long before = g_allocations.load();
      ASSERT_EQ(ahead.Read(input.stream()), 0);
      EXPECT_EQ(g_allocations.load() - before, 0);
      EXPECT_EQ(ahead.fourthEnvelope, reserved);
      EXPECT_FALSE(ahead.FourthEnvelopeOpen());
      EXPECT_EQ(points(*ahead.fourthEnvelope), points(*made.fourthEnvelope));
      // Decided at the first read: a later change of the settings does not change how it reads.
      ahead.readSettings = made.readSettings = FrameReadSettingsFor(selection == 2 ? 1 : 2);
    }
  }
  // A copy into the frame first, then a read at the most thinned settings: a frame without a curve gets
  // a plain one from the copy, and so does the one made ahead.
  CSMSFrame source;
  ASSERT_EQ(ReadChunk(source, first), 0);
  CSMSFrame made;
  CSMSFrame ahead;
  ASSERT_EQ(ahead.ReserveFourthEnvelope(64), 0);
  for (CSMSFrame* frame : {&made, &ahead}) {
    ASSERT_EQ(source.CopyTo(*frame, kFourthEnvelope, 1), 0);
    frame->readSettings = FrameReadSettingsFor(2);
    ASSERT_EQ(ReadChunk(*frame, second), 0);
  }
  EXPECT_FALSE(ahead.FourthEnvelopeOpen());
  EXPECT_EQ(points(*ahead.fourthEnvelope), points(*made.fourthEnvelope));
  EXPECT_EQ(ahead.fourthEnvelope->GetPointCount(), 30);
}

TEST(FrameBody, RefusesCountsTheFrameOrTheChunkCannotHold) {
  struct Case { const char* what; ByteBuilder body; };
  std::vector<Case> cases;
  cases.push_back({"26 resonances", Frm2Body(26, 1)});
  cases.push_back({"2 EpR resonances", Frm2Body(2, 2)});
  cases.push_back({"negative resonances", Frm2Body(-1, 1)});
  ByteBuilder peaks;
  peaks.I32(0).F64(0).U64(kPeaks).I32(0x10000000).F32(1);
  cases.push_back({"peak count past the chunk", peaks});
  ByteBuilder envelope;
  envelope.I32(0).F64(0).U64(kEnvelopeMagnitudes).I32(-5);
  cases.push_back({"negative envelope count", envelope});
  ByteBuilder residual;
  residual.I32(0).F64(0).U64(kResidual).I32(1000).I16(1);
  cases.push_back({"residual past the chunk", residual});
  ByteBuilder list;
  list.I32(0).F64(0).U64(kIntList).I32(0x7fffffff);
  cases.push_back({"integer list past the chunk", list});
  ByteBuilder arrays;
  arrays.I32(0).F64(0).U64(kArrays33).I32(3).Zeros(24);  // the record and integers are missing
  cases.push_back({"arrays 33 cut", arrays});
  for (const Case& c : cases) {
    CSMSFrame frame;
    ASSERT_EQ(frame.AllocateResonanceList(0, 25, 1), 0);
    EXPECT_NE(ReadChunk(frame, ChunkOf("FRM2", c.body).Get()), 0) << c.what;
    EXPECT_EQ(frame.mask, 0u) << c.what;
    EXPECT_EQ(frame.peakCount, 0) << c.what;
    EXPECT_EQ(frame.resonanceCount, 0) << c.what;
  }
}

TEST(FrameBody, EveryCutOfAFrameFailsCleanly) {
  ByteBuilder body = Frm2Body();
  const std::vector<uint8_t> full = ChunkOf("FRM2", body).Get();
  for (size_t keep = 0; keep < full.size(); ++keep) {
    // The header still claims the whole chunk: the file ends first.
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(keep));
    CSMSFrame frame;
    EXPECT_NE(ReadChunk(frame, cut), 0) << keep;
  }
}

TEST(FrameBody, ComponentsWithoutStorageAreNotWritten) {
  // Bits whose arrays or curves a caller dropped would otherwise promise items the body cannot hold.
  CSMSFrame frame;
  FrameLayout layout;
  layout.mask = kPeakMagnitudes | kPeakPhases | kSineEnvelope | kEpRResidualEnvelope | kPitch;
  layout.peaks = 1;
  ASSERT_EQ(frame.Allocate(layout, 1), 0);
  frame.peakPhases.Release();
  delete frame.sineEnvelope;
  frame.sineEnvelope = nullptr;
  delete frame.epRResidualEnvelope;
  frame.epRResidualEnvelope = nullptr;
  frame.pitch = 12.0f;
  ByteBuilder expected;
  expected.I32(0).F64(0).U64(kPeakMagnitudes | kPitch).I32(1).F32(10000).F32(12);
  EXPECT_EQ(Written(frame), ChunkOf("FRM2", expected).Get());
}

TEST(FrameAllocation, ResonanceCountsNeverCoverAnEmptySlot) {
  // The evaluators read every counted slot: a failed allocation must not leave a counted empty one.
  for (long failAfter : {0L, 1L, 2L}) {
    CSMSFrame frame;
    ASSERT_EQ(frame.AllocateResonanceList(0, 1, 1), 0);
    frame.resonances[0]->Set(1000.0, 0.0, 100.0);
    g_nothrowFailAfter = failAfter;
    const int grown = frame.AllocateResonanceList(0, 4, 1);
    g_nothrowFailAfter = -1;
    EXPECT_EQ(grown, 1) << failAfter;
    EXPECT_LE(frame.resonanceCount, 1 + failAfter) << failAfter;
    for (int i = 0; i < frame.resonanceCount; ++i) EXPECT_NE(frame.resonances[i], nullptr) << failAfter << " " << i;
    float amplitude = 0;
    float phase = 0;
    EXPECT_EQ(frame.GetSpectralValue(1000.0f, 22050.0f, &amplitude, &phase, 0, nullptr, 0, 2), 0);

    g_nothrowFailAfter = 0;
    const int epR = frame.AllocateEpRResonances(0, 1, 1);
    g_nothrowFailAfter = -1;
    EXPECT_EQ(epR, 1);
    EXPECT_EQ(frame.epRResonanceCount, 0);
  }
}

TEST(FrameBody, StreamWithoutFileIsRefused) {
  ChunkStream stream(nullptr, 0);
  CSMSFrame frame;
  EXPECT_EQ(frame.WriteBody(stream), 6);
  EXPECT_EQ(frame.ReadBody(stream), 6);
}

TEST(FrameBody, RegistryCreatesFramesAndResonances) {
  for (uint32_t tag : {MakeTag("FRM2"), MakeTag("FRM ")}) {
    CChunk* chunk = CreateChunkByTag(tag);
    ASSERT_NE(dynamic_cast<CSMSFrame*>(chunk), nullptr) << std::hex << tag;
    EXPECT_EQ(chunk->tag, MakeTag("FRM2"));
    delete chunk;
  }
  CChunk* resonance = CreateChunkByTag(MakeTag("RESO"));
  ASSERT_NE(dynamic_cast<CResonance*>(resonance), nullptr);
  delete resonance;
}

}  // namespace
}  // namespace TKZ5
