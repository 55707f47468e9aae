#pragma once

// Byte fixtures and small builders shared by the frame-collection, region, track and SMS collection tests.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/chunks/chunk.h"
#include "sms/frame.h"
#include "sms/region.h"
#include "support/byte_builder.h"

namespace TKZ5::fixtures {

using tkz::test::ByteBuilder;

// Pitch in cents with the cents flag: the smallest frame that carries a value of its own.
inline constexpr uint64_t kPitchMask = FrameBits::kPitch | FrameBits::kPitchInCents;

// A streamed chunk: tag, total size (header included), body.
inline ByteBuilder ChunkOf(const char* tag, const ByteBuilder& body) {
  ByteBuilder chunk;
  chunk.Tag(tag).U32(static_cast<uint32_t>(8 + body.Size())).Bytes(body.Get());
  return chunk;
}

// An "FRM2" chunk holding a time and a pitch in cents.
inline ByteBuilder FrameChunk(double time, float pitch, int32_t track = 0) {
  ByteBuilder body;
  body.I32(track).F64(time).U64(kPitchMask).F32(pitch);
  return ChunkOf("FRM2", body);
}

// A new frame with a time and a pitch in cents.
inline CSMSFrame* NewFrame(double time, float pitch = 0.0f) {
  auto* frame = new CSMSFrame();
  frame->time = time;
  FrameLayout layout;
  layout.mask = FrameBits::kPitch;
  frame->Allocate(layout, 1);
  frame->mask |= FrameBits::kPitchInCents;
  frame->pitch = pitch;
  return frame;
}

// A region of `frames` frames `period` apart (pitch = 100 x frame number + pitchBase), lasting `duration`.
inline CSMSRegion* NewRegion(int frames, double period, double duration, float pitchBase = 0.0f) {
  auto* region = new CSMSRegion();
  region->framePeriod = period;
  for (int i = 0; i < frames; ++i) region->AddFrame(NewFrame(i * period, pitchBase + 100.0f * i));
  region->duration = duration;
  return region;
}

// The bytes a chunk writes through a stream set up by `prepare`.
template <class Prepare>
std::vector<uint8_t> WrittenWith(CChunk& chunk, Prepare prepare) {
  FILE* file = tmpfile();
  {
    ChunkStream stream(file, 0);
    prepare(stream);
    chunk.Write(stream);
  }
  std::vector<uint8_t> bytes = tkz::test::ReadAll(file);
  fclose(file);
  return bytes;
}

inline std::vector<uint8_t> Written(CChunk& chunk) {
  return WrittenWith(chunk, [](ChunkStream&) {});
}

// Reads a chunk from fixture bytes through a stream set up by `prepare`; 1 when the read failed.
template <class Prepare>
int ReadWith(CChunk& chunk, const std::vector<uint8_t>& bytes, Prepare prepare) {
  tkz::test::MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  prepare(stream);
  const int result = chunk.Read(stream);
  return result != 0 || stream.HasFailed() ? 1 : 0;
}

inline int ReadFrom(CChunk& chunk, const std::vector<uint8_t>& bytes) {
  return ReadWith(chunk, bytes, [](ChunkStream&) {});
}

// Little-endian values at a byte position of a file image.
template <class T>
T ValueAt(const std::vector<uint8_t>& bytes, size_t at) {
  T value{};
  if (at + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

}  // namespace TKZ5::fixtures
