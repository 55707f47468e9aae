#pragma once

// The root of the analysis side's stored spectral-model data: an SMS collection ("SMS2") of elements
// ("GEN "), each holding one, two or four tracks of regions, with every frame of every track. A file
// starts with an index of every frame's 4-byte offset and time, so a reader places frames into their
// regions without reading them and can leave them in the file (lazy frames). Older "SMS " files and the
// "FORM" layout are read too.
//
//   NPW::CSMSCollection collection;
//   NPW::CSMSGeneric* element = collection.InsertGeneric(-1);
//   element->mode = 1;
//   element->NewTrack();                         // filled by the analysis
//   collection.Save("take.sms", 0, nullptr, NPW::FullComponentMask);
//
// Guarantees: every count, length and offset read from a file is checked against the chunk and the
// file before use; a file that cannot be read is reported and whatever was read stays consistent.
// Shared with the engine's collection (sms/sms_collection.h): the owned lists and the index buffer.
// Different: 4-byte frame offsets with 4 spare bytes per frame, and the format id handed to frames.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "npw/base/chunk.h"
#include "sms/collection_index.h"

namespace NPW {

class CSMSGenericTrack;
class CodebookSet;

class CSMSGeneric : public CChunk {
 public:
  static constexpr int kBadIndex = 6;

  CSMSGeneric();
  ~CSMSGeneric() override;
  static CChunk* Create(uint32_t tag);

  CSMSGenericTrack* NewTrack();
  int AddTrack(CSMSGenericTrack* track);
  int InsertTrack(int32_t index, CSMSGenericTrack* track);
  int SetTrack(int32_t index, CSMSGenericTrack* track);
  // -1 = the last; null for an empty element or an index at or beyond the count.
  CSMSGenericTrack* GetTrack(int32_t index) const;
  CSMSGenericTrack* GetLastTrack() const { return GetTrack(-1); }
  int RemoveTrack(int32_t index, int deleteTrack);
  int ClearTracks(int deleteTracks);
  int32_t GetTrackCountForMode() const;
  int32_t GetTrackCount() const { return static_cast<int32_t>(tracks.size()); }
  int64_t GetIndexSize() const;
  int WriteFrames(ChunkStream& stream);
  int ReadFrames(ChunkStream& stream);
  int LabelFrames(const CodebookSet* codebooks);

  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;

  uint8_t mode = 0;                        // 1, 2, 3: one, two or four tracks
  std::vector<CSMSGenericTrack*> tracks;   // owned
};

class CSMSCollection : public CChunk {
 public:
  static constexpr int kNoFile = 3;

  CSMSCollection();
  ~CSMSCollection() override;
  static CChunk* Create(uint32_t tag);

  // A new element inserted at index (-1 appends), or null for an index outside [0, count].
  CSMSGeneric* InsertGeneric(int32_t index);
  int InsertElement(int32_t index, CSMSGeneric* element);
  int AppendElement(CSMSGeneric* element) { return InsertElement(-1, element); }
  int SetElement(int32_t index, CSMSGeneric* element);
  CSMSGeneric* GetElement(int32_t index) const;
  CSMSGeneric* GetLastElement() const { return GetElement(-1); }
  CSMSGenericTrack* GetTrack(int32_t elementIndex, int32_t trackIndex) const;
  int RemoveElement(int32_t index, int deleteElement);
  int ClearElements();
  int32_t GetElementCount() const { return static_cast<int32_t>(elements.size()); }
  int64_t GetIndexSize() const;
  int32_t GetTrackCount() const;

  using CChunk::Save;
  // Writes a new file: 0, or 3 when it cannot be created or written whole (a short write, a failed
  // flush or close: the old file, or none, stays under the name; the new one is written beside it and
  // moved there once whole). With keepOpen the file stays open (handed out through *file, also after a
  // failure, then under no name) and the frames become stubs backed by it.
  int Save(const char* path, int keepOpen, FILE** file, uint64_t componentMask);
  // Reads a file whole: 0, 3 when it cannot be opened, 1 when its content is damaged.
  int Load(const char* path);
  // As Load, but with keepOpen the frames stay in the file as stubs and the open file is handed out.
  int Load(const char* path, int keepOpen, FILE** file);
  // Reads a collection from an open file (from its start; not closed): 0, or 1 when the content is
  // damaged or of an unknown format. With keepOpen the frames become stubs backed by the file.
  int ReadFile(FILE* file, int keepOpen);
  // Writes one track as a collection of one element: 0, 1 without a track, 3 when the file cannot be
  // created. The track stays the caller's.
  static int SaveSMSFrameCollection(const char* path, CSMSGenericTrack* track, uint64_t componentMask, int keepOpen,
                                    FILE** file);
  int LabelFrames(const CodebookSet* codebooks);

  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;

  std::vector<CSMSGeneric*> elements;  // owned
  int32_t selectedElement = 0;         // -1: every element is written; otherwise only this one
  tkz::sms::CollectionIndex index;     // the index of the last file written or read

 private:
  std::vector<CSMSGeneric*> WrittenElements() const;
};

}  // namespace NPW
