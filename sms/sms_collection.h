#pragma once

// An SMS collection file ("SMS2"; older "SMS " and "FORM"): generic elements whose region frames are
// stored after the elements, with an index near the start of the file that lists every frame's file
// position and time so that a reader can leave the frames in the file.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/chunks/chunk.h"
#include "sms/collection_index.h"

namespace TKZ5 {

class CCodebook;
class CSMSGeneric;
class CSMSGenericTrack;

// Selects one element for WriteToFile: the tag "GEN " in the first word and the index in the third.
struct ElementSelector {
  uint32_t tag = MakeTag("GEN ");
  uint32_t reserved = 0;
  int32_t index = 0;
};

class CSMSCollection : public CChunk {
 public:
  static constexpr uint32_t kTag = MakeTag("SMS2");
  static constexpr int kBadIndex = 1;
  static constexpr int kNoFile = 3;

  CSMSCollection();
  ~CSMSCollection() override;

  static CChunk* Create();

  void AddElement(CSMSGeneric* element);
  // -1 appends; 0..count inserts before that position; 1 otherwise.
  int InsertElement(int32_t index, CSMSGeneric* element);
  CSMSGeneric* CreateElement(int32_t index);
  int RemoveElement(int32_t index, int deleteElement);
  int ReplaceElement(int32_t index, CSMSGeneric* element);
  void ClearElements(int deleteElements);
  // -1 = the last; null when empty or index >= count.
  CSMSGeneric* ElementAt(int32_t index) const;
  CSMSGeneric* LastElement() const;
  // Track of an element (-1 = the last in both places), or null.
  CSMSGenericTrack* TrackAt(int32_t elementIndex, int32_t trackIndex) const;
  int32_t ElementCount() const { return static_cast<int32_t>(elements.size()); }

  // Tracks of the elements that would be written (1, 2 or 4 per element by its mode); 0 without elements.
  uint32_t TrackCount() const;
  // Length of the index for the elements that would be written; 4 without elements.
  uint32_t IndexSize() const;
  int ClassifyFrames(const CCodebook* model);

  // Always in the current form: a collection read from an older file is written back as "SMS2", whose
  // frames carry every item the current frame layout has.
  int Write(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;   // 0, or 1 for a corrupt body
  int WriteBody(ChunkStream& stream) override;  // 0, or 1 without a file

  // Reads a collection file; keepOpen leaves the frames in the file (it stays open and goes to *file).
  // 0; 3 when the file does not open; 1 when its content is corrupt (what was read stays).
  int ReadFromFile(const char* path, int keepOpen, FILE** file);
  // Writes the collection (all elements, or the one the selector names) with the component mask; without
  // includeFrequencies the peak frequencies are left out. 0, or 3 when the file does not open or is not
  // written whole (a short write, a failed flush or close): it is written beside the asked name and
  // moved there once whole, so a failure leaves the old file (or none). With keepOpen the file stays
  // open and goes to *file, also after a failure (then under no name), since the frames read from it.
  int WriteToFile(const char* path, int keepOpen, FILE** file, const ElementSelector* selector,
                  int includeFrequencies, uint64_t componentMask);
  // Writes a file that holds the one track. 1 for a null track, else what WriteToFile returns.
  static int WriteTrackToFile(const char* path, CSMSGenericTrack* track, uint64_t componentMask, int keepOpen,
                              FILE** file);

  // ---- index, used by the tracks while the collection is read or written ----
  bool HasIndex() const { return !index_.Empty(); }
  // Bytes of the index after the cursor.
  size_t IndexRemaining() const { return index_.Remaining(); }
  // Puts bytes at the cursor (only during the index pass of a write; never past the index's end).
  bool PutIndex(const void* bytes, size_t n);
  // Takes bytes from the cursor; false (nothing taken) when fewer are left.
  bool TakeIndex(void* bytes, size_t n);
  // One frame entry of the index: its file position and its time on the track's time line.
  void AppendIndexEntry(int64_t position, double time);
  const std::vector<uint8_t>& Index() const { return index_.Bytes(); }

  std::vector<CSMSGeneric*> elements;  // owned
  int32_t selection = 0;               // -1: every element is written; otherwise only this one

 private:
  // The elements that a write stores: all of them, the selected one, or none for a selection that
  // names no element.
  std::vector<CSMSGeneric*> WrittenElements() const;

  tkz::sms::CollectionIndex index_;
  bool indexing_ = false;  // the index pass of a write is running
};

}  // namespace TKZ5
