// The instance's side of the voice-quality effects: reading the sample sets when a voice is loaded,
// making the effects once, pairing them with sets when a voice is selected, and the three passes the
// renderers call per frame (morph, envelope, gain).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

#include "platform/engine_lock.h"
#include "platform/process_owned.h"
#include "sms/frame.h"
#include "synth/instance/synth_instance.h"
#include "synth/instance/voiced_renderers.h"
#include "synth/vqm/vqm_effects.h"
#include "synth/vqm/vqm_morph_voice.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice_registry.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

constexpr int kPathBuffer = 1024;
constexpr char kVQMFileName[] = "VQM.vdb";
constexpr int kBanks = 128;
constexpr int kProgramsPerBank = 16384;
// The analysis size of the effects is four hops at the render path's spectrum step.
constexpr int kSpectrumStepAtSetUp = 2;
// The oversampling factor the effects analyse their samples with.
constexpr int kVQMOversampling = 1;
// The most peaks a rendered frame holds.
constexpr int32_t kMaxEnvelopePeaks = 1024;

// The folder of a chunk path, with '/' as its last character ('\\' becomes '/'): the path's own
// trailing separator dropped, then characters from the end up to the last separator. Empty when the
// path has none.
void KeepFolder(char* path) {
  size_t n = std::strlen(path);
  if (n > 0 && (path[n - 1] == '/' || path[n - 1] == '\\')) path[--n] = '\0';
  while (n > 0) {
    const char c = path[n - 1];
    if (c == '/') break;
    if (c == '\\') {
      path[n - 1] = '/';
      break;
    }
    path[--n] = '\0';
  }
}

// A peak phase moved back by the share of the period already sung (the turn), in [0, 2 pi), in double.
float TurnPhase(float phase, double turn) {
  double x = static_cast<double>(phase) - turn;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  if (!std::isfinite(x)) return 0.0f;
  if (x < 0.0) {
    x -= std::trunc(x / kTwoPi) * kTwoPi - kTwoPi;
  } else if (x >= kTwoPi) {
    x -= std::trunc(x / kTwoPi) * kTwoPi;
  }
  // The subtraction may land on 2 pi (or, for huge values, anywhere), and a value just below 2 pi
  // rounds up to it in single precision: keep the range.
  const float wrapped = static_cast<float>(x);
  return wrapped >= 0.0f && wrapped < static_cast<float>(kTwoPi) ? wrapped : 0.0f;
}

int32_t SetKind(const CVQModification& effect) {
  return effect.SampleSet() != nullptr ? effect.SampleSet()->kind : 0;
}

}  // namespace

const std::vector<VQMSampleSet>& SynthInstance::GetVQMSampleSets() const {
  static const tkz::platform::ProcessOwned<const std::vector<VQMSampleSet>> none;
  return vqmSets_ != nullptr ? *vqmSets_ : *none;
}

void SynthInstance::SetVQMSampleSets(std::vector<VQMSampleSet> sets) {
  vqmSets_ = std::make_shared<const std::vector<VQMSampleSet>>(std::move(sets));
}

void SynthInstance::SetUpVQM() {
  static_assert(kVQMHarmonics == MorphVoice::kMaxHarmonics);
  ReadVQMDatabase();
  ReadSingerVQMSets();
  if (vqmEffects_.empty()) {
    const int32_t analysisSize = static_cast<int32_t>(hop_ * 8.0f * 0.5f * static_cast<float>(kSpectrumStepAtSetUp));
    const auto windowKind = static_cast<int32_t>(parameters_.GetScalar(VoiceParameterSet::kWindowType));
    auto create = [&](int32_t kind) {
      CVQModification* effect =
          CreateVQMEffect(kind, analysisSize, framePeriod_, halfRate_, windowKind, kVQMOversampling);
      if (effect == nullptr) throw std::runtime_error("Failed to instantiate VQM object");
      vqmEffects_.emplace_back(effect);
      return effect;
    };
    try {
      create(VQMSampleSet::kGrowl)->Deactivate();
      for (const VQMSampleSet& set : GetVQMSampleSets()) create(set.kind);
    } catch (const std::exception&) {
      // A set no effect can play leaves the engine without voice-quality effects, not half of them.
      ClearVQMEffects();
    }
  }
  if (!GetVQMSampleSets().empty()) AttachVQMSampleSets(nullptr);
}

void SynthInstance::ReadVQMDatabase() {
  if (!GetVQMSampleSets().empty() || registry_ == nullptr || registry_->GetCommonSinger() == nullptr) return;
  // The file lies beside the common singer's database: the name is built here, never read from data.
  char folder[kPathBuffer] = {};
  registry_->GetCommonSinger()->BuildPath(folder);
  KeepFolder(folder);
  const std::string path = std::string(folder) + kVQMFileName;
  if (path.size() >= static_cast<size_t>(kPathBuffer)) return;
  // Every engine that reads the file shares one reading of it.
  if (auto sets = SharedVQMSampleSets(path)) vqmSets_ = std::move(sets);
}

void SynthInstance::ReadSingerVQMSets() {
  if (registry_ == nullptr) return;
  // The singers and their sets belong to the shared registry, which other engines bind voices in and
  // read the sets of.
  tkz::platform::EngineLock lock(mutex_);
  for (int bank = 0; bank < kBanks; ++bank) {
    for (int program = 0; program < kProgramsPerBank; ++program) {
      CDBSinger* singer = registry_->FindSingerById(bank, program);
      if (singer == nullptr) break;
      if (!singer->GetVQMSampleSets().empty()) continue;
      try {
        LoadSingerVQMSampleSets(*singer);
      } catch (const std::exception&) {
        singer->GetVQMSampleSets().clear();
      }
    }
  }
}

void SynthInstance::ClearVQMEffects() { vqmEffects_.clear(); }

void SynthInstance::AttachVQMSampleSets(const std::vector<VQMSampleSetPtr>* singerSets) {
  size_t general = 0;
  const size_t own = singerSets != nullptr ? singerSets->size() : 0;
  for (size_t j = 0; j < vqmEffects_.size(); ++j) {
    CVQModification& effect = *vqmEffects_[j];
    if (singerSets == nullptr && j == 0) {
      effect.Deactivate();
    } else if (j < own) {
      effect.Attach((*singerSets)[0].get());
      effect.Activate();
    } else if (general < GetVQMSampleSets().size()) {
      effect.Attach(&GetVQMSampleSets()[general++]);
      effect.Activate();
    } else {
      effect.Deactivate();
    }
  }
}

float SynthInstance::VQMAmount(int32_t kind, VQMPass pass, int32_t frame) const {
  switch (kind) {
    case VQMSampleSet::kGrowl:
      return ControlCurveAt(kCurveGrowl, frame);
    case VQMSampleSet::kTense:
      return ControlCurveAt(pass == VQMPass::kGain ? kCurveTenseGain : kCurveTense, frame);
    case VQMSampleSet::kBreathiness:
      if (pass == VQMPass::kMorph) {
        return std::max(ControlCurveAt(kCurveBreathiness, frame), ControlCurveAt(kCurveBreathMorph, frame));
      }
      return ControlCurveAt(kCurveBreathiness, frame);
    default:
      return 0.0f;
  }
}

void SynthInstance::PrepareVQMWork() {
  if (vqmExtraFrame_ == nullptr) vqmExtraFrame_ = std::make_unique<CSMSFrame>();
  const int32_t bins = std::max(binCount_, 2);
  SizeSpectrum(*vqmExtraFrame_, bins);
  if (render_ != nullptr) render_->vqmWeights.reserve(static_cast<size_t>(bins));
  // A point for every peak a frame may hold and the two ends.
  vqmEnvelope_.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, kMaxEnvelopePeaks + 2, 0, 0);
}

void SynthInstance::ApplyVQMFrame(int32_t frame, CSMSFrame& output, const FrameSlot& /*slot*/,
                                  const FrameParams& /*params*/, bool skip) {
  if (render_ == nullptr || vqmExtraFrame_ == nullptr) return;
  const bool hasPeaks = output.peakCount > 0 && output.peakFrequencies && output.Has(FrameBits::kPeakFrequencies);
  const float f0 = hasPeaks ? output.peakFrequencies[0] : 0.0f;
  if (!(f0 > 0.0f)) return;

  float t = 0.0f;
  const bool hasPhases = hasPeaks && output.peakPhases && output.Has(FrameBits::kPeakPhases);
  if (!skip) {
    const double p = periodPhase_;
    if (hasPhases) {
      for (int32_t i = 0; i < output.peakCount; ++i) {
        output.peakPhases[i] = TurnPhase(output.peakPhases[i], 2.0 * std::numbers::pi * p * static_cast<double>(i + 1));
      }
    }
    t = static_cast<float>(p / f0);
  }

  // The extra frame takes the effects' sample spectrum over the frame's bins, from silence.
  const int32_t bins = std::max(output.envelopeCount, 0);
  CSMSFrame& extra = *vqmExtraFrame_;
  SizeSpectrum(extra, bins);
  secondFrame_ = &extra;
  std::vector<float>& weights = render_->vqmWeights;
  if (weights.size() != static_cast<size_t>(bins)) weights.resize(static_cast<size_t>(bins));
  std::fill(weights.begin(), weights.end(), 1.0f);
  if (bins == 0 || MultiphoneVoicePastLead(frame)) return;

  // The effects read a phase for every harmonic they place, also past the frame's peaks: those get 0.
  const int32_t phaseCount = hasPhases ? std::min(output.peakCount, kVQMHarmonics) : 0;
  std::copy_n(hasPhases ? output.peakPhases.data() : vqmPhases_.data(), phaseCount, vqmPhases_.data());
  std::fill(vqmPhases_.begin() + phaseCount, vqmPhases_.end(), 0.0f);
  const float* phases = vqmPhases_.data();
  // The first pass of a frame (skip) gives the multiphone mixer the spectral weights; the spectrum it
  // would mix is the one the second pass, later in the frame, replaces (it clears the extra frame
  // first), so that pass mixes the weights alone.
  float* real = skip ? nullptr : extra.envelopeMagnitudes.data();
  float* imaginary = skip ? nullptr : extra.envelopePhases.data();
  for (const std::unique_ptr<CVQModification>& effect : vqmEffects_) {
    if (!effect->IsActive()) continue;
    const float amount = VQMAmount(SetKind(*effect), VQMPass::kMorph, frame);
    if (!skip) effect->ProcessFrame(output, f0, t, voicedRun_, phases, amount);
    effect->MixSpectrum(real, imaginary, amount, f0, output, weights.data());
  }
}

void SynthInstance::ShapeVQMEnvelope(int32_t frame, CSMSFrame& output) {
  if (output.peakCount <= 0 || !output.peakFrequencies || !output.peakMagnitudes ||
      !output.Has(FrameBits::kPeakFrequencies) || !output.Has(FrameBits::kPeakMagnitudes)) {
    return;
  }
  // The peak envelope is read linearly between its points.
  vqmEnvelope_.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  const float nyquist = halfRate_;
  for (int32_t i = 0; i < output.peakCount; ++i) {
    const float f = output.peakFrequencies[i];
    if (f > 0.0f) vqmEnvelope_.SetValue(f / nyquist, output.peakMagnitudes[i]);
  }
  const int32_t n = vqmEnvelope_.GetPointCount();
  vqmEnvelope_.SetValue(1.0, vqmEnvelope_.PointAt(n >= 2 ? n - 2 : 0).value - 3.0f);
  for (const std::unique_ptr<CVQModification>& effect : vqmEffects_) {
    if (!effect->IsActive()) continue;
    effect->ShapeEnvelope(&vqmEnvelope_, output.peakFrequencies.data(), output.peakMagnitudes.data(),
                          output.peakCount, output.peakFrequencies[0], 2.0f * nyquist,
                          VQMAmount(SetKind(*effect), VQMPass::kEnvelope, frame));
  }
}

float SynthInstance::VQMGain(int32_t frame) const {
  float gain = 1.0f;
  for (const std::unique_ptr<CVQModification>& effect : vqmEffects_) {
    if (effect->IsActive()) effect->GainForAmount(VQMAmount(SetKind(*effect), VQMPass::kGain, frame), gain);
  }
  return gain;
}

}  // namespace TKZ5
