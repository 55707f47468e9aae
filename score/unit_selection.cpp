#include "score/unit_selection.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_owned.h"
#include "score/note_message.h"
#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/segment_timing.h"
#include "score/stationary_unit_helpers.h"
#include "score/track_timeline.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

constexpr double kNoBestCost = 1.0e10;
constexpr double kUnfinishedUnitPenalty = 10000.0;

// What scoring one of the two notes' plans gave: its cost and the planned frames of its halves that the
// combination's cost weighs it by.
struct ScoredPlan {
  PlanCost cost;
  int32_t halves = 0;
};

// The choices a plan's score depends on: the candidate index at each of its positions (those that can
// change during the search and that the plan reads, ascending; indexes are below
// kSelectionRowCapacity). It follows the odometer: a step rehashes only the positions it changed, from
// the hash of the unchanged prefix.
class ChoiceKey {
 public:
  void AddPosition(int32_t q) {
    positions_[static_cast<size_t>(length_++)] = q;
    for (int32_t p = 0; p <= q; ++p) {
      if (firstAtOrAfter_[static_cast<size_t>(p)] > length_ - 1) firstAtOrAfter_[static_cast<size_t>(p)] = length_ - 1;
    }
  }
  // Takes the choices of the key's positions from `from` on; false when it has none there (the key
  // stays as it was).
  bool Update(const std::array<int32_t, kSelectionChoiceSlots>& choice, int32_t from) {
    int32_t i = from >= 0 && from < kSelectionChoiceSlots ? firstAtOrAfter_[static_cast<size_t>(from)] : length_;
    if (i >= length_) return false;
    for (; i < length_; ++i) {
      const size_t k = static_cast<size_t>(i);
      choice_[k] = static_cast<uint8_t>(choice[static_cast<size_t>(positions_[k])]);
      prefix_[k + 1] = (prefix_[k] ^ choice_[k]) * 16777619u;  // FNV-1a
    }
    return true;
  }
  uint32_t Hash() const { return prefix_[static_cast<size_t>(length_)]; }
  int32_t Length() const { return length_; }
  const uint8_t* Choices() const { return choice_.data(); }

 private:
  std::array<int32_t, kSelectionChoiceSlots> positions_{};
  std::array<uint8_t, kSelectionChoiceSlots> choice_{};
  std::array<uint32_t, kSelectionChoiceSlots + 1> prefix_{2166136261u};
  // For each position, the index of the key's first position at or after it (past the end for none).
  std::array<int32_t, kSelectionChoiceSlots> firstAtOrAfter_ = [] {
    std::array<int32_t, kSelectionChoiceSlots> none{};
    none.fill(kSelectionChoiceSlots);
    return none;
  }();
  int32_t length_ = 0;
};

// The choices of one plan (a ChoiceKey's), or none.
class PlanChoices {
 public:
  void Take(const ChoiceKey& key) {
    length_ = key.Length();
    std::memcpy(choice_.data(), key.Choices(), static_cast<size_t>(length_));
  }
  bool operator==(const PlanChoices& other) const {
    return length_ == other.length_ &&
           (length_ <= 0 || std::memcmp(choice_.data(), other.choice_.data(), static_cast<size_t>(length_)) == 0);
  }

 private:
  int32_t length_ = -1;  // none
  std::array<uint8_t, kSelectionChoiceSlots> choice_{};
};

// The plans scored during one search, by the choices they depend on (open addressing in a fixed table:
// a search that meets more distinct plans than it holds scores the rest every time).
class ScoredPlanMemo {
 public:
  static constexpr uint32_t kSlots = 8192;  // a power of two
  static constexpr uint32_t kMaxEntries = kSlots / 2;

  ScoredPlanMemo() : slots_(kSlots) {}
  // Forgets every entry (the slots are kept).
  void Clear() {
    ++generation_;
    entries_ = 0;
  }
  const ScoredPlan* Find(const ChoiceKey& key) const {
    for (uint32_t i = key.Hash() & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const Slot& slot = slots_[i];
      if (slot.generation != generation_) return nullptr;
      if (slot.Holds(key)) return &slot.value;
    }
  }
  void Add(const ChoiceKey& key, const ScoredPlan& value) {
    if (entries_ >= kMaxEntries) return;
    uint32_t i = key.Hash() & (kSlots - 1);
    while (slots_[i].generation == generation_) i = (i + 1) & (kSlots - 1);
    Slot& slot = slots_[i];
    std::memcpy(slot.choice.data(), key.Choices(), static_cast<size_t>(key.Length()));
    slot.length = key.Length();
    slot.value = value;
    slot.generation = generation_;
    ++entries_;
  }

 private:
  struct Slot {
    bool Holds(const ChoiceKey& key) const {
      return length == key.Length() && std::memcmp(choice.data(), key.Choices(), static_cast<size_t>(length)) == 0;
    }
    std::array<uint8_t, kSelectionChoiceSlots> choice{};
    int32_t length = 0;
    ScoredPlan value;
    uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  uint32_t generation_ = 1;
  uint32_t entries_ = 0;
};

// Phoneme names a candidate slot keeps room for: a unit of up to this many phonemes is copied into it
// without allocating (the names themselves are short enough to be kept in place).
constexpr size_t kReservedUnitPhonemes = 4;

void ReserveCandidate(UnitCandidate& candidate) {
  if (candidate.unitPhonemes.capacity() < kReservedUnitPhonemes) candidate.unitPhonemes.reserve(kReservedUnitPhonemes);
}

// The process-wide selection work stores, every candidate slot with room for a unit's phoneme names.
struct SelectionStores {
  SelectionStores()
      : gather(kSelectionRowCapacity),
        pitchWindow(kSelectionRowCapacity),
        dynamicsWindow(kSelectionRowCapacity),
        rows(static_cast<size_t>(kSelectionMaxPositions) * kSelectionRowCapacity) {
    for (std::vector<UnitCandidate>* slots : {&gather, &pitchWindow, &dynamicsWindow, &rows}) {
      for (UnitCandidate& candidate : *slots) ReserveCandidate(candidate);
    }
  }
  std::vector<UnitCandidate> gather;
  std::vector<UnitCandidate> pitchWindow;
  std::vector<UnitCandidate> dynamicsWindow;
  std::vector<UnitCandidate> rows;
  std::array<int32_t, kSelectionChoiceSlots> counts{};
  std::array<int32_t, kSelectionChoiceSlots> current{};
  std::array<int32_t, kSelectionChoiceSlots> best{};
  std::array<int32_t, kSelectionRowCapacity> order{};
  ScoredPlanMemo previousPlans;
  ScoredPlanMemo currentPlans;
};

SelectionStores& Stores() {
  // Built once, thread-safely, at the first selection; a forked child leaves its copy to the system (a
  // thread of the parent may have been selecting at the fork).
  static tkz::platform::ProcessOwned<SelectionStores> stores;
  return *stores;
}

float KeyOf(const UnitCandidate& c) { return c.part != nullptr ? c.part->keyPitch : -FLT_MAX; }
float DynamicsOf(const UnitCandidate& c) { return c.part != nullptr ? c.part->dynamics : 0.0f; }

// Index of the element nearest to value among n elements in ascending order, element i read by at(i);
// ties go to the lower index.
template <class At>
int32_t NearestIn(int32_t n, float value, At at) {
  if (n <= 0) return -1;
  if (value <= at(0)) return 0;
  if (value >= at(n - 1)) return n - 1;
  for (int32_t i = 1; i < n; ++i) {
    const float vi = at(i);
    if (value <= vi) {
      const float previous = at(i - 1);
      return vi - value >= value - previous ? i - 1 : i;
    }
  }
  return n - 1;
}

template <class ValueOf>
int32_t Nearest(const UnitCandidate* list, int32_t n, float value, ValueOf valueOf) {
  return NearestIn(n, value, [&](int32_t i) { return valueOf(list[i]); });
}

// Stable insertion sort of an order of candidates by value: the candidates themselves never move, so
// the gather slots keep the string storage they already hold and sorting allocates nothing.
template <class ValueOf>
void SortOrder(const std::vector<UnitCandidate>& items, std::array<int32_t, kSelectionRowCapacity>& order,
               int32_t n, ValueOf valueOf) {
  for (int32_t i = 1; i < n; ++i) {
    const int32_t moving = order[i];
    const float v = valueOf(items[moving]);
    int32_t j = i;
    while (j > 0 && v < valueOf(items[order[j - 1]])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = moving;
  }
}

// Copies the window [first index with value >= v[lo] - margin, last index with value <= v[hi] + margin]
// of the candidates taken in `order`.
template <class ValueOf>
int32_t CopyWindow(const std::vector<UnitCandidate>& items, const std::array<int32_t, kSelectionRowCapacity>& order,
                   int32_t n, int32_t lo, int32_t hi, float margin, std::vector<UnitCandidate>& out,
                   ValueOf valueOf) {
  auto at = [&](int32_t i) { return valueOf(items[order[i]]); };
  const float low = at(lo) - margin;
  const float high = at(hi) + margin;
  int32_t first = 0;
  while (first < n && at(first) < low) ++first;
  int32_t last = n - 1;
  while (last > hi && at(last) > high) --last;
  int32_t count = 0;
  for (int32_t i = first; i <= last && count < kSelectionRowCapacity; ++i) out[count++] = items[order[i]];
  return count;
}

bool RangeHolds(const UnitRange& range, CDBDataPhUPart* part, int64_t pairIndex) {
  if (range.empty != 0) return false;
  for (auto it = range.first; it != range.last; ++it) {
    if (it->second.part == part && it->second.pairIndex == pairIndex) return true;
  }
  return false;
}

int32_t SegmentCount(const NoteSegments& s) { return std::clamp(s.segmentCount, 0, NoteSegments::kMaxSegments); }

const char* SilenceName(NoteSequencer& sequencer, const NoteSegments& record) {
  const CPhoneticDictionary* d = record.dictionary;
  if (d == nullptr) {
    const CDBSinger* singer = FindPlanSinger(sequencer, record.bank, record.program);
    d = singer != nullptr ? singer->GetDictionary() : nullptr;
  }
  return d != nullptr ? d->GetSilencePhoneme() : "Sil";
}

void ClearSegment(NoteSegments& s, int32_t i) {
  std::memset(s.left[i], 0, NoteSegments::kNameBytes);
  std::memset(s.right[i], 0, NoteSegments::kNameBytes);
  s.unit[i] = nullptr;
  s.range[i] = EmptyUnitRange;
  s.leftMark[i] = 0;
  s.rightMark[i] = 0;
  s.reversed[i] = 0;
}

}  // namespace

void PrepareUnitSelection(std::span<NoteSegments* const> records) {
  // Built once, thread-safely; engines starting on other threads meanwhile only wait for it, and
  // their selections (under the engine mutex) are the only users after that.
  Stores();
  for (NoteSegments* record : records) {
    if (record == nullptr) continue;
    for (UnitCandidate& candidate : record->candidate) ReserveCandidate(candidate);
  }
}

int32_t NearestCandidateByKey(const UnitCandidate* list, int32_t count, float value) {
  return Nearest(list, count, value, KeyOf);
}

int32_t NearestCandidateByDynamics(const UnitCandidate* list, int32_t count, float value) {
  return Nearest(list, count, value, DynamicsOf);
}

ResolvedEnds ResolveSegmentUnits(NoteSequencer& sequencer, NoteSegments& record, int32_t start, int32_t end,
                                 bool allowSubstitutes, int32_t mode) {
  const CDBSinger* singer = FindPlanSinger(sequencer, record.bank, record.program);
  if (singer == nullptr) return {0, 0};
  const ArticulationIndex& index = singer->GetArticulationIndex();
  start = std::max(start, 0);
  end = std::min(end, SegmentCount(record));
  for (int32_t i = start; i < end; ++i) {
    record.range[i] = FindArticulationKey(index, record.left[i], record.right[i]);
    record.reversed[i] = 0;
  }
  int32_t bound = end;
  if (allowSubstitutes) {
    const std::string silence = SilenceName(sequencer, record);
    for (int32_t i = start; i < bound; ++i) {
      if (RangeCount(record.range[i]) > 0) continue;
      const std::string left(record.left[i], strnlen(record.left[i], NoteSegments::kNameBytes));
      const std::string right(record.right[i], strnlen(record.right[i], NoteSegments::kNameBytes));
      if (right == silence) {
        const UnitRange reverse = FindArticulationKey(index, silence.c_str(), left.c_str());
        if (RangeCount(reverse) > 0) {
          record.range[i] = reverse;
          record.reversed[i] = 1;
        }
        continue;
      }
      const UnitRange fromSilence = FindArticulationKey(index, silence.c_str(), right.c_str());
      if (RangeCount(fromSilence) > 0) {
        record.range[i] = fromSilence;
        std::memset(record.left[i], 0, NoteSegments::kNameBytes);
        std::strncpy(record.left[i], silence.c_str(), NoteSegments::kNameBytes - 1);
      }
      if (mode == 1) continue;
      UnitRange toSilence = FindArticulationKey(index, left.c_str(), silence.c_str());
      uint8_t reversed = 0;
      if (RangeCount(toSilence) == 0) {
        toSilence = FindArticulationKey(index, silence.c_str(), left.c_str());
        reversed = 1;
      }
      if (RangeCount(toSilence) > 0 &&
          InsertSegment(record, i, left.c_str(), silence.c_str(), toSilence, 0, 0, reversed)) {
        ++bound;
        ++i;
      }
    }
  }
  ResolvedEnds ends{1, 1};
  if (bound - 1 < start) return ends;
  for (int32_t n = bound - 1; n >= start;) {
    if (RangeCount(record.range[n]) > 0) {
      --n;
      continue;
    }
    if (n == bound - 1) ends.lastKept = 0;
    int32_t u = n - 1;
    while (u >= 0 && RangeCount(record.range[u]) == 0) --u;
    if (u < 0) ends.firstKept = 0;
    const int32_t removed = n - u;
    const int32_t count = SegmentCount(record);
    for (int32_t j = n + 1; j < count; ++j) {
      std::memcpy(record.left[j - removed], record.left[j], NoteSegments::kNameBytes);
      std::memcpy(record.right[j - removed], record.right[j], NoteSegments::kNameBytes);
      record.unit[j - removed] = record.unit[j];
      record.range[j - removed] = record.range[j];
      record.leftMark[j - removed] = record.leftMark[j];
      record.rightMark[j - removed] = record.rightMark[j];
      record.reversed[j - removed] = record.reversed[j];
    }
    for (int32_t j = count - removed; j < count; ++j) ClearSegment(record, j);
    record.segmentCount = count - removed;
    bound = record.segmentCount + start;
    n = u - 1;
  }
  return ends;
}

bool GatherSegmentCandidates(const NoteSegments& record, const NoteSegments* previous, int32_t t,
                             UnitCandidate* rows, int32_t* rowCounts, int32_t rowOffset, float pitchLow,
                             float pitchHigh, float dynamicsLow, float dynamicsHigh, float pitchMargin,
                             float dynamicsMargin, bool firstPosition, bool lastPosition) {
  SelectionStores& st = Stores();
  const int32_t own = record.ownFirstSegment != 0 ? 1 : 0;
  if (t < 0 || t >= NoteSegments::kMaxSegments) return false;
  const int32_t row = t + rowOffset;
  if (row < 0 || row >= kSelectionMaxPositions) return false;
  int32_t gathered = 0;
  const UnitRange& range = record.range[t];
  if (range.empty == 0) {
    for (auto it = range.first; it != range.last && gathered < kSelectionRowCapacity; ++it) {
      const UnitCandidate& c = it->second;
      bool accept = true;
      if (c.pairCount > 1) {
        if ((firstPosition && c.pairIndex != 0) || (lastPosition && c.pairIndex != c.pairCount - 1)) accept = false;
        const int64_t spanFirst = int64_t{t} - c.pairIndex;
        for (int64_t k = spanFirst; accept && k < spanFirst + c.pairCount; ++k) {
          if (k == t) continue;
          const NoteSegments* neighbourRecord = nullptr;
          int64_t neighbour = -1;
          if (k < 0) {
            if (previous == nullptr) {
              accept = false;
              break;
            }
            neighbourRecord = previous;
            neighbour = int64_t{previous->segmentCount} - 1 + k + own;
          } else {
            if (k >= record.segmentCount) {
              accept = false;
              break;
            }
            // The record's own segment k: its segments are numbered from its own first one whether it
            // owns it or shares it, so no shift applies here (a shift would test the wrong segment and
            // reject every multi-pair unit of a note that owns its first segment).
            neighbourRecord = &record;
            neighbour = k;
          }
          if (neighbour < 0 || neighbour >= NoteSegments::kMaxSegments ||
              !RangeHolds(neighbourRecord->range[neighbour], c.part, int64_t{c.pairIndex} + (k - t))) {
            accept = false;
          }
        }
      }
      if (accept) st.gather[gathered++] = c;
    }
  }
  // Ordered by key pitch, then (stably) by loudness, as indexes into the gathered candidates.
  std::array<int32_t, kSelectionRowCapacity>& order = st.order;
  for (int32_t i = 0; i < gathered; ++i) order[i] = i;
  SortOrder(st.gather, order, gathered, KeyOf);
  auto keyAt = [&](int32_t i) { return KeyOf(st.gather[order[i]]); };
  const int32_t pitchLo = NearestIn(gathered, pitchLow, keyAt);
  const int32_t pitchHi = NearestIn(gathered, pitchHigh, keyAt);
  if (pitchLo < 0 || pitchHi < 0) return false;
  const int32_t pitchCount =
      CopyWindow(st.gather, order, gathered, pitchLo, pitchHi, pitchMargin, st.pitchWindow, KeyOf);
  SortOrder(st.gather, order, gathered, DynamicsOf);
  auto dynamicsAt = [&](int32_t i) { return DynamicsOf(st.gather[order[i]]); };
  const int32_t dynLo = NearestIn(gathered, dynamicsLow, dynamicsAt);
  const int32_t dynHi = NearestIn(gathered, dynamicsHigh, dynamicsAt);
  if (dynLo < 0 || dynHi < 0) return false;
  const int32_t dynCount =
      CopyWindow(st.gather, order, gathered, dynLo, dynHi, dynamicsMargin, st.dynamicsWindow, DynamicsOf);

  UnitCandidate* out = rows + static_cast<size_t>(row) * kSelectionRowCapacity;
  int32_t& count = rowCounts[row];
  count = 0;
  for (int32_t i = 0; i < pitchCount; ++i) {
    for (int32_t j = 0; j < dynCount && count < kSelectionRowCapacity; ++j) {
      if (st.dynamicsWindow[j] == st.pitchWindow[i]) out[count++] = st.pitchWindow[i];
    }
  }
  if (count > 0) return true;
  for (int32_t i = 0; i < pitchCount && count < kSelectionRowCapacity; ++i) out[count++] = st.pitchWindow[i];
  for (int32_t j = 0; j < dynCount && count < kSelectionRowCapacity; ++j) {
    bool inPitch = false;
    for (int32_t i = 0; i < pitchCount && !inPitch; ++i) inPitch = st.dynamicsWindow[j] == st.pitchWindow[i];
    if (!inPitch) out[count++] = st.dynamicsWindow[j];
  }
  return count > 0;
}

namespace {

struct SelectionFrame {
  NoteSegments& previous;
  NoteSegments& current;
  int32_t P;
  int32_t C;
  int32_t own;
  int32_t S;
  int32_t total;
};

// Writes the choice of every position from S on into both records.
void WriteChoice(const SelectionFrame& f, const std::array<int32_t, kSelectionChoiceSlots>& choice,
                 SelectionStores& st = Stores()) {
  auto candidateAt = [&](int32_t q) -> const UnitCandidate& {
    return st.rows[static_cast<size_t>(q) * kSelectionRowCapacity + static_cast<size_t>(choice[q])];
  };
  for (int32_t q = f.S; q < f.P; ++q) f.previous.candidate[q] = candidateAt(q);
  const int32_t offset = f.own != 0 ? f.P : f.P - 1;
  for (int32_t q = std::max(f.S, offset); q < f.total; ++q) f.current.candidate[q - offset] = candidateAt(q);
}

// One search over the combinations of the rows: the two notes' plans and how each is scored.
struct SelectionSearch {
  SelectionStores& stores;
  NoteSequencer& sequencer;
  SelectionFrame frame;
  int32_t Fp, Fs, Fe;
  int32_t previousFrom, previousTo, currentFrom, currentTo;
  bool previousAllowReserve, currentAllowReserve, previousCompress, currentCompress;
  int32_t window;
  int64_t combinationBudget;

  int32_t Offset() const { return frame.own != 0 ? frame.P : frame.P - 1; }

  // The previous note's plan reads its own candidates and the current note's second one; the current
  // note's plan its own candidates and the previous note's last but one. Positions before S stay as
  // they are during a search.
  ChoiceKey PreviousKey() const {
    ChoiceKey key;
    for (int32_t q = frame.S; q < std::min(frame.P, frame.total); ++q) key.AddPosition(q);
    const int32_t next = Offset() + 1;
    if (next >= frame.S && next < frame.total && next >= frame.P) key.AddPosition(next);
    return key;
  }
  ChoiceKey CurrentKey() const {
    ChoiceKey key;
    const int32_t before = frame.P - 2;
    if (before >= frame.S && before < Offset()) key.AddPosition(before);
    for (int32_t q = std::max(frame.S, Offset()); q < frame.total; ++q) key.AddPosition(q);
    return key;
  }

  // Each plan scored for the candidates in the records (the previous note's first: that is the order
  // in which their durations are fitted).
  ScoredPlan ScorePrevious() const {
    const PlanCost cost = ScoreSegmentPlan(sequencer, Fp, Fs, frame.previous, nullptr, &frame.current, previousFrom,
                                           previousTo, previousAllowReserve, previousCompress, window);
    return {cost, SumPlannedDurations(frame.previous, 2 * frame.S, 2 * frame.P - 1)};
  }
  ScoredPlan ScoreCurrent() const {
    const PlanCost cost = ScoreSegmentPlan(sequencer, Fs, Fe, frame.current, &frame.previous, nullptr, currentFrom,
                                           currentTo, currentAllowReserve, currentCompress, window);
    return {cost, SumPlannedDurations(frame.current, currentFrom, currentTo)};
  }

  // The candidate the current note's first segment takes under a choice.
  const UnitCandidate& CurrentFirst(const std::array<int32_t, kSelectionChoiceSlots>& choice) const {
    const int32_t q = Offset();
    if (q < frame.S) return frame.current.candidate[0];
    return stores.rows[static_cast<size_t>(q) * kSelectionRowCapacity + static_cast<size_t>(choice[q])];
  }

  double CombinationCost(const ScoredPlan& previous, const ScoredPlan& current, const UnitCandidate& first) const {
    const double prevHalves = previous.halves;
    const double curHalves = current.halves;
    const double V = prevHalves + curHalves;
    const double W = static_cast<double>(Fe) - Fp;
    double cost = current.cost.timing * (W > 0 ? (static_cast<double>(Fe) - Fs) / W : 1.0) +
                  current.cost.shape * (V > 0 ? curHalves / V : 1.0) +
                  previous.cost.timing * (W > 0 ? (static_cast<double>(Fs) - Fp) / W : 1.0) +
                  previous.cost.shape * (V > 0 ? prevHalves / V : 1.0);
    if (frame.C > 0 && first.part != nullptr && first.pairCount > 1 && first.pairIndex != first.pairCount - 1) {
      cost += kUnfinishedUnitPenalty;
    }
    return cost;
  }

  // What the search keeps of one note's plan: the choices it depends on, its score for the combination
  // at hand, the scores of the plans that fitted their durations, and where the record's durations come
  // from (see Score).
  struct NotePlan {
    NotePlan(const ChoiceKey& choices, ScoredPlanMemo& remembered, bool isPrevious)
        : key(choices), memo(remembered), previousNote(isPrevious) {}
    ChoiceKey key;
    ScoredPlanMemo& memo;
    bool previousNote;
    ScoredPlan score;
    // The plan whose fit the record's durations hold (none: the durations it came with), and the last
    // plan, in the order of the combinations, whose fit wrote durations, with a combination that makes it.
    PlanChoices fitted;
    PlanChoices lastFitting;
    std::array<int32_t, kSelectionChoiceSlots> lastFittingCombination{};
  };

  // The note's plan for `combination` (its candidates in the records) fitted and scored. A plan whose
  // fit writes durations is scored from its choices alone and is remembered. A plan whose stretch is
  // impossible keeps the durations the record holds, which scoring every combination in turn would have
  // left as the last plan before it that fitted them: where other plans' scores were taken from memory
  // since that fit, it is fitted again first (one fit); such a plan is not remembered.
  ScoredPlan Score(NotePlan& note, const std::array<int32_t, kSelectionChoiceSlots>& combination) {
    ScoredPlan score = note.previousNote ? ScorePrevious() : ScoreCurrent();
    if (!score.cost.keptEarlierDurations) {
      note.fitted.Take(note.key);
      note.lastFitting = note.fitted;
      note.lastFittingCombination = combination;
      note.memo.Add(note.key, score);
      return score;
    }
    if (note.fitted != note.lastFitting) {
      WriteChoice(frame, note.lastFittingCombination, stores);
      note.previousNote ? ScorePrevious() : ScoreCurrent();
      note.fitted = note.lastFitting;
      WriteChoice(frame, combination, stores);
      score = note.previousNote ? ScorePrevious() : ScoreCurrent();
    }
    return score;
  }

  // Whether the note's plan for the current combination is known without scoring it (into note.score):
  // its choices did not change since the last combination, or a plan of the same choices fitted before.
  bool Recall(NotePlan& note, int32_t changedFrom, bool first) {
    if (!note.key.Update(stores.current, changedFrom) && !first) return true;
    const ScoredPlan* known = note.memo.Find(note.key);
    if (known == nullptr) return false;
    note.score = *known;
    note.lastFitting.Take(note.key);
    note.lastFittingCombination = stores.current;
    return true;
  }

  // The combinations in odometer order (the last position turns fastest), up to the budget; the first
  // of the cheapest is kept and written into the records (false when none could be chosen). Each note's
  // plan is scored once per distinct set of its choices, unless its stretch is impossible (see Score).
  // The records end as scoring every combination in turn leaves them: the durations of the last
  // combination scored, the candidates of the one kept.
  bool Run() {
    SelectionStores& st = stores;
    const int32_t S = frame.S;
    const int32_t total = frame.total;
    for (int32_t q = S; q < total; ++q) st.current[q] = 0;
    st.previousPlans.Clear();
    st.currentPlans.Clear();
    NotePlan previous{PreviousKey(), st.previousPlans, true};
    NotePlan current{CurrentKey(), st.currentPlans, false};
    double best = kNoBestCost;
    int64_t tried = 0;
    bool recordsHoldLast = true;  // the records hold the last combination as its scoring left them
    bool chosen = true;
    int32_t changedFrom = S;  // the first position the last step changed (every one at first)
    for (bool first = true;; first = false) {
      const bool previousKnown = Recall(previous, changedFrom, first);
      const bool currentKnown = Recall(current, changedFrom, first);
      recordsHoldLast = !previousKnown && !currentKnown;
      if (!previousKnown || !currentKnown) WriteChoice(frame, st.current, st);
      if (!previousKnown) previous.score = Score(previous, st.current);
      if (!currentKnown) current.score = Score(current, st.current);
      if (previous.score.cost.shape == FLT_MAX || previous.score.cost.timing == FLT_MAX ||
          current.score.cost.shape == FLT_MAX || current.score.cost.timing == FLT_MAX) {
        chosen = false;
        break;
      }
      const double cost = CombinationCost(previous.score, current.score, CurrentFirst(st.current));
      if (cost < best) {
        best = cost;
        st.best = st.current;
      }
      if (++tried >= combinationBudget) break;
      int32_t q = total - 1;
      while (q >= S) {
        if (++st.current[q] < st.counts[q]) break;
        st.current[q] = 0;
        --q;
      }
      if (q < S) {
        // Every combination scored: the last one took every row's last candidate.
        for (int32_t p = S; p < total; ++p) st.current[p] = st.counts[p] - 1;
        break;
      }
      changedFrom = q;
    }
    if (!recordsHoldLast) {
      WriteChoice(frame, st.current, st);
      Score(previous, st.current);
      Score(current, st.current);
    }
    if (!chosen || best >= kNoBestCost) return false;
    WriteChoice(frame, st.best, st);
    return true;
  }
};

}  // namespace

bool SelectSegmentUnits(NoteSequencer& sequencer, int32_t Fp, int32_t Fs, int32_t Fe, NoteSegments& previous,
                        NoteSegments& current, int32_t S, int32_t excludeLastHalf, bool previousAllowReserve,
                        bool currentAllowReserve, bool previousCompress, bool currentCompress, int32_t window,
                        int64_t combinationBudget) {
  const int32_t P = previous.segmentCount;
  const int32_t C = current.segmentCount;
  const int32_t own = current.ownFirstSegment != 0 ? 1 : 0;
  if (P < 0 || C < 0 || P > NoteSegments::kMaxSegments || C > NoteSegments::kMaxSegments) return false;
  // A shared first segment needs a previous note to share it with.
  if (own == 0 && P == 0) return false;
  const int32_t total = P + C - (own != 0 ? 0 : 1);
  if (Fs < Fp || Fe < Fs || S < 0 || S > total || total > kSelectionMaxPositions) return false;
  SelectionStores& st = Stores();
  if (S == total) return true;
  const int32_t offset = own != 0 ? P : P - 1;

  if (Fp == Fe) {
    auto first = [](NoteSegments& r, int32_t i) {
      r.candidate[i] = RangeCount(r.range[i]) > 0 ? r.range[i].first->second : DefaultUnitCandidate;
    };
    for (int32_t i = S; i < P; ++i) first(previous, i);
    for (int32_t j = std::max(S - P, 0); j < C; ++j) first(current, j);
    return true;
  }

  TrackTimeline* timeline = sequencer.timeline;
  if (timeline == nullptr) return false;
  float pitchLow = FLT_MAX;
  float pitchHigh = -FLT_MAX;
  float dynamicsLow = FLT_MAX;
  float dynamicsHigh = -FLT_MAX;
  for (int32_t frame = Fp; frame < Fe; ++frame) {
    const FrameParams* p = timeline->FrameParamsAt(frame);
    if (p == nullptr) return false;
    pitchLow = std::min(pitchLow, p->pitch);
    pitchHigh = std::max(pitchHigh, p->pitch);
    dynamicsLow = std::min(dynamicsLow, p->dynamics);
    dynamicsHigh = std::max(dynamicsHigh, p->dynamics);
  }

  for (int32_t q = S; q < total; ++q) {
    const bool inPrevious = q < offset;
    const bool gathered =
        inPrevious ? GatherSegmentCandidates(previous, nullptr, q, st.rows.data(), st.counts.data(), 0, pitchLow,
                                             pitchHigh, dynamicsLow, dynamicsHigh, kSelectionPitchMargin,
                                             kSelectionDynamicsMargin, q == S, q == total - 1)
                   : GatherSegmentCandidates(current, &previous, q - offset, st.rows.data(), st.counts.data(), offset,
                                             pitchLow, pitchHigh, dynamicsLow, dynamicsHigh, kSelectionPitchMargin,
                                             kSelectionDynamicsMargin, q == S, q == total - 1);
    if (!gathered) return false;
  }

  // Candidates of units that span several positions are offered at every position they cover.
  for (int32_t q = S; q < total; ++q) {
    for (int32_t i = 0; i < st.counts[q]; ++i) {
      // Derived candidates go to other rows only, so this reference stays valid (and copies nothing).
      const UnitCandidate& c = st.rows[static_cast<size_t>(q) * kSelectionRowCapacity + i];
      if (c.pairCount <= 1) continue;
      const int64_t spanFirst = int64_t{q} - c.pairIndex;
      for (int64_t k = spanFirst; k < spanFirst + c.pairCount; ++k) {
        if (k == q || k < S || k >= total) continue;
        const int64_t x = int64_t{c.pairIndex} + (k - q);
        UnitCandidate* row = st.rows.data() + static_cast<size_t>(k) * kSelectionRowCapacity;
        int32_t& count = st.counts[static_cast<size_t>(k)];
        bool present = false;
        for (int32_t j = 0; j < count && !present; ++j) present = row[j].part == c.part && row[j].pairIndex == x;
        if (present || count >= kSelectionRowCapacity || x < 0 || x + 1 >= c.PhonemeCount()) continue;
        UnitCandidate& derived = row[count++];
        derived = c;
        derived.pairIndex = static_cast<int32_t>(x);
        derived.leftPhoneme = c.unitPhonemes[static_cast<size_t>(x)];
        derived.rightPhoneme = c.unitPhonemes[static_cast<size_t>(x) + 1];
        derived.derived = 1;
      }
    }
  }

  const int32_t previousTo = own != 0 ? 2 * P : 2 * P - 1;
  SelectionSearch search{st,
                         sequencer,
                         SelectionFrame{previous, current, P, C, own, S, total},
                         Fp,
                         Fs,
                         Fe,
                         std::min(2 * S, previousTo),
                         previousTo,
                         2 * std::max(S - P, 0) + (own != 0 ? 0 : 1),
                         2 * C - excludeLastHalf,
                         previousAllowReserve,
                         currentAllowReserve,
                         previousCompress,
                         currentCompress,
                         window,
                         combinationBudget};
  return search.Run();
}

void PairUnitEvents(NoteSequencer& sequencer, int32_t fromFrame) {
  TrackTimeline* timeline = sequencer.timeline;
  if (timeline == nullptr) return;
  NoteEventRing& events = timeline->Events();
  const int32_t count = events.Count();
  int32_t first = count;
  while (first > 0 && events.At(first - 1).startFrame >= fromFrame) --first;
  if (first == count) return;
  int32_t groupStart = first;
  while (groupStart < count) {
    int32_t groupEnd = groupStart + 1;
    while (groupEnd < count && events.At(groupStart).reversed == 0 && events.At(groupEnd).reversed == 0 &&
           DBUnitRef::Precedes(events.At(groupEnd - 1).candidate, events.At(groupEnd).candidate)) {
      ++groupEnd;
    }
    // An event joined before this walk keeps what it has; the flags this walk sets on the next event do
    // not count (else every event after a join would keep its pushed regions and never join onwards).
    bool joinedBefore = events.At(groupStart).joinedAtStart != 0 || events.At(groupStart).joinedAtEnd != 0;
    for (int32_t e = groupStart; e < groupEnd; ++e) {
      NoteEvent& event = events.At(e);
      const bool skip = joinedBefore;
      if (e + 1 < groupEnd) {
        joinedBefore = events.At(e + 1).joinedAtStart != 0 || events.At(e + 1).joinedAtEnd != 0;
      }
      if (skip) continue;
      const int32_t u = e - groupStart;
      event.firstRegion = 2 * u + (event.reversed != 0 ? 1 : 0);
      event.secondRegion = 2 * u + (event.reversed != 0 ? 0 : 1);
      if (groupEnd - groupStart >= 2 && e + 1 < groupEnd) {
        NoteEvent& next = events.At(e + 1);
        const FrameSlot* endSlot = timeline->FrameSlotAt(event.endFrame - 1);
        const FrameSlot* startSlot = timeline->FrameSlotAt(next.startFrame);
        if (endSlot != nullptr && startSlot != nullptr) {
          const float b = endSlot->unitPosition;
          const float c = startSlot->unitPosition;
          if (b >= 0.0f && c >= 0.0f && c - b < 1.5f) {
            event.joinedAtEnd = 1;
            next.joinedAtStart = 1;
          }
        }
      }
    }
    groupStart = groupEnd;
  }
}

int32_t LeftLength(const UnitCandidate& c) { return SpanALength(CandidateRegion(c, 0)); }
int32_t LeftMarkLength(const UnitCandidate& c) { return SpanBLength(CandidateRegion(c, 0)); }
int32_t LeftOutsideMark(const UnitCandidate& c) { return LeftLength(c) - LeftMarkLength(c); }
int32_t RightLength(const UnitCandidate& c) { return SpanALength(CandidateRegion(c, 1)); }
int32_t RightMarkLength(const UnitCandidate& c) { return SpanBLength(CandidateRegion(c, 1)); }
int32_t RightOutsideMark(const UnitCandidate& c) { return RightLength(c) - RightMarkLength(c); }
int32_t PairMarkLength(const UnitCandidate& c) { return LeftMarkLength(c) + RightMarkLength(c); }
int32_t PairLength(const UnitCandidate& c) { return LeftLength(c) + RightLength(c); }

}  // namespace TKZ5
