/*
 * Tests VoiceParameterSet, the full per-voice parameter record: its keyword and kind tables, its
 * default curves, scalars and texts, and the limits SetParameter applies. It also covers how a
 * curve position follows the set's time mode, and CopyTo. It then tests VoiceParameterSetList and
 * ReadVoiceParameterText. The reader splits keyword lines into blank-line-separated blocks, each
 * filling one set of the list.
 */
#include "synth/parameters/voice_parameter_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "synth/parameters/voice_parameter_text.h"
#include "voicedb/params_array.h"

namespace TKZ5 {

using tkz::kEnvelopeInteger;
using tkz::kEnvelopeLinear;
using tkz::kEnvelopePoints;
using tkz::kEnvelopeReal;
using tkz::kEnvelopeSamples;
using tkz::kEnvelopeStep;
using tkz::kEnvelopeUnset;
namespace {

using Set = VoiceParameterSet;

TEST(VoiceParameterSet, KeywordAndKindTables) {
  EXPECT_STREQ(VoiceParameterKeywords[0], "Type");
  EXPECT_STREQ(VoiceParameterKeywords[146], "JXWVibratoRemove");
  EXPECT_STREQ(VoiceParameterKeywords[232], "JXWVoice4_Loudness");
  EXPECT_STREQ(VoiceParameterKeywords[233], "OutputSoundFile");
  EXPECT_STREQ(VoiceParameterKeywords[247], "FrameSize");
  EXPECT_STREQ(VoiceParameterKeywords[267], "ChoirSynthesis");
  // Within ids 146..232, a keyword starts with "JXW" exactly when it starts with 'J' and its id
  // lies outside 158..162.
  for (int id = 146; id <= 232; ++id) {
    EXPECT_EQ(std::strncmp(VoiceParameterKeywords[id], "JXW", 3) == 0,
              !(id >= 158 && id <= 162) && VoiceParameterKeywords[id][0] == 'J')
        << id;
  }
  // The four kinds together count 231 + 2 + 7 + 28 = 268 ids.
  int counts[5] = {};
  for (int id = 0; id < kVoiceParameterCount; ++id) ++counts[VoiceParameterKinds[id]];
  EXPECT_EQ(counts[kParameterCurve], 231);
  EXPECT_EQ(counts[kParameterSampledList], 2);
  EXPECT_EQ(counts[kParameterText], 7);
  EXPECT_EQ(counts[kParameterScalar], 28);
  EXPECT_EQ(VoiceParameterKinds[14], kParameterSampledList);
  EXPECT_EQ(VoiceParameterKinds[255], kParameterText);
  EXPECT_EQ(VoiceParameterKinds[254], kParameterScalar);

  // An 8-byte buffer takes 7 characters and the terminator, and the return value is the number of
  // characters copied.
  char name[8];
  EXPECT_EQ(CopyKeywordName(name, sizeof name, "JXWVibratoRemove"), 7u);
  EXPECT_STREQ(name, "JXWVibr");
}

TEST(VoiceParameterSet, Defaults) {
  Set set;
  EXPECT_EQ(set.timeMode, Set::kAsGiven);
  EXPECT_EQ(set.duration, 0.0);
  const struct {
    int id;
    float value;
  } scalars[] = {{234, 44100}, {235, 0},   {237, 1000}, {239, 1000}, {243, 0}, {245, 11}, {246, 2},
                 {247, 256},   {248, 50},  {249, 1},    {250, 1},    {251, 193}, {256, 1}, {258, 1},
                 {263, 0},     {264, 0},   {267, 0}};
  for (const auto& c : scalars) EXPECT_EQ(set.GetScalar(c.id), c.value) << c.id;
  // halfSampleRate is derived from the default sampling rate of 44100.
  EXPECT_EQ(set.GetScalars().halfSampleRate, 22050.0f);

  // Every curve but 158..162 is set up; those keep the state of a fresh curve.
  for (int id = 0; id < kVoiceParameterCurveCount; ++id) {
    // Curves 158..162 keep the unset storage of a fresh curve; every other curve is set up.
    const bool unset = id >= 158 && id <= 162;
    EXPECT_EQ(set.Curve(id).GetStorage() == kEnvelopeUnset, unset) << id;
  }
  const struct {
    int id;
    float minimum, maximum, defaultValue;
    uint8_t valueKind, interpolation;
  } curves[] = {
      {0, 0, 7, 7, kEnvelopeInteger, kEnvelopeStep},
      {1, 0, 5, 1, kEnvelopeReal, kEnvelopeLinear},
      {19, -0.99f, 5, 0, kEnvelopeReal, kEnvelopeLinear},
      {58, 0, 22050, 2500, kEnvelopeReal, kEnvelopeLinear},
      {77, 0, 6.2831855f, 0.7853982f, kEnvelopeReal, kEnvelopeLinear},
      {111, 0, 22050, 22050, kEnvelopeReal, kEnvelopeLinear},
      {114, 0, 1000, 2, kEnvelopeInteger, kEnvelopeLinear},
      {121, 0, 22050, 2500, kEnvelopeReal, kEnvelopeStep},
      {127, 0, 3.1415927f, 1.0471976f, kEnvelopeReal, kEnvelopeLinear},
      {186, 0, 0.5f, 0.5f, kEnvelopeReal, kEnvelopeLinear},  // "JXWLeadVoice_Delay": 0.5, not 1.0
      {201, -1, 127, 0, kEnvelopeInteger, kEnvelopeStep},
  };
  for (const auto& c : curves) {
    const CEnvelope& curve = set.Curve(c.id);
    EXPECT_EQ(curve.GetStorage(), kEnvelopePoints) << c.id;
    EXPECT_EQ(curve.GetPointCount(), 2) << c.id;
    EXPECT_EQ(curve.GetMinimum(), c.minimum) << c.id;
    EXPECT_EQ(curve.GetMaximum(), c.maximum) << c.id;
    EXPECT_EQ(curve.GetDefault(), c.defaultValue) << c.id;
    // Each of these curves has two points at its default, so any position between them reads the
    // default.
    EXPECT_EQ(curve.GetValue(0.5), c.defaultValue) << c.id;
    EXPECT_EQ(curve.GetValueKind(), c.valueKind) << c.id;
    EXPECT_EQ(curve.GetInterpolation(), c.interpolation) << c.id;
    EXPECT_EQ(curve.IsUntouched(), 1) << c.id;
  }
  // Curve 14 is a sampled list of 400 samples rather than a point curve.
  EXPECT_EQ(set.Curve(14).GetStorage(), kEnvelopeSamples);
  EXPECT_EQ(set.Curve(14).GetSampleCount(), 400);
  EXPECT_EQ(set.Curve(21).GetMinimum(), -1000.0f);
  // Curves 132..134 each hold four values read by index: band edges up to 22050, then per-band
  // values.
  const float bands[] = {250, 600, 1500, 22050};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(set.Curve(132).GetValueAt(i), bands[i]);
    EXPECT_EQ(set.Curve(133).GetValueAt(i), 1.0f);
    EXPECT_EQ(set.Curve(134).GetValueAt(i), 4.0f);
  }
  // Ramps rise from 0 to 1; 30, 62, 143 (and 103, 104, back at 0) stay marked unchanged.
  for (int id : {30, 62, 143, 187, 197, 207, 217, 227}) {
    EXPECT_EQ(set.Curve(id).GetValue(0.0), 0.0f) << id;
    EXPECT_FLOAT_EQ(set.Curve(id).GetValue(0.25), 0.25f) << id;
    EXPECT_EQ(set.Curve(id).GetValue(1.0), 1.0f) << id;
  }
  // Ramps 30, 62 and 143 still count as untouched, while the other ramps and the band curves do
  // not. Curves 103 and 104 are untouched and read 0 even at position 1.
  for (int id : {30, 62, 103, 104, 143}) EXPECT_EQ(set.Curve(id).IsUntouched(), 1) << id;
  for (int id : {187, 197, 207, 217, 227, 132, 133, 134}) EXPECT_EQ(set.Curve(id).IsUntouched(), 0) << id;
  EXPECT_EQ(set.Curve(103).GetValue(1.0), 0.0f);
}

// Frame size 1000 gives 512, the power of two below it. Sampling rate stays within 1..44100.
// Truncating scalars drop fractions toward zero: 0.99 gives 0 and -12.7 gives -12.
TEST(VoiceParameterSet, ScalarLimits) {
  const struct {
    int id;
    float value;
    float stored;
  } cases[] = {
      {Set::kFrameSize, 1000, 512},      {Set::kFrameSize, 3, 4},          {Set::kFrameSize, 100000, 65536},
      {Set::kFrameSize, 65536, 65536},   {Set::kWindowType, 12.5f, 12},    {Set::kWindowType, 13, 12},
      {Set::kWindowType, -1, 0},         {Set::kSamplingRate, 48000, 44100}, {Set::kSamplingRate, 0, 1},
      {Set::kHybridize, 0.99f, 0},       {Set::kChoirSynthesis, 1, 1},     {Set::kMix, 7, 1},
      {Set::kWindowSize, 100, 64},       {Set::kWindowSize, 0.5f, 1},      {Set::kOverlap, 70, 50},
      {Set::kBeginEventTime, 150, 100},  {Set::kEndSelectionTime, -3, 0},  {Set::kEndSelectionTime, 20000, 10000},
      {Set::kSynthesisOutput, -4, 0},    {Set::kSynthesisOutput, 7.9f, 7}, {Set::kSynAttributeFlags, -12.7f, -12},
      {Set::kLoopSmsFileBeginTime, -2, 0}, {Set::kLoopSmsFileEndTime, 2.5f, 2.5f},
  };
  for (const auto& c : cases) {
    Set set;
    EXPECT_EQ(set.SetParameter(c.id, c.value, kEnvelopeWholeCurve), 0) << c.id;
    EXPECT_EQ(set.GetScalar(c.id), c.stored) << c.id << " " << c.value;
  }
  Set set;
  // SetParameter returns 1 for a text keyword, for id 268 just past the table, and for -1.
  EXPECT_EQ(set.SetParameter(Set::kOutputSoundFile, 1.0f, 0.0), 1);
  EXPECT_EQ(set.SetParameter(268, 1.0f, 0.0), 1);
  EXPECT_EQ(set.SetParameter(-1, 1.0f, 0.0), 1);
  // The frame processor reads the same record.
  set.SetParameter(Set::kFrameSize, 1000.0f, 0.0);
  set.SetParameter(Set::kPulseSynthesis, 1.0f, 0.0);
  EXPECT_EQ(set.ProcessorScalars().frameSize, 512);
  EXPECT_EQ(set.ProcessorScalars().pulseSynthesis, 1);
}

TEST(VoiceParameterSet, CurvePositionsFollowTheTimeMode) {
  Set set;
  // In the default time mode the position is used as given. A value inside the curve adds a third
  // point between its two ends.
  set.SetParameter(1, 3.0f, 0.5);  // time mode 3: at 0.5
  EXPECT_FLOAT_EQ(set.Curve(1).GetValue(0.5), 3.0f);
  EXPECT_EQ(set.Curve(1).GetPointCount(), 3);

  set.timeMode = Set::kPerDuration;
  set.duration = 4.0;
  // In per-duration mode the position is divided by the duration: 1 s of 4 s lands at 0.25.
  set.SetParameter(2, 2.0f, 1.0);  // 1 s of 4 s: at 0.25
  EXPECT_FLOAT_EQ(set.Curve(2).GetValue(0.25), 2.0f);
  set.SetParameter(5, 2.0f, 0.5);  // an axis curve keeps its position
  EXPECT_FLOAT_EQ(set.Curve(5).GetValue(0.5), 2.0f);
  EXPECT_EQ(set.SetParameter(0, 2.0f, kEnvelopeWholeCurve), 0);  // the whole curve, not 123456 / 4
  EXPECT_EQ(set.Curve(0).GetValue(0.0), 2.0f);
  EXPECT_EQ(set.Curve(0).GetValue(1.0), 2.0f);
  set.SetParameter(0, 9.0f, kEnvelopeWholeCurve);  // limited to 7
  EXPECT_EQ(set.Curve(0).GetValue(0.5), 7.0f);

  // In at-start mode the value goes to position 0 whatever position is passed. The far end keeps
  // its default of 1.
  set.timeMode = Set::kAtStart;
  set.SetParameter(8, 4.0f, 0.75);
  EXPECT_FLOAT_EQ(set.Curve(8).GetValue(0.0), 4.0f);
  EXPECT_FLOAT_EQ(set.Curve(8).GetValue(1.0), 1.0f);
  // For a sampled list the position argument is a sample index; 12 writes sample 12.
  set.SetParameter(14, 7.0f, 12.0);  // a sampled list takes the sample index
  EXPECT_EQ(set.Curve(14).GetValueAt(12), 7.0f);
}

TEST(VoiceParameterSet, Texts) {
  Set set;
  std::unique_ptr<char[]> text;
  // An empty text returns 2 and leaves the output pointer null. A keyword that is not a text
  // returns 1.
  EXPECT_EQ(set.GetStringParameter(Set::kImpulseResponseFile, &text), 2);
  EXPECT_EQ(text, nullptr);  // nothing allocated
  EXPECT_EQ(set.GetStringParameter(Set::kFrameSize, &text), 1);
  EXPECT_EQ(set.SetStringParameter(Set::kLoopSmsFile, "loop.sms"), 0);
  EXPECT_EQ(set.GetStringParameter(Set::kLoopSmsFile, &text), 0);
  EXPECT_STREQ(text.get(), "loop.sms");
  // 249 characters are accepted and 250 refused; a refused text leaves the stored one unchanged.
  EXPECT_EQ(set.SetStringParameter(Set::kLoopSmsFile, std::string(250, 'x').c_str()), 1);
  EXPECT_STREQ(set.Text(Set::kLoopSmsFile), "loop.sms");  // a refused text changes nothing
  EXPECT_EQ(set.SetStringParameter(Set::kLoopSmsFile, std::string(249, 'y').c_str()), 0);
  EXPECT_EQ(std::strlen(set.Text(Set::kLoopSmsFile)), 249u);
  EXPECT_EQ(set.SetStringParameter(Set::kFrameSize, "a"), 1);
  // A null text is refused, and SetDefaults empties the stored text again.
  EXPECT_EQ(set.SetStringParameter(Set::kOutputSmsFile, nullptr), 1);
  set.SetDefaults();
  EXPECT_STREQ(set.Text(Set::kLoopSmsFile), "");
}

TEST(VoiceParameterSet, CurveAccessAndCopy) {
  Set source;
  CEnvelope* curve = nullptr;
  // Curve 232 is the last curve id GetCurve accepts; for 233 it returns 1 and nulls the pointer.
  EXPECT_EQ(source.GetCurve(232, &curve), 0);
  EXPECT_EQ(curve, &source.Curve(232));
  EXPECT_EQ(source.GetCurve(233, &curve), 1);
  EXPECT_EQ(curve, nullptr);

  source.timeMode = Set::kPerDuration;
  source.duration = 2.0;
  source.SetParameter(1, 4.0f, 1.0);
  source.SetParameter(Set::kFrameSize, 1024.0f, 0.0);
  source.SetParameter(Set::kPulseSynthesis, 1.0f, 0.0);
  source.SetParameter(Set::kStereoSynthesis, 1.0f, 0.0);
  source.SetStringParameter(Set::kTemplateSmsFile, "t.sms");
  Set target;
  // CopyTo with a null target returns 0 and copies nothing.
  EXPECT_EQ(source.CopyTo(nullptr), 0);
  // The copy carries the time mode, duration, curves, scalars and texts. The pulse and stereo
  // switches stay the target's own.
  EXPECT_EQ(source.CopyTo(&target), 0);
  EXPECT_EQ(target.timeMode, Set::kPerDuration);
  EXPECT_EQ(target.duration, 2.0);
  EXPECT_FLOAT_EQ(target.Curve(1).GetValue(0.5), 4.0f);
  EXPECT_EQ(target.GetScalar(Set::kFrameSize), 1024.0f);
  EXPECT_STREQ(target.Text(Set::kTemplateSmsFile), "t.sms");
  EXPECT_EQ(target.GetScalar(Set::kPulseSynthesis), 0.0f);  // the switches stay the target's
  EXPECT_EQ(target.GetScalar(Set::kStereoSynthesis), 0.0f);
}

// The list kind decides what each entry holds. kParameterSets entries are sets with no params
// entry, and kParamsEntries entries are params with no set. Both kinds start with one entry, and
// each Append makes the new entry current.
TEST(VoiceParameterSetList, KindsAndAppend) {
  VoiceParameterSetList sets(VoiceParameterSetList::kParameterSets);
  EXPECT_EQ(sets.Count(), 1);
  EXPECT_NE(sets.CurrentSet(), nullptr);
  EXPECT_EQ(sets.Append(), 0);
  EXPECT_EQ(sets.Count(), 2);
  EXPECT_EQ(sets.CurrentIndex(), 1);
  EXPECT_NE(sets.SetAt(0), sets.SetAt(1));
  EXPECT_EQ(sets.ParamsAt(0), nullptr);

  VoiceParameterSetList params(VoiceParameterSetList::kParamsEntries);
  EXPECT_EQ(params.Count(), 1);
  EXPECT_NE(params.ParamsAt(0), nullptr);
  EXPECT_EQ(params.CurrentSet(), nullptr);
  EXPECT_EQ(params.Append(), 0);
  EXPECT_EQ(params.CurrentIndex(), 1);

  // Any other kind starts empty, and Append refuses with 1.
  VoiceParameterSetList other(5);
  EXPECT_EQ(other.Count(), 0);
  EXPECT_EQ(other.Append(), 1);
  EXPECT_EQ(other.CurrentSet(), nullptr);

  // The path is cut to 249 characters, and a 50000-byte buffer is allocated.
  ParameterTextFile file(1, std::string(300, 'p').c_str());
  EXPECT_EQ(file.kind, 1);
  EXPECT_EQ(std::strlen(file.path.data()), 249u);
  EXPECT_EQ(file.buffer.size(), 50000u);
}

// Reads text into a fresh list of sets.
struct ReadResult {
  VoiceParameterSetList list{VoiceParameterSetList::kParameterSets};
  // The kind is passed to the reader by pointer; kind 2 is the default here.
  explicit ReadResult(std::string_view text, uint8_t kind = 2) {
    EXPECT_EQ(ReadVoiceParameterText(&kind, text, VoiceParameterKeywords, VoiceParameterKinds,
                                     kVoiceParameterCount, &list),
              0);
  }
  Set& At(int i) { return *list.SetAt(i); }
};

TEST(VoiceParameterText, SampledListInterpolatesBetweenPairs) {
  // Index-value pairs (0, 1) and (10, 2) are interpolated linearly over the samples between them:
  // index 5 reads 1.5.
  ReadResult r("AmpSineList 0 1 10 2\n");
  const CEnvelope& curve = r.At(0).Curve(14);
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(curve.GetValueAt(i), 1.0f + 0.1f * i, 1e-6f) << i;
  EXPECT_EQ(curve.GetValueAt(10), 2.0f);
  // Samples past the last pair keep the curve default of 1.
  EXPECT_EQ(curve.GetValueAt(11), 1.0f);  // the default beyond
}

TEST(VoiceParameterText, BlocksFillSeparateSets) {
  // A comment line does not end a block, and '=' separates like a space. A line holding only "\r"
  // ends the block. A run of several blank lines opens just one new set, so three sets result.
  ReadResult r("FrameSize 1000\n/ a comment does not end a block\nOverlap=25\n\r\nWindowType 3\n\n\nMix 1");
  ASSERT_EQ(r.list.Count(), 3);
  EXPECT_EQ(r.At(0).GetScalar(Set::kFrameSize), 512.0f);
  EXPECT_EQ(r.At(0).GetScalar(Set::kOverlap), 25.0f);
  EXPECT_EQ(r.At(0).GetScalar(Set::kWindowType), 11.0f);
  EXPECT_EQ(r.At(1).GetScalar(Set::kWindowType), 3.0f);
  // Each new set starts from defaults and does not inherit the block before it.
  EXPECT_EQ(r.At(1).GetScalar(Set::kFrameSize), 256.0f);
  // The last line counts without its line feed.
  EXPECT_EQ(r.At(2).GetScalar(Set::kMix), 1.0f);
}

TEST(VoiceParameterText, CurvesTextsAndSkippedLines) {
  ReadResult r(
      "\n"                                  // an empty line before any value does not open a set
      "Unknown 4\n"                         // not a keyword
      "type 4\n"                            // case matters
      ";;==\n"                              // delimiters only
      "Amp 0.5\n"                           // one number: the whole curve
      "AmpSine 0 2 0 3 1 4\n"               // first value over the whole curve, then the pairs
      "AmpSineOdd 0.5 2\n"
      "AmpSineOdd 0.25 3\n"                 // met before: no whole-curve value again
      "ImpulseResponseFile a.wav b.wav\n"   // a text takes the last token
      "SamplingRate 96000 1\n");            // a scalar takes the first
  ASSERT_EQ(r.list.Count(), 1);
  Set& set = r.At(0);
  // Curve 0 keeps its default of 7 because the "type" line does not match the keyword.
  EXPECT_EQ(set.Curve(0).GetValue(0.5), 7.0f);
  EXPECT_EQ(set.Curve(1).GetValue(0.3), 0.5f);
  // Equal positions 0 and 0: the second pair moves to 0.000001.
  EXPECT_EQ(set.Curve(2).GetValue(0.0), 2.0f);
  EXPECT_NEAR(set.Curve(2).GetValue(0.000001), 3.0f, 1e-4f);
  EXPECT_EQ(set.Curve(2).GetValue(1.0), 4.0f);
  EXPECT_FLOAT_EQ(set.Curve(7).GetValue(0.5), 2.0f);
  EXPECT_FLOAT_EQ(set.Curve(7).GetValue(0.25), 3.0f);
  EXPECT_FLOAT_EQ(set.Curve(7).GetValue(0.0), 2.0f);  // the whole-curve value of the first line
  EXPECT_FLOAT_EQ(set.Curve(7).GetValue(1.0), 2.0f);
  EXPECT_STREQ(set.Text(Set::kImpulseResponseFile), "b.wav");
  // SamplingRate takes only its first token, 96000, which is limited to 44100.
  EXPECT_EQ(set.GetScalar(Set::kSamplingRate), 44100.0f);
}

TEST(VoiceParameterText, StoresOnlyIntoParameterSets) {
  // With kind 3 nothing is stored in the sets, so both keep the default frame size of 256. Blank
  // lines still open a second set.
  ReadResult r("FrameSize 1024\n\nFrameSize 64\n", 3);
  EXPECT_EQ(r.list.Count(), 2);  // blocks still open sets
  EXPECT_EQ(r.At(0).GetScalar(Set::kFrameSize), 256.0f);
  EXPECT_EQ(r.At(1).GetScalar(Set::kFrameSize), 256.0f);

  VoiceParameterSetList params(VoiceParameterSetList::kParamsEntries);
  const uint8_t kind = 3;
  EXPECT_EQ(ReadVoiceParameterText(&kind, "FrameSize 1\n\nMix 1\n", VoiceParameterKeywords, VoiceParameterKinds,
                                   kVoiceParameterCount, &params),
            0);
  EXPECT_EQ(params.Count(), 2);
  // With a keyword count of 0, or with a null kind and a null list, the reader still returns 0.
  EXPECT_EQ(ReadVoiceParameterText(&kind, "Mix 1", VoiceParameterKeywords, VoiceParameterKinds, 0, &params), 0);
  EXPECT_EQ(ReadVoiceParameterText(nullptr, "Mix 1", VoiceParameterKeywords, VoiceParameterKinds,
                                   kVoiceParameterCount, nullptr),
            0);
}

TEST(VoiceParameterText, HostileNumbersAndLongLines) {
  // These lines hold a far sample index, NaN and infinity in pairs, and a value above the float
  // range.
  std::string text = "AmpSineList 0 1 99999999 2\nAmpSineList nan 3 inf 4\nAmp nan\nAmp 1e39 2\n";
  // The frame-size line is too long for the reader, so it is cut in two. Its first part still sets
  // the frame size, which is clamped to 65536.
  text += "FrameSize " + std::string(5000, '9') + "\n";  // cut into two lines of which the second is no keyword
  text += "Overlap 10";
  // The embedded terminator ends the text, so the "Mix 1" after it is never read and Mix stays 0.
  text.push_back('\0');
  text += "Mix 1\n";
  ReadResult r(text);
  ASSERT_EQ(r.list.Count(), 1);
  Set& set = r.At(0);
  // The index 99999999 is refused, so the list keeps its 400 samples.
  EXPECT_EQ(set.Curve(14).GetSampleCount(), 400);  // the far index is refused, nothing grew
  EXPECT_EQ(set.Curve(14).GetValueAt(0), 1.0f);
  EXPECT_EQ(set.GetScalar(Set::kFrameSize), 65536.0f);
  EXPECT_EQ(set.GetScalar(Set::kOverlap), 10.0f);
  EXPECT_EQ(set.GetScalar(Set::kMix), 0.0f);  // after a terminator the line ends
}

}  // namespace
}  // namespace TKZ5
