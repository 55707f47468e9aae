// Writes seeds for fuzz_unit_reads into <folder>/fuzz_unit_reads/: a part of a small synthetic voice
// (a stationary part and an articulation part), with its frame offsets, sample fields and region
// records in the target's header and the stretch of the voice's data file that holds them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_voices/test_voice_library.h"
#include "tools/seed_files.h"
#include "voicedb/articulation_index.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/voice.h"

namespace {

using namespace TKZ5;

template <class T>
void Put(std::vector<uint8_t>& out, T value) {
  // The value's bytes are appended in host byte order, sizeof(T) of them, so Put<uint32_t> adds
  // four bytes and Put<uint8_t> one.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Header and data slice of one part; offsets are rebased onto the slice.
std::vector<uint8_t> PartSeed(const CDBDataPhUPart& part, const std::vector<uint8_t>& data, uint8_t options) {
  // At most 64 frames go into the header because their count is stored in one byte; the part is
  // assumed to have at least one frame, since frameOffsets[0] and [n - 1] are read.
  const int n = std::min(part.frameCount, 64);
  int64_t start = part.frameOffsets[0];
  // The slice starts at the lowest listed frame offset and first ends 4096 bytes past the last
  // listed one, giving room for that frame's contents.
  int64_t end = part.frameOffsets[static_cast<size_t>(n - 1)] + 4096;
  for (int i = 0; i < n; ++i) start = std::min(start, part.frameOffsets[static_cast<size_t>(i)]);
  // Samples start at sampleDataStart when it's set (non-negative), otherwise at samplePosition;
  // each sample takes 2 bytes, so 500 samples span 1000 bytes.
  const int64_t samplesBegin = part.sampleDataStart >= 0 ? part.sampleDataStart : part.samplePosition;
  const int64_t samplesEnd = samplesBegin + 2 * int64_t{part.sampleCount};
  start = std::min(start, samplesBegin);
  // The end is widened to cover the samples and then clipped to the data file; for example, frames
  // at 5000 and 6000 with 500 samples at 8000 give start 5000 and end max(10096, 9000) = 10096,
  // unless the file is shorter.
  end = std::min<int64_t>(std::max(end, samplesEnd), static_cast<int64_t>(data.size()));
  std::vector<uint8_t> out;
  Put<uint8_t>(out, static_cast<uint8_t>(n));
  // After the count byte come each frame offset less start as uint32, then sample position,
  // rebased sampleDataStart or -1, and sample count, so every offset indexes the appended slice.
  for (int i = 0; i < n; ++i) Put<uint32_t>(out, static_cast<uint32_t>(part.frameOffsets[static_cast<size_t>(i)] - start));
  Put<uint32_t>(out, static_cast<uint32_t>(part.samplePosition - start));
  Put<int32_t>(out, part.sampleDataStart >= 0 ? static_cast<int32_t>(part.sampleDataStart - start) : -1);
  Put<int32_t>(out, part.sampleCount);
  // Up to 8 region records follow a one-byte count, each as its four fields.
  const size_t m = std::min<size_t>(part.regionRecords.size(), 8);
  Put<uint8_t>(out, static_cast<uint8_t>(m));
  for (size_t k = 0; k < m; ++k) {
    const UnitRegionRecord& r = part.regionRecords[k];
    Put(out, r.firstFrame);
    Put(out, r.endFrame);
    Put(out, r.markStart);
    Put(out, r.markEnd);
  }
  // The option byte sits between the header and the slice, and the slice bytes run to the end of
  // the seed.
  Put<uint8_t>(out, options);
  out.insert(out.end(), data.begin() + start, data.begin() + end);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_unit_reads", &folder)) return status;
  // The voice is built in a fixed temporary folder with the one vowel "a" and no timbre or growl,
  // which keeps its data file small.
  const std::filesystem::path voiceFolder = std::filesystem::temp_directory_path() / "tkz_seed_unit_reads";
  std::filesystem::create_directories(voiceFolder);
  tkz::testvoices::VoiceOptions options;
  options.name = "seedvoice";
  options.vowels = {"a"};
  options.withTimbre = false;
  options.withGrowl = false;
  if (tkz::testvoices::WriteTestVoice(voiceFolder.string(), options) != 0) return 1;

  CDBSinger singer(nullptr, voiceFolder.string().c_str(), "seedvoice", 44100.0f, 0);
  singer.Open();
  singer.BuildChildren();
  // The articulation index is built after the children so that FindArticulationKey below can find
  // the "k" to "a" range.
  BuildArticulationIndex(&singer);
  std::vector<uint8_t> data;
  if (FILE* file = std::fopen(singer.FilePath(".ddb").c_str(), "rb")) {
    data = tkz_seeds::ReadWholeFile(file);
    std::fclose(file);
  }
  auto* voice = dynamic_cast<CDBVoice*>(singer.FindChild("voice"));
  auto* normal = voice != nullptr && voice->stationary != nullptr
                     ? dynamic_cast<CDBData*>(voice->stationary->FindChild("normal"))
                     : nullptr;
  CDBDataPhU* stationary = normal != nullptr ? normal->FindPhU(singer.GetDictionary()->FindPhoneme("a")) : nullptr;
  const UnitRange range = FindArticulationKey(singer.GetArticulationIndex(), "k", "a");
  // Any missing piece (no data file bytes, no stationary unit or part, or an empty "k" to "a"
  // range) ends the run with 1 before any seed is written.
  if (data.empty() || stationary == nullptr || stationary->PartAt(0) == nullptr || RangeCount(range) == 0) return 1;

  // Option bytes: stationary parts use 0x35 and articulation 0x34; the realtime seed drops 0x30
  // and uses 0x06, and the fifth seeds add 0x08 to their counterparts.
  bool ok = tkz_seeds::WriteSeedFile(folder, "stationary.bin", {}, PartSeed(*stationary->PartAt(0), data, 0x05 | 0x30));
  ok = tkz_seeds::WriteSeedFile(folder, "articulation.bin", {}, PartSeed(*range.first->second.part, data, 0x04 | 0x30)) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "realtime.bin", {}, PartSeed(*range.first->second.part, data, 0x06)) && ok;
  // Rendered a fifth above the recording with aspiration noise.
  ok = tkz_seeds::WriteSeedFile(folder, "stationary_fifth.bin", {}, PartSeed(*stationary->PartAt(0), data, 0x0d | 0x30)) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "articulation_fifth.bin", {}, PartSeed(*range.first->second.part, data, 0x0c)) && ok;
  // The voice folder is removed only after every seed has been cut from its data file.
  std::filesystem::remove_all(voiceFolder);
  return ok ? 0 : 1;
}
