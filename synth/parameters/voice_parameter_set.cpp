/*
 * Keeps one synthesis parameter set. Curves are indexed by id below kVoiceParameterCurveCount,
 * followed by switch and scalar fields, the frame-processor scalars, and fixed-size text slots.
 * Compile-time tables give every id its keyword name and kind. SetDefaults rebuilds all curves
 * from a row table whose id lists are parsed at run time. SetParameter and GetScalar route an id
 * to a curve, a switch field, a limited scalar, or VoiceParameterScalars, and the string functions
 * handle the text ids. VoiceParameterSetList owns a growing list of either sets or params entries,
 * and ParameterTextFile holds a bounded copy of a path.
 */
#include "synth/parameters/voice_parameter_set.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "voicedb/params_array.h"

namespace TKZ5 {

using tkz::kEnvelopeInteger;
using tkz::kEnvelopeLinear;
using tkz::kEnvelopePoints;
using tkz::kEnvelopeReal;
using tkz::kEnvelopeSamples;
using tkz::kEnvelopeStep;
using tkz::kEnvelopeUnset;

// The array is indexed by parameter id, so its order must stay in step with the id constants and
// the kind table.
const char* const VoiceParameterKeywords[kVoiceParameterCount] = {
    "Type", "Amp", "AmpSine", "AmpSineWeightBypass", "AmpSineWeight", "AmpSineWeightShape1",
    "AmpSineWeightShape2", "AmpSineOdd", "AmpSineEven", "AmpSpec", "AmpSpecWeightBypass", "AmpSpecWeight",
    "AmpSpecWeightShape1", "AmpSpecWeightShape2", "AmpSineList", "FreqSine", "FreqSineWeight", "FreqSineOdd",
    "FreqSineEven", "FreqSineStretch", "FreqSineShift", "FreqSineList", "AmpSineModAmp", "AmpSineModFreq",
    "FreqSineModAmp", "FreqSineModFreq", "SpecModAmp", "SpecModFreq", "HybridizeEnv", "HybFrameAttTemporalIntp",
    "HybSynchronizeTime", "HybSineAmp", "HybSineSpectralShape", "HybSineShapeWeight1", "HybSineShapeWeight2",
    "HybSinePitch", "HybSineFreq", "HybSpecAmp", "HybSpecSpectralShape", "HybSpecShapeWeight1",
    "HybSpecShapeWeight2", "HybSpecPhase", "HybWaveAmp", "HybWaveform", "AttSineUsePitch", "AttSinePitch",
    "AttSinePitchShift", "AttSinePitchTransposition", "AttSinePerfectHarmonic", "AttUseSineAmp", "AttSineAmp",
    "AttSineAmpChange", "AttUseSpecAmp", "AttSpecAmp", "AttSpecAmpChange", "AttWaveAmp", "AttSineShapeShift",
    "AttSineShapeShiftWithPitch", "AttSineShapeExpCompOldCenter", "AttSineShapeExpCompOldRange",
    "AttSineShapeExpCompNewCenter", "AttSineShapeExpCompNewRange", "AttSineShapeExpCompRangeMapping",
    "AttSineShapeExpCompMoveDown", "AttSineShapeExpCompMoveUp", "IncorporateSineSpectralShapeNearestPoint",
    "Enhance", "EnhanceSlope", "EnhanceUpGain", "ResCombFilter", "ResCombFilterDelayCont", "ResWaveFIR",
    "HybTiltCorrection", "HybOctaveCorrection", "Hoarseness", "PhaseAlign", "PhaseAlignUseAnalysis",
    "PhaseAlignRandomDeviation", "PhaseAlignOnlyPeriodBegin", "PhaseAlignFrequencyPhaseChange",
    "PhaseAlignLeft", "PhaseAlignLeftPhase", "PhaseAlignRight", "PhaseAlignRightPhase",
    "PhaseAlignRightDeviationFactor", "QuantizeTimeToFrame", "HybridizeOnlyPitchRegions", "Harmonizer1",
    "Harmonizer1Amp", "Harmonizer1PitchTransposition", "Harmonizer1PhaseAlign",
    "Harmonizer1PhaseAlignUseAnalysis", "Harmonizer2", "Harmonizer2Amp", "Harmonizer2PitchTransposition",
    "Harmonizer2PhaseAlign", "Harmonizer2PhaseAlignUseAnalysis", "Harmonizer3", "Harmonizer3Amp",
    "Harmonizer3PitchTransposition", "Harmonizer3PhaseAlign", "Harmonizer3PhaseAlignUseAnalysis", "ResMode",
    "DbSineShapeFilter", "DbSpecShapeFilter", "VibratoWeight", "IRWetLevel", "IRDryLevel", "TimeStretch",
    "TimeStretchSpecFollowPeaks", "TimeStretchSpecPeakThreshold", "TimeStretchSpecPeakFreqCut",
    "TimeStretchSpecPeakKeepRightOriginalPhase", "TimeStretchSpecTakeOriginalPhaseEachnFrames",
    "TimeStretchSpecPeakDetectionWidth", "TimeStretchSpecPeakContinuationDeviation",
    "TimeStretchSpecKeepAttacks", "TimeStretchSpecAttackKeepPhase", "TimeStretchSpecKeepReleases",
    "TimeStretchSpecReleaseKeepPhase", "TimeStretchSpecDifferentialPhaseIntp",
    "TimeStretchSpecKeepPhaseFrequencyCut", "TimeStretchSpecKeepPhaseContinueMaxPhase",
    "TimeStretchSpecPeakConflictSolve", "TimeStretchSpecDifferentialPhaseQuantize",
    "TimeStretchSpecKeepPhaseContinueStablePeaks", "TimeStretchSpecUseFirstPeakPhaseAtLowFreq",
    "TimeStretchSpecKeepPhaseMaxPhaseDiffForStablePeak", "TimeStretchSpecKeepPhaseMaxAmpDeltaForStablePeak",
    "TimeStretchSpecKeepPhaseMinAmpDeltaForStablePeak", "TimeStretchSpecKeepPhaseMaxFreqDiffForStablePeak",
    "TimeStretchSpecFollowPeakLowestFreq", "TimeStretchSpecBandCut", "TimeStretchSpecBandWindowType",
    "TimeStretchSpecBandWindowSize", "EpREGainChange", "EpRESlopeChange", "EpRGuideFreqChange",
    "EpRGuideBwChange", "EpRPitchChange", "EpRArticulationDuration", "EpRVibratoRateChange",
    "EpRVibratoDepthChange", "AttSpecShapeExpCompRangeMapping", "AttSpecPitchTransposition",
    "AttSpecPitchTranspositionKeepTimbre", "JXWVibratoRemove", "JXWVibratoAdd", "JXWVibratoDepth",
    "JXWVibratoFreq", "JXWVibratoTremolo", "JXWOutLevel", "JXWLeadLevel", "JXWHoarseness",
    "JXWHoarsenessByAmplitude", "JXWWhisper", "JXWRobotizer", "JXWBreathiness", "Harmonizer4", "Harmonizer4Amp",
    "Harmonizer4PitchTransposition", "Harmonizer4PhaseAlign", "Harmonizer4PhaseAlignUseAnalysis", "JXWNasality",
    "JXWPitchQuantize", "JXWMorph", "JXWSynthUnvoiced", "JXWKey", "JXWChord", "JXWChordMode",
    "JXWLoadMorphFles", "JXWHarmSideLobeSuppr", "JXWFormantTransform_Shift", "JXWFormantTransform_LowCutOff",
    "JXWFormantTransform_HighCutOff", "JXWGrowl", "JXWCreaky", "JXWRoughness", "JXWElasticPitch",
    "JXWExcitation", "JXWSweetness", "JXWAlien", "JXWOgre", "JXWLeadVoice", "JXWLeadVoice_PitchTransposition",
    "JXWLeadVoice_Gain", "JXWLeadVoice_Delay", "JXWLeadVoice_TimbreMapping", "JXWLeadVoice_Panning",
    "JXWLeadVoice_Morph", "JXWLeadVoice_MorphInstrument", "JXWLeadVoice_Note", "JXWLeadVoice_Loudness",
    "JXWVoice1", "JXWVoice1_PitchTransposition", "JXWVoice1_Gain", "JXWVoice1_Delay", "JXWVoice1_TimbreMapping",
    "JXWVoice1_Panning", "JXWVoice1_Morph", "JXWVoice1_MorphInstrument", "JXWVoice1_Note", "JXWVoice1_Loudness",
    "JXWVoice2", "JXWVoice2_PitchTransposition", "JXWVoice2_Gain", "JXWVoice2_Delay", "JXWVoice2_TimbreMapping",
    "JXWVoice2_Panning", "JXWVoice2_Morph", "JXWVoice2_MorphInstrument", "JXWVoice2_Note", "JXWVoice2_Loudness",
    "JXWVoice3", "JXWVoice3_PitchTransposition", "JXWVoice3_Gain", "JXWVoice3_Delay", "JXWVoice3_TimbreMapping",
    "JXWVoice3_Panning", "JXWVoice3_Morph", "JXWVoice3_MorphInstrument", "JXWVoice3_Note", "JXWVoice3_Loudness",
    "JXWVoice4", "JXWVoice4_PitchTransposition", "JXWVoice4_Gain", "JXWVoice4_Delay", "JXWVoice4_TimbreMapping",
    "JXWVoice4_Panning", "JXWVoice4_Morph", "JXWVoice4_MorphInstrument", "JXWVoice4_Note", "JXWVoice4_Loudness",
    "OutputSoundFile", "SamplingRate", "BeginEventTime", "BeginSelectionTime", "EndSelectionTime",
    "HybBeginSelectionTime", "HybEndSelectionTime", "SameSpectralEnv", "InputSmsFile", "InputSmsHybridFile",
    "Hybridize", "Mix", "WindowType", "WindowSize", "FrameSize", "Overlap", "DiskCache", "SynthesisOutput",
    "SynAttributeFlags", "NoUnvoicedTimeStretching", "OutputSmsFile", "ImpulseResponse", "ImpulseResponseFile",
    "AlignmentPhUBeginTimeSynchronization", "AlignmentPhUDurationSynchronization", "AlignmentUseRules",
    "LoopSmsFile", "LoopSmsFileBeginTime", "LoopSmsFileEndTime", "TemplateSmsFile", "SPPSynthesis",
    "PulseSynthesis", "ChoirTemplateSynthesis", "StereoSynthesis", "ChoirSynthesis",
};

namespace {

constexpr bool IsTextId(int id) {
  // These seven ids are the ones whose kind is text rather than scalar.
  return id == 233 || id == 241 || id == 242 || id == 253 || id == 255 || id == 259 || id == 262;
}

constexpr std::array<uint8_t, kVoiceParameterCount> MakeKinds() {
  std::array<uint8_t, kVoiceParameterCount> kinds{};
  for (int id = 0; id < kVoiceParameterCount; ++id) {
    // Ids 14 and 21 lie in the curve range but are sampled lists, so they are tested before the
    // curve-range rule.
    if (id == 14 || id == 21) {
      kinds[id] = kParameterSampledList;
    } else if (id < kVoiceParameterCurveCount) {
      kinds[id] = kParameterCurve;
    } else {
      kinds[id] = IsTextId(id) ? kParameterText : kParameterScalar;
    }
  }
  return kinds;
}

// Built at compile time, so reading the kinds needs no start-up work.
constexpr std::array<uint8_t, kVoiceParameterCount> kKinds = MakeKinds();

// ---- curve set-up table -------------------------------------------------------------------------

// Stands for the set's half sample rate in the table below.
constexpr float kH = std::numeric_limits<float>::infinity();
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

// Each shape selects the storage, value type and interpolation passed to CEnvelope::Setup in
// SetDefaults.
enum CurveShape : uint8_t {
  kIntStep,       // integer values, step interpolation
  kFloatLinear,   // float values, linear interpolation
  kIntLinear,     // integer values, linear interpolation
  kFloatStep,     // float values, step interpolation
  kSampled,       // sampled list of float values
};

struct CurveRow {
  // Ids may repeat across rows, and a later row would overwrite the earlier set-up of that curve.
  const char* ids;  // ids and ranges "a-b", separated by blanks
  CurveShape shape;
  float minimum;
  float maximum;
  float defaultValue;
  // Non-zero only for kSampled rows: it is the list length given to Setup (400 for ids 14 and 21,
  // 4 for ids 132 to 134).
  int32_t sampleCount = 0;
  // Read only when sampleCount is 4. kH entries are resolved to the half sample rate like the
  // limits.
  std::array<float, 4> samples{};  // values written into a 4-sample list (they mark it changed)
};

// Curves 158..162 are not listed: they keep the empty state of a freshly constructed curve.
const CurveRow kCurveRows[] = {
    {"0", kIntStep, 0, 7, 7},
    {"1 2 5 7-9 12 15-18 55", kFloatLinear, 0, 5, 1},
    {"3 10 28 29 72 75 80 82 85 86 90 91 95 96 100 101 109 112 116 117 119 123-125 145 154 170", kIntStep, 0, 1, 1},
    {"44 49 52 63-65 69 71 87 92 97 102 118 120 122 126 146 147 169 183 193 203 213 223", kIntStep, 0, 1, 0},
    {"4 11", kFloatLinear, -10, 10, 0},
    {"6 13", kFloatLinear, 0, 5, 0},
    {"14", kSampled, 0, 1000, 1, 400},
    {"21", kSampled, -1000, 1000, 1, 400},
    {"19", kFloatLinear, -0.99f, 5, 0},
    {"20", kFloatLinear, -10000, 10000, 0},
    {"22-27", kFloatLinear, 0, 100, 0},
    {"30 31 33 37 39 42 48 62 78 143 153 155-157 163-165 175-182 187 189 197 199 207 209 217 219 227 229",
     kFloatLinear, 0, 1, 0},
    {"32 34-36 38 40 41 43 166 192 202 212 222 232", kFloatLinear, 0, 1, 1},
    {"45", kFloatLinear, 0, 20000, 0},
    {"46 56 57", kFloatLinear, -20000, 20000, 0},
    {"47 88 89 93 94 98 99 106 107 137-139 141 142", kFloatLinear, 0, 100, 1},
    {"50 53", kFloatLinear, -200, 0, -30},
    {"51 54 68 135", kFloatLinear, -200, 200, 0},
    {"58 60", kFloatLinear, 0, kH, 2500},
    {"59 61", kFloatLinear, 0, kH, 5000},
    {"66", kIntStep, 0, 2000, 0},
    {"67", kFloatLinear, -2000, 2000, 0},
    {"70 188 198 208 218 228", kFloatLinear, 0, 1, 0.5f},
    {"73 190 200 210 220 230", kIntStep, 0, 2, 0},
    {"74", kFloatLinear, -50, 0, 0},
    {"76", kIntStep, 0, 2, 1},
    {"77", kFloatLinear, 0, kTwoPi, 0.7853982f},
    {"79", kFloatLinear, 0, kH, 2000},
    {"81", kFloatLinear, 0, kTwoPi, kPi},
    {"83", kFloatLinear, 0, kTwoPi, 0},
    {"84", kFloatLinear, 0, 10, 0.5f},
    {"103 104", kFloatLinear, -100, 50, 0},
    {"105 185 195 205 215 225", kFloatLinear, 0, 10, 1},
    {"108", kFloatLinear, 0.0001f, 1000, 1},
    {"110", kFloatLinear, -200, 0, -100},
    {"111", kFloatLinear, 0, kH, kH},
    {"113", kFloatLinear, 0, 10000, 0},
    {"114", kIntLinear, 0, 1000, 2},
    {"115", kFloatLinear, 0, 100, 40},
    {"121", kFloatStep, 0, kH, 2500},
    {"127", kFloatLinear, 0, kPi, 1.0471976f},
    {"128", kFloatLinear, 0, 100, 4},
    {"129", kFloatLinear, -100, 0, -5},
    {"130", kFloatLinear, 0, kH, 20},
    {"131 173", kFloatLinear, 0, kH, 0},
    {"132", kSampled, 0, kH, 0, 4, {250, 600, 1500, kH}},
    {"133", kSampled, 0, kH, 1, 4, {1, 1, 1, 1}},
    {"134", kSampled, 0, kH, 4, 4, {4, 4, 4, 4}},
    {"136 172", kFloatLinear, -1, 1, 0},
    {"140", kFloatLinear, 0, 100, 0.14f},
    {"144", kFloatLinear, -100, 100, 0},
    {"148", kFloatLinear, 0, 1, 0.04f},
    {"149", kFloatLinear, 0, 20, 0.49f},
    {"150", kFloatLinear, 0, 9, 1.6f},
    {"151 152", kFloatLinear, 0, 20, 1},
    {"167", kIntStep, 0, 11, 0},
    {"168", kIntStep, 0, 20, 0},
    {"171", kFloatLinear, -100, 0, 0},
    {"174", kFloatLinear, 0, kH, 6850},
    {"184", kFloatLinear, 0.1f, 128, 1},
    // 1.0 is asked for; the set-up limits a default above the maximum to the maximum.
    {"186 196 206 216 226", kFloatLinear, 0, 0.5f, 1},
    {"191", kIntStep, 0, 127, 0},
    {"194 204 214 224", kFloatLinear, 0.1f, 10, 1},
    {"201 211 221 231", kIntStep, -1, 127, 0},
};

// Calls visit(id) for every id of a row's id text.
template <class Visit>
void ForEachId(const char* ids, Visit visit) {
  const char* p = ids;
  while (*p != '\0') {
    char* end = nullptr;
    // Example: "1 2 5 7-9" visits 1, 2, 5, 7, 8 and 9. The parse depends on the row texts holding
    // only decimal ids, hyphens and single spaces.
    const long first = std::strtol(p, &end, 10);
    long last = first;
    p = end;
    // The comma operator parses the upper bound and moves p past it in one statement.
    if (*p == '-') last = std::strtol(p + 1, &end, 10), p = end;
    for (long id = first; id <= last; ++id) visit(static_cast<int>(id));
    while (*p == ' ') ++p;
  }
}

// Curves over a frequency or mapping axis: their positions are never rescaled by the time mode.
constexpr bool IsAxisCurve(int id) {
  // SetParameter passes positions of these curves unchanged, whatever the time mode.
  switch (id) {
    case 5: case 6: case 12: case 13: case 14: case 16: case 21: case 33: case 34: case 39: case 40: case 62:
      return true;
    default:
      return false;
  }
}

// value limited to lowest .. highest; NaN takes the upper limit.
float Limited(float value, float lowest, float highest) {
  // NaN fails both comparisons and therefore returns highest.
  if (value < lowest) return lowest;
  return value <= highest ? value : highest;
}

// Truncation toward zero, saturating at the int32 range (NaN gives 0).
int32_t Whole(float value) {
  if (std::isnan(value)) return 0;
  // 2147483647.0f rounds to 2^31, so the cast below only sees values inside the int32 range.
  if (value >= 2147483647.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A switch: limited to 0..1, then truncated, so only a value of exactly 1 or more gives 1.
int32_t Switch(float value) { return Whole(Limited(value, 0.0f, 1.0f)); }

// The field of a scalar switch or flag id, or null.
int32_t* SwitchField(VoiceParameterSet::Scalars& s, int id) {
  // Shared by SetParameter and GetScalar, so adding a switch here makes it both settable and
  // readable.
  switch (id) {
    case VoiceParameterSet::kSameSpectralEnv: return &s.sameSpectralEnv;
    case VoiceParameterSet::kHybridize: return &s.hybridize;
    case VoiceParameterSet::kMix: return &s.mix;
    case VoiceParameterSet::kDiskCache: return &s.diskCache;
    case VoiceParameterSet::kNoUnvoicedTimeStretching: return &s.noUnvoicedTimeStretching;
    case VoiceParameterSet::kImpulseResponse: return &s.impulseResponse;
    case VoiceParameterSet::kAlignmentPhUBeginTimeSynchronization: return &s.alignmentPhUBeginTimeSynchronization;
    case VoiceParameterSet::kAlignmentPhUDurationSynchronization: return &s.alignmentPhUDurationSynchronization;
    case VoiceParameterSet::kAlignmentUseRules: return &s.alignmentUseRules;
    case VoiceParameterSet::kSPPSynthesis: return &s.sppSynthesis;
    case VoiceParameterSet::kChoirTemplateSynthesis: return &s.choirTemplateSynthesis;
    case VoiceParameterSet::kStereoSynthesis: return &s.stereoSynthesis;
    case VoiceParameterSet::kChoirSynthesis: return &s.choirSynthesis;
    default: return nullptr;
  }
}

}  // namespace

// A plain pointer into the compile-time table, valid for the whole program.
const uint8_t* const VoiceParameterKinds = kKinds.data();

namespace {

// Copies at most capacity - 1 characters and a terminator; returns the characters copied.
size_t BoundedCopy(char* destination, size_t capacity, const char* source) {
  // With capacity 0 nothing is written. A null source still writes an empty string. With capacity
  // 4, "abcdef" becomes "abc" and 3 is returned.
  if (destination == nullptr || capacity == 0) return 0;
  size_t n = 0;
  if (source != nullptr) {
    while (n + 1 < capacity && source[n] != '\0') {
      destination[n] = source[n];
      ++n;
    }
  }
  destination[n] = '\0';
  return n;
}

}  // namespace

// The table is stored plain, so a keyword is copied as it is.
size_t CopyKeywordName(char* destination, size_t capacity, const char* keyword) {
  // The result is always terminated when capacity is non-zero. The return value lets a caller
  // detect truncation by comparing it with the keyword's length.
  return BoundedCopy(destination, capacity, keyword);
}

// ---- VoiceParameterSet --------------------------------------------------------------------------

VoiceParameterSet::VoiceParameterSet() { SetDefaults(); }

VoiceParameterSet::~VoiceParameterSet() {
  // Every curve is cleared, including those the table never set up.
  for (CEnvelope& curve : curves_) curve.Clear(1);
}

int VoiceParameterSet::TextSlot(int id) {
  // Maps the seven text ids to slots 0 to 6 of texts_. Every other id gives -1, which the text
  // functions turn into a failure.
  switch (id) {
    case kOutputSoundFile: return 0;
    case kInputSmsFile: return 1;
    case kInputSmsHybridFile: return 2;
    case kImpulseResponseFile: return 3;
    case kLoopSmsFile: return 4;
    case kTemplateSmsFile: return 5;
    case kOutputSmsFile: return 6;
    default: return -1;
  }
}

int VoiceParameterSet::SetDefaults() {
  // Everything is cleared before the table is applied, so ids with no row (158 to 162) end up
  // freshly cleared.
  for (auto& text : texts_) text.fill('\0');
  scalars_ = Scalars{};
  processor_.Reset();
  for (CEnvelope& curve : curves_) curve.Clear(1);

  // scalars_ was reset just above, so kH resolves against the default half sample rate, not
  // against any rate set earlier.
  const float half = scalars_.halfSampleRate;
  // Only an exact infinity is replaced, so finite limits and defaults pass through unchanged.
  const auto resolve = [half](float v) { return v == kH ? half : v; };
  for (const CurveRow& row : kCurveRows) {
    ForEachId(row.ids, [&](int id) {
      CEnvelope& curve = curves_[id];
      const float minimum = resolve(row.minimum);
      const float maximum = resolve(row.maximum);
      const float defaultValue = resolve(row.defaultValue);
      switch (row.shape) {
        case kIntStep:
          // Point curves are set up with a count of 2, which the ramps below rely on when they
          // write point 1.
          curve.Setup(kEnvelopePoints, kEnvelopeInteger, kEnvelopeStep, minimum, maximum, defaultValue, 2, 0, 0);
          break;
        case kFloatLinear:
          curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeLinear, minimum, maximum, defaultValue, 2, 0, 0);
          break;
        case kIntLinear:
          curve.Setup(kEnvelopePoints, kEnvelopeInteger, kEnvelopeLinear, minimum, maximum, defaultValue, 2, 0, 0);
          break;
        case kFloatStep:
          curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeStep, minimum, maximum, defaultValue, 2, 0, 0);
          break;
        case kSampled:
          curve.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, minimum, maximum, defaultValue,
                      row.sampleCount, 0, 0);
          // Only the 4-sample lists get table values. The 400-sample lists of ids 14 and 21 keep
          // what Setup gives them.
          if (row.sampleCount == 4) {
            for (int i = 0; i < 4; ++i) curve.SetValueAt(i, resolve(row.samples[i]));
          }
          break;
      }
    });
  }

  // Ramps from 0 at position 0 to 1 at position 1. The first three are written in place, so they stay
  // marked unchanged; the others are set, which marks them changed.
  for (int id : {30, 62, 143}) curves_[id].PointAt(1).value = 1.0f;
  // Setting position 1.0 through SetValue marks these five curves changed, unlike the in-place
  // writes around it.
  for (int id : {187, 197, 207, 217, 227}) curves_[id].SetValue(1.0, 1.0f);
  // 103 and 104 end at 0 again and stay marked unchanged: their set-up already holds that.
  for (int id : {103, 104}) curves_[id].PointAt(1).value = 0.0f;
  // Always succeeds. The constructor relies on this to leave a complete default set.
  return 0;
}

int VoiceParameterSet::SetParameter(int id, float value, double position) {
  if (id >= 0 && id < kVoiceParameterCurveCount) {
    CEnvelope& curve = curves_[id];
    double at = position;
    // Sampled lists and axis curves take the position as given. Other curves depend on timeMode:
    // kAtStart pins every write to 0, and kPerDuration divides by a positive duration. For
    // example, duration 2.0 and position 0.5 give 0.25. The whole-curve marker is never divided.
    if (curve.GetStorage() != kEnvelopeSamples && !IsAxisCurve(id)) {
      if (timeMode == kAtStart) {
        at = 0.0;
      } else if (timeMode == kPerDuration && duration > 0.0 && position != kEnvelopeWholeCurve) {
        at = position / duration;
      }
    }
    // The curve's own status is returned, so limit handling for curve values is left to CEnvelope.
    return curve.SetValue(at, value);
  }
  Scalars& s = scalars_;
  if (int32_t* field = SwitchField(s, id)) {
    *field = Switch(value);
    return 0;
  }
  switch (id) {
    // NaN takes the upper limit here too, so a NaN sampling rate is stored as 44100.
    case kSamplingRate: s.samplingRate = Limited(value, 1.0f, 44100.0f); return 0;
    case kBeginEventTime: s.beginEventTime = Limited(value, 0.0f, 100.0f); return 0;
    case kHybBeginSelectionTime: s.hybBeginSelectionTime = Limited(value, 0.0f, 100.0f); return 0;
    case kBeginSelectionTime: s.beginSelectionTime = Limited(value, 0.0f, 10000.0f); return 0;
    case kEndSelectionTime: s.endSelectionTime = Limited(value, 0.0f, 10000.0f); return 0;
    case kHybEndSelectionTime: s.hybEndSelectionTime = Limited(value, 0.0f, 10000.0f); return 0;
    case kWindowType:
    case kWindowSize:
    case kFrameSize:
    case kOverlap:
    case kPulseSynthesis:
      // The ids are passed on unchanged, so they must equal VoiceParameterScalars' keyword numbers
      // (245 to 248 and 264). Its 0 or 1 status is returned as it is.
      return processor_.SetValue(id, value);
    case kSynthesisOutput:
      // No upper limit: the whole number is kept modulo the byte.
      s.synthesisOutput = static_cast<uint8_t>(static_cast<uint32_t>(Whole(value < 0.0f ? 0.0f : value)));
      return 0;
    case kSynAttributeFlags: s.synAttributeFlags = Whole(value); return 0;
    // Stored as double. Only negatives are raised to 0, and there is no upper limit.
    case kLoopSmsFileBeginTime: s.loopSmsFileBeginTime = value < 0.0f ? 0.0 : value; return 0;
    case kLoopSmsFileEndTime: s.loopSmsFileEndTime = value < 0.0f ? 0.0 : value; return 0;
    // Text ids also end here with 1; they are set through SetStringParameter.
    default: return 1;
  }
}

float VoiceParameterSet::GetScalar(int id) const {
  const Scalars& s = scalars_;
  // The const_cast only lets the shared lookup be reused; the field is only read.
  if (const int32_t* field = SwitchField(const_cast<Scalars&>(s), id)) return static_cast<float>(*field);
  switch (id) {
    case kSamplingRate: return s.samplingRate;
    case kBeginEventTime: return s.beginEventTime;
    case kHybBeginSelectionTime: return s.hybBeginSelectionTime;
    case kBeginSelectionTime: return s.beginSelectionTime;
    case kEndSelectionTime: return s.endSelectionTime;
    case kHybEndSelectionTime: return s.hybEndSelectionTime;
    case kWindowType:
    case kWindowSize:
    case kFrameSize:
    case kOverlap:
    case kPulseSynthesis:
      return processor_.GetValue(id);
    case kSynthesisOutput: return static_cast<float>(s.synthesisOutput);
    case kSynAttributeFlags: return static_cast<float>(s.synAttributeFlags);
    case kLoopSmsFileBeginTime: return static_cast<float>(s.loopSmsFileBeginTime);
    case kLoopSmsFileEndTime: return static_cast<float>(s.loopSmsFileEndTime);
    // Curve ids and text ids fall through to 0, like unknown ids.
    default: return 0.0f;
  }
}

const char* VoiceParameterSet::Text(int id) const {
  const int slot = TextSlot(id);
  // The pointer refers to the set's own storage and reflects later changes to that slot.
  return slot < 0 ? nullptr : texts_[slot].data();
}

int VoiceParameterSet::SetStringParameter(int id, const char* text) {
  const int slot = TextSlot(id);
  if (slot < 0 || text == nullptr) return 1;
  // strnlen reads at most kVoiceParameterTextSize bytes, so an unterminated input is not
  // over-read.
  const size_t length = strnlen(text, kVoiceParameterTextSize);
  // A text that would not fit with its terminator is rejected, and the slot keeps its old value.
  if (length >= kVoiceParameterTextSize) return 1;
  std::memcpy(texts_[slot].data(), text, length + 1);
  return 0;
}

int VoiceParameterSet::GetStringParameter(int id, std::unique_ptr<char[]>* text) const {
  const int slot = TextSlot(id);
  if (slot < 0) return 1;
  // Status 2 marks an empty slot. A null output pointer can be passed just to test this.
  if (texts_[slot][0] == '\0') return 2;
  if (text == nullptr) return 0;
  *text = std::make_unique<char[]>(kVoiceParameterTextSize);
  std::memcpy(text->get(), texts_[slot].data(), kVoiceParameterTextSize);
  return 0;
}

int VoiceParameterSet::GetCurve(int id, CEnvelope** curve) {
  const bool held = id >= 0 && id < kVoiceParameterCurveCount;
  // The pointer refers to a curve owned by the set and stays valid while the set exists.
  if (curve != nullptr) *curve = held ? &curves_[id] : nullptr;
  return held ? 0 : 1;
}

int VoiceParameterSet::CopyTo(VoiceParameterSet* target) const {
  // Returns 0 without copying when there is no target or the target is this set.
  if (target == nullptr || target == this) return 0;
  target->timeMode = timeMode;
  target->duration = duration;
  target->texts_ = texts_;
  // The half sample rate and the five synthesis switches stay the target's own.
  Scalars kept = target->scalars_;
  target->scalars_ = scalars_;
  target->scalars_.halfSampleRate = kept.halfSampleRate;
  target->scalars_.sppSynthesis = kept.sppSynthesis;
  target->scalars_.choirTemplateSynthesis = kept.choirTemplateSynthesis;
  target->scalars_.stereoSynthesis = kept.stereoSynthesis;
  target->scalars_.choirSynthesis = kept.choirSynthesis;
  const int32_t keptPulse = target->processor_.pulseSynthesis;
  target->processor_ = processor_;
  // Pulse synthesis is the fifth kept switch, held in the processor scalars rather than in
  // Scalars.
  target->processor_.pulseSynthesis = keptPulse;
  // Curves are copied one by one with CEnvelope::CopyTo rather than by assignment.
  for (int id = 0; id < kVoiceParameterCurveCount; ++id) curves_[id].CopyTo(target->curves_[id]);
  return 0;
}

// ---- VoiceParameterSetList ----------------------------------------------------------------------

VoiceParameterSetList::VoiceParameterSetList(int kind) : kind_(kind) { Append(); }

VoiceParameterSetList::~VoiceParameterSetList() = default;

int VoiceParameterSetList::Append() {
  // current_ always points at the newly added entry.
  if (kind_ == kParameterSets) {
    sets_.push_back(std::make_unique<VoiceParameterSet>());
    current_ = static_cast<int>(sets_.size()) - 1;
    return 0;
  }
  if (kind_ == kParamsEntries) {
    params_.push_back(std::make_unique<CDBParams>());
    current_ = static_cast<int>(params_.size()) - 1;
    return 0;
  }
  // Any other kind appends nothing and reports 1.
  return 1;
}

int VoiceParameterSetList::Count() const {
  // For a kind that is neither, params_ is never filled, so the count is 0.
  return static_cast<int>(kind_ == kParameterSets ? sets_.size() : params_.size());
}

VoiceParameterSet* VoiceParameterSetList::SetAt(int index) const {
  // Asking a params list for a set gives null, as does an index outside the list.
  if (kind_ != kParameterSets || index < 0 || index >= static_cast<int>(sets_.size())) return nullptr;
  return sets_[index].get();
}

CDBParams* VoiceParameterSetList::ParamsAt(int index) const {
  if (kind_ != kParamsEntries || index < 0 || index >= static_cast<int>(params_.size())) return nullptr;
  return params_[index].get();
}

// ---- ParameterTextFile --------------------------------------------------------------------------

ParameterTextFile::ParameterTextFile(uint8_t fileKind, const char* filePath)
    : kind(fileKind), buffer(kBufferSize, '\0') {
  // A path longer than the buffer is cut to its size minus one. A null path leaves an empty
  // string.
  BoundedCopy(path.data(), path.size(), filePath);
}

}  // namespace TKZ5
