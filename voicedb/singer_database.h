#pragma once

// One singer's voice database ("DBS "): the root of a chunk tree that carries the singer's settings,
// its phonetic dictionary and its EpR resonance templates, with the timbre database "timbre" and the
// voice "voice" below it.
//
// On disk a database is two files side by side, named after the root's path F/S (folder F, singer S):
// the index F/S.ddi holds the whole tree in index framing (each header carries the position and size
// of the chunk's copy in the data file), and the data file F/S.ddb holds the unit tracks, frames and
// samples. Opening reads the index only and keeps the data file open for the singer's life: unit frames
// are fetched later by seeking in that one data stream, under the engine mutex. A data file that is not
// the index's own (another voice's, cut short, its header damaged) is refused when the singer opens, so
// no read later runs off its end.
//
// The root can write itself back: F/S.tree (index framing), F/S.dat (streamed framing) and the side
// texts F/S/singer.inf and F/S/epr_templates.txt.
//
// Root body, after the root's header (16 bytes indexed, 8 streamed):
//   int32 separate flag, int32 placeholder flag (the array's);
//   int32 version: read only under the tags "DBS " and "DBSe", written only when the stream's database
//     version is above 2;
//   the "PHDC" dictionary chunk in streamed framing, also inside an index file (absent when writing a
//     singer without a dictionary);
//   260 opaque bytes, only under the tags "DBSe", "ARR2", "ARR3" and "ARR4" (read and discarded);
//   the children as for any array. The root stores no name.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/chunks/chunk.h"
#include "base/text/settings_file.h"
#include "voicedb/articulation_index.h"
#include "voicedb/epr_templates.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

class CPhoneticDictionary;
struct VQMSampleSet;

// The VQM sample sets belong to the singer; whoever fills them hands over the matching deleter, so
// that the singer frees them without depending on their layout.
using VQMSampleSetDeleter = void (*)(VQMSampleSet*);
using VQMSampleSetPtr = std::unique_ptr<VQMSampleSet, VQMSampleSetDeleter>;

class CDBSinger : public CChunkArray, public CDBDictionarySource {
 public:
  static constexpr uint32_t kTag = MakeTag("DBS ");
  static constexpr uint32_t kTagExtended = MakeTag("DBSe");
  // Longest singer name (characters) and size of the opaque block of the extended root tags.
  static constexpr size_t kMaxSingerName = 259;
  static constexpr size_t kOpaqueBlockBytes = 260;
  static constexpr int32_t kCurrentVersion = 3;

  enum Language : uint8_t { kJapanese = 0, kEnglish = 1, kSpanish = 2, kCatalan = 3 };

  // Takes ownership of the dictionary (may be null) and copies its EpR templates. The root's name is
  // the folder, "/" unless the folder ends with "/" or "\", and the singer name (just the singer name
  // when the folder is empty). A folder path that does not fit a chunk name (260 characters), or a
  // singer name longer than 259 characters, leaves the singer unnamed: it then opens and writes nothing.
  CDBSinger(CPhoneticDictionary* dictionary, const char* folder, const char* singerName, float samplingRate,
            uint8_t language);
  ~CDBSinger() override;

  // The stream is not used: the singer reads its own files, as Open, and returns what Open returns.
  int Read(ChunkStream& stream) override;
  int ReadName(ChunkStream& stream) override;   // the root stores no name: nothing, 0
  int WriteName(ChunkStream& stream) override;  // nothing, 0
  // The array's Save, then F/S.tree and (with a dictionary) F/S.dat. 0; 1 for an unnamed singer or when
  // any of the files could not be written whole (each is written beside its name and moved there).
  int Save(int option = 0) override;
  // Side files, version word and dictionary. 1 when the settings file could not be written, else 0.
  int WriteBody(ChunkStream& stream) override;
  // Version word and dictionary (and the opaque block). 0.
  int ReadBody(ChunkStream& stream) override;

  // Reads F/S.ddi into the tree and replaces the data stream by one over F/S.ddb (OpenFiles). 0; 1 when
  // the singer is unnamed or OpenFiles fails.
  int Open();
  // What Open does with the two files once it has tried to open them (either may be null: it did not
  // open): reads the index, takes the data file as the data stream (the singer owns it from here) and
  // checks that the data file is the one the index describes: the root's copy in it begins with the
  // root's own header (tag and size), and the copy of every chunk, every unit frame and every stored
  // sample that the index points at lies inside it. 0; 1 when a file is missing, the index is corrupt
  // or the two do not belong together. A singer that fails is left empty (no children, no dictionary,
  // a data stream without file), so no lookup finds a unit in it; OpenFailure says why.
  int OpenFiles(FILE* indexFile, FILE* dataFile);
  // Why the last Open or OpenFiles failed ("its index is corrupt", ...); null when it succeeded or
  // before either ran.
  const char* OpenFailure() const { return openFailure_; }
  // What Open does with the index file once it is open (the caller keeps and closes the file). 0, or 1
  // when the index is corrupt (the children read whole are kept).
  int ReadIndex(FILE* indexFile);
  // Replaces the data stream by one over the file (may be null), which the singer now owns and closes.
  void AttachDataFile(FILE* dataFile);

  // Adds the children "timbre" and "voice" when missing and builds them for the dictionary. 0.
  int BuildChildren();
  // F/S/singer.inf and F/S/epr_templates.txt: 1 when the settings file could not be written, else 0.
  int WriteSideFiles();
  // F/S.tree as Save writes it: 1 when the file cannot be created or written whole, else 0.
  int WriteTreeFile();
  // F/S.dat as Save writes it (also without a dictionary): 1 when the file cannot be created or written
  // whole, else 0.
  int WriteDataFile();

  // The file path F/S followed by an extension such as ".ddi"; empty when the path does not fit.
  std::string FilePath(const char* extension);

  CPhoneticDictionary* GetDictionary() const override { return dictionary_; }
  ChunkStream* GetDataStream() const { return dataStream_; }
  ArticulationIndex& GetArticulationIndex() { return articulationIndex_; }
  const ArticulationIndex& GetArticulationIndex() const { return articulationIndex_; }
  std::vector<VQMSampleSetPtr>& GetVQMSampleSets() { return vqmSampleSets_; }
  const char* GetSingerName() const { return singerName_; }
  uint8_t GetLanguage() const { return language_; }
  float GetSamplingRate() const { return samplingRate_; }
  const char* GetDisplayName() const { return displayName_; }
  const char* GetLanguageName() const { return languageName_; }
  int32_t GetVersion() const { return version_; }
  void SetVersion(int32_t version) { version_ = version; }
  SettingsFile& GetSettings() { return settings_; }
  EprTemplateMap& GetEprTemplates() { return *eprTemplates_; }
  // False when the folder and singer name did not fit (see the constructor).
  bool IsNamed() const { return named_; }

 private:
  // Writes the root to a new file in index (tree) or streamed (data copy) framing: 1 when the file
  // cannot be created.
  int WriteRootFile(const char* extension, bool indexed);
  // A root read under "DBSe", "ARR2", "ARR3" or "ARR4" is written as "DBS ": the writers never write
  // the opaque block that those tags announce.
  void NormaliseTagForWriting();
  // The check of OpenFiles on the data stream: null when the data file holds what the index points at,
  // else why not.
  const char* CheckDataFile();
  // Drops everything read: the tree below the root, the dictionary, the articulation index and the
  // data stream's file.
  void Empty();

  uint8_t language_;
  float samplingRate_;
  char* languageName_ = nullptr;        // malloc'd by the settings, or null
  CPhoneticDictionary* dictionary_;     // owned, or null
  SettingsFile settings_;
  std::unique_ptr<EprTemplateMap> eprTemplates_;
  ChunkStream* dataStream_ = nullptr;   // owned, with its file
  char singerName_[kMaxSingerName + 1] = {};
  char* displayName_ = nullptr;         // malloc'd by the settings
  ArticulationIndex articulationIndex_;
  int32_t version_ = kCurrentVersion;
  std::vector<VQMSampleSetPtr> vqmSampleSets_;
  bool named_ = false;
  const char* openFailure_ = nullptr;  // a static text
};

}  // namespace TKZ5
