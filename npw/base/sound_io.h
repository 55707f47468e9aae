#pragma once

// A run of 16-bit samples that is also a chunk ("SND "): recorded samples read from a chunk file, or
// audio built block by block by overlap-adding float frames. Segment reads pad with zeros outside the
// held samples. Besides the 16-bit values the sound keeps a float mirror of what was written through
// the float operations, so that overlap-adding does not accumulate rounding.

#include <cstdint>

#include "npw/base/chunk.h"

namespace NPW {

class CSoundIO : public CChunk {
 public:
  // The body writer, the copy and the mix operations move data in blocks of this many values.
  static constexpr int kBlockValues = 131072;
  // Capacities of built sounds grow in steps of this many bytes.
  static constexpr int64_t kCapacityStepBytes = 1000000;
  // GetSamples modes.
  static constexpr int kPointOrCopy = 0;  // pointer into the sound, or into the caller's buffer
  static constexpr int kCopy = 1;         // always copied into the caller's buffer
  static constexpr int kPointOrAllocate = 2;

  CSoundIO();
  ~CSoundIO() override;

  static CChunk* Create(uint32_t tag);

  // The values of positions start..start+n-1, zero outside the held samples.
  // Mode 1 copies into *out. Modes 0 and 2 set *out to the held samples when the request lies wholly
  // inside (result 0); otherwise mode 2 allocates a buffer with malloc (result 2: the caller frees it)
  // and mode 0 fills the caller's buffer at *out (result 0). With no samples held the request is all
  // zeros; a request that starts before 0 and reaches position 0 then gives result 1 (mode 2 then
  // hands no buffer back).
  int GetSamples(int16_t** out, int n, int start, int mode);
  // The float values of positions start..start+n-1 into the caller's buffer, zero outside the held
  // samples. A sound without a float mirror (read from a file or attached) delivers its 16-bit values
  // and gives result 1 for a request wholly inside, or one that starts before 0 and reaches position 0.
  int GetFloatSamples(float* out, int n, int start);
  // Stores n values (zeros for null) at index..index+n-1; the 16-bit samples get the values rounded
  // half up and saturated to -32768..32767, the float mirror the values themselves. Only while
  // writable and in storage mode 2. Result 0.
  int WriteSamples(const float* values, int n, int index);
  // Adds n values into the sound from position on: overlapping values are summed (whole parts,
  // saturated), values beyond the last one mixed are appended. Only while writable and in storage
  // mode 2, and only where the samples can be stored (the count never covers samples not held).
  // Result 0.
  int MixFloatSamples(const float* values, int n, int position);
  int MixSamples(const int16_t* values, int n, int position);
  // Storage for an empty writable sound made ahead of its first values, with the pages of its first n
  // positions written (zeros, as they are), so that the writes filling them later neither allocate
  // nor fault. The sound still holds no samples. False when the sound is not empty and writable in
  // storage mode 2, n is out of range or the storage cannot be had.
  bool Reserve(int32_t n);
  // Adopts a malloc'd buffer of frames x channels samples (the sound frees it). Result 0, or 1 when the
  // sound already holds samples (the buffer then stays with the caller and the sound is unchanged).
  int AttachBuffer(int16_t* buffer, int frames, int rate, int channelCount);
  // Frees the samples: count 0, capacity 0, last index -1, writable. Result 0.
  int Clear();
  // Fresh storage for sampleCount values (zeroed), capacity 2 x count, storage mode 2. Result 0.
  int Allocate();
  // Makes the target a copy of this sound (nothing for a null target or the sound itself).
  void CopyTo(CSoundIO* target);

  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;

  char nameText[250] = {};       // a label of the sound, not stored in the file
  int32_t sampleCount = 0;       // 16-bit values held (frames x channels)
  int32_t sampleRate = 44100;
  int16_t channels = 1;
  int32_t storageMode = 1;       // 2: the sound has storage the write operations may change
  float* floatScratch = nullptr;
  int16_t* samples = nullptr;    // owned (malloc), also when attached
  int32_t capacity = 0;          // bytes allocated for samples
  float* floatMirror = nullptr;  // one float per 16-bit slot of the capacity
  int32_t lastIndex = -1;        // the last position written by the mix operations
  int32_t writable = 1;          // 0 after a read from a file
  int16_t* intScratch = nullptr;

 private:
  void FillSamples(int16_t* out, int64_t n, int64_t start) const;
  // WriteSamples, telling whether the values were stored.
  bool Store(const float* values, int n, int index);
  // Both mix operations: float or 16-bit values.
  template <class Value>
  int Mix(const Value* values, int n, int position);
  bool EnsureMirror();
  // Fresh zeroed samples and mirror of `bytes` bytes of samples in place of the held ones, the first
  // `kept` values copied over; false when either cannot be had (nothing changes then).
  bool AllocateStorage(int64_t bytes, int32_t kept);
  void FreeStorage();
};

}  // namespace NPW
