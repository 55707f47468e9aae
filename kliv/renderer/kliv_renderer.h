#pragma once

// The per-sample render state of the KLIV engine: it takes the analysed spectral-model frames of one
// loaded sample, modifies them under the unit's control curves (time map, target pitch, vibrato,
// levels, timbre map, phases) and resynthesises every output frame as a windowed minimum-phase pitch
// period overlap-added into a ring, from which it mixes blocks into the unit's sound buffer.
//
//   KLIVRenderer renderer(44100.0f, &synthesisParameters, &outputCollection, 1);
//   ... kvrna_getAudioChunk binds the sample, sets blockLength, outputPair and the settings ...
//   while (renderer.RenderAudioChunk(timbre, reg, n, f0, magnitudes, &fraction) == 0) { ... }
//
// One renderer is used by one thread at a time. Everything the render path writes belongs to the
// renderer (its buffers, its random sequence, its frames); the only tables shared between renderers
// are the window set and the resample kernel table, built once per process (thread-safely) and never
// written afterwards (PrepareRendering builds them ahead). All buffers are allocated at construction,
// the large zeroed ones as storage that costs memory only where a unit writes it. The output frames
// come from a pool that starts with the frames an ended renderer left, makes a frame when it has none,
// and takes back the frames the synthesis has consumed, so a unit holds only as many frames as it
// reaches and a block allocates nothing once the pool holds them. A renderer prepared off the render
// thread (tkz::kliv::PrepareUnit, StockForBlocks) allocates nothing at all in its blocks: its pool is
// topped up by the worker thread, and a dry pool waits for the worker rather than make a frame.
//
// Per block the driver refreshes the voice's block settings from the effect parameters and runs
// RenderVoices, which runs the frame modification pass (ModifyFrames and its steps) and the synthesis
// pass (SynthesizeFrames and its shaping) and mixes the voice ring into the output pair.

#include <cstdint>
#include <memory>
#include <vector>

#include "kliv/renderer/kliv_frame_pool.h"
#include "kliv/renderer/kliv_renderer_shared.h"
#include "platform/aligned.h"
#include "platform/random.h"

class CVoiceEffectProcessor;
class KLIVRenderer;
class SynthesisParameterSet;
class VoiceEffectParameters;

namespace tkz::kliv {

// Sizes of the renderer's buffers: spectra of the largest transform (2^17 points, n + 2 floats), the
// per-harmonic arrays and the random table.
inline constexpr int kSpectrumFloats = 131074;
inline constexpr int kLargestTransform = 131072;
inline constexpr int kMaxHarmonics = 1000;
inline constexpr int kRandomTableSize = 3000;
inline constexpr int kMaxFrequencyCurvePoints = 30;
inline constexpr int kNeighbourWeights = 30;
inline constexpr int kPhaseHistory = 300;
inline constexpr int kWindowSetSize = 16;
// Idle passes of the block driver before it gives up on a block (the analysed frames have run out).
inline constexpr int kIdleIterations = 56;

// The two float channels of one block (block length values each).
struct KlivOutputPair {
  std::vector<float> first;
  std::vector<float> second;
};

// The voice's block settings, refreshed from the effect parameters before every render pass.
struct KlivVoiceSettings {
  int32_t unused0 = 0;
  float pitchRatio = 1.0f;        // curve 185
  float secondPitchRatio = 1.0f;  // curve 185 as well
  float levelOffset = 0.0f;       // dB; written per output frame by the pitch step
  float stretchFactor = 1.0f;     // write time per read time
  NPW::CEnvelope* timbreMap = nullptr;  // normalised frequency to normalised frequency
  NPW::CEnvelope* dbFilter = nullptr;   // dB over normalised frequency
  void* model = nullptr;
  float voiceDelay = 0.0f;  // seconds
  int32_t robotizer = 0;
  int32_t alien = 0;
  int32_t unused1 = 0;
  int32_t unused2 = 1;
  float vibratoAfterStablePitch = 0.0f;  // curve 183
  float vibratoRate = 0.0f;              // curve 149
  float vibratoDepth = 0.0f;             // curve 148
  float tremolo = 0.0f;                  // curve 150
  float unusedScales[4] = {1.0f, 0.0f, 1.0f, 0.0f};
  float dbOffset = 0.0f;
  int32_t unused3 = 0;
  int32_t unused4 = 0;
  float gain = 0.0f;          // dB, 20 log10 of curve 186, floored at -200
  float pan = 0.5f;           // 0 first channel only, 1 second channel only
  float voiceOffset = 0.0f;   // dB; below -100 silences the voice
};

// The voice's modification state (read and write positions, choices carried between output frames).
struct KlivVoiceState {
  NPW::CSMSGenericTrack* outputTrack = nullptr;  // in the voice collection
  NPW::CSMSRegion* outputRegion = nullptr;       // owned by outputTrack
  int32_t sourcePosition = 0;                    // -1: silenced
  int32_t previousSourcePosition = -1;
  double readTime = 0.0;   // samples
  double writeTime = 0.0;  // samples
  float unusedFloat = 0.0f;
  int32_t lastFrameUnvoiced = 1;
  int32_t chosenPeak[kMaxHarmonics] = {};  // source peak chosen per harmonic in the last output frame
  int32_t secondChoice[kMaxHarmonics] = {};
  float phaseAccumulator[kMaxHarmonics] = {};
  int32_t stablePitchCount = 0;
  double pitchAverage = 0.0;  // Hz
  float timeOffset = 0.0f;    // seconds
  float vibratoPhase = 0.0f;  // radians in [0, 2 pi)
  // Output frames consumed and given back to the frame pool from the front of the output region: the
  // region's count plus this is the number of output frames made.
  int32_t recycledFrames = 0;
};

// Zeroed work storage that costs memory only where a unit writes it.
using ZeroedFloats = std::vector<float, tkz::platform::ZeroedAllocator<float>>;

// The voice's synthesis record and its overlap-add ring.
struct KlivVoiceSynthesis {
  int32_t frameIndex = 0;  // -1: silenced
  int32_t lastCentre = 0;  // samples
  float lastHalfLength = 0.0f;
  int32_t ringLength = 0;
  ZeroedFloats ring;
  int32_t ringWrite = 0;
  int32_t ringWriteCopy = 0;
  int32_t writtenPosition = 0;
  int32_t readPosition = 0;  // output read position, samples
};

// What the frame-selection step hands to the pitch, harmonic and phase steps of one output frame.
struct KlivOutputFrameStep {
  NPW::CSMSFrame* current = nullptr;  // C: the source frame at the source position
  NPW::CSMSFrame* next = nullptr;     // X: the frame after C, null when C is the last
  NPW::CSMSFrame* lagA = nullptr;     // A: source position + lag
  NPW::CSMSFrame* lagB = nullptr;     // B: the frame after A, or A when that has no peaks
  NPW::CSMSFrame* hold = nullptr;     // H: the frame faded from after a jump (may be null)
  NPW::CSMSFrame* output = nullptr;   // O: the output frame under construction
  int32_t lag = 0;
  float roundWeight = 0.0f;  // w: 0 or 1
  int32_t holdCount = 0;
  int32_t holdLength = 3;
  bool jumpStarted = false;
  float ratio = 1.0f;          // r: pitch ratio after vibrato, target curve and partner
  float transposition = 1.0f;  // T, at least 0.1
  float weight = 0.0f;         // a: interpolation weight between C and X
};

// Builds what every renderer shares and what its parts read once per process (the window set, the
// resample kernel table, the voice-effect templates and the shared renderer parts), so that the first
// renderer of a unit does not build them inside a block. Thread-safe; later calls return at once.
void PrepareRendering();

// What every renderer holds but its block render path never runs: the region analysis (with the
// parameter set and collection it works on; only the offline render analyses with it, the block path
// reads its latency) and the voice-effect processor on its own effect parameters. Built for one rate,
// they are the same for every renderer, and building them was most of the cost of a renderer (and most
// of its memory), so the renderers the block export builds share one set per process: a note then
// builds neither on the render thread. The block path only reads them, so renderers of any engine on
// any thread may hold them at once; a renderer on shared parts renders blocks only.
struct KlivRendererParts {
  KlivRendererParts();
  ~KlivRendererParts();
  KlivRendererParts(const KlivRendererParts&) = delete;
  KlivRendererParts& operator=(const KlivRendererParts&) = delete;

  float sampleRate = 44100.0f;
  // In the order they are torn down in reverse: the analysis reads the parameter set and fills its
  // track in the collection.
  std::unique_ptr<SynthesisParameterSet> parameters;
  std::unique_ptr<VoiceEffectParameters> effects;
  std::unique_ptr<CVoiceEffectProcessor> effectProcessor;
  std::unique_ptr<NPW::CSMSCollection> analysisCollection;
  std::unique_ptr<NPW::CSMSRegionAnalysis> analysis;
  NPW::CSMSRegion* analysisRegion = nullptr;  // first region of the analysis track (stays empty)
};

// The parts for renderers at `sampleRate` built on the default synthesis parameters, as the block
// export builds its renderers. Throws std::bad_alloc.
std::unique_ptr<KlivRendererParts> MakeRendererParts(float sampleRate);

// The rate of the shared parts (the multiphone databases' rate).
inline constexpr float kSharedPartsRate = 44100.0f;
// The process's shared parts for renderers at `sampleRate`: built on first use (thread-safely;
// PrepareRendering builds them ahead) and never written afterwards. Null for another rate (such a
// renderer builds its own), when they cannot be built, or while the sharing is off.
const KlivRendererParts* SharedRendererParts(float sampleRate);
// The same, held for a renderer about to be built on them, in one step with the lookup (a release
// meanwhile cannot free them under the renderer): the renderer gives the hold back as it ends; when its
// construction fails, the caller gives it back with ReturnSharedRendererParts.
const KlivRendererParts* LendSharedRendererParts(float sampleRate);
// Gives back a hold LendSharedRendererParts took (null, or parts that were not lent: nothing).
void ReturnSharedRendererParts(const KlivRendererParts* parts);
// At the library's terminate and unload: the shared parts are freed once no renderer holds them (at
// once, or as the last one ends), and so are the frames ended renderers left for later ones. The next
// renderer, or PrepareRendering, builds the parts again.
void ReleaseSharedRendering();
// Whether the block export builds renderers on the shared parts from now on (on by default; the tests
// compare the audio of both).
void SetSharedRendererParts(bool on);

}  // namespace tkz::kliv

class KLIVRenderer {
 public:
  using OutputPair = tkz::kliv::KlivOutputPair;
  using VoiceSettings = tkz::kliv::KlivVoiceSettings;
  using VoiceState = tkz::kliv::KlivVoiceState;
  using VoiceSynthesis = tkz::kliv::KlivVoiceSynthesis;
  using OutputFrameStep = tkz::kliv::KlivOutputFrameStep;

  // ---- construction and block rendering
  // Builds the render state: buffers, the region analysis (whose delay enters the latency), the
  // voice-effect processor, the collections and the voice's ring. `outputCollection` is filled with a
  // new collection when it holds null (the caller owns it either way). `decomposition` nonzero turns
  // the slow/fast split of the harmonic magnitudes on. The frame pool starts with the frames an ended
  // renderer left (see ReturnFrames) when there are any; frames are made as the unit reaches them.
  // With `parts` (made for this rate, outliving the renderer, only read; the shared ones lent for it by
  // LendSharedRendererParts, given back as it ends) the region analysis and the
  // voice-effect processor are theirs, not built: the renderer then renders blocks only
  // (RenderSoundBuffer answers kOfflineRendererUsed). Throws std::bad_alloc only.
  KLIVRenderer(float sampleRate, SynthesisParameterSet* parameters, NPW::CSMSCollection** outputCollection,
               int decomposition, const tkz::kliv::KlivRendererParts* parts = nullptr);
  ~KLIVRenderer();
  KLIVRenderer(const KLIVRenderer&) = delete;
  KLIVRenderer& operator=(const KLIVRenderer&) = delete;

  // One block: stores the caller's inputs, renders until a block of audio is mixed into the sound
  // buffer (or the frames-only position advanced), fills the seam fraction. 1 when no audio arrived
  // in normal mode (the sample has ended), else 0.
  int RenderAudioChunk(float timbreLevel, float registerLevel, int partialCount, float hostF0,
                       float* hostMagnitudes, float* seamFraction);
  // Delay between input and output, seconds.
  float GetLatency() const;
  // The first-call binding as one operation: positions reset, the sample's region analysed, the sound
  // buffer replaced, source length and end position computed, the output pair allocated. 0.
  int BindSample(int blockLength, NPW::CSMSRegion* sampleRegion, NPW::CSoundIO** soundSlot,
                 VoiceEffectParameters* effects);
  // Splits up to `frames` more source frames, from the first, ahead of the first block (bound, not yet
  // rendering: the frames before the voice sounds), keeping each split for the pass that reaches the
  // frame; the same values that pass would compute. True while frames remain to split.
  bool SplitSourceFramesAhead(int frames);
  // The source frames gone through by the split ahead so far (0 before any, and after a binding).
  int32_t FramesSplitAhead() const { return splitAheadNext; }
  // The frames whose split the decomposition took from the split made ahead; whether its storage is
  // still held.
  int32_t SplitsTakenFromAhead() const { return splitAheadTaken; }
  bool HoldsSplitAhead() const { return splitAhead != nullptr; }
  // One step of the work a renderer bound ahead of its first block does meanwhile: up to `frames` more
  // source frames split (SplitSourceFramesAhead) and up to `frames` more output frames, with room for
  // `peaks` harmonics (0: as many as the source frames have), made ready in the frame pool (as frames
  // given back; the pre-roll then takes them instead of allocating), the voice rings' pages mapped and
  // the output sound's storage made.
  // True while work remains.
  bool WorkAhead(int frames, int peaks);
  // The most harmonics an output frame of the bound sample can hold: up to half the rate at 1.1 times
  // the lowest F0 for a voiced frame, from a source frame's second peak for the others; at most 1000.
  int MostOutputHarmonics() const;
  // The harmonics an output frame of the bound sample is expected to hold: a quarter more than its
  // voiced source frames hold at their own pitch (or `least` when more), at most MostOutputHarmonics.
  int ExpectedOutputHarmonics(int least) const;
  // Makes a bound renderer ready to render its blocks without allocating (off the render thread, after
  // WorkAhead): the frame stock turned on with room for `expected` harmonics in its frames and for
  // MostOutputHarmonics in its wide ones, the synthesis frame made with the most room, the voice's
  // output list given room for a few thousand frames and the pre-roll room for a host spectrum of
  // kMaxHarmonics partials. What it renders is unchanged.
  void StockForBlocks(int expected);
  // The end-of-sample steps as one operation: the sound buffer's end limited when the time stretch is
  // unchanged, the output pair freed, the own region put back. 0.
  int FinishSample();
  // When the time stretch is unchanged, the sound buffer ends at most a source length after `from`.
  void LimitSoundEnd(int32_t from);
  // The voice's block settings from the effect parameters at the voice's read time.
  void RefreshBlockSettings(int voice);
  // The first-audio position, output gain and clamping, and the mix of one block into the sound buffer.
  void DeliverBlock();
  // Fraction of the way from the last output frame before the output time to the next one.
  float SeamFraction() const;

  // Drops the renderer's own timbre map and dB filter; the block settings then refer to the effect
  // parameters' curves.
  void ReleaseOwnVoiceCurves();
  // Deletes the owned frame processor / voice-effect processor (teardown steps as operations).
  void DeleteSpectralFrameProcessor();
  void DeleteVoiceEffectProcessor();

  // ---- voice rendering driver
  // One render pass over the voices (mode 2 normal, 3 frames only): true when a voice mixed audio
  // into `pair`.
  bool RenderVoices(OutputPair* pair, int count, int mode);
  // Drops the oldest frames of long regions (not run by default).
  void TrimFrameWindows();
  // Gives the output frames no pass or lookup reaches any more back to the frame pool (see the
  // definition for which these are); the voice's recycled count keeps the number of frames made.
  void RecycleConsumedFrames(int voice);
  // At the renderer's end: every output frame back to the pool and the pool's frames (as many as a new
  // pool holds) kept process-wide for the next renderer; the output regions end empty.
  void ReturnFrames();

  // ---- frame modification pass and its steps
  int ModifyFrames(int voice);
  // Fills dips of the source frames' harmonic magnitudes from the source position onward (no
  // decomposition).
  void FillSourceDips(int voice, int lookAhead);
  // Splits the source frames' pitch and magnitudes into slow (LF) and fast (HF) parts (or takes the
  // split made ahead).
  void DecomposeSourceFrames(int voice, int lookAhead);
  // The voiced source frames with peaks around frame c (into G, n of them, c's place g): their most
  // peaks, or 0 when c has no place among them (nothing to split).
  int GatherSplitNeighbourhood(int c, const NPW::CSMSFrame** G, int* n, int* g) const;
  // Frame c's slow parts (K entries of LF) and fast parts (HF, below c's own peak count) from its
  // neighbourhood; true when the frame keeps its raw values (a strong onset or an unvoiced neighbour
  // close by). Reads the sample's own frames only.
  bool SplitSourceFrame(int c, const NPW::CSMSFrame* const* G, int n, int g, int K, float* LF, float* HF);
  // Low-pass of a sequence by transform: bins below `keep` kept, a raised-cosine taper over `taper`.
  void SmoothAcrossFrames(float* values, int count, int transformLength, float keep, float taper);
  // Chooses the lag frames A and B, the rounding weight and the hold frame for this output frame.
  void SelectLagFrames(int voice, OutputFrameStep& step);

  // Output frame pitch, transposition and level (before O exists: ratio, stable pitch, vibrato).
  void PrepareOutputPitch(int voice, OutputFrameStep& step);
  // The interpolation weight a between C and X.
  void ComputeInterpolationWeight(int voice, OutputFrameStep& step);
  // O's pitch, second pitch, transposition factor, harmonic count and peak 0.
  void SetOutputPitch(int voice, OutputFrameStep& step);
  // O's harmonic frequencies, magnitudes and modulation (with the phase source choices).
  void FillOutputHarmonics(int voice, OutputFrameStep& step);
  // O's phases, repeat mark and level jump.
  void SetOutputPhases(int voice, OutputFrameStep& step);
  // Blends O's magnitudes with the partner renderer's output frame near the seam (both are written).
  void CrossfadePartnerMagnitudes(int voice, OutputFrameStep& step);

  // ---- synthesis pass and shaping
  int SynthesizeFrames(int voice, int mode);
  void ShapeFrameSpectrum(NPW::CSMSFrame& frame, float* spectrum, float lambda, int peakCount);
  void ApplyFormantShift(NPW::CSMSFrame& frame);
  void ApplyBrightness(NPW::CSMSFrame& frame);
  static float WarpFormantFrequency(float ignored, float shift, float frequency);
  float BrightnessBoost(float amount, float frequency) const;
  void AttachHarmonicEnvelope(NPW::CSMSFrame& frame);
  int MatchEnvelopeArrayPeak(NPW::CSMSFrame& frame, int peak, float deviation);
  int MatchMagnitudePeak(NPW::CSMSFrame& frame, int peak, float deviation);
  void ApplyFrequencyCurveToFrame(NPW::CSMSFrame& frame);

  // A value 0 .. 1 from the renderer's own 15-bit sequence (draws one value).
  float NextRandomUnit();
  // The next value of the random table (its cursor wraps at the table size).
  float NextTableRandom();

  // ---- data (public: the passes, the block export and the tests reach them)

  // 1. scratch arrays of the harmonic steps
  std::vector<float> warpPositions;   // D[0 .. 999]
  std::vector<float> filterValues;    // E[0 .. 999]
  // 2. block length and the output pair
  int32_t blockLength = 0;
  std::unique_ptr<OutputPair> outputPair;
  // 3. borrowed sound buffer and effect parameters
  NPW::CSoundIO* sound = nullptr;
  VoiceEffectParameters* effects = nullptr;
  // 4. borrowed target F0 curve and a second curve
  NPW::CEnvelope* targetF0 = nullptr;
  NPW::CEnvelope* secondCurve = nullptr;
  // 5. the renderer's own analysed region, set aside while the sample's region is analysed
  NPW::CSMSRegion* savedRegion = nullptr;
  // 6. ready cursor
  int32_t readyCursor = 0;
  // 7. positions (samples)
  int32_t startPosition = 0;
  int32_t endPosition = 0;
  int32_t consumedInput = 0;
  int32_t sourceLength = 0;
  int32_t outputWritten = 0;
  // 8. caller block inputs
  int32_t partialCount = 0;
  float hostF0 = 0.0f;
  float* hostMagnitudes = nullptr;                  // the caller's array (read and written)
  std::vector<float> hostMagnitudeCopy;             // first min(count, 1000) at the block start
  std::vector<float> savedMagnitudes;               // 1000, written by the synthesis pass
  int32_t lastShapedIndex = -10;
  std::vector<float> preRollMagnitudes;             // the caller's magnitudes kept over a pre-roll
  int32_t lastShapedCount = 0;
  float* seamFraction = nullptr;
  // 9. keep levels
  float timbreLevel = 1.0f;
  float registerLevel = 1.0f;
  // 10. three work arrays of the sample state (not used by the passes)
  float* stateWork[3] = {};
  // 11. sample settings
  uint8_t relativeRate = 1;
  int32_t preserveTKZEnergy = 3;
  float levelCorrection = 0.0f;  // dB
  float outputGain = 1.0f;
  float excFactor = 1.0f;
  int32_t hfc = 0;
  double seamTime = -1.0;
  int32_t HFCorrMode = 0;
  uint8_t LFHFDecomposition_computeCorr = 1;
  float LFSourceScaling = 1.0f;
  int32_t f0Mode = 0;
  float modulationScale = 0.0f;
  uint8_t targetEnvelopeReady = 0;
  int32_t frequencyCurveCount = 0;
  float frequencyCurveHz[tkz::kliv::kMaxFrequencyCurvePoints] = {};
  float frequencyCurveDb[tkz::kliv::kMaxFrequencyCurvePoints] = {};
  float formantShift = 0.0f;
  float eprAmount = 1.0f;
  float brightness = 0.0f;
  uint8_t switches[4] = {0, 1, 0, 0};  // [2]: preserveModulationEnergyWhenHarmonicIsRaised
  // The overlapping neighbour unit's renderer (another handle's). Its output frames are read for the
  // seam and pitch, and the magnitude crossfade writes blended magnitudes into them as well: the two
  // renderers must be rendered by one thread.
  KLIVRenderer* partner = nullptr;
  double partnerOffset = 0.0;
  double partnerWindowStart = 0.0;
  double partnerWindowEnd = 0.0;
  uint8_t magnitudeCrossfade = 0;
  uint8_t partnerMixingOff = 0;
  uint8_t framesOnly = 0;
  int32_t framesOnlyPosition = 0;
  uint8_t releaseByTime = 1;
  float initialSetting = 0.0f;
  // 12. per-block mode switches
  uint8_t synthesizeInFramesOnly = 0;
  uint8_t forceReshape = 0;
  // 13. pre/post window and phase-noise attenuation
  double phaseScaleStart = -1.0;
  double phaseScaleEnd = -1.0;
  double phaseScale = 1.0;
  // 14. silence before this time (seconds)
  double silentUntil = -1.0;
  // 15. work buffers
  tkz::platform::AlignedArray<float> work[5];  // kSpectrumFloats each
  tkz::platform::AlignedArray<float> work131072;
  // 16. time map and phase references
  NPW::CEnvelope* timeMap = nullptr;  // borrowed
  NPW::CSMSFrame* phaseReference[2] = {};
  float fixedTargetHz = 0.0f;
  int32_t holdCounter = 0;
  // 17. previous output phases (with 300 further values before them)
  float previousPhases[2 * tkz::kliv::kPhaseHistory] = {};
  // 18. flags and synthesis settings
  int32_t ownsVoiceCurves = 1;
  int32_t synthesisEnabled = 1;
  int32_t frameTrimming = 0;
  int32_t audioStarted = 0;
  int32_t firstAudioPosition = -1;
  int32_t neighbourWindow = 0;
  int32_t longestPeriod = 0;  // samples
  int32_t windowKind = 12;
  float voicedOverlap = 0.5f;
  float windowFactor = 2.5f;
  int32_t modificationSwitch = 1;
  int32_t unvoicedPeriod = 256;
  float unvoicedOverlap = 0.2f;
  float transitionOverlap = 0.5f;
  // 19. block settings per voice, and the timbre maps and dB filters the renderer owns until the
  // block settings refer to the effect parameters' curves
  std::vector<VoiceSettings> settings;
  std::vector<std::unique_ptr<NPW::CEnvelope>> ownCurves;
  // 20. rates
  float sampleRate = 44100.0f;
  float nyquist = 22050.0f;
  // 21. owned objects and references
  std::unique_ptr<NPW::SpectralFrameProcessor> frameProcessor;
  SynthesisParameterSet* synthesisParameters = nullptr;  // borrowed
  int32_t voiceCount = 1;
  std::unique_ptr<NPW::CSMSRegionAnalysis> analysis;  // null on shared parts
  std::unique_ptr<NPW::CSMSCollection> analysisCollection;
  NPW::CSMSRegion* analysisRegion = nullptr;  // first region of the analysis output track
  const tkz::kliv::KlivRendererParts* lentParts = nullptr;  // the shared parts, when built on them
  // The analysis the latency is read from: the own one, or the shared parts'.
  const NPW::CSMSRegionAnalysis* LatencyAnalysis() const;
  float minimumF0 = 1.0f;
  std::unique_ptr<VoiceEffectParameters> ownEffects;           // null on shared parts
  std::unique_ptr<CVoiceEffectProcessor> effectProcessor;      // null on shared parts
  int32_t analysisExtraDelay = 3;  // frames
  NPW::CSMSCollection* outputCollection = nullptr;  // borrowed
  NPW::CSMSRegion* analysedRegion = nullptr;
  // 22. the passes use analysed frames only below this index
  int32_t readyIndex = 0;
  // 23. voice collection
  std::unique_ptr<NPW::CSMSCollection> voiceCollection;
  // 24. per-voice modification state
  std::vector<VoiceState> voices;
  // 25. per-voice synthesis records
  std::vector<VoiceSynthesis> synthesis;
  // 26. transform buffers, random table, decomposition state
  tkz::platform::AlignedArray<float> ifftBuffer;  // kSpectrumFloats
  tkz::platform::AlignedArray<float> spectrum;             // kSpectrumFloats
  tkz::platform::AlignedArray<float> previousLogSpectrum;  // kSpectrumFloats, [0] = kEmptySpectrumMark when empty
  // Its leading values that may be non-zero: the empty mark alone at first (the array is born zeroed),
  // so the first frame clears one value, not half a megabyte of untouched pages.
  int32_t previousSpectrumExtent = 1;
  // The overlap-add's sin^2 crossfade weights for one crossfade length (the frames of a steady voice
  // keep theirs), room for two longest periods; `crossfadeLength` is the length they were made for.
  std::vector<float> crossfadeWeights;
  int64_t crossfadeLength = -1;
  std::vector<float> randomTable;                 // kRandomTableSize values 0 .. 1
  int32_t randomTableSize = tkz::kliv::kRandomTableSize;
  int32_t randomCursor = 0;
  int32_t decompositionWidth = 0;      // N: 10 or 0
  std::vector<float> correlation;      // 22 N
  std::vector<float> lagWeights;       // 2 N + 1, [0] = -1 until computed
  int32_t lastChosenIndex = -1;
  int32_t holdFrameIndex = -1;
  int32_t holdCount = 0;
  int32_t holdLength = 3;
  int32_t lastDecomposedIndex = -1;
  // The split of the source frames made ahead (SplitSourceFramesAhead), by source frame from the first;
  // a frame's values: LF, then HF, `count` each, from `offset` in splitAheadValues. The storage is made
  // ahead of the first block (by the engine's worker thread, between a voice's set-up and its first
  // sound) and is large: zeroed blocks; freed once the decomposition has passed the frames split ahead.
  struct SplitAhead {
    int32_t offset = 0;
    int32_t count = 0;  // 0: none made ahead (zeroed storage reads as that)
    uint8_t raw = 0;
  };
  tkz::platform::AlignedArray<SplitAhead> splitAhead;
  tkz::platform::AlignedArray<float> splitAheadValues;
  int32_t splitAheadFrames = 0;   // entries in splitAhead
  std::size_t splitAheadRoom = 0;  // values splitAheadValues holds
  std::size_t splitAheadUsed = 0;  // values written
  int32_t splitAheadNext = 0;     // the next frame to split ahead
  int32_t splitAheadDropped = 0;  // source frames dropped from the front since
  int32_t splitAheadTaken = 0;    // frames the decomposition took from there
  const SplitAhead* SplitAheadAt(int c) const;
  // Forgets the split made ahead (its storage freed; nothing split, nothing dropped).
  void DropSplitAhead();
  std::vector<float> neighbourWeights;  // kNeighbourWeights
  // The renderer's own 15-bit sequence (random table at construction, one draw per output frame).
  tkz::platform::RandomSequence random;
  // Output frames for reuse, and the switch of the reuse (off: every output frame is allocated and
  // kept until the unit ends, which renders the same audio).
  tkz::kliv::OutputFramePool framePool;
  // Topped up off the render thread once StockForBlocks has turned it on.
  tkz::kliv::OutputFrameStock frameStock;
  int32_t frameRecycling = 1;
  // Set when another renderer has read this one's output frames as its partner: its lookups keep
  // older output frames reachable.
  uint8_t readByPartner = 0;

  // ==== region for the output-frame and synthesis passes ==============================================
  // Members that the pitch/harmonic/phase steps and the synthesis and shaping passes need beyond the
  // ones above are added here, and only here.

  // The synthesis pass's local copy of the frame being synthesised (kept for its storage).
  std::unique_ptr<NPW::CSMSFrame> synthesisFrame;
  // The shaping pass's smoothed target envelope (once per block), raw target and shaped magnitudes,
  // sized with the renderer for the longest caller array the envelope estimate reads (its first
  // kMostEnvelopeEntries values) and the most harmonics of an output frame. The estimate's transform,
  // 2 x (the power of two above the count), must stay within the kernel's plans, so a longer caller
  // array is estimated over its first entries.
  static constexpr int kMostEnvelopeEntries = 65536;
  tkz::kliv::ZeroedFloats targetEnvelope = tkz::kliv::ZeroedFloats(tkz::kliv::kSpectrumFloats);
  tkz::kliv::ZeroedFloats rawTarget = tkz::kliv::ZeroedFloats(kMostEnvelopeEntries + 1);
  std::vector<float> shapedMagnitudes = std::vector<float>(tkz::kliv::kMaxHarmonics, 0.0f);
  // The formant shift's curve through the harmonics (set up afresh per frame; made with the renderer
  // with room for a point per harmonic and its two ends).
  std::unique_ptr<NPW::CEnvelope> formantCurve;
  void MakeFormantCurve();

  // Steps of the synthesis pass.
  void SynthesizeOneFrame(int voice, int mode);
  // Adds the sample's gain offset to a frame's harmonics and peak envelope once per frame index.
  void ApplySynthesisGainOffset(NPW::CSMSFrame& frame, int32_t index);
  void SmoothAcrossNeighbours(int voice, float* spectrum, int harmonics);
  void SetHarmonicPhases(NPW::CSMSFrame& frame, const float* spectrum, int harmonics, float meanHz);
  void CorrectLevelJumpPhases(NPW::CSMSFrame& frame, const NPW::CSMSFrame& before, const float* spectrum,
                              int harmonics);
  void OverlapAddFrame(int voice, NPW::CSMSFrame& frame, const NPW::CSMSFrame& before, const NPW::CSMSFrame& after,
                       NPW::CSMSFrame& local);
  void WriteFrameSignal(int voice, NPW::CSMSFrame& frame, NPW::CSMSFrame& local, int32_t half, float beta,
                        int32_t period, int64_t lead, int64_t crossfade, int32_t cursor);
  // Clears count ring values from `from` on (the whole ring when count reaches its length).
  void ZeroRing(VoiceSynthesis& record, int32_t from, int64_t count);

  // ==== end of that region =============================================================================

  // ---- the end of a unit
  // Fade of a unit cut at its end position inside the signal, seconds.
  static constexpr double kEndFadeSeconds = 0.005;
  // Synthesises the output frames held back as look-ahead and mixes the ring up to the end position (or
  // the last written sample) into the output pair as one block, zeros after it. False when there is
  // nothing left (or in frames-only mode). The block drivers call it when a block got no audio.
  bool MixUnitEnd();
  // The output sample at which a time map (output time / 1000 to sample time, seconds) reaches the
  // sample time of sample K - 1 of a sample of K samples; K - 1 without a usable map.
  static int32_t EndOutputSample(const NPW::CEnvelope* timeMap, int32_t K, float rate);

  // ---- offline rendering of a whole sound
  // Rows of dB values over frequency at given times: the dB filter of the offline render follows them,
  // interpolated linearly in time (before the first row the first, after the last the last).
  struct SpectralShape {
    int32_t rowCount = 0;
    const double* times = nullptr;         // seconds of the input, ascending; rowCount values
    int32_t frequencyCount = 0;            // 1 .. kMostShapeFrequencies
    const float* frequencies = nullptr;    // Hz, ascending, 0 .. Nyquist
    const float* values = nullptr;         // dB, rowCount x frequencyCount, row after row
  };
  static constexpr int32_t kMostShapeFrequencies = 4096;
  // RenderSoundBuffer results.
  enum OfflineStatus : int {
    kOfflineDone = 0,
    kOfflineMissing = 1,         // no input, output, effect or synthesis parameters; an output is the input or
                                 // the second output the first
    kOfflineUnusableInput = 2,   // no samples, a rate other than the renderer's, or no channels
    kOfflineUnusableShape = 3,   // counts, order or values of the spectral-shape table
    kOfflineUnusableLength = 4,  // the time map or the time stretch give no usable output length
    kOfflineRendererUsed = 5,    // the renderer has rendered before (a renderer renders one sound)
  };
  // Renders a whole input sound on a fresh renderer: the input is analysed 256 samples at a time as it
  // is read, the voice passes turn the analysed frames into audio under the effect parameters (and the
  // dB filter of `shape` when given), and the output sounds are made anew at the renderer's rate with
  // the first channel (and the second in `secondOutput` when given). The output ends at the position
  // where the time map reaches the end of the input, or without a map after the input's length times
  // the mean time stretch. The synthesis parameter set is left on the normalised clock with the input's
  // duration. On a result other than kOfflineDone nothing has changed.
  int RenderSoundBuffer(NPW::CSoundIO* input, NPW::CSoundIO* output, NPW::CSoundIO* secondOutput,
                        VoiceEffectParameters* effectParameters, const SpectralShape* shape);
  // The dB filter of the offline render's spectral-shape table (points at frequency / Nyquist).
  std::unique_ptr<NPW::CEnvelope> shapeFilter;
};
