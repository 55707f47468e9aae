/*
 * Phoneme-class tests over a voice's phonetic dictionary, and the timing work on a note's plan
 * record (NoteSegments) that relies on them. Segments carry left and right names and have two
 * halves each, indexed 2×segment+side; reading a region swaps the side of a reversed segment.
 * InsertSegment and MergeRepeatedSegments reshape the segment list. ScaleConsonantTiming then
 * derives each half's minimum, maximum and reserve from its candidate's region records and scales
 * them by velocity. ResolveSharedConsonant divides the frames of a consonant shared by
 * neighbouring segments between its two halves, using SplitByWarp for unvoiced fricatives.
 */
#include "score/phoneme_class_timing.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "score/note_message.h"
#include "score/note_sequencer.h"
#include "score/synth_instance_services.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

// Curves holding the voice of a frame.
constexpr int kBankCurve = 23;
constexpr int kProgramCurve = 24;

// Attack shortening by the class of the note's first phoneme: 77/127, 102/127 and 64/127.
constexpr float kFricativeAttack = 0.6062992f;
constexpr float kSonorantAttack = 0.8031496f;
constexpr float kSilenceAttack = 0.503937f;

bool IsFricative(const CPhoneticDictionary* d, const char* name) {
  return IsInPhonemeClass(d, name, "UnvoicedFricatives") || IsInPhonemeClass(d, name, "VoicedFricatives");
}

bool IsStopOrAffricate(const CPhoneticDictionary* d, const char* name) {
  return IsInPhonemeClass(d, name, "UnvoicedAffricates") || IsInPhonemeClass(d, name, "VoicedAffricates") ||
         IsInPhonemeClass(d, name, "UnvoicedPlosives") || IsInPhonemeClass(d, name, "VoicedPlosives");
}

// A duration scaled and rounded half away from zero, at least 1.
int32_t ScaledDuration(int32_t frames, double factor) {
  // For example, 7 frames × 0.5 is 3.5, which rounds to 4; 1 frame × 0.1 rounds to 0 and is raised
  // to 1.
  return std::max(RoundHalfAwayToInt(static_cast<double>(frames) * factor), 1);
}

}  // namespace

bool IsInPhonemeClass(const CPhoneticDictionary* dictionary, const char* name, const char* group) {
  // A null dictionary or name is in no class, so the class tests built on this return false
  // instead of failing.
  if (dictionary == nullptr || name == nullptr) return false;
  const CPhoneticUnitGroup* groups = dictionary->GetGroups();
  return groups != nullptr && groups->ContainsName(name, group);
}

bool IsSonorantPhoneme(const CPhoneticDictionary* dictionary, const char* name) {
  return IsInPhonemeClass(dictionary, name, "Vowels") || IsInPhonemeClass(dictionary, name, "Nasals") ||
         IsInPhonemeClass(dictionary, name, "Semivowels") || IsInPhonemeClass(dictionary, name, "Liquids");
}

bool IsVoicedPhoneme(const char* name, const CPhoneticDictionary* dictionary) {
  const int32_t index = PhonemeIndexByName(dictionary, name);
  // A name the dictionary does not know (index below 0) counts as unvoiced.
  return index >= 0 && dictionary->phonemes[static_cast<size_t>(index)]->unvoiced == 0;
}

bool HasNormalStationaryUnit(const char* phoneme, const CChunkArray* stationary,
                             const CPhoneticDictionary* dictionary, int32_t minimumFrames) {
  if (phoneme == nullptr) return false;
  return FindStationaryPhU("normal", phoneme, stationary, dictionary, true, minimumFrames) != nullptr;
}

ClassWeight ConsonantClassWeight(const char* name, const CPhoneticDictionary* dictionary) {
  if (name == nullptr) return {0, 0.0f};
  struct Rule {
    const char* group;
    float weight;
  };
  // The first matching group supplies the weight. A name in none of them gets flag 1 and the
  // largest float; a null name gets flag 0 and weight 0.
  static constexpr Rule kRules[] = {
      {"VoicedPlosives", 1.0f},     {"UnvoicedPlosives", 1.0f}, {"VoicedFricatives", 2.0f},
      {"VoicedAffricates", 2.0f},   {"Semivowels", 4.0f},       {"UnvoicedAffricates", 2.0f},
      {"Liquids", 4.0f},
  };
  for (const Rule& rule : kRules) {
    if (IsInPhonemeClass(dictionary, name, rule.group)) return {0, rule.weight};
  }
  return {1, FLT_MAX};
}

bool IsLongUnvoicedUnit(const char* name, const CPhoneticDictionary* dictionary, const CDBDataPhUPart* part) {
  // True only for a name outside every weighted class, unvoiced by the dictionary, whose part has
  // more than 3 frames.
  return ConsonantClassWeight(name, dictionary).flag != 0 && !IsVoicedPhoneme(name, dictionary) &&
         part != nullptr && part->frameCount > 3;
}

VoiceIds VoiceIdsAtFrame(const TrackTimeline& timeline, int32_t frame) {
  auto id = [&](int curve) {
    const float value = timeline.CurveValueAt(curve, frame);
    // The negated test also turns NaN into 0. Values are truncated toward zero, and -1 also means
    // 0: 5.7 gives 5, while -1.2 gives -1 and then 0.
    if (!(value > -2147483648.0f && value < 2147483648.0f)) return 0;
    const int32_t truncated = static_cast<int32_t>(value);
    return truncated == -1 ? 0 : truncated;
  };
  return {id(kBankCurve), id(kProgramCurve)};
}

uint8_t StripSilentMarks(NoteMessage& message) {
  uint8_t stripped = 0;
  const int count = std::min<int>(message.phonemeCount, NoteMessage::kMaxPhonemes);
  for (int i = 0; i < count; ++i) {
    char* name = message.phonemes[i];
    const size_t length = strnlen(name, NoteMessage::kNameBytes);
    // Only the first "_0" is checked, so a name like "a_0b_0" keeps its suffix; "a_0" becomes "a"
    // with mark 1.
    const char* mark = std::strstr(name, "_0");
    // A name filling all kNameBytes without a terminator is left unchanged and its mark is
    // cleared.
    if (length < NoteMessage::kNameBytes && mark != nullptr && static_cast<size_t>(mark - name) + 2 == length) {
      name[length - 2] = '\0';
      message.phonemeMarks[i] = 1;
      stripped = 1;
    } else {
      message.phonemeMarks[i] = 0;
    }
  }
  // 1 when at least one name was stripped.
  return stripped;
}

namespace {

void CopyName(char (&to)[NoteSegments::kNameBytes], const char* from) {
  // Zero-filling first keeps the name terminated, since at most kNameBytes−1 characters are
  // copied; a null source leaves it empty.
  std::memset(to, 0, sizeof to);
  if (from != nullptr) std::strncpy(to, from, sizeof to - 1);
}

// Moves segment `from` to place `to` (names, range, marks, reversed flag).
void MoveSegment(NoteSegments& s, int32_t from, int32_t to) {
  // Only these fields move; the candidate and per-half durations at `to` stay as they were.
  std::memcpy(s.left[to], s.left[from], NoteSegments::kNameBytes);
  std::memcpy(s.right[to], s.right[from], NoteSegments::kNameBytes);
  s.unit[to] = s.unit[from];
  s.range[to] = s.range[from];
  s.leftMark[to] = s.leftMark[from];
  s.rightMark[to] = s.rightMark[from];
  s.reversed[to] = s.reversed[from];
}

}  // namespace

namespace {

// Opens a place at `position` (later segments move up by one) and names it; false, changing nothing,
// when the place is past the last usable one or the record is full.
bool OpenSegment(NoteSegments& segments, int32_t position, const char* left, const char* right, int32_t leftMark,
                 int32_t rightMark, uint8_t reversed) {
  // A negative count counts as 0. The position may equal the count, which appends at the end.
  const int32_t count = std::max(segments.segmentCount, 0);
  if (position < 0 || position > NoteSegments::kMaxSegments - 1 || count >= NoteSegments::kMaxSegments ||
      position > count) {
    return false;
  }
  // Shifting from the top down copies each segment before it is overwritten: with count 3 and
  // position 1, 2 goes to 3, then 1 to 2.
  for (int32_t i = count; i > position; --i) MoveSegment(segments, i - 1, i);
  CopyName(segments.left[position], left);
  CopyName(segments.right[position], right);
  segments.leftMark[position] = leftMark;
  segments.rightMark[position] = rightMark;
  segments.reversed[position] = reversed;
  segments.segmentCount = count + 1;
  return true;
}

}  // namespace

bool InsertSegment(NoteSegments& segments, int32_t position, const char* left, const char* right,
                   const UnitRange& range, int32_t leftMark, int32_t rightMark, uint8_t reversed) {
  if (!OpenSegment(segments, position, left, right, leftMark, rightMark, reversed)) return false;
  // The range form leaves the unit null; the unit form below stores EmptyUnitRange instead.
  segments.unit[position] = nullptr;
  segments.range[position] = range;
  return true;
}

bool InsertSegment(NoteSegments& segments, int32_t position, const char* left, const char* right, CDBDataPhU* unit,
                   int32_t leftMark, int32_t rightMark, uint8_t reversed) {
  if (!OpenSegment(segments, position, left, right, leftMark, rightMark, reversed)) return false;
  segments.unit[position] = unit;
  segments.range[position] = EmptyUnitRange;
  return true;
}

bool HasPhonemeName(const char* name, const char* const* names, int32_t count) {
  if (name == nullptr || names == nullptr) return false;
  // Null entries are skipped, and a count of 0 or less finds nothing.
  for (int32_t i = 0; i < count; ++i) {
    if (names[i] != nullptr && std::strcmp(names[i], name) == 0) return true;
  }
  return false;
}

// Removes segments in [first, end) whose left and right names match and whose phoneme has a normal
// stationary unit of at least the shortest length. It returns how many were removed.
int32_t MergeRepeatedSegments(NoteSequencer& sequencer, NoteSegments& segments, int32_t first, int32_t end) {
  // Nothing is removed when the record holds fewer than `end` segments or `end` exceeds its
  // capacity.
  if (segments.segmentCount < end || end > NoteSegments::kMaxSegments) return 0;
  const CDBSinger* singer = FindPlanSinger(sequencer, segments.bank, segments.program);
  const CChunkArray* stationary = StationaryArrayOf(singer);
  const int32_t shortest =
      sequencer.instance != nullptr ? MinStationaryFrames(sequencer.instance->FramePeriod()) : 0;
  int32_t removed = 0;
  // Walking down from end−1 keeps the lower indices still to be checked valid while later segments
  // shift down.
  for (int32_t i = end - 1; i >= std::max(first, 0); --i) {
    if (std::strncmp(segments.left[i], segments.right[i], NoteSegments::kNameBytes) != 0) continue;
    if (FindStationaryPhU("normal", segments.left[i], stationary, segments.dictionary, true, shortest) == nullptr) {
      continue;
    }
    for (int32_t j = i; j + 1 < segments.segmentCount; ++j) MoveSegment(segments, j + 1, j);
    --segments.segmentCount;
    ++removed;
  }
  return removed;
}

const UnitRegionRecord* CandidateRegion(const UnitCandidate& candidate, int side) {
  const CDBDataPhUPart* part = candidate.part;
  if (part == nullptr || candidate.pairIndex < 0) return nullptr;
  // Each pair has two records, side 0 then side 1, so pair 3 side 1 reads record 7. A null part, a
  // negative pair or an index past the records gives null.
  const int64_t index = int64_t{candidate.pairIndex} * 2 + side;
  if (index >= static_cast<int64_t>(part->regionRecords.size())) return nullptr;
  return &part->regionRecords[static_cast<size_t>(index)];
}

const UnitRegionRecord* HalfRegionRecord(const NoteSegments& segments, int32_t half) {
  if (half < 0 || half >= NoteSegments::kMaxHalves) return nullptr;
  const int32_t segment = half / 2;
  // Half 2 of a reversed segment 1 reads side 1 of its candidate.
  const int side = (half % 2) ^ (segments.reversed[segment] != 0 ? 1 : 0);
  return CandidateRegion(segments.candidate[segment], side);
}

int32_t SpanALength(const UnitRegionRecord* r) {
  // A null record gives length 0, so a half without a candidate region counts as empty.
  return r != nullptr ? AddFrameNumbers(r->endFrame, -r->firstFrame) : 0;
}
int32_t SpanBLength(const UnitRegionRecord* r) {
  return r != nullptr ? AddFrameNumbers(r->markEnd, -r->markStart) : 0;
}

float ConsonantShortening(float base, const NoteSegments& s) {
  const CPhoneticDictionary* d = s.dictionary;
  const char* first = s.segmentCount > 0 ? s.left[0] : nullptr;
  // The fricative factor is also the default, so only semivowels, nasals, liquids and silence
  // choose differently. With no segments the class tests get null and the default applies.
  float k = kFricativeAttack;
  if (IsFricative(d, first)) {
    k = kFricativeAttack;
  } else if (IsInPhonemeClass(d, first, "Semivowels") || IsInPhonemeClass(d, first, "Nasals") ||
             IsInPhonemeClass(d, first, "Liquids")) {
    k = kSonorantAttack;
  } else if (IsInPhonemeClass(d, first, "Silence")) {
    k = kSilenceAttack;
  }
  // Base 1 gives 1, meaning no shortening. Base 0.5 with a nasal gives 1 − 0.75 × 0.8031496 ≈
  // 0.398.
  return 1.0f - (1.0f - base * base) * k;
}

int32_t ScaleConsonantTiming(NoteSequencer& sequencer, NoteSegments& s, float base, int32_t boundary,
                             float velocity) {
  const CPhoneticDictionary* d = s.dictionary;
  const int32_t count = std::clamp(s.segmentCount, 0, NoteSegments::kMaxSegments);
  const float attack = ConsonantShortening(base, s);
  int32_t windowLow = 0;
  int32_t windowHigh = 0;
  // With a nucleus, the attack window is half 0 when the note owns its first segment, otherwise
  // halves 1 and 2; without one the window is empty.
  if (s.nucleusIndex >= 0 && s.hasNucleus != 0) {
    windowLow = s.ownFirstSegment != 0 ? 0 : 1;
    windowHigh = s.ownFirstSegment != 0 ? 1 : 3;
  }
  int32_t last = 0;
  for (int32_t h = 0; h < 2 * count; ++h) {
    const UnitRegionRecord* r = HalfRegionRecord(s, h);
    const int32_t o = SpanALength(r);
    const int32_t m = SpanBLength(r);
    // Span A length 10 and span B length 6 give t = 6; t is never below 1.
    const int32_t t = std::max(1, std::min(m, o));
    if (h >= windowLow && h < windowHigh && attack != 1.0f) {
      s.weight[h] = attack;
      // In the attack window the minimum and maximum are both t×attack, so the half's reserve is
      // 0.
      s.minDuration[h] = s.maxDuration[h] = std::max(1, RoundHalfAwayToInt(static_cast<double>(t) * attack));
    } else {
      s.minDuration[h] = t;
      s.maxDuration[h] = std::max(1, o);
    }
    // The returned value is the reserve of the last half written.
    last = s.reserve[h] = s.maxDuration[h] - s.minDuration[h];
  }
  // A negative boundary skips the velocity scaling.
  if (boundary < 0) return last;

  const double v = std::clamp(static_cast<double>(velocity), 0.0, 1.0);
  auto scaleHalf = [&](int32_t h, double factor) {
    s.minDuration[h] = ScaledDuration(s.minDuration[h], factor);
    s.maxDuration[h] = ScaledDuration(s.maxDuration[h], factor);
    last = s.reserve[h] = s.maxDuration[h] - s.minDuration[h];
  };
  // At a soft velocity, an odd boundary (the second half of segment g) scales only the consonant
  // shared by g and g+1. When their names differ, nothing is scaled.
  if (v < 0.5 && boundary % 2 == 1) {
    const int32_t g = boundary / 2;
    if (g + 1 >= count || std::strncmp(s.right[g], s.left[g + 1], NoteSegments::kNameBytes) != 0) return last;
    const char* consonant = s.right[g];
    // m is the consonant's natural length: side 1 of segment g plus side 0 of segment g+1.
    const int32_t m = SpanALength(CandidateRegion(s.candidate[g + 1], 0)) + SpanALength(CandidateRegion(s.candidate[g], 1));
    float target = 55.0f;
    if (IsInPhonemeClass(d, consonant, "Semivowels")) {
      target = 25.0f;
    } else if (IsInPhonemeClass(d, consonant, "Liquids")) {
      target = 18.0f;
    } else if (IsInPhonemeClass(d, consonant, "Nasals")) {
      target = 30.0f;
    } else if (IsInPhonemeClass(d, consonant, "VoicedFricatives")) {
      target = 2.0f * static_cast<float>(m);
    }
    // The target is never below twice the natural length, so for voiced fricatives it is exactly
    // 2m.
    target = std::max(target, 2.0f * static_cast<float>(m));
    const double factor = ShapeFactor(static_cast<float>(v), target, static_cast<float>(m));
    scaleHalf(2 * g + 1, factor);
    scaleHalf(2 * (g + 1), factor);
    return last;
  }
  // Velocity 0 gives 55, 0.25 gives √55 ≈ 7.42, 0.5 gives 1 and 1 gives 0.5.
  const double factor = v < 0.5 ? std::pow(55.0, 2.0 * (0.5 - v)) : std::exp2(1.0 - 2.0 * v);
  // Every half from the boundary to the second-last is scaled; the final half keeps its durations.
  for (int32_t h = boundary; h < 2 * count - 1; ++h) scaleHalf(h, factor);
  (void)sequencer;
  return last;
}

void ResolveSharedConsonant(NoteSequencer& sequencer, NoteSegments& s) {
  const CPhoneticDictionary* d = s.dictionary;
  const int32_t count = std::clamp(s.segmentCount, 0, NoteSegments::kMaxSegments);
  for (int32_t b = 1; b < count; ++b) {
    // Only boundaries where the previous segment's right name equals this segment's left name are
    // handled.
    if (std::strncmp(s.left[b], s.right[b - 1], NoteSegments::kNameBytes) != 0) continue;
    const char* consonant = s.left[b];
    int32_t& before = s.halfDuration[2 * (b - 1) + 1];
    int32_t& after = s.halfDuration[2 * b];
    // e is the time assigned to the consonant, l and t are the natural lengths of its left and
    // right halves, and w is their sum.
    const int32_t e = before + after;
    const int32_t l = SpanALength(CandidateRegion(s.candidate[b - 1], 1));
    const int32_t t = SpanALength(CandidateRegion(s.candidate[b], 0));
    const int32_t w = l + t;
    auto leftTakesNatural = [&] { before = l; after = e - l; };
    auto rightTakesNatural = [&] { after = t; before = e - t; };
    if (IsInPhonemeClass(d, consonant, "UnvoicedFricatives")) {
      // Unvoiced fricatives change only when the assigned time exceeds the natural length. A split
      // with an empty side keeps the current durations.
      if (w >= e) continue;
      if (t < l) {
        leftTakesNatural();
      } else {
        const FramePair split = SplitByWarp(static_cast<float>(l), static_cast<float>(e), static_cast<float>(w));
        if (split.first > 0 && split.second > 0) {
          before = split.first;
          after = split.second;
        }
      }
    } else if (IsStopOrAffricate(d, consonant)) {
      // For stops and affricates the right half keeps its natural length and the left half takes
      // the rest.
      if (w < e) rightTakesNatural();
    } else if (IsInPhonemeClass(d, consonant, "Nasals") || IsInPhonemeClass(d, consonant, "Liquids")) {
      if (w < e) leftTakesNatural();
    } else if (IsInPhonemeClass(d, consonant, "Semivowels") || IsInPhonemeClass(d, consonant, "VoicedFricatives")) {
      if (w >= e) continue;
      // The split point defaults to the left half's natural length. After a voiced, non-obstruent
      // phoneme it moves to the quietest frame of the lower-power side instead.
      int32_t split = l;
      const char* previous = s.left[b - 1];
      if (IsVoicedPhoneme(previous, d) && !IsInPhonemeClass(d, previous, "VoicedPlosives") &&
          !IsInPhonemeClass(d, previous, "VoicedAffricates") && !IsInPhonemeClass(d, previous, "VoicedFricatives")) {
        CDBSinger* singer = FindPlanSinger(sequencer, s.bank, s.program);
        const QuietestFrame leftQuiet = FindQuietestFrame(sequencer, s.candidate[b - 1], singer, 1);
        const QuietestFrame rightQuiet = FindQuietestFrame(sequencer, s.candidate[b], singer, 0);
        split = leftQuiet.power < rightQuiet.power ? leftQuiet.offset : l + rightQuiet.offset;
      }
      // A split inside the left half gives the right half its natural length; otherwise the left
      // half keeps its own.
      if (split < l) {
        rightTakesNatural();
      } else {
        leftTakesNatural();
      }
    }
  }
}

FramePair SplitByWarp(float anchor, float target, float natural) {
  const double a = anchor;
  const double b = target;
  const double c = natural;
  // {0, 0} means no split: the natural length is not shorter than the target, or the result falls
  // outside (anchor−1, target].
  if (!(c < b)) return {0, 0};
  const double d = a - 0.5;
  const double f = (c - 1.0) / 2.0;
  // Positions past the natural middle f are mirrored below it, and then mirrored back around the
  // target middle E when x is formed.
  double g = d > f ? f - (d - f) : d;
  const double h = f / 4.0;
  const double E = (b - 1.0) / 2.0;
  // Positions up to f/4 stay where they are; the two quadratics between h and f bend later
  // positions toward the middle. A non-positive discriminant falls back to f−M or f.
  if (g > h) {
    const double L = (E - f) / (E - h);
    const double M = 0.375 * f * L;
    if (g <= f - M) {
      const double sl = -L / (0.75 * f);
      const double o = 1.0 - sl * h;
      const double D = o * o - (h * h * sl / 2.0 - g) * 2.0 * sl;
      g = D > 0.0 ? (std::sqrt(D) - o) / sl : f - M;
    } else if (f >= g) {
      const double r = -(1.0 - L) / (E - f);
      const double o = 1.0 - L - r * f;
      const double D = o * o - (f * f * r / 2.0 + L * f - M - g) * 2.0 * r;
      g = D > 0.0 ? (std::sqrt(D) - o) / r : f;
    } else {
      g = f;
    }
  }
  const double x = d > f ? std::ceil(2.0 * E - g) : std::ceil(g);
  if (!(a - 1.0 < x && x <= b)) return {0, 0};
  const int32_t xi = RoundHalfAwayToInt(x);
  // With anchor 2, target 20 and natural 10, g comes to about 1.51 and x to 2, giving {2, 18}.
  return {xi, RoundHalfAwayToInt(b) - xi};
}

bool CompareCandidates(const CDBDataPhUPart* a, const CDBDataPhUPart* b) {
  auto duration = [](const CDBDataPhUPart* p) {
    int32_t total = 0;
    for (size_t i = 0; i < 2 && i < p->regionRecords.size(); ++i) total += SpanBLength(&p->regionRecords[i]);
    return static_cast<float>(total);
  };
  const float da = duration(a);
  const float db = duration(b);
  const float longer = std::max(da, db);
  // Durations within 20% of each other compare by duration alone: 8 against 10 gives ratio 0.8, so
  // the shorter comes first whatever the priority. Two zero durations give ratio 1 and compare as
  // not less.
  const float ratio = longer > 0.0f ? std::min(da, db) / longer : 1.0f;
  if (ratio >= 0.8f) return da < db;
  if (a->priority != b->priority) return a->priority < b->priority;
  return da < db;
}

void AppendCandidateString(UnitCandidate& candidate, const char* text) {
  // Null text still appends an entry, an empty string, so each call adds one phoneme.
  candidate.unitPhonemes.emplace_back(text != nullptr ? text : "");
}

}  // namespace TKZ5
