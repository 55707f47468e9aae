/*
 * Writes the planning trace: OpenTraceFile readies a file, and events reach it through TraceFrame
 * (one event as its last frame renders, inside the window) or FlushTraceNotes (every event). Each
 * path goes through WriteTraceNote, which builds one note record per half, or one for a stationary
 * event. WriteTraceNoteRecord appends or replaces it, and only then does WriteTraceFrames append
 * its frame records. The note and frame counts of the header, the last record and the failure flag
 * live in the sequencer's SynthesisTraceFile. The header reaches the file only in CloseTraceFile,
 * which must come last.
 */
#include "score/planning_trace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/chunks/chunk_stream.h"
#include "platform/engine_lock.h"
#include "score/join_costs.h"
#include "score/note_sequencer.h"
#include "score/synth_instance_services.h"
#include "score/track_timeline.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "synth/units/unit_frame_reader.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {

namespace {

// Record sizes as long, since they serve as fseek offsets when a previous block is replaced.
constexpr long kHeaderBytes = static_cast<long>(sizeof(TraceHeader));
constexpr long kNoteBytes = static_cast<long>(sizeof(TraceNoteRecord));
constexpr long kFrameBytes = static_cast<long>(sizeof(TraceFrameRecord));

// The float's bit pattern for the loudness field; memcpy reinterprets it without breaking aliasing
// rules.
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The frame period of trace times: the integer part of the hop over the rate, in double precision.
double TracePeriod(const NoteSequencer& sequencer) {
  // The hop is truncated before the division; e.g. hop 256 at 44100 Hz gives about 0.0058 s. A
  // rate of 0 or less gives period 0.
  const double rate = sequencer.instance->SampleRate();
  return rate > 0.0 ? std::trunc(static_cast<double>(sequencer.instance->Hop())) / rate : 0.0;
}

// One period is added, so with origin 0 and window start 0 at period 0.01, frame 10 reads 0.11 s.
float TraceTime(const SynthesisTraceFile& trace, double period, int32_t frame) {
  return static_cast<float>(frame * period + (trace.timeOrigin + period - trace.windowStart));
}

// Every entry point checks this first, so without an open file, a timeline or an instance nothing
// is written.
bool CanTrace(const NoteSequencer& sequencer) {
  return sequencer.trace.IsOpen() && sequencer.timeline != nullptr && sequencer.instance != nullptr;
}

// A negative bank or program means no voice and gives null, as does a missing registry or singer.
const CPhoneticDictionary* EventDictionary(const NoteSequencer& sequencer, const NoteEvent& event) {
  if (event.bank < 0 || event.program < 0) return nullptr;
  VoiceRegistry* registry = sequencer.instance->Registry();
  const CDBSinger* singer = nullptr;
  if (registry != nullptr) {
    // Also called from the render loop: the registry's tables grow under the mutex on other threads.
    tkz::platform::EngineLock lock(sequencer.instance->EngineMutex());
    singer = registry->FindSingerById(event.bank, event.program);
  }
  return singer != nullptr ? singer->GetDictionary() : nullptr;
}

// Null for a missing dictionary or an index outside the phoneme count.
const char* PhonemeName(const CPhoneticDictionary* dictionary, int32_t index) {
  if (dictionary == nullptr || index < 0 || index >= dictionary->GetPhonemeCount()) return nullptr;
  return dictionary->GetPhoneme(static_cast<uint8_t>(index));
}

// Zero-filling first keeps the 64-byte field terminated with no stale bytes; names are cut to 63
// characters and a null name leaves the field empty.
void CopyName(char (&destination)[TraceNoteRecord::kNameBytes], const char* name) {
  std::memset(destination, 0, sizeof destination);
  if (name != nullptr) std::strncpy(destination, name, sizeof destination - 1);
}

// -1 where the timeline has no slot for the frame.
float UnitPosition(TrackTimeline& timeline, int32_t frame) {
  const FrameSlot* slot = timeline.FrameSlotAt(frame);
  return slot != nullptr ? slot->unitPosition : -1.0f;
}

// Null for a missing part or an index outside its region records.
const UnitRegionRecord* PartRegion(const CDBDataPhUPart* part, int32_t index) {
  if (part == nullptr || index < 0 || index >= static_cast<int32_t>(part->regionRecords.size())) return nullptr;
  return &part->regionRecords[static_cast<size_t>(index)];
}

// The unit's own pitch of a stored frame, in cents re 440 Hz.
float StoredFramePitch(const CSMSFrame& frame) {
  if ((frame.mask & FrameBits::kPitch) == 0) return -FLT_MAX;
  if ((frame.mask & FrameBits::kPitchInCents) != 0) return frame.pitch;
  if (!(frame.pitch > 0.0f)) return -FLT_MAX;
  return static_cast<float>(1200.0 * std::log(frame.pitch / 440.0) / 0.6931471805599);
}

// A write of the trace; a short one is remembered for CloseTraceFile.
bool WriteBytes(SynthesisTraceFile& trace, const void* bytes, size_t count) {
  // Most callers ignore the result; the flag makes CloseTraceFile report the file as failed.
  const bool whole = std::fwrite(bytes, 1, count, trace.file) == count;
  if (!whole) trace.writeFailed = true;
  return whole;
}

// A move of the trace's file position; a refused one (it flushes what is buffered) is remembered too.
bool SeekTrace(SynthesisTraceFile& trace, long offset, int whence) {
  const bool moved = std::fseek(trace.file, offset, whence) == 0;
  if (!moved) trace.writeFailed = true;
  return moved;
}

}  // namespace

// Closing here writes the header and finishes the file even when the owner never called
// CloseTraceFile.
SynthesisTraceFile::~SynthesisTraceFile() { CloseTraceFile(*this); }

int OpenTraceFile(SynthesisTraceFile& trace, const char* path, const char* mode, float timeOrigin, float windowStart,
                  float windowEnd) {
  // A trace already open is finished first, header included, before the new one replaces it.
  CloseTraceFile(trace);
  if (path == nullptr || path[0] == '\0' || mode == nullptr) return 1;
  // Only a "w" mode or an "r" mode with "+" can write; any mode with "a" is refused, since appends
  // ignore the seek back.
  const bool writes = std::strchr(mode, 'w') != nullptr || (std::strchr(mode, 'r') != nullptr && std::strchr(mode, '+') != nullptr);
  // Replacing a record seeks back, which an appending stream would ignore.
  if (!writes || std::strchr(mode, 'a') != nullptr) return 1;
  // A new file ("w") is written beside the name and moved there at close; an existing one ("r+")
  // is updated in place.
  std::unique_ptr<tkz::platform::ReplacingFile> replacing;
  FILE* file = nullptr;
  // The file pointer of a "w" mode belongs to the ReplacingFile; only the plain fopen file of the
  // other branch is closed here.
  if (std::strchr(mode, 'w') != nullptr) {
    replacing = std::make_unique<tkz::platform::ReplacingFile>(path, mode);
    file = replacing->get();
  } else {
    file = std::fopen(path, mode);
  }
  if (file == nullptr) return 1;
  // Closes only the plain file; the ReplacingFile is left to its own destructor when this function
  // returns.
  auto refuse = [&] {
    if (replacing == nullptr) std::fclose(file);
    return 1;
  };
  // The position is left at the end, so the size is the current length and records are appended
  // after what is there.
  if (std::fseek(file, 0, SEEK_END) != 0) return refuse();
  const long size = std::ftell(file);
  if (size < 0) return refuse();
  trace.file = file;
  trace.replacing = std::move(replacing);
  trace.writeFailed = false;
  // The first 56 bytes stay for the header.
  if (size < kHeaderBytes) {
    const uint8_t zeros[sizeof(TraceHeader)] = {};
    if (!WriteBytes(trace, zeros, static_cast<size_t>(kHeaderBytes - size))) {
      // The ReplacingFile is released with its own handle, so fclose is called only for a file
      // opened without "w".
      trace.replacing.reset();
      if (trace.file != nullptr && std::strchr(mode, 'w') == nullptr) std::fclose(trace.file);
      trace.file = nullptr;
      return 1;
    }
  }
  // The counts start at zero even for an "r+" file that already holds records.
  trace.mode = mode;
  trace.header = TraceHeader{};
  trace.lastRecord = TraceNoteRecord{};
  trace.timeOrigin = timeOrigin;
  trace.windowStart = windowStart;
  trace.windowEnd = windowEnd;
  return 0;
}

int CloseTraceFile(SynthesisTraceFile& trace) {
  int result = 0;
  if (trace.file != nullptr) {
    // Only a "w" mode rewrites the header; a refused seek skips it and marks the trace as failed.
    if (trace.mode.find('w') != std::string::npos && SeekTrace(trace, 0, SEEK_SET)) {
      WriteBytes(trace, &trace.header, sizeof trace.header);
    }
    bool closed;
    if (trace.replacing != nullptr) {
      // Moved over its name only when whole.
      closed = !trace.writeFailed && trace.replacing->Commit();
      trace.replacing.reset();
    } else {
      // The flush is checked apart from fclose, so a lost buffered write still gives 1.
      const bool flushed = tkz::platform::FlushSucceeded(trace.file);
      closed = std::fclose(trace.file) == 0 && flushed && !trace.writeFailed;
    }
    result = closed ? 0 : 1;
    trace.file = nullptr;
  }
  // The state is reset even when no file was open; that case returns 0.
  trace.mode.clear();
  trace.writeFailed = false;
  trace.header = TraceHeader{};
  trace.lastRecord = TraceNoteRecord{};
  return result;
}

// Events are in order: those already ended are skipped, and the first one still running at the
// frame decides. It is traced only when the frame is its last (end = frame + 1; int64 so frame + 1
// cannot overflow). Otherwise, or when an event starts later, the call returns. E.g. at period
// 0.01 an event on frames 100..150 spans 1.0..1.5 s and is traced inside window [0, 30].
void TraceFrame(NoteSequencer& sequencer, int32_t frame) {
  if (!CanTrace(sequencer)) return;
  TrackTimeline& timeline = *sequencer.timeline;
  for (NoteEventIterator it = timeline.NoteEventsBegin(); it != timeline.NoteEventsEnd(); ++it) {
    const NoteEvent& event = *it;
    if (event.endFrame <= frame) continue;
    if (event.startFrame > frame) return;
    if (int64_t{event.endFrame} != int64_t{frame} + 1) return;
    const double period = TracePeriod(sequencer);
    SynthesisTraceFile& trace = sequencer.trace;
    if (event.startFrame * period >= trace.windowStart && trace.windowEnd >= event.endFrame * period) {
      WriteTraceNote(sequencer, event);
    }
    return;
  }
}

TraceMeans TraceEventMeans(NoteSequencer& sequencer, int32_t first, int32_t end) {
  const StepMeans means = MeanFrameValues(sequencer, first, end);
  return TraceMeans{means.pitch, means.dynamics};
}

// At most 32 unit phoneme names are copied, each cut to 63 characters. Slots past the part's
// region records read -1, while an out-of-range regionIndex below gives length 0.
void TraceUnitFields(const NoteEvent& event, int32_t regionIndex, TraceNoteRecord& record) {
  const CDBDataPhUPart* part = event.candidate.part;
  std::memset(record.unitPhonemes, 0, sizeof record.unitPhonemes);
  const size_t names = std::min<size_t>(event.candidate.unitPhonemes.size(), TraceNoteRecord::kUnitNames);
  for (size_t i = 0; i < names; ++i) {
    std::strncpy(record.unitPhonemes[i], event.candidate.unitPhonemes[i].c_str(), TraceNoteRecord::kNameBytes - 1);
  }
  for (int32_t i = 0; i < TraceNoteRecord::kRegionSlots; ++i) {
    const UnitRegionRecord* region = PartRegion(part, i);
    record.regionLengths[i] = region != nullptr ? region->endFrame - region->firstFrame : -1;
  }
  if (part == nullptr) {
    // No unit to describe: its values read as absent.
    record.keyPitch = record.preference = record.dynamics = record.priority = -1.0f;
    record.regionLength = -1;
    record.regionIndex = regionIndex;
    record.regionCount = 0;
    return;
  }
  record.keyPitch = part->keyPitch;
  record.preference = part->preference;
  record.dynamics = part->dynamics;
  record.priority = part->priority;
  const UnitRegionRecord* region = PartRegion(part, regionIndex);
  record.regionLength = region != nullptr ? region->endFrame - region->firstFrame : 0;
  record.regionIndex = regionIndex;
  record.regionCount = static_cast<int32_t>(part->regionRecords.size());
}

// The mean of the steps between consecutive unit positions, over end - first - 1 steps. E.g.
// positions 10, 10.5, 11 give mean 0.5 and rate 2. A frame without a slot enters as -1.
float HalfPlaybackRate(NoteSequencer& sequencer, int32_t first, int32_t end, bool reversed) {
  float rate = 1.0f;
  if (sequencer.timeline != nullptr && end - first >= 2) {
    double steps = 0.0;
    for (int32_t f = first + 1; f < end; ++f) {
      steps += static_cast<double>(UnitPosition(*sequencer.timeline, f)) - UnitPosition(*sequencer.timeline, f - 1);
    }
    const double mean = steps / (static_cast<double>(end) - first - 1);
    rate = mean == 0.0 ? 1000.0f : static_cast<float>(1.0 / mean);
  }
  return reversed ? -rate : rate;
}

// u is the unit position at the half's first frame and w at its last, swapped when reversed. o
// counts region frames before u, h frames after w up to the region's last frame, both at least 0.
// The marks give the frames outside the core on each side. E.g. region 100..140 with marks
// 105..130, u 103, w 135, both sides open: unplayed 3 + 4 = 7, outside core 5 + 10 = 15. Both
// sides joined gives {0, 0}.
RegionSlackResult RegionSlack(NoteSequencer& sequencer, const NoteEvent& event, bool joinedAtStart, bool joinedAtEnd,
                              int32_t regionIndex, int32_t first, int32_t end, bool reversed) {
  RegionSlackResult result;
  if (joinedAtStart && joinedAtEnd) return result;
  const UnitRegionRecord* region = PartRegion(event.candidate.part, regionIndex);
  if (region == nullptr || sequencer.timeline == nullptr || end <= first) return result;
  float u = UnitPosition(*sequencer.timeline, first);
  float w = UnitPosition(*sequencer.timeline, end - 1);
  if (reversed) std::swap(u, w);
  const float F = static_cast<float>(region->firstFrame);
  const float h = std::max(0.0f, static_cast<float>(region->endFrame - 1) - w);
  const int32_t before = region->markStart - region->firstFrame;
  const int32_t after = region->endFrame - region->markEnd;
  if (!joinedAtStart) {
    const float o = std::max(0.0f, u - F);
    if (joinedAtEnd) return {o, before};
    return {h + o, before + after};
  }
  return {h, after};
}

// A record that starts before the previous one ends either replaces it (same first frame) or is
// refused. Replacing seeks back over the previous block, frame count × 24 + 2321 bytes (2561 for
// 10 frames), zeroes it, seeks back again and takes its records off the counts. This holds only
// while that block is the last thing written. If the seek fails, the new record is appended after
// it. A failed write still returns true.
bool WriteTraceNoteRecord(SynthesisTraceFile& trace, const TraceNoteRecord& record) {
  if (trace.file == nullptr) return false;
  if (trace.HasLastRecord() &&
      int64_t{record.firstFrame} < int64_t{trace.lastRecord.firstFrame} + trace.lastRecord.frameCount) {
    if (record.firstFrame != trace.lastRecord.firstFrame) return false;
    // The same note planned again: its block is blanked and written over.
    const int32_t frames = std::max(trace.lastRecord.frameCount, 0);
    const long bytes = frames * kFrameBytes + kNoteBytes;
    if (SeekTrace(trace, -bytes, SEEK_CUR)) {
      const std::vector<uint8_t> zeros(static_cast<size_t>(bytes), 0);
      WriteBytes(trace, zeros.data(), zeros.size());
      SeekTrace(trace, -bytes, SEEK_CUR);
      trace.header.noteRecords -= 1;
      trace.header.frameRecords -= frames;
    }
  }
  WriteBytes(trace, &record, sizeof record);
  trace.header.noteRecords += 1;
  trace.lastRecord = record;
  return true;
}

// The unit's file is opened read-only for each call and closed at its end; without it the unit
// pitch stays -1.
void WriteTraceFrames(NoteSequencer& sequencer, const NoteEvent& event, int32_t first, int32_t end, bool stationary) {
  if (!CanTrace(sequencer)) return;
  SynthesisTraceFile& trace = sequencer.trace;
  TrackTimeline& timeline = *sequencer.timeline;
  const double period = TracePeriod(sequencer);
  CDBDataPhUPart* part = event.candidate.part;
  FILE* unitFile = nullptr;
  if (part != nullptr) {
    const std::string path = PartFilePath(*part);
    if (!path.empty()) unitFile = std::fopen(path.c_str(), "rb");
  }
  ChunkStream stream(unitFile);
  CSMSFrame lower;
  CSMSFrame upper;
  const int32_t lastIndex = part != nullptr ? part->frameCount - 1 : -1;
  for (int32_t f = first; f < end; ++f) {
    TraceFrameRecord record;
    record.time = TraceTime(trace, period, f);
    if (part != nullptr) {
      if (!stationary) {
        record.unitPosition = UnitPosition(timeline, f);
      } else {
        // A stationary event counts from its overlap when its stationary flag is set, else from
        // -1, adding the frames since the event's start.
        const int32_t base = event.stationary != 0 ? event.overlap : -1;
        record.unitPosition = static_cast<float>(int64_t{base} + (int64_t{f} - event.startFrame));
      }
      record.unitPitch = -1.0f;  // the unit's file cannot be read
      if (unitFile != nullptr) {
        // A NaN position reads as 0, and the clamp keeps the int conversion in range. E.g. x 12.25
        // reads frames 12 and 13 with t 0.25, giving 0.75a + 0.25b. An unvoiced or unreadable
        // frame makes it -FLT_MAX.
        const float x = record.unitPosition == record.unitPosition ? std::clamp(record.unitPosition, -2.0e9f, 2.0e9f) : 0.0f;
        const int32_t index = std::max(0, std::min(static_cast<int32_t>(x), lastIndex));
        const int32_t next = std::max(0, std::min(index + 1, lastIndex));
        const float a = ReadPartFrame(part, index, stream, lower) ? StoredFramePitch(lower) : -FLT_MAX;
        const float b = ReadPartFrame(part, next, stream, upper) ? StoredFramePitch(upper) : -FLT_MAX;
        const float t = x - static_cast<float>(index);
        record.unitPitch = a == -FLT_MAX || b == -FLT_MAX ? -FLT_MAX : (1.0f - t) * a + t * b;
      }
    }
    // Without frame parameters the planned pitch and dynamics keep their built value 0.
    if (const FrameParams* p = timeline.FrameParamsAt(f)) {
      record.framePitch = p->pitch;
      record.tracePitch = p->tracePitch;
      record.frameDynamics = p->dynamics;
    }
    WriteBytes(trace, &record, sizeof record);
    // The count grows whether or not the write succeeded.
    trace.header.frameRecords += 1;
  }
  if (unitFile != nullptr) std::fclose(unitFile);
}

void WriteTraceNote(NoteSequencer& sequencer, const NoteEvent& event) {
  if (!CanTrace(sequencer)) return;
  SynthesisTraceFile& trace = sequencer.trace;
  const double period = TracePeriod(sequencer);
  const CPhoneticDictionary* dictionary = EventDictionary(sequencer, event);
  const int32_t s = event.startFrame;
  const int32_t e = event.endFrame;
  const TraceMeans whole = TraceEventMeans(sequencer, s, e);
  const CDBDataPhUPart* part = event.candidate.part;

  // A right phoneme of -1 marks a stationary event, and one with no left phoneme either is not
  // traced. The fields TraceUnitFields set are then overridden with the stationary meanings.
  if (event.rightPhoneme == -1) {
    if (event.leftPhoneme == -1) return;
    TraceNoteRecord record;
    record.firstFrame = s;
    record.frameCount = e - s;
    record.startTime = TraceTime(trace, period, s);
    record.endTime = TraceTime(trace, period, e);
    CopyName(record.name, dictionary != nullptr ? PhonemeName(dictionary, event.leftPhoneme) : "Sil");
    TraceUnitFields(event, 0, record);
    const int32_t frames = part != nullptr ? part->frameCount : -1;
    record.preference = record.keyPitch;
    record.regionLength = frames;
    record.regionIndex = 0;
    record.regionCount = 1;
    record.regionLengths[0] = frames;
    // Packed fields are assigned one by one (no aligned pointers into the record).
    for (int32_t i = 1; i < TraceNoteRecord::kRegionSlots; ++i) record.regionLengths[i] = -1;
    record.unplayedFrames = -1.0f;
    record.outsideCore = -1;
    record.playbackRate = -1.0f;
    record.eventMeanPitch = record.halfMeanPitch = whole.pitch;
    record.eventMeanDynamics = record.halfMeanDynamics = whole.dynamics;
    const bool loud = part != nullptr && part->loudnessDone != 0 && !part->regionLoudness.empty();
    // Without loudness the field holds all one bits, the int32 -1.
    record.loudnessBits = loud ? FloatBits(part->regionLoudness[0]) : 0xffffffffu;
    record.reversed = event.reversed;
    // Frames follow only an accepted record, so a refused block leaves no orphan frames.
    if (WriteTraceNoteRecord(trace, record)) WriteTraceFrames(sequencer, event, s, e, true);
    return;
  }

  // Articulation halves need the dictionary for their names.
  if (dictionary == nullptr) return;
  const bool reversed = event.reversed != 0;
  const int32_t k = event.splitPoint;
  // The split frame counts k from the start, or from the end when reversed. The half means still
  // use s..s+k, e.g. s 100, e 140, k 15 reversed: first half 100..125, its means over 100..115.
  const int32_t m = reversed ? e - k : s + k;
  struct Half {
    int32_t first, end, region, meanFirst, meanEnd;
    const char* name;
    bool joinedAtStart, joinedAtEnd;
  };
  // The first half continues into the second inside the unit, so only the event's outer ends can be open.
  const Half halves[2] = {
      {s, m, event.firstRegion, s, s + k, PhonemeName(dictionary, event.leftPhoneme), event.joinedAtStart != 0, true},
      {m, e, event.secondRegion, s + k, e, PhonemeName(dictionary, event.rightPhoneme), true, event.joinedAtEnd != 0},
  };
  for (const Half& half : halves) {
    TraceNoteRecord record;
    record.firstFrame = half.first;
    record.frameCount = half.end - half.first;
    record.startTime = TraceTime(trace, period, half.first);
    record.endTime = TraceTime(trace, period, half.end);
    CopyName(record.name, half.name);
    TraceUnitFields(event, half.region, record);
    record.reversed = event.reversed;
    const RegionSlackResult slack =
        RegionSlack(sequencer, event, half.joinedAtStart, half.joinedAtEnd, half.region, half.first, half.end, reversed);
    record.unplayedFrames = slack.unplayed;
    record.outsideCore = slack.outsideCore;
    record.playbackRate = HalfPlaybackRate(sequencer, half.first, half.end, reversed);
    const TraceMeans means = TraceEventMeans(sequencer, half.meanFirst, half.meanEnd);
    record.eventMeanPitch = whole.pitch;
    record.halfMeanPitch = means.pitch;
    record.eventMeanDynamics = whole.dynamics;
    record.halfMeanDynamics = means.dynamics;
    const bool loud = part != nullptr && part->loudnessDone != 0 && half.region >= 0 &&
                      half.region < static_cast<int32_t>(part->regionLoudness.size());
    // A half without loudness stores the bits of -1.0f, unlike the stationary case.
    record.loudnessBits = FloatBits(loud ? part->regionLoudness[static_cast<size_t>(half.region)] : -1.0f);
    if (WriteTraceNoteRecord(trace, record)) WriteTraceFrames(sequencer, event, half.first, half.end, false);
  }
}

// Every trace pitch is set before any event is written, so each frame record shows it equal to the
// planned pitch. Events are then written with no window check.
void FlushTraceNotes(NoteSequencer& sequencer) {
  if (!CanTrace(sequencer)) return;
  TrackTimeline& timeline = *sequencer.timeline;
  for (NoteEventIterator it = timeline.NoteEventsBegin(); it != timeline.NoteEventsEnd(); ++it) {
    for (int32_t f = it->startFrame; f < it->endFrame; ++f) {
      if (FrameParams* p = timeline.FrameParamsAt(f)) p->tracePitch = p->pitch;
    }
  }
  for (NoteEventIterator it = timeline.NoteEventsBegin(); it != timeline.NoteEventsEnd(); ++it) {
    WriteTraceNote(sequencer, *it);
  }
}

}  // namespace TKZ5
