/*
 * Shared lookups and arithmetic for note planning over a singer's stationary unit data and a
 * note's half-segment plan. A phoneme name goes through the phonetic dictionary's index to a unit
 * inside a named category of the stationary array, and the length test, the nucleus search and the
 * part choice all build on that path. The half searches only read the plan's planned durations and
 * phoneme names; DistributeExtraFrames is the one function here that writes the plan.
 * Frame-to-time conversions use the hop's integer part.
 */
#include "score/stationary_unit_helpers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "score/note_message.h"
#include "score/note_sequencer.h"
#include "score/synth_instance_services.h"
#include "voicedb/articulation_index.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

// std::round already rounds halves away from zero (2.5 to 3, -2.5 to -3); the two tests clamp to
// the int32 range, and the first is written negated so a NaN also lands on INT32_MIN.
int32_t RoundHalfAwayToInt(double x) {
  const double r = std::round(x);
  if (!(r > static_cast<double>(INT32_MIN))) return INT32_MIN;
  if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(r);
}

int32_t MinStationaryFrames(double framePeriod) {
  // A zero, negative or NaN period gives 0 frames instead of a division by zero. With a period of
  // 256 / 44100 s the quotient is 20.0, so 20 frames.
  if (!(framePeriod > 0.0)) return 0;
  return RoundHalfAwayToInt(0.1161 / framePeriod);
}

double FramesToMilliseconds(int32_t frames, float hop, float rate) {
  return FramesToSeconds(frames, hop, rate) * 1000.0;
}

double FramesToSeconds(int32_t frames, float hop, float rate) {
  // With hop 256.7 at 44100 Hz the hop counts as 256, so 20 frames give 20 * 256 / 44100 = 0.1161
  // s, or 116.1 ms through FramesToMilliseconds.
  return static_cast<double>(frames) * std::trunc(static_cast<double>(hop)) / static_cast<double>(rate);
}

int32_t FirstNucleusHalf(const NoteSegments& segments) {
  if (segments.hasNucleus == 0 || segments.nucleusIndex < 0) return -1;
  return segments.ownFirstSegment != 0 ? 0 : 2;
}

float NucleusHalfValue(float x, const NoteSegments& segments, int32_t half) {
  // Without a usable nucleus the range stays [-2, 0), which no half from 0 upward reaches, so
  // every real half gets 1.0; otherwise the owned case covers halves -1 and 0, the shared case
  // halves 1 and 2.
  int32_t low = -2;
  int32_t high = 0;
  if (segments.hasNucleus != 0 && segments.nucleusIndex >= 0) {
    low = segments.ownFirstSegment != 0 ? -1 : 1;
    high = low + 2;
  }
  return ValueInRange(low, high, x, half);
}

bool HasChildren(const CChunkArray* array) { return array != nullptr && array->GetChildCount() > 0; }

int32_t PartFrameCount(const CDBDataPhUPart* part) { return part != nullptr ? part->frameCount : 0; }

int32_t PhonemeIndexByName(const CPhoneticDictionary* dictionary, const char* name) {
  if (dictionary == nullptr || name == nullptr) return -1;
  // A linear scan by exact string comparison: on duplicate names the lowest index wins, and null
  // records are skipped.
  for (size_t i = 0; i < dictionary->phonemes.size(); ++i) {
    const PhonemeRecord* record = dictionary->phonemes[i].get();
    if (record != nullptr && std::strcmp(record->name, name) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

const char* HalfPhonemeName(const NoteSegments& segments, int32_t half) {
  if (half < 0 || half >= NoteSegments::kMaxHalves) return nullptr;
  return half % 2 == 0 ? segments.left[half / 2] : segments.right[half / 2];
}

namespace {

// A phoneme of the dictionary whose unvoiced flag is clear.
bool IsFoundAndVoiced(const CPhoneticDictionary* dictionary, const char* name) {
  // A null or unknown name gives -1 here and so counts as not voiced.
  const int32_t index = PhonemeIndexByName(dictionary, name);
  if (index < 0) return false;
  return dictionary->phonemes[static_cast<size_t>(index)]->unvoiced == 0;
}

bool HasLongPart(const CDBDataPhU* unit, int32_t minimumFrames) {
  for (int i = 0; i < unit->GetChildCount(); ++i) {
    const CDBDataPhUPart* part = unit->PartAt(i);
    if (part != nullptr && part->frameCount >= minimumFrames) return true;
  }
  return false;
}

int32_t PlannedAt(const NoteSegments& segments, int32_t half) { return segments.halfDuration[half]; }

bool InHalfRange(int32_t half) { return half >= 0 && half < NoteSegments::kMaxHalves; }

}  // namespace

CDBDataPhU* FindPhUInCategory(const char* category, const char* phoneme, const CChunkArray* stationary,
                              const CPhoneticDictionary* dictionary) {
  if (stationary == nullptr || category == nullptr) return nullptr;
  // A category child of another chunk type fails the cast and counts as no category.
  const auto* data = dynamic_cast<const CDBData*>(stationary->FindChild(category));
  if (data == nullptr) return nullptr;
  return data->FindPhU(PhonemeIndexByName(dictionary, phoneme));
}

CDBDataPhU* FindStationaryPhU(const char* category, const char* phoneme, const CChunkArray* stationary,
                              const CPhoneticDictionary* dictionary, bool requireLength, int32_t minimumFrames) {
  CDBDataPhU* unit = FindPhUInCategory(category, phoneme, stationary, dictionary);
  if (unit == nullptr) return nullptr;
  // Without requireLength any found unit is returned, even one with no parts.
  if (requireLength && (unit->GetChildCount() < 1 || !HasLongPart(unit, minimumFrames))) return nullptr;
  return unit;
}

NucleusResult FindNucleusPhoneme(const NoteMessage& message, const CChunkArray* stationary,
                                 const CPhoneticDictionary* dictionary, int32_t minimumFrames) {
  // The stored count is clamped to the array size, so a larger count cannot read past the phoneme
  // names.
  const int count = std::min<int>(message.phonemeCount, NoteMessage::kMaxPhonemes);
  if (count <= 0 || dictionary == nullptr) return {};
  const CPhoneticUnitGroup* groups = dictionary->GetGroups();
  // A dictionary without groups fails every group test, so only the third pass can find a nucleus.
  auto inGroup = [&](const char* name, const char* group) {
    return groups != nullptr && groups->ContainsName(name, group);
  };
  auto sustained = [&](const char* name) {
    return FindStationaryPhU("normal", name, stationary, dictionary, true, minimumFrames) != nullptr;
  };
  // Three passes in falling priority, each returning its first qualifying index: for phonemes k, a
  // the vowel wins with {1, 1} even if k has a long unit.
  for (int i = 0; i < count; ++i) {
    if (inGroup(message.phonemes[i], "Vowels") && sustained(message.phonemes[i])) return {1, i};
  }
  for (int i = 0; i < count; ++i) {
    const char* name = message.phonemes[i];
    if ((inGroup(name, "Nasals") || inGroup(name, "Semivowels") || inGroup(name, "Liquids")) && sustained(name)) {
      return {1, i};
    }
  }
  for (int i = 0; i < count; ++i) {
    if (sustained(message.phonemes[i])) return {1, i};
  }
  return {};
}

CDBDataPhUPart* FindBestStationaryPart(const char* phoneme, const CChunkArray* stationary,
                                       const CPhoneticDictionary* dictionary, int32_t minimumFrames) {
  const CDBDataPhU* unit = FindPhUInCategory("normal", phoneme, stationary, dictionary);
  if (unit == nullptr) return nullptr;
  CDBDataPhUPart* best = nullptr;
  for (int i = 0; i < unit->GetChildCount(); ++i) {
    CDBDataPhUPart* part = unit->PartAt(i);
    if (part == nullptr || part->frameCount < minimumFrames) continue;
    // Strict less-than keeps the earlier of equal preferences; parts shorter than minimumFrames
    // never compete, so a unit of only short parts gives null.
    if (best == nullptr || part->preference < best->preference) best = part;
  }
  return best;
}

CDBDataPhUPart* FindPreferredSiblingPart(CDBDataPhUPart* part) {
  if (part == nullptr) return nullptr;
  const auto* unit = dynamic_cast<const CDBDataPhU*>(part->GetParent());
  // A part whose parent is not a CDBDataPhU has no siblings to compare and is returned as it is.
  if (unit == nullptr) return part;
  CDBDataPhUPart* best = part;
  for (int i = 0; i < unit->GetChildCount(); ++i) {
    CDBDataPhUPart* sibling = unit->PartAt(i);
    if (sibling != nullptr && sibling->preference < best->preference) best = sibling;
  }
  return best;
}

HalfSearch FindVoicedHalf(const NoteSegments& segments, int32_t first, int32_t end, int32_t frameOffset,
                          const CPhoneticDictionary* dictionary, bool acceptUnvoiced) {
  for (int32_t h = std::max(first, 0); h < end && InHalfRange(h); ++h) {
    const bool qualifies = acceptUnvoiced || IsFoundAndVoiced(dictionary, HalfPhonemeName(segments, h));
    // The sum is taken in 64 bits so a large negative offset cannot overflow; the test asks
    // whether the half keeps a non-negative length after the offset.
    if (qualifies && int64_t{frameOffset} + PlannedAt(segments, h) >= 0) return {1, h};
  }
  return {0, end};
}

int32_t FindVoicedHalfNear(int32_t half, const NoteSegments& segments, int32_t first, int32_t end,
                           int32_t frameOffset, const CPhoneticDictionary* dictionary) {
  auto fits = [&](int32_t h) { return int64_t{frameOffset} + PlannedAt(segments, h) >= 0; };
  auto voicedFits = [&](int32_t h) { return IsFoundAndVoiced(dictionary, HalfPhonemeName(segments, h)) && fits(h); };
  const int32_t from = std::max(first, 0);
  // The passes run in fixed order: voiced halves after `half`, voiced halves from the range start
  // up to and including `half`, then any fitting half after it.
  for (int32_t h = std::max(half + 1, 0); h < end && InHalfRange(h); ++h) {
    if (voicedFits(h)) return h;
  }
  for (int32_t h = from; h <= half && h < end && InHalfRange(h); ++h) {
    if (voicedFits(h)) return h;
  }
  for (int32_t h = std::max(half + 1, 0); h < end && InHalfRange(h); ++h) {
    if (fits(h)) return h;
  }
  // The last resort accepts unvoiced phonemes over [first, half] and returns the earliest fitting
  // one.
  const HalfSearch any = FindVoicedHalf(segments, first, half + 1, frameOffset, dictionary, true);
  return any.found != 0 ? any.half : half;
}

void DistributeExtraFrames(NoteSegments& segments, int32_t extra, int32_t first, int32_t end) {
  first = std::max(first, 0);
  end = std::min(end, NoteSegments::kMaxHalves);
  // Without frames to give no pass can finish: stop before the first.
  while (segments.segmentCount > 0 && extra > 0) {
    // Each pass recounts the halves that still have room, so the step adapts as halves fill; k of
    // 0 means all are at their maximum and the leftover frames are dropped.
    int32_t k = 0;
    for (int32_t h = first; h < end; ++h) {
      if (segments.maxDuration[h] > segments.halfDuration[h]) ++k;
    }
    if (k == 0) return;
    // Example: extra 5 over halves with room 10, 1, 10 gives step 1 and one frame each (extra 2);
    // the next pass gives the first half 1, the full second half 0, and the third the last frame.
    const int32_t step = std::max(extra / k, 1);
    for (int32_t h = first; h < end; ++h) {
      const int32_t room = segments.maxDuration[h] - segments.halfDuration[h];
      // Room is clamped at 0, so a half already above its maximum is never shortened.
      const int32_t c = std::max(std::min(step, room), 0);
      segments.halfDuration[h] += c;
      if (c == extra) return;
      extra -= c;
    }
  }
}

QuietestFrame FindQuietestFrame(NoteSequencer& sequencer, UnitCandidate candidate, CDBSinger* singer, int side) {
  CDBDataPhUPart* part = candidate.part;
  if (part == nullptr || candidate.pairIndex < 0 || side < 0 || side > 1) return {};
  // Each pair owns two region records, one per side, so pair 3 side 1 reads record 7; the 64-bit
  // product keeps the index from overflowing before the bound check.
  const int64_t region = int64_t{candidate.pairIndex} * 2 + side;
  if (region >= static_cast<int64_t>(part->regionRecords.size())) return {};
  const UnitRegionRecord& record = part->regionRecords[static_cast<size_t>(region)];
  if (record.endFrame <= record.firstFrame) return {};
  QuietestFrame result;
  bool found = false;
  for (int32_t i = record.firstFrame; i < record.endFrame; ++i) {
    // Without an instance every frame measures 1.0, which never beats the starting power, so the
    // offset falls back to the region's last frame; strict less-than keeps the first of equal
    // minima.
    const float power = sequencer.instance != nullptr
                            ? sequencer.instance->MeasureUnitPower(part, singer, static_cast<float>(i))
                            : 1.0f;
    if (power < result.power) {
      result.power = power;
      result.offset = i - record.firstFrame;
      found = true;
    }
  }
  if (!found) result.offset = record.endFrame - 1 - record.firstFrame;
  return result;
}

CDBSinger* FindPlanSinger(NoteSequencer& sequencer, int32_t bank, int32_t program) {
  if (sequencer.instance == nullptr) return nullptr;
  VoiceRegistry* registry = sequencer.instance->Registry();
  return registry != nullptr ? registry->FindSingerById(bank, program) : nullptr;
}

const CChunkArray* StationaryArrayOf(const CDBSinger* singer) {
  if (singer == nullptr) return nullptr;
  const auto* voice = dynamic_cast<const CDBVoice*>(singer->FindChild("voice"));
  return voice != nullptr ? voice->stationary : nullptr;
}

float ShapeFactor(float velocity, float target, float natural) {
  // Example: velocity 0.25, target 50, natural 100 give 0.5^0.5, about 0.71; natural is held at 1
  // or more, so the ratio never divides by zero.
  if (velocity < 0.5f) {
    const double n = std::max<double>(natural, 1.0);
    return static_cast<float>(std::pow(static_cast<double>(target) / n, 2.0 * (0.5 - static_cast<double>(velocity))));
  }
  // At velocity 0.5 both branches give 1, so the factor is continuous; it falls to 0.5 at velocity
  // 1.
  return std::exp2f(1.0f - 2.0f * velocity);
}

}  // namespace TKZ5
