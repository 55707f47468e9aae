#include "score/stationary_fill.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "platform/engine_lock.h"
#include "score/note_planner.h"
#include "score/note_sequencer.h"
#include "score/stationary_unit_helpers.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

constexpr int32_t kBanks = 128;
constexpr int32_t kPrograms = 16384;

}  // namespace

void GroupByLoudness(std::vector<CDBDataPhUPart*>& parts, StationaryGroupMap& groups) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const CDBDataPhUPart* a, const CDBDataPhUPart* b) { return a->dynamics < b->dynamics; });
  auto store = [&](std::vector<CDBDataPhUPart*> members, float key) {
    std::stable_sort(members.begin(), members.end(),
                     [](const CDBDataPhUPart* a, const CDBDataPhUPart* b) { return a->keyPitch < b->keyPitch; });
    groups.emplace(key, std::move(members));  // an existing key keeps its earlier group
  };
  std::vector<CDBDataPhUPart*> current;
  double sum = 0.0;
  for (size_t i = 0; i < parts.size(); ++i) {
    CDBDataPhUPart* part = parts[i];
    if (current.empty()) {
      current.push_back(part);
      sum = part->dynamics;
      continue;
    }
    const float mean = static_cast<float>(sum / static_cast<double>(current.size()));
    // The last part joins the current group whatever its key, without entering its mean.
    if (i + 1 == parts.size()) {
      current.push_back(part);
      store(std::move(current), mean);
      return;
    }
    if (std::fabs(mean - part->dynamics) <= kLoudnessGroupTolerance) {
      current.push_back(part);
      sum += part->dynamics;
    } else {
      store(std::move(current), mean);
      current = {part};
      sum = part->dynamics;
    }
  }
  if (!current.empty()) store(std::move(current), static_cast<float>(sum / static_cast<double>(current.size())));
}

namespace {

void IndexSinger(const CDBSinger* singer, int32_t shortest, StationaryPhonemeMap& phonemes) {
  const CPhoneticDictionary* dictionary = singer->GetDictionary();
  const CChunkArray* stationary = StationaryArrayOf(singer);
  if (dictionary == nullptr || stationary == nullptr) return;
  for (const auto& record : dictionary->phonemes) {
    if (record == nullptr) continue;
    const CDBDataPhU* unit = FindPhUInCategory("normal", record->name, stationary, dictionary);
    if (unit == nullptr) continue;
    std::vector<CDBDataPhUPart*> kept;
    for (int i = 0; i < unit->GetChildCount(); ++i) {
      CDBDataPhUPart* part = unit->PartAt(i);
      if (part != nullptr && part->frameCount >= shortest) kept.push_back(part);
    }
    if (kept.empty()) continue;
    GroupByLoudness(kept, phonemes[record->name]);
  }
}

// Index of the value nearest to x among ascending values (equal distance: the lower; beyond the ends:
// the first or the last).
template <class ValueAt>
size_t NearestAscending(size_t n, float x, ValueAt valueAt) {
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {  // first value >= x
    const size_t mid = (lo + hi) / 2;
    if (valueAt(mid) < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return 0;
  if (lo == n) return n - 1;
  return valueAt(lo) - x < x - valueAt(lo - 1) ? lo : lo - 1;
}

// The loudness group whose key is nearest to x (equal distance: the lower key; beyond the ends: the
// first or the last); groups is not empty.
const std::vector<CDBDataPhUPart*>* NearestGroup(const StationaryGroupMap& groups, float x) {
  auto above = groups.lower_bound(x);
  if (above == groups.begin()) return &above->second;
  auto below = std::prev(above);
  if (above == groups.end()) return &below->second;
  return above->first - x < x - below->first ? &above->second : &below->second;
}

// Runs shorter than `shortest` merged by the fill's rule, among the runs from index `first` on (the
// earlier ones belong to another list kept in the same storage); Run has `frames` and one payload.
template <class Run>
void AbsorbShortRuns(std::vector<Run>& runs, int32_t shortest, size_t first = 0) {
  size_t i = first;
  while (i < runs.size()) {
    if (runs[i].frames >= shortest) {
      ++i;
      continue;
    }
    size_t end = i;
    int64_t total = 0;
    size_t longest = i;
    while (end < runs.size() && runs[end].frames < shortest) {
      total += runs[end].frames;
      if (runs[end].frames >= runs[longest].frames) longest = end;
      ++end;
    }
    const bool atStart = i == first;
    const bool atEnd = end == runs.size();
    if (total >= shortest || (atStart && atEnd)) {
      Run merged = runs[longest];
      merged.frames = static_cast<int32_t>(total);
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i + 1), runs.begin() + static_cast<std::ptrdiff_t>(end));
      runs[i] = merged;
      ++i;
    } else if (atStart) {
      runs[end].frames += static_cast<int32_t>(total);
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(end));
    } else if (atEnd) {
      runs[i - 1].frames += static_cast<int32_t>(total);
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.end());
    } else {
      const int32_t following = RoundHalfAwayToInt(static_cast<double>(total) * 0.5);
      runs[end].frames += following;
      runs[i - 1].frames += static_cast<int32_t>(total) - following;
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
}

// Frames grouped by a per-frame choice: where the choice changes, the frames counted so far form a run
// of the value they chose (not the newly chosen one, which would give every run but the last its
// neighbour's units); the last frame closes the last run.
template <class Run, class Choose>
void FormRuns(std::vector<Run>& runs, int32_t frames, Choose choose) {
  int32_t count = 0;
  auto previous = choose(0);
  for (int32_t i = 0; i < frames; ++i) {
    const auto chosen = choose(i);
    if (i > 0 && chosen != previous) {
      runs.push_back({count, previous});
      count = 0;
    }
    ++count;
    previous = chosen;
    if (i == frames - 1) runs.push_back({count, chosen});
  }
}

}  // namespace

void ClearUnitLookup(NoteSequencer& sequencer) { sequencer.unitLookup.clear(); }

void RebuildUnitLookup(NoteSequencer& sequencer) {
  ClearUnitLookup(sequencer);
  if (sequencer.instance == nullptr) return;
  VoiceRegistry* registry = sequencer.instance->Registry();
  if (registry == nullptr) return;
  const int32_t shortest = MinStationaryFrames(sequencer.instance->FramePeriod());
  for (int32_t bank = 0; bank < kBanks; ++bank) {
    for (int32_t program = 0; program < kPrograms; ++program) {
      CDBSinger* singer = nullptr;
      bool catalogued = true;
      {
        // The registry's tables are shared with the other engines, which bind voices in them.
        tkz::platform::EngineLock lock(sequencer.instance->EngineMutex());
        singer = registry->FindSingerById(bank, program);
        if (singer == nullptr) {
          catalogued = registry->CatalogueHasVoice(bank, program);
          if (catalogued) singer = registry->GetOrLoadSinger(bank, program);
        }
      }
      if (!catalogued) break;
      if (singer == nullptr) continue;
      // What is indexed (the singer's units) does not change once it is loaded.
      StationaryPhonemeMap phonemes;
      IndexSinger(singer, shortest, phonemes);
      sequencer.unitLookup[{bank, program}] = std::move(phonemes);
    }
  }
}

const StationaryGroupMap* FindStationaryGroups(const NoteSequencer& sequencer, int32_t bank, int32_t program,
                                               const char* phoneme) {
  const auto voice = sequencer.unitLookup.find({bank, program});
  if (voice == sequencer.unitLookup.end() || phoneme == nullptr) return nullptr;
  const auto entry = voice->second.find(phoneme);
  return entry != voice->second.end() && !entry->second.empty() ? &entry->second : nullptr;
}

void SetStationaryCandidate(UnitCandidate& candidate, CDBDataPhUPart* part, const char* phoneme) {
  candidate.part = part;
  candidate.pairIndex = -1;
  candidate.pairCount = -1;
  candidate.leftPhoneme = phoneme;
  candidate.rightPhoneme.clear();
  candidate.unitPhonemes.assign(1, phoneme);
  candidate.derived = 0;
}

int32_t FillStationaryFrames(NoteSequencer& sequencer, int32_t frames, const char* phoneme, int32_t window,
                             bool continueFlag, double time, int32_t bank, int32_t program, int32_t mark) {
  if (sequencer.timeline == nullptr || frames <= 0) return 0;
  TrackTimeline& timeline = *sequencer.timeline;
  const int32_t shortest = std::min(window, frames);
  const int32_t start = timeline.PlannedFrameCount();
  const StationaryGroupMap* groups = FindStationaryGroups(sequencer, bank, program, phoneme);
  if (groups == nullptr) {
    AdvanceTimeline(sequencer, frames);
    return 1;
  }

  // Loudness runs. The fill runs inside a render call: the run lists are the sequencer's, reserved
  // when it was bound, and the groups are searched in the index itself.
  std::vector<StationaryRun>& runs = sequencer.runList;
  runs.clear();
  FormRuns(runs, frames, [&](int32_t i) {
    const FrameParams* p = timeline.FrameParamsAt(start + i);
    return NearestGroup(*groups, p != nullptr ? p->dynamics : 0.0f);
  });
  AbsorbShortRuns(runs, shortest);

  // Part runs within each loudness run, each loudness run's absorbed on its own.
  std::vector<StationaryPartRun>& partRuns = sequencer.partRunList;
  partRuns.clear();
  int32_t offset = 0;
  for (const StationaryRun& run : runs) {
    const std::vector<CDBDataPhUPart*>& parts = *run.group;
    const size_t first = partRuns.size();
    FormRuns(partRuns, run.frames, [&](int32_t i) {
      const FrameParams* p = timeline.FrameParamsAt(start + offset + i);
      const float pitch = p != nullptr ? p->pitch : 0.0f;
      return parts[NearestAscending(parts.size(), pitch, [&](size_t k) { return parts[k]->keyPitch; })];
    });
    AbsorbShortRuns(partRuns, shortest, first);
    offset += run.frames;
  }

  // Pieces.
  CDBSinger* singer = FindPlanSinger(sequencer, bank, program);
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  const int32_t minimum = sequencer.instance != nullptr ? MinStationaryFrames(sequencer.instance->FramePeriod()) : 0;
  CDBDataPhUPart* best = FindBestStationaryPart(phoneme, StationaryArrayOf(singer), dictionary, minimum);
  FluctuationSource& fluctuation = sequencer.fluctuation[0];
  int32_t pushed = 0;
  bool firstPiece = !continueFlag;
  for (const StationaryPartRun& run : partRuns) {
    const int32_t L = run.part->frameCount;
    int32_t R = run.frames;
    while (R > 0) {
      const float D1 = fluctuation.Draw(0.25f, 0.2f, time);
      const float D2 = fluctuation.Draw(0.15f, 0.1f, time);
      const int32_t ov = RoundHalfAwayToInt(static_cast<double>(L) * D1);
      const int32_t ed = RoundHalfAwayToInt(static_cast<double>(L) * D2);
      int32_t E = 0;
      int32_t len = 0;
      if (R <= L) {
        if (firstPiece) {
          len = R;
        } else {
          E = std::min(L - R, ov);
          len = R + E;
        }
      } else if (firstPiece) {
        len = R - L < shortest ? RoundHalfAwayToInt(static_cast<double>(R) * 0.5) : L;
      } else {
        E = ov;
        len = L - ed;
        if (len - ov <= shortest && L >= shortest) {
          const int32_t k = RoundHalfAwayToInt((ov - len + shortest) * 0.5);
          int32_t t = 0;
          if (ov - k > 0) {
            E = ov - k;
            t = k;
          } else {
            E = 0;
            t = ov;
          }
          len = std::min(len + (ov - len + shortest) - t, L);
        }
        int32_t y = E - len + R;
        if (y < shortest) {
          const int32_t k = RoundHalfAwayToInt(y * 0.5);
          const int32_t c = std::max(E - k, 0);
          y -= E - c;
          E = c;
          len = std::min(y + len, L);
        }
      }
      firstPiece = false;
      // Every piece covers at least one frame and no more than is left, so the fill always ends.
      const int32_t covered = std::clamp(len - E, 1, R);
      NoteEventIterator event = timeline.PushNoteEvent(covered);
      if (event.storage == nullptr) return pushed;
      ++pushed;
      event->leftPhoneme = PhonemeIndexByName(dictionary, phoneme);
      event->rightPhoneme = -1;
      SetStationaryCandidate(event->candidate, run.part, phoneme);
      event->stationary = 1;
      event->overlap = E;
      event->preferredPart = best;
      event->stretchLength = frames;
      event->bank = bank;
      event->program = program;
      event->leftMark = mark;
      event->rightMark = mark;
      for (int32_t f = event->startFrame; f < event->endFrame; ++f) {
        if (FrameSlot* slot = timeline.FrameSlotAt(f)) slot->holdFlag = 0;
      }
      R -= covered;
    }
  }
  return pushed;
}

}  // namespace TKZ5
