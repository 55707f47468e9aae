#pragma once

#include <cstdint>
#include <vector>

#include "base/chunks/chunk.h"

namespace TKZ5 {

// A note of an analysed recording ("SCNT"): a text, two values and a number, stored and read only.
// Body: text as uint32 length and characters (length 0 for none), double A, double B, int32 number.
class CScoringNote : public CChunk {
 public:
  static constexpr uint32_t kTag = tkz::chunk::MakeTag("SCNT");

  CScoringNote();
  CScoringNote(const char* text, double valueA, double valueB, int32_t number);
  ~CScoringNote() override;

  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;

  const char* GetText() const { return text_; }

  double valueA = 0.0;
  double valueB = 0.0;
  int32_t number = 0;

 private:
  char* text_ = nullptr;  // malloc'd, or null for no text
};

// The notes of a generic track ("SCNA"). It stores its notes itself, each as a complete "SCNT" chunk
// after an int32 count; it is not a chunk array and is created by its owner, not by tag.
class CScoringNoteArray : public CChunk {
 public:
  static constexpr uint32_t kTag = tkz::chunk::MakeTag("SCNA");

  CScoringNoteArray();
  ~CScoringNoteArray() override;

  // Appends the note (the array takes it) and returns its index.
  int AddNote(CScoringNote* note);
  int GetCount() const { return static_cast<int>(notes_.size()); }
  CScoringNote* GetNote(int index) const {
    return index >= 0 && index < GetCount() ? notes_[static_cast<size_t>(index)] : nullptr;
  }

  int WriteBody(ChunkStream& stream) override;
  // 1 when the stored count cannot fit the chunk or a note is corrupt (the notes read so far stay).
  int ReadBody(ChunkStream& stream) override;

 private:
  void DeleteNotes();
  std::vector<CScoringNote*> notes_;
};

}  // namespace TKZ5
