/*
 * Builds and queries a multimap from pair key text such as "[a k]" to every place that pair occurs
 * in a singer's recorded articulation units. BuildArticulationIndex finds the singer's
 * "voice"/"articulation" array. For each distinct phoneme name in the dictionary, it gives that
 * name's category array to IndexBuilder. IndexBuilder walks nested "^" arrays, picks the matching
 * unit chunks and turns each recorded part into one candidate per pair the unit spans.
 * FindArticulationKey and RangeCount read ranges of the map, and MaxEntriesPerKey measures its
 * widest key.
 */
#include "voicedb/articulation_index.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {
alignas(UnitCandidate) unsigned char g_defaultCandidate[sizeof(UnitCandidate)];
}  // namespace
const UnitCandidate& DefaultUnitCandidate = *::new (g_defaultCandidate) UnitCandidate{};
const UnitRange EmptyUnitRange{};

void AssignStringArray(std::vector<std::string>& target, const std::vector<std::string>& source) {
  // A vector may not be assigned from its own iterators, so a call with the same vector on both
  // sides leaves it as it is.
  if (&target == &source) return;
  target.assign(source.begin(), source.end());
}

int32_t ArticulationIndex::MaxEntriesPerKey() const {
  int32_t largest = 0;
  // Walks one key group at a time, because upper_bound jumps past every entry of the current key;
  // three "[a k]" entries and one "[k i]" give 3.
  for (auto entry = begin(); entry != end();) {
    const auto next = upper_bound(entry->first);
    const auto n = static_cast<int32_t>(std::distance(entry, next));
    if (n > largest) largest = n;
    entry = next;
  }
  return largest;
}

int32_t RangeCount(const UnitRange& range) {
  // The flag is checked first, so a default range and EmptyUnitRange count 0 without their
  // value-initialized iterators being used.
  if (range.empty != 0) return 0;
  return static_cast<int32_t>(std::distance(range.first, range.last));
}

std::string ArticulationKey(const std::string& left, const std::string& right) {
  std::string key;
  key.reserve(left.size() + right.size() + 3);
  key += '[';
  key += left;
  key += ' ';
  key += right;
  key += ']';
  return key;
}

UnitRange FindArticulationKey(const ArticulationIndex& index, const char* left, const char* right) {
  // A null name is looked up as an empty string. With no matching key, equal_range gives first ==
  // last, so RangeCount still gives 0 although the flag is cleared.
  const auto found = index.equal_range(ArticulationKey(left != nullptr ? left : "", right != nullptr ? right : ""));
  UnitRange range;
  range.first = found.first;
  range.last = found.second;
  range.empty = 0;
  return range;
}

namespace {

constexpr const char* kArticulationName = "articulation";

class IndexBuilder {
 public:
  IndexBuilder(ArticulationIndex& index, const CPhoneticDictionary& dictionary)
      : index_(index), dictionary_(dictionary) {
    // The dictionary index of every phoneme name: the first phoneme that carries it.
    for (int32_t i = 0; i < dictionary_.GetPhonemeCount(); ++i) {
      // emplace leaves an existing key alone, so a name repeated in the dictionary keeps the index
      // of its first record.
      if (const PhonemeRecord* record = dictionary_.GetRecord(i)) firstIndex_.emplace(record->name, i);
    }
  }

  void IndexLevel(const CChunkArray* array, int depth) {
    if (array == nullptr) return;
    // The children by name, each name's children in their order (a level is visited once per phoneme).
    std::unordered_map<std::string, std::vector<CChunk*>> byName;
    for (int i = 0; i < array->GetChildCount(); ++i) {
      if (CChunk* child = array->GetChild(i)) byName[child->GetName()].push_back(child);
    }
    for (int32_t q = 0; q < dictionary_.GetPhonemeCount(); ++q) {
      const PhonemeRecord* record = FirstPlaceOfName(q);
      if (record == nullptr) continue;
      // Among the children of this name, only the first unit whose phuId equals the phoneme's
      // dictionary index is indexed.
      if (const auto named = byName.find(record->name); named != byName.end()) {
        for (CChunk* child : named->second) {
          auto* unit = dynamic_cast<CDBDataPhU*>(child);
          if (unit != nullptr && unit->phuId == q) {
            IndexUnit(unit);
            break;
          }
        }
      }
      // Only the first child called "^" + name is followed, and only when it is a chunk array. The
      // recursion goes one phoneme deeper, e.g. from the "a" category into "^k", whose units are
      // chains a, k, x.
      if (const auto nested = byName.find(std::string("^") + record->name); nested != byName.end()) {
        IndexLevel(dynamic_cast<const CChunkArray*>(nested->second.front()), depth + 1);
      }
    }
  }

  // The phoneme at q when q is the first place of its name in the dictionary, else null. A name that
  // a dictionary read from a file repeats is visited once: each repeat would list the same units again
  // and, through nested "^" arrays, multiply the visits at every depth.
  const PhonemeRecord* FirstPlaceOfName(int32_t q) const {
    const PhonemeRecord* record = dictionary_.GetRecord(q);
    if (record == nullptr) return nullptr;
    const auto first = firstIndex_.find(record->name);
    return first != firstIndex_.end() && first->second == q ? record : nullptr;
  }

 private:
  void IndexUnit(CDBDataPhU* unit) {
    // The names from the category down to the unit, each without a leading "^".
    std::vector<std::string> chain;
    // Climbs to the chunk named "articulation", or to the root when there is none, putting each
    // name in front. Unit "i" inside "^k" inside "a" gives the chain a, k, i.
    for (CChunk* link = unit; link != nullptr && std::strcmp(link->GetName(), kArticulationName) != 0;
         link = link->GetParent()) {
      const char* name = link->GetName();
      chain.insert(chain.begin(), std::string(name[0] == '^' ? name + 1 : name));
    }
    // A one-name chain holds no pair, and a unit without children has no part to point at.
    if (chain.size() < 2 || unit->GetChildCount() == 0) return;
    const auto pairCount = static_cast<int32_t>(chain.size() - 1);
    // Each recorded part gets its own candidates. For the chain a, k, i this adds "[a k]" with
    // pairIndex 0 and "[k i]" with pairIndex 1, both with pairCount 2.
    for (int p = 0; p < unit->GetChildCount(); ++p) {
      CDBDataPhUPart* part = unit->PartAt(p);
      if (part == nullptr) continue;  // only recorded parts hold the unit
      UnitCandidate candidate;
      candidate.part = part;
      candidate.pairCount = pairCount;
      AssignStringArray(candidate.unitPhonemes, chain);
      for (int32_t e = 0; e < pairCount; ++e) {
        candidate.pairIndex = e;
        candidate.leftPhoneme = chain[static_cast<size_t>(e)];
        candidate.rightPhoneme = chain[static_cast<size_t>(e) + 1];
        index_.emplace(ArticulationKey(candidate.leftPhoneme, candidate.rightPhoneme), candidate);
      }
    }
  }

  ArticulationIndex& index_;
  const CPhoneticDictionary& dictionary_;
  std::unordered_map<std::string, int32_t> firstIndex_;
};

}  // namespace

void BuildArticulationIndex(ArticulationIndex& index, CDBSinger* singer) {
  // Cleared first, so each early return below leaves an empty index rather than a stale one.
  index.clear();
  if (singer == nullptr || singer->GetDictionary() == nullptr) return;
  auto* voice = dynamic_cast<CChunkArray*>(singer->FindChild("voice"));
  if (voice == nullptr) return;
  auto* articulation = dynamic_cast<CChunkArray*>(voice->FindChild(kArticulationName));
  if (articulation == nullptr) return;
  const CPhoneticDictionary& dictionary = *singer->GetDictionary();
  IndexBuilder builder(index, dictionary);
  // Each distinct name opens its category array directly under "articulation"; a missing or
  // non-array child becomes null, and IndexLevel ignores it.
  for (int32_t p = 0; p < dictionary.GetPhonemeCount(); ++p) {
    const PhonemeRecord* record = builder.FirstPlaceOfName(p);
    if (record == nullptr) continue;
    builder.IndexLevel(dynamic_cast<const CChunkArray*>(articulation->FindChild(record->name)), 1);
  }
}

void BuildArticulationIndex(CDBSinger* singer) {
  if (singer != nullptr) BuildArticulationIndex(singer->GetArticulationIndex(), singer);
}

}  // namespace TKZ5
