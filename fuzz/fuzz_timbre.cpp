// Feeds arbitrary bytes to the timbre database readers and then runs the timbre operations over what
// was read. The first byte chooses how:
//   bit 0: indexed framing instead of streamed
//   bit 1: the timbre frame's track loaders read the input as the frame's own file
// The rest is the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/memory_file.h"
#include "base/chunks/chunk.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "tools/timbre_fuzz_singer.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/timbre_database.h"

namespace {

void WriteBack(TKZ5::CChunk& chunk, bool indexed) {
  fuzz_memory::GrowingOutputFile out;
  if (out.get() == nullptr) return;
  TKZ5::ChunkStream stream(out.get(), 0);
  stream.indexed = indexed ? 1 : 0;
  chunk.Write(stream);
}

void ExerciseModel(TKZ5::CDBTimbreModel& model) {
  for (int32_t code = 0; code < TKZ5::kTimbreAxisCount; ++code) {
    const char* axis = TKZ5::TimbreAxisName(code);
    float first = 0.0f;
    float last = 0.0f;
    model.GetAxisRange(axis, first, last);
    TKZ5::CDBTimbreFrame* a = nullptr;
    TKZ5::CDBTimbreFrame* b = nullptr;
    float weight = 0.0f;
    model.SelectFramesByAxis(axis, 0.5f * (first + last), a, b, weight);
    model.SortAxis(axis);
    model.DeleteFrame(code, 0);
  }
  auto* added = new TKZ5::CDBTimbreFrame;
  if (model.AddFrame(added, "pitch") != 0) delete added;
}

// The input as a file of its own in the temporary folder (TMPDIR, else /tmp), for the loaders that open
// the chunk's path; removed at the target's normal exit.
const std::string& InputFilePath() {
  struct InputFile {
    InputFile() {
      std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_timbre_XXXXXX").string();
      const int fd = mkstemp(pattern.data());
      if (fd >= 0) {
        close(fd);
        path = pattern;
      }
    }
    ~InputFile() {
      if (!path.empty()) std::remove(path.c_str());
    }
    std::string path;
  };
  static const InputFile file;
  return file.path;
}

void LoadTracks(TKZ5::CDBTimbreFrame& frame, const uint8_t* data, size_t size) {
  const std::string& path = InputFilePath();
  if (path.empty()) return;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  frame.SetName(path.c_str());
  std::unique_ptr<TKZ5::CSMSGenericTrack> track(frame.LoadEpRTrack(1));
  std::unique_ptr<TKZ5::CSMSGenericTrack> bare(frame.LoadRESTrack(0));
  std::unique_ptr<TKZ5::CSMSRegion> region(frame.LoadTrackRegion(0, 1, 1));
  std::unique_ptr<TKZ5::CSMSRegion> last(frame.LoadTrackRegion(1, 1000, 0));
}

template <class Chunk, class Use>
void ReadAs(const uint8_t* data, size_t size, bool indexed, Use use) {
  auto chunk = std::make_unique<Chunk>();
  {
    const fuzz_memory::InputFile file(data, size);
    if (file.get() == nullptr) return;
    TKZ5::ChunkStream stream(file.get(), 0);
    stream.indexed = indexed ? 1 : 0;
    use(*chunk, stream);
  }
  WriteBack(*chunk, indexed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const bool indexed = (mode & 1) != 0;
  ++data;
  --size;

  ReadAs<TKZ5::CDBTimbre>(data, size, indexed, [&](TKZ5::CDBTimbre& timbre, TKZ5::ChunkStream& stream) {
    TimbreFuzzSinger singer;
    timbre.SetParent(&singer);
    timbre.Read(stream);
    timbre.BuildModels();
    for (int32_t p = 0; p < 8; ++p) {
      if (TKZ5::CDBTimbreModel* model = timbre.GetModelOfPhoneme(p)) ExerciseModel(*model);
    }
    timbre.DeleteFrame(TKZ5::TimbrePhoneme{2}, "pitch", 0);
    if (timbre.count > 0) timbre.RemoveChild(0);
    timbre.SetParent(nullptr);
  });
  ReadAs<TKZ5::CDBTimbreModel>(data, size, indexed, [&](TKZ5::CDBTimbreModel& model, TKZ5::ChunkStream& stream) {
    model.Read(stream);
    ExerciseModel(model);
  });
  ReadAs<TKZ5::CDBTimbreFrame>(data, size, indexed, [&](TKZ5::CDBTimbreFrame& frame, TKZ5::ChunkStream& stream) {
    frame.Read(stream);
    if ((mode & 2) != 0 && !indexed) LoadTracks(frame, data, size);
  });
  // By tag, as the readers of a database tree meet these chunks.
  ReadAs<TKZ5::CChunkArray>(data, size, indexed, [&](TKZ5::CChunkArray&, TKZ5::ChunkStream& stream) {
    std::unique_ptr<TKZ5::CChunk> chunk(stream.CreateNextChunk());
    if (chunk != nullptr) {
      chunk->Read(stream);
      WriteBack(*chunk, indexed);
    }
  });
  return 0;
}
