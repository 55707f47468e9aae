// The two corrections of a fetched unit frame: the pitch-neighbour blend toward the unit's recording on
// the far side of the target pitch, and the blend-voice blend toward the same unit of a second voice.
// Both read the other recording at the position that corresponds to the frame (MapUnitPosition) and
// compare loudness per region of the recordings.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "base/chunks/chunk_stream.h"
#include "score/timeline_records.h"
#include "sms/frame_layout.h"
#include "synth/units/unit_frame_reader.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

constexpr uint64_t kAllComponents = FrameBits::kAll;
constexpr uint64_t kEpRSet0 = 0xe00000;
constexpr int32_t kInterpolationRate = 44100;
constexpr uint8_t kInterpolateEpR = 3;

// The resonance-list bit decides whether a frame is blended through its EpR model or through a
// level change only.
bool HasResonances(const CSMSFrame& frame) { return (frame.mask & FrameBits::kResonanceList) != 0; }

// 10 log10(x), -200 for x below 1e-20.
float Decibels(float x) { return x < 1e-20f ? -200.0f : 10.0f * std::log10(x); }

// Summed inner lengths (inner end - inner start) of a part's regions.
float InnerLength(const CDBDataPhUPart& part) {
  float total = 0.0f;
  // Region bounds come from the file: their differences are taken wide, so no value overflows.
  for (const UnitRegionRecord& r : part.regionRecords) {
    // An inner length is markEnd minus markStart. For example, marks at 10 and 30 add 20.
    total += static_cast<float>(int64_t{r.markEnd} - r.markStart);
  }
  return total;
}

bool RegionPowersReady(const CDBDataPhUPart& part) {
  // Region levels are used only when loudness is marked done and there is one value per region
  // record.
  return part.loudnessDone != 0 && part.regionLoudness.size() == part.regionRecords.size();
}

// A region index out of range reads as 0.
float RegionPower(const CDBDataPhUPart& part, int region) {
  return region >= 0 && region < static_cast<int>(part.regionLoudness.size())
             ? part.regionLoudness[static_cast<size_t>(region)]
             : 0.0f;
}

// The child array named `name`, or null.
CChunkArray* ChildArray(CChunk* parent, const char* name) {
  // A null or non-array parent gives null, so nested lookups collapse to null at the first missing
  // level.
  auto* array = dynamic_cast<CChunkArray*>(parent);
  return array != nullptr ? dynamic_cast<CChunkArray*>(array->FindChild(name)) : nullptr;
}

}  // namespace

// MapUnitPosition maps piecewise linearly, region by region. The lead-in [firstFrame, markStart)
// maps to [s1, m1), the inner part [markStart, markEnd-1] maps to [m1, markEnd1-1], and the tail
// continues from there. The result is clamped into [s1, e1-1].
float MapUnitPosition(const CDBDataPhUPart& own, const CDBDataPhUPart& other, int32_t index, bool articulation,
                      int ownRegion, int otherRegion) {
  const float i = static_cast<float>(index);
  if (!articulation || ownRegion < 0 || otherRegion < 0 ||
      ownRegion >= static_cast<int>(own.regionRecords.size()) ||
      otherRegion >= static_cast<int>(other.regionRecords.size())) {
    const float ownLast = static_cast<float>(own.frameCount - 1);
    const float otherLast = static_cast<float>(other.frameCount - 1);
    // A recording with fewer frames is read proportionally.
    if (otherLast < ownLast && ownLast > 0.0f) return std::max(0.0f, i / ownLast * otherLast);
    return i;
  }
  const UnitRegionRecord& a = own.regionRecords[static_cast<size_t>(ownRegion)];
  const UnitRegionRecord& b = other.regionRecords[static_cast<size_t>(otherRegion)];
  const float s0 = static_cast<float>(a.firstFrame), e0 = static_cast<float>(a.endFrame);
  const float is0 = static_cast<float>(a.markStart), ie0 = static_cast<float>(a.markEnd);
  const float s1 = static_cast<float>(b.firstFrame), e1 = static_cast<float>(b.endFrame);
  const float is1 = static_cast<float>(b.markStart), ie1 = static_cast<float>(b.markEnd);
  // m1 is the other region's inner start, held at least one frame before its inner end, so a
  // one-frame inner part still maps.
  const float m1 = std::min(is1, ie1 - 1.0f);
  float p;
  if (i < is0) {
    // Stored regions may have an empty lead-in: the division is only made for a real one.
    p = is0 != s0 ? (i - s0) / (is0 - s0) * (m1 - s1) + s1 : s1;
  } else if (i <= ie0 - 1.0f) {
    p = m1;
    // For example, own marks 10 and 31 against other marks 20 and 61 (both starting at 0) map i =
    // 20 to 20 + 10 / 20 × 40 = 40.
    if (ie0 - 1.0f != is0) p += (i - is0) / (ie0 - 1.0f - is0) * (ie1 - 1.0f - m1);
  } else {
    p = ie1 - 1.0f;
    if (e0 != ie0) p += (i - (ie0 - 1.0f)) / (e0 - ie0) * (e1 - ie1);
  }
  // The negated test also catches NaN, which ends up at s1.
  if (!(p >= s1)) p = s1;
  if (p > e1 - 1.0f) p = e1 - 1.0f;
  return p;
}

// Reads the other recording (of the singer) at a fractional position into scratch A (interpolated
// toward the next frame in B when both carry resonances and a pitch; otherwise the nearer frame).
void UnitFrameReader::ReadOtherFrameAt(const CDBDataPhUPart* part, float position, const CDBSinger* singer) {
  // Both scratches are emptied first, so a read that fails or is skipped leaves them empty rather
  // than holding an earlier frame.
  scratchA_.Free(kAllComponents, 1, 0);
  scratchB_.Free(kAllComponents, 1, 0);
  // NaN and negative positions read frame 0, and the cap keeps the integer cast from overflowing.
  if (!(position >= 0.0f)) position = 0.0f;
  const int32_t k = static_cast<int32_t>(std::min(position, static_cast<float>(INT32_MAX / 2)));
  const float fraction = position - static_cast<float>(k);
  {
    // Both reads happen inside this block, the lifetime of the stream access.
    SingerStreamAccess access(streams_, singer, mutex_);
    if (access.Stream() != nullptr) {
      ReadPartFrame(part, k, *access.Stream(), scratchA_);
      if (fraction > 0.0f) ReadPartFrame(part, k + 1, *access.Stream(), scratchB_);
    }
  }
  // A missing pitch bit is marked with -FLT_MAX, so the interpolation test below and Pitched treat
  // the pitch as unset.
  if ((scratchA_.mask & FrameBits::kPitch) == 0) scratchA_.pitch = -FLT_MAX;
  if ((scratchB_.mask & FrameBits::kPitch) == 0) scratchB_.pitch = -FLT_MAX;
  // Frames are interpolated only when both neighbours carry resonances and a pitch. The result is
  // read back from scratch A by the callers.
  if (fraction > 0.0f && HasResonances(scratchA_) && HasResonances(scratchB_) && scratchA_.pitch > -FLT_MAX &&
      scratchB_.pitch > -FLT_MAX) {
    scratchC_.Free(kAllComponents, 1, 0);
    scratchA_.CopyTo(scratchC_, kAllComponents, 1);
    scratchC_.Interpolate(scratchB_, scratchA_, kAllComponents, fraction, kInterpolateEpR, kInterpolationRate, 1.0f,
                          0);
  } else if (fraction > 0.5f) {
    scratchA_.Free(kAllComponents, 1, 0);
    scratchB_.CopyTo(scratchA_, kAllComponents, 1);
  }
}

void UnitFrameReader::BlendPitchNeighbour(const NoteEvent& event, int region, int32_t index, CSMSFrame& frame,
                                          int withSamples, int32_t scoreFrame, uint8_t track, float* gain) {
  CDBDataPhUPart* own = event.candidate.part;
  CDBSinger* singer = services_.FindSinger(event.bank, event.program);
  // When tracking, a skipped blend resets the memory to 0, so the next blended frame ramps up from
  // zero.
  const auto noBlend = [&] {
    if (track != 0) neighbourMemory_.store(0.0f, std::memory_order_relaxed);
  };
  if (own == nullptr || singer == nullptr || singer->GetDataStream() == nullptr) return noBlend();
  const FrameParams& params = services_.FrameParamsAt(scoreFrame);
  const bool articulation = own->regionRecords.size() >= 2;

  // The sibling recording on the far side of the note pitch, more than 100 cents away, with the
  // closest key, dynamics and (for articulations) inner length.
  const bool above = own->keyPitch > params.noteTargetPitch;
  auto* unit = dynamic_cast<CDBDataPhU*>(own->GetParent());
  const float innerLength = InnerLength(*own);
  CDBDataPhUPart* other = nullptr;
  float bestCost = FLT_MAX;
  for (int k = 0; unit != nullptr && k < unit->GetChildCount(); ++k) {
    CDBDataPhUPart* q = unit->PartAt(k);
    if (q == nullptr || q == own || q->frameCount <= 0) continue;
    if (above ? !(q->keyPitch < own->keyPitch - 100.0f) : !(q->keyPitch > own->keyPitch + 100.0f)) continue;
    // A sibling without the frame's region cannot be mapped region by region.
    if (articulation && static_cast<int>(q->regionRecords.size()) <= region) continue;
    // For example, 200 cents apart gives 2, a dynamics gap of 0.3 adds 0.25, and a 10%
    // inner-length gap adds 0.025, for a total of 2.275.
    float cost = std::fabs(own->keyPitch - q->keyPitch) / 100.0f + std::fabs(own->dynamics - q->dynamics) / 0.3f * 0.25f;
    if (articulation && innerLength > 0.0f) cost += std::fabs(innerLength - InnerLength(*q)) / innerLength * 0.25f;
    if (cost < bestCost) {
      bestCost = cost;
      other = q;
    }
  }
  if (other == nullptr) return noBlend();
  if (articulation) {
    const UnitRegionRecord& a = own->regionRecords[static_cast<size_t>(region)];
    const UnitRegionRecord& b = other->regionRecords[static_cast<size_t>(region)];
    // The region lengths must be within a factor of 3 of each other. A NaN or infinite ratio fails
    // the test and skips the blend.
    const float ratio = static_cast<float>(int64_t{a.endFrame} - a.firstFrame) /
                        static_cast<float>(int64_t{b.endFrame} - b.firstFrame);
    if (!(ratio >= 1.0f / 3.0f && ratio <= 3.0f)) return noBlend();
  }
  // f is how far the current pitch lies from the own key toward the other key. For example, keys
  // 6000 and 6200 with pitch 6050 give 0.25.
  float f = (params.pitch - own->keyPitch) / (other->keyPitch - own->keyPitch);
  f = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);

  const bool byRegion = event.rightPhoneme != -1;
  const float position = MapUnitPosition(*own, *other, index, byRegion && articulation, region, region);
  // Region loudness of the other part is prepared before the region test below reads it.
  if (byRegion) ComputeRegionPowers(other, singer);
  ReadOtherFrameAt(other, position, singer);
  const CSMSFrame& neighbour = scratchA_;
  const bool regionPowers = byRegion && RegionPowersReady(*own) && RegionPowersReady(*other);
  float ownPower = 0.0f;
  float otherPower = 0.0f;
  // Powers come from word 3 of the feature block when present, otherwise from MeasureUnitPower.
  // They are needed only for region levels or for a frame without resonances.
  if (regionPowers || !HasResonances(frame) || !HasResonances(neighbour)) {
    ownPower = (frame.mask & FrameBits::kFeatureBlock) != 0 && frame.featureBlock != nullptr
                   ? frame.featureBlock->Word(3)
                   : MeasureUnitPower(own, singer, static_cast<float>(index));
    otherPower = (neighbour.mask & FrameBits::kFeatureBlock) != 0 && neighbour.featureBlock != nullptr
                     ? neighbour.featureBlock->Word(3)
                     : MeasureUnitPower(other, singer, position);
  }

  float weight = 0.0f;
  float reduced = f;
  float correction = 0.0f;
  if (regionPowers) {
    const float a = std::min(0.0f, Decibels(ownPower * ownPower) - RegionPower(*own, region));
    const float b = std::min(0.0f, Decibels(otherPower * otherPower) - RegionPower(*other, region));
    // a and b are how far each frame sits below its region level, capped at 0. The weight grows
    // from 0 at a 6 dB gap to 1 at 12 dB; for example, a = -2 and b = -11 give 0.5.
    weight = std::clamp((std::fabs(a - b) - 6.0f) / 6.0f, 0.0f, 1.0f);
    if (track != 0) {
      // The weight moves at most 0.3 a frame.
      const float memory = neighbourMemory_.load(std::memory_order_relaxed);
      // For example, memory 0 and a new weight of 1 divide the step by 3.33, giving 0.3.
      weight = memory + (weight - memory) / std::max(1.0f, std::fabs(weight - memory) / 0.3f);
    }
    // The weight shrinks the blend share: f = 0.6 with weight 0.5 gives 0.3.
    if (weight > 0.0f) reduced = f - weight * f;
    const float ownLevel = Decibels(ownPower);
    const float otherLevel = Decibels(otherPower);
    const float full = (1.0f - f) * ownLevel + f * otherLevel;
    const float lowered = (1.0f - reduced) * ownLevel + reduced * otherLevel;
    // The correction is never positive. It lowers the level to what the full share f would give
    // whenever that level is quieter.
    correction = std::min(full, lowered) - lowered;
  }

  // For example, a reduced share of 0.5 with a power ratio of 4 gives 10 × 0.5 × 0.602 = 3.01 dB.
  // The change is capped at 20 dB, and 0 is used when either power is zero.
  const float levelChange = ownPower != 0.0f && otherPower != 0.0f
                                ? std::min(20.0f, 10.0f * reduced * std::log10(otherPower / ownPower))
                                : 0.0f;
  // With both frames modelled, the EpR set is interpolated by the reduced share. With only the
  // frame modelled, the gain is shifted. A sample-based frame gets a linear gain factor.
  if (HasResonances(frame) && HasResonances(neighbour)) {
    scratchC_.Free(kAllComponents, 1, 0);
    frame.CopyTo(scratchC_, kEpRSet0, 1);
    scratchC_.Interpolate(neighbour, frame, kEpRSet0, reduced, kInterpolateEpR, kInterpolationRate, 1.0f, 0);
    frame.epRGain += correction;
  } else if (HasResonances(frame)) {
    frame.epRGain += (std::isfinite(levelChange) ? levelChange : 0.0f) + correction;
  } else if (withSamples != 0 && gain != nullptr) {
    const float x = std::isfinite(levelChange) ? levelChange : 0.0f;
    *gain = std::pow(10.0f, (x + correction) / 20.0f);
  }
  // The weight is stored for the next frame's 0.3 step limit.
  if (track != 0) neighbourMemory_.store(weight, std::memory_order_relaxed);
}

void UnitFrameReader::BlendVoiceUnit(const NoteEvent& event, int region, int32_t index, CSMSFrame& frame,
                                     int stationary, float amount, float* gain) {
  CDBDataPhUPart* own = event.candidate.part;
  CDBSinger* ownSinger = services_.FindSinger(event.bank, event.program);
  const int32_t program = services_.BlendVoiceProgram();
  if (own == nullptr || ownSinger == nullptr) return;
  // An event on a bank or program other than the current one blends only when voice info exists
  // for the blend program.
  if (event.bank >= 0 && event.program >= 0 &&
      (event.bank != services_.CurrentBank() || event.program != services_.CurrentProgram()) &&
      !services_.HasVoiceInfo(event.bank, program)) {
    return;
  }
  if (program < 0) return;
  CDBSinger* blendSinger = services_.FindSinger(event.bank, program);
  // The languages must match, because phonemes are carried between the two dictionaries by name.
  if (blendSinger == nullptr || blendSinger->GetLanguage() != ownSinger->GetLanguage()) return;
  const CPhoneticDictionary* ownDictionary = ownSinger->GetDictionary();
  const CPhoneticDictionary* blendDictionary = blendSinger->GetDictionary();
  ChunkStream* blendStream = blendSinger->GetDataStream();
  if (ownDictionary == nullptr || blendDictionary == nullptr || blendStream == nullptr) return;

  // The same unit in the blend voice.
  CChunkArray* voice = ChildArray(blendSinger, "voice");
  // Only the low byte of the left phoneme is used as an own-dictionary index. Its name gives the
  // blend voice's index v.
  const char* firstName = ownDictionary->GetPhoneme(static_cast<uint8_t>(event.leftPhoneme & 0xff));
  const int v = firstName != nullptr ? blendDictionary->FindPhoneme(firstName) : -1;
  CDBDataPhU* unit = nullptr;
  if (stationary != 0) {
    CChunkArray* stationaryArray = ChildArray(voice, "stationary");
    auto* category = stationaryArray != nullptr ? dynamic_cast<CDBData*>(stationaryArray->GetChild(0)) : nullptr;
    if (v == -1 || category == nullptr) return;
    unit = category->FindPhU(v);
  } else if (own->regionRecords.size() == 4 && event.candidate.unitPhonemes.size() >= 3) {
    const char* names[3];
    for (int k = 0; k < 3; ++k) names[k] = blendDictionary->GetPhonemeName(event.candidate.unitPhonemes[static_cast<size_t>(k)].c_str());
    if (names[0] != nullptr && names[1] != nullptr && names[2] != nullptr) {
      CChunkArray* chain = ChildArray(ChildArray(ChildArray(voice, "articulation"), names[0]),
                                      (std::string("^") + names[1]).c_str());
      auto* candidate = dynamic_cast<CDBDataPhU*>(chain != nullptr ? chain->FindChild(names[2]) : nullptr);
      if (candidate != nullptr && candidate->GetChildCount() > 0) unit = candidate;
    }
  } else if (v >= 0) {
    const char* blendName = blendDictionary->GetPhoneme(static_cast<uint8_t>(v));
    CChunkArray* articulations = ChildArray(voice, "articulation");
    auto* category = articulations != nullptr && blendName != nullptr
                         ? dynamic_cast<CDBData*>(articulations->FindChild(blendName))
                         : nullptr;
    const char* secondName = ownDictionary->GetPhoneme(static_cast<uint8_t>(event.rightPhoneme & 0xff));
    const int second = secondName != nullptr ? blendDictionary->FindPhoneme(secondName) : -1;
    if (category != nullptr && second >= 0) unit = category->FindPhU(second);
  }
  if (unit == nullptr) return;

  // The recording nearest the note's pitch at its last frame (pitches above a key cost less).
  const int32_t planned = services_.PlannedFrameCount();
  // The reference frame is the one before the earlier of the event end and the planned count. For
  // example, end 120 with 100 planned frames reads frame 99.
  const float reference = services_.FrameParamsAt((event.endFrame < planned ? event.endFrame : planned) - 1).noteTargetPitch;
  CDBDataPhUPart* other = nullptr;
  float bestCost = FLT_MAX;
  for (int k = 0; k < unit->GetChildCount(); ++k) {
    CDBDataPhUPart* q = unit->PartAt(k);
    if (q == nullptr || q->frameCount <= 0) continue;
    // For example, at reference 6000, a key of 5800 costs 170 and a key of 6150 costs 150, so 6150
    // wins.
    const float cost = reference > q->keyPitch ? (reference - q->keyPitch) * 0.85f : q->keyPitch - reference;
    // The first valid part is always taken, so a NaN cost cannot leave other null.
    if (other == nullptr || cost < bestCost) {
      bestCost = cost;
      other = q;
    }
  }
  if (other == nullptr) return;
  const float j = std::clamp(amount, 0.0f, 1.0f);

  const bool articulation = event.rightPhoneme != -1;
  const int otherRegion =
      own->regionRecords.size() == other->regionRecords.size() ? region : region % 2;
  const float position = MapUnitPosition(*own, *other, index, articulation, region, otherRegion);
  if (articulation) ComputeRegionPowers(other, blendSinger);
  ReadOtherFrameAt(other, position, blendSinger);
  const CSMSFrame& blend = scratchA_;

  float offset = 0.0f;
  // The level offset is used only when one side lacks resonances. It is clamped to -18..+3 dB; for
  // example, a gap of 10 with j = 0.5 gives 5, clamped to 3.
  if (RegionPowersReady(*own) && RegionPowersReady(*other) && !(HasResonances(frame) && HasResonances(blend))) {
    const float q = RegionPower(*other, otherRegion);
    const float p = RegionPower(*own, region);
    if (q != 0.0f && p != 0.0f) offset = std::clamp((q - p) * j, -18.0f, 3.0f);
  }
  if (!HasResonances(frame)) {
    frame.pitch = -FLT_MAX;
    // The gain exponent multiplies the offset, already scaled by j, by j again. For example,
    // offset 3 and j = 0.5 give 10^(1.5/20), about 1.19.
    if (gain != nullptr) *gain = std::pow(10.0f, offset * j / 20.0f);
  } else if (!HasResonances(blend)) {
    frame.epRGain += offset;
  } else {
    // The EpR set is interpolated only for a blend frame with lowered gain or a falling slope, and
    // only when the larger pitch deviation from its key is under 1500 cents.
    const bool shaped = blend.epRGain < -3.0f || blend.epRSlope < -3e-5f;
    const float ownDeviation = FramePitchInCents(frame) - own->keyPitch;
    const float blendDeviation = FramePitchInCents(blend) - other->keyPitch;
    const float deviation = std::fabs(ownDeviation) >= std::fabs(blendDeviation) ? ownDeviation : blendDeviation;
    if (shaped && std::fabs(deviation) < 1500.0f) {
      const float before = frame.epRGain;
      scratchC_.Free(kAllComponents, 1, 0);
      frame.CopyTo(scratchC_, kEpRSet0, 1);
      scratchC_.Interpolate(blend, frame, kEpRSet0, j, kInterpolateEpR, kInterpolationRate, 1.0f, 0);
      // The blend may raise the gain by at most 20 dB over its value before interpolation.
      frame.epRGain = std::min(frame.epRGain, before + 20.0f);
    }
  }
}

}  // namespace TKZ5
