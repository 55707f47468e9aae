/*
 * Holds the voice effect settings: 234 curves indexed directly by id 0..233, scalars found by id
 * in kScalarTable and seven text fields found in kTextTable. Curve ids, scalar ids and text ids
 * never overlap, so each accessor checks the curve range first and then searches the tables. The
 * constructor fills everything through SetDefaults. After that, timeMode and duration turn a
 * caller's position into a curve position on read and write, except for sampled curves and the
 * curves the two switch lists name. CopyTo carries a whole set onto another, apart from the
 * trailing switch scalars.
 */
#include "kliv/parameters/voice_effect_parameters.h"

#include <cstring>
#include <numbers>

#include "kliv/parameters/parameter_curve_spec.h"
#include "kliv/parameters/scalar_setting.h"
#include "kliv/parameters/text_setting.h"
#include "kliv/parameters/time_mode.h"

namespace {

using tkz::kliv::CurvePoint;
using tkz::kliv::Integer;
using tkz::kliv::IntegerLinear;
using tkz::kliv::NotSetUp;
using tkz::kliv::ParameterCurveSpec;
using tkz::kliv::Plain;
using tkz::kliv::Sampled;
using tkz::kliv::Step;

// Used as the range and default of the phase curves (77, 81, 83, 127), so those values stay in
// radians.
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Curves that run from their default at 0 to another value at 1.
constexpr CurvePoint kRampToOne[] = {{1.0, 1.0f}};
constexpr CurvePoint kEndAtZero[] = {{1.0, 0.0f}};

// Analysis bands of the spectral time stretch: upper band edges in Hz, window types and window sizes.
constexpr float kBandCut[] = {250.0f, 600.0f, 1500.0f, 22050.0f};
// Each table has four entries, one for each sample of the four-sample band curves 132 to 134 that
// WithSamples fills.
constexpr float kBandWindowType[] = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr float kBandWindowSize[] = {4.0f, 4.0f, 4.0f, 4.0f};

// The curves, one row per id in id order. Rows say how the curve is set up by SetDefaults: range and
// default, and the shape written afterwards. Where a delay's nominal default lies above its range the
// curve holds the maximum, so the rows give the value the curve really starts with.
constexpr ParameterCurveSpec kCurveTable[] = {
    Integer("Type", 0, 7, 7),
    Plain("Amp", 0, 5, 1),
    Plain("AmpSine", 0, 5, 1),
    Integer("AmpSineWeightBypass", 0, 1, 1),
    Plain("AmpSineWeight", -10, 10, 0),
    Plain("AmpSineWeightShape1", 0, 5, 1),
    Plain("AmpSineWeightShape2", 0, 5, 0),
    Plain("AmpSineOdd", 0, 5, 1),
    Plain("AmpSineEven", 0, 5, 1),
    Plain("AmpSpec", 0, 5, 1),
    Integer("AmpSpecWeightBypass", 0, 1, 1),  // 10
    Plain("AmpSpecWeight", -10, 10, 0),
    Plain("AmpSpecWeightShape1", 0, 5, 1),
    Plain("AmpSpecWeightShape2", 0, 5, 0),
    Sampled("AmpSineList", 400, 0, 1000, 1).WithEveryDefaultSampleWritten(),
    Plain("FreqSine", 0, 5, 1),
    Plain("FreqSineWeight", 0, 5, 1),
    Plain("FreqSineOdd", 0, 5, 1),
    Plain("FreqSineEven", 0, 5, 1),
    Plain("FreqSineStretch", -0.99f, 5, 0),
    Plain("FreqSineShift", -10000, 10000, 0),  // 20
    Sampled("FreqSineList", 400, -1000, 1000, 1).WithEveryDefaultSampleWritten(),
    Plain("AmpSineModAmp", 0, 100, 0),
    Plain("AmpSineModFreq", 0, 100, 0),
    Plain("FreqSineModAmp", 0, 100, 0),
    Plain("FreqSineModFreq", 0, 100, 0),
    Plain("SpecModAmp", 0, 100, 0),
    Plain("SpecModFreq", 0, 100, 0),
    Integer("HybridizeEnv", 0, 1, 1),
    Integer("HybFrameAttTemporalIntp", 0, 1, 1),
    Plain("HybSynchronizeTime", 0, 1, 0).WithPoints(kRampToOne).MarkedUnchanged(),  // 30
    Plain("HybSineAmp", 0, 1, 0),
    Plain("HybSineSpectralShape", 0, 1, 1),
    Plain("HybSineShapeWeight1", 0, 1, 0),
    Plain("HybSineShapeWeight2", 0, 1, 1),
    Plain("HybSinePitch", 0, 1, 1),
    Plain("HybSineFreq", 0, 1, 1),
    Plain("HybSpecAmp", 0, 1, 0),
    Plain("HybSpecSpectralShape", 0, 1, 1),
    Plain("HybSpecShapeWeight1", 0, 1, 0),
    Plain("HybSpecShapeWeight2", 0, 1, 1),  // 40
    Plain("HybSpecPhase", 0, 1, 1),
    Plain("HybWaveAmp", 0, 1, 0),
    Plain("HybWaveform", 0, 1, 1),
    Integer("AttSineUsePitch", 0, 1, 0),
    Plain("AttSinePitch", 0, 20000, 0),
    Plain("AttSinePitchShift", -20000, 20000, 0),
    Plain("AttSinePitchTransposition", 0, 100, 1),
    Plain("AttSinePerfectHarmonic", 0, 1, 0),
    Integer("AttUseSineAmp", 0, 1, 0),
    Plain("AttSineAmp", -200, 0, -30),  // 50
    Plain("AttSineAmpChange", -200, 200, 0),
    Integer("AttUseSpecAmp", 0, 1, 0),
    Plain("AttSpecAmp", -200, 0, -30),
    Plain("AttSpecAmpChange", -200, 200, 0),
    Plain("AttWaveAmp", 0, 5, 1),
    Plain("AttSineShapeShift", -20000, 20000, 0),
    Plain("AttSineShapeShiftWithPitch", -20000, 20000, 0),
    Plain("AttSineShapeExpCompOldCenter", 0, 22050, 2500),
    Plain("AttSineShapeExpCompOldRange", 0, 22050, 5000),
    Plain("AttSineShapeExpCompNewCenter", 0, 22050, 2500),  // 60
    Plain("AttSineShapeExpCompNewRange", 0, 22050, 5000),
    Plain("AttSineShapeExpCompRangeMapping", 0, 1, 0).WithPoints(kRampToOne).MarkedUnchanged(),
    Integer("AttSineShapeExpCompMoveDown", 0, 1, 0),
    Integer("AttSineShapeExpCompMoveUp", 0, 1, 0),
    Integer("IncorporateSineSpectralShapeNearestPoint", 0, 1, 0),
    Integer("Enhance", 0, 2000, 0),
    Plain("EnhanceSlope", -2000, 2000, 0),
    Plain("EnhanceUpGain", -200, 200, 0),
    Integer("ResCombFilter", 0, 1, 0),
    Plain("ResCombFilterDelayCont", 0, 1, 0.5f),  // 70
    Integer("ResWaveFIR", 0, 1, 0),
    Integer("HybTiltCorrection", 0, 1, 1),
    Integer("HybOctaveCorrection", 0, 2, 0),
    Plain("Hoarseness", -50, 0, 0),
    Integer("PhaseAlign", 0, 1, 1),
    Integer("PhaseAlignUseAnalysis", 0, 2, 1),
    Plain("PhaseAlignRandomDeviation", 0, kTwoPi, kPi / 4),
    Plain("PhaseAlignOnlyPeriodBegin", 0, 1, 0),
    Plain("PhaseAlignFrequencyPhaseChange", 0, 22050, 2000),
    Integer("PhaseAlignLeft", 0, 1, 1),  // 80
    Plain("PhaseAlignLeftPhase", 0, kTwoPi, kPi),
    Integer("PhaseAlignRight", 0, 1, 1),
    Plain("PhaseAlignRightPhase", 0, kTwoPi, 0),
    Plain("PhaseAlignRightDeviationFactor", 0, 10, 0.5f),
    Integer("QuantizeTimeToFrame", 0, 1, 1),
    Integer("HybridizeOnlyPitchRegions", 0, 1, 1),
    Integer("Harmonizer1", 0, 1, 0),
    Plain("Harmonizer1Amp", 0, 100, 1),
    Plain("Harmonizer1PitchTransposition", 0, 100, 1),
    Integer("Harmonizer1PhaseAlign", 0, 1, 1),  // 90
    Integer("Harmonizer1PhaseAlignUseAnalysis", 0, 1, 1),
    Integer("Harmonizer2", 0, 1, 0),
    Plain("Harmonizer2Amp", 0, 100, 1),
    Plain("Harmonizer2PitchTransposition", 0, 100, 1),
    Integer("Harmonizer2PhaseAlign", 0, 1, 1),
    Integer("Harmonizer2PhaseAlignUseAnalysis", 0, 1, 1),
    Integer("Harmonizer3", 0, 1, 0),
    Plain("Harmonizer3Amp", 0, 100, 1),
    Plain("Harmonizer3PitchTransposition", 0, 100, 1),
    Integer("Harmonizer3PhaseAlign", 0, 1, 1),  // 100
    Integer("Harmonizer3PhaseAlignUseAnalysis", 0, 1, 1),
    Integer("ResMode", 0, 1, 0),
    Plain("DbSineShapeFilter", -100, 50, 0).WithPoints(kEndAtZero).MarkedUnchanged(),
    Plain("DbSpecShapeFilter", -100, 50, 0).WithPoints(kEndAtZero).MarkedUnchanged(),
    Plain("VibratoWeight", 0, 10, 1),
    Plain("IRWetLevel", 0, 100, 1),
    Plain("IRDryLevel", 0, 100, 1),
    Plain("TimeStretch", 0.0001f, 1000, 1),
    Integer("TimeStretchSpecFollowPeaks", 0, 1, 1),
    Plain("TimeStretchSpecPeakThreshold", -200, 0, -100),  // 110
    Plain("TimeStretchSpecPeakFreqCut", 0, 22050, 22050),
    Integer("TimeStretchSpecPeakKeepRightOriginalPhase", 0, 1, 1),
    Plain("TimeStretchSpecTakeOriginalPhaseEachnFrames", 0, 10000, 0),
    IntegerLinear("TimeStretchSpecPeakDetectionWidth", 0, 1000, 2),
    Plain("TimeStretchSpecPeakContinuationDeviation", 0, 100, 40),
    Integer("TimeStretchSpecKeepAttacks", 0, 1, 1),
    Integer("TimeStretchSpecAttackKeepPhase", 0, 1, 1),
    Integer("TimeStretchSpecKeepReleases", 0, 1, 0),
    Integer("TimeStretchSpecReleaseKeepPhase", 0, 1, 1),
    Integer("TimeStretchSpecDifferentialPhaseIntp", 0, 1, 0),  // 120
    Step("TimeStretchSpecKeepPhaseFrequencyCut", 0, 22050, 2500),
    Integer("TimeStretchSpecKeepPhaseContinueMaxPhase", 0, 1, 0),
    Integer("TimeStretchSpecPeakConflictSolve", 0, 1, 1),
    Integer("TimeStretchSpecDifferentialPhaseQuantize", 0, 1, 1),
    Integer("TimeStretchSpecKeepPhaseContinueStablePeaks", 0, 1, 1),
    Integer("TimeStretchSpecUseFirstPeakPhaseAtLowFreq", 0, 1, 0),
    Plain("TimeStretchSpecKeepPhaseMaxPhaseDiffForStablePeak", 0, kPi, kPi / 3),
    Plain("TimeStretchSpecKeepPhaseMaxAmpDeltaForStablePeak", 0, 100, 4),
    Plain("TimeStretchSpecKeepPhaseMinAmpDeltaForStablePeak", -100, 0, -5),
    Plain("TimeStretchSpecKeepPhaseMaxFreqDiffForStablePeak", 0, 22050, 20),  // 130
    Plain("TimeStretchSpecFollowPeakLowestFreq", 0, 22050, 0),
    Sampled("TimeStretchSpecBandCut", 4, 0, 22050, 0).WithSamples(kBandCut),
    Sampled("TimeStretchSpecBandWindowType", 4, 0, 22050, 1).WithSamples(kBandWindowType),
    Sampled("TimeStretchSpecBandWindowSize", 4, 0, 22050, 4).WithSamples(kBandWindowSize),
    Plain("EpREGainChange", -200, 200, 0),
    Plain("EpRESlopeChange", -1, 1, 0),
    Plain("EpRGuideFreqChange", 0, 100, 1),
    Plain("EpRGuideBwChange", 0, 100, 1),
    Plain("EpRPitchChange", 0, 100, 1),
    Plain("EpRArticulationDuration", 0, 100, 0.14f),  // 140
    Plain("EpRVibratoRateChange", 0, 100, 1),
    Plain("EpRVibratoDepthChange", 0, 100, 1),
    Plain("AttSpecShapeExpCompRangeMapping", 0, 1, 0).WithPoints(kRampToOne).MarkedUnchanged(),
    Plain("AttSpecPitchTransposition", -100, 100, 0),
    Integer("AttSpecPitchTranspositionKeepTimbre", 0, 1, 1),
    Integer("JXWVibratoRemove", 0, 1, 0),
    Integer("JXWVibratoAdd", 0, 1, 0),
    Plain("JXWVibratoDepth", 0, 1, 0),
    Plain("JXWVibratoFreq", 0, 20, 0),
    Plain("JXWVibratoTremolo", 0, 9, 0),  // 150
    Plain("JXWOutLevel", 0, 20, 1),
    Plain("JXWLeadLevel", 0, 20, 1),
    Plain("JXWHoarseness", 0, 1, 0),
    Integer("JXWHoarsenessByAmplitude", 0, 1, 1),
    Plain("JXWWhisper", 0, 1, 0),
    Plain("JXWRobotizer", 0, 1, 0),
    Plain("JXWBreathiness", 0, 1, 0),
    NotSetUp("Harmonizer4"),
    NotSetUp("Harmonizer4Amp"),
    NotSetUp("Harmonizer4PitchTransposition"),  // 160
    NotSetUp("Harmonizer4PhaseAlign"),
    NotSetUp("Harmonizer4PhaseAlignUseAnalysis"),
    Plain("JXWNasality", 0, 1, 0),
    Plain("JXWPitchQuantize", 0, 1, 0),
    Plain("JXWMorph", 0, 1, 0),
    Plain("JXWSynthUnvoiced", 0, 1, 1),
    Integer("JXWKey", 0, 11, 0),
    Integer("JXWChord", 0, 20, 0),
    Integer("JXWChordMode", 0, 1, 0),
    Integer("JXWLoadMorphFles", 0, 1, 1),  // 170
    Plain("JXWHarmSideLobeSuppr", -100, 0, 0),
    Plain("JXWFormantTransform_Shift", -1, 1, 0),
    Plain("JXWFormantTransform_LowCutOff", 0, 22050, 0),
    Plain("JXWFormantTransform_HighCutOff", 0, 22050, 6850),
    Plain("JXWGrowl", 0, 1, 0),
    Plain("JXWCreaky", 0, 1, 0),
    Plain("JXWRoughness", 0, 1, 0),
    Plain("JXWElasticPitch", 0, 1, 0),
    Plain("JXWExcitation", 0, 1, 0),
    Plain("JXWSweetness", 0, 1, 0),  // 180
    Plain("JXWAlien", 0, 1, 0),
    Plain("JXWOgre", 0, 1, 0),
    Plain("VibratoAfterStablePitch", 0, 1, 0),
    Integer("JXWLeadVoice", 0, 1, 0),
    Plain("JXWLeadVoice_PitchTransposition", 0.1f, 128, 1),
    Plain("JXWLeadVoice_Gain", 0, 10, 1),
    Plain("JXWLeadVoice_Delay", 0, 0.5f, 0.5f),
    Plain("JXWLeadVoice_TimbreMapping", 0, 1, 0).WithPoints(kRampToOne),
    Plain("JXWLeadVoice_Panning", 0, 1, 0.5f),
    Plain("JXWLeadVoice_Morph", 0, 1, 0),  // 190
    Integer("JXWLeadVoice_MorphInstrument", 0, 2, 0),
    Integer("JXWLeadVoice_Note", 0, 127, 0),
    Plain("JXWLeadVoice_Loudness", 0, 1, 1),
    Integer("JXWVoice1", 0, 1, 0),
    Plain("JXWVoice1_PitchTransposition", 0.1f, 10, 1),
    Plain("JXWVoice1_Gain", 0, 10, 1),
    Plain("JXWVoice1_Delay", 0, 0.5f, 0.5f),
    Plain("JXWVoice1_TimbreMapping", 0, 1, 0).WithPoints(kRampToOne),
    Plain("JXWVoice1_Panning", 0, 1, 0.5f),
    Plain("JXWVoice1_Morph", 0, 1, 0),  // 200
    Integer("JXWVoice1_MorphInstrument", 0, 2, 0),
    Integer("JXWVoice1_Note", -1, 127, 0),
    Plain("JXWVoice1_Loudness", 0, 1, 1),
    Integer("JXWVoice2", 0, 1, 0),
    Plain("JXWVoice2_PitchTransposition", 0.1f, 10, 1),
    Plain("JXWVoice2_Gain", 0, 10, 1),
    Plain("JXWVoice2_Delay", 0, 0.5f, 0.5f),
    Plain("JXWVoice2_TimbreMapping", 0, 1, 0).WithPoints(kRampToOne),
    Plain("JXWVoice2_Panning", 0, 1, 0.5f),
    Plain("JXWVoice2_Morph", 0, 1, 0),  // 210
    Integer("JXWVoice2_MorphInstrument", 0, 2, 0),
    Integer("JXWVoice2_Note", -1, 127, 0),
    Plain("JXWVoice2_Loudness", 0, 1, 1),
    Integer("JXWVoice3", 0, 1, 0),
    Plain("JXWVoice3_PitchTransposition", 0.1f, 10, 1),
    Plain("JXWVoice3_Gain", 0, 10, 1),
    Plain("JXWVoice3_Delay", 0, 0.5f, 0.5f),
    Plain("JXWVoice3_TimbreMapping", 0, 1, 0).WithPoints(kRampToOne),
    Plain("JXWVoice3_Panning", 0, 1, 0.5f),
    Plain("JXWVoice3_Morph", 0, 1, 0),  // 220
    Integer("JXWVoice3_MorphInstrument", 0, 2, 0),
    Integer("JXWVoice3_Note", -1, 127, 0),
    Plain("JXWVoice3_Loudness", 0, 1, 1),
    Integer("JXWVoice4", 0, 1, 0),
    Plain("JXWVoice4_PitchTransposition", 0.1f, 10, 1),
    Plain("JXWVoice4_Gain", 0, 10, 1),
    Plain("JXWVoice4_Delay", 0, 0.5f, 0.5f),
    Plain("JXWVoice4_TimbreMapping", 0, 1, 0).WithPoints(kRampToOne),
    Plain("JXWVoice4_Panning", 0, 1, 0.5f),
    Plain("JXWVoice4_Morph", 0, 1, 0),  // 230
    Integer("JXWVoice4_MorphInstrument", 0, 2, 0),
    Integer("JXWVoice4_Note", -1, 127, 0),
    Plain("JXWVoice4_Loudness", 0, 1, 1),
};
// SetDefaults and ParameterName index this table by id without a bounds check, so a row added or
// removed without changing kCurveCount must fail to compile.
static_assert(std::size(kCurveTable) == VoiceEffectParameters::kCurveCount);

using Scalars = VoiceEffectParameters::Scalars;
using tkz::kliv::ScalarRule;
using ScalarSpec = tkz::kliv::ScalarSpec<Scalars>;

// The scalar settings with the clamp their setter applies and their default.
constexpr ScalarSpec kScalarTable[] = {
    {235, "SamplingRate", &Scalars::samplingRate, ScalarRule::kClamp, 1, 48000, 44100},
    {236, "BeginEventTime", &Scalars::beginEventTime, ScalarRule::kClamp, 0, 100, 0},
    {237, "BeginSelectionTime", &Scalars::beginSelectionTime, ScalarRule::kClamp, 0, 10000, 0},
    {238, "EndSelectionTime", &Scalars::endSelectionTime, ScalarRule::kClamp, 0, 10000, 1000},
    {239, "HybBeginSelectionTime", &Scalars::hybBeginSelectionTime, ScalarRule::kClamp, 0, 100, 0},
    {240, "HybEndSelectionTime", &Scalars::hybEndSelectionTime, ScalarRule::kClamp, 0, 10000, 1000},
    {241, "SameSpectralEnv", &Scalars::sameSpectralEnv, ScalarRule::kClamp, 0, 1, 0},
    {244, "Hybridize", &Scalars::hybridize, ScalarRule::kClamp, 0, 1, 0},
    {245, "Mix", &Scalars::mix, ScalarRule::kClamp, 0, 1, 0},
    {246, "WindowType", &Scalars::windowType, ScalarRule::kClamp, 0, 15, 12},
    {247, "WindowSize", &Scalars::windowSize, ScalarRule::kClamp, 1, 64, 2},
    {248, "FrameSize", &Scalars::frameSize, ScalarRule::kPowerOfTwoAtMost, 4, 65536, 256},
    {249, "Overlap", &Scalars::overlap, ScalarRule::kClamp, 0, 50, 50},
    {250, "DiskCache", &Scalars::diskCache, ScalarRule::kClamp, 0, 1, 1},
    {251, "SynthesisOutput", &Scalars::synthesisOutput, ScalarRule::kNotBelowZero, 0, 0, 1},
    {252, "SynAttributeFlags", &Scalars::synAttributeFlags, ScalarRule::kLow32Bits, 0, 0, 193},
    {253, "NoUnvoicedTimeStretching", &Scalars::noUnvoicedTimeStretching, ScalarRule::kClamp, 0, 1, 0},
    {255, "ImpulseResponse", &Scalars::impulseResponse, ScalarRule::kClamp, 0, 1, 0},
    {257, "AlignmentPhUBeginTimeSynchronization", &Scalars::alignmentPhUBeginTimeSynchronization,
     ScalarRule::kClamp, 0, 1, 1},
    {258, "AlignmentPhUDurationSynchronization", &Scalars::alignmentPhUDurationSynchronization,
     ScalarRule::kClamp, 0, 1, 1},
    {259, "AlignmentUseRules", &Scalars::alignmentUseRules, ScalarRule::kClamp, 0, 1, 1},
    {261, "LoopSmsFileBeginTime", &Scalars::loopSmsFileBeginTime, ScalarRule::kUnclamped, 0, 0, 0},
    {262, "LoopSmsFileEndTime", &Scalars::loopSmsFileEndTime, ScalarRule::kNotBelowZero, 0, 0, 0},
    {264, "SPPSynthesis", &Scalars::sppSynthesis, ScalarRule::kClamp, 0, 1, 0},
    {265, "PulseSynthesis", &Scalars::pulseSynthesis, ScalarRule::kClamp, 0, 1, 0},
    {266, "ChoirTemplateSynthesis", &Scalars::choirTemplateSynthesis, ScalarRule::kClamp, 0, 1, 0},
    {267, "StereoSynthesis", &Scalars::stereoSynthesis, ScalarRule::kClamp, 0, 1, 0},
    {268, "ChoirSynthesis", &Scalars::choirSynthesis, ScalarRule::kClamp, 0, 1, 0},
    {269, nullptr, &Scalars::switch269, ScalarRule::kClamp, 0, 1, 0},
    {270, nullptr, &Scalars::switch270, ScalarRule::kClamp, 0, 10, 4},
    {271, nullptr, &Scalars::switch271, ScalarRule::kClamp, 0, 1, 0},
    {272, nullptr, &Scalars::switch272, ScalarRule::kClamp, 0, 1, 1},
    {273, nullptr, &Scalars::switch273, ScalarRule::kClamp, 0, 1, 1},
};

// Scalars up to this id travel with CopyTo; the switches after it belong to the set they are in.
constexpr uint32_t kLastCopiedScalar = 262;

using TextSpec = tkz::kliv::TextSpec<VoiceEffectParameters>;

// Text ids sit among the scalar ids (234 just after the last curve, then 242 and 243 between
// scalars 241 and 244, and so on). No id appears in both tables, so the order in which the tables
// are searched decides nothing. GetValue does not search this table, so a text id reads 1.0 there.
constexpr TextSpec kTextTable[] = {
    {234, "OutputSoundFile", &VoiceEffectParameters::outputSoundFile},
    {242, "InputSmsFile", &VoiceEffectParameters::inputSmsFile},
    {243, "InputSmsHybridFile", &VoiceEffectParameters::inputSmsHybridFile},
    {254, "OutputSmsFile", &VoiceEffectParameters::outputSmsFile},
    {256, "ImpulseResponseFile", &VoiceEffectParameters::impulseResponseFile},
    {260, "LoopSmsFile", &VoiceEffectParameters::loopSmsFile},
    {263, "TemplateSmsFile", &VoiceEffectParameters::templateSmsFile},
};

// An empty text may be set (it clears the setting); reading one leaves the caller's pointer alone.
constexpr tkz::kliv::TextRules kTextRules = {.emptyTextRefused = false, .nullWhenEmpty = false};

// Curves read at the position given whatever the time mode.
bool IsReadAtAbsolutePosition(uint32_t id) {
  // Example: with a normalised time mode and a duration of 2, GetValue(5, 1) reads curve 5 at 1,
  // while GetValue(1, 1) reads curve 1 at 0.5.
  switch (id) {
    case 5: case 6: case 12: case 13: case 14: case 16: case 21: case 30: case 33: case 34: case 39:
    case 40: case 62:
      return true;
    default:
      return false;
  }
}

// Curves written at the position given whatever the time mode. Unlike the read list this holds the two
// frequency curves 103 and 188 and not the time-synchronisation ramp 30.
bool IsWrittenAtAbsolutePosition(uint32_t id) {
  // Used only by SetValue; GetValue decides with IsReadAtAbsolutePosition.
  switch (id) {
    case 5: case 6: case 12: case 13: case 14: case 16: case 21: case 33: case 34: case 39: case 40:
    case 62: case 103: case 188:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A new set starts with every curve, text and scalar at its table default. timeMode and duration
// keep the values they are given when the object is built, because SetDefaults does not touch
// them.
VoiceEffectParameters::VoiceEffectParameters() { SetDefaults(); }

// Curve rows are in id order, so a curve's name is read straight from its row; NotSetUp rows still
// have a name. The unnamed switch scalars 269 to 273 return null, the same as an unknown id.
const char* VoiceEffectParameters::ParameterName(uint32_t id) {
  if (id < kCurveCount) {
    return kCurveTable[id].name;
  }
  if (const ScalarSpec* scalar = tkz::kliv::FindScalar(kScalarTable, id)) {
    return scalar->name;
  }
  if (const TextSpec* text = tkz::kliv::FindText(kTextTable, id)) {
    return text->name;
  }
  return nullptr;
}

// Null for any id not in kTextTable; CopyTextOut and CopyTextIn turn that into a result of 1
// without touching the caller's pointer or any field.
char* VoiceEffectParameters::TextField(uint32_t id) { return tkz::kliv::TextFieldOf(*this, kTextTable, id); }

const char* VoiceEffectParameters::TextField(uint32_t id) const {
  return tkz::kliv::TextFieldOf(*this, kTextTable, id);
}

// Always returns 0. timeMode and duration are left as they are, so a caller can reset the values
// without losing the time mapping.
int VoiceEffectParameters::SetDefaults() {
  for (uint32_t id = 0; id < kCurveCount; ++id) {
    // Emptied first, so that a curve that is not set up again (or was re-shaped by a caller) reads 0.
    curves[id].Clear(1);
    // The row sets the range, the default and any points or samples written afterwards; NotSetUp
    // rows (158 to 162) leave the curve as Clear left it.
    tkz::kliv::ApplyCurveSpec(curves[id], kCurveTable[id]);
  }
  // Writing only the first byte is enough, because every reader treats a field whose first
  // character is zero as empty.
  for (const TextSpec& text : kTextTable) {
    (this->*text.field)[0] = '\0';
  }
  // Every scalar is reset, switches included, each to the default in its row (for example
  // FrameSize to 256 and Overlap to 50).
  for (const ScalarSpec& scalar : kScalarTable) {
    scalar.StoreDefault(scalars);
  }
  return 0;
}

// Curves go through ReadParameterCurve, which skips the time mode for sampled curves and for the
// ids on the read list. Scalars come back converted to float. A text id or an id that is not in
// either table reads 1.0, the same value a neutral gain curve would give, so a caller cannot tell
// these ids apart from a real 1.
float VoiceEffectParameters::GetValue(uint32_t id, double position) const {
  if (id < kCurveCount) {
    return tkz::kliv::ReadParameterCurve(curves[id], IsReadAtAbsolutePosition(id), timeMode, duration,
                                         position);
  }
  if (const ScalarSpec* scalar = tkz::kliv::FindScalar(kScalarTable, id)) {
    return scalar->Read(scalars);
  }
  return 1.0f;
}

// Returns the curve's own result for curves, 0 for scalars and 1 for any other id, text ids
// included, and then nothing changes.
int VoiceEffectParameters::SetValue(uint32_t id, float value, double position) {
  if (id < kCurveCount) {
    NPW::CEnvelope& curve = curves[id];
    double target = position;
    // The whole-curve position keeps its meaning under a normalised time mode; a constant time mode
    // still sends it to position 0, so that only the first point changes.
    const bool wholeCurveKept =
        position == kWholeCurvePosition && timeMode != tkz::kliv::kTimeModeConstant;
    // Sampled curves are indexed by sample number, so the time mode would map their positions to
    // the wrong sample.
    if (curve.GetStorage() != tkz::kEnvelopeSamples && !IsWrittenAtAbsolutePosition(id) &&
        !wholeCurveKept) {
      target = tkz::kliv::PositionInTimeMode(timeMode, duration, position);
    }
    return curve.SetValue(target, value);
  }
  // Store applies the row's rule before writing: for example, WindowSize 100 becomes 64, and
  // FrameSize is limited by its power-of-two rule between 4 and 65536.
  if (const ScalarSpec* scalar = tkz::kliv::FindScalar(kScalarTable, id)) {
    scalar->Store(scalars, value);
    return 0;
  }
  return 1;
}

// The pointer refers to the set's own curve, so changes made through it show up in GetValue and
// CopyTo and take no account of the time mode; it stays valid only while the set lives. For any id
// that is not a curve, null is stored first, so the caller never keeps a stale pointer.
int VoiceEffectParameters::GetParam(uint32_t id, NPW::CEnvelope** out) {
  if (id < kCurveCount) {
    *out = &curves[id];
    return 0;
  }
  *out = nullptr;
  return 1;
}

// Under this set's rules an empty text gives 2 and leaves *out as it was, so the caller must set
// *out before the call if it needs to test it afterwards.
int VoiceEffectParameters::GetString(uint32_t id, char** out) const {
  return tkz::kliv::CopyTextOut(TextField(id), out, kTextRules);
}

// Setting "" stores an empty text and returns 0, which clears the setting. A null text or one of
// 250 characters or more gives 1, and the old text stays.
int VoiceEffectParameters::SetString(uint32_t id, const char* text) {
  return tkz::kliv::CopyTextIn(TextField(id), text, kTextRules);
}

// Also returns 0 for a null target, so the result never shows whether anything was copied. The
// target's curves are overwritten one by one with CEnvelope::CopyTo, not replaced as objects.
int VoiceEffectParameters::CopyTo(VoiceEffectParameters* other) {
  // A set copied onto itself already holds everything; copying would overlap source and destination.
  if (other == nullptr || other == this) {
    return 0;
  }
  other->timeMode = timeMode;
  other->duration = duration;
  for (const TextSpec& text : kTextTable) {
    // Whole 250-byte fields are copied, so the target ends up with the same bytes as the source,
    // not just the same text.
    std::memcpy(other->*text.field, this->*text.field, kTextCapacity);
  }
  for (const ScalarSpec& scalar : kScalarTable) {
    // Scalars up to 262 are copied. SPPSynthesis (264) through the unnamed switches (273) keep the
    // target's own values.
    if (scalar.id <= kLastCopiedScalar) {
      scalar.Copy(scalars, other->scalars);
    }
  }
  for (uint32_t id = 0; id < kCurveCount; ++id) {
    curves[id].CopyTo(other->curves[id]);
  }
  return 0;
}

// Ids 234 and above always give 0, even when the id is a scalar or a text. IsUntouched's value is
// reduced to exactly 0 or 1.
int VoiceEffectParameters::IsUnchanged(uint32_t id) const {
  if (id >= kCurveCount) {
    return 0;
  }
  return curves[id].IsUntouched() != 0 ? 1 : 0;
}
