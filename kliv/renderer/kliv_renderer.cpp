#include "kliv/renderer/kliv_renderer.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "effects/effect_template_cache.h"
#include "effects/voice_effect_processor.h"
#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "kliv/parameters/time_mode.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/analysis/decimated_f0_estimator.h"
#include "npw/analysis/region_analysis.h"
#include "npw/base/envelope.h"
#include "npw/base/sound_io.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "platform/forced_unwind.h"
#include "platform/process_owned.h"

using namespace tkz::kliv;

namespace {

using Params = VoiceEffectParameters;

// The frame pool: the most frames an ended renderer leaves for the next one, and the most the pool takes
// back. A voice holds up to 512 frames waiting for the synthesis and 400 behind it (see
// RecycleConsumedFrames); a short unit far fewer, and the pool makes only the frames a unit reaches.
constexpr int kPooledFrames = 1024;
constexpr int kPooledFramesMost = 2048;
// The output frames a renderer bound ahead of its first block makes ready in its pool meanwhile: about
// what the pre-roll of a unit a few tenths of a second into its sample takes before frames come back.
constexpr int kFramesMadeAhead = 160;

// Gives every voiced source frame without modulation arrays the storage for them (not the arrays
// themselves: the frame is left as it was), so that the decomposition, which adds them as the render
// reaches each frame, reuses it.
void ReserveModulationStorage(NPW::CSMSRegion& region) {
  int32_t most = 0;
  for (int32_t i = 0; i < region.FrameCount(); ++i) most = std::max(most, region.FrameAt(i)->peakCount);
  if (most < 1) return;
  for (int32_t i = 0; i < region.FrameCount(); ++i) {
    NPW::CSMSFrame& frame = *region.FrameAt(i);
    if (frame.Has(NPW::FrameBits::EnvelopeArrays) || frame.envelopeCount != 0 ||
        frame.envelopeMagnitudes.capacity() >= most) {
      continue;
    }
    frame.AllocateEnvelope(most, NPW::FrameBits::EnvelopeArrays, 0);
    frame.Free(NPW::FrameBits::EnvelopeArrays, 1);
    frame.envelopeCount = 0;
  }
}

// The effect parameters a renderer builds its voice-effect processor on: the defaults, absolute
// positions, the SPP group on.
std::unique_ptr<VoiceEffectParameters> MakeOwnEffects() {
  auto effects = std::make_unique<VoiceEffectParameters>();
  effects->timeMode = kTimeModeAbsolute;
  effects->duration = 0.0;
  effects->SetValue(Params::kSPPSynthesis, 1.0f, Params::kWholeCurvePosition);
  return effects;
}

// A point curve of two points, (0, first) and (1, second), linear, over [minimum, maximum].
std::unique_ptr<NPW::CEnvelope> TwoPointCurve(float minimum, float maximum, float first, float second) {
  auto curve = std::make_unique<NPW::CEnvelope>();
  curve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, minimum, maximum, 0.0f, 2, 0, 0);
  curve->PointAt(0) = tkz::EnvelopePoint{0.0, first};
  curve->PointAt(1) = tkz::EnvelopePoint{1.0, second};
  return curve;
}

// An element with one track in `collection`: rate half the sample rate, the float property and the
// byte given, and a new region appended to the track (the track owns it).
NPW::CSMSRegion* AddTrackWithRegion(NPW::CSMSCollection& collection, float sampleRate, float property, uint8_t byte,
                                    NPW::CSMSGenericTrack** trackOut) {
  NPW::CSMSGeneric* element = collection.InsertGeneric(-1);
  element->mode = 1;
  NPW::CSMSGenericTrack* track = element->NewTrack();
  track->rate = sampleRate * 0.5f;
  std::memcpy(&track->analysisValue, &property, sizeof property);
  track->analysisByte = byte;
  auto* region = new NPW::CSMSRegion;
  if (track->AddRegion(region) != 0) {
    delete region;
    region = nullptr;
  }
  track->hop = 0.0;
  if (trackOut != nullptr) *trackOut = track;
  return region;
}

// The region analysis of a renderer at `sampleRate` on `parameters`, with its collection holding the
// analysis track and the track's first region (returned).
NPW::CSMSRegion* BuildRegionAnalysis(float sampleRate, SynthesisParameterSet* parameters,
                                     std::unique_ptr<NPW::CSMSCollection>& collection,
                                     std::unique_ptr<NPW::CSMSRegionAnalysis>& analysis) {
  collection = std::make_unique<NPW::CSMSCollection>();
  analysis = std::make_unique<NPW::CSMSRegionAnalysis>(static_cast<int>(sampleRate), parameters);
  analysis->ClearInput();  // fresh slots hold no frame (time -1) and no spectrum
  NPW::CSMSGeneric* element = collection->InsertGeneric(-1);
  element->mode = 1;
  NPW::CSMSGenericTrack* track = element->NewTrack();
  analysis->track = track;
  track->rate = sampleRate * 0.5f;
  float property = 2.0f;
  if (parameters != nullptr && parameters->GetValue(42, 0.0f) == 4.0f) property = parameters->GetValue(100, 0.0f);
  std::memcpy(&track->analysisValue, &property, sizeof property);
  track->hop = analysis->Period();
  const float byte = parameters != nullptr ? parameters->GetValue(102, 0.0f) : 0.0f;
  track->analysisByte = static_cast<uint8_t>(std::clamp(byte, 0.0f, 255.0f));
  analysis->StartRegion();
  if (analysis->currentRegion != nullptr && track->AddRegion(analysis->currentRegion) == 0) {
    analysis->currentRegionAppended = true;
  }
  return track->RegionAt(0);
}

// The renderer's steps on its synthesis parameter set: the analysis reads it on the normalised clock.
void PrepareParameters(SynthesisParameterSet* parameters) {
  if (parameters != nullptr) {
    parameters->timeMode = kTimeModeNormalised;
    parameters->SetSwitch134(0.0f);
  }
}

std::atomic<bool> g_sharedParts{true};

// The shared parts and the renderers that hold them. Built on first use, the parts stay while renderers
// may be made on them; a release (the library's terminate or unload) frees them once no renderer holds
// them, or lets the last renderer that does free them as it ends. Constant-initialised, so it is there
// for every renderer made or ended while the library is loaded, static destructors included.
struct SharedRendering {
  std::mutex lock;
  const tkz::kliv::KlivRendererParts* parts = nullptr;
  int holders = 0;            // renderers built on the parts and not yet ended
  bool releaseAsked = false;  // a release found holders: the last one frees the parts
};
constinit SharedRendering g_sharing;

// Under the lock: the parts freed.
void FreeSharedParts() {
  delete g_sharing.parts;
  g_sharing.parts = nullptr;
  g_sharing.releaseAsked = false;
}

// At the library's unload (a host that unloads and loads it again keeps nothing of ours), after the
// engines left in their slots and the worker have gone (they are made after this object). A forked
// child leaves them to the system with its parent's engines (api/engine_slots.cpp), and takes none of
// their locks: a thread of the parent may have held one at the fork, building the parts or storing
// frames.
struct ReleaseAtUnload {
  ReleaseAtUnload() { tkz::platform::AtUnload(unload); }
  static void Unload(void* release) {
    if (static_cast<const ReleaseAtUnload*>(release)->loader.IsThisProcess()) tkz::kliv::ReleaseSharedRendering();
  }
  const tkz::platform::ProcessMark loader{};
  tkz::platform::UnloadStep unload{&Unload, this};
} g_releaseAtUnload;

}  // namespace

KLIVRenderer::KLIVRenderer(float sampleRateHz, SynthesisParameterSet* parameters,
                           NPW::CSMSCollection** outputCollectionSlot, int decomposition,
                           const KlivRendererParts* parts) {
  // 1. buffers of the passes, at their largest sizes
  warpPositions.assign(kMaxHarmonics, 0.0f);
  filterValues.assign(kMaxHarmonics, 0.0f);
  hostMagnitudeCopy.assign(kMaxHarmonics, 0.0f);
  preRollMagnitudes.reserve(kMaxHarmonics);
  savedMagnitudes.assign(kMaxHarmonics, 0.0f);
  for (auto& buffer : work) buffer = tkz::platform::MakeAlignedArray<float>(kSpectrumFloats);
  work131072 = tkz::platform::MakeAlignedArray<float>(kLargestTransform);
  // 2. spectra and the random table (drawn from the renderer's own sequence)
  spectrum = tkz::platform::MakeAlignedArray<float>(kSpectrumFloats);
  previousLogSpectrum = tkz::platform::MakeAlignedArray<float>(kSpectrumFloats);
  previousLogSpectrum[0] = kEmptySpectrumMark;
  randomTable.resize(kRandomTableSize);
  for (float& value : randomTable) value = static_cast<float>(random.Next()) / 32767.0f;
  // 3. decomposition state
  if (decomposition != 0) {
    decompositionWidth = 10;
    correlation.assign(22 * decompositionWidth, 0.0f);
    lagWeights.assign(2 * decompositionWidth + 1, 0.0f);
    lagWeights[0] = -1.0f;
  }
  // 5. process-wide kernel table
  EnsureResampleKernelTable();
  // 6. the analysis reads its set on the normalised clock
  synthesisParameters = parameters;
  PrepareParameters(parameters);
  // 7. output collection
  if (outputCollectionSlot != nullptr && *outputCollectionSlot == nullptr) *outputCollectionSlot = new NPW::CSMSCollection;
  outputCollection = outputCollectionSlot != nullptr ? *outputCollectionSlot : nullptr;
  // 8. rates and the longest period
  voiceCount = 1;
  sampleRate = sampleRateHz;
  nyquist = sampleRateHz * 0.5f;
  const float lowest = parameters != nullptr ? parameters->GetValue(12, 0.0f) : 0.0f;
  minimumF0 = lowest > 1.0f ? lowest : 1.0f;
  longestPeriod = static_cast<int32_t>(std::floor(sampleRate / minimumF0 + 0.5f));
  analysisExtraDelay = 3;
  // 9. block settings with the renderer's own timbre map and dB filter
  settings.resize(static_cast<size_t>(voiceCount));
  for (VoiceSettings& s : settings) {
    ownCurves.push_back(TwoPointCurve(0.0f, 1.0f, 0.0f, 1.0f));
    s.timbreMap = ownCurves.back().get();
    ownCurves.push_back(TwoPointCurve(-100.0f, 100.0f, 0.0f, 0.0f));
    s.dbFilter = ownCurves.back().get();
  }
  // 10, 11. own effect parameters and the voice-effect processor built on them (or the shared ones)
  lentParts = parts;
  if (parts == nullptr) {
    ownEffects = MakeOwnEffects();
    effectProcessor = std::make_unique<CVoiceEffectProcessor>(ownEffects.get());
  }
  // 12. synthesis frame processor with its defaults
  frameProcessor = std::make_unique<NPW::SpectralFrameProcessor>(nullptr, 0, 0);
  // 13 - 15. analysis collection, region analysis and its track with the first region (or the shared
  // ones, never run here)
  if (parts == nullptr) {
    analysisRegion = BuildRegionAnalysis(sampleRate, parameters, analysisCollection, analysis);
  } else {
    analysisRegion = parts->analysisRegion;
  }
  // 16. the output collection's region: the analysed region until a sample is bound
  if (outputCollection != nullptr) {
    savedRegion = AddTrackWithRegion(*outputCollection, sampleRate, 2.0f, 12, nullptr);
    analysedRegion = savedRegion;
  }
  // 17, 18, 21. voice collection and per-voice state with its output region
  voiceCollection = std::make_unique<NPW::CSMSCollection>();
  voices.resize(static_cast<size_t>(voiceCount));
  synthesis.resize(static_cast<size_t>(voiceCount));
  for (int v = 0; v < voiceCount; ++v) {
    VoiceState& state = voices[static_cast<size_t>(v)];
    state.outputRegion = AddTrackWithRegion(*voiceCollection, sampleRate, 2.0f, 10, &state.outputTrack);
  }
  // 19. synthesis records and rings sized by the latency
  const float latency = GetLatency();
  for (int v = 0; v < voiceCount; ++v) {
    VoiceSynthesis& record = synthesis[static_cast<size_t>(v)];
    const double byLatency = static_cast<double>(latency) * sampleRate * 1.25;
    record.ringLength = static_cast<int32_t>(std::max(static_cast<double>(static_cast<int32_t>(2.0f * sampleRate)), byLatency));
    record.ring = ZeroedFloats(static_cast<size_t>(record.ringLength));
    const int32_t delay = static_cast<int32_t>(-(settings[static_cast<size_t>(v)].voiceDelay * sampleRate));
    record.writtenPosition = delay;
    record.readPosition = delay;
  }
  // 20. transform buffer and the process-wide window set
  ifftBuffer = tkz::platform::MakeAlignedArray<float>(kSpectrumFloats);
  crossfadeWeights.assign(2 * static_cast<size_t>(std::max(longestPeriod, 0)) + 2, 0.0f);
  EnsureKlivWindowSet();
  // 22. neighbour weights
  neighbourWeights.assign(kNeighbourWeights, 0.0f);
  // the shaping pass's formant curve, with its room for every harmonic
  MakeFormantCurve();
  // The frames an ended renderer left, and room for the frames consumed later to come back; the pool
  // makes a frame when it has none left.
  frameRecycling = OutputFrameReuse() ? 1 : 0;
  if (frameRecycling != 0) {
    framePool.TakeSpare();
    framePool.Reserve(kPooledFramesMost);
  }
}

namespace tkz::kliv {

void PrepareRendering() {
  EnsureResampleKernelTable();
  EnsureKlivWindowSet();
  // The shared frame processor of the cepstral smoothing a unit's configuration runs.
  NPW::SharedFrameProcessor();
  // A voice-effect processor as every renderer builds one reads its templates into the process-wide
  // cache (once, until the cache is cleared); later processors copy them from there. The shared parts
  // hold such a processor, so the one built here is needed only when they do not read the templates
  // (parts not shared, or built before the cache was cleared).
  SharedRendererParts(kSharedPartsRate);
  if (EffectTemplateCache::Instance().ReadCount() == 0) {
    const std::unique_ptr<VoiceEffectParameters> effects = MakeOwnEffects();
    CVoiceEffectProcessor processor(effects.get());
  }
}

KlivRendererParts::KlivRendererParts() = default;
KlivRendererParts::~KlivRendererParts() = default;

std::unique_ptr<KlivRendererParts> MakeRendererParts(float sampleRate) {
  auto parts = std::make_unique<KlivRendererParts>();
  parts->sampleRate = sampleRate;
  // As the block export sets up a renderer's parameter set and the renderer then prepares it.
  parts->parameters = std::make_unique<SynthesisParameterSet>();
  parts->parameters->SetDefaults();
  PrepareParameters(parts->parameters.get());
  parts->effects = MakeOwnEffects();
  parts->effectProcessor = std::make_unique<CVoiceEffectProcessor>(parts->effects.get());
  parts->analysisRegion =
      BuildRegionAnalysis(sampleRate, parts->parameters.get(), parts->analysisCollection, parts->analysis);
  return parts;
}

namespace {

// The shared parts for `sampleRate`, built by the first caller (concurrent ones wait for it) and kept
// until a release; with `lend`, held for a renderer in the same step.
const KlivRendererParts* SharedParts(float sampleRate, bool lend) {
  if (sampleRate != kSharedPartsRate || !g_sharedParts.load(std::memory_order_relaxed)) return nullptr;
  const std::lock_guard guard(g_sharing.lock);
  if (g_sharing.parts == nullptr) {
    try {
      g_sharing.parts = MakeRendererParts(kSharedPartsRate).release();
    } catch (...) {
      tkz::platform::PassForcedUnwind();
    }
  }
  if (lend && g_sharing.parts != nullptr) ++g_sharing.holders;
  return g_sharing.parts;
}

}  // namespace

const KlivRendererParts* SharedRendererParts(float sampleRate) { return SharedParts(sampleRate, false); }

const KlivRendererParts* LendSharedRendererParts(float sampleRate) { return SharedParts(sampleRate, true); }

void ReturnSharedRendererParts(const KlivRendererParts* parts) {
  // Nothing to give back for a renderer on parts of its own: no lock, so that its end never waits for
  // one (in a forked child, a thread of the parent may have held it at the fork).
  if (parts == nullptr) return;
  const std::lock_guard guard(g_sharing.lock);
  // Lent parts are freed only once every hold is back, so parts that are not the current ones were
  // never lent (a renderer on parts of its own).
  if (parts != g_sharing.parts) return;
  if (--g_sharing.holders == 0 && g_sharing.releaseAsked) FreeSharedParts();
}

void ReleaseSharedRendering() {
  {
    const std::lock_guard guard(g_sharing.lock);
    if (g_sharing.holders == 0) {
      FreeSharedParts();
    } else {
      g_sharing.releaseAsked = true;
    }
  }
  ReleaseSpareFrames();
}

void SetSharedRendererParts(bool on) { g_sharedParts.store(on, std::memory_order_relaxed); }

}  // namespace tkz::kliv

void KLIVRenderer::ReturnFrames() {
  if (frameRecycling == 0) return;
  for (VoiceState& state : voices) {
    NPW::CSMSRegion* region = state.outputRegion;
    if (region == nullptr) continue;
    for (int32_t i = 0; i < region->frameCount; ++i) {
      framePool.Give(region->frames[i]);
      region->frames[i] = nullptr;
    }
    region->frameCount = 0;
  }
  framePool.Shrink(kPooledFrames);
  framePool.StoreAsSpare();
}

bool KLIVRenderer::WorkAhead(int frames, int peaks) {
  // The rings are zeroed storage mapped on first write: the pages are written here (each with the value
  // it holds), so that the pre-roll's overlap-adds do not fault them in one by one.
  for (VoiceSynthesis& record : synthesis) {
    volatile float* ring = record.ring.data();
    constexpr size_t kStride = 1024;  // floats per 4 KiB page
    for (size_t j = 0; j < record.ring.size(); j += kStride) ring[j] = ring[j];
  }
  // Likewise the output sound's storage, made here as its first block would make it (one capacity
  // step) with the pages of the unit's length written.
  if (sound != nullptr && sound->samples == nullptr && endPosition >= 0) {
    const int64_t firstStep = NPW::CSoundIO::kCapacityStepBytes / 2 - 1;
    sound->Reserve(static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(endPosition) + 1, firstStep)));
  }
  const bool splitting = SplitSourceFramesAhead(frames);
  if (frameRecycling == 0 || analysedRegion == nullptr) return splitting;
  const int ready = framePool.Available();
  if (ready >= kFramesMadeAhead) return splitting;
  // Without a pitch to go by, room for the source frames' harmonics.
  if (peaks < 1) {
    for (int32_t i = 0; i < analysedRegion->FrameCount(); ++i) peaks = std::max(peaks, analysedRegion->FrameAt(i)->peakCount);
  }
  framePool.Fill(std::min(kFramesMadeAhead, ready + std::max(frames, 1)),
                 std::clamp(peaks, 1, tkz::kliv::kMaxHarmonics), kPooledFramesMost);
  return splitting || framePool.Available() < kFramesMadeAhead;
}

int KLIVRenderer::MostOutputHarmonics() const {
  // As the pitch step counts them: floor(z) + 1 below kMaxHarmonics, z half the rate over the output
  // frame's F0 times its transposition (never below 1.1 times the lowest F0) or over the source frame's
  // second peak; a margin for the rounding of the product.
  auto count = [](double z) {
    if (z >= static_cast<double>(kMaxHarmonics)) return kMaxHarmonics;
    return z > 0.0 ? static_cast<int>(std::floor(z)) + 1 : 1;
  };
  const double lowest = static_cast<double>(minimumF0) * 1.1;
  int most = count(static_cast<double>(nyquist) / lowest * 1.001) + 1;
  if (analysedRegion != nullptr) {
    for (int32_t i = 0; i < analysedRegion->FrameCount(); ++i) {
      const NPW::CSMSFrame* c = analysedRegion->FrameAt(i);
      if (c == nullptr || c->peakCount < 2 || !c->peakFrequencies) continue;
      most = std::max(most, count(static_cast<double>(nyquist) / static_cast<double>(c->peakFrequencies[1])));
    }
  }
  return std::min(most, kMaxHarmonics);
}

int KLIVRenderer::ExpectedOutputHarmonics(int least) const {
  int expected = least;
  if (analysedRegion != nullptr) {
    for (int32_t i = 0; i < analysedRegion->FrameCount(); ++i) {
      const NPW::CSMSFrame* c = analysedRegion->FrameAt(i);
      if (c == nullptr || !IsVoicedFrame(*c)) continue;
      const double hz = FramePitchHz(*c);
      if (hz > 0.0) expected = std::max(expected, static_cast<int>(1.25 * std::floor(nyquist / hz)) + 1);
    }
  }
  return std::clamp(expected, 1, MostOutputHarmonics());
}

void KLIVRenderer::StockForBlocks(int expected) {
  const int peaks = MostOutputHarmonics();
  frameStock.Enable(expected, peaks);
  framePool.Fill(framePool.Available(), expected, kPooledFramesMost);
  if (!synthesisFrame) {
    synthesisFrame = std::make_unique<NPW::CSMSFrame>();
    MakeRoom(*synthesisFrame, peaks);
  }
  // The synthesis keeps each frame's peaks as the next one's previous frame.
  if (frameProcessor != nullptr) {
    NPW::CSMSFrame& previous = frameProcessor->PreviousFrame();
    for (tkz::sms::FrameArray<float>* values : {&previous.peakPhases, &previous.peakMagnitudes, &previous.peakFrequencies}) {
      if (values->capacity() < peaks) values->Grow(peaks, std::min(previous.peakCount, values->capacity()));
    }
  }
  for (VoiceState& state : voices) {
    if (state.outputRegion != nullptr) state.outputRegion->ReserveSlots(2 * NPW::CSMSFrameCollection::kAppendBlock);
  }
  preRollMagnitudes.reserve(kMaxHarmonics);
}

KLIVRenderer::~KLIVRenderer() {
  ReturnFrames();
  outputPair.reset();
  // The analysis's current region is owned by its track once appended; the analysis frees it otherwise.
  analysis.reset();
  analysisCollection.reset();
  DeleteVoiceEffectProcessor();
  DeleteSpectralFrameProcessor();
  tkz::kliv::ReturnSharedRendererParts(lentParts);
}

void KLIVRenderer::DeleteSpectralFrameProcessor() { frameProcessor.reset(); }

void KLIVRenderer::DeleteVoiceEffectProcessor() { effectProcessor.reset(); }

void KLIVRenderer::ReleaseOwnVoiceCurves() {
  for (VoiceSettings& s : settings) {
    s.timbreMap = nullptr;
    s.dbFilter = nullptr;
  }
  ownCurves.clear();
  ownsVoiceCurves = 0;
}

const NPW::CSMSRegionAnalysis* KLIVRenderer::LatencyAnalysis() const {
  if (analysis != nullptr) return analysis.get();
  return lentParts != nullptr ? lentParts->analysis.get() : nullptr;
}

float KLIVRenderer::GetLatency() const {
  const double rate = sampleRate > 0.0f ? sampleRate : 1.0;
  double period = 0.0;
  double d = 0.0;
  if (const NPW::CSMSRegionAnalysis* analysis = LatencyAnalysis(); analysis != nullptr) {
    period = analysis->Period();
    const DecimatedF0Estimator* estimator = analysis->DecimatedEstimator();
    // The estimator's look-ahead is its decimated delay in input samples plus the two samples added.
    const int delaySamples = estimator != nullptr ? estimator->LookAheadSamples() : 2;
    d = delaySamples / rate + (analysis->SlotCountInUse() - 1) * period + analysisExtraDelay * period;
    d = std::max(d, period);
  }
  double h = 13.0 * longestPeriod / rate + d;
  if (decompositionWidth > 0) h += static_cast<double>(decompositionWidth) * longestPeriod / rate;
  return static_cast<float>(h);
}

float KLIVRenderer::NextRandomUnit() { return static_cast<float>(random.Next()) / 32767.0f; }

float KLIVRenderer::NextTableRandom() {
  if (randomTable.empty()) return 0.0f;
  if (randomCursor < 0 || randomCursor >= static_cast<int32_t>(randomTable.size())) randomCursor = 0;
  const float value = randomTable[static_cast<size_t>(randomCursor)];
  if (++randomCursor >= randomTableSize) randomCursor = 0;
  return value;
}

int KLIVRenderer::BindSample(int length, NPW::CSMSRegion* sampleRegion, NPW::CSoundIO** soundSlot,
                             VoiceEffectParameters* effectParameters) {
  blockLength = length;
  readyCursor = 0;
  readyIndex = 0;
  outputWritten = 0;
  consumedInput = 0;
  audioStarted = 0;
  firstAudioPosition = -1;
  phaseReference[0] = phaseReference[1] = nullptr;
  neighbourWindow = 0;
  if (!settings.empty()) settings[0].pan = 0.0f;
  // A split made ahead belongs to the region it was made on.
  DropSplitAhead();
  if (sampleRegion != nullptr) {
    analysedRegion = sampleRegion;
    if (decompositionWidth > 0 && frameRecycling != 0) ReserveModulationStorage(*sampleRegion);
  }
  effects = effectParameters;
  if (soundSlot != nullptr) {
    // The slot is empty while the new buffer is made: a failing allocation leaves no freed buffer in it.
    NPW::CSoundIO* previous = *soundSlot;
    *soundSlot = nullptr;
    delete previous;
    *soundSlot = new NPW::CSoundIO;
    (*soundSlot)->storageMode = 2;
    (*soundSlot)->sampleRate = static_cast<int32_t>(sampleRate);
    sound = *soundSlot;
  }
  const double duration = analysedRegion != nullptr && analysedRegion->FrameCount() > 0
                              ? analysedRegion->FrameAt(analysedRegion->FrameCount() - 1)->time
                              : 0.0;
  // The last frame's time comes from the database: a corrupt one (not a number, beyond the sample
  // range) gives a length within the sample positions.
  const double samples = static_cast<double>(sampleRate) * duration;
  sourceLength = samples > 0.0 ? static_cast<int32_t>(std::min(samples, static_cast<double>(INT32_MAX))) : 0;
  endPosition = sourceLength - 1;
  startPosition = 0;
  outputPair = std::make_unique<OutputPair>();
  outputPair->first.assign(static_cast<size_t>(std::max(length, 0)), 0.0f);
  outputPair->second.assign(static_cast<size_t>(std::max(length, 0)), 0.0f);
  return 0;
}

void KLIVRenderer::LimitSoundEnd(int32_t from) {
  if (effects != nullptr && effects->IsUnchanged(Params::kTimeStretch) && sound != nullptr) {
    // Both positions may lie near the top of the sample range: the sum is taken wide.
    const int64_t limit = static_cast<int64_t>(from) + sourceLength;
    sound->lastIndex = static_cast<int32_t>(std::min<int64_t>(sound->lastIndex, limit));
  }
}

int KLIVRenderer::FinishSample() {
  LimitSoundEnd(firstAudioPosition);
  outputPair.reset();
  analysedRegion = savedRegion;
  return 0;
}

void KLIVRenderer::RefreshBlockSettings(int voice) {
  if (voice < 0 || voice >= static_cast<int>(settings.size()) || effects == nullptr) return;
  VoiceSettings& s = settings[static_cast<size_t>(voice)];
  const VoiceState& state = voices[static_cast<size_t>(voice)];
  const double D = sourceLength > 0 ? state.readTime / sourceLength : 0.0;
  const double S = state.readTime / sampleRate;
  s.stretchFactor = effects->GetValue(Params::kTimeStretch, D);
  if (timeMap != nullptr) {
    // Write time per read time, from the map's slope over the next 5 ms; a flat or broken map keeps the
    // curve's factor (its reciprocal would be infinite).
    const double dm = static_cast<double>(timeMap->GetValue((S + 0.005) / 1000.0)) - timeMap->GetValue(S / 1000.0);
    const double factor = 0.005 / dm;
    if (dm > 0.0 && std::isfinite(factor)) s.stretchFactor = static_cast<float>(factor);
  }
  s.pitchRatio = effects->GetValue(Params::kJXWLeadVoicePitchTransposition, D);
  s.secondPitchRatio = s.pitchRatio;
  const float linearGain = effects->GetValue(Params::kJXWLeadVoiceGain, S / 1000.0);
  const float gainDb = linearGain > 0.0f ? 20.0f * std::log10(linearGain) : -200.0f;
  s.gain = gainDb <= -200.0f || std::isnan(gainDb) ? -200.0f : gainDb;
  NPW::CEnvelope* curve = nullptr;
  if (effects->GetParam(Params::kJXWLeadVoiceTimbreMapping, &curve) == 0) s.timbreMap = curve;
  if (effects->GetParam(Params::kDbSineShapeFilter, &curve) == 0) s.dbFilter = curve;
  s.robotizer = static_cast<int32_t>(effects->GetValue(Params::kJXWRobotizer, 0.0));
  s.alien = static_cast<int32_t>(effects->GetValue(Params::kJXWAlien, 0.0));
  s.vibratoAfterStablePitch = effects->GetValue(Params::kVibratoAfterStablePitch, D);
  s.vibratoDepth = effects->GetValue(Params::kJXWVibratoDepth, D);
  s.vibratoRate = effects->GetValue(Params::kJXWVibratoFreq, D);
  s.tremolo = effects->GetValue(Params::kJXWVibratoTremolo, D);
  if (s.robotizer != 0) s.vibratoRate = 0.0f;
}

void KLIVRenderer::DeliverBlock() {
  if (audioStarted != 0 && firstAudioPosition == -1) firstAudioPosition = outputWritten;
  if (outputPair != nullptr && blockLength > 0) {
    float* first = outputPair->first.data();
    for (int j = 0; j < blockLength; ++j) first[j] = std::clamp(first[j] * outputGain, -32767.0f, 32767.0f);
    if (sound != nullptr) sound->MixFloatSamples(first, blockLength, outputWritten);
  }
  outputWritten += blockLength;
}

float KLIVRenderer::SeamFraction() const {
  const double position = (framesOnly != 0 || forceReshape != 0) ? framesOnlyPosition : outputWritten;
  const double T = position / sampleRate;
  const NPW::CSMSRegion* region = voices.empty() ? nullptr : voices[0].outputRegion;
  const int n = region != nullptr ? region->FrameCount() : 0;
  if (n < 1) return 0.0f;
  int i = std::min(synthesis[0].frameIndex, n - 1);
  while (i >= 0 && !(region->FrameAt(i)->time < T)) --i;
  if (i < 0) return 0.0f;
  const int m = std::min(i + 1, n - 1);
  if (m <= i) return 0.0f;
  const double ti = region->FrameAt(i)->time;
  const double tm = region->FrameAt(m)->time;
  return tm > ti ? static_cast<float>((T - ti) / (tm - ti)) : 0.0f;
}

int KLIVRenderer::RenderAudioChunk(float timbre, float reg, int partials, float f0, float* magnitudes,
                                   float* fraction) {
  // 0. the frames the worker made meanwhile, and a batch asked for when the pool runs low
  frameStock.Replenish(framePool, voices.empty() ? nullptr : voices[0].outputRegion);
  // 1. the caller's inputs
  timbreLevel = timbre;
  registerLevel = reg;
  partialCount = partials;
  hostF0 = f0;
  hostMagnitudes = magnitudes;
  seamFraction = fraction;
  targetEnvelopeReady = 0;
  const int copied = magnitudes != nullptr ? std::clamp(partials, 0, kMaxHarmonics) : 0;
  if (copied > 0) std::copy_n(magnitudes, copied, hostMagnitudeCopy.begin());

  // 2. render passes until a block of audio arrives
  bool audio = false;
  for (int idle = 0;;) {
    RefreshBlockSettings(0);
    const int mode = framesOnly != 0 ? 3 : 2;
    OutputPair* pair = outputPair.get();
    audio = RenderVoices(pair, blockLength, mode);
    const int n = analysedRegion != nullptr ? analysedRegion->FrameCount() : 0;
    if (!audio) {
      int k = readyCursor;
      if (releaseByTime != 0) {
        while (k < n && static_cast<double>(consumedInput) / sampleRate > analysedRegion->FrameAt(k)->time) ++k;
        readyCursor = k;
        readyIndex = std::min(k + 10, n);
        audio = RenderVoices(pair, blockLength, mode);
      } else {
        while (k < n && !audio) {
          readyCursor = k + 1;
          readyIndex = std::min(k + 11, n);
          audio = RenderVoices(pair, blockLength, mode);
          k = readyCursor;
        }
      }
    }
    if (audio) DeliverBlock();
    consumedInput += blockLength;
    if (framesOnly != 0 && !voices.empty() && voices[0].outputRegion != nullptr &&
        voices[0].outputRegion->FrameCount() >= 2 && blockLength > 0) {
      const NPW::CSMSRegion* out = voices[0].outputRegion;
      const double t = out->FrameAt(out->FrameCount() - 2)->time;
      const double snapped = std::floor(sampleRate * t / blockLength) * blockLength;
      if (snapped - framesOnlyPosition >= blockLength) {
        framesOnlyPosition += blockLength;
        break;
      }
    }
    if (audio) break;
    if (readyCursor < n) continue;
    if (++idle > kIdleIterations - 1) break;
  }

  // The passes have nothing more: what the synthesis held back ends the unit as one last block.
  if (!audio && framesOnly == 0 && MixUnitEnd()) {
    DeliverBlock();
    audio = true;
  }

  // 3. the seam fraction
  if (fraction != nullptr) *fraction = SeamFraction();

  // 4. the result
  if (framesOnly != 0) return 0;
  return audio ? 0 : 1;
}
