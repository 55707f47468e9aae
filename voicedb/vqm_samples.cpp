#include "voicedb/vqm_samples.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <new>

#include "platform/process_owned.h"
#include "sms/frame.h"
#include "sms/frame_collection.h"
#include "sms/generic_track.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_families.h"

namespace TKZ5 {

namespace {

constexpr int32_t kMirrorSamples = 32768;       // before and after the sample in a loop buffer
constexpr int32_t kFadeSamples = 64;
constexpr uint64_t kSampleFrameMask = 0x6F0FFFFFFFull;  // the components a sample's frames keep
constexpr double kHopSeconds = 256.0 / 44100.0;

VQMSampleEntry MakeEntry(float sampleParameter, int32_t frameCount) {
  VQMSampleEntry entry;
  entry.sampleParameter = sampleParameter;
  entry.frameCount = frameCount;
  entry.duration = static_cast<float>((static_cast<double>(frameCount) + 128.0) * kHopSeconds);
  // Wrapping add: a corrupt count must not be undefined behaviour.
  entry.integerB = static_cast<int32_t>(static_cast<uint32_t>(frameCount) + 256u);
  return entry;
}

// The frame collection holding a sample track's frames: the track's first region, or the child
// itself when it is a region.
const CSMSFrameCollection* SampleTrackFrames(const CChunkArray& sample, const char* name) {
  CChunk* child = sample.FindChild(name);
  if (child == nullptr) return nullptr;
  if (auto* track = dynamic_cast<CSMSGenericTrack*>(child)) return track->RegionAt(0);
  if (auto* region = dynamic_cast<CSMSRegion*>(child)) return region;
  if (auto* array = dynamic_cast<CChunkArray*>(child)) return dynamic_cast<CSMSRegion*>(array->GetChild(0));
  return nullptr;
}

tkz::platform::AlignedArray<float> NewLoopBuffer(int32_t n) {
  const size_t floats = static_cast<size_t>(n) + 2 * kMirrorSamples;
  tkz::platform::AlignedArray<float> buffer(static_cast<float*>(tkz::platform::AlignedAlloc16(floats * sizeof(float))));
  // Every position is written next (a quarter of a megabyte and more): its pages made present at once.
  tkz::platform::PrefaultPages(buffer.get(), floats * sizeof(float));
  return buffer;
}

// The kind value of a kind chunk of "VQM.vdb": the first i32 of its body, which a unit chunk
// keeps as its PhU id.
bool KindValue(const CChunk& kindChunk, int32_t* value) {
  const auto* unit = dynamic_cast<const CDBDataPhU*>(&kindChunk);
  if (unit == nullptr) return false;
  *value = unit->phuId;
  return true;
}

}  // namespace

VQMSampleEntry::VQMSampleEntry() { std::iota(indexTable.begin(), indexTable.end(), 0); }

void VQMSampleSet::FreeRegions() {
  for (VQMSampleEntry& entry : entries) {
    entry.region.reset();
    entry.loopBuffer.reset();
    entry.loopSampleCount = 0;
  }
}

const char* VQMKindName(int kindIndex) {
  static const char* const kNames[] = {"MODAL", "GROWL", "TENSE", "BRWSP"};
  return kindIndex >= 0 && kindIndex < 4 ? kNames[kindIndex] : nullptr;
}

void MakeLoopBuffer(const int16_t* samples, float* dst, int32_t n) {
  if (dst == nullptr || n < 0) return;
  const int64_t total = static_cast<int64_t>(n) + 2 * kMirrorSamples;
  if (n == 0 || samples == nullptr) {
    std::memset(dst, 0, static_cast<size_t>(total) * sizeof(float));
    return;
  }
  float* body = dst + kMirrorSamples;
  for (int32_t i = 0; i < n; ++i) body[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  // Fade both ends to silence so the mirrored copies join without a click. A sample shorter than
  // the fade is faded from both sides where the windows overlap.
  for (int32_t k = 0; k < kFadeSamples; ++k) {
    const float gain = static_cast<float>(k) / kFadeSamples;
    if (k < n) body[k] *= gain;
    if (n - 1 - k >= 0) body[n - 1 - k] *= gain;
  }
  // Outside the body, position i holds the sample at t = (i - 32768) mod 2n of the sample played
  // forward then backward: t is stepped along rather than divided out anew for every position.
  const int64_t period = 2 * static_cast<int64_t>(n);
  const auto mirror = [dst, body, n, period](int64_t from, int64_t to) {
    int64_t t = (from - kMirrorSamples) % period;
    if (t < 0) t += period;
    for (int64_t i = from; i < to; ++i) {
      dst[i] = t < n ? body[t] : body[period - 1 - t];
      if (++t == period) t = 0;
    }
  };
  mirror(0, kMirrorSamples);
  mirror(kMirrorSamples + n, total);
}

void FillVQMSampleRegions(VQMSampleSet& set, const CChunkArray* kindChunk) {
  set.FreeRegions();
  if (kindChunk == nullptr) return;
  for (size_t i = 0; i < set.entries.size(); ++i) {
    const auto* sample = dynamic_cast<const CChunkArray*>(kindChunk->GetChild(static_cast<int>(i)));
    if (sample == nullptr) continue;
    const CSMSFrameCollection* wave = SampleTrackFrames(*sample, "WAV");
    const CSMSFrameCollection* frames = SampleTrackFrames(*sample, "SMS");
    if (wave == nullptr || frames == nullptr) continue;
    VQMSampleEntry& entry = set.entries[i];

    CSMSFrame audio;
    if (wave->GetFrame(0, audio) == 0) {
      const int32_t n = audio.residualCount;
      // The count and the samples come from the file: use only samples the frame really holds.
      if (n >= 0 && (n == 0 || (audio.residual && audio.residual.capacity() >= n))) {
        entry.loopBuffer = NewLoopBuffer(n);
        if (entry.loopBuffer != nullptr) {
          MakeLoopBuffer(audio.residual.data(), entry.loopBuffer.get(), n);
          entry.loopSampleCount = n;
        }
      }
    }

    std::unique_ptr<CSMSRegion> region(new (std::nothrow) CSMSRegion());
    if (region == nullptr) continue;
    const int32_t available = frames->FrameCount();
    const int32_t wanted = entry.frameCount < available ? entry.frameCount : available;
    CSMSFrame stored;
    for (int32_t f = 0; f < wanted; ++f) {
      if (frames->GetFrame(f, stored) != 0) break;
      std::unique_ptr<CSMSFrame> copy(new (std::nothrow) CSMSFrame());
      if (copy == nullptr || stored.CopyTo(*copy, kSampleFrameMask, 1) != 0) break;
      region->AddFrame(copy.release());
    }
    entry.region = std::move(region);
  }
}

void ParseVQMSampleSets(std::vector<VQMSampleSet>& sets, const CChunkArray* root) {
  for (VQMSampleSet& set : sets) set.FreeRegions();
  sets.clear();
  if (root == nullptr) return;
  for (int kindIndex = 1; kindIndex <= 3; ++kindIndex) {
    const auto* kindChunk = dynamic_cast<const CChunkArray*>(root->FindChild(VQMKindName(kindIndex)));
    if (kindChunk == nullptr || kindChunk->GetChildCount() <= 0) continue;
    int32_t value = 0;
    if (!KindValue(*kindChunk, &value)) continue;
    VQMSampleSet set;
    if (value == VQMSampleSet::kBreathiness) {
      set.kind = VQMSampleSet::kBreathiness;
      set.mode = 2;
    } else if (value == VQMSampleSet::kTense) {
      set.kind = VQMSampleSet::kTense;
      set.mode = 0;
    } else {
      continue;
    }
    set.flagE = 0;
    for (int i = 0; i < kindChunk->GetChildCount(); ++i) {
      const auto* sample = dynamic_cast<const CDBVVQMSample*>(kindChunk->GetChild(i));
      float parameter = 0.0f;
      int32_t frameCount = 0;
      if (sample != nullptr) {
        std::memcpy(&parameter, &sample->valueA, sizeof parameter);
        frameCount = sample->value32;
      }
      VQMSampleEntry entry = MakeEntry(parameter, frameCount);
      if (set.kind == VQMSampleSet::kTense) {
        entry.idMap = {{23, 22}, {24, 22}, {25, 22}, {29, 28}, {30, 31}};
      }
      set.entries.push_back(std::move(entry));
    }
    sets.push_back(std::move(set));
  }
  for (VQMSampleSet& set : sets) {
    const auto* kindChunk = dynamic_cast<const CChunkArray*>(root->FindChild(VQMKindName(set.kind)));
    if (kindChunk != nullptr) FillVQMSampleRegions(set, kindChunk);
  }
}

namespace {
void FillFromStream(VQMSampleSet& set, const CDBDataPhU& unit, ChunkStream& stream);
}  // namespace

void FillVQMSampleRegionsFromStream(VQMSampleSet& set, const CDBDataPhU* unit, ChunkStream& stream) {
  set.FreeRegions();
  if (unit == nullptr || !stream.IsOpen()) return;
  // The singer's data stream is shared: a read that fails here says nothing to its next reader.
  const bool wasFailed = stream.HasFailed();
  FillFromStream(set, *unit, stream);
  stream.ClearFailure();
  if (wasFailed) stream.MarkFailed();
}

namespace {

void FillFromStream(VQMSampleSet& set, const CDBDataPhU& unitChunk, ChunkStream& stream) {
  const CDBDataPhU* unit = &unitChunk;
  for (size_t i = 0; i < set.entries.size(); ++i) {
    stream.ClearFailure();
    CDBDataPhUPart* part = nullptr;
    if (unit->GetPart(static_cast<int>(i), &part) != 0 || part == nullptr) continue;
    VQMSampleEntry& entry = set.entries[i];

    // The sample count comes from the index: read only what the data stream holds.
    const int32_t n = part->sampleCount;
    stream.Seek(part->samplePosition);
    if (n >= 0 && part->samplePosition >= 0 && stream.CanRead(static_cast<uint64_t>(n) * 2)) {
      std::vector<int16_t> samples(static_cast<size_t>(n));
      if (n == 0 || stream.Read16Array(samples.data(), static_cast<size_t>(n)) == static_cast<size_t>(n) * 2) {
        entry.loopBuffer = NewLoopBuffer(n);
        if (entry.loopBuffer != nullptr) {
          MakeLoopBuffer(samples.data(), entry.loopBuffer.get(), n);
          entry.loopSampleCount = n;
        }
      }
    }

    std::unique_ptr<CSMSRegion> region(new (std::nothrow) CSMSRegion());
    if (region == nullptr) continue;
    for (int32_t f = 0; f < part->frameCount && part->frameOffsets != nullptr; ++f) {
      std::unique_ptr<CSMSFrame> frame(new (std::nothrow) CSMSFrame());
      if (frame == nullptr) break;
      stream.Seek(part->frameOffsets[static_cast<size_t>(f)]);
      if (frame->Read(stream) != 0) break;
      region->AddFrame(frame.release());
    }
    entry.region = std::move(region);
  }
}

}  // namespace

void LoadVoiceVQMSampleSets(std::vector<VQMSampleSet>& sets, const CDBDataPhU* unit, ChunkStream& stream) {
  for (VQMSampleSet& set : sets) set.FreeRegions();
  sets.clear();
  if (unit == nullptr) return;
  VQMSampleSet set;
  set.kind = VQMSampleSet::kGrowl;
  set.mode = 0;
  set.flagE = 1;
  for (int i = 0; i < unit->GetChildCount(); ++i) {
    CDBDataPhUPart* part = nullptr;
    unit->GetPart(i, &part);
    // The part's first value is its key, a 4-byte float. A child that is no part keeps its place
    // (an empty entry) so that entry i stays the unit's i-th child.
    set.entries.push_back(part != nullptr ? MakeEntry(part->keyPitch, part->frameCount) : MakeEntry(0.0f, 0));
  }
  sets.push_back(std::move(set));
  for (VQMSampleSet& each : sets) FillVQMSampleRegionsFromStream(each, unit, stream);
}

void DeleteVQMSampleSet(VQMSampleSet* set) {
  if (set == nullptr) return;
  set->FreeRegions();
  delete set;
}

const CDBDataPhU* FindSingerGrowlUnit(const CDBSinger& singer) {
  const auto* voice = dynamic_cast<const CChunkArray*>(singer.FindChild("voice"));
  const auto* vqm = voice != nullptr ? dynamic_cast<const CChunkArray*>(voice->FindChild("vqm")) : nullptr;
  CChunk* growl = vqm != nullptr ? vqm->FindChild(VQMKindName(VQMSampleSet::kGrowl)) : nullptr;
  if (const auto* unit = dynamic_cast<const CDBDataPhU*>(growl)) return unit;
  if (const auto* category = dynamic_cast<const CDBData*>(growl)) {
    for (int i = 0; i < category->GetChildCount(); ++i) {
      if (const auto* unit = dynamic_cast<const CDBDataPhU*>(category->GetChild(i))) return unit;
    }
  }
  return nullptr;
}

int LoadSingerVQMSampleSets(CDBSinger& singer) {
  std::vector<VQMSampleSetPtr>& owned = singer.GetVQMSampleSets();
  owned.clear();
  const CDBDataPhU* unit = FindSingerGrowlUnit(singer);
  ChunkStream* stream = singer.GetDataStream();
  if (unit == nullptr || stream == nullptr) return 1;
  std::vector<VQMSampleSet> sets;
  LoadVoiceVQMSampleSets(sets, unit, *stream);
  for (VQMSampleSet& set : sets) {
    VQMSampleSetPtr kept(new (std::nothrow) VQMSampleSet(std::move(set)), &DeleteVQMSampleSet);
    if (kept == nullptr) continue;
    owned.push_back(std::move(kept));
  }
  return 0;
}

bool ReadVQMSampleFile(const std::string& path, std::vector<VQMSampleSet>& sets) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  try {
    ChunkStream stream(file, 0);
    CDBVVQM root;
    root.Read(stream);
    // The regions read their frames through the open file.
    ParseVQMSampleSets(sets, &root);
  } catch (const std::exception&) {
    // A database that cannot be read leaves what was read of it.
  }
  std::fclose(file);
  return true;
}

std::shared_ptr<const std::vector<VQMSampleSet>> SharedVQMSampleSets(const std::string& path) {
  // The sets of each file while some engine holds them. Reading under the lock makes engines that ask
  // at once wait for one reading rather than each read the file. An engine configured on another thread
  // may be changing the list at a fork: a forked child leaves its copy alone.
  static std::mutex lock;
  static tkz::platform::ProcessOwned<std::map<std::string, std::weak_ptr<const std::vector<VQMSampleSet>>>> table;
  auto& files = *table;
  std::lock_guard guard(lock);
  std::weak_ptr<const std::vector<VQMSampleSet>>& held = files[path];
  if (auto sets = held.lock()) return sets;
  auto sets = std::make_shared<std::vector<VQMSampleSet>>();
  if (!ReadVQMSampleFile(path, *sets)) {
    files.erase(path);
    return nullptr;
  }
  held = sets;
  return sets;
}

}  // namespace TKZ5
