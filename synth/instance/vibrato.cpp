// Vibrato from recorded vibrato sections: selection and one-time decoding of a section, its shape
// curves per half cycle, playback at a rate with the body section's turnaround, and the instance's
// vibrato steps (selection under the engine mutex, the 0.35 s fade-in, the value of a frame).

#include "synth/instance/vibrato.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/engine_lock.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/region.h"
#include "synth/instance/synth_instance.h"
#include "voicedb/params_array.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

// Bound on the values held by the three shape curves.
constexpr float kCurveLimit = 20000.0f;
// The vibrato entries of the registry's parameter index.
constexpr int kVibratoKind = 9;
// Seconds over which the vibrato depth ramps up from 0 after the vibrato starts.
constexpr double kFadeIn = 0.35;

// Re-initialises a shape curve with values limited to ±kCurveLimit; each selection does this
// before rebuilding the curves.
void ResetShapeCurve(CEnvelope& curve) {
  curve.Setup(tkz::kEnvelopePoints, 1, 1, -kCurveLimit, kCurveLimit, 0.0f, 2, 0, 0);
}

float Sign(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }

// The largest frame time of a region.
double EndTime(const CSMSRegion& region) {
  // A region without frames gives 0, which makes BuildShapeCurves write nothing and Step report
  // position 0.
  double end = 0.0;
  for (int32_t i = 0; i < region.FrameCount(); ++i) {
    if (const CSMSFrame* frame = region.FrameAt(i)) end = std::max(end, frame->time);
  }
  return end;
}

}  // namespace

CSynVVibrato::CSynVVibrato() {
  ResetShapeCurve(pitchCentre_);
  ResetShapeCurve(gainCentre_);
  ResetShapeCurve(slopeCurve_);
  timeMap_.Setup(tkz::kEnvelopeSamples, 1, 1, -FLT_MAX, FLT_MAX, 0.0f, 1, 0, 0);
}

CSynVVibrato::~CSynVVibrato() = default;

// Also resets playback, so nothing counts as selected until SelectVibrato succeeds.
void CSynVVibrato::Bind(VoiceRegistry* registry, CDBSinger* singer, double timeStep, tkz::platform::HANDLE mutex) {
  registry_ = registry;
  mutex_ = mutex;
  singer_ = singer;
  timeStep_ = timeStep;
  ResetPlayback();
}

void CSynVVibrato::ResetPlayback() {
  currentType_ = -1;
  fraction_ = 0.0f;
  interval_ = 1;
  direction_ = 0;
}

void CSynVVibrato::StopPlayback() {
  fraction_ = 0.0f;
  currentType_ = -1;
  // Asking for the same section again keeps the playback state, so the restart is set up here.
  interval_ = 1;
  direction_ = 0;
}

// Returns 0 on success and 1 on failure. A repeat call with the same name, id and position, for
// the type whose marks are loaded, only makes that type current and keeps the playback state. A
// common singer that differs from the bound one is switched to and forces a full selection.
int CSynVVibrato::SelectVibrato(int32_t key1, int32_t key2, const char* name, int32_t id, float pitch, uint8_t type) {
  if (type >= kSectionTypes) return 1;
  const char* requested = name != nullptr ? name : "";
  CDBSinger* common = registry_ != nullptr ? registry_->FindCommonSingerById(key1, key2) : nullptr;
  if (common != nullptr && common != singer_) {
    singer_ = common;
  } else if (name_ == requested && id == id_ && std::fabs(pitch - selectedPosition_) <= 1e-8f &&
             parts_[type] != nullptr && loadedType_ == type) {
    currentType_ = type;
    return 0;
  }
  name_ = requested;
  id_ = id;
  currentType_ = type;
  const auto* voice = singer_ != nullptr ? dynamic_cast<const CDBVoice*>(singer_->FindChild("voice")) : nullptr;
  CDBVVibratoPhUPart* part = nullptr;
  int index = -1;
  if (voice == nullptr || voice->FindVibrato(name_.c_str(), id, pitch, type, &part, &index) != 0 || part == nullptr ||
      index < 0) {
    return 1;
  }
  const CDBVVibratoSection* section = part->SectionAt(index);
  // Playback walks half cycles between marks: a section needs at least two of them and an end.
  if (section == nullptr || section->envelope == nullptr || section->envelope->GetSampleCount() < 3) return 1;
  // Kept for the repeat-call comparison above.
  selectedPosition_ = section->position;
  // The section already playing goes on where it is.
  // (Only while the marks held are that section's: the time map and shape curves serve every type.)
  if (part == parts_[type] && index == sections_[type] && regions_[type] != nullptr && loadedType_ == type) return 0;

  // The decoded region is replaced only when the part changes.
  if (part != parts_[type]) {
    parts_[type] = part;
    regions_[type] = DecodedSection(singer_, part, index, section->regionIndex);
  }
  sections_[type] = index;

  // A new section starts in interval 1, moving forward.
  interval_ = 1;
  direction_ = 0;
  loadedType_ = type;
  // BuildShapeCurves subtracts startTime itself, so it must run before the marks are shifted into
  // region time; shifting first would subtract it twice. Mark 0 is left unshifted.
  section->envelope->CopyTo(timeMap_);
  ResetShapeCurve(pitchCentre_);
  ResetShapeCurve(gainCentre_);
  ResetShapeCurve(slopeCurve_);
  timeMap_.SortSamples();
  const int32_t n = timeMap_.GetSampleCount();
  if (regions_[type] != nullptr) BuildShapeCurves(*regions_[type], section->startTime);
  if (n > 2) {
    float* marks = timeMap_.Samples();
    for (int32_t i = 1; i < n; ++i) marks[i] -= static_cast<float>(section->startTime);
  }
  return 0;
}

const CSMSRegion* CSynVVibrato::DecodedSection(CDBSinger* singer, CDBVVibratoPhUPart* part, int32_t index,
                                               int32_t regionIndex) {
  // Cached per part and section index; failed decodes are not stored, so they are retried on the
  // next call.
  const auto key = std::make_tuple(int32_t{0}, static_cast<const CDBVVibratoPhUPart*>(part), int32_t{index});
  auto found = decoded_.find(key);
  if (found != decoded_.end()) return found->second;
  ChunkStream* stream = singer != nullptr ? singer->GetDataStream() : nullptr;
  if (stream == nullptr) return nullptr;
  // The singer's stream, and the regions its parts keep once read, are shared with every engine.
  tkz::platform::EngineLock lock(mutex_);
  const CSMSRegion* region = part->DecodedRegion(regionIndex, *stream);
  if (region != nullptr) decoded_.emplace(key, region);
  return region;
}

// Decodes every section of the given type in the unit's id-0 entry and reserves the storage the
// largest of them needs, so a later selection neither reads the stream nor grows the curves. It
// leaves singer_ unchanged.
void CSynVVibrato::Preload(int32_t key1, int32_t key2, const char* name, uint8_t type) {
  CDBSinger* common = registry_ != nullptr ? registry_->FindCommonSingerById(key1, key2) : nullptr;
  CDBSinger* singer = common != nullptr ? common : singer_;
  const auto* voice = singer != nullptr ? dynamic_cast<const CDBVoice*>(singer->FindChild("voice")) : nullptr;
  const CDBVVibratoPhU* unit = voice != nullptr ? voice->FindVibratoUnit(name != nullptr ? name : "", 0) : nullptr;
  if (unit == nullptr) return;
  int32_t longest = 0;
  for (int p = 0; p < unit->GetChildCount(); ++p) {
    auto* part = dynamic_cast<CDBVVibratoPhUPart*>(unit->GetChild(p));
    if (part == nullptr) continue;
    for (int index = 0; index < part->SectionCount(); ++index) {
      const CDBVVibratoSection* section = part->SectionAt(index);
      if (section == nullptr || section->type != type || section->envelope == nullptr) continue;
      // Read from the stream of the singer a selection would use.
      DecodedSection(singer, part, index, section->regionIndex);
      longest = std::max(longest, section->envelope->GetSampleCount());
    }
  }
  // A selection copies the section's time marks into the time map and writes a point per half cycle
  // (and both ends) into each shape curve.
  timeMap_.ReserveSamples(longest);
  for (CEnvelope* curve : {&pitchCentre_, &gainCentre_, &slopeCurve_}) curve->ReservePoints(longest + 2);
}

// For each half cycle i between marks i and i + 1 (region time = mark - v), it uses frames from
// the one at mark i up to the one before mark i + 1. The pitch and gain centres are the midpoints
// of their min and max, and the slope is the largest value. Each is written at the interval's
// middle over the region's end time. Trace: marks 1.0, 1.2, 1.4, v = 1, end 0.5 gives points at
// 0.2 and 0.6, plus 0 and 1.
void CSynVVibrato::BuildShapeCurves(const CSMSRegion& region, double v) {
  const int32_t n = timeMap_.GetSampleCount();
  const float* marks = timeMap_.Samples();
  const double end = EndTime(region);
  if (n - 1 < 2 || !(end > 0.0)) return;
  for (int32_t i = 1; i <= n - 2; ++i) {
    int32_t first = 0;
    int32_t last = 0;
    region.FindFrameAtTime(marks[i] - v, &first);
    region.FindFrameAtTime(marks[i + 1] - v, &last);
    float highest = -FLT_MAX;
    float lowest = FLT_MAX;
    // Without frames, the gain centre comes out (1000 - 1000) / 2 = 0 and the slope stays -1000.
    float lowGain = 1000.0f;
    float highGain = -1000.0f;
    float slope = -1000.0f;
    bool any = false;
    for (int32_t k = first; k < last; ++k) {
      const CSMSFrame* frame = region.FrameAt(k);
      if (frame == nullptr) continue;
      const float p = FramePitchInCents(*frame);
      if (p > -FLT_MAX) {
        highest = std::max(highest, p);
        lowest = std::min(lowest, p);
        any = true;
      }
      lowGain = std::min(lowGain, frame->epRGain);
      highGain = std::max(highGain, frame->epRGain);
      slope = std::max(slope, frame->epRSlope);
    }
    // An interval without frames has its pitch centre at 0.
    const float pitch = any ? (highest + lowest) / 2.0f : 0.0f;
    const float gain = (lowGain + highGain) / 2.0f;
    const double position = ((marks[i] + marks[i + 1]) / 2.0 - v) / end;
    const auto write = [&](double x) {
      pitchCentre_.SetValue(x, pitch);
      gainCentre_.SetValue(x, gain);
      slopeCurve_.SetValue(x, slope);
    };
    write(position);
    if (i == 1) write(0.0);
    if (i == n - 2) write(1.0);
  }
}

// The position b is rebuilt from the current interval and fraction_, then moved by one step. Type
// 0 always runs forward. Other types except 1 go back to interval 1 after the last mark: fraction_
// becomes 0 and the next call starts again at mark 1. Type 1 turns back at the last mark and
// forward again below mark 1.
bool CSynVVibrato::Step(float rate, Sample& sample) {
  const int32_t t = currentType_;
  if (t < 0 || t >= kSectionTypes || parts_[t] == nullptr || regions_[t] == nullptr) return false;
  const CSMSRegion& region = *regions_[t];
  const int32_t n = timeMap_.GetSampleCount();
  if (n < 3) return false;
  const float* m = timeMap_.Samples();
  int32_t l = std::clamp(interval_, 1, n - 2);
  // The rate floor keeps a zero or negative rate advancing; rate 1 moves timeStep_ seconds of
  // recording per call.
  const double step = std::max(0.001f, rate) * timeStep_;
  if (t == 0) direction_ = 0;
  double b = (m[l + 1] - m[l]) * static_cast<double>(fraction_) + m[l];
  b += direction_ == 0 ? step : -step;
  if (t == 1) {
    if (b > m[n - 1]) {
      direction_ = 1;
      b -= step;
      l = n - 2;
    }
    if (b < m[1]) {
      l = 1;
      direction_ = 0;
      b += step;
    }
  } else if (b < m[1]) {
    l = 1;
  }
  if (b > m[l + 1]) {
    l = l + 1;
    if (l > n - 2) l = 1;
  } else if (direction_ != 0 && b < m[l] && l > 1) {
    // Going back, the interval follows the position down, so the next step starts where this one ended.
    l = l - 1;
  }
  interval_ = l;

  int32_t index = 0;
  float w = 0.0f;
  // A return of 1 from the region lookup ends the step without a sample; otherwise the sample
  // blends the frame with the next one by w.
  if (region.FindFrameAtTime(b, &index, &w) == 1) return false;
  sample.a = region.FrameAt(index);
  sample.b = w > 0.0f ? region.FrameAt(index + 1) : nullptr;
  sample.w = sample.b != nullptr ? w : 0.0f;
  if (sample.a == nullptr) return false;

  if (b < m[1] || b > m[n - 1]) {
    fraction_ = 0.0f;
  } else {
    for (int32_t j = 1; j <= n - 2; ++j) {
      if (m[j] < b && b < m[j + 1]) {
        fraction_ = static_cast<float>((b - m[j]) / (m[j + 1] - m[j]));
        break;
      }
    }
  }
  const double end = EndTime(region);
  lastTime_ = b;
  // Same normalisation as the shape curves' positions, so the curves are read at the sample's
  // place in the section.
  lastPosition_ = end > 0.0 ? b / end : 0.0;
  return true;
}

// Pitch adds (sample pitch minus its centre) x depth to *pitchOut. Gain adds the sample's
// deviation without depth. Slope saturates toward ±30 %: a ratio 0.45 above the curve gives 1 +
// 0.3 x 0.632 ≈ 1.19. Slope depth saturates toward ±20: a difference of 30 adds about 12.6.
int CSynVVibrato::ComputeFrame(uint32_t mask, CSMSFrame& frame, float depth, float rate, float* pitchOut) {
  Sample s;
  if (!Step(rate, s)) return 1;
  const auto g = [&s](float a, float b) { return s.b != nullptr ? a * (1.0f - s.w) + b * s.w : a; };
  const double p = lastPosition_;
  if ((mask & kPitch) != 0 && pitchOut != nullptr && (frame.mask & FrameBits::kPitch) != 0) {
    const float pa = FramePitchInCents(*s.a);
    const float pb = s.b != nullptr ? FramePitchInCents(*s.b) : pa;
    if (pa > -FLT_MAX && pb > -FLT_MAX) *pitchOut += (g(pa, pb) - pitchCentre_.GetValue(p)) * depth;
  }
  if ((mask & kGain) != 0) {
    frame.epRGain += g(s.a->epRGain, s.b != nullptr ? s.b->epRGain : 0.0f) - gainCentre_.GetValue(p);
  }
  if ((mask & kSlope) == kSlope) {
    const float curve = slopeCurve_.GetValue(p);
    // A slope curve of 0 gives no reference to measure the sample's slope against.
    if (curve != 0.0f) {
      const float d = g(s.a->epRSlope, s.b != nullptr ? s.b->epRSlope : 0.0f) / curve - 1.0f;
      frame.epRSlope *= 1.0f + 0.3f * Sign(d) * (1.0f - std::exp(-std::fabs(d) / 0.45f));
    }
    const CSMSFrame* first = regions_[currentType_]->FrameAt(0);
    const float e = g(s.a->epRSlopeDepth, s.b != nullptr ? s.b->epRSlopeDepth : 0.0f) -
                    (first != nullptr ? first->epRSlopeDepth : 0.0f);
    frame.epRSlopeDepth += 20.0f * Sign(e) * (1.0f - std::exp(-std::fabs(e) / 30.0f));
  }
  return 0;
}

// The pitch-only form of ComputeFrame, with the same blend and centre.
int CSynVVibrato::ComputeValue(float depth, float rate, float* pitchOut) {
  Sample s;
  if (!Step(rate, s)) return 1;
  if (pitchOut != nullptr) {
    const float pa = FramePitchInCents(*s.a);
    const float pb = s.b != nullptr ? FramePitchInCents(*s.b) : pa;
    if (pa > -FLT_MAX && pb > -FLT_MAX) {
      const float value = s.b != nullptr ? pa * (1.0f - s.w) + pb * s.w : pa;
      *pitchOut += (value - pitchCentre_.GetValue(lastPosition_)) * depth;
    }
  }
  return 0;
}

// ---- the instance's vibrato steps ------------------------------------------------------------------

void SynthInstance::BindVibratoVoice() { vibrato_.Bind(registry_, commonSinger_, framePeriod_, mutex_); }

// Decodes and selects each registry vibrato entry's type-1 section (id 0, position 0) ahead of
// rendering. The final reset leaves no type current, while the loaded marks and decoded regions
// stay.
void SynthInstance::PreloadVibratos() {
  const CDBParamsArray* index = registry_ != nullptr ? registry_->GetParameterIndex() : nullptr;
  if (index == nullptr) return;
  char name[CDBParams::kMaxTextLength + 4];
  for (int i = 0; i < index->GetCount(); ++i) {
    const CDBParams* entry = index->GetEntry(i);
    if (entry == nullptr || entry->kind != kVibratoKind || entry->GetName(name) != 0) continue;
    // Every body section a note's pitch may select, read now rather than in the render call of its
    // vibrato's onset.
    vibrato_.Preload(entry->bank, entry->program, name, 1);
    vibrato_.SelectVibrato(entry->bank, entry->program, name, 0, 0.0f, 1);
  }
  vibrato_.ResetPlayback();
}

// The first key is truncated to an integer for both the registry lookup and the selection.
void SynthInstance::SelectVibrato(float firstKey, int32_t secondKey, int32_t id, float framePitch) {
  const CDBParamsArray* index = registry_ != nullptr ? registry_->GetParameterIndex() : nullptr;
  const int32_t key1 = static_cast<int32_t>(firstKey);
  char name[CDBParams::kMaxTextLength + 4] = {};
  // An entry the registry lacks gives an empty name, which selects nothing.
  if (index != nullptr) index->GetNameByKeys(name, key1, secondKey, kVibratoKind, id);
  vibrato_.SelectVibrato(key1, secondKey, name, 0, framePitch, 1);
}

// The selection's status is ignored; a failed step leaves the value at 0.
float SynthInstance::ComputeVibratoFrame(CSMSFrame& output, float depth, float rate) {
  float value = 0.0f;
  vibrato_.ComputeFrame(511, output, depth, rate, &value);
  return value;
}

void SynthInstance::ResetVibratoPlayback() { vibrato_.StopPlayback(); }

// Curves 3..8 give depth, rate, an unused value, two keys and an id, and vibrato plays only with a
// pitch, positive depth and rate and a non-zero id. Each frame without vibrato stops playback and
// moves the start time to that frame, so the fade measures from the last inactive frame. Trace:
// 0.1 s later the depth is 0.1 / 0.35 ≈ 0.29 of curve 3.
bool SynthInstance::ComputeVibratoValue(int32_t frame, const FrameParams& params, float* value) {
  const double time = frame == frameCounter_ ? streamTime_ : frame * framePeriod_;
  if (value != nullptr) *value = 0.0f;
  float curves[6];
  for (int c = 0; c < 6; ++c) curves[c] = ControlCurveAt(3 + c, frame);
  if (params.pitch > -FLT_MAX && curves[0] > 0.0f && curves[1] > 0.0f && static_cast<int32_t>(curves[5]) != 0) {
    SelectVibrato(curves[3], static_cast<int32_t>(curves[4]), static_cast<int32_t>(curves[5]), params.pitch);
    const float fade = time < vibratoStartTime_ + kFadeIn ? static_cast<float>((time - vibratoStartTime_) / kFadeIn) : 1.0f;
    float v = 0.0f;
    vibrato_.ComputeValue(fade * curves[0], curves[1], &v);
    if (value != nullptr) *value = v;
    return true;
  }
  vibrato_.StopPlayback();
  vibratoStartTime_ = time;
  return false;
}

}  // namespace TKZ5
