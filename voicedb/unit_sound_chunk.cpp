/*
 * Streams the sound chunk's body in the order rate, channels, sample count, samples, and registers
 * its factory under the chunk tag.
 */
#include "voicedb/unit_sound_chunk.h"

#include <new>

TKZ5_REGISTER_CHUNK("SND ", &TKZ5::CDBSoundChunk::Create);

namespace TKZ5 {

CChunk* CDBSoundChunk::Create() { return new (std::nothrow) CDBSoundChunk(); }

int CDBSoundChunk::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  stream.Write32(rate);
  stream.Write16(channels);
  stream.Write32(static_cast<int32_t>(samples.size()));
  if (!samples.empty()) stream.Write16Array(samples.data(), samples.size());
  return 0;
}

int CDBSoundChunk::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  int32_t count = 0;
  stream.Read32(rate);
  stream.Read16(channels);
  if (stream.Read32(count) != 4) return 1;
  // A negative count, or one beyond what the stream holds, fails before anything is allocated.
  if (count < 0 || !stream.Require(uint64_t(count) * 2)) return 1;
  std::vector<int16_t> read(static_cast<size_t>(count));
  if (count > 0 && stream.Read16Array(read.data(), read.size()) != read.size() * 2) return 1;
  // Samples change only after a complete read; a failed read keeps the previous ones.
  samples = std::move(read);
  return 0;
}

}  // namespace TKZ5
