// Where a part's frames and samples lie in the singer's data file, and the loaders that read its tracks
// and regions back from there.

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

// Restores the stream's load-frames flag, however the loader leaves: the singer's data stream is
// shared, and the readers after this one expect regions to bring their frames.
class LoadFramesScope {
 public:
  explicit LoadFramesScope(ChunkStream& stream) : stream_(stream), saved_(stream.loadFrames) {}
  ~LoadFramesScope() { stream_.loadFrames = saved_; }
  LoadFramesScope(const LoadFramesScope&) = delete;
  LoadFramesScope& operator=(const LoadFramesScope&) = delete;

 private:
  ChunkStream& stream_;
  int32_t saved_;
};

// (int)(x + 0.5) for a sample count read from a file: limited to the int32 range (0 when not a number)
// instead of a conversion whose result is undefined.
int32_t RoundedSampleIndex(double x) {
  const double value = x + 0.5;
  if (!(value == value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The stored frame count of a region's frame block; 0 when the region stores none.
int32_t StoredFrameCount(CSMSRegion& region, ChunkStream& stream) {
  if ((region.sectionFlags & CSMSRegion::kSectionFrames) == 0) return 0;
  return region.ReadStoredFrameCount(stream);
}

}  // namespace

std::string PartFilePath(CDBDataPhUPart& part) {
  std::string path = part.BuildPathText();
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  if (path.empty() || path.size() >= tkz::chunk::kMaxChunkPath) return std::string();
  return path;
}

CSMSGenericTrack* CDBDataPhUPart::ReadPlaceholderTrack(const char* name, ChunkStream& stream) {
  CChunk* placeholder = FindChild(name);
  if (placeholder == nullptr) return nullptr;
  stream.Seek(placeholder->offset);
  std::unique_ptr<CSMSGenericTrack> track(new (std::nothrow) CSMSGenericTrack());
  if (track == nullptr || track->Read(stream) != 0) return nullptr;
  return track.release();
}

int CDBDataPhUPart::LoadFrameOffsets(ChunkStream* given) {
  if (given != nullptr && !given->IsOpen()) return 0;
  if (FindChild(kEpRName) == nullptr) return 1;
  if (given != nullptr) {
    const int64_t start = given->GetPosition();
    const int result = ReadFrameOffsetsFrom(*given);
    given->Seek(start);
    return result;
  }
  const std::string path = PartFilePath(*this);
  if (path.empty()) return 1;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 1;
  int result;
  {
    ChunkStream stream(file, 0);
    result = ReadFrameOffsetsFrom(stream);
  }
  std::fclose(file);
  return result;
}

int CDBDataPhUPart::ReadFrameOffsetsFrom(ChunkStream& stream) {
  std::unique_ptr<CSMSGenericTrack> track;
  double regionStart = 0.0;
  {
    LoadFramesScope keep(stream);
    stream.loadFrames = 0;
    track.reset(ReadPlaceholderTrack(kEpRName, stream));
    if (track == nullptr) return 1;
    const int32_t regions = track->RegionCount();
    if (regions > 0) {
      // Regions 0 and R - 1 are the lead-in and lead-out; the unit is what lies between them.
      if (mark != 1 || regions < 3) return 1;
      regionStart = track->StartTime(mark);
      std::vector<UnitRegionRecord> records;
      std::vector<int32_t> counts;
      int64_t total = 0;
      for (int32_t i = 1; i <= regions - 2; ++i) {
        CSMSRegion& region = *track->RegionAt(i);
        int32_t n = StoredFrameCount(region, stream);
        // Every stored frame is a chunk of at least a header: a count the file cannot hold is corrupt.
        if (n > 0 && !stream.CanRead(uint64_t(n) * 8)) {
          stream.MarkFailed();
          return 1;
        }
        if (total + n > std::numeric_limits<int32_t>::max()) {
          stream.MarkFailed();
          return 1;
        }
        const int32_t d = static_cast<int32_t>(total);
        if (region.envelopeFlags & CSMSRegion::kEnvelopeMarks) {
          records.push_back({d, d + n, AddFrameNumbers(d, region.markStart), AddFrameNumbers(d, region.markEnd)});
        } else {
          records.push_back({d, d + n, d, d + n});
          region.markStart = 0;
          region.markEnd = n;
          region.envelopeFlags |= CSMSRegion::kEnvelopeMarks;
        }
        counts.push_back(n);
        total += n;
      }
      std::unique_ptr<int64_t[]> offsets(new (std::nothrow) int64_t[static_cast<size_t>(total) + 1]());
      if (offsets == nullptr) return 1;
      int64_t k = 0;
      for (int32_t j = 0; j < regions - 2; ++j) {
        CSMSRegion& region = *track->RegionAt(j + 1);
        if (counts[static_cast<size_t>(j)] < 1) continue;
        stream.Seek(static_cast<int64_t>(region.framesBlockPosition) + 4);
        for (int32_t f = 0; f < counts[static_cast<size_t>(j)]; ++f) {
          offsets[static_cast<size_t>(k++)] = stream.GetPosition();
          stream.SkipChunk();
          if (stream.HasFailed()) return 1;
        }
      }
      frameOffsets = std::move(offsets);
      frameCount = static_cast<int32_t>(total);
      regionRecords = std::move(records);
      // Room for the region powers the synthesis measures when it first sings the unit.
      regionLoudness.reserve(regionRecords.size());
    }
  }
  track.reset();

  if (CChunk* sound = FindChild(kSoundName)) {
    stream.Seek(sound->offset);
    uint32_t soundTag = 0;
    uint32_t soundSize = 0;
    int32_t rate = 0;
    int16_t channels = 0;
    int32_t samples = 0;
    stream.Read32(soundTag);
    stream.Read32(soundSize);
    stream.Read32(rate);
    stream.Read16(channels);
    if (stream.Read32(samples) == 4) {
      soundRate = rate;
      soundChannels = channels;
      sampleCount = samples;
      sampleDataStart = stream.GetPosition();
      samplePosition = sampleDataStart + 2 * static_cast<int64_t>(RoundedSampleIndex(soundRate * regionStart));
    }
  }
  return 0;
}

CSMSRegion* CDBDataPhUPart::LoadTrackRegion(int which, int index, int loadFrames, ChunkStream& stream) {
  const char* name = which == kTrackRES ? kRESName : kEpRName;
  if (FindChild(name) == nullptr || !stream.IsOpen()) return nullptr;
  LoadFramesScope keep(stream);
  const bool wasFailed = stream.HasFailed();
  stream.ClearFailure();
  auto done = [&](CSMSRegion* region) {
    // A read that failed here says nothing about the next reader of a shared stream.
    stream.ClearFailure();
    if (wasFailed) stream.MarkFailed();
    return region;
  };
  stream.loadFrames = 0;
  std::unique_ptr<CSMSGenericTrack> track(ReadPlaceholderTrack(name, stream));
  if (track == nullptr) return done(nullptr);
  if (index == -1) index = mark;
  const int32_t regions = track->RegionCount();
  if (index < 0 || regions == 0) return done(nullptr);
  if (index >= regions) index = regions - 1;
  CSMSRegion* region = track->RegionAt(index);
  stream.loadFrames = loadFrames;
  stream.Seek(region->offset);
  if (region->Read(stream) != 0) return done(nullptr);
  track->RemoveRegion(index, 0);
  return done(region);
}

CSMSGenericTrack* CDBDataPhUPart::LoadTrackFromPath(const char* name, int loadFrames) {
  CChunk* placeholder = FindChild(name);
  if (placeholder == nullptr) return nullptr;
  const std::string path = PartFilePath(*this);
  if (path.empty()) return nullptr;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  CSMSGenericTrack* track = nullptr;
  {
    ChunkStream stream(file, 0);
    stream.loadFrames = loadFrames;
    track = ReadPlaceholderTrack(name, stream);
  }
  std::fclose(file);
  return track;
}

CSMSGenericTrack* CDBDataPhUPart::LoadEpRTrack(int loadFrames) {
  return LoadTrackFromPath(kEpRName, loadFrames);
}

CSMSGenericTrack* CDBDataPhUPart::LoadRESTrack(int loadFrames) {
  return LoadTrackFromPath(kRESName, loadFrames);
}

int WriteWithTrackFrames(CChunkArray& array, const char* const* trackNames, int nameCount, ChunkStream& stream) {
  // Regions write their frames only with the frame-block bit: set it for the write, then put back what
  // each region had.
  struct Marked {
    const char* name;
    CSMSGenericTrack* track;
    std::vector<uint8_t> flags;
  };
  std::vector<Marked> marked;
  for (int n = 0; n < nameCount; ++n) {
    auto* track = dynamic_cast<CSMSGenericTrack*>(array.FindChild(trackNames[n]));
    if (track == nullptr) continue;
    Marked entry{trackNames[n], track, {}};
    for (CSMSRegion* region : track->regions) {
      entry.flags.push_back(region->sectionFlags);
      region->sectionFlags |= CSMSRegion::kSectionFrames;
    }
    marked.push_back(std::move(entry));
  }
  const int result = array.CChunkArray::Write(stream);
  for (const Marked& entry : marked) {
    // A streamed write replaces the tracks by placeholders and deletes them; only tracks still held
    // are touched (a placeholder is never taken for a track, even at a reused address).
    if (dynamic_cast<CSMSGenericTrack*>(array.FindChild(entry.name)) != entry.track) continue;
    for (size_t i = 0; i < entry.track->regions.size() && i < entry.flags.size(); ++i) {
      entry.track->regions[i]->sectionFlags = entry.flags[i];
    }
  }
  return result;
}

int CDBDataPhUPart::Write(ChunkStream& stream) {
  static const char* const kTracks[] = {kEpRName, kRESName};
  return WriteWithTrackFrames(*this, kTracks, 2, stream);
}

}  // namespace TKZ5
