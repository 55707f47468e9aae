#pragma once

// The seven unit families of a voice: stationary vowels and voiced consonants, articulations between
// phonemes, note attacks, note releases, note-to-note transitions, vibratos (whose parts hold sections)
// and voice-quality (VQM) units. Each family is a category, a phonetic unit and a part class built on
// the three levels of voicedb/unit_chunks.h, with a few fields of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/chunks/chunk.h"
#include "base/curves/envelope.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

class CSMSGenericTrack;
class CSMSRegion;

// Writes the chunk's streamed header, array flags and body at the start of the file named by the
// chunk's path without its last character ("rb+"); 0 also when the file does not open.
int RewriteChunkHead(CChunkArray& chunk);

// ---- stationary ---------------------------------------------------------------------------------

class CDBVStationary : public CDBData {
 public:
  CDBVStationary() : CDBData(MakeTag("STA ")) {}
  int RewriteHead() { return RewriteChunkHead(*this); }
};

class CDBVStationaryPhU : public CDBDataPhU {
 public:
  CDBVStationaryPhU();
  int ReadBody(ChunkStream& stream) override;   // id, value B, value A; 1 without a file
  int WriteBody(ChunkStream& stream) override;
  int AddChild(CChunk* child) override;         // names the part with the smallest free number
  int SortChildren() override;                  // by key pitch, ascending
  // Key pitch of the first and of the last part; 1 when either is null.
  int GetFirstLastKey(float* first, float* last) const;

  int32_t storedValueA = -1;
  int32_t storedValueB = -1;
};

class CDBVStationaryPhUPart : public CDBDataPhUPart {
 public:
  CDBVStationaryPhUPart() : CDBDataPhUPart(MakeTag("STAp")) {}
  int ReadBody(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;

  int32_t storedValue = 0;
};

// ---- articulation -------------------------------------------------------------------------------

class CDBVArticulation : public CDBData {
 public:
  CDBVArticulation() : CDBData(MakeTag("ART ")) {}
  int ReadBody(ChunkStream& stream) override;   // phoneme index; nothing (0) without a file
  int WriteBody(ChunkStream& stream) override;
  int RewriteHead() { return RewriteChunkHead(*this); }

  int32_t phonemeIndex = -1;  // the phoneme the category is named after
};

class CDBVArticulationTargetPhU : public CDBDataPhU {
 public:
  CDBVArticulationTargetPhU() : CDBDataPhU(MakeTag("ARTu")) {}
  int ReadBody(ChunkStream& stream) override;   // 20 bytes; 1 without a file
  int WriteBody(ChunkStream& stream) override;
  int SortChildren() override;

  int32_t storedValue = 0;
  int32_t aliasFlag = 0;             // the unit's parts are those of the alias unit
  int32_t aliasPhonemeIndex = -1;    // category of the alias unit
  int32_t aliasPhuId = -1;
};

class CDBVArticulationTargetPhUPart : public CDBDataPhUPart {
 public:
  explicit CDBVArticulationTargetPhUPart(uint32_t tag = MakeTag("ARTp")) : CDBDataPhUPart(tag) {}
  // Index framing: the articulation layout of the database version; streamed: the data file's offsets.
  // The articulation layout of the stream's database version: frame offsets, sound fields, sample data
  // start and position, the region records (appended when read); up to version 2 the split frame and
  // the marks of exactly two records, and the pair values under "ARTx".
  int TransferIndexData(IndexDataTransfer& io) override;

  int32_t pairValues[2] = {0, 1};
};

// ---- notes --------------------------------------------------------------------------------------

class CDBVNoteAttack : public CDBData {
 public:
  CDBVNoteAttack() : CDBData(MakeTag("NAT ")) {}
};
class CDBVNoteAttackPhU : public CDBDataPhU {
 public:
  CDBVNoteAttackPhU() : CDBDataPhU(MakeTag("NATu")) {}
};
class CDBVNoteAttackPhUPart : public CDBDataPhUPart {
 public:
  CDBVNoteAttackPhUPart() : CDBDataPhUPart(MakeTag("NATp")) {}
};

class CDBVNoteRelease : public CDBData {
 public:
  CDBVNoteRelease() : CDBData(MakeTag("NRL ")) {}
};
class CDBVNoteReleasePhU : public CDBDataPhU {
 public:
  CDBVNoteReleasePhU() : CDBDataPhU(MakeTag("NRLu")) {}
};
class CDBVNoteReleasePhUPart : public CDBDataPhUPart {
 public:
  CDBVNoteReleasePhUPart() : CDBDataPhUPart(MakeTag("NRLp")) {}
};

class CDBVNoteToNote : public CDBData {
 public:
  CDBVNoteToNote() : CDBData(MakeTag("NTN ")) {}
};
class CDBVNoteToNotePhU : public CDBDataPhU {
 public:
  CDBVNoteToNotePhU() : CDBDataPhU(MakeTag("NTNu")) {}
  // Second key pitch of part index; 1 when the child is null.
  int GetSecondKey(int index, float* key) const;
  // Lowest and highest over both keys of every part; 1 when a child is null.
  int GetKeyRange(float* lowest, float* highest) const;
};
class CDBVNoteToNotePhUPart : public CDBDataPhUPart {
 public:
  CDBVNoteToNotePhUPart() : CDBDataPhUPart(MakeTag("NTNp")) {}
  int ReadBody(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;

  int32_t storedValue1 = 0;
  float secondKeyPitch = 0.0f;  // cents: the key of the note the transition goes to
  int32_t storedValue2 = 0;
};

// ---- vibrato ------------------------------------------------------------------------------------

// The fields a vibrato section is made from.
struct VibratoSectionDescription {
  uint8_t type = 4;
  int32_t regionIndex = -1;
  double startTime = 0.0;
  double timeValueB = 0.0;
  float position = 0.0f;
  int32_t values3To6[4] = {};
  const CEnvelope* envelope = nullptr;
  int32_t value1 = 0;
  int32_t value7 = 0;
  int32_t value8 = 0;
};

// One stretch (attack, body or release) of a vibrato part ("VIs ").
class CDBVVibratoSection : public CChunk {
 public:
  static constexpr uint8_t kAttack = 0;
  static constexpr uint8_t kBody = 1;
  static constexpr uint8_t kRelease = 2;
  static constexpr uint8_t kNone = 4;
  // Body bits: which fields a stored section holds.
  static constexpr int32_t kFieldRegion = 0x1;
  static constexpr int32_t kFieldType = 0x2;
  static constexpr int32_t kFieldStartTime = 0x4;
  static constexpr int32_t kFieldTimeB = 0x8;
  static constexpr int32_t kFieldPosition = 0x10;
  static constexpr int32_t kFieldValue1 = 0x20;  // values 1 to 8: 0x20 << (n - 1)
  static constexpr int32_t kFieldEnvelope = 0x2000;
  static constexpr int32_t kAllFields = 0x3fff;

  CDBVVibratoSection();
  explicit CDBVVibratoSection(const VibratoSectionDescription& description);

  int ReadBody(ChunkStream& stream) override;   // 1 without a file or for a corrupt envelope
  int WriteBody(ChunkStream& stream) override;  // 1 without a file
  // Region index = the first region of the track starting within 1e-8 s of the start time. 1 for null.
  int ResolveRegion(const CSMSGenericTrack* track);

  uint8_t type = kNone;
  float position = 0.0f;
  int32_t regionIndex = -1;
  double startTime = 0.0;       // seconds; the start of the region
  int32_t fieldFlags = kAllFields;
  double timeValueB = 0.0;
  int32_t values[8] = {};       // values 1 to 8
  std::unique_ptr<CEnvelope> envelope;  // always present
};

class CDBVVibrato : public CDBData {
 public:
  CDBVVibrato() : CDBData(MakeTag("VIB ")) {}
};

class CDBVVibratoPhUPart;

class CDBVVibratoPhU : public CDBDataPhU {
 public:
  CDBVVibratoPhU() : CDBDataPhU(MakeTag("VIBu")) {}
  // The section of type t nearest position x over every part; 0 found, 1 otherwise.
  int FindSection(uint8_t type, float position, CDBVVibratoPhUPart** part, int* sectionIndex) const;
  int GetSectionPosition(int partIndex, int sectionIndex, float* position) const;
  int CountSectionsOfType(uint8_t type) const;
  // Fills one (part, section) pair per section of that type; the arrays must hold them all.
  int ListSectionsOfType(uint8_t type, int* partIndexes, int* sectionIndexes) const;
};

class CDBVVibratoPhUPart : public CDBDataPhUPart {
 public:
  static constexpr int32_t kAllFields = 15;

  CDBVVibratoPhUPart();
  ~CDBVVibratoPhUPart() override;
  int ReadBody(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;

  CDBVVibratoSection* SectionAt(int index) const;
  int SectionCount() const { return sections.GetChildCount(); }
  int AddSection(CDBVVibratoSection* section);
  void SortSections();
  float MeanSectionPosition() const;
  int32_t FirstSectionRegion() const;
  int FindSectionByRegion(int32_t regionIndex) const;
  int SectionTypeText(std::string& text) const;
  int ResolveSectionRegions(const CSMSGenericTrack* track);
  // The EpR region `regionIndex` of the part, read with its frames from the singer's data stream the
  // first time any engine asks and kept with the part from then on, read only, for every engine that
  // plays it. The caller holds the engine mutex (the stream and the kept regions are shared). Null when
  // the region cannot be read (asked again next time).
  const CSMSRegion* DecodedRegion(int32_t regionIndex, ChunkStream& stream);

  int32_t fieldFlags = kAllFields;   // which optional values the body holds (bits 0x1..0x8)
  int32_t optionalValues[4] = {};
  CChunkArray sections;              // of CDBVVibratoSection, sorted by type

 private:
  std::map<int32_t, std::unique_ptr<CSMSRegion>> decodedRegions_;
};

// ---- voice quality ------------------------------------------------------------------------------

class CDBVVQM : public CDBData {
 public:
  CDBVVQM() : CDBData(MakeTag("VQM ")) {}
};

class CDBVVQMPhU : public CDBDataPhU {
 public:
  CDBVVQMPhU();
  int AddChild(CChunk* child) override;
  int SortChildren() override;
  int GetFirstLastKey(float* first, float* last) const;
};

class CDBVVQMPhUPart : public CDBDataPhUPart {
 public:
  CDBVVQMPhUPart() : CDBDataPhUPart(MakeTag("VQMp")) {}
};

// A voice-quality sample with its tracks "SMS" and "WAV".
class CDBVVQMSample : public CChunkArray {
 public:
  CDBVVQMSample();
  int Write(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;   // 22 bytes; nothing (0) without a file
  int WriteBody(ChunkStream& stream) override;

  int32_t valueA = 0;
  int32_t valueB = 0;
  uint64_t value8 = 0;
  int16_t value16 = 0;
  int32_t value32 = 0;
};

}  // namespace TKZ5
