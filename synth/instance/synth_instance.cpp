#include "synth/instance/synth_instance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "api/output_block.h"
#include "platform/engine_lock.h"
#include "platform/process_owned.h"
#include "platform/random.h"
#include "score/unit_note_planner.h"
#include "score/unit_selection.h"
#include "sms/frame_layout.h"
#include "base/curves/envelope.h"
#include "sms/frame_envelopes.h"
#include "sms/resonance.h"
#include "synth/output/output_block_writer.h"
#include "synth/output/output_frame_processor.h"
#include "synth/instance/voiced_renderers.h"
#include "synth/vqm/vqm_effects.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

using tkz::platform::EngineLock;

constexpr uint64_t kAllComponents = FrameBits::kAll;
// Pitch, EpR set 0 and the components that travel with them from a pair frame to the output frame.
constexpr uint64_t kPairComponents = 0x7f00680;
constexpr uint64_t kPhaseCurve = FrameBits::kFourthEnvelope;
constexpr float kLowestFramePitch = -6900.0f;
constexpr int kCurveDynamics = 2;
constexpr int kCurvePitchOffset = 9;
// Curves 3 to 8: vibrato depth, rate, a second depth, the two keys and the id of the vibrato.
constexpr int kCurveVibratoDepth = 3;
constexpr double kVibratoFadeIn = 0.35;
constexpr uint64_t kEpRSet0 = FrameBits::kResonanceList | FrameBits::kEpR | FrameBits::kEpRResidualEnvelope;

// A 7-bit setting of a voice request as a voice parameter byte.
int8_t SettingByte(int32_t value) { return static_cast<int8_t>(std::clamp(value, -128, 127)); }

}  // namespace

SoftReducedPair SoftReduceValue(float amount, SoftReducedPair pair) {
  if (amount == 0.0f) return pair;
  if (amount < 0.0f || pair.v > 500.0f) return {(1.0f - amount / 2.0f) * pair.v, 0.0f};
  if (pair.v > 200.0f) return {pair.v - (amount / 2.0f) * pair.v * (pair.v - 200.0f) / 300.0f, pair.w};
  return pair;
}

float CurveGainShape(float x) {
  const float y = 1.0f - x;
  if (y < 0.5f) return 0.85f * std::pow(1.1764705f, 2.0f * y);
  if (y == 0.5f) return 1.0f;
  return std::pow(4.0f, 2.0f * y - 1.0f);
}

float EnvelopeLevel(const CSMSFrame& frame) {
  const int32_t n = frame.envelopeCount;
  const float* re = frame.envelopeMagnitudes.data();
  const float* im = frame.envelopePhases.data();
  if (n <= 2 || re == nullptr || im == nullptr) return 0.0f;
  double sum = 0.0;
  for (int32_t i = 1; i <= n - 2; ++i) sum += double{re[i]} * re[i] + double{im[i]} * im[i];
  return static_cast<float>(std::sqrt(sum) / (n - 1));
}

SynthInstance::SynthInstance(VoiceRegistry* registry, tkz::platform::HANDLE mutex)
    : registry_(registry), mutex_(mutex), reader_(*this, mutex), noiseTable_(SharedNoiseTable()) {
  frequencyMap_.Setup(tkz::kEnvelopePoints, 1, 1, 0.0f, 1.0f, 0.0f, 1, 0, 0);
  resonanceLevels_.assign(kResonanceTrackStart, 0.0f);
  resonanceFrequencies_.assign(kResonanceTrackStart, 0.0f);
  // Committed notes are planned into units (sequenced) or by the real-time planner.
  sequencer_.SetPlanner(&UnitNotePlanner::Instance());
}

const std::vector<int16_t>& SynthInstance::SharedNoiseTable() {
  // The unvoiced renderer's noise: the generator's sequence after seed 23, mapped onto 16 bits, made once
  // per process (the language makes the first use thread-safe) and only read after, so the engines share
  // it. A sequence of its own, so making it does not restart the draws of whatever else the calling
  // thread runs (an engine's render, the host).
  static const tkz::platform::ProcessOwned<const std::vector<int16_t>> table([] {
    auto made = std::make_unique<std::vector<int16_t>>(kNoiseTableLength);
    std::vector<int16_t>& noise = *made;
    tkz::platform::RandomSequence random(23);
    for (int16_t& sample : noise) {
      const int r = random.Next();
      const int32_t t = static_cast<int32_t>(-65536.0 * (r / 32767.0 + 1.0));
      sample = static_cast<int16_t>(static_cast<uint16_t>(0x8000 - t));
    }
    return made.release();
  });
  return *table;
}

SynthInstance::~SynthInstance() {
  DestroyMultiphoneVoices();
  if (timeline_ != nullptr) timeline_->Release();
}

int SynthInstance::LoadVoice(const VoiceSetup& setup) {
  CDBSinger* common = registry_ != nullptr ? registry_->GetCommonSinger() : nullptr;
  if (common == nullptr) return -3;
  // A singer the host names whose database could not be used would sing nothing: refused, so that the
  // host's configure call fails instead of its notes going silent.
  char singerName[VoiceSetup::kTextChars + 1] = {};
  std::memcpy(singerName, setup.singerName, VoiceSetup::kTextChars);
  bool unusable = false;
  {
    // The registry's tables are shared with the other engines, which bind voices in them.
    tkz::platform::EngineLock lock(EngineMutex());
    unusable = registry_->IsSingerUnusable(singerName);
  }
  if (unusable) return -4;
  commonSinger_ = common;
  ForgetFoundVoices();
  setup_ = setup;
  setup_.singerName[VoiceSetup::kTextChars] = '\0';
  sampleRate_ = static_cast<float>(std::clamp(setup_.sampleRate, 1.0, 44100.0));
  // The hop is a power of two in 4..65536: the largest not above the requested frame count.
  const int32_t requested = std::clamp<int32_t>(setup_.framesPerBlock, 4, 65536);
  int32_t hop = 4;
  while (hop * 2 <= requested) hop *= 2;
  hop_ = static_cast<float>(hop);

  parameters_.timeMode = VoiceParameterSet::kPerDuration;
  parameters_.SetParameter(VoiceParameterSet::kSamplingRate, sampleRate_, kEnvelopeWholeCurve);
  parameters_.SetParameter(VoiceParameterSet::kWindowSize, 8.0f, kEnvelopeWholeCurve);
  parameters_.SetParameter(VoiceParameterSet::kFrameSize, hop_, kEnvelopeWholeCurve);
  parameters_.SetParameter(VoiceParameterSet::kWindowType, 10.0f, kEnvelopeWholeCurve);
  parameters_.SetParameter(VoiceParameterSet::kSynthesisOutput, 0.0f, kEnvelopeWholeCurve);
  parameters_.SetStringParameter(VoiceParameterSet::kOutputSoundFile, "");
  parameters_.SetParameter(VoiceParameterSet::kHybridize, 0.0f, kEnvelopeWholeCurve);
  parameters_.SetParameter(VoiceParameterSet::kType, 2.0f, kEnvelopeWholeCurve);
  parameters_.SetParameter(VoiceParameterSet::kPulseSynthesis, 0.0f, kEnvelopeWholeCurve);

  halfRate_ = sampleRate_ / 2.0f;
  framePeriod_ = static_cast<double>(hop_) / sampleRate_;
  fftOversampling_ = 2;

  if (timeline_ != nullptr) timeline_->Release();
  timeline_ = std::make_unique<TrackTimeline>();
  timeline_->Setup(static_cast<int>(5.0f * sampleRate_), static_cast<int>(30.200000762939453 * sampleRate_),
                   setup_.framesPerBlock);
  sequencer_.Bind(this, timeline_.get());

  periodPhase_ = 0.0f;
  voicedRun_ = 0;
  voiceLoaded_ = 1;
  BindVibratoVoice();
  PreloadVibratos();
  if (setup_.mode == 1) UseSequencedTimeline();
  if (setup_.mode == 2) UseRealtimeTimeline();
  SetUpVQM();
  DestroyMultiphoneVoices();
  return 0;
}

void SynthInstance::UseSequencedTimeline() {
  if (timeline_ == nullptr) return;
  timeline_->SwitchMode(TrackTimeline::kSequenced);
  sequencer_.ResetBendRange();
}

void SynthInstance::UseRealtimeTimeline() {
  if (timeline_ == nullptr) return;
  timeline_->SwitchMode(TrackTimeline::kRealtime);
  sequencer_.ResetBendRange();
}

void SynthInstance::ResetRunState() {
  resonanceTrackLength_ = 0;
  secondFrame_ = nullptr;
  streamTime_ = 0.0;
  frameCounter_ = 0;
  currentBank_ = -1;
  currentProgram_ = -1;
  vowelGroup_ = nullptr;
  outputGainFactor_ = 1.0f;
  unreadFade_ = 1.0f;
  previousLoudnessFlag_ = 0;
  loudnessReference_ = 0.0f;
  loudnessRatio_ = 1.0f;
  vibratoStartTime_ = 0.0;
  phonemeClassFactor_ = 0.0f;
  noiseRestart_ = 0;
  periodPhase_ = 0.0f;
  voicedRun_ = 0;
  previousFundamental_ = 0.0f;
  blendVoiceProgram_ = -1;
  curveSegmentCursor_ = 0;
  lookAhead_ = 1;
}

int SynthInstance::Start() {
  mainProcessor_ = std::make_unique<OutputFrameProcessor>(&parameters_, 44100.0f, fftOversampling_);
  secondProcessor_ = std::make_unique<OutputFrameProcessor>(&parameters_, 44100.0f, fftOversampling_);
  reader_.Prepare(mainProcessor_.get());
  binCount_ = reader_.SpectrumBins();
  // The multiphone mixer's work list (an entry per peak of a frame), sized once so that frames only
  // reuse it; the set-up's arrays, with room for a region as long as the timeline; room for the voices.
  auto& mp = multiphone_;
  if (mp.workList.size() < static_cast<size_t>(kReservedPeaks)) mp.workList.resize(kReservedPeaks);
  mp.setUpPoints = timeline_ != nullptr ? timeline_->FrameCount() : 0;
  for (std::vector<float>* values : {&mp.times, &mp.targets, &mp.overrides, &mp.curve3, &mp.curve4, &mp.newPitches}) {
    values->reserve(static_cast<size_t>(mp.setUpPoints));
  }
  mp.voices.reserve(MultiphoneState::kMostVoices);
  mp.mixes.reserve(MultiphoneState::kMostVoices);
  // The first multiphone voice of a run starts from the engine's initial value, not the last run's.
  multiphone_.reportedValue = 0.0f;
  ResetRunState();
  ForgetFoundVoices();
  if (timeline_ != nullptr) {
    timeline_->Reset();
    sequencer_.RestartPlanning();
  }
  // The note planner's selection work, made ready here rather than by the first note message.
  NoteSegments* const planRecords[] = {&sequencer_.segments[0], &sequencer_.segments[1],
                                       &sequencer_.lastNoteOnSegments, &sequencer_.leadSegments};
  PrepareUnitSelection(planRecords);
  // The engine's draws start over: the renderers' jitter (StartRenderers) and the effects' loop points.
  StartRenderers();
  for (const auto& effect : vqmEffects_) effect->Restart();
  BindVibratoVoice();
  for (CSMSFrame* frame : {&outputFrame_, &previousFrame_, &loudnessFrame_, &reader_.FirstPairFrame(),
                           &reader_.SecondPairFrame()}) {
    frame->Free(kAllComponents, 1, 0);
    frame->mask = 0;
  }
  joins_.Clear();
  ReserveJoinFrames();
  ReserveRenderFrames();
  timbreMemory_ = TimbreMemory{};
  // Every resonance of a frame with its EpR resonance and the two end points.
  transitionWarp_.Setup(tkz::kEnvelopePoints, 1, 1, 0.0f, 1.0f, 0.0f, CSMSFrame::kResonanceSlots + 3, 1, 0);
  // Room for a whole spectrum now, so the frames of the render path only reuse it.
  if (binCount_ > 0) outputFrame_.AllocateEnvelope(binCount_, FrameBits::kEnvelopeArrays, 1);
  PrepareVQMWork();
  PrepareMultiphone();
  return 0;
}

void SynthInstance::ReserveRenderFrames() {
  FrameLayout layout;
  layout.mask = FrameBits::kPeaks | FrameBits::kEnvelopeArrays | FrameBits::kSineEnvelope |
                FrameBits::kSpectralEnvelope | FrameBits::kFeatureBlock | FrameBits::kFeatureClass |
                FrameBits::kBlocks27 | FrameBits::kBlock35 | FrameBits::kResonanceList | FrameBits::kEpR;
  layout.resonances = CSMSFrame::kResonanceSlots;
  layout.epRResonances = CSMSFrame::kEpRResonanceSlots;
  layout.peaks = kReservedPeaks;
  layout.envelopePoints = std::max(binCount_, 0);
  // Memory that runs out here only means a later frame allocates after all.
  for (CSMSFrame* frame : {&outputFrame_, &previousFrame_, &loudnessFrame_, &multiphone_.workFrames[0],
                           &multiphone_.workFrames[1], &multiphone_.scratchFrame}) {
    frame->ReserveStorage(layout);
  }
  reader_.ReserveFrames(layout);
  joins_.Reserve(layout);
  // The phase curve a frame's first read would make (a read fills the curve a frame has, and makes one
  // only for a frame without), made here with room for a held unit's curve and set up as the frame
  // would set up a new one. The held unit's frame is read whole (never thinned); so are the frames the
  // reader reads into by itself, and every frame in the sequenced mode. The real-time mode's reads into
  // the pair, loudness and join frames make curves thinned by the read-detail level, which may change
  // after Start: those frames get theirs here too, left open for their first read to decide how they
  // read (thinned by the level of that moment, as the curve it would make).
  auto reservePhaseCurve = [](CSMSFrame& frame) {
    if (frame.fourthEnvelope == nullptr) frame.fourthEnvelope = FrameEnvelopes::New(-1);
    if (frame.fourthEnvelope != nullptr) {
      FrameEnvelopes::ReserveForReading(frame.fourthEnvelope, kHeldPhasePoints);
      FrameEnvelopes::SetupFourth(frame.fourthEnvelope);
    }
  };
  reservePhaseCurve(joins_.unit);
  for (CSMSFrame* frame : reader_.OwnReadFrames()) reservePhaseCurve(*frame);
  // The multiphone set-up computes unit frames into these (the sequenced mode only sings multiphone
  // voices, and reads whole curves).
  for (CSMSFrame* frame : {&multiphone_.workFrames[0], &multiphone_.workFrames[1], &multiphone_.scratchFrame}) {
    reservePhaseCurve(*frame);
  }
  for (CSMSFrame* frame : {&reader_.FirstPairFrame(), &reader_.SecondPairFrame(), &loudnessFrame_,
                           &joins_.ownVoice, &joins_.blendVoice}) {
    if (IsRealtime()) {
      frame->ReserveFourthEnvelope(kHeldPhasePoints);
    } else {
      reservePhaseCurve(*frame);
    }
  }
}

int SynthInstance::Stop() {
  reader_.Prepare(nullptr);
  mainProcessor_.reset();
  secondProcessor_.reset();
  DestroyMultiphoneVoices();
  StopRenderers();
  return 0;
}

int SynthInstance::SetTuning(float hz) {
  // NaN fails both comparisons; it is taken as the lower limit rather than stored.
  setup_.tuning = hz >= kMinTuning ? std::min(hz, kMaxTuning) : kMinTuning;
  return 0;
}

int SynthInstance::ResetCurveSegments(int32_t capacity, int32_t baseFrame) {
  if (capacity < 0) return -1;
  curveSegmentCursor_ = 0;
  setup_.baseFrame = baseFrame;
  setup_.segments.clear();
  try {
    setup_.segments.reserve(static_cast<size_t>(capacity));
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int SynthInstance::AddCurveSegment(const CurveSegmentInput& input) {
  if (input.values == nullptr || input.pitches == nullptr || input.length <= 0) return -1;
  try {
    CurveSegment segment;
    segment.a = input.a;
    segment.b = input.b;
    segment.c = input.c;
    segment.d = input.d;
    segment.values.assign(input.values, input.values + input.length);
    segment.pitches.assign(input.pitches, input.pitches + input.length);
    setup_.segments.push_back(std::move(segment));
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int SynthInstance::SetAudibleStart(int32_t frame, const float* phaseTable) {
  const int64_t audible = static_cast<int64_t>(frame) + kAudibleStartOffset;
  // Set while stopped, the start counts from the next run's frame 0, not from where the last run ended.
  const int64_t next = mainProcessor_ != nullptr ? frameCounter_ : 0;
  if (audible < 0 || audible > INT32_MAX || next >= audible) {
    startGate_ = 0;
    audibleStartFrame_ = 0;
  } else {
    startGate_ = 1;
    audibleStartFrame_ = static_cast<int32_t>(audible);
  }
  // The caller's table is copied: the render loop reads it long after this call returns.
  hasPhaseTable_ = phaseTable != nullptr;
  if (hasPhaseTable_) std::copy(phaseTable, phaseTable + kPhaseTableLength, phaseTable_.begin());
  return 0;
}

bool SynthInstance::IsBeforeAudibleStart(int32_t frame) const {
  return startGate_ != 0 && static_cast<int64_t>(frame) < static_cast<int64_t>(audibleStartFrame_) - 1;
}

int SynthInstance::SetScoreRecord(const PlayParameters& parameters, int32_t flags) {
  // Only the three read-detail records exist.
  if ((flags & 4) != 0) reader_.readDetailLevel = std::clamp(parameters.values[2], 0, 2);
  if (timeline_ != nullptr) timeline_->SetPlayParameters(parameters.values, flags);
  return 0;
}

int SynthInstance::SetController(int32_t type, int32_t value) {
  if (timeline_ == nullptr || timeline_->realtime == 0) return 0;
  if (type == 3) {
    timeline_->SetCurveDefault(16, static_cast<float>(value) / 127.0f);
    return 0;
  }
  if (type == 4) return -1;
  timeline_->SetController(type, value);
  return 0;
}

int SynthInstance::SetByteController(int32_t type, uint8_t value) {
  if (timeline_ == nullptr || timeline_->realtime == 0) return 0;
  return type == 4 ? timeline_->SetByteController(type, value) : -1;
}

int SynthInstance::MoveScorePosition(int32_t delta) {
  return timeline_ != nullptr ? timeline_->MovePhonemePosition(delta) : -1;
}

int SynthInstance::AddScoreEvents(const PhonemeEntry* entries, int32_t count, int32_t bank, int32_t program) {
  if (timeline_ == nullptr) return -1;
  timeline_->SetPhonemeList(entries, count, bank, program);
  {
    // Between storing the list and reading its frames ahead, the voice the lyric names is bound on
    // demand. Storing and preloading alone would not do: preloading takes, for a voice the registry
    // does not hold yet, the voice of the current plan record in its place, so a lyric for such a voice
    // would read nothing ahead (or another voice's units) and leave its voice unselected. Loading the
    // voice set binds each bank's programs only up to the first one the catalogue lacks: a voice listed
    // past such a gap is not held until a note or a lyric names it.
    // The registry is asked first and only a voice it does not hold is bound: every bind appends a slot
    // to its table, which a bind at every phoneme sequence would grow without end.
    EngineLock lock(mutex_);
    if (registry_ != nullptr && bank != -1 && program != -1 && registry_->FindSingerById(bank, program) == nullptr) {
      registry_->GetOrLoadSinger(bank, program);
    }
  }
  sequencer_.PrepareVoiceFrames(bank, program);
  return 0;
}

void SynthInstance::SendNameToSequencer(const char* name, float /*value*/, uint8_t flag, float /*second*/,
                                        float /*third*/) {
  // The sequencer discards named values; the name is not even looked at without the flag.
  if (flag != 0 && name != nullptr) sequencer_.SetNamedValue(name);
}

// ---- voices --------------------------------------------------------------------------------------

// The registry's singer and shaper tables grow while engines render (a lyric may name a voice not loaded
// yet, and binding it appends to both), so a lookup in them holds the engine mutex. What it finds stays
// until the registry is unloaded, and the instance remembers it.
SynthInstance::FoundVoice& SynthInstance::RememberVoice(int32_t bank, int32_t program) const {
  for (FoundVoice& voice : foundVoices_) {
    if (voice.bank == bank && voice.program == program) return voice;
  }
  FoundVoice& slot = foundVoices_[static_cast<size_t>(nextFoundVoice_)];
  nextFoundVoice_ = (nextFoundVoice_ + 1) % kFoundVoices;
  slot = FoundVoice{bank, program};
  return slot;
}

CDBSinger* SynthInstance::FindSinger(int32_t bank, int32_t program) const {
  if (registry_ == nullptr) return nullptr;
  for (const FoundVoice& voice : foundVoices_) {
    if (voice.singer != nullptr && voice.bank == bank && voice.program == program) return voice.singer;
  }
  CDBSinger* singer = nullptr;
  {
    EngineLock lock(mutex_);
    singer = registry_->FindSingerById(bank, program);
  }
  // Only a singer is remembered: a voice not bound yet may be bound by the next lookup.
  if (singer != nullptr) RememberVoice(bank, program).singer = singer;
  return singer;
}

TimbreShaper* SynthInstance::FindTimbreShaper(int32_t bank, int32_t program) const {
  if (registry_ == nullptr) return nullptr;
  for (const FoundVoice& voice : foundVoices_) {
    if (voice.shaperFound && voice.bank == bank && voice.program == program) return voice.shaper;
  }
  TimbreShaper* shaper = nullptr;
  bool own = false;
  {
    EngineLock lock(mutex_);
    shaper = registry_->FindTimbreShaper(bank, program, &own);
  }
  if (own) {
    FoundVoice& voice = RememberVoice(bank, program);
    voice.shaper = shaper;
    voice.shaperFound = true;
  }
  return shaper;
}

bool SynthInstance::HasVoiceInfo(int32_t bank, int32_t program) const {
  if (registry_ == nullptr) return false;
  VoiceRequest request;
  EngineLock lock(mutex_);
  return registry_->GetVoiceInfo(bank, program, &request);
}

void SynthInstance::CacheVowelGroup(int32_t bank, int32_t program) {
  const CDBSinger* singer = FindSinger(bank, program);
  if (singer == nullptr) return;
  const CPhoneticDictionary* dictionary = singer->GetDictionary();
  const CPhoneticUnitGroup* groups = dictionary != nullptr ? dictionary->GetGroups() : nullptr;
  vowelGroup_ = groups != nullptr ? groups->FindGroup("Vowels") : nullptr;
}

void SynthInstance::SelectVoice(int32_t bank, int32_t program) {
  if (FindSinger(bank, program) == nullptr) return;
  {
    // The voice records and a singer's own growl sets live in the shared registry: the records are
    // copied when a bind grows the table, and the sets are filled by another engine's voice loading,
    // both under the engine mutex.
    EngineLock lock(mutex_);
    FillBothVoiceParameters(bank, program, voice_, blendVoice_);
    // The voice's own growl samples when it has them, else the sets of "VQM.vdb".
    CDBSinger* singer = registry_->FindSingerById(bank, program);
    if (singer != nullptr && !singer->GetVQMSampleSets().empty()) {
      AttachVQMSampleSets(&singer->GetVQMSampleSets());
    } else {
      AttachVQMSampleSets(nullptr);
    }
  }
  currentBank_ = bank;
  currentProgram_ = program;
}

void SynthInstance::FillVoiceParameters(int32_t bank, int32_t program, CAVoiceParameter& parameters) const {
  parameters.Clear();
  VoiceRequest request;
  if (registry_ == nullptr || !registry_->GetVoiceInfo(bank, program, &request)) return;
  parameters.p1 = SettingByte(request.bre);
  parameters.p2 = SettingByte(request.bri);
  parameters.p3 = SettingByte(request.cle);
  parameters.p5 = SettingByte(request.gen);
}

void SynthInstance::FillBothVoiceParameters(int32_t bank, int32_t program, CAVoiceParameter& own,
                                            CAVoiceParameter& blend) const {
  FillVoiceParameters(bank, program, own);
  blend.Clear();
  VoiceRequest request;
  if (registry_ == nullptr || !registry_->GetVoiceInfo(bank, program, &request)) return;
  blend.p1 = SettingByte(request.secondBre);
  blend.p2 = SettingByte(request.secondBri);
  blend.p3 = SettingByte(request.secondCle);
  blend.p5 = SettingByte(request.secondGen);
  blend.p7 = SettingByte(request.secondExtra);
}

void SynthInstance::SwitchSinger(const FrameSlot& slot) {
  const NoteEvent* event = slot.event;
  if (event == nullptr || event->bank == -1 || event->program == -1) return;
  if (event->bank == currentBank_ && event->program == currentProgram_) return;
  CacheVowelGroup(event->bank, event->program);
  SelectVoice(event->bank, event->program);
}

// ---- services ------------------------------------------------------------------------------------

int32_t SynthInstance::WindowLength() const {
  return mainProcessor_ != nullptr ? mainProcessor_->WindowLength() : 0;
}

float SynthInstance::MeasureUnitPower(CDBDataPhUPart* part, CDBSinger* singer, float position) {
  return reader_.MeasureUnitPower(part, singer, position);
}

bool SynthInstance::IsRealtime() const { return timeline_ != nullptr && timeline_->realtime != 0; }

float SynthInstance::ControlCurveAt(int curve, int32_t frame) const {
  return timeline_ != nullptr ? timeline_->CurveValueAt(curve, frame) : 0.0f;
}

const FrameParams& SynthInstance::FrameParamsAt(int32_t frame) const {
  static const FrameParams kNone{};
  const FrameParams* params = timeline_ != nullptr ? timeline_->FrameParamsAt(frame) : nullptr;
  return params != nullptr ? *params : kNone;
}

int32_t SynthInstance::PlannedFrameCount() const {
  return timeline_ != nullptr ? timeline_->PlannedFrameCount() : 0;
}

// ---- unit frames ---------------------------------------------------------------------------------

int SynthInstance::FetchSlotFrames(int32_t frame, CSMSFrame& output, const FrameSlot& slot, int withSamples,
                                   uint8_t track) {
  const NoteEvent* event = slot.event;
  CSMSFrame& first = reader_.FirstPairFrame();
  if (event == nullptr) {
    first.Free(kAllComponents, 1, 0);
    first.mask = 0;
    reader_.pairFraction = 0.0f;
    return 0;
  }
  const bool positionMode = event->stationary != 0;
  constexpr uint32_t kFlags = UnitFrameReader::kPitchNeighbour | UnitFrameReader::kBlendVoice;
  if (event->rightPhoneme == -1) {
    int32_t index;
    if (IsRealtime()) {
      index = !positionMode ? static_cast<int32_t>(std::max(slot.unitPosition, -1.0f))
                            : event->overlap + frame - event->startFrame;
    } else {
      index = (positionMode ? event->overlap : -1) + frame - event->startFrame;
    }
    reader_.pairFraction = 0.0f;
    if (event->candidate.part != nullptr) {
      reader_.FetchUnitFrame(*event, index, first, 1, withSamples, frame, track, kFlags);
    } else {
      first.Free(kAllComponents, 1, 0);
      first.mask = 0;
    }
    first.CopyTo(output, kPairComponents, 1);
    return 0;
  }
  if (!positionMode) {
    const int32_t count = event->candidate.part != nullptr ? event->candidate.part->frameCount : 0;
    float u = slot.unitPosition;
    float fraction;
    int32_t g;
    int32_t step;
    if (event->reversed != 0) {
      u = std::min(u, static_cast<float>(count - 1));
      g = std::min(static_cast<int32_t>(std::ceil(u)), count - 1);
      fraction = static_cast<float>(g) - u;
      step = -1;
    } else {
      g = static_cast<int32_t>(u);
      fraction = u - static_cast<float>(g);
      step = 1;
    }
    if (!(u >= 0.0f)) fraction = 0.0f;
    reader_.FetchUnitFrame(*event, g, first, 0, withSamples, frame, track, kFlags);
    if (fraction > 1e-8f) {
      reader_.FetchUnitFrame(*event, g + step, reader_.SecondPairFrame(), 0, withSamples, frame, track, kFlags);
      reader_.BlendFramePair(&fraction, output, kPairComponents);
      const CSMSFrame& nearer = reader_.FirstPairFrame();
      if ((nearer.mask & FrameBits::kPitch) == 0) {
        output.pitch = fraction < 0.5f ? nearer.pitch : reader_.SecondPairFrame().pitch;
      }
    } else {
      first.CopyTo(output, kPairComponents, 1);
      if ((output.mask & FrameBits::kPitch) == 0) output.pitch = -FLT_MAX;
    }
    reader_.pairFraction = fraction;
    return 0;
  }
  reader_.pairFraction = 0.0f;
  reader_.FetchUnitFrame(*event, event->overlap + frame - event->startFrame, first, 0, withSamples, frame, track,
                         kFlags);
  first.CopyTo(output, kPairComponents, 1);
  if ((first.mask & FrameBits::kPitch) == 0) output.pitch = first.pitch;
  return 0;
}

int SynthInstance::ComputeUnitFrame(int32_t frame, CSMSFrame& output, const FrameSlot& slot, FrameParams& params,
                                    bool nested) {
  FetchSlotFrames(frame, output, slot, 1, 1);
  // Loudness reference: the loudest residual level met since the flag was set.
  const uint8_t flag = slot.flag;
  if (flag != 0 && previousLoudnessFlag_ == 0) loudnessReference_ = 0.0f;
  if (flag != 0 && slot.event != nullptr) {
    reader_.FetchUnitFrame(*slot.event, static_cast<int32_t>(slot.unitPosition), loudnessFrame_, 0, 1, frame, 1,
                           UnitFrameReader::kPitchNeighbour | UnitFrameReader::kBlendVoice);
    const float level = EnvelopeLevel(loudnessFrame_);
    loudnessReference_ = std::max(loudnessReference_, level);
    // A silent reference frame leaves the unit frame as it is rather than dividing by zero.
    loudnessRatio_ = level > 0.0f ? loudnessReference_ / level : 1.0f;
  }
  previousLoudnessFlag_ = flag;

  // The vibrato works on the excitation, which it must not keep: the values are put back afterwards.
  const float excitation[3] = {output.epRGain, output.epRSlopeDepth, output.epRSlope};
  float curves[6];
  for (int c = 0; c < 6; ++c) curves[c] = ControlCurveAt(kCurveVibratoDepth + c, frame);
  if (VibratoApplies(params, curves)) {
    SelectVibrato(curves[3], static_cast<int32_t>(curves[4]), static_cast<int32_t>(curves[5]), params.pitch);
    output.epRSlope = -0.001f;
    output.epRSlopeDepth = 80.0f;
    // A vibrato fades in over its first 0.35 s.
    const double since = streamTime_ - vibratoStartTime_;
    const float fade = since < kVibratoFadeIn ? static_cast<float>(since / kVibratoFadeIn) : 1.0f;
    const float vibrato = ComputeVibratoFrame(output, fade * curves[0], curves[1]);
    output.epRGain = excitation[0];
    output.epRSlopeDepth = excitation[1];
    output.epRSlope = excitation[2];
    TransposeUnitFrame(frame, output, slot, params, vibrato, 1, nested);
    return 0;
  }
  ResetVibratoPlayback();
  vibratoStartTime_ = streamTime_;
  TransposeUnitFrame(frame, output, slot, params, 0.0f, 1, nested);
  return 0;
}

bool SynthInstance::VibratoApplies(const FrameParams& params, const float* curves) const {
  const CSMSFrame& first = reader_.FirstPairFrame();
  // The frame's excitation must be there and active: EpR set 0 with its resonance in place (the value
  // stored after the three excitation values).
  const bool excited = (first.mask & kEpRSet0) != 0 && first.epRResonanceCount > 0;
  return excited && params.pitch > -FLT_MAX && curves[0] > 0.0f && curves[1] > 0.0f &&
         static_cast<int32_t>(curves[5]) != 0;
}

float SynthInstance::VoiceParameterValue(int curve, int32_t frame) const {
  float (*offset)(const CAVoiceParameter&, float) = nullptr;
  switch (curve) {
    case 13: offset = OffsetByVoiceParameter1; break;
    case 14: offset = OffsetByVoiceParameter2; break;
    case 15: offset = OffsetByVoiceParameter3; break;
    case 22: offset = OffsetByVoiceParameter5; break;
    default: return 0.0f;
  }
  const float value = ControlCurveAt(curve, frame);
  const float own = offset(voice_, value);
  if (blendVoiceProgram_ < 0) return own;
  const float blend = ControlCurveAt(UnitFrameReader::kBlendAmountCurve, frame);
  return (1.0f - blend) * own + blend * offset(blendVoice_, value);
}

bool SynthInstance::NoteStartsAhead(int32_t frame) {
  if (timeline_ == nullptr) return false;
  const int32_t ahead = static_cast<int32_t>(std::floor(0.2 / framePeriod_));
  const int64_t target = int64_t{frame} + ahead;
  if (target >= PlannedFrameCount()) return false;
  const FrameSlot* slot = timeline_->FrameSlotAt(static_cast<int>(target));
  if (slot == nullptr || slot->event == nullptr || slot->note == nullptr) return false;
  if (slot->event->leftPhoneme == -1 && slot->event->rightPhoneme == -1) return false;
  return slot->note->start == target && slot->note->multiphoneKind > 0;
}

bool SynthInstance::FindFirstNoteWithin(int32_t a, int32_t b, const NoteRecord** found) const {
  NoteRecordIterator it;
  if (timeline_ == nullptr || !timeline_->LastNote(it)) return false;
  int32_t remaining = timeline_->NoteRecordCount();
  while (remaining > 1 && it->end > b) {
    --it;
    --remaining;
  }
  if (!(it->start > a)) return false;
  while (remaining > 1) {
    NoteRecordIterator before = it;
    --before;
    if (!(before->start > a)) break;
    it = before;
    --remaining;
  }
  if (found != nullptr) *found = &*it;
  return true;
}

bool SynthInstance::LookAheadAt(int32_t frame) {
  if (!NoteStartsAhead(frame)) return false;
  if (startGate_ == 0) return true;
  const int32_t ahead = static_cast<int32_t>(std::floor(0.2 / framePeriod_));
  const int32_t g = frame + ahead;
  const NoteRecord* found = nullptr;
  if (FindFirstNoteWithin(g, audibleStartFrame_, &found)) return false;
  const FrameSlot* slot = timeline_->FrameSlotAt(g);
  const int32_t tail = static_cast<int32_t>(std::floor(0.06 / framePeriod_));
  if (slot != nullptr && slot->note != nullptr && slot->note != found &&
      int64_t{slot->note->end} + tail < audibleStartFrame_) {
    return false;
  }
  return true;
}

// ---- the render loop -----------------------------------------------------------------------------

void SynthInstance::FrameRecords(FrameSlot** slot, FrameParams** params) {
  const int32_t planned = PlannedFrameCount();
  const int32_t k = std::min(frameCounter_, planned - 1);
  *slot = timeline_->FrameSlotAt(k);
  *params = timeline_->FrameParamsAt(k);
}

void SynthInstance::TrackResonances() {
  if ((outputFrame_.mask & FrameBits::kResonanceList) == 0 || (outputFrame_.mask & FrameBits::kEpR) == 0 ||
      outputFrame_.resonanceCount <= 0) {
    return;
  }
  const int32_t n = std::min(outputFrame_.resonanceCount, CSMSFrame::kResonanceSlots);
  // Storage grows only for a frame with more resonances than any before it.
  if (static_cast<int32_t>(resonanceLevels_.size()) < n + 1) {
    resonanceLevels_.assign(static_cast<size_t>(n) + 1, 0.0f);
    resonanceFrequencies_.assign(static_cast<size_t>(n) + 1, 0.0f);
  }
  resonanceTrackLength_ = n + 1;
  const auto change = [](const CResonance* now, const CResonance* before) {
    return now != nullptr && before != nullptr ? static_cast<float>(now->amplitude - before->amplitude) : 0.0f;
  };
  const CResonance* epr = outputFrame_.epRResonanceCount > 0 ? outputFrame_.epRResonances[0] : nullptr;
  const CResonance* eprBefore = previousFrame_.epRResonanceCount > 0 ? previousFrame_.epRResonances[0] : nullptr;
  resonanceLevels_[0] = change(epr, eprBefore);
  resonanceFrequencies_[0] = epr != nullptr ? static_cast<float>(epr->frequency) : 0.0f;
  for (int32_t i = 1; i <= n; ++i) {
    const CResonance* r = outputFrame_.resonances[i - 1];
    resonanceLevels_[static_cast<size_t>(i)] =
        change(r, i - 1 < previousFrame_.resonanceCount ? previousFrame_.resonances[i - 1] : nullptr);
    resonanceFrequencies_[static_cast<size_t>(i)] = r != nullptr ? static_cast<float>(r->frequency) : 0.0f;
  }
}

void SynthInstance::AdvancePeriodPhase(bool voiced) {
  period_ = 0.0f;
  float f = 0.0f;
  if (voiced) {
    f = FramePitchInHz(outputFrame_);
    if (voicedRun_ > 0) {
      period_ = 2.0f / (f + previousFundamental_);
      periodPhase_ += static_cast<float>(framePeriod_) / period_;
      ++voicedRun_;
      periodPhase_ -= std::floor(periodPhase_);
    } else {
      period_ = 1.0f / f;
      voicedRun_ = 1;
      periodPhase_ = 0.0f;
    }
  } else {
    voicedRun_ = 0;
    periodPhase_ = 0.0f;
  }
  previousFundamental_ = f;
}

float SynthInstance::OutputDynamics(float curve2, float dynamicsOffset) const {
  float x = 0.0f;
  if (curve2 > 1.0f / 128.0f) {
    x = dynamicsOffset - 0.5f;
    x = x > 0.0f ? 0.5f * x : (0.6f * curve2 - 0.73f * curve2 * curve2 + 0.75f) * 2.0f * curve2 * x;
  }
  return std::clamp(curve2 + x, 0.0f, 1.0f);
}

void SynthInstance::FillFrameInfo(FrameInfo* info, const FrameSlot& slot, const FrameParams& params, float curve2,
                                  float phase, bool withNoteFrames) {
  const NoteEvent* event = slot.event;
  const bool voice = event != nullptr && event->bank >= 0 && event->program >= 0;
  info->notePitch = voice ? params.noteTargetPitch : -FLT_MAX;
  info->rawPitch = voice ? params.unclampedPitch : -FLT_MAX;
  if (withNoteFrames) info->hostValue = voice ? params.curveSegmentValue : -FLT_MAX;
  info->targetPitch = voice ? params.tunedTargetPitch : -FLT_MAX;
  info->transposedPitch = voice ? params.transposedPitch : -FLT_MAX;
  info->outputDynamics = voice ? params.outputDynamics : curve2;
  info->periodPhase = voice ? phase : -1.0f;
  if (!withNoteFrames) return;

  info->tailLength = 0;
  info->firstPhonemeFlag = 0;
  info->secondPhonemeFlag = 0;
  info->firstPhoneme = nullptr;
  info->secondPhoneme = nullptr;
  if (event == nullptr) {
    info->framesSinceNoteStart = 0;
    info->framesToNoteEnd = 0;
    info->noteLength = 0;
    return;
  }
  info->framesSinceNoteStart = frameCounter_ - event->startFrame;
  info->framesToNoteEnd = event->endFrame - frameCounter_;
  if (event->leftPhoneme == -1 && event->rightPhoneme == -1) {
    info->noteLength = event->endFrame - event->startFrame;
    return;
  }
  const CDBSinger* singer = FindSinger(event->bank, event->program);
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  const auto name = [&](int32_t phoneme) -> const char* {
    return dictionary != nullptr && phoneme >= 0 ? dictionary->GetPhoneme(static_cast<uint8_t>(phoneme & 0xff)) : nullptr;
  };
  info->firstPhoneme = name(event->leftPhoneme);
  if (event->rightPhoneme == -1) {
    info->noteLength = event->stretchLength;
    return;
  }
  info->secondPhoneme = name(event->rightPhoneme);
  info->noteLength = event->splitPoint;
  info->tailLength = event->endFrame - event->splitPoint - event->startFrame;
  info->firstPhonemeFlag = event->firstHalfFlag != 0 && event->secondHalfFlag == 0;
  info->secondPhonemeFlag = event->firstHalfFlag == 0 && event->secondHalfFlag != 0;
}

int SynthInstance::RenderBlock(const MidiEventList& events, OutputBlock* block, FrameInfo* info) {
  if (block == nullptr) return -1;
  block->channelCount = 1;
  if (mainProcessor_ == nullptr || timeline_ == nullptr) {
    // Never started: a silent frame of 256 samples.
    ClearOutputBlock(*block);
    return 0;
  }
  block->byteCount = 0;
  while (block->byteCount == 0) {
    outputFrame_.Free(kAllComponents, 1, 0);
    outputFrame_.mask = 0;
    // The engine's own score; the planners take the engine mutex for the shared voices they plan with.
    sequencer_.DecodeControlEvents(frameCounter_, events);
    const bool planned = PlannedFrameCount() > 0;
    FrameSlot* slot = nullptr;
    FrameParams* params = nullptr;
    FrameRecords(&slot, &params);
    if (slot == nullptr || params == nullptr) {
      // A timeline without frame storage: a silent frame, and time goes on.
      WriteOutputBlock(*block, mainProcessor_->Output(), nullptr, mainProcessor_->Hop(), {}, false, true, 0.0f);
      streamTime_ += framePeriod_;
      ++frameCounter_;
      break;
    }
    params->unclampedPitch = params->pitch;
    if (params->pitch <= kLowestFramePitch) params->pitch = kLowestFramePitch;

    if (startGate_ != 0 && int64_t{frameCounter_} + 2 >= audibleStartFrame_) startGate_ = 0;
    lookAhead_ = LookAheadAt(frameCounter_) ? 1 : 0;
    // The multiphone samples of the next frames' voice set-ups are loaded now, one a frame.
    LoadMultiphoneSamplesAhead(frameCounter_);

    bool voiced = false;
    bool unitRead = true;
    // Without a planned frame there is nothing to sing: the frame stays empty and silent.
    if (planned) {
      SwitchSinger(*slot);
      PrepareTransitions(*slot);
      const uint64_t unread = reader_.UnreadFrames();
      ComputeUnitFrame(frameCounter_, outputFrame_, *slot, *params, false);
      unitRead = reader_.UnreadFrames() == unread;
      outputFrame_.time = streamTime_;
      JoinStationaryUnit(frameCounter_, outputFrame_, *slot);
      const CEnvelope* phases = reader_.FirstPairFrame().fourthEnvelope;
      voiced = (outputFrame_.mask & FrameBits::kPitch) != 0 && outputFrame_.pitch > -FLT_MAX &&
               (reader_.FirstPairFrame().mask & kPhaseCurve) != 0 && phases != nullptr &&
               phases->GetPointCount() > 2;
    }
    joinGain_ = 1.0f;
    if (planned) {
      ShapeUnitTransition(*slot);
      SmoothResonanceJoin(frameCounter_, outputFrame_, *slot);
      SmoothExcitationJoin(frameCounter_, outputFrame_, *slot);
    }
    previousFrame_.Free(kAllComponents, 1, 0);
    outputFrame_.CopyTo(previousFrame_, kAllComponents, 1);

    const float curve2 = ControlCurveAt(kCurveDynamics, frameCounter_);
    // Timbre: the shaper of the note's voice sees the frame's dynamics and no output pitch.
    if (planned) ApplyTimbreToFrame(frameCounter_, outputFrame_, *slot, *params, voiced ? 1 : 0, 1);
    TrackResonances();

    AdvancePeriodPhase(voiced);
    if (hasPhaseTable_ && voiced && int64_t{audibleStartFrame_} - 35 < frameCounter_ &&
        frameCounter_ <= int64_t{audibleStartFrame_} - 1) {
      const float v = phaseTable_[static_cast<size_t>(frameCounter_ - audibleStartFrame_ + 34)];
      if (v >= 0.0f && v <= 1.0f) periodPhase_ = v;
    }
    // The random draws restart at the first frame: the engine's own jitter sequence is reseeded with
    // 23 when the voiced renderer sees the flag cleared (the thread's generator is left alone).
    if (frameCounter_ == 0) noiseRestart_ = 0;

    phonemeClassFactor_ = voiced && planned ? reader_.PhonemeClassFactor(*slot, frameCounter_) : 0.0f;
    const bool rendered = planned && RenderFrame(frameCounter_, *slot, *params, voiced);
    unreadFade_ = unitRead ? std::min(1.0f, unreadFade_ + kUnreadFadeStep)
                           : std::max(0.0f, unreadFade_ - kUnreadFadeStep);
    if (rendered) {
      const float k = (params->dynamics - 0.5f) * 0.98f + 0.5f;
      outputGainFactor_ = k;
      const float gain = std::log10(9.0f * curve2 + 1.0f) * joinGain_ * k * unreadFade_;
      if (startGate_ == 0) mainProcessor_->SynthesizeFrame(outputFrame_, gain);
      if (!voiced || startGate_ != 0) {
        secondProcessor_->Clear();
      } else if (secondFrame_ != nullptr) {
        secondProcessor_->SynthesizeFrame(*secondFrame_, gain);
      }
      if (startGate_ != 0) {
        ClearOutputBlock(*block);
      } else {
        WriteOutputBlock(*block, mainProcessor_->Output(), secondProcessor_->Output(), mainProcessor_->Hop(),
                         MultiphoneMixes(), voiced, false, gain);
        TakeBackMultiphoneMixes();
      }
    } else {
      WriteOutputBlock(*block, mainProcessor_->Output(), nullptr, mainProcessor_->Hop(), MultiphoneMixes(), voiced,
                       true, 0.0f);
      TakeBackMultiphoneMixes();
    }

    params->outputDynamics = OutputDynamics(curve2, params->dynamics);
    if (info != nullptr) FillFrameInfo(info, *slot, *params, curve2, voiced ? periodPhase_ : -1.0f, true);

    // Output pitch: the frame pitch with the pitch offset, unless a host curve segment overrides it.
    float pitch = params->pitch + ControlCurveAt(kCurvePitchOffset, frameCounter_);
    const CurveSegmentLookup segments{setup_.segments, setup_.baseFrame};
    const int64_t segment = segments.Select(frameCounter_, static_cast<int64_t>(curveSegmentCursor_), *slot, frameCounter_);
    const float overridePitch = segments.PitchAt(segment, frameCounter_);
    if (overridePitch != -FLT_MAX) pitch = overridePitch;
    params->tracePitch = pitch;
    TraceFrame(frameCounter_);

    params->pitch = -FLT_MAX;
    streamTime_ += framePeriod_;
    ++frameCounter_;
  }
  return 0;
}

int SynthInstance::StepWithoutAudio(const MidiEventList& events, FrameInfo* info) {
  if (mainProcessor_ == nullptr || timeline_ == nullptr) return 0;
  sequencer_.DecodeControlEvents(frameCounter_, events);
  FrameSlot* slot = nullptr;
  FrameParams* params = nullptr;
  FrameRecords(&slot, &params);
  if (slot == nullptr || params == nullptr) {
    streamTime_ += framePeriod_;
    ++frameCounter_;
    return 0;
  }
  params->unclampedPitch = params->pitch;
  float vibrato = 0.0f;
  if (!ComputeVibratoValue(frameCounter_, *params, &vibrato)) {
    ResetVibratoPlayback();
    vibratoStartTime_ = streamTime_;
  }
  const float curve2 = ControlCurveAt(kCurveDynamics, frameCounter_);
  params->tunedTargetPitch = params->unclampedPitch + ControlCurveAt(kCurvePitchOffset, frameCounter_);
  params->transposedPitch = params->tunedTargetPitch + vibrato;
  params->outputDynamics = OutputDynamics(curve2, params->dynamics);
  if (info != nullptr) FillFrameInfo(info, *slot, *params, curve2, periodPhase_, false);
  streamTime_ += framePeriod_;
  ++frameCounter_;
  return 0;
}

}  // namespace TKZ5
