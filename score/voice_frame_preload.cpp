#include "score/voice_frame_preload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/chunks/chunk_stream.h"
#include "platform/engine_lock.h"
#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/stationary_fill.h"
#include "score/stationary_unit_helpers.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "synth/units/unit_frame_reader.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

using tkz::platform::EngineLock;
using FrameSlotPointer = std::unique_ptr<CSMSFrame>*;

enum class UnitKind { kArticulation, kStationary };

// Slots of one part that a frame index fills: head, tail and up to four span B ends.
struct CacheSlots {
  std::array<FrameSlotPointer, 6> slot{};
  int count = 0;
  void Add(FrameSlotPointer p) {
    if (p != nullptr && count < static_cast<int>(slot.size())) slot[static_cast<size_t>(count++)] = p;
  }
};

bool HoldsCache(const CDBDataPhUPart& part) {
  const auto any = [](const std::vector<std::unique_ptr<CSMSFrame>>& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f != nullptr; });
  };
  return any(part.headFrames) || any(part.tailFrames) || any(part.allFrames) ||
         std::any_of(part.markFrames.begin(), part.markFrames.end(), [](const auto& f) { return f != nullptr; }) ||
         !part.cachedSamples.empty();
}

// A part caching for the first time takes the timeline's cache mode and sizes its slots for it.
void PrepareSlots(CDBDataPhUPart& part, int32_t mode, UnitKind kind) {
  if (HoldsCache(part)) return;
  part.ClearCache();
  part.cacheMode = mode;
  const int32_t n = std::max(part.frameCount, 0);
  if (mode == 2) {
    part.allFrames.resize(static_cast<size_t>(n));
  } else if (mode == 0 || mode == 1) {
    part.headFrameCount = std::min(kind == UnitKind::kStationary ? 1 : kCacheHeadFrames[mode], n);
    part.tailFrameCount = kind == UnitKind::kStationary ? 0 : std::min(kCacheTailFrames[mode], n);
    part.headFrames.resize(static_cast<size_t>(part.headFrameCount));
    part.tailFrames.resize(static_cast<size_t>(part.tailFrameCount));
  }
}

// The slots the part's mode assigns to frame `index`.
CacheSlots SlotsOf(CDBDataPhUPart& part, int32_t index, UnitKind kind) {
  CacheSlots slots;
  const auto at = [](std::vector<std::unique_ptr<CSMSFrame>>& frames, int64_t i) -> FrameSlotPointer {
    return i >= 0 && i < static_cast<int64_t>(frames.size()) ? &frames[static_cast<size_t>(i)] : nullptr;
  };
  if (part.cacheMode == 2) {
    slots.Add(at(part.allFrames, index));
    return slots;
  }
  if (part.cacheMode != 0 && part.cacheMode != 1) return slots;
  slots.Add(at(part.headFrames, index));
  if (kind == UnitKind::kStationary) return slots;
  slots.Add(at(part.tailFrames, int64_t{index} - (int64_t{part.frameCount} - part.tailFrameCount)));
  // Span B ends are kept only when the part has both records of its pair.
  if (part.regionRecords.size() >= 2) {
    const UnitRegionRecord& a = part.regionRecords[0];
    const UnitRegionRecord& b = part.regionRecords[1];
    // Wide: a stored mark end may be the lowest integer.
    const int64_t ends[4] = {a.markStart, int64_t{a.markEnd} - 1, b.markStart, int64_t{b.markEnd} - 1};
    for (size_t k = 0; k < 4; ++k) {
      if (ends[k] == index) slots.Add(&part.markFrames[k]);
    }
  }
  return slots;
}

// Reads the part's frames one at a time under the engine mutex into the empty slots its cache mode
// assigns, then its samples when the mode keeps them. True when anything was cached. The part belongs
// to the shared singer database: other engines fill and clear its cache too, so its slots are sized,
// found and checked under the mutex with each frame, never between two locked steps; and other engines
// read it while they render, so every change is made holding the cache lock alone as well.
bool CachePart(NoteSequencer& sequencer, CDBDataPhUPart& part, ChunkStream& stream, UnitKind kind) {
  const tkz::platform::HANDLE mutex = sequencer.instance->EngineMutex();
  {
    EngineLock lock(mutex);
    std::unique_lock cacheLock(UnitFrameCacheMutex());
    PrepareSlots(part, sequencer.timeline->playParameters[1], kind);
  }
  bool cached = false;
  CSMSFrame work;
  for (int32_t i = 0; i < part.frameCount; ++i) {
    EngineLock lock(mutex);
    CacheSlots slots = SlotsOf(part, i, kind);
    const bool wanted = std::any_of(slots.slot.begin(), slots.slot.begin() + slots.count,
                                    [](FrameSlotPointer p) { return *p == nullptr; });
    // A frame the mode keeps nowhere, or whose slots are already filled, need not be read.
    if (!wanted) continue;
    if (!ReadPartFrame(&part, i, stream, work)) continue;
    for (int k = 0; k < slots.count; ++k) {
      std::unique_ptr<CSMSFrame>& slot = *slots.slot[static_cast<size_t>(k)];
      if (slot != nullptr) continue;
      auto copy = std::make_unique<CSMSFrame>();
      if (work.CopyTo(*copy, FrameBits::kAll, 1) != 0) continue;
      std::unique_lock cacheLock(UnitFrameCacheMutex());
      slot = std::move(copy);
      cached = true;
    }
  }
  // Samples go with the output frame processor, which exists from engine start on: the cache begins
  // half a processor window before the sample origin, as the renderer indexes it.
  const int32_t window = sequencer.instance->WindowLength();
  EngineLock lock(mutex);
  if (window > 0 && (part.cacheMode == 1 || part.cacheMode == 2) && part.cachedSamples.empty() &&
      part.sampleCount > 0 && part.samplePosition != 0) {
    // A stored count larger than the file cannot hold real samples.
    const int64_t count = std::min<int64_t>(part.sampleCount, stream.GetFileSize() / 2);
    if (count > 0) {
      std::vector<int16_t> samples(static_cast<size_t>(count));
      ReadPartSamples(&part, stream, -(window / 2), static_cast<int32_t>(count), samples.data());
      std::unique_lock cacheLock(UnitFrameCacheMutex());
      part.cachedSamples = std::move(samples);
      cached = true;
    }
  }
  return cached;
}

void CacheUnit(NoteSequencer& sequencer, const CDBDataPhU* unit, CDBSinger* singer, UnitKind kind) {
  ChunkStream* stream = singer != nullptr ? singer->GetDataStream() : nullptr;
  if (unit == nullptr || stream == nullptr || sequencer.instance == nullptr || sequencer.timeline == nullptr) return;
  for (int i = 0; i < unit->GetChildCount(); ++i) {
    CDBDataPhUPart* part = unit->PartAt(i);
    if (part == nullptr || !CachePart(sequencer, *part, *stream, kind)) continue;
    if (std::find(sequencer.unitCache.begin(), sequencer.unitCache.end(), part) == sequencer.unitCache.end()) {
      sequencer.unitCache.push_back(part);
    }
  }
}

const CChunkArray* VoiceArray(const CDBSinger* singer, const char* name) {
  const auto* voice = singer != nullptr ? dynamic_cast<const CChunkArray*>(singer->FindChild("voice")) : nullptr;
  return voice != nullptr ? dynamic_cast<const CChunkArray*>(voice->FindChild(name)) : nullptr;
}

// The articulations of one entry: from silence or from the previous entry's last phoneme into it,
// phoneme to phoneme inside it, and from its last phoneme to silence.
void ReadEntryArticulations(NoteSequencer& sequencer, const PhonemeEntry& entry, const PhonemeEntry* previous,
                            CDBSinger* singer, const CPhoneticDictionary& dictionary) {
  const int count = std::min<int>(entry.count, PhonemeEntry::kMaxPhonemes);
  if (count <= 0) return;
  const char* silence = dictionary.GetSilencePhoneme();
  ReadArticulationFrames(sequencer, silence, entry.phonemes[0], singer, &dictionary);
  for (int j = 0; j + 1 < count; ++j) {
    ReadArticulationFrames(sequencer, entry.phonemes[j], entry.phonemes[j + 1], singer, &dictionary);
  }
  ReadArticulationFrames(sequencer, entry.phonemes[count - 1], silence, singer, &dictionary);
  const int previousCount = previous != nullptr ? std::min<int>(previous->count, PhonemeEntry::kMaxPhonemes) : 0;
  if (previousCount > 0) {
    ReadArticulationFrames(sequencer, previous->phonemes[previousCount - 1], entry.phonemes[0], singer, &dictionary);
  }
}

}  // namespace

void ReadArticulationFrames(NoteSequencer& sequencer, const char* left, const char* right, CDBSinger* singer,
                            const CPhoneticDictionary* dictionary) {
  if (left == nullptr || right == nullptr) return;
  const CChunkArray* articulation = VoiceArray(singer, "articulation");
  const auto* category = articulation != nullptr ? dynamic_cast<const CDBData*>(articulation->FindChild(left)) : nullptr;
  if (category == nullptr) return;
  CacheUnit(sequencer, category->FindPhU(PhonemeIndexByName(dictionary, right)), singer, UnitKind::kArticulation);
}

void ReadStationaryFrames(NoteSequencer& sequencer, const char* phoneme, CDBSinger* singer,
                          const CPhoneticDictionary* dictionary) {
  if (phoneme == nullptr || sequencer.instance == nullptr) return;
  const int32_t shortest = MinStationaryFrames(sequencer.instance->FramePeriod());
  const CDBDataPhU* unit =
      FindStationaryPhU("normal", phoneme, VoiceArray(singer, "stationary"), dictionary, true, shortest);
  CacheUnit(sequencer, unit, singer, UnitKind::kStationary);
}

void NoteSequencer::PrepareVoiceFrames(int bank, int program) {
  if (timeline == nullptr || instance == nullptr || timeline->phonemeEntryCount <= 0) return;
  VoiceRegistry* registry = instance->Registry();
  if (registry == nullptr) return;
  CDBSinger* singer = nullptr;
  {
    EngineLock lock(instance->EngineMutex());
    singer = registry->FindSingerById(bank, program);
    if (singer == nullptr) singer = registry->GetOrLoadSinger(CurrentSegments().bank, CurrentSegments().program);
  }
  if (singer == nullptr) return;
  timeline->SetCurveDefault(TrackTimeline::kCurveBank, static_cast<float>(bank));
  timeline->SetCurveDefault(TrackTimeline::kCurveProgram, static_cast<float>(program));
  {
    // The singer tables, the voices' vowel groups and the cached frames belong to the shared voice
    // registry, which other engines read and fill under the mutex (loading singers on demand).
    EngineLock lock(instance->EngineMutex());
    instance->SelectVoice(bank, program);
    instance->CacheVowelGroup(bank, program);
    ReleaseUnitCache();
    RebuildUnitLookup(*this);
  }

  const CPhoneticDictionary* dictionary = singer->GetDictionary();
  const int32_t entries = timeline->phonemeEntryCount;
  if (dictionary != nullptr) {
    // The first entry is taken twice, so the junction from the last entry back to it is read too.
    timeline->phonemePosition = 0;
    const PhonemeEntry* entry = timeline->TakePhonemeEntry();
    if (entry != nullptr) ReadEntryArticulations(*this, *entry, nullptr, singer, *dictionary);
    for (int32_t k = 0; k < entries && entry != nullptr; ++k) {
      const PhonemeEntry* previous = entry;
      entry = timeline->TakePhonemeEntry();
      if (entry != nullptr) ReadEntryArticulations(*this, *entry, previous, singer, *dictionary);
    }
    timeline->phonemePosition = 0;
    for (int32_t k = 0; k <= entries; ++k) {
      const PhonemeEntry* taken = timeline->TakePhonemeEntry();
      if (taken == nullptr) break;
      const int count = std::min<int>(taken->count, PhonemeEntry::kMaxPhonemes);
      for (int j = 0; j < count; ++j) {
        if (IsSonorantPhoneme(dictionary, taken->phonemes[j])) {
          ReadStationaryFrames(*this, taken->phonemes[j], singer, dictionary);
        }
      }
    }
  }
  timeline->phonemePosition = 0;
}

}  // namespace TKZ5
