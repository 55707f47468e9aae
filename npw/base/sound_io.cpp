#include "npw/base/sound_io.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/aligned.h"

namespace NPW {

namespace {

int16_t Saturate(double value) {
  if (!(value == value)) return 0;  // NaN
  if (value >= 32767.0) return 32767;
  if (value <= -32768.0) return -32768;
  return static_cast<int16_t>(value);
}

// Rounds half up (floor(x + 0.5)) and saturates to the 16-bit range.
int16_t Quantise(float value) {
  return Saturate(std::floor(static_cast<double>(value) + 0.5));
}

// The capacity in bytes that holds `values` 16-bit values: whole steps, always one step to spare.
int64_t CapacityFor(int64_t values) {
  return (2 * values / CSoundIO::kCapacityStepBytes + 1) * CSoundIO::kCapacityStepBytes;
}

// Whether positions up to `end` (exclusive) can be stored: the capacity in bytes is a 32-bit value.
bool FitsStorage(int64_t end) {
  return CapacityFor(end) <= INT32_MAX;
}

}  // namespace

NPW_REGISTER_CHUNK("SND ", &CSoundIO::Create);

CSoundIO::CSoundIO() : CChunk(MakeTag("SND ")) {
  // Scratch of the block mixing, as large as the largest block; zero pages, so a sound mixed in short
  // blocks keeps only the pages it uses.
  floatScratch = static_cast<float*>(tkz::platform::AlignedZeroPages(kBlockValues, sizeof(float)));
  intScratch = static_cast<int16_t*>(tkz::platform::AlignedZeroPages(kBlockValues, sizeof(int16_t)));
}

CSoundIO::~CSoundIO() {
  tkz::platform::AlignedFree(floatScratch);
  tkz::platform::AlignedFree(intScratch);
  std::free(samples);
  tkz::platform::AlignedFree(floatMirror);
}

CChunk* CSoundIO::Create(uint32_t) {
  return new (std::nothrow) CSoundIO;
}

void CSoundIO::FreeStorage() {
  std::free(samples);
  samples = nullptr;
  tkz::platform::AlignedFree(floatMirror);
  floatMirror = nullptr;
}

void CSoundIO::FillSamples(int16_t* out, int64_t n, int64_t start) const {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t p = start + i;
    out[i] = (p >= 0 && p < sampleCount && samples != nullptr) ? samples[p] : 0;
  }
}

int CSoundIO::GetSamples(int16_t** out, int n, int start, int mode) {
  if (out == nullptr || n <= 0) return 0;
  if (sampleCount <= 0 || samples == nullptr) {
    // Nothing is held, so the whole request is silence; a request that starts before 0 and reaches
    // position 0 still reports its failure. Only the n requested values are written: the caller's
    // buffer holds n values whatever the channel count.
    const bool reachesZero = start < 0 && static_cast<int64_t>(start) + n > 0;
    if (mode == kPointOrAllocate) {
      // A buffer is handed back only with result 2, the one on which the caller frees it.
      if (reachesZero) return 1;
      const size_t total = static_cast<size_t>(n) * static_cast<size_t>(std::max<int16_t>(channels, 1));
      auto* fresh = static_cast<int16_t*>(std::calloc(total, sizeof(int16_t)));
      if (fresh == nullptr) return 1;
      *out = fresh;
      return 2;
    }
    if (*out == nullptr) return 1;
    std::memset(*out, 0, static_cast<size_t>(n) * sizeof(int16_t));
    return reachesZero ? 1 : 0;
  }
  const int64_t end = static_cast<int64_t>(start) + n;
  if (start >= 0 && end <= sampleCount) {
    if (mode == kCopy) {
      if (*out == nullptr) return 1;
      std::memcpy(*out, samples + start, static_cast<size_t>(n) * sizeof(int16_t));
    } else {
      *out = samples + start;
    }
    return 0;
  }
  int16_t* target = mode == kPointOrAllocate ? static_cast<int16_t*>(std::malloc(static_cast<size_t>(n) * sizeof(int16_t))) : *out;
  if (target == nullptr) return 1;
  if (mode == kPointOrAllocate) *out = target;
  FillSamples(target, n, start);
  return mode == kPointOrAllocate ? 2 : 0;
}

int CSoundIO::GetFloatSamples(float* out, int n, int start) {
  if (out == nullptr || n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const int64_t p = static_cast<int64_t>(start) + i;
    float value = 0.0f;
    if (p >= 0 && p < sampleCount) {
      if (floatMirror != nullptr) {
        value = floatMirror[p];
      } else if (samples != nullptr) {
        value = samples[p];
      }
    }
    out[i] = value;
  }
  if (floatMirror != nullptr) return 0;
  const int64_t end = static_cast<int64_t>(start) + n;
  const bool whollyInside = start >= 0 && end <= sampleCount;
  const bool fromBeforeZero = start < 0 && end > 0;
  return (whollyInside || fromBeforeZero) ? 1 : 0;
}

bool CSoundIO::EnsureMirror() {
  if (floatMirror != nullptr) return true;
  const int64_t slots = std::max<int64_t>(capacity / 2, sampleCount);
  if (slots <= 0) return false;
  floatMirror = static_cast<float*>(tkz::platform::AlignedCalloc16(static_cast<size_t>(slots), sizeof(float)));
  if (floatMirror == nullptr) return false;
  // A sound read or attached has no mirror yet: it starts from the 16-bit values.
  for (int64_t i = 0; i < sampleCount && samples != nullptr; ++i) floatMirror[i] = samples[i];
  return true;
}

int CSoundIO::WriteSamples(const float* values, int n, int index) {
  Store(values, n, index);
  return 0;
}

bool CSoundIO::AllocateStorage(int64_t bytes, int32_t kept) {
  auto* fresh = static_cast<int16_t*>(std::calloc(static_cast<size_t>(bytes / 2), sizeof(int16_t)));
  auto* mirror = static_cast<float*>(tkz::platform::AlignedCalloc16(static_cast<size_t>(bytes / 2), sizeof(float)));
  if (fresh == nullptr || mirror == nullptr) {
    std::free(fresh);
    tkz::platform::AlignedFree(mirror);
    return false;
  }
  if (kept > 0) {
    std::memcpy(fresh, samples, static_cast<size_t>(kept) * sizeof(int16_t));
    std::memcpy(mirror, floatMirror, static_cast<size_t>(kept) * sizeof(float));
  }
  FreeStorage();
  samples = fresh;
  floatMirror = mirror;
  capacity = static_cast<int32_t>(bytes);
  return true;
}

bool CSoundIO::Reserve(int32_t n) {
  if (writable != 1 || storageMode != 2 || samples != nullptr || n <= 0 || !FitsStorage(n)) return false;
  if (!AllocateStorage(CapacityFor(n), 0)) return false;
  sampleCount = 0;
  // One write a page: 4096 bytes hold 2048 samples and 1024 mirror values.
  volatile int16_t* held = samples;
  volatile float* mirrored = floatMirror;
  for (int32_t i = 0; i < n; i += 2048) held[i] = 0;
  for (int32_t i = 0; i < n; i += 1024) mirrored[i] = 0.0f;
  return true;
}

bool CSoundIO::Store(const float* values, int n, int index) {
  if (writable != 1 || storageMode != 2) return false;
  if (n <= 0 || index < 0) return false;
  const int64_t end = static_cast<int64_t>(index) + n;
  if (!FitsStorage(end)) return false;
  if (samples == nullptr) {
    if (!AllocateStorage(CapacityFor(end), 0)) return false;
    sampleCount = 0;
  } else if (2 * end > capacity) {
    const int64_t bytes = CapacityFor(std::max<int64_t>(sampleCount, end));
    if (!FitsStorage(std::max<int64_t>(sampleCount, end)) || !EnsureMirror()) return false;
    if (!AllocateStorage(bytes, sampleCount)) return false;
  } else if (!EnsureMirror()) {
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const float value = values != nullptr ? values[i] : 0.0f;
    samples[index + i] = Quantise(value);
    floatMirror[index + i] = value;
  }
  sampleCount = static_cast<int32_t>(std::max<int64_t>(sampleCount, end));
  return true;
}

template <class Value>
int CSoundIO::Mix(const Value* values, int n, int position) {
  if (writable != 1 || storageMode != 2 || n <= 0 || position < 0 || values == nullptr) return 0;
  // Positions whose samples could never be stored are not mixed: the count and the last index only
  // ever cover samples that are really held.
  if (!FitsStorage(static_cast<int64_t>(position) + n)) return 0;
  // Silence up to the new values.
  if (position > lastIndex + 1) {
    while (position > lastIndex + 1) {
      const int block = std::min(position - (lastIndex + 1), kBlockValues);
      if (!Store(nullptr, block, lastIndex + 1)) return 0;
      lastIndex += block;
    }
    sampleCount = lastIndex + 1;
  }
  // Overlap with what was mixed before: each held value and new value summed, saturated. The float
  // mix sums the whole parts of its mirror's values; the 16-bit mix sums the 16-bit samples.
  const int overlap = std::max(0, std::min(lastIndex - position + 1, n));
  for (int done = 0; done < overlap;) {
    const int block = std::min(overlap - done, kBlockValues);
    if constexpr (std::is_same_v<Value, float>) {
      GetFloatSamples(floatScratch, block, position + done);
    } else {
      int16_t* held = intScratch;
      GetSamples(&held, block, position + done, kCopy);
      for (int i = 0; i < block; ++i) floatScratch[i] = intScratch[i];
    }
    for (int i = 0; i < block; ++i) {
      const double sum = std::trunc(static_cast<double>(floatScratch[i])) + std::trunc(static_cast<double>(values[done + i]));
      floatScratch[i] = static_cast<float>(std::clamp(sum, -32768.0, 32767.0));
    }
    if (!Store(floatScratch, block, position + done)) return 0;
    done += block;
  }
  // Values beyond the last one mixed are appended as they are.
  if (static_cast<int64_t>(position) + n > static_cast<int64_t>(lastIndex) + 1) {
    const int tail = n - overlap;
    if constexpr (std::is_same_v<Value, float>) {
      if (!Store(values + overlap, tail, lastIndex + 1)) return 0;
    } else {
      for (int done = 0; done < tail;) {
        const int block = std::min(tail - done, kBlockValues);
        for (int i = 0; i < block; ++i) floatScratch[i] = values[overlap + done + i];
        if (!Store(floatScratch, block, lastIndex + 1 + done)) return 0;
        done += block;
      }
    }
    lastIndex += tail;
    sampleCount = lastIndex + 1;
  }
  return 0;
}

int CSoundIO::MixFloatSamples(const float* values, int n, int position) {
  return Mix(values, n, position);
}

int CSoundIO::MixSamples(const int16_t* values, int n, int position) {
  return Mix(values, n, position);
}

int CSoundIO::AttachBuffer(int16_t* buffer, int frames, int rate, int channelCount) {
  // Adopting a second buffer would lose the samples held: refused, the caller keeps its buffer and the
  // sound stays as it was.
  if (samples != nullptr) return 1;
  writable = 1;
  tkz::platform::AlignedFree(floatMirror);
  floatMirror = nullptr;
  samples = buffer;
  storageMode = 2;
  channels = static_cast<int16_t>(channelCount);
  sampleRate = rate;
  const int64_t values = static_cast<int64_t>(frames) * channelCount;
  sampleCount = static_cast<int32_t>(std::clamp<int64_t>(values, 0, INT32_MAX / 2));
  capacity = 2 * sampleCount;
  return 0;
}

int CSoundIO::Clear() {
  std::free(samples);
  samples = nullptr;
  capacity = 0;
  sampleCount = 0;
  lastIndex = -1;
  writable = 1;
  return 0;
}

int CSoundIO::Allocate() {
  FreeStorage();
  const int32_t values = std::max(sampleCount, 0);
  capacity = 0;
  if (values > 0) {
    samples = static_cast<int16_t*>(std::calloc(static_cast<size_t>(values), sizeof(int16_t)));
    floatMirror = static_cast<float*>(tkz::platform::AlignedCalloc16(static_cast<size_t>(values), sizeof(float)));
    if (samples == nullptr || floatMirror == nullptr) {
      FreeStorage();
      sampleCount = 0;
    } else {
      capacity = 2 * values;
    }
  }
  storageMode = 2;
  return 0;
}

void CSoundIO::CopyTo(CSoundIO* target) {
  if (target == nullptr || target == this) return;
  target->Clear();
  target->sampleCount = sampleCount;
  target->sampleRate = sampleRate;
  target->channels = channels;
  target->nameText[0] = '\0';
  target->writable = 1;
  target->storageMode = 2;
  target->Allocate();
  for (int done = 0; done < target->sampleCount;) {
    const int block = std::min(target->sampleCount - done, kBlockValues);
    int16_t* into = target->samples + done;
    GetSamples(&into, block, done, kCopy);
    // The copy's float mirror holds what this sound's does, so mixing onto the copy starts from it.
    GetFloatSamples(target->floatMirror + done, block, done);
    done += block;
  }
}

int CSoundIO::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  FreeStorage();
  capacity = 0;
  sampleCount = 0;
  lastIndex = -1;
  writable = 1;
  int32_t count = 0;
  stream.Read32(sampleRate);
  stream.Read16(channels);
  stream.Read32(count);
  if (count <= 0) return 0;
  // The samples must be inside the chunk before anything is allocated for them.
  if (!stream.Require(static_cast<uint64_t>(count) * sizeof(int16_t))) return 1;
  samples = static_cast<int16_t*>(std::malloc(static_cast<size_t>(count) * sizeof(int16_t)));
  if (samples == nullptr) return 1;
  if (stream.Read16Array(samples, static_cast<size_t>(count)) != static_cast<size_t>(count) * sizeof(int16_t)) {
    FreeStorage();
    return 1;
  }
  storageMode = 2;
  sampleCount = count;
  capacity = 2 * count;
  lastIndex = count - 1;
  writable = 0;
  return 0;
}

int CSoundIO::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return 1;
  const int32_t count = std::max(sampleCount, 0);
  stream.Write32(sampleRate);
  stream.Write16(channels);
  stream.Write32(count);
  for (int done = 0; done < count;) {
    const int block = std::min(count - done, kBlockValues);
    int16_t* into = intScratch;
    GetSamples(&into, block, done, kCopy);
    stream.Write16Array(intScratch, static_cast<size_t>(block));
    done += block;
  }
  return 0;
}

}  // namespace NPW
