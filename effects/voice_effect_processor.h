#pragma once

// The voice-effect processor: a frame-based voice transformation on the analysis side's spectral model.
// This file holds its members and their construction: the base FFT engine, the embedded frame
// transformer, the output and work buffers, the phase-deviation curve, the choir voices, the mode maps
// and chord table, and the templates read from the template folders (effects/effect_templates.h).
//
//   VoiceEffectParameters params;                       // must outlive the processor
//   params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
//   CVoiceEffectProcessor processor(&params);           // templates from the default folders
//   bool choir = processor.builtGroups & CVoiceEffectProcessor::kStereoGroup;
//
// Guarantees: the optional groups (choir-template state with P266, the SPP group with P264, the stereo
// choir templates with P267, the choir buffers with P268) are built only under their switch and
// recorded in builtGroups; the destructor frees exactly those. A missing or unreadable template leaves
// its collection null and its region pointer null; construction goes on. Template files are read once
// per process (effects/effect_template_cache.h) and shared by every processor. Random values come from
// the processor's own 15-bit generator (its base part's, Random(), seeded with 1): the 80 phase
// deviations at construction, the synthesis's random phases, and the pulse path, which restarts it at
// seed 23 on its first call and again when it builds its noise table; so processors on any threads, in
// any order, give what each gives alone.
//
// The track, frame and ensemble drivers and the pitch control of the per-frame transformation are
// declared in their own block below (effects/voice_effect_drivers.cpp, voice_effect_ensemble.cpp,
// pitch_control.cpp). The band detector's slot histories and the shifters' first-call arrays belong to
// operations not built yet and are added with them.

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "effects/effect_templates.h"
#include "effects/frame_transformer.h"
#include "npw/base/envelope.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "npw/sms/sms_collection.h"
#include "platform/aligned.h"

class VoiceEffectParameters;
namespace TKZ5 {
class VoiceParameterSet;
}
namespace NPW {
class CSMSRegion;
class CSMSGenericTrack;
}  // namespace NPW
struct CoreVoiceCall;   // one voice's call of the frame transformation core (below)
struct CoreFrameState;  // its per-call working values (effects/core_frame_state.h)
struct CoreFrameStateDeleter {
  void operator()(CoreFrameState* state) const;
};

// One choir voice: its level, its share of the main and choir spectra, its delay and detune, the past
// frames it follows, and its formant warp over f / 22050.
struct ChoirVoice {
  float gain = 0.0f;
  double weightA = 0.0;
  double weightB = 0.0;
  int32_t delay = 0;  // delayed-spectrum slot (0 = current frame)
  float pitchFactor = 1.0f;
  int32_t pitchFrom = 0, pitchTo = 0;
  int32_t envelopeFrom = 0, envelopeTo = 0;
  NPW::CEnvelope formantWarp;
};

// The phase-alignment context a caller of the frame driver passes: the track and the current region's
// phase envelope, either may be null.
struct PhaseAlignmentContext {
  const NPW::CSMSGenericTrack* track = nullptr;
  const NPW::CEnvelope* phaseEnvelope = nullptr;
};

struct VoicePhaseState {
  const PhaseAlignmentContext* context = nullptr;
  double periodStart = -1.0;  // seconds; -1: no period open
  double periodEnd = -1.0;
};

// Chords by type: note count and intervals in semitones above the root. Types above the table read the
// last row; chord type 10 has three notes (its fourth interval is not known).
struct ChordTable {
  static constexpr int kTypes = 14;
  static constexpr int kMaxNotes = 10;
  int32_t noteCounts[kTypes] = {};
  int32_t intervals[kTypes][kMaxNotes] = {};
  static int ClampType(int type) { return type < 0 ? 0 : (type >= kTypes ? kTypes - 1 : type); }
};

class CVoiceEffectProcessor;

// ---- Driver records ------------------------------------------------------------------------------
// Filter shapes and timbre maps over the time of a track's selection (seconds), for ProcessTrack.
struct MorphTable {
  int32_t shapeCount = 0;
  int32_t shapePoints = 0;
  const float* shapeFrequencies = nullptr;  // shapePoints, Hz
  const float* shapeTimes = nullptr;        // shapeCount
  const float* shapeValues = nullptr;       // shapeCount x shapePoints, dB, shape after shape
  int32_t mapCount = 0;
  const int32_t* mapPointCounts = nullptr;  // mapCount
  const float* mapTimes = nullptr;          // mapCount
  const float* const* mapX = nullptr;       // mapCount arrays of mapPointCounts[i] positions
  const float* const* mapY = nullptr;
};

// One voice of an ensemble run: its track list, the track to play and its own parameter set.
struct RenderEnsembleVoice {
  void* unused = nullptr;
  NPW::CSMSGenericTrack* const* tracks = nullptr;
  VoiceEffectParameters* params = nullptr;
  int32_t index = 0;
};

// The state the ensemble driver keeps per voice.
struct EnsembleVoiceState {
  std::unique_ptr<NPW::CSMSFrame> synthFrame;  // previous synthesised frame
  std::unique_ptr<NPW::CSMSFrame> frame;       // current frame
  NPW::CSMSFrame* hybridFrame = nullptr;       // always null
  float nyquist = 0.0f;                        // of the voice's track, Hz
  VoiceEffectParameters* params = nullptr;
  const PhaseAlignmentContext* context = nullptr;  // always null
  double periodStart = -1.0, periodEnd = -1.0;     // seconds; -1: no period open
  double time = 0.0;                               // position in the track, seconds
  double step = 0.0;                               // advance per hop, seconds
  int32_t voiced = 0;
};

// How an ensemble run ends: after hopBudget hops, or before the first hop that finds the stop flag set
// (read once per hop; the hop sink may set it).
struct EnsembleRun {
  int64_t hopBudget = 0;
  const std::atomic<bool>* stop = nullptr;
};

// Pitch ratios close to 1 applied to the pitch of frames read at a stretched rate, and to the extra
// voices' ratios: three tables of 1289, 492 and 335 entries.
struct PitchJitterTables {
  static constexpr int kTables = 3;
  static const int32_t kLengths[kTables];
  // Entry i of table t (t and i taken modulo their ranges).
  static double At(int table, int64_t i);
  // The length of table t (t taken modulo the table count, as At does).
  static int32_t Length(int table);
};

class CVoiceEffectProcessor : public NPW::SpectralFrameProcessor {
 public:
  enum Group : uint32_t {
    kChoirTemplateGroup = 1,  // P266
    kSppGroup = 2,            // P264: maps, chords, spectra, harmonic state, templates, SPP buffers
    kStereoGroup = 4,         // P267 (with P264): choir templates, voices, envelope ring
    kChoirBuffersGroup = 8,   // P268: choir output buffers and the second twelve delayed spectra
  };
  static constexpr int32_t kMaxHarmonics = 700;
  static constexpr int32_t kSpectrumBins = 8194;
  static constexpr int32_t kLargeWork = 131072;
  // Large work arrays by use: the real cepstrum the minimum phases are folded from, the minimum phases
  // of the target levels, and the target levels.
  static constexpr int kCepstrum = 0;
  static constexpr int kMinimumPhases = 1;
  static constexpr int kTargetLevels = 2;
  static constexpr int32_t kPulseLength = 2049;
  static constexpr int32_t kPhaseDeviationPoints = 80;
  static constexpr int32_t kEnvelopeRing = 25;
  static constexpr int32_t kChoirVoices = 6;
  static constexpr float kChoirPitchA = 162.5f;   // Hz
  static constexpr float kChoirPitchB = 247.17f;  // Hz

  explicit CVoiceEffectProcessor(VoiceEffectParameters* parameters,
                                 const EffectTemplateFolders& folders = EffectTemplateFolders::Defaults());
  ~CVoiceEffectProcessor();
  CVoiceEffectProcessor(const CVoiceEffectProcessor&) = delete;
  CVoiceEffectProcessor& operator=(const CVoiceEffectProcessor&) = delete;

  uint32_t builtGroups = 0;
  FrameTransformer transformer;  // its params, hopSize and nyquist are the processor's
  std::vector<float> scratch;    // 30 values of the frame transformation
  double framePeriod = 0.0;      // seconds per hop

  // Output stage.
  std::vector<float> synthBuffer;    // N + 2: the spectrum of a block, then the block
  std::vector<float> overlapBuffer;  // 2H
  std::vector<int16_t> outputSamples;  // N / 2
  std::vector<float> choirSynthBuffer, choirOverlapBuffer;
  std::vector<int16_t> choirOutputSamples;  // empty without P268
  std::unique_ptr<NPW::CSMSFrame> choirFrame;  // made by the first choir frame
  std::vector<float> residualLine;

  int64_t outputPosition = 0;  // samples; 64 bits: a 32-bit count wraps after 13.5 hours at 44.1 kHz
  int32_t frameCounter = 0;
  int32_t sampleRate = 0;
  int32_t hopSize = 0;
  uint8_t outputFlags = 0;

  NPW::CEnvelope phaseDeviation;  // radians over f / 22050
  std::array<VoicePhaseState, 4> voicePhaseStates;
  std::array<NPW::CSMSFrame, 4> previousFrames;
  int8_t jitterTable = 0;

  // Templates.
  // Collections are shared, read-only, from the process-wide cache (null when absent).
  std::shared_ptr<const NPW::CSMSCollection> hoarsenessTemplate;
  const NPW::CSMSGenericTrack* hoarsenessTrack = nullptr;
  std::shared_ptr<const NPW::CSMSCollection> growlTemplate;
  const NPW::CSMSRegion* growlRegion = nullptr;
  std::shared_ptr<const NPW::CSMSCollection> voiceTemplate;
  const NPW::CSMSRegion* voiceRegion = nullptr;  // its second region
  NPW::CSMSFrame phaseAlignmentFrame;
  NPW::CEnvelope phaseAlignmentEnvelope;
  NPW::CEnvelope breathinessEnvelope;
  std::shared_ptr<const NPW::CSMSCollection> breathyTemplate;
  const NPW::CSMSRegion* breathyRegion = nullptr;
  NPW::CSMSFrame whisperFrame;
  bool whisperLoaded = false;
  bool phaseAlignmentLoaded = false;
  bool breathinessLoaded = false;

  // Pulse path.
  double pulsePosition = 0.0;
  double pulseRate = 0.0, previousPulseRate = 0.0;
  double pulseDepth = 0.0;
  NPW::CSMSFrame pulseFrame;
  std::vector<float> pulseWindow, pulseOutput, pulseShape, pulseWork;
  std::array<std::vector<float>, 3> pulseWork2048;

  // Morph instrument slots of the lead and extra voices: nothing loads them, so their regions stay null.
  std::array<NPW::CSMSCollection, 10> morphInstruments;
  std::array<const NPW::CSMSRegion*, 9> morphRegions = {};

  // Harmonic work.
  std::vector<double> harmonicWorkA, harmonicWorkB;  // 700 each
  double mainPhase = 0.0;
  std::array<double, 4> extraPhases = {};
  std::array<int32_t, 5> transientHistory = {};

  // Spectra and large work arrays.
  std::vector<uint8_t> binFlags;
  std::vector<float> spectrumRe, spectrumIm, workMagnitudes, workPhases;  // 8194 each (P264)
  std::array<tkz::platform::AlignedArray<float>, 5> largeWork;          // 131072 each

  NPW::CEnvelope levelCurveA, levelCurveB;

  // SPP group.
  std::unique_ptr<NPW::CSMSFrame> sppFrame;
  std::vector<float> sppSynthBuffer, sppOverlapBuffer;

  // Stereo choir group.
  int32_t stereoEnabled = 0;
  std::shared_ptr<const NPW::CSMSCollection> choirTemplateA, choirTemplateB;
  const NPW::CSMSRegion* choirRegionA = nullptr;
  const NPW::CSMSRegion* choirRegionB = nullptr;
  int32_t choirRangeA[2] = {90, 414};
  int32_t choirRangeB[2] = {39, 264};
  NPW::CEnvelope choirEnvelopeA, choirEnvelopeB;
  std::vector<std::vector<double>> choirPhaseTables;  // six of 700
  std::vector<std::unique_ptr<NPW::CEnvelope>> envelopeRing;
  std::vector<ChoirVoice> choirVoices;

  // Choir-template state (P266).
  int32_t choirTemplateCount = 0;
  std::vector<double> choirTemplateTimes, choirTemplateValues;
  std::vector<int32_t> choirTemplateMarksA, choirTemplateMarksB;
  std::array<int32_t, 4> choirTemplateSettings = {};

  // Delayed spectra.
  int32_t choirEnabled = 0;
  int32_t choirDelayCount = 12;
  std::vector<float> choirSpectrumRe, choirSpectrumIm;
  // Pairs: re at 2i, im at 2i + 1; zeroed storage, which costs memory only where spectra are written.
  std::vector<std::vector<float, tkz::platform::ZeroedAllocator<float>>> delayedSpectra;

  // Frames of the spectral shifters: previous input, previous output, current input.
  std::array<NPW::CSMSFrame, 3> shifterFrames;

  int32_t maxHarmonics = 0;
  int32_t maxPeaks = 0;  // peaks per frame
  std::array<std::vector<float>, 3> harmonicArrays;  // 700 each
  std::vector<int32_t> harmonicIndexes;              // 700, -1
  std::array<std::vector<float>, 3> histories;       // pitch, pitch, level: 25 each

  int32_t quantiseOn = 0;
  NPW::CSMSFrame outputFrame;  // of the frame transformation

  // ---- frame transformation core (effects/frame_transformation.cpp, transformation_phases.cpp,
  // region_path.cpp, choir_voices.cpp). Needs the SPP group (spectra, maps, histories): without it, or
  // for a reference of more than kSpectrumBins bins, a call adds nothing. It reads the pitch history
  // (histories[0], newest last, > 0 voiced), voicedCount and frameCounter that the per-frame
  // transformation keeps.
  void TransformFrameCore(const CoreVoiceCall& call);
  float EstimatePhaseOffset(float previous, float pitch, NPW::CSMSFrame& frame);
  void BuildBreathCurve();
  void CorrectWindowLevel(int peak, const NPW::CSMSFrame& frame, float& level) const;
  void AddStereoSubVoices(int harmonic, NPW::CSMSFrame& frame, float pitchFactor);

  std::array<int32_t, kMaxHarmonics> mapS{};  // output harmonic -> source peak
  std::array<int32_t, kMaxHarmonics> mapR{};  // output harmonic -> reference peak
  // mapS of the previous call; -1 where a harmonic had none. Callers set it all to -1 at an unvoiced
  // frame.
  std::array<int32_t, kMaxHarmonics> previousMapS = UnassignedMap();
  // The frame TransformFrame is transforming (the breath curve reads its pitch); null between calls.
  const NPW::CSMSFrame* currentFrame = nullptr;
  float globalLevelOffset = 0.0f;                // dB
  float pitchSum = 0.0f;                         // sum of every call's source pitch, Hz
  float phaseOffsetEstimate = 0.0f;
  std::array<float, 15> phaseOffsetHistory{};    // newest last
  int32_t phaseOffsetLocked = 0;
  float lastSourcePhase = 0.0f, earlierSourcePhase = 0.0f;  // source phase feeding output harmonic 0
  double lastSourceTime = 0.0, earlierSourceTime = 0.0;
  float outputFundamentalPhase = 0.0f;
  double outputTimeOffset = 0.0;  // seconds
  std::unique_ptr<CoreFrameState, CoreFrameStateDeleter> coreState;  // made with the SPP group

  // ---- Spectrum rendering of the per-frame transformation (effects/spectrum_rendering.cpp), the pulse
  // path (effects/pulse_path.cpp) and the choir-template pulse train (effects/choir_pulse_train.cpp).
  // What the pitch control of a frame hands the spectrum rendering.
  struct SpectrumStageInput {
    float nyquist = 22050.0f;  // Hz
    float inPitch = 0.0f;      // Hz; 0 or below: unvoiced
    float pitchFactor = 1.0f;  // lead voice
    std::array<float, 4> ratio = {1.0f, 1.0f, 1.0f, 1.0f};  // extra voices
    float amp = 1.0f, outLevel = 1.0f, gainDb = 0.0f;
    float whisper = 0.0f, robot = 0.0f, breath = 0.0f;
    const NPW::CEnvelope* timbreMap = nullptr;  // required: x -> x of the shape
    const NPW::CEnvelope* sineShape = nullptr;  // required: level offset in dB over x
    double phaseAdvance = 0.0;                  // seconds
    double (*jitterAt)(int64_t index) = nullptr;  // the pitch-jitter table read by the unvoiced voices
  };
  // Builds the frame's output spectrum (voices, delayed voices, whisper or robot, unvoiced copies) into
  // its envelope arrays as real and imaginary parts on the 32768 scale, and the choir frame's with the
  // choir output. Needs the SPP group; frames of more than kSpectrumBins bins are left as they are.
  void RenderFrameSpectrum(NPW::CSMSFrame* frame, NPW::CSMSFrame* choir, const SpectrumStageInput& in);
  // Turns envelope arrays holding real and imaginary parts into dB (20 log10(|z| / 32768), -200 for 0)
  // and phases (atan2), the form the envelope synthesis reads.
  static void ComplexEnvelopeToLevels(NPW::CSMSFrame& frame);
  // Marks a frame's levels and phases as a spectrum the envelope synthesis adds bin by bin (the residual
  // mark); a frame without both envelope arrays is left as it is.
  static void MarkEnvelopeAsSpectrum(NPW::CSMSFrame& frame);
  uint8_t complexSpectra = 0;  // what the last rendering left complex: 1 the frame, 2 the choir frame
  std::array<double, 5> frameTimeHistory{};  // seconds, oldest first
  // The time of the last frame transformed (seconds): the phase model measures skipped and repeated
  // frames against it.
  double lastFrameTime = 0.0;

  // Pulse path: regular harmonics at the target pitch with pulse-train phases and the target levels of
  // the region path, and a block of noise shaped like the voice (pulseShape) for the frame driver.
  void RunPulsePath(const CoreVoiceCall& call, CoreFrameState& state, float targetF0);
  // Where the pulse path's noise block starts in its table for the output position (samples at rate):
  // the position at 44.1 kHz, taken modulo the table's span, so any position reads within the table.
  static int32_t NoiseBlockStart(int64_t position, int32_t rate);
  float previousPulsePosition = 0.0f;
  bool pulseSeeded = false;  // the first pulse-path call has restarted the generator at seed 23
  std::array<float, 7> pulseExtraState = {};  // reset with the pulse phases
  std::vector<int16_t> noiseTable;            // built by the first pulse-path call
  std::vector<float> pulseSpectrum;           // 2 x kSpectrumBins: the harmonics' spectrum

  // Choir-template pulse train: pulses scheduled at the target period with an alternating polarity
  // pattern, and every second frame one pulse's spectrum. Times and gains live in choirTemplateTimes
  // and choirTemplateValues (choirTemplateCount entries); choirTemplateSettings holds the pattern
  // length, the alternative length, the base length and the repetition limit.
  void RunChoirPulseTrain(const CoreVoiceCall& call, float targetF0);
  void ResetChoirPulseTrain();
  int32_t choirPulseCount = 0;
  int32_t choirPulseSerial = 0;
  int32_t choirPatternOrigin = 0;
  int32_t choirRepetitions = 0;
  std::array<double, kMaxHarmonics> peakPhaseSteps{};  // per source peak, read by the resynthesis
  double alignmentShift = 0.0;  // seconds: the phase-offset alignment of the last core call

  // The phase-offset estimate by an unweighted search over 80 candidates (effects/effect_curves.cpp):
  // the harmonics below 4 kHz (2 to 50 of them) shifted to each candidate are scored by their spread;
  // history, lock and smoothing as EstimatePhaseOffset, except that the lock is never cleared here.
  float EstimatePhaseOffsetUnweighted(float previous, float pitch, NPW::CSMSFrame& frame);
  // Sets the lock when the last ten phase-offset estimates of a voiced stretch agree.
  void UpdatePhaseOffsetLock();

  // ---- Band transient detector (effects/band_transients.cpp): per band and slot of a 33-frame
  // history (slot 0 oldest, currentSlot the frame processed, later slots already known), the peaks'
  // energy-weighted phase slopes and the onsets they show; peaks of an onset are marked, released when
  // their slope turns, and muted in late onsets.
  struct BandSlot {
    float bandUnits = 0.0f;  // band width in units of 8 bins
    float slopeSum = 0.0f;
    float ratio = 0.0f;      // slopeSum / bandUnits
    float meanRatio = 0.0f;  // over slots 0 .. this one
    int32_t onset = 0;
    float slopeMean = 0.0f;
    int32_t peakCount = 0;
  };
  struct PeakSlot {
    float energy = 0.0f;
    float phaseSlope = 0.0f;
    int32_t marked = 0;
    int32_t released = 0;
    float gainOffset = 0.0f;  // dB: -200 muted, or 0
    float markedFrequency = 0.0f;
    int32_t valid = 0;
  };
  std::vector<std::vector<BandSlot>> bandHistory;  // [band][slot]
  // [slot][peak index], maxHarmonics each; zeroed storage (every member of a slot starts at zero), which
  // costs memory only where the detector writes it.
  std::vector<std::vector<PeakSlot, tkz::platform::ZeroedAllocator<PeakSlot>>> peakHistory;
  void ShiftBandHistory();
  void PushSpectrumHistory(const float* values, int32_t count);
  // Peak indices `peaks` (n of them, by rising frequency) index `frequencies` (Hz); indices outside
  // 0 .. kMaxHarmonics - 1 are skipped. `magnitudes` (dB) and `phases` hold `bins` values.
  void MeasurePeakPhaseSlopes(int32_t slot, int32_t n, const int32_t* peaks, const float* frequencies,
                              const float* magnitudes, const float* phases, int32_t bins);
  void MeasureBandPeaks(int32_t slot, int32_t n, const int32_t* peaks, const float* frequencies, int32_t bins);
  void UpdateBandRatio(int32_t slot);
  void UpdateBandMeanRatio(int32_t slot);
  void DetectBandTransients(int32_t slot, int32_t n, const int32_t* peaks, const float* frequencies);
  void MarkTransientPeaks(int32_t slot, int32_t n, const int32_t* peaks, const float* frequencies);
  int32_t FindBand(float frequency, int32_t start = 0) const;

  // ---- Spectral pitch shifters (effects/spectral_shifters.cpp). Frames need their spectrum (at most
  // kSpectrumBins bins) and, for the peak shifters, their peaks; ratios must be positive. The shifter
  // frames (previous input, previous output, current input) carry phases from call to call.
  // Moves each peak's region to ratio x its frequency up to 10 kHz, the phases propagated from the
  // previous frame, onset peaks of the band detector's current slot kept at their input phase (released
  // ones at their input frequency) with their gain offsets; bins above 10 kHz keep their values.
  void ShiftPeakRegions(float ratio, NPW::CSMSFrame& frame, int32_t sampleRate, double hopTime);
  // Stretches the spectrum by the ratio (the first n x ratio bins) and turns the phases below 10 kHz by
  // each peak's phase-propagation rotation.
  void ResampleSpectrum(float ratio, NPW::CSMSFrame& frame, double hopTime);
  // Rebuilds a voiced spectrum harmonic by harmonic at ratio x its pitch, keeping its harmonic envelope;
  // the spectrum becomes real and imaginary parts (an unvoiced one is only converted).
  void RebuildHarmonicSpectrum(float ratio, NPW::CSMSFrame& frame, double hopTime);
  // transientHistory moves on; the newest flag is set when feature 51, 52 or 53 exceeds 100.
  void UpdateTransientFlag(const NPW::CSMSFrame& frame);
  std::vector<std::vector<float>> shifterWork;  // four of 700, made by the first region shift
  std::vector<int32_t> shifterBounds;           // region ends by peak order
  std::vector<int32_t> shifterOrder;            // peaks by rising frequency
  bool shifterStarted = false;

  // ---- Pulse-train resynthesis of a track (effects/pulse_train_resynthesis.cpp). The time map takes
  // output time to source time (both / 1000 s): frame-period steps stretched by the time-stretch curve,
  // not across transients, ending at (1, length / 1000). Returns its number of steps: the output hops
  // of the selection.
  int64_t BuildResynthesisTimeMap(const NPW::CSMSGenericTrack& track, double start, double length,
                               NPW::CEnvelope& timeMap);
  // The output spectrum at output time t into the frame's envelope arrays (real and imaginary parts on
  // the 32768 scale): pulses at the transposed pitch, each the source spectrum at its time delayed to
  // it, and breath noise from the breathy template; silent for an unvoiced source. A new train's first
  // pulse lies within half a period of t, where the source frame's phase-offset estimate (feature 134,
  // radians) puts it. Returns the source pitch (Hz, 0 unvoiced).
  float RenderPulseTrainSpectrum(const NPW::CEnvelope& timeMap, const NPW::CSMSGenericTrack& track,
                                 NPW::CSMSFrame& frame, double t);
  const NPW::CSMSFrame* heldSourceFrame = nullptr;  // the last source frame found (of the current run)
  double resynthesisStart = 0.0;                     // seconds: where the run's selection begins
  // One output frame for the current frameCounter from the time map and the track, synthesised into one
  // hop of outputSamples as the frame driver does (and handed to the hop sink); the frame (envelope
  // arrays present) takes the output time. Moves outputPosition and frameCounter on. 0.
  int Resynthesize(const NPW::CEnvelope& timeMap, const NPW::CSMSGenericTrack& track, NPW::CSMSFrame& frame,
                   float trackNyquist);
  // The track's selection (times 237, 238; output from 236 x the sample rate) resynthesised hop by hop
  // until the time map reaches its end. 0.
  int ResynthesizeTrack(NPW::CSMSGenericTrack* track, const NPW::CSMSGenericTrack* hybridTrack);
  // The frame driver's sample rule (limited to +-32765, rounded) and hop shift of a 2H accumulator.
  static int16_t HopSample(float s);
  static void ShiftHopBuffer(float* values, int32_t h);

 private:
  static std::array<int32_t, kMaxHarmonics> UnassignedMap() {
    std::array<int32_t, kMaxHarmonics> map{};
    map.fill(-1);
    return map;
  }
  // The core's working state and work frames at their largest, made with the SPP group so that calls of
  // the core allocate nothing.
  void ReserveCoreWork();
  void RunPhaseModel(const CoreVoiceCall& call, CoreFrameState& state);
  void RunRegionPath(const CoreVoiceCall& call, CoreFrameState& state);
  void RotateEnvelopeRing(const CoreVoiceCall& call);

 public:

  // Pitch control state.
  double vibratoPhase = 0.0;
  int32_t stableCount = 0, voicedCount = 0, currentNote = -1, noteChanges = 0, heldNote = -1;
  double lastTarget = -1.0;
  std::array<float, 5> lastFactors = {-1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  std::array<int32_t, 4> jitterIndex = {0, 322, 644, 966};

  // Maps and chords (P264).
  std::vector<std::unique_ptr<NPW::CEnvelope>> modeMaps;  // twelve
  NPW::CEnvelope frequencyMap, identityMap, spectralShape;
  std::array<NPW::CEnvelope, 4> mapEnvelopes;
  std::array<NPW::CEnvelope, 5> cubicWork;
  std::array<NPW::CEnvelope, 2> linearWork;
  ChordTable chords;
  std::array<std::vector<float>, 3> cubicWorkData;  // 800 values after each of the last three (P264)
  std::array<NPW::CSMSFrame, 3> workFrames;
  std::array<float, 15> workValues = {};

  // The extra voices' pitch state of the harmonic-spectrum rebuild.
  struct ExtraVoiceRecord {
    double start = -1.0;
    double end = -1.0;
    double phase = 0.0;
    int32_t index = 0;
  };
  double lastPitch = 0.0;  // Hz
  std::array<ExtraVoiceRecord, 4> extraVoices = {};

  // Band transient detector.
  int32_t bandCount = 4;
  float bandEdges[4][2] = {{0, 2000}, {2000, 5000}, {5000, 10000}, {10000, 22050}};
  int32_t currentSlot = 16;
  int32_t historyLength = 33;
  std::vector<float> spectrumHistory;  // two arrays of 8194

  // ---- Drivers and pitch control ----------------------------------------------------------------
  // Walks the track's selection at the frame period (time stretch, hybrid frames, morph table) and
  // hands every frame to ProcessFrame. The track's frames receive the processed frame's feature 134 in
  // SPP mode. Returns 0.
  int ProcessTrack(NPW::CSMSGenericTrack* track, const NPW::CSMSGenericTrack* hybridTrack, const MorphTable* table);
  // One hop of 16-bit output from one frame: harmonizer copies, frame transformer, phase alignment or
  // (SPP mode) TransformFrame, synthesis, residual, overlap-add, optional pulse path. nyquist is the
  // track's (Hz); with ownsFrames the frame and the hybrid frame are deleted before it returns. 0.
  int ProcessFrame(NPW::CSMSFrame* frame, NPW::CSMSFrame* hybrid, float nyquist, int32_t ownsFrames,
                   const PhaseAlignmentContext* context);
  // Pitch-synchronous phases for one voice frame against its previous frame and open period. 0.
  int AlignVoicePhases(NPW::CSMSFrame* voice, NPW::CSMSFrame* previous, VoicePhaseState* state, int32_t useAnalysis,
                       float nyquist);
  // Several voices, each looping its own track with its own parameters, mixed hop by hop until the
  // run's budget is spent or its stop flag is set. Returns the number of hops rendered.
  int64_t RunEnsemble(int32_t count, const RenderEnsembleVoice* voices, const EnsembleRun& run);
  // One hop of the ensemble into outputSamples. 0.
  int RenderEnsembleFrame(int32_t count, EnsembleVoiceState* states);
  // The per-frame voice transformation's pitch control: voicing and pitch histories, vibrato removal
  // and addition, tremolo, quantisation, the extra voices' ratios and detuning. The frame's pitch must
  // be in Hz. Results are left in `pitchControl` for the spectrum stage.
  void TransformFrame(float transposition, NPW::CSMSFrame* frame, int32_t rate, double hopDuration,
                      double phaseAdvance, NPW::CSMSFrame* choir);

  // What the pitch control of the last TransformFrame worked out (the spectrum stage's inputs).
  struct PitchControl {
    float nyquist = 0.0f;
    float whisper = 0.0f, robot = 0.0f, breath = 0.0f;
    float outLevel = 0.0f, amp = 0.0f;
    float inPitch = 0.0f;      // Hz; 0 unvoiced
    float pitchFactor = 1.0f;  // lead output / input pitch
    float gainDb = 0.0f;
    std::array<float, 4> ratio = {1.0f, 1.0f, 1.0f, 1.0f};
    NPW::CEnvelope* timbreMap = nullptr;
    NPW::CEnvelope* sineShape = nullptr;
    float avgLevel = 0.0f, avgPitch = 0.0f;
    double maxPitch = -10000.0, minPitch = 10000.0;
  };
  PitchControl pitchControl;
  // Receives every hop the drivers render (ProcessTrack's frames, RunEnsemble's hops) right after it is
  // made: outputSamples then holds its hopSize samples (and choirOutputSamples the choir's).
  struct HopSink {
    void (*deliver)(void* user, const CVoiceEffectProcessor& processor) = nullptr;
    void* user = nullptr;
  };
  HopSink hopSink;
  float* PitchHistory() { return histories[0].empty() ? nullptr : histories[0].data(); }
  float* LevelHistory() { return histories[2].empty() ? nullptr : histories[2].data(); }
  int32_t removeRamp = 0, removeHold = 0;
  double harmonicPhase = 0.0;  // the phase value kept beside the per-harmonic arrays
  std::array<float, 2> pulseResetValues = {};  // 4 after a pulse reset
  int32_t jitterCounter = 0;   // ProcessTrack's position in the jitter table
  std::array<NPW::CSMSFrame, 3> harmonizerCopies;  // the harmonizer voices of one ProcessFrame

 private:
  // Adds a windowed synthesis block (the part after its time origin, then the part before it) into an
  // overlap accumulator of 2 x hopSize values centred on the hop's end.
  void OverlapAdd(const float* block, float* accumulator) const;
  // The voice frames' spectrum, back in time and windowed, into block (FFT size + 2 values).
  void SynthesizeBlock(int flags, float* block, float nyquist, int32_t count, NPW::CSMSFrame* const* frames,
                       NPW::CSMSFrame* const* previous, int32_t comb, float fund);
  void BuildSppGroup(VoiceEffectParameters* parameters, const EffectTemplateFolders& folders);
  void LoadTemplates(const EffectTemplateFolders& folders);
  void LoadChoirTemplates(const EffectTemplateFolders& folders);
  void BuildModeMapsAndChords();
  void BuildPhaseDeviation(float depth);
};

// One voice's call of the frame transformation core (CVoiceEffectProcessor::TransformFrameCore): the
// frames, curves and accumulators it reads and writes. Every pointer must be valid except where noted;
// outRe and outIm hold the reference frame's bin count of floats each.
struct CoreVoiceCall {
  float nyquist = 22050.0f;    // Hz
  float sourceF0 = 0.0f;       // Hz of the source frame; 0 or below: unvoiced
  float pitchFactor = 1.0f;    // transposition of this voice
  NPW::CSMSFrame* source = nullptr;            // harmonics moved; its phases are aligned in place
  const NPW::CSMSFrame* reference = nullptr;   // spectrum bins copied; its bin count n sizes the call
  float* outRe = nullptr;
  float* outIm = nullptr;
  const NPW::CEnvelope* amplitudeEnvelope = nullptr;  // dB over f / nyquist
  float whisperAmount = 0.0f;
  float robotAmount = 0.0f;
  NPW::CEnvelope* mapEnvelope = nullptr;              // reset to the identity
  const NPW::CEnvelope* frequencyWarp = nullptr;      // output f / nyquist -> source f / nyquist
  const NPW::CEnvelope* levelOffsetEnvelope = nullptr;
  float gainDb = 0.0f;
  float breathAmount = 0.0f;
  double* phaseAccumulator = nullptr;  // the voice's running phase, owned by the caller
  float harmonyFactor = -1.0f;         // -1: equal to pitchFactor
  int voiceIndex = -1;                 // -1 the lead voice, 0..3 a harmony voice
  const int32_t* regionBounds = nullptr;  // per reference peak: upper end bin of its region, -1 none
  int32_t regionBoundCount = 0;           // entries of regionBounds; peaks beyond read as -1
  double phaseAdvance = 0.0;              // seconds of extra phase for every harmonic
};

// Resamples a harmonic envelope at the harmonics of pitch (Hz) below 22050 Hz, its ends 5 dB under the
// first and last harmonic's value.
void ResampleAtHarmonics(NPW::CEnvelope& envelope, float pitch);

// ---- Template paths and level-curve helpers of the voice effects (effects/effect_curves.cpp). Level
// curves are point curves over x = f / 22050 in dB.

// A template's path in the template folder (EffectTemplateFolders::Defaults() unless given), written
// into the caller's buffer: the buffer, or null when the name is absolute, has a ".." component, is
// empty or the path would not fit.
struct TemplatePathBuffer {
  static constexpr size_t kCapacity = 1024;
  char text[kCapacity];
};
const char* TemplatePath(const char* name, TemplatePathBuffer& buffer);
const char* TemplatePath(const char* name, TemplatePathBuffer& buffer, const std::string& folder);
// A phase curve from a level curve: each inner point's local rise over its five-point mean, scaled down
// by 6.5 x scale, less a slope above 5 kHz, at the point's position less half a bin (binWidth in Hz);
// 0 at 0 and the last point's value at 1. Fewer than four points give the flat curve.
void LevelCurveToPhaseCurve(NPW::CEnvelope& out, const NPW::CEnvelope& level, float binWidth, float scale);
// Raises the points standing above their five-point mean between 500 Hz and 5 kHz by up to 10 dB x
// (1 - amount) (boosts from the curve as it was); nothing for amount >= 1 or fewer than four points.
void SharpenLevelCurve(float amount, NPW::CEnvelope& level);
// How far peak `index` of a frame stands above the level curve's nearby points (weighted by their
// distance against a x b Hz), compressed and faded to 0 from 1500 to 2500 Hz; 0 without nearby points.
float PeakProminence(int32_t index, float a, float b, const NPW::CSMSFrame& frame, const NPW::CEnvelope& level);

// ---- Voice-effect presets (effects/presets.cpp): "Alien", "Bypass", "Comic", "Female2Male1" .. 3,
// "Human2Child1" .. 3, "Human2Old1" .. 3, "Male2Female1" .. 3, "Ogre", "Robot". Applying one sets 24
// effect parameters of the main engine's set over their whole curves (limited by their ranges) and
// rebuilds its lead-voice timbre mapping and spectral-shape filter (dB read as amplitudes). Names are
// compared whole and with case: an unknown name returns 3 and changes nothing; else 0.
int ApplyVoiceEffectPreset(TKZ5::VoiceParameterSet& set, const char* name);
// Reads "key : value" as three tokens: a token other than the key ends the read (one token taken), a
// separator other than ":" too (two taken); out changes only when a value was read. Return 0.
int ReadPresetInt(std::istream& stream, const char* key, int& out);
int ReadPresetFloat(std::istream& stream, const char* key, float& out);

// Spectral shifter helpers (effects/spectral_shifters.cpp), on dB magnitudes and phases of n bins.
// Adds the region of peak order t (between bounds[t - 1], or 0, and bounds[t]) moved from `from` to
// `to` Hz, turned by `rotation` and raised by `offset` dB, into the output spectrum (as complex values
// where the output already holds something).
void ShiftPeakRegion(const int32_t* bounds, int32_t t, float from, float to, float rotation, float offset,
                     const float* magnitudes, const float* phases, int32_t n, float nyquist, float* outMagnitudes,
                     float* outPhases);
// Below 4 kHz adds the difference between the smoothed envelope read at f / ratio and at f (at most 20 dB).
void CorrectEnvelopeForShift(float ratio, NPW::CSMSFrame& frame, int32_t sampleRate);
// Adds a sinusoid (Hz, dB, radians) as a nine-bin window-transform kernel, folding bins beyond either
// end back as conjugates.
void AddSinusoidToSpectrum(float frequency, float amplitude, float phase, int32_t n, float nyquist, float* magnitudes,
                           float* phases);
