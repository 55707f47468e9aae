// Writes fuzz seeds for the codebook, HMM and scoring-note readers, made by their own writers, into
// <folder>/fuzz_voicedb_chunks/.

#include <cstdio>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "tools/seed_files.h"
#include "voicedb/codebook.h"
#include "voicedb/hmm.h"
#include "voicedb/scoring_note.h"

namespace {

// The chunk as a file of its own (no selector bytes: the target reads the chunk from the start).
bool WriteSeed(const std::string& folder, const char* name, TKZ5::CChunk& chunk) {
  const std::vector<uint8_t> bytes = tkz_seeds::BytesWrittenBy([&](FILE* file) {
    TKZ5::ChunkStream stream(file, 0);
    chunk.Write(stream);
  });
  return tkz_seeds::WriteSeedFile(folder, name, {}, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_voicedb_chunks", &folder)) return status;
  bool ok = true;

  TKZ5::CCodebook empty;
  ok &= WriteSeed(folder, "codebook_empty", empty);

  TKZ5::CCodebook codebook;
  codebook.SetupTable(0, 3, 4);
  codebook.SetupTable(1, 1, 5);
  codebook.SetupTable(4, 2, 0);
  for (int i = 0; i < 5; ++i) {
    codebook.tables[1].Class(i)[0] = 5 - i;
  }
  ok &= WriteSeed(folder, "codebook_tables", codebook);

  const int32_t dimensions[] = {3, 0, 2};
  TKZ5::CHMM model(3, 3, dimensions);
  model.Transition(0, 1) = 0.5;
  ok &= WriteSeed(folder, "hmm_three_states", model);
  TKZ5::CHMM stateless(0, 3, dimensions);
  ok &= WriteSeed(folder, "hmm_no_states", stateless);
  TKZ5::CHMM fromCodebook(2, codebook);
  ok &= WriteSeed(folder, "hmm_from_codebook", fromCodebook);

  TKZ5::CScoringNoteArray notes;
  notes.AddNote(new TKZ5::CScoringNote("do", 0.5, 1.25, 60));
  notes.AddNote(new TKZ5::CScoringNote(nullptr, 2.0, 3.0, 62));
  ok &= WriteSeed(folder, "scoring_notes", notes);
  TKZ5::CScoringNote note("re", 1.0, 2.0, 3);
  ok &= WriteSeed(folder, "scoring_note", note);

  return ok ? 0 : 1;
}
