/*
 * Builds the voice-effect processor. The constructor sizes the work buffers and sets the hop size,
 * frame period and sample rate that it shares with the transformer. It also builds each optional
 * group that its settings select and marks that group in builtGroups. The SPP group sets up its
 * envelopes, mode maps and chord table, then loads its templates from the template cache; the
 * stereo setting adds choir templates, per-voice phase tables and formant warps copied from
 * constant rows. Every setting is read at time 0, and the phase deviation envelope is filled last
 * from random values.
 */
#include "effects/voice_effect_processor.h"

#include <cmath>

#include "effects/effect_template_cache.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/windows.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "platform/random.h"

using NPW::CEnvelope;
namespace T = effect_templates;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;

// Settings are read at time 0; IntSetting truncates toward zero, so 1.9 gives 1.
float Setting(const VoiceEffectParameters* p, uint32_t id) { return p->GetValue(id, 0.0); }
int32_t IntSetting(const VoiceEffectParameters* p, uint32_t id) { return static_cast<int32_t>(Setting(p, id)); }

// Prepares a point envelope with real values and the given interpolation and value range.
void SetupPoints(CEnvelope& e, uint8_t interpolation, float minimum, float maximum) {
  e.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, interpolation, minimum, maximum, 0.0f, 2, 0, 0);
}

// Takes the first track of the collection's first element; null when the collection is absent or
// has no elements, or when the track or region lookup gives null.
const NPW::CSMSRegion* RegionOf(const std::shared_ptr<const NPW::CSMSCollection>& c, int32_t region) {
  const NPW::CSMSGenericTrack* track = c && c->GetElementCount() > 0 ? c->GetTrack(0, 0) : nullptr;
  return track != nullptr ? track->RegionAt(region) : nullptr;
}

// Looks the collection up in the cache singleton by the path built from the folder and name;
// callers test the result for an empty pointer.
std::shared_ptr<const NPW::CSMSCollection> CachedCollection(const std::string& folder, const char* name) {
  return EffectTemplateCache::Instance().Collection(TemplatePath(folder, name));
}

// Copies a cached frame or envelope into the member: false (member as set up) when absent.
bool CopyCachedFrame(const std::string& folder, const char* name, NPW::CSMSFrame& target) {
  // True only when the cache has the frame and CopyTo reports 0.
  auto frame = EffectTemplateCache::Instance().Frame(TemplatePath(folder, name));
  return frame && frame->CopyTo(target, NPW::FullComponentMask, 1) == 0;
}

bool CopyCachedEnvelope(const std::string& folder, const char* name, CEnvelope& target) {
  auto envelope = EffectTemplateCache::Instance().Envelope(TemplatePath(folder, name));
  if (!envelope) return false;
  // An envelope found in the cache always counts as copied.
  envelope->CopyTo(target);
  return true;
}

// The chords by type (semitones above the root).
struct ChordRow {
  // The number of intervals used; the remaining slots are zero.
  int32_t notes;
  int32_t intervals[5];
};
// Indexed by chord type: row 0 is the major triad 0, 4, 7, and row 2 adds the major seventh 11.
constexpr ChordRow kChords[ChordTable::kTypes] = {
    {3, {0, 4, 7}},     {3, {0, 3, 7}},     {4, {0, 4, 7, 11}}, {4, {0, 4, 7, 10}},    {4, {0, 3, 7, 10}},
    {3, {0, 4, 8}},     {3, {0, 4, 7}},     {4, {0, 4, 6, 10}}, {4, {0, 3, 6, 10}},    {3, {0, 3, 6}},
    // Only three intervals are known for this chord: it is played with three notes, not with a doubled root.
    {3, {0, 3, 9}},     {4, {0, 4, 8, 11}}, {5, {0, 2, 4, 7, 11}}, {5, {0, 2, 3, 7, 10}},
};

// The pitch class each even class becomes in the modes of the major scale starting at 0, 2, 4, 5, 7,
// 9, 11 and 12 (x = degree / 12); odd classes copy the next even one.
constexpr double kModePositions[8] = {0.0, 1.0 / 6, 1.0 / 3, 5.0 / 12, 7.0 / 12, 0.75, 11.0 / 12, 1.0};
// For the row's even pitch class, its target in each of the eight modes of kModePositions: class 4
// becomes 3 in the mode starting at 2 (x = 1/6).
struct ModeRow {
  int pitchClass;
  float values[8];
};
constexpr ModeRow kModeRows[] = {
    {2, {2, 2, 1, 2, 2, 2, 1, 2}},     {4, {4, 3, 3, 4, 4, 3, 3, 4}},       {5, {5, 5, 5, 6, 5, 5, 5, 5}},
    {7, {7, 7, 7, 7, 7, 7, 6, 7}},     {9, {9, 9, 8, 9, 9, 8, 8, 9}},       {11, {11, 10, 10, 11, 10, 10, 10, 11}},
};

// One choir voice's constants, copied field by field into ChoirVoice; weightA and weightB add up
// to 1 in every row.
struct ChoirVoiceRow {
  float gain;
  double weightA, weightB;
  int32_t delay;
  float pitchFactor;
  int32_t pitchFrom, pitchTo, envelopeFrom, envelopeTo;
  // The formant warp's points beside (0, 0) and (1, 1): `warpPoints` of them.
  int32_t warpPoints;
  std::pair<double, float> warp[4];
};
// One row per choir voice; a row with warpPoints 0 leaves its warp with only the (1, 1) point set
// here.
constexpr ChoirVoiceRow kChoirRows[CVoiceEffectProcessor::kChoirVoices] = {
    {0.8f, 0.5, 0.5, 0, 1.0f, 0, 3, 0, 5, 0, {}},
    {1.3f, 0.4, 0.6, 0, 1.0f, 3, 8, 3, 7, 2, {{0.04535147, 0.04535147f}, {0.09070295, 0.108843535f}}},
    {0.7f, 0.65, 0.35, 4, 0.999f, 2, 10, 4, 14, 4,
     {{0.04988662, 0.04988662f}, {0.09523809, 0.09297052f}, {0.13605442, 0.14512472f}, {0.31746031, 0.34013605f}}},
    {1.5f, 0.3, 0.7, 3, 0.998f, 6, 13, 8, 12, 0, {}},
    {0.65f, 0.75, 0.25, 7, 1.0f, 8, 18, 3, 9, 1, {{0.11111111, 0.11564626f}}},
    {1.7f, 0.25, 0.75, 9, 1.001f, 12, 20, 3, 6, 0, {}},
};

}  // namespace

// Replaces the envelope with its values sampled at each harmonic of pitch below 22050 Hz, x being
// frequency / 22050: at 220 Hz there are 100 harmonics, from x = 0.00998 to 0.998. A pitch that is
// not positive leaves the envelope as it is, and a pitch above 22050 gives no harmonics.
void ResampleAtHarmonics(CEnvelope& envelope, float pitch) {
  if (!(pitch > 0.0f)) return;
  CEnvelope resampled;
  resampled.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  const int harmonics = static_cast<int>(std::floor(22050.0 / pitch));
  for (int j = 0; j < harmonics; ++j) {
    const double x = pitch * (j + 1) / 22050.0;
    resampled.SetValue(x, envelope.GetValue(x));
  }
  const int32_t n = resampled.GetPointCount();
  // With more than two points, the first and last are set 5 below their inner neighbours, so the
  // envelope falls off at both ends.
  if (n > 2) {
    resampled.SetValueAt(0, resampled.PointAt(1).value - 5.0f);
    resampled.SetValueAt(n - 1, resampled.PointAt(n - 2).value - 5.0f);
  }
  // Copying back replaces every earlier point of the envelope.
  resampled.CopyTo(envelope);
}

CVoiceEffectProcessor::CVoiceEffectProcessor(VoiceEffectParameters* parameters, const EffectTemplateFolders& folders)
    // The impulse-response file is looked up in the template folder (a relative name within it).
    : NPW::SpectralFrameProcessor(parameters, 0, 1, folders.folder.c_str()),
      transformer(parameters, static_cast<int32_t>(Setting(parameters, VoiceEffectParameters::kWindowSize) * 0.5f)) {
  const int32_t h = FrameSize();
  const int32_t n = FftSize();
  scratch.assign(30, 0.0f);
  for (auto& work : largeWork) work = tkz::platform::MakeAlignedArray<float>(kLargeWork);
  pulseWindow.assign(kPulseLength, 0.0f);
  // The pulse window is a four-term Blackman-Harris window of kPulseLength points.
  NPW::MakeBlackmanHarris4Window(kPulseLength, pulseWindow.data());
  pulseOutput.assign(kPulseLength, 0.0f);
  // A 2048-point spectrum takes 2050 values in place.
  pulseShape.assign(kPulseLength + 1, 0.0f);
  pulseWork.assign(kPulseLength + 1, 0.0f);
  pulseSpectrum.assign(2 * kSpectrumBins, 0.0f);
  for (auto& work : pulseWork2048) work.assign(2048, 0.0f);
  harmonicWorkA.assign(kMaxHarmonics, 0.0);
  harmonicWorkB.assign(kMaxHarmonics, 0.0);
  binFlags.assign(kSpectrumBins, 0);
  spectrumHistory.assign(2 * kSpectrumBins, 0.0f);
  bandHistory.assign(static_cast<size_t>(bandCount), std::vector<BandSlot>(static_cast<size_t>(historyLength)));
  peakHistory.resize(static_cast<size_t>(historyLength));
  for (auto& slot : peakHistory) slot.resize(kMaxHarmonics);

  // Choir template synthesis uses 60 slots of times and values and two arrays of marks.
  if (IntSetting(parameters, VoiceEffectParameters::kChoirTemplateSynthesis) != 0) {
    choirTemplateCount = 60;
    choirTemplateTimes.assign(60, 0.0);
    choirTemplateValues.assign(60, 0.0);
    choirTemplateMarksA.assign(60, 0);
    choirTemplateMarksB.assign(60, 0);
    choirTemplateSettings = {4, 4, 3, 4};
    builtGroups |= kChoirTemplateGroup;
  }
  for (CEnvelope* level : {&levelCurveA, &levelCurveB}) {
    level->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 50.0f, 0.0f, 1, 0, 0);
  }
  // choirDelayCount, choirEnabled and stereoEnabled are set before BuildSppGroup, which sizes
  // delayedSpectra from the first two and loads the choir templates when the third is set.
  choirDelayCount = 12;
  choirEnabled = IntSetting(parameters, VoiceEffectParameters::kChoirSynthesis);
  stereoEnabled = IntSetting(parameters, VoiceEffectParameters::kStereoSynthesis);
  maxHarmonics = kMaxHarmonics;
  maxPeaks = kMaxHarmonics;

  if (IntSetting(parameters, VoiceEffectParameters::kSPPSynthesis) != 0) BuildSppGroup(parameters, folders);

  // Common tail.
  jitterTable = 0;
  sampleRate = IntSetting(parameters, VoiceEffectParameters::kSamplingRate);
  frameCounter = 0;
  hopSize = h;
  // The transformer's hop size is the processor's. The morph record takes it as its envelope point count
  // each time it is filled: half the window factor (1 by default) would give a morphed frame an
  // envelope of two values.
  transformer.hopSize = h;
  // The frame period is the hop in seconds: 256 samples at 44100 Hz give about 5.8 ms; it is 0
  // when the sample rate is not positive.
  framePeriod = sampleRate > 0 ? static_cast<double>(h) / sampleRate : 0.0;
  // A synthesis block holds the spectrum it is made from first: FFT size + 2 values.
  synthBuffer.assign(static_cast<size_t>(n) + 2, 0.0f);
  // outputSamples holds FFT size / 2 samples, of which RenderEnsembleFrame writes hopSize per hop.
  outputSamples.assign(static_cast<size_t>(n / 2), 0);
  // The overlap buffer holds two hops: the one being output and the one after it.
  overlapBuffer.assign(static_cast<size_t>(2 * h), 0.0f);
  if (choirEnabled != 0) {
    choirSynthBuffer.assign(static_cast<size_t>(n) + 2, 0.0f);
    choirOutputSamples.assign(static_cast<size_t>(n / 2), 0);
    choirOverlapBuffer.assign(static_cast<size_t>(2 * h), 0.0f);
    choirSpectrumRe.assign(kSpectrumBins, 0.0f);
    choirSpectrumIm.assign(kSpectrumBins, 0.0f);
    builtGroups |= kChoirBuffersGroup;
  }
  // The residual line holds a sixtieth of a second plus two hops: 735 + 512 = 1247 samples at
  // 44100 Hz with a 256-sample hop; a negative length gives an empty line.
  const int32_t lineLength = static_cast<int32_t>(sampleRate / 60.0 + 2 * h);
  residualLine.assign(static_cast<size_t>(lineLength > 0 ? lineLength : 0), 0.0f);
  outputPosition = 0;
  // Bits 0 and 2 of the output setting are cleared; only the others reach outputFlags.
  outputFlags = static_cast<uint8_t>(IntSetting(parameters, VoiceEffectParameters::kSynthesisOutput) & ~0x5);
  for (VoicePhaseState& state : voicePhaseStates) state = VoicePhaseState{};
  // Each extra voice takes its position, 0 to 3, as its index.
  for (int i = 0; i < 4; ++i) extraVoices[static_cast<size_t>(i)].index = i;
  // The deviation depth comes from the settings; the envelope is read by the ensemble's phase
  // alignment for every aligned harmonic.
  BuildPhaseDeviation(Setting(parameters, 77));
}

// Members are vectors and owned pointers: each group that was built is freed with its member, and
// groups never built hold nothing.
CVoiceEffectProcessor::~CVoiceEffectProcessor() = default;

// parameters goes unused; every size here comes from constants, choirEnabled and choirDelayCount.
void CVoiceEffectProcessor::BuildSppGroup(VoiceEffectParameters* parameters, const EffectTemplateFolders& folders) {
  (void)parameters;
  builtGroups |= kSppGroup;
  for (CEnvelope& e : cubicWork) SetupPoints(e, tkz::kEnvelopeCubic, -20000.0f, 20000.0f);
  SetupPoints(frequencyMap, tkz::kEnvelopeLinear, -20000.0f, 20000.0f);
  for (CEnvelope& e : mapEnvelopes) SetupPoints(e, tkz::kEnvelopeLinear, -20000.0f, 20000.0f);
  for (CEnvelope& e : linearWork) SetupPoints(e, tkz::kEnvelopeLinear, -20000.0f, 20000.0f);
  SetupPoints(spectralShape, tkz::kEnvelopeLinear, -20000.0f, 20000.0f);
  SetupPoints(identityMap, tkz::kEnvelopeLinear, 0.0f, 1.0f);
  // The identity map holds y = x at four points, so it maps every value between 0.01 and 1 to
  // itself.
  for (double x : {0.01, 0.31, 0.35, 1.0}) identityMap.SetValue(x, static_cast<float>(x));
  BuildModeMapsAndChords();
  for (auto& data : cubicWorkData) data.assign(800, 0.0f);
  spectrumRe.assign(kSpectrumBins, 0.0f);
  spectrumIm.assign(kSpectrumBins, 0.0f);
  workMagnitudes.assign(kSpectrumBins, 0.0f);
  workPhases.assign(kSpectrumBins, 0.0f);
  for (auto& a : harmonicArrays) a.assign(kMaxHarmonics, 0.0f);
  harmonicIndexes.assign(kMaxHarmonics, -1);
  for (auto& h : histories) h.assign(25, 0.0f);
  // Two delayed spectra per pair: with choir, 2 × 12 pairs give 48 spectra, without it 24, each of
  // kSpectrumBins values.
  const int32_t pairs = choirEnabled != 0 ? 2 * choirDelayCount : choirDelayCount;
  delayedSpectra.resize(static_cast<size_t>(2 * pairs));
  for (auto& spectrum : delayedSpectra) spectrum.resize(kSpectrumBins);
  LoadTemplates(folders);
  sppFrame = std::make_unique<NPW::CSMSFrame>();
  // The SPP path has its own synthesis block of FFT size + 2 values and a two-hop overlap buffer.
  sppSynthBuffer.assign(static_cast<size_t>(FftSize()) + 2, 0.0f);
  sppOverlapBuffer.assign(static_cast<size_t>(2 * FrameSize()), 0.0f);
  ReserveCoreWork();
}

// Builds one mode map per pitch class 0 to 11, each mapping a mode position in [0, 1] to a target
// class in [0, 12], then copies the chord rows into chords.
void CVoiceEffectProcessor::BuildModeMapsAndChords() {
  modeMaps.clear();
  for (int p = 0; p < 12; ++p) {
    auto map = std::make_unique<CEnvelope>();
    SetupPoints(*map, tkz::kEnvelopeLinear, 0.0f, 12.0f);
    modeMaps.push_back(std::move(map));
  }
  // Class 0 has no row, so its map keeps no points.
  for (const ModeRow& row : kModeRows) {
    // The class below each listed one except 5 follows it (1, 3, 6, 8 and 10 are not scale degrees).
    const int copy = row.pitchClass == 5 ? -1 : row.pitchClass - 1;
    for (int i = 0; i < 8; ++i) {
      modeMaps[static_cast<size_t>(row.pitchClass)]->SetValue(kModePositions[i], row.values[i]);
      if (copy >= 0) modeMaps[static_cast<size_t>(copy)]->SetValue(kModePositions[i], row.values[i]);
    }
  }
  for (int t = 0; t < ChordTable::kTypes; ++t) {
    chords.noteCounts[t] = kChords[t].notes;
    // Only the used intervals are copied; later slots of chords.intervals keep whatever they held.
    for (int i = 0; i < kChords[t].notes; ++i) chords.intervals[t][i] = kChords[t].intervals[i];
  }
}

// Loads every template from the main folder except the voice collection and, in the choir loader,
// the second choir envelope, which come from the second folder; when a collection is empty, its
// region or track is null.
void CVoiceEffectProcessor::LoadTemplates(const EffectTemplateFolders& folders) {
  const std::string& main = folders.folder;
  const std::string& second = folders.secondFolder;
  growlTemplate = CachedCollection(main, T::kGrowl);
  growlRegion = RegionOf(growlTemplate, 0);
  voiceTemplate = CachedCollection(second, T::kVoice);
  voiceRegion = RegionOf(voiceTemplate, 1);
  // Choir templates load only when stereo synthesis is set.
  if (stereoEnabled != 0) LoadChoirTemplates(folders);
  SetupPoints(phaseAlignmentEnvelope, tkz::kEnvelopeCubic, -20000.0f, 20000.0f);
  phaseAlignmentLoaded = CopyCachedFrame(main, T::kPhaseAlignment, phaseAlignmentFrame);
  if (phaseAlignmentLoaded && phaseAlignmentFrame.Has(NPW::FrameBits::PeakFrequencies) &&
      phaseAlignmentFrame.Has(NPW::FrameBits::PeakPhases)) {
    for (int32_t i = 0; i < phaseAlignmentFrame.peakCount; ++i) {
      const float f = phaseAlignmentFrame.peakFrequencies[i];
      // Each positive-frequency peak adds a point at its frequency / 22050 with its phase; peaks
      // at 0 Hz are skipped.
      if (f > 0.0f) phaseAlignmentEnvelope.SetValue(f / 22050.0, phaseAlignmentFrame.peakPhases[i]);
    }
    const int32_t count = phaseAlignmentEnvelope.GetPointCount();
    // With more than two points, the end points copy their inner neighbours' phases, holding the
    // curve flat at both ends.
    if (count > 2) {
      phaseAlignmentEnvelope.SetValueAt(0, phaseAlignmentEnvelope.PointAt(1).value);
      phaseAlignmentEnvelope.SetValueAt(count - 1, phaseAlignmentEnvelope.PointAt(count - 2).value);
    }
  }
  breathinessLoaded = CopyCachedEnvelope(main, T::kBreathinessEnvelope, breathinessEnvelope);
  breathyTemplate = CachedCollection(main, T::kBreathy);
  breathyRegion = RegionOf(breathyTemplate, 0);
  whisperLoaded = CopyCachedFrame(main, T::kWhisperFrame, whisperFrame);
  hoarsenessTemplate = CachedCollection(main, T::kHoarseness);
  // The hoarseness track is the collection's first track, or null when the collection is absent or
  // has no elements.
  hoarsenessTrack = hoarsenessTemplate && hoarsenessTemplate->GetElementCount() > 0 ? hoarsenessTemplate->GetTrack(0, 0)
                                                                                    : nullptr;
}

void CVoiceEffectProcessor::LoadChoirTemplates(const EffectTemplateFolders& folders) {
  builtGroups |= kStereoGroup;
  envelopeRing.clear();
  // The ring is rebuilt with kEnvelopeRing new envelopes on each call.
  for (int i = 0; i < kEnvelopeRing; ++i) envelopeRing.push_back(std::make_unique<CEnvelope>());
  choirTemplateA = CachedCollection(folders.folder, T::kChoirA);
  choirRegionA = RegionOf(choirTemplateA, 0);
  if (CopyCachedEnvelope(folders.folder, T::kChoirEnvelopeA, choirEnvelopeA)) {
    // A choir envelope is resampled at its template pitch's harmonics only when the copy
    // succeeded.
    ResampleAtHarmonics(choirEnvelopeA, kChoirPitchA);
  }
  choirTemplateB = CachedCollection(folders.folder, T::kChoirB);
  choirRegionB = RegionOf(choirTemplateB, 0);
  if (CopyCachedEnvelope(folders.secondFolder, T::kChoirEnvelopeB, choirEnvelopeB)) {
    ResampleAtHarmonics(choirEnvelopeB, kChoirPitchB);
  }
  choirPhaseTables.assign(kChoirVoices, std::vector<double>(kMaxHarmonics, 0.0));
  // Table 0 stays all zeros; every later table gets the same phases k(k+1)π/5 wrapped into [0,
  // 2π): k = 2 gives 6π/5, about 3.77, and k = 3 gives 12π/5, wrapped to 2π/5, about 1.26.
  for (size_t t = 1; t < choirPhaseTables.size(); ++t) {
    for (int k = 0; k < kMaxHarmonics; ++k) {
      const double phase = std::fmod(k * (k + 1.0) * kPi / 5.0, kTwoPi);
      choirPhaseTables[t][static_cast<size_t>(k)] = phase;
    }
  }
  // choirVoices is replaced by kChoirVoices default voices before the rows are copied in.
  choirVoices = std::vector<ChoirVoice>(kChoirVoices);
  for (int v = 0; v < kChoirVoices; ++v) {
    const ChoirVoiceRow& row = kChoirRows[v];
    ChoirVoice& voice = choirVoices[static_cast<size_t>(v)];
    voice.gain = row.gain;
    voice.weightA = row.weightA;
    voice.weightB = row.weightB;
    voice.delay = row.delay;
    voice.pitchFactor = row.pitchFactor;
    voice.pitchFrom = row.pitchFrom;
    voice.pitchTo = row.pitchTo;
    voice.envelopeFrom = row.envelopeFrom;
    voice.envelopeTo = row.envelopeTo;
    SetupPoints(voice.formantWarp, tkz::kEnvelopeLinear, 0.0f, 1.0f);
    // Each warp ends at (1, 1); the row's own points, if any, are added between.
    voice.formantWarp.SetValue(1.0, 1.0f);
    for (int32_t p = 0; p < row.warpPoints; ++p) voice.formantWarp.SetValue(row.warp[p].first, row.warp[p].second);
  }
}

// Fills kPhaseDeviationPoints points at x = i / kPhaseDeviationPoints, in [0, 1), with random
// offsets scaled by depth: r = 0 gives -depth and r = 32767 gives +depth, and a depth of 0 makes
// every point 0.
void CVoiceEffectProcessor::BuildPhaseDeviation(float depth) {
  phaseDeviation.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, static_cast<float>(-kPi),
                       static_cast<float>(kPi), 0.0f, 1, 0, 0);
  for (int i = 0; i < kPhaseDeviationPoints; ++i) {
    const int r = Random().Next();
    phaseDeviation.SetValue(static_cast<double>(i) / kPhaseDeviationPoints, static_cast<float>((r - 16383.5) / 16383.5 * depth));
  }
}
