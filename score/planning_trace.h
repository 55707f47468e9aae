#pragma once

// The planning trace: an optional diagnostic file of fixed-size records that shows, for every planned
// note event, which unit played it and how (one note record per event half, or one per stationary
// event) followed by one frame record per frame comparing the unit's own pitch with the planned pitch
// and dynamics. Every sequencer carries one `SynthesisTraceFile`; nothing is written until a file is
// opened, and the engine itself never opens one.
//
//   if (OpenTraceFile(sequencer.trace, "plan.msdx", "wb", 0.0f, 0.0f, 30.0f) == 0) {
//     PlanScore(sequencer, &score);       // traces every planned event at its end
//     CloseTraceFile(sequencer.trace);    // writes the 56-byte header last
//   }
//
// File layout (little-endian, packed): a 56-byte header {"MSDX", int32 1000, int32 note records, int32
// frame records, 40 zero bytes}, then note blocks: a 2321-byte note record followed by as many 24-byte
// frame records as the note record's frame count. The header on disk is right only after
// CloseTraceFile. A note record that starts inside the previous one at a different frame is left out
// with its frames; one that starts at the same frame (the same note planned again) replaces the
// previous block, whose bytes are zeroed first.
//
// Guarantees: without an open file every operation returns at once; no operation fails loudly (a record
// that cannot be written is not retried, but remembered: CloseTraceFile then reports the file as
// failed); unit files that cannot be read give unit pitch -1.0. A file opened with "w" is written beside
// the asked name and moved there by CloseTraceFile once whole, so a failed trace leaves no half file
// under the name (one opened "r+b" is updated in place).

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/replacing_file.h"

namespace TKZ5 {

class NoteSequencer;
struct NoteEvent;

inline constexpr char kTraceTag[4] = {'M', 'S', 'D', 'X'};
inline constexpr int32_t kTraceVersion = 1000;

struct TraceHeader {
  char tag[4] = {'M', 'S', 'D', 'X'};
  int32_t version = kTraceVersion;
  int32_t noteRecords = 0;
  int32_t frameRecords = 0;
  uint8_t reserved[40] = {};
};

#pragma pack(push, 1)
// One note record: an articulation half, or a whole stationary event (the comments give the
// stationary meaning where it differs).
struct TraceNoteRecord {
  static constexpr int kNameBytes = 64;
  static constexpr int kUnitNames = 32;
  static constexpr int kRegionSlots = 32;

  int32_t firstFrame = -1;
  int32_t frameCount = 0;
  float startTime = 0.0f;
  float endTime = 0.0f;           // time of the end frame
  char name[kNameBytes] = {};     // the half's phoneme ("Sil" without a dictionary)
  float keyPitch = 0.0f;
  float preference = 0.0f;        // stationary: the key pitch again
  float dynamics = 0.0f;
  float priority = 0.0f;
  int32_t regionLength = 0;       // stationary: the part's frame count
  int32_t regionIndex = 0;        // stationary: 0
  int32_t regionCount = 0;        // stationary: 1
  uint8_t reversed = 0;
  char unitPhonemes[kUnitNames][kNameBytes] = {};
  int32_t regionLengths[kRegionSlots] = {};  // stationary: the frame count, then -1
  float unplayedFrames = -1.0f;
  int32_t outsideCore = -1;
  float playbackRate = -1.0f;
  float eventMeanPitch = 0.0f;
  float halfMeanPitch = 0.0f;
  float eventMeanDynamics = 0.0f;
  float halfMeanDynamics = 0.0f;
  uint32_t loudnessBits = 0;      // a float dB value; for a stationary event without loudness int32 -1
  float closing = -FLT_MAX;
};
#pragma pack(pop)

struct TraceFrameRecord {
  float time = 0.0f;
  float unitPosition = -1.0f;
  float unitPitch = -1.0f;   // cents re 440 Hz; -FLT_MAX unvoiced; -1.0 without a unit part
  float framePitch = 0.0f;
  float tracePitch = 0.0f;
  float frameDynamics = 0.0f;
};

static_assert(sizeof(TraceHeader) == 56 && std::is_trivially_copyable_v<TraceHeader>);
static_assert(sizeof(TraceNoteRecord) == 2321 && std::is_trivially_copyable_v<TraceNoteRecord>);
static_assert(offsetof(TraceNoteRecord, name) == 16 && offsetof(TraceNoteRecord, keyPitch) == 80);
static_assert(offsetof(TraceNoteRecord, reversed) == 108 && offsetof(TraceNoteRecord, unitPhonemes) == 109);
static_assert(offsetof(TraceNoteRecord, regionLengths) == 2157 && offsetof(TraceNoteRecord, unplayedFrames) == 2285);
static_assert(offsetof(TraceNoteRecord, loudnessBits) == 2313 && offsetof(TraceNoteRecord, closing) == 2317);
static_assert(sizeof(TraceFrameRecord) == 24 && std::is_trivially_copyable_v<TraceFrameRecord>);

class SynthesisTraceFile {
 public:
  SynthesisTraceFile() = default;
  ~SynthesisTraceFile();
  SynthesisTraceFile(const SynthesisTraceFile&) = delete;
  SynthesisTraceFile& operator=(const SynthesisTraceFile&) = delete;

  bool IsOpen() const { return file != nullptr; }
  bool HasLastRecord() const { return lastRecord.firstFrame != -1; }

  FILE* file = nullptr;
  std::string mode;            // the fopen mode the file was opened with; "w" in it writes the header
  std::unique_ptr<tkz::platform::ReplacingFile> replacing;  // the file of a "w" mode, moved over the name at close
  bool writeFailed = false;    // a write or a seek of the trace failed since it was opened
  TraceHeader header;
  TraceNoteRecord lastRecord;  // first frame -1: none yet
  float timeOrigin = 0.0f;     // seconds
  float windowStart = 0.0f;
  float windowEnd = 0.0f;
};

// Opens a trace file (any open one is closed first). The mode must allow writing and seeking back
// ("wb", "w+b" or "r+b"; appending modes are refused). The writer appends after the first 56 bytes,
// which are kept for the header: a shorter file is padded with zeros to 56 bytes and records are added
// at its end. Frames are written at time frame x period + (origin + period - window start); events are
// traced by the renderer only inside [window start, window end]. 0 on success; 1 for a refused mode or
// path, or a file that cannot be opened (no file is open afterwards).
int OpenTraceFile(SynthesisTraceFile& trace, const char* path, const char* mode, float timeOrigin,
                  float windowStart, float windowEnd);
// With a file open: the header image goes to offset 0 when the mode contains "w", the file is closed
// (a "w" file moved over its name); then the mode is emptied and the header image and last record
// return to their built state. 0; 1 when any write, the flush or the close failed (a "w" file then
// leaves nothing new under its name).
int CloseTraceFile(SynthesisTraceFile& trace);

// For every rendered frame: traces the event whose last frame it is, when it lies inside the window.
void TraceFrame(NoteSequencer& sequencer, int32_t frame);
// Writes the records of one event: two halves for an articulation, one record for a stationary event.
void WriteTraceNote(NoteSequencer& sequencer, const NoteEvent& event);
// Copies every planned frame's pitch into its trace pitch and writes every event, oldest first.
void FlushTraceNotes(NoteSequencer& sequencer);
// Appends a note record under the replacement rule; false when it was left out (write no frames then).
bool WriteTraceNoteRecord(SynthesisTraceFile& trace, const TraceNoteRecord& record);
// Appends the frame records of frames [first, end) of the event.
void WriteTraceFrames(NoteSequencer& sequencer, const NoteEvent& event, int32_t first, int32_t end, bool stationary);

// 1 / (mean step of the unit positions over [first, end)) (1000 for a mean of 0, 1 for fewer than two
// frames), negated for a reversed half.
float HalfPlaybackRate(NoteSequencer& sequencer, int32_t first, int32_t end, bool reversed);
struct RegionSlackResult {
  float unplayed = 0.0f;    // frames of the region left unplayed on its open sides
  int32_t outsideCore = 0;  // frames of the region outside its marks on its open sides
};
RegionSlackResult RegionSlack(NoteSequencer& sequencer, const NoteEvent& event, bool joinedAtStart, bool joinedAtEnd,
                              int32_t regionIndex, int32_t first, int32_t end, bool reversed);
// The part fields of a note record (key pitch, preference, dynamics, priority, region counts and
// lengths, unit phonemes) from the event's unit.
void TraceUnitFields(const NoteEvent& event, int32_t regionIndex, TraceNoteRecord& record);
struct TraceMeans {
  float pitch = 0.0f;
  float dynamics = 0.0f;
};
// Mean frame pitch and dynamics over [first, end); {0, 0} for an empty range.
TraceMeans TraceEventMeans(NoteSequencer& sequencer, int32_t first, int32_t end);

}  // namespace TKZ5
