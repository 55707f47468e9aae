#pragma once

// Everything a host needs to drive libtkz.so: the exported manager functions, the manager and
// engine interfaces they hand out, the records that cross those interfaces, and the voice catalogue
// interfaces the host implements. Standard headers only.
//
// A host's life with the engine, in short:
//
//   TKZ5::IManager* manager = GLN_TKZ_CreateManager();
//   if (GLN_TKZ_InitializeManager(manager, &myCatalogue) != 0) { /* no voices: give up */ }
//   TKZ5::IEngine* engine = manager->CreateEngine();           // null: no free slot
//   TKZ5::EngineConfig config{44100, 256, "alto", 0, 0, 1, 0};
//   engine->Configure(config);                                   // 0, -1 refused, -2 bad slot
//   engine->Start();
//   int16_t samples[256];
//   TKZ5::PcmBuffer out{256, samples};
//   engine->Render(TKZ5::MidiEventList{count, events}, &out);     // one 256-sample frame per call
//   engine->Release();                                           // the wrapper is gone afterwards
//   GLN_TKZ_TerminateManager(manager);
//   GLN_TKZ_DestroyManager(manager);
//
// Guarantees: no exception leaves the library; every call answers bad slots, bad states, null pointers
// and bad sizes with a status. A host thread cancelled (pthread_cancel) inside a call is not cancelled
// there: the call runs to its end, and the cancellation acts after it has returned, at the thread's next
// cancellation point (with asynchronous cancellation, as it returns). Interfaces are called by their place in the table of virtual
// operations, so their declaration order is part of the binary interface and never changes. The host
// never deletes an object the library hands out, and the library never deletes the host's objects.
// Records are trivially copyable and exactly the sizes stated beside them (checked below).

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(TKZ_BUILDING_LIBRARY)
#define TKZ_API __attribute__((visibility("default")))
#else
#define TKZ_API
#endif

namespace TKZ5 {

// ----- Records that cross the engine interface (little-endian, fields in this order) -----

// Configure's set-up, 40 bytes, passed by value.
struct EngineConfig {
  int32_t outputSampleRate;   // 0: 44100, 48000 or 96000
  int32_t framesPerBlock;     // 4: must be 256
  const char* singerName;     // 8: NUL-terminated, may be null (kept up to 259 characters)
  int32_t firstStoredValue;   // 16: kept with the engine's settings, not otherwise used
  int32_t secondStoredValue;  // 20: likewise
  int32_t mode;               // 24: 1 sequenced, 2 real-time
  uint64_t reserved;          // 32: not read
};

// AddCurveSegment's record, 48 bytes: per-frame values and pitch overrides for frames a..d (relative
// to the base frame given to ResetCurveSegments); entry i of each array belongs to frame c + i.
struct CurveSegmentInput {
  int32_t a;              // 0: lead range a <= r < d
  int32_t b;              // 4: value range c <= r < b
  int32_t c;              // 8
  int32_t d;              // 12
  int32_t length;         // 16: n, above 0
  const float* values;    // 24: n floats
  const float* pitches;   // 32: n floats, output pitch in cents relative to 440 Hz; -FLT_MAX none
  uint64_t reserved;      // 40: not read
};

// SetLiveParameters' six values, 24 bytes; the engine starts from 64, 64, 64, 64, 127, 64.
struct LiveVoiceControls {
  int32_t values[6];
};

// SetPlayParameters' three values, 12 bytes; a flags argument (1, 2, 4) selects which apply. The
// third sets how finely real-time mode works (0, 1 or 2).
struct PlayParameters {
  int32_t values[3];
};

// One input event, 8 bytes: a control change (status byte 0xB0..0xBF) carrying NRPN note fields and
// control-curve values.
struct MidiEvent {
  int32_t unused;            // 0: not read
  uint8_t status;            // 4
  uint8_t controller;        // 5
  uint8_t value;             // 6: 0..127
  uint8_t reserved;          // 7: not read
};

// The events of one render call, 16 bytes, passed by value. A negative count asks for the end of the
// stream: the output converter delivers what it still holds.
struct MidiEventList {
  int32_t count;             // 0
  const MidiEvent* events;   // 8: count events
};

// The caller's output buffer: on entry the capacity in samples, on return the samples written.
// At 44,100 Hz the capacity must be exactly 256; at 48,000 Hz at least 441; at 96,000 Hz at least 558.
struct PcmBuffer {
  int32_t count;             // 0
  int16_t* samples;          // 8
};

// One entry of a real-time phoneme sequence, 577 bytes, copied byte for byte.
struct PhonemeEntry {
  static constexpr int kMaxPhonemes = 32;
  static constexpr int kPhonemeChars = 17;
  uint8_t count;                                  // 0: 1..32
  char phonemes[kMaxPhonemes][kPhonemeChars];     // 1: NUL-terminated, at most 16 characters each
  uint8_t flags[kMaxPhonemes];                    // 545
};

// One phoneme of a voice, as GLN_TKZ_GetVoicePhonemes lists them, 18 bytes: a name a lyric may use.
struct VoicePhoneme {
  char name[18];              // 0: NUL-terminated, at most 17 characters
};

// Per-frame information of RenderWithInfo and StepWithoutAudio, 72 bytes. Pitches are cents relative
// to 440 Hz; -FLT_MAX when the frame's note has no voice.
struct FrameInfo {
  float notePitch;            // 0
  float rawPitch;             // 4
  float hostValue;            // 8: the curve-segment value of the frame (render only)
  float targetPitch;          // 12
  float transposedPitch;      // 16
  float outputDynamics;       // 20: 0..1
  float periodPhase;          // 24: 0..1 for a voiced frame, -1 otherwise
  int32_t unused;             // 28: not written
  int32_t framesSinceNoteStart;  // 32 (render only)
  int32_t framesToNoteEnd;    // 36
  int32_t noteLength;         // 40: note length, reference length or lead length
  int32_t tailLength;         // 44
  uint8_t firstPhonemeFlag;   // 48
  uint8_t secondPhonemeFlag;  // 49
  const char* firstPhoneme;   // 56: the name, or null
  const char* secondPhoneme;  // 64: the name, or null
};

// ----- The engine and the manager (implemented by the library) -----

// One engine. Statuses: 0 success, -1 refused (wrong state, not initialised, bad value), -2 bad or
// empty engine slot. States (GetState): 1 empty, 2 created, 3 configured, 4 running.
class IEngine {
 public:
  // Releases the engine (stopping it first); on 0 this object no longer exists.
  virtual int32_t Release() = 0;
  virtual int32_t GetState() = 0;
  // -1 also when the config's singer name names a catalogued singer whose database could not be loaded.
  virtual int32_t Configure(EngineConfig config) = 0;
  virtual int32_t SetLiveParameters(LiveVoiceControls controls) = 0;
  // Writes 0 frames: the events a render call carries act on the frame that call renders (at 48,000 and
  // 96,000 Hz the output converter delays the samples by a few and delivers them in 10-ms chunks). In
  // the real-time mode a note's vowel follows its note-on by the lead-in, and its sound ends the release
  // after 9 frames past its note-off: the delays the host sets with SetController.
  virtual int32_t GetLatency(int32_t* frames) = 0;
  virtual int32_t IsIdle() = 0;
  virtual int32_t SetTuning(float a4Hz) = 0;                 // clamped to 415.3..466.2
  virtual int32_t ResetCurveSegments(int32_t capacity, int32_t baseFrame) = 0;
  virtual int32_t AddCurveSegment(CurveSegmentInput segment) = 0;
  // The phase table holds the period phases of the 34 frames before the audible start.
  virtual int32_t SetStartPosition(int32_t frame, const float* phaseTable) = 0;
  virtual int32_t Start() = 0;
  virtual int32_t Stop() = 0;
  // *rebuild == 1: rebuild the engine (possibly in a lower free slot); otherwise restart in place.
  virtual bool Reset(const uint8_t* rebuild) = 0;
  virtual int32_t Render(MidiEventList events, PcmBuffer* out) = 0;
  virtual int32_t StepWithoutAudio(MidiEventList events, FrameInfo* info) = 0;
  virtual int32_t RenderWithInfo(MidiEventList events, PcmBuffer* out, FrameInfo* info) = 0;
  virtual int32_t SetNamedValue(const char* name, float value, uint8_t flag, float second, float third) = 0;
  virtual int32_t NoOperation() = 0;
  virtual int32_t SetPlayParameters(PlayParameters parameters, int32_t flags) = 0;
  // The real-time mode's controllers (configured or running engine; the sequenced mode ignores them):
  // 0 the lead-in from a note-on to its vowel, in ms (60), 1 the longest natural lead-in (play
  // parameter 0 at 1), in ms (500),
  // 2 the release after a note-off, in ms (20), 3 the default of control curve 16 times 127.
  virtual int32_t SetController(int32_t type, int32_t value) = 0;
  virtual int32_t SetPhonemeSequence(const PhonemeEntry* entries, int32_t count, int32_t bank,
                                     int32_t program) = 0;
  virtual int32_t MovePhonemePosition(int32_t delta) = 0;

 protected:
  // Last in the table. Only the library deletes engines (Release, GLN_TKZ_DestroyManager).
  virtual ~IEngine() = default;
};

class HostVoiceCatalogue;

// The process-wide manager.
class IManager {
 public:
  // 0, or -1 when the catalogue is null or its voices cannot be loaded.
  virtual int32_t Initialize(HostVoiceCatalogue* catalogue) = 0;
  // Unloads the voices. Engines still in their slots stay there, stopped and back in state 2: after
  // the next Initialize they are configured again before they start.
  virtual void Terminate() = 0;
  virtual int32_t GetMaxEngineCount() = 0;   // 32
  virtual int32_t GetEngineCount() = 0;      // occupied engine slots
  // Null when not initialised or when all 32 slots are occupied.
  virtual IEngine* CreateEngine() = 0;
  virtual bool HasEngine(IEngine* engine) = 0;

 protected:
  // Last in the table. Only GLN_TKZ_DestroyManager deletes the manager.
  virtual ~IManager() = default;
};

// ----- The host's voice catalogue (implemented by the host) -----
//
// The engine calls these by their place in each table of virtual operations (counting from 0), so a
// host implements the operations it is asked for and leaves the reserved places alone. The engine
// never deletes them and never keeps a returned object beyond the call that asked for it, except the
// catalogue itself, which it keeps from GLN_TKZ_InitializeManager to GLN_TKZ_TerminateManager. Texts
// are NUL-terminated UTF-16; a null text reads as empty.

// One parameter of a voice ("bre", "bri", "cle", "gen", "ope" are read).
class CatalogueParameter {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual const char16_t* GetName() = 0;   // 2
  virtual int32_t GetValue() = 0;          // 3

 protected:
  ~CatalogueParameter() = default;
};

class CatalogueParameterList {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void Reserved5() {}
  virtual void Reserved6() {}
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual uint64_t GetCount() = 0;                                   // 12
  virtual CatalogueParameter* GetParameter(const uint64_t* index) = 0;  // 13: or null

 protected:
  ~CatalogueParameterList() = default;
};

// One installed voice.
class CatalogueVoice {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual const char16_t* GetName() = 0;   // 2: its first 16 characters name the voice
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void Reserved5() {}
  // 6: the singer database path, folder and file (an extension is ignored); opened as given.
  virtual const char16_t* GetPath() = 0;
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  // 9: the first id (bank 0..127); negative marks a voice to skip. Also the singer's language code
  // (0 Japanese, 1 English, 2 Spanish, 3 Catalan).
  virtual int32_t GetBank() = 0;
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual int32_t GetProgram() = 0;        // 12: the second id (0..16383); negative = invalid
  virtual int64_t GetParameterKey() = 0;   // 13: handed back to GetParameters
  virtual void Reserved14() {}
  virtual void Reserved15() {}
  virtual CatalogueParameterList* GetParameters(int64_t key) = 0;  // 16: or null

 protected:
  ~CatalogueVoice() = default;
};

class CatalogueStyleItem {
 public:
  virtual void Reserved0() {}
  virtual int32_t GetId() = 0;  // 1: 1..16 name the expression styles

 protected:
  ~CatalogueStyleItem() = default;
};

// The common singer database, from which the engines take their vibratos and expression styles.
class CatalogueCommonDatabase {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual const char16_t* GetPath() = 0;                          // 2
  virtual int64_t GetStyleCount() = 0;                            // 3
  virtual CatalogueStyleItem* GetStyle(const int64_t* index) = 0;  // 4: or null

 protected:
  ~CatalogueCommonDatabase() = default;
};

// A folder holding a compact multiphone database ("kliv.dat").
class CatalogueKlivDatabase {
 public:
  virtual void Reserved0() {}
  virtual const char16_t* GetName() = 0;         // 1: first 16 characters kept
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual const char16_t* GetFolder() = 0;       // 4
  virtual void Reserved5() {}
  virtual const void* GetAliasSource() = 0;      // 6: non-null to ask for an extra id
  virtual void Reserved7() {}
  virtual int32_t GetId() = 0;                   // 8
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual void Reserved12() {}
  // 13: one label of the database: side (1 attack, 0 release), its index, its text (256 characters),
  // its two flags and four path names of 65 characters each (those past the label's depth are empty).
  virtual void AddLabel(const uint8_t* attack, const int32_t* labelIndex, const char* text,
                        const uint8_t* vibrato, const uint8_t* secondFlag, const char* const* pathNames) = 0;

 protected:
  ~CatalogueKlivDatabase() = default;
};

// The catalogue a host hands to GLN_TKZ_InitializeManager.
class HostVoiceCatalogue {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  // 2: kind 0 = singer voices; kind 1 = a second kind the engine only counts.
  virtual int32_t GetVoiceCount(int32_t kind) = 0;
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void Reserved5() {}
  virtual CatalogueVoice* GetVoice(const int64_t* index, int32_t kind) = 0;   // 6: or null
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  // 11: the voice with these ids, or null. The last argument is 0.
  virtual CatalogueVoice* FindVoice(const int32_t* bank, const int32_t* program, int32_t reserved) = 0;
  virtual void Reserved12() {}
  virtual void Reserved13() {}
  virtual int32_t GetCommonDatabaseCount() = 0;                               // 14
  virtual CatalogueCommonDatabase* GetCommonDatabase(const int64_t* index) = 0;  // 15: or null
  virtual int32_t GetKlivDatabaseCount() = 0;                                 // 16
  virtual CatalogueKlivDatabase* GetKlivDatabase(const int64_t* index) = 0;   // 17: never null
  virtual void Reserved18() {}
  virtual void Reserved19() {}
  virtual void Reserved20() {}
  virtual void Reserved21() {}
  // 22: true when the catalogue takes the proposed extra id for the database of that name.
  virtual bool RegisterKlivAlias(const char16_t* name, const int32_t* proposedId) = 0;

 protected:
  ~HostVoiceCatalogue() = default;
};

// ----- Layout checks: these records are copied as bytes across the interface -----

static_assert(sizeof(EngineConfig) == 40 && offsetof(EngineConfig, singerName) == 8 &&
              offsetof(EngineConfig, mode) == 24 && offsetof(EngineConfig, reserved) == 32);
static_assert(sizeof(CurveSegmentInput) == 48 && offsetof(CurveSegmentInput, length) == 16 &&
              offsetof(CurveSegmentInput, values) == 24 && offsetof(CurveSegmentInput, pitches) == 32);
static_assert(sizeof(LiveVoiceControls) == 24 && sizeof(PlayParameters) == 12);
static_assert(sizeof(MidiEvent) == 8 && offsetof(MidiEvent, status) == 4 && offsetof(MidiEvent, value) == 6);
static_assert(sizeof(MidiEventList) == 16 && offsetof(MidiEventList, events) == 8);
static_assert(sizeof(PcmBuffer) == 16 && offsetof(PcmBuffer, samples) == 8);
static_assert(sizeof(PhonemeEntry) == 577 && offsetof(PhonemeEntry, flags) == 545);
static_assert(sizeof(VoicePhoneme) == 18 && std::is_trivially_copyable_v<VoicePhoneme>);
static_assert(sizeof(FrameInfo) == 72 && offsetof(FrameInfo, framesSinceNoteStart) == 32 &&
              offsetof(FrameInfo, firstPhonemeFlag) == 48 && offsetof(FrameInfo, firstPhoneme) == 56);
static_assert(std::is_trivially_copyable_v<EngineConfig> && std::is_trivially_copyable_v<CurveSegmentInput> &&
              std::is_trivially_copyable_v<LiveVoiceControls> && std::is_trivially_copyable_v<PlayParameters> &&
              std::is_trivially_copyable_v<MidiEvent> && std::is_trivially_copyable_v<MidiEventList> &&
              std::is_trivially_copyable_v<PcmBuffer> && std::is_trivially_copyable_v<PhonemeEntry> &&
              std::is_trivially_copyable_v<FrameInfo>);

}  // namespace TKZ5

// ----- The exported functions -----
extern "C" {
// The process-wide manager, created on the first call; null only when memory is exhausted.
TKZ_API TKZ5::IManager* GLN_TKZ_CreateManager();
// Deletes the manager and its engine wrappers (engines keep their slots). Other pointers: nothing.
TKZ_API void GLN_TKZ_DestroyManager(TKZ5::IManager* manager);
TKZ_API bool GLN_TKZ_HasManager(TKZ5::IManager* manager);
// The manager's Initialize; -1 for any other pointer.
TKZ_API int32_t GLN_TKZ_InitializeManager(TKZ5::IManager* manager, TKZ5::HostVoiceCatalogue* catalogue);
// The manager's Terminate, then 0; -1 for any other pointer.
TKZ_API int32_t GLN_TKZ_TerminateManager(TKZ5::IManager* manager);
// The phonemes the catalogue's voice (bank, program) sings, in its own order: the first
// min(count, capacity) of them are written to `phonemes` (which may be null when capacity is 0), and the
// result is the voice's phoneme count (call with capacity 0 to learn it). A lyric phoneme not among them
// leaves its note silent, so a host checks its lyrics here before it sings. -1 for any other pointer
// than the manager, before initialisation, for a negative capacity, for ids that name no catalogued
// voice, and for a voice whose database, or the common singer's database it sings with, could not be
// loaded.
TKZ_API int32_t GLN_TKZ_GetVoicePhonemes(TKZ5::IManager* manager, int32_t bank, int32_t program,
                                         TKZ5::VoicePhoneme* phonemes, int32_t capacity);
}
