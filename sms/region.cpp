#include "sms/region.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "sms/frame.h"
#include "sms/sms_collection.h"

namespace TKZ5 {

namespace {

// The smallest stored frame: a chunk header. A stored frame count is checked against it, so that a
// count taken from a file never asks for more frames than the chunk can hold.
constexpr uint64_t kMinStoredFrameBytes = 8;

// Frames kept in the file hold only time, track number and offset.
void StripFrame(CSMSFrame& frame) { frame.Free(FrameBits::kAll, 0, 1); }

}  // namespace

CSMSRegion::CSMSRegion() : CChunk(kTag) {
  uniform = 1;
  ResetAnalysis();
}

CSMSRegion::~CSMSRegion() { delete extraCurve; }

CChunk* CSMSRegion::Create() { return new (std::nothrow) CSMSRegion(); }

int CSMSRegion::AddFrame(CSMSFrame* frame) {
  AnalyseFrame(frame, frameCount);
  return CSMSFrameCollection::AddFrame(frame);
}

void CSMSRegion::WriteStatistics(ChunkStream& stream) const {
  const RegionStatistics& s = statistics;
  const uint32_t m = statisticsMask;
  if (m & (1u << 0)) stream.Write32(s.statistic0);
  const float singles[7] = {s.averagePitch, s.word9, s.word6, s.word8, s.word1, s.word5, s.word7};
  for (int bit = 1; bit <= 7; ++bit) {
    if (m & (1u << bit)) stream.WriteFloat(singles[bit - 1]);
  }
  if (m & (1u << 8)) stream.WriteDouble(s.startTime);
  if (m & (1u << 9)) stream.WriteDouble(s.endTime);
  if (m & (1u << 10)) stream.WriteFloats(s.words91To110, 20);
  if (m & (1u << 11)) stream.WriteFloats(s.words11To50, 40);
  if (m & (1u << 12)) stream.WriteFloats(s.featureClass, 7);
}

int CSMSRegion::ReadStatistics(ChunkStream& stream) {
  RegionStatistics& s = statistics;
  const uint32_t m = statisticsMask;
  if (m & (1u << 0)) stream.Read32(s.statistic0);
  float* singles[7] = {&s.averagePitch, &s.word9, &s.word6, &s.word8, &s.word1, &s.word5, &s.word7};
  for (int bit = 1; bit <= 7; ++bit) {
    if (m & (1u << bit)) stream.ReadFloat(*singles[bit - 1]);
  }
  if (m & (1u << 8)) stream.ReadDouble(s.startTime);
  if (m & (1u << 9)) stream.ReadDouble(s.endTime);
  if (m & (1u << 10)) stream.ReadFloats(s.words91To110, 20);
  if (m & (1u << 11)) stream.ReadFloats(s.words11To50, 40);
  if (m & (1u << 12)) stream.ReadFloats(s.featureClass, 7);
  return 0;
}

int CSMSRegion::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.WriteDouble(duration);
  stream.Write8(type);
  stream.Write8(sectionFlags);
  if (sectionFlags & kSectionStatistics) {
    stream.Write32(statisticsMask);
    WriteStatistics(stream);
  }
  if (sectionFlags & kSectionByteValue) stream.Write8(byteValue);
  if (sectionFlags & kSectionNoteIndex) stream.Write32(noteIndex);
  if (sectionFlags & kSectionRecords) {
    stream.Write32(static_cast<uint32_t>(records.size()));
    stream.WriteRecords16(records.data(), records.size());
  }
  if (sectionFlags & kSectionValues) {
    const int32_t n = std::clamp(valueCount, 0, kMaxValues);
    stream.Write32(static_cast<uint32_t>(n));
    stream.WriteBytes(values.data(), static_cast<size_t>(n) * 8);
  }
  if (sectionFlags & kSectionRecord24) {
    const Record24 none{};
    stream.WriteBytes(record24 ? record24->data() : none.data(), none.size());
    stream.Write32(valueA);
    stream.Write32(valueB);
  }
  if (sectionFlags & kSectionRecord48) {
    const Record48 none{};
    stream.WriteBytes(record48 ? record48->data() : none.data(), none.size());
  }
  stream.Write8(envelopeFlags);
  for (int k = 0; k < kCurveCount; ++k) {
    if (envelopeFlags & (1u << k)) curves[k].Write(stream);
  }
  if (envelopeFlags & kEnvelopeExtra) {
    // The flag promises a curve: a region without one stores an unset curve.
    if (extraCurve != nullptr) {
      extraCurve->Write(stream);
    } else {
      CEnvelope unset;
      unset.Write(stream);
    }
  }
  if (envelopeFlags & kEnvelopeMarks) {
    stream.Write32(markStart);
    stream.Write32(markEnd);
  }
  if (sectionFlags & kSectionFrames) {
    framesBlockPosition = static_cast<int32_t>(stream.GetPosition());
    WriteFrames(stream, 0.0);
  }
  return 0;
}

int CSMSRegion::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  DeleteFrames();
  stream.ReadDouble(duration);
  stream.Read8(type);
  stream.Read8(sectionFlags);
  if (sectionFlags & kSectionStatistics) {
    stream.Read32(statisticsMask);
    ReadStatistics(stream);
  }
  if (sectionFlags & kSectionByteValue) stream.Read8(byteValue);
  if (sectionFlags & kSectionNoteIndex) stream.Read32(noteIndex);
  if (sectionFlags & kSectionRecords) {
    uint32_t n = 0;
    if (stream.Read32(n) != 4 || !stream.Require(uint64_t(n) * sizeof(Record16))) return 1;
    std::vector<Record16> read(n);
    stream.ReadRecords16(read.data(), n);
    records = std::move(read);
  }
  if (sectionFlags & kSectionValues) {
    uint32_t n = 0;
    stream.Read32(n);
    // Only as many values as the region holds are taken; the rest of a longer list stays unread.
    const int32_t take = static_cast<int32_t>(std::min<uint32_t>(n, kMaxValues));
    valueCount = take;
    stream.ReadBytes(values.data(), static_cast<size_t>(take) * 8);
  }
  if (sectionFlags & kSectionRecord24) {
    if (!record24) record24.reset(new (std::nothrow) Record24{});
    if (!record24) return 1;
    stream.ReadBytes(record24->data(), record24->size());
    stream.Read32(valueA);
    stream.Read32(valueB);
  }
  if (sectionFlags & kSectionRecord48) {
    if (!record48) record48.reset(new (std::nothrow) Record48{});
    if (!record48) return 1;
    stream.ReadBytes(record48->data(), record48->size());
  }
  stream.Read8(envelopeFlags);
  for (int k = 0; k < kCurveCount; ++k) {
    if ((envelopeFlags & (1u << k)) && curves[k].Read(stream) != 0) return 1;
  }
  if (envelopeFlags & kEnvelopeExtra) {
    if (extraCurve == nullptr) extraCurve = new (std::nothrow) CEnvelope();
    if (extraCurve == nullptr || extraCurve->Read(stream) != 0) return 1;
  } else {
    delete extraCurve;
    extraCurve = nullptr;
  }
  if (envelopeFlags & kEnvelopeMarks) {
    stream.Read32(markStart);
    stream.Read32(markEnd);
  }
  if (stream.HasFailed()) return 1;
  framesBlockPosition = static_cast<int32_t>(stream.GetPosition());
  if ((sectionFlags & kSectionFrames) && stream.loadFrames != 0) return ReadFrames(stream, 0.0);
  return 0;
}

int CSMSRegion::WriteFrames(ChunkStream& stream, double timeOffset) {
  stream.Write32(static_cast<uint32_t>(frameCount));
  for (int32_t i = 0; i < frameCount; ++i) {
    CSMSFrame& frame = *frames[i];
    frame.time += timeOffset;
    if (stream.owner != nullptr) stream.owner->AppendIndexEntry(stream.GetPosition(), frame.time);
    frame.trackNumber = stream.trackCounter;
    const bool reloaded = sourceFile != nullptr;
    const int64_t storedAt = frame.offset;
    if (reloaded) {
      const int64_t here = stream.GetPosition();
      ReadFromSource(frame, frame);
      stream.Seek(here);  // the source may share the file being written
    }
    frame.Write(stream);
    if (stream.deferFrames != 0) {
      StripFrame(frame);
    } else if (reloaded) {
      // The frames stay in the source file they came from, so they keep their offsets there.
      StripFrame(frame);
      frame.offset = storedAt;
    }
    frame.time -= timeOffset;
  }
  if (stream.deferFrames != 0) {
    sourceFile = stream.GetFile();
    sourceFormat = MakeTag("SMS2");  // frames are always written in the current layout
  }
  return 0;
}

int CSMSRegion::ReadFrames(ChunkStream& stream, double timeOffset) {
  DeleteFrames();
  // Frames read complete hold their data in memory: a source file left from an earlier deferred read
  // would have lookups read that file at the new frames' offsets.
  if (stream.deferFrames == 0) sourceFile = nullptr;
  uint32_t count = 0;
  if (stream.Read32(count) != 4 || !stream.Require(uint64_t(count) * kMinStoredFrameBytes)) return 1;
  // Room for every stored frame first: a frame once read is then always taken.
  if (count > static_cast<uint32_t>(INT32_MAX) || !Reserve(static_cast<int32_t>(count))) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    CSMSFrame* frame = new (std::nothrow) CSMSFrame();
    if (frame == nullptr) return 1;
    if (frame->Read(stream) != 0) {
      delete frame;
      return 1;
    }
    frame->time -= timeOffset;
    AddFrame(frame);
    if (stream.deferFrames != 0) StripFrame(*frame);
  }
  if (stream.deferFrames != 0) {
    sourceFile = stream.GetFile();
    sourceFormat = stream.formatId;
  }
  return 0;
}

int32_t CSMSRegion::ReadStoredFrameCount(ChunkStream& stream) {
  if (framesBlockPosition <= 0) return 0;
  stream.Seek(framesBlockPosition);
  uint32_t count = 0;
  stream.Read32(count);
  return static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
}

int CSMSRegion::ReadStoredFrame(ChunkStream& stream, int32_t index, CSMSFrame* out) {
  if (out == nullptr || framesBlockPosition <= 0) return 0;
  const int32_t count = ReadStoredFrameCount(stream);
  if (count <= 0) return 0;
  if (index == -2) index = count - 1;
  if (index < 0 || index >= count) return 0;
  for (int32_t i = 0; i < index; ++i) {
    stream.SkipChunk();
    if (stream.HasFailed()) return 0;
  }
  out->Read(stream);
  return 0;
}

// Reads the stored frames in order up to the first one later than the time (i). Frames i and i + 1 are
// handed out when i is an inner frame; frame 0 when i is 0; the last frame when i is the last one or
// no frame is later. A single frame is handed out as both outputs.
int CSMSRegion::ReadStoredFramesAround(ChunkStream& stream, double time, CSMSFrame** first, CSMSFrame** second,
                                       int32_t* number) {
  if (number != nullptr) *number = 0;
  if (first != nullptr) *first = nullptr;
  if (second != nullptr) *second = nullptr;
  const int32_t count = framesBlockPosition > 0 ? ReadStoredFrameCount(stream) : 0;
  CSMSFrame* current = nullptr;
  int32_t found = -1;
  for (int32_t i = 0; i < count; ++i) {
    CSMSFrame* frame = new (std::nothrow) CSMSFrame();
    if (frame == nullptr || frame->Read(stream) != 0) {
      delete frame;
      break;
    }
    delete current;
    current = frame;
    if (frame->time > time) {
      found = i;
      break;
    }
  }
  if (current == nullptr) return 0;
  CSMSFrame* next = current;
  if (found > 0 && found < count - 1) {
    CSMSFrame* after = new (std::nothrow) CSMSFrame();
    if (after != nullptr && after->Read(stream) == 0) {
      next = after;
    } else {
      delete after;
    }
  }
  // Frames that no output takes are deleted here (a frame handed out as both is deleted once at most).
  if (first != nullptr) {
    *first = current;
  } else if (current != next) {
    delete current;
  }
  if (second != nullptr) {
    *second = next;
  } else if (first == nullptr || current != next) {
    delete next;
  }
  return 0;
}

int CSMSRegion::CopyTo(CSMSRegion& destination, int withFrames) const {
  if (&destination == this) return 0;
  destination.DeleteFrames();
  destination.sourceFile = nullptr;
  destination.sectionFlags = sectionFlags;
  destination.statisticsMask = statisticsMask;
  if (sectionFlags & kSectionStatistics) {
    destination.statistics = statistics;
    destination.byteValue = byteValue;
  }
  if (sectionFlags & kSectionRecord24) {
    destination.record24.reset(record24 ? new (std::nothrow) Record24(*record24) : nullptr);
    destination.valueA = valueA;
    destination.valueB = valueB;
  }
  if (sectionFlags & kSectionRecord48) {
    destination.record48.reset(record48 ? new (std::nothrow) Record48(*record48) : nullptr);
  }
  if (sectionFlags & kSectionValues) {
    destination.values = values;
    destination.valueCount = valueCount;
  }
  destination.envelopeFlags = envelopeFlags;
  for (int k = 0; k < kCurveCount; ++k) {
    if (envelopeFlags & (1u << k)) curves[k].CopyTo(destination.curves[k]);
  }
  if ((envelopeFlags & kEnvelopeExtra) && extraCurve != nullptr) {
    delete destination.extraCurve;
    destination.extraCurve = extraCurve->Clone();
  }
  if (envelopeFlags & kEnvelopeMarks) {
    destination.markStart = markStart;
    destination.markEnd = markEnd;
  }
  if (withFrames != 0) {
    for (int32_t i = 0; i < frameCount; ++i) {
      CSMSFrame* copy = new (std::nothrow) CSMSFrame();
      if (copy == nullptr) break;
      GetFrame(i, *copy);
      destination.CSMSFrameCollection::AddFrame(copy);
    }
  }
  destination.uniform = uniform;
  destination.framePeriod = framePeriod;
  destination.duration = duration;
  return 0;
}

}  // namespace TKZ5

TKZ5_REGISTER_CHUNK("RGN ", &TKZ5::CSMSRegion::Create);
