// Writes seed files for the chunk-framework fuzz targets, made by our own writers:
// <folder>/fuzz_tkz5_chunks/ and <folder>/fuzz_npw_chunks/. Each seed is one mode byte (see
// fuzz/chunk_fuzz.h) followed by a chunk file.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "npw/base/chunk.h"
#include "npw/base/sound_io.h"
#include "tools/seed_files.h"

namespace {

// Each chunk seed is one mode byte followed by the chunk bytes; the mode chooses what the fuzz
// target does with them, so one tree can be saved under several modes.
bool WriteSeed(const std::string& folder, const std::string& name, uint8_t mode, const std::vector<uint8_t>& bytes) {
  return tkz_seeds::WriteSeedFile(folder, name, {mode}, bytes);
}

// Runs root.Write on a stream over a temporary file and returns what it left there, or empty when
// no temporary file can be made; indexed is set on the stream before Write so that the write sees
// it.
template <class Stream, class Chunk>
std::vector<uint8_t> Written(Chunk& root, bool indexed) {
  return tkz_seeds::BytesWrittenBy([&](FILE* file) {
    Stream stream(file, 0);
    stream.indexed = indexed ? 1 : 0;
    root.Write(stream);
  });
}

// Builds the same shape for both families: root holds Inner_1 with leaves leaf0 to leaf2, a lazy
// array marked placeholder holding an empty array and one leaf, and an unnamed array marked
// separate. Chunk is the leaf type, so passing an array type gives a tree made only of arrays.
template <class Array, class Chunk>
void FillTree(Array& root, uint32_t leafTag) {
  root.SetName("root");
  auto* inner = new Array();
  inner->SetName("Inner_1");
  for (int i = 0; i < 3; ++i) {
    auto* leaf = new Chunk(leafTag);
    leaf->SetName(("leaf" + std::to_string(i)).c_str());
    inner->AddChild(leaf);
  }
  root.AddChild(inner);
  auto* lazy = new Array();
  lazy->SetName("lazy");
  lazy->placeholder = 1;
  lazy->AddChild(new Array());
  lazy->AddChild(new Chunk(leafTag));
  root.AddChild(lazy);
  auto* separate = new Array();
  separate->separate = 1;
  root.AddChild(separate);
}

bool EngineSeeds(const std::string& folder) {
  bool ok = true;
  TKZ5::CChunkArray root;
  FillTree<TKZ5::CChunkArray, TKZ5::CChunk>(root, TKZ5::MakeTag("ZZZZ"));
  const auto streamed = Written<TKZ5::ChunkStream>(root, false);
  // ok &= does not short-circuit, so every seed is still tried after a failed write; the same
  // streamed bytes go out under modes 0x0C and 0x06.
  ok &= WriteSeed(folder, "tree_streamed", 0x0C, streamed);
  ok &= WriteSeed(folder, "tree_streamed_by_tag", 0x06, streamed);
  // The same tree as an index: unknown leaves replaced by arrays so that the index reads whole.
  TKZ5::CChunkArray indexRoot;
  FillTree<TKZ5::CChunkArray, TKZ5::CChunkArray>(indexRoot, TKZ5::MakeTag("ARR "));
  Written<TKZ5::ChunkStream>(indexRoot, false);  // gives every chunk its data offset and size
  ok &= WriteSeed(folder, "tree_indexed", 0x01, Written<TKZ5::ChunkStream>(indexRoot, true));
  TKZ5::CChunkArray empty;
  // An array with no children gives the smallest streamed tree, saved under mode 0x00.
  ok &= WriteSeed(folder, "empty_array", 0x00, Written<TKZ5::ChunkStream>(empty, false));
  return ok;
}

bool AnalysisSeeds(const std::string& folder) {
  bool ok = true;
  NPW::CChunkArray root;
  FillTree<NPW::CChunkArray, NPW::CChunk>(root, NPW::MakeTag("ZZZZ"));
  auto* sound = new NPW::CSoundIO;
  sound->SetName("sound");
  sound->storageMode = 2;
  std::vector<float> wave(300);
  // A repeating ramp in -1000..999: sample 30 is 1110 - 1000 = 110, and sample 60 wraps to 220 -
  // 1000 = -780.
  for (size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<float>((i * 37) % 2000) - 1000.0f;
  sound->MixFloatSamples(wave.data(), static_cast<int>(wave.size()), 0);
  root.AddChild(sound);
  const auto streamed = Written<NPW::ChunkStream>(root, false);
  ok &= WriteSeed(folder, "tree_streamed", 0x0C, streamed);
  ok &= WriteSeed(folder, "tree_streamed_lazy", 0x04, streamed);
  NPW::CChunkArray indexRoot;
  FillTree<NPW::CChunkArray, NPW::CChunkArray>(indexRoot, NPW::MakeTag("ARR "));
  Written<NPW::ChunkStream>(indexRoot, false);
  ok &= WriteSeed(folder, "tree_indexed", 0x01, Written<NPW::ChunkStream>(indexRoot, true));
  NPW::CSoundIO single;
  single.storageMode = 2;
  // Only the first 64 of the 300 ramp samples go into the lone sound chunk.
  single.MixFloatSamples(wave.data(), 64, 0);
  ok &= WriteSeed(folder, "sound", 0x02, Written<NPW::ChunkStream>(single, false));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  // Both folders are made before either is filled; if one cannot be made, nothing is written and
  // the exit status is 1.
  const std::string engine = tkz_seeds::TargetFolder(root, "fuzz_tkz5_chunks");
  const std::string analysis = tkz_seeds::TargetFolder(root, "fuzz_npw_chunks");
  if (engine.empty() || analysis.empty()) return 1;
  // With &&, the analysis seeds are written only when every engine seed was.
  const bool ok = EngineSeeds(engine) && AnalysisSeeds(analysis);
  if (!ok) std::fprintf(stderr, "seeds_chunks: could not write every seed\n");
  return ok ? 0 : 1;
}
