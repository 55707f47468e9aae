// Feeds arbitrary bytes to the voice unit readers: categories, units, parts (with their index data, the
// frame positions rebuilt from a data file and the region loaders), vibrato sections, voice-quality
// samples and the voice, in streamed and index framing, then writes whatever was read back out.
//
// The first byte chooses how: bit 0 index framing, bit 1 database version 2 (else 3), bit 2 the short
// part body of a nonzero save option, bit 3 the root is made by its tag instead of by each class. The
// rest is the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/memory_file.h"
#include "base/chunks/chunk.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/unit_chunks.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice.h"

namespace {

using namespace TKZ5;

struct Mode {
  bool indexed;
  int32_t version;
  int32_t saveOption;
};

void Prepare(ChunkStream& stream, const Mode& mode) {
  stream.indexed = mode.indexed ? 1 : 0;
  stream.databaseVersion = mode.version;
  stream.saveOption = mode.saveOption;
}

void WriteBack(CChunk& chunk, ChunkStream& source) {
  fuzz_memory::GrowingOutputFile out;
  if (out.get() == nullptr) return;
  ChunkStream stream(out.get(), 0);
  chunk.sourceStream = &source;
  source.indexed = 0;
  chunk.Write(stream);
  chunk.sourceStream = nullptr;
}

// Everything a reader of a part does with the stream it came from.
void Exercise(CChunk& chunk, ChunkStream& stream) {
  if (auto* part = dynamic_cast<CDBDataPhUPart*>(&chunk)) {
    for (int which : {CDBDataPhUPart::kTrackEpR, CDBDataPhUPart::kTrackRES}) {
      for (int index : {-1, 0, 1000}) {
        delete part->LoadTrackRegion(which, index, 1, stream);
      }
    }
    stream.indexed = 0;
    part->LoadFrameOffsets(&stream);
    for (int32_t i = 0; i < part->frameCount && i < 4; ++i) part->FrameOffsetAt(i);
    part->ClearCache();
  }
  if (auto* phu = dynamic_cast<CDBDataPhU*>(&chunk)) {
    CDBDataPhUPart* a = nullptr;
    CDBDataPhUPart* b = nullptr;
    float wa = 0.0f;
    float wb = 0.0f;
    phu->SortChildren();
    phu->SelectPartsByKey(6000.0f, &a, &b, &wa, &wb);
    float low = 0.0f;
    float high = 0.0f;
    phu->GetKeyRange(&low, &high);
  }
  if (auto* vibrato = dynamic_cast<CDBVVibratoPhU*>(&chunk)) {
    CDBVVibratoPhUPart* part = nullptr;
    int section = -1;
    vibrato->FindSection(1, 0.5f, &part, &section);
    const int n = vibrato->CountSectionsOfType(1);
    if (n > 0 && n < 1 << 16) {
      std::vector<int> parts(static_cast<size_t>(n));
      std::vector<int> sections(static_cast<size_t>(n));
      vibrato->ListSectionsOfType(1, parts.data(), sections.data());
    }
  }
  if (auto* voice = dynamic_cast<CDBVoice*>(&chunk)) {
    voice->BuildChildren(nullptr);
    CDBDataPhUPart* a = nullptr;
    CDBDataPhUPart* b = nullptr;
    float wa = 0.0f;
    float wb = 0.0f;
    voice->FindStationaryParts("normal", 0, 6000.0f, &a, &b, &wa, &wb);
    voice->FindNoteToNoteParts("normal", 0, 6000.0f, 6400.0f, &a, &b, &wa, &wb);
    CDBVVibratoPhUPart* part = nullptr;
    int section = -1;
    voice->FindVibrato("normal", 0, 0.5f, 1, &part, &section);
  }
}

void ReadWith(std::unique_ptr<CChunk> chunk, const uint8_t* data, size_t size, const Mode& mode) {
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) return;
  ChunkStream stream(file.get(), 0);
  Prepare(stream, mode);
  if (!chunk) chunk.reset(stream.CreateNextChunk());
  if (chunk) {
    chunk->Read(stream);
    Exercise(*chunk, stream);
    WriteBack(*chunk, stream);
  }
}

template <class T>
std::unique_ptr<CChunk> Make() {
  return std::unique_ptr<CChunk>(new T());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const Mode mode{(flags & 1) != 0, (flags & 2) != 0 ? 2 : 3, (flags & 4) != 0 ? 1 : 0};
  ++data;
  --size;
  if ((flags & 8) != 0) {
    ReadWith(nullptr, data, size, mode);
    return 0;
  }
  using Factory = std::unique_ptr<CChunk> (*)();
  static const Factory kReaders[] = {
      &Make<CDBVoice>, &Make<CDBVStationaryPhU>, &Make<CDBVStationaryPhUPart>, &Make<CDBVArticulation>,
      &Make<CDBVArticulationTargetPhU>, &Make<CDBVArticulationTargetPhUPart>, &Make<CDBVNoteToNotePhUPart>,
      &Make<CDBVVibratoPhU>, &Make<CDBVVibratoPhUPart>, &Make<CDBVVibratoSection>, &Make<CDBVVQMPhU>,
      &Make<CDBVVQMSample>,
  };
  for (Factory make : kReaders) ReadWith(make(), data, size, mode);
  std::unique_ptr<CChunk> oldArticulation(new CDBVArticulationTargetPhUPart(MakeTag("ARTx")));
  ReadWith(std::move(oldArticulation), data, size, mode);
  return 0;
}
