// Writes fuzz seeds for the codebook, HMM and scoring-note readers, made by their own writers, into
// <folder>/fuzz_voicedb_chunks/.

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/chunk.h"
#include "voicedb/codebook.h"
#include "voicedb/hmm.h"
#include "voicedb/scoring_note.h"

namespace {

bool WriteSeed(const std::filesystem::path& path, TKZ5::CChunk& chunk) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "seeds_voicedb: cannot write %s\n", path.c_str());
    return false;
  }
  {
    TKZ5::ChunkStream stream(file, 0);
    chunk.Write(stream);
  }
  std::fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seeds_voicedb <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "fuzz_voicedb_chunks";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "seeds_voicedb: cannot create %s\n", folder.c_str());
    return 1;
  }
  bool ok = true;

  TKZ5::CCodebook empty;
  ok &= WriteSeed(folder / "codebook_empty", empty);

  TKZ5::CCodebook codebook;
  codebook.SetupTable(0, 3, 4);
  codebook.SetupTable(1, 1, 5);
  codebook.SetupTable(4, 2, 0);
  for (int i = 0; i < 5; ++i) {
    codebook.tables[1].Class(i)[0] = 5 - i;
  }
  ok &= WriteSeed(folder / "codebook_tables", codebook);

  const int32_t dimensions[] = {3, 0, 2};
  TKZ5::CHMM model(3, 3, dimensions);
  model.Transition(0, 1) = 0.5;
  ok &= WriteSeed(folder / "hmm_three_states", model);
  TKZ5::CHMM stateless(0, 3, dimensions);
  ok &= WriteSeed(folder / "hmm_no_states", stateless);
  TKZ5::CHMM fromCodebook(2, codebook);
  ok &= WriteSeed(folder / "hmm_from_codebook", fromCodebook);

  TKZ5::CScoringNoteArray notes;
  notes.AddNote(new TKZ5::CScoringNote("do", 0.5, 1.25, 60));
  notes.AddNote(new TKZ5::CScoringNote(nullptr, 2.0, 3.0, 62));
  ok &= WriteSeed(folder / "scoring_notes", notes);
  TKZ5::CScoringNote note("re", 1.0, 2.0, 3);
  ok &= WriteSeed(folder / "scoring_note", note);

  return ok ? 0 : 1;
}
