/*
 * Reads and writes a scoring note (its text, two doubles and a number) and an array of such notes
 * as chunks. Each note owns its text; the array owns its notes. When the array reads, it checks
 * the stored count against the bytes left in the chunk before creating any note.
 */
#include "voicedb/scoring_note.h"

#include <cstdlib>
#include <cstring>

namespace TKZ5 {

CScoringNote::CScoringNote() : CChunk(kTag) {}

CScoringNote::CScoringNote(const char* text, double a, double b, int32_t n)
    : CChunk(kTag), valueA(a), valueB(b), number(n) {
  if (text != nullptr) {
    // The copy comes from strdup, so it is released with std::free in the destructor and in
    // ReadBody.
    text_ = strdup(text);
  }
}

CScoringNote::~CScoringNote() { std::free(text_); }

int CScoringNote::WriteBody(ChunkStream& stream) {
  if (text_ != nullptr) {
    stream.WriteString(text_);
  } else {
    stream.Write32(uint32_t{0});
  }
  stream.WriteDouble(valueA);
  stream.WriteDouble(valueB);
  stream.Write32(number);
  return 0;
}

int CScoringNote::ReadBody(ChunkStream& stream) {
  char* text = nullptr;
  stream.ReadString(&text);
  // The old text is freed only after the new one has been read, so the note always owns exactly
  // one buffer.
  std::free(text_);
  text_ = text;
  stream.ReadDouble(valueA);
  stream.ReadDouble(valueB);
  stream.Read32(number);
  // Any of the four reads failing shows up here once, through the stream's failure flag.
  return stream.HasFailed() ? 1 : 0;
}

CScoringNoteArray::CScoringNoteArray() : CChunk(kTag) {}

CScoringNoteArray::~CScoringNoteArray() { DeleteNotes(); }

void CScoringNoteArray::DeleteNotes() {
  for (CScoringNote* note : notes_) {
    delete note;
  }
  notes_.clear();
}

int CScoringNoteArray::AddNote(CScoringNote* note) {
  notes_.push_back(note);
  return GetCount() - 1;
}

int CScoringNoteArray::WriteBody(ChunkStream& stream) {
  stream.Write32(static_cast<int32_t>(notes_.size()));
  for (CScoringNote* note : notes_) {
    note->Write(stream);
  }
  return 0;
}

int CScoringNoteArray::ReadBody(ChunkStream& stream) {
  int32_t count = 0;
  if (stream.Read32(count) != sizeof count) {
    // A count that cannot be read is an error only on an open stream; without a file, nothing is
    // read and the call returns 0.
    return stream.IsOpen() ? 1 : 0;
  }
  // Every note takes at least a chunk header, so a count the chunk cannot hold is refused up front. A
  // negative count holds no notes.
  if (count > 0 && static_cast<uint64_t>(count) > stream.Remaining() / stream.HeaderSize()) {
    stream.MarkFailed();
    return 1;
  }
  for (int32_t i = 0; i < count; ++i) {
    auto* note = new CScoringNote();
    // The broken note is deleted, and the notes already added stay in the array.
    if (note->Read(stream) != 0) {
      delete note;
      stream.MarkFailed();
      return 1;
    }
    AddNote(note);
  }
  return 0;
}

}  // namespace TKZ5
