#pragma once

// The recorded samples of a unit part ("SND "), as a singer's data file stores them under the part's
// child "SND": int32 sampling rate, int16 channel count, int32 sample count, then the 16-bit samples.
//
// The engine never reads the chunk as a whole: a part finds the header at its placeholder's offset and
// reads samples straight from the data stream (voicedb/unit_chunks.h). Database builders write it:
//
//   auto* sound = new CDBSoundChunk();
//   sound->samples = std::move(pcm);   // mono, 44,100 Hz
//   sound->SetName("SND");
//   part->AddChild(sound);
//
// Reading checks the stored count against what the chunk holds before allocating.

#include <cstdint>
#include <vector>

#include "base/chunks/chunk.h"

namespace TKZ5 {

class CDBSoundChunk : public CChunk {
 public:
  static constexpr uint32_t kTag = MakeTag("SND ");
  // Bytes before the samples.
  static constexpr int kHeaderBytes = 4 + 2 + 4;

  CDBSoundChunk() : CChunk(kTag) {}
  static CChunk* Create();

  int WriteBody(ChunkStream& stream) override;  // 1 without a file
  int ReadBody(ChunkStream& stream) override;   // 1 without a file or for a count the chunk cannot hold

  int32_t rate = 44100;
  int16_t channels = 1;
  std::vector<int16_t> samples;
};

}  // namespace TKZ5
