#include "synth/units/unit_frame_reader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/chunks/chunk_stream.h"
#include "base/fft/spectral_frame_processor.h"
#include "platform/engine_lock.h"
#include "score/timeline_records.h"
#include "sms/frame_layout.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

using tkz::platform::EngineLock;

constexpr uint64_t kAllComponents = FrameBits::kAll;
constexpr uint64_t kEpRSet0 = 0xe00000;

// The phoneme index of a note event's phoneme field (its low byte).
uint8_t PhonemeByte(int32_t phoneme) { return static_cast<uint8_t>(phoneme & 0xff); }

bool InGroup(const CDBSinger* singer, uint8_t phoneme, const char* group) {
  const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
  return dictionary != nullptr && dictionary->IsInGroup(phoneme, group);
}

bool UsablePart(const CDBDataPhUPart* part) {
  return part != nullptr && part->frameCount > 0 && part->frameOffsets != nullptr;
}

}  // namespace

float FramePitchInCents(const CSMSFrame& frame) {
  if ((frame.mask & FrameBits::kPitchInCents) != 0) return frame.pitch;
  return frame.pitch > 0.0f ? 1200.0f * std::log2(frame.pitch / 440.0f) : -FLT_MAX;
}

float FramePitchInHz(const CSMSFrame& frame) {
  if ((frame.mask & FrameBits::kPitchInCents) == 0) return frame.pitch;
  if (frame.pitch == -FLT_MAX) return 0.0f;
  return 440.0f * std::exp2(frame.pitch / 1200.0f);
}

bool SampleWindowCache::Reserve() {
  Clear();
  if (bytes_ != nullptr) return true;
  void* block = tkz::platform::AlignedCalloc16(static_cast<size_t>(kSlots * kSlotBytes), 1);
  bytes_.reset(static_cast<uint8_t*>(block));
  return bytes_ != nullptr;
}

void SampleWindowCache::Release() {
  Clear();
  bytes_.reset();
}

void SampleWindowCache::Clear() {
  for (Slot& slot : slots_) slot = Slot{};
  clock_ = 0;
}

bool SampleWindowCache::Read(ChunkStream& stream, int64_t start, int64_t n, int64_t lower, int64_t upper,
                             uint8_t* target) {
  if (bytes_ == nullptr || n <= 0 || n > kSlotBytes || start < 0 || !stream.IsOpen()) return false;
  // Only what the stream would read without looking past its known end or the chunk being read.
  const int64_t readable = std::min(stream.GetFileSize(), stream.GetLimit());
  if (start + n > readable) return false;
  const uint64_t serial = stream.GetSerial();
  Slot* victim = &slots_[0];
  for (int k = 0; k < kSlots; ++k) {
    Slot& slot = slots_[k];
    if (slot.serial == serial && slot.begin <= start && start + n <= slot.end) {
      std::memcpy(target, bytes_.get() + k * kSlotBytes + (start - slot.begin), static_cast<size_t>(n));
      slot.used = ++clock_;
      return true;
    }
    if (slot.used < victim->used) victim = &slot;
  }
  // A new stretch, from a little before the window on, inside the same readable bytes.
  const int64_t bound = std::min(upper, readable);
  const int64_t floor = std::max<int64_t>(lower, 0);
  if (start < floor || start + n > bound) return false;
  int64_t begin = std::max(floor, start - kLeadBytes);
  int64_t end = std::min(bound, begin + kSlotBytes);
  if (end < start + n) {
    begin = start;
    end = std::min(bound, start + kSlotBytes);
  }
  const int index = static_cast<int>(victim - slots_);
  uint8_t* storage = bytes_.get() + index * kSlotBytes;
  *victim = Slot{};
  const bool wasFailed = stream.HasFailed();
  stream.Seek(begin);
  if (stream.ReadBytes(storage, static_cast<size_t>(end - begin)) != static_cast<size_t>(end - begin)) {
    // The file gave less than it had: the stretch is dropped, and the stream's own read of the window
    // decides what the caller gets and what the failure mark says.
    stream.ClearFailure();
    if (wasFailed) stream.MarkFailed();
    return false;
  }
  *victim = Slot{serial, begin, end, ++clock_};
  std::memcpy(target, storage + (start - begin), static_cast<size_t>(n));
  return true;
}

void ReadPartSamples(const CDBDataPhUPart* part, ChunkStream& stream, int32_t first, int32_t count,
                     int16_t* destination, SampleWindowCache* cache) {
  if (destination == nullptr || count <= 0) return;
  const int64_t bytes = 2 * int64_t{count};
  std::memset(destination, 0, static_cast<size_t>(bytes));
  if (part == nullptr || !stream.IsOpen()) return;
  // Stored positions come from the file. One farther out than any file reaches holds no sample (the
  // window stays zeros), and keeping to the rest keeps the sums below from overflowing.
  constexpr int64_t kFarthest = int64_t{1} << 60;
  const auto far = [](int64_t position) { return position > kFarthest || position < -kFarthest; };
  if (far(part->samplePosition) || (part->sampleDataStart != -1 && far(part->sampleDataStart))) return;
  // Byte positions in the data stream: wanted [p, q), stored [lower, upper).
  const int64_t p = part->samplePosition + 2 * int64_t{first};
  const int64_t q = p + bytes;
  int64_t lower = part->sampleDataStart;
  int64_t upper = q;
  if (lower == -1) {
    lower = p;
  } else {
    upper = lower + 2 * int64_t{std::max(part->sampleCount, 0)};
  }
  // Nothing is read past the end of the file.
  upper = std::min(upper, stream.GetFileSize());
  const int64_t leading = std::clamp<int64_t>(lower - p, 0, bytes);
  const int64_t start = std::max(p, lower);
  const int64_t readable = std::max<int64_t>(0, std::min(q, std::max(lower, upper)) - start);
  const int64_t offset = leading & ~int64_t{1};
  const int64_t even = std::min((readable / 2) * 2, bytes - offset);
  if (even <= 0 || start < 0) return;
  uint8_t* target = reinterpret_cast<uint8_t*>(destination) + offset;
  // The cache's stretches stay inside the stored samples (the whole file when their start is unknown).
  const int64_t storedLower = part->sampleDataStart == -1 ? 0 : lower;
  const int64_t storedUpper = part->sampleDataStart == -1 ? INT64_MAX : upper;
  if (cache != nullptr && cache->Read(stream, start, even, storedLower, storedUpper, target)) return;
  stream.Seek(start);
  // A short read leaves the zeros in place.
  stream.ReadBytes(target, static_cast<size_t>(even));
}

bool ReadPartFrame(const CDBDataPhUPart* part, int32_t index, ChunkStream& stream, CSMSFrame& frame) {
  frame.readSettings = nullptr;
  if (!UsablePart(part) || !stream.IsOpen()) {
    frame.Free(kAllComponents, 1, 0);
    return false;
  }
  const int64_t offset = part->FrameOffsetAt(index);
  if (offset < 0 || offset >= stream.GetFileSize()) {
    frame.Free(kAllComponents, 1, 0);
    return false;
  }
  stream.Seek(offset);
  stream.ClearFailure();
  return frame.Read(stream) == 0;
}

bool SingerStreams::Reserve() {
  if (bytes_ == nullptr) {
    void* block = tkz::platform::AlignedCalloc16(static_cast<size_t>(kStreams) * kWindows * kWindowBytes, 1);
    bytes_.reset(static_cast<uint8_t*>(block));
  }
  for (ChunkStream& stream : streams_) stream.Reset();
  for (uint64_t& used : used_) used = 0;
  clock_ = 0;
  return bytes_ != nullptr;
}

void SingerStreams::Release() {
  for (ChunkStream& stream : streams_) stream.Reset();
  bytes_.reset();
}

ChunkStream* SingerStreams::Find(const ChunkStream& shared, bool bind) {
  if (bytes_ == nullptr || !shared.IsOpen()) return nullptr;
  const uint64_t serial = shared.GetSerial();
  int oldest = 0;
  for (int k = 0; k < kStreams; ++k) {
    if (streams_[k].ReadsByPosition() && streams_[k].GetSerial() == serial) {
      used_[k] = ++clock_;
      return &streams_[k];
    }
    if (used_[k] < used_[oldest]) oldest = k;
  }
  if (!bind) return nullptr;
  uint8_t* windows = bytes_.get() + static_cast<size_t>(oldest) * kWindows * kWindowBytes;
  if (!streams_[oldest].ReadByPosition(shared, windows, kWindowBytes, kWindows)) return nullptr;
  used_[oldest] = ++clock_;
  return &streams_[oldest];
}

SingerStreamAccess::SingerStreamAccess(SingerStreams& streams, const CDBSinger* singer,
                                       tkz::platform::HANDLE mutex) {
  ChunkStream* shared = singer != nullptr ? singer->GetDataStream() : nullptr;
  if (shared == nullptr) return;
  stream_ = streams.Find(*shared, false);
  if (stream_ != nullptr) return;
  // Binding reads the shared stream's file and size, which its other readers change under the mutex.
  lock_.emplace(mutex);
  stream_ = streams.Find(*shared, true);
  if (stream_ != nullptr) {
    lock_.reset();
  } else {
    stream_ = shared;  // read as before, under the mutex held to the end of the access
  }
}

bool ResidualSpectrumCache::Reserve(int32_t floats) {
  Release();
  if (floats <= 0) return false;
  // 16 floats: every spectrum starts on the alignment the analysis gives its own buffers.
  const size_t stride = (static_cast<size_t>(floats) + 15) / 16 * 16;
  void* block = tkz::platform::AlignedPresentZeroes(static_cast<size_t>(kEntries) * stride, sizeof(float));
  spectra_.reset(static_cast<float*>(block));
  if (spectra_ == nullptr) return false;
  stride_ = stride;
  return true;
}

void ResidualSpectrumCache::Release() {
  for (Entry& entry : entries_) entry = Entry{};
  spectra_.reset();
  stride_ = 0;
}

size_t ResidualSpectrumCache::Place(const Key& key, int32_t index) const {
  // Parts spread over the places by their address; a part's frames follow each other.
  const uint64_t mixed = (reinterpret_cast<uintptr_t>(key.part) >> 4) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(index)) + (mixed >> 40)) % kEntries);
}

const float* ResidualSpectrumCache::Find(const Key& key, int32_t index, int* half) const {
  if (spectra_ == nullptr) return nullptr;
  const size_t place = Place(key, index);
  const Entry& entry = entries_[place];
  if (entry.half < 0 || !(entry.key == key)) return nullptr;
  if (half != nullptr) *half = entry.half;
  return spectra_.get() + place * stride_;
}

float* ResidualSpectrumCache::Claim(const Key& key, int32_t index) {
  if (spectra_ == nullptr) return nullptr;
  const size_t place = Place(key, index);
  entries_[place] = Entry{};
  return spectra_.get() + place * stride_;
}

void ResidualSpectrumCache::Keep(const Key& key, int32_t index, int half) {
  if (spectra_ == nullptr) return;
  // Only a spectrum that fits the room reserved for it (as every analysis of the reader's does).
  if (half < 0 || 2 * static_cast<size_t>(half) + 2 > stride_) return;
  entries_[Place(key, index)] = Entry{key, half};
}

UnitFrameReader::UnitFrameReader(const UnitReadServices& services, tkz::platform::HANDLE engineMutex)
    : services_(services), mutex_(engineMutex) {}

UnitFrameReader::~UnitFrameReader() { tkz::platform::AlignedFree(residual_); }

void UnitFrameReader::Prepare(SpectralFrameProcessor* processor) {
  processor_ = processor;
  held_ = HeldFrame{};
  tkz::platform::AlignedFree(residual_);
  residual_ = nullptr;
  samples_.reset();
  powerSamples_.reset();
  analysedSamples_.reset();
  analysedHalf_ = -1;
  lastWindow_ = SampleWindow{};
  sampleCache_.Release();
  streams_.Release();
  spectra_.Release();
  bins_ = 0;
  window_ = 0;
  if (processor == nullptr) return;
  sampleCache_.Reserve();
  streams_.Reserve();
  hop_ = static_cast<float>(processor->FrameSize());
  window_ = processor->WindowLength();
  windowType_ = processor->WindowType();
  oversampling_ = processor->FftOversampling();
  samples_ = tkz::platform::MakeAlignedArray<int16_t>(static_cast<size_t>(window_) + 1);
  powerSamples_ = tkz::platform::MakeAlignedArray<int16_t>(static_cast<size_t>(window_) + 1);
  analysedSamples_ = tkz::platform::MakeAlignedArray<int16_t>(static_cast<size_t>(window_) + 1);
  // One analysis of silence makes the packed spectrum buffer and tells its size.
  int half = 0;
  processor->AnalyzeShortFrame(samples_.get(), window_ + 1, windowType_, nullptr, nullptr, &half,
                               SpectralFrameProcessor::kSpectrumOnly, &residual_,
                               static_cast<float>(oversampling_), SpectralFrameProcessor::kComputedWindow);
  bins_ = half > 0 ? half + 1 : 0;
  if (half > 0) spectra_.Reserve(2 * half + 2);
}

int UnitFrameReader::ReserveFrames(const FrameLayout& layout) {
  int result = 0;
  for (CSMSFrame* frame : {&scratchA_, &scratchB_, &scratchC_, &powerFrame_, &pairFrames_[0], &pairFrames_[1]}) {
    result |= frame->ReserveStorage(layout);
  }
  return result;
}

void UnitFrameReader::EmptyFrame(CSMSFrame& frame) {
  frame.Free(kAllComponents, 1, 0);
  frame.mask = 0;  // no stale flags either (a pitch unit without a pitch)
  if (bins_ > 0) frame.AllocateEnvelope(bins_, FrameBits::kEnvelopeArrays, 1);
  frame.pitch = -FLT_MAX;
}

const CSMSFrame* UnitFrameReader::ReadFromRealtimeCache(const CDBDataPhUPart& part, int32_t index,
                                                        int stationary) const {
  const auto entry = [](const std::vector<std::unique_ptr<CSMSFrame>>& frames, int32_t i) -> CSMSFrame* {
    return i >= 0 && i < static_cast<int32_t>(frames.size()) ? frames[static_cast<size_t>(i)].get() : nullptr;
  };
  if (part.cacheMode == 2) return index < part.frameCount ? entry(part.allFrames, index) : nullptr;
  if (part.cacheMode != 0 && part.cacheMode != 1) return nullptr;
  // A stationary unit keeps its first frame only.
  if (stationary != 0) return index == 0 ? entry(part.headFrames, 0) : nullptr;
  if (index < part.headFrameCount) return entry(part.headFrames, index);
  if (index >= part.frameCount - part.tailFrameCount) {
    return entry(part.tailFrames, index - (part.frameCount - part.tailFrameCount));
  }
  const auto& records = part.regionRecords;
  // Wide, since a stored inner end may be the lowest integer.
  const int64_t boundaries[4] = {
      records.size() > 0 ? records[0].markStart : -1, records.size() > 0 ? int64_t{records[0].markEnd} - 1 : -1,
      records.size() > 1 ? records[1].markStart : -1, records.size() > 1 ? int64_t{records[1].markEnd} - 1 : -1};
  for (int k = 0; k < 4; ++k) {
    if (boundaries[k] == index) return part.markFrames[static_cast<size_t>(k)].get();
  }
  return nullptr;
}

void UnitFrameReader::ReadUnitSamples(const NoteEvent& event, int32_t index, CSMSFrame& destination,
                                      int stationary, int withSamples, int* samplesRead) {
  ReadFrameAndSamples(event, index, destination, stationary, withSamples, samplesRead);
}

bool UnitFrameReader::ReadOneFrame(const CDBDataPhUPart& part, int32_t index, const CDBSinger* singer,
                                   CSMSFrame& destination, int stationary) {
  const bool realtime = services_.IsRealtime();
  destination.Free(kAllComponents, 1, 0);
  if (realtime) {
    // Other engines fill and free the real-time caches of the shared parts.
    std::shared_lock cacheLock(UnitFrameCacheMutex());
    if (const CSMSFrame* cached = ReadFromRealtimeCache(part, index, stationary)) {
      cached->CopyTo(destination, kAllComponents, 1);
      return true;
    }
  }
  SingerStreamAccess access(streams_, singer, mutex_);
  ChunkStream* stream = access.Stream();
  if (stream == nullptr) return false;
  const int64_t offset = part.FrameOffsetAt(index);
  if (offset < 0 || offset >= stream->GetFileSize()) return false;
  destination.readSettings = realtime ? ReadDetail() : nullptr;
  stream->Seek(offset);
  stream->ClearFailure();
  const bool read = destination.Read(*stream) == 0;
  destination.readSettings = nullptr;
  return read;
}

UnitFrameReader::ReadOutcome UnitFrameReader::ReadFrameAndSamples(const NoteEvent& event, int32_t index,
                                                                  CSMSFrame& destination, int stationary,
                                                                  int withSamples, int* samplesRead) {
  if (samplesRead != nullptr) *samplesRead = 0;
  CDBSinger* singer = services_.FindSinger(event.bank, event.program);
  const CDBDataPhUPart* part = event.candidate.part;
  ChunkStream* shared = singer != nullptr ? singer->GetDataStream() : nullptr;
  if (!UsablePart(part) || shared == nullptr) {
    EmptyFrame(destination);
    return ReadOutcome::kUnread;
  }
  index = std::clamp(index, 0, part->frameCount - 1);
  const bool realtime = services_.IsRealtime();
  ReadOutcome outcome = ReadOutcome::kRead;
  const uint64_t serial = shared->GetSerial();
  if (ReadOneFrame(*part, index, singer, destination, stationary)) {
    held_ = HeldFrame{part, index, serial};
  } else {
    // A frame that cannot be read (a data file cut or changed under the voice) would drop the sound
    // to nothing in one frame and leave the joins around it nothing to join: the unit's nearest
    // earlier frame that reads stands in for it, while the instance fades the voice out
    // (UnreadFrames). A unit none of whose frames read stays empty.
    ++unreadFrames_;
    outcome = ReadOutcome::kUnread;
    int32_t standIn = -1;
    if (held_.part == part && held_.serial == serial && held_.index < index &&
        ReadOneFrame(*part, held_.index, singer, destination, stationary)) {
      standIn = held_.index;
    }
    for (int32_t j = index - 1; standIn < 0 && j >= 0 && j >= index - kStandInSearch; --j) {
      if (ReadOneFrame(*part, j, singer, destination, stationary)) standIn = j;
    }
    if (standIn >= 0) {
      held_ = HeldFrame{part, standIn, serial};
      outcome = ReadOutcome::kHeld;
      index = standIn;
    }
  }
  if ((destination.mask & FrameBits::kPitch) == 0) destination.pitch = -FLT_MAX;

  if (withSamples != 0 && part->samplePosition != 0 && samples_ != nullptr) {
    const int32_t first = static_cast<int32_t>(static_cast<float>(index) * hop_);
    const int32_t count = window_ + 1;
    bool copied = false;
    if (realtime) {
      std::shared_lock cacheLock(UnitFrameCacheMutex());
      if (!part->cachedSamples.empty()) {
        // The cache starts half a window before the sample origin; entries past it read as 0.
        const int64_t size = static_cast<int64_t>(part->cachedSamples.size());
        for (int32_t j = 0; j < count; ++j) {
          const int64_t k = int64_t{first} + j;
          samples_[j] = k >= 0 && k < size ? part->cachedSamples[static_cast<size_t>(k)] : 0;
        }
        copied = true;
      }
    }
    lastWindow_ = SampleWindow{part, singer, first, index, serial, !copied, copied};
    // A window of the file whose spectrum is kept is read only should something else need it.
    const ResidualSpectrumCache::Key key{part, first, lastWindow_.serial};
    if (!copied && spectra_.Find(key, index, nullptr) == nullptr) LoadSampleWindow();
    if (samplesRead != nullptr) *samplesRead = 1;
  }

  // Peaks on exact harmonics of the frame's pitch; a frame without pitch keeps its peaks.
  if ((destination.mask & FrameBits::kPeakMagnitudes) != 0 && (destination.mask & FrameBits::kPitch) != 0 &&
      destination.peakFrequencies) {
    const float f0 = FramePitchInHz(destination);
    const int32_t n = std::min(destination.peakCount, destination.peakFrequencies.capacity());
    for (int32_t i = 0; i < n; ++i) {
      if (destination.peakFrequencies[i] > 0.0f) destination.peakFrequencies[i] = static_cast<float>(i + 1) * f0;
    }
  }
  return outcome;
}

void UnitFrameReader::LoadSampleWindow() {
  SampleWindow& w = lastWindow_;
  if (w.loaded || !w.fromFile || samples_ == nullptr) return;
  SingerStreamAccess access(streams_, w.singer, mutex_);
  if (access.Stream() != nullptr) {
    ReadPartSamples(w.part, *access.Stream(), w.first - window_ / 2, window_ + 1, samples_.get(), &sampleCache_);
  } else {
    std::fill_n(samples_.get(), window_ + 1, int16_t{0});
  }
  w.loaded = true;
}

void UnitFrameReader::BuildResidualSpectrum(CSMSFrame& frame, float gainA, float gainB) {
  if (processor_ == nullptr || residual_ == nullptr || samples_ == nullptr) return;
  int half = 0;
  const ResidualSpectrumCache::Key key{lastWindow_.part, lastWindow_.first, lastWindow_.serial};
  const float* packed = lastWindow_.fromFile ? spectra_.Find(key, lastWindow_.index, &half) : nullptr;
  float* place = packed == nullptr && lastWindow_.fromFile ? spectra_.Claim(key, lastWindow_.index) : nullptr;
  if (place != nullptr) {
    // A window of the file not met lately: transformed straight into its place among the kept spectra.
    LoadSampleWindow();
    processor_->AnalyzeShortFrame(samples_.get(), window_ + 1, windowType_, nullptr, nullptr, &half,
                                  SpectralFrameProcessor::kSpectrumOnly, &place, static_cast<float>(oversampling_),
                                  SpectralFrameProcessor::kComputedWindow);
    spectra_.Keep(key, lastWindow_.index, half);
    packed = place;
  } else if (packed == nullptr) {
    LoadSampleWindow();
    // A frame often reads the same unit samples as the read before it (the held unit and a join both
    // reading one frame): the packed spectrum of those samples is still in the buffer and is used again.
    const int16_t* first = samples_.get();
    const int16_t* last = first + window_ + 1;
    if (analysedHalf_ >= 0 && analysedSamples_ != nullptr && std::equal(first, last, analysedSamples_.get())) {
      half = analysedHalf_;
    } else {
      processor_->AnalyzeShortFrame(samples_.get(), window_ + 1, windowType_, nullptr, nullptr, &half,
                                    SpectralFrameProcessor::kSpectrumOnly, &residual_,
                                    static_cast<float>(oversampling_), SpectralFrameProcessor::kComputedWindow);
      if (analysedSamples_ != nullptr) {
        std::copy(first, last, analysedSamples_.get());
        analysedHalf_ = half;
      }
    }
    packed = residual_;
  }
  if (half <= 0 || half + 1 > bins_) return;
  if (frame.AllocateEnvelope(half + 1, FrameBits::kEnvelopeArrays, 0) != 0) return;
  frame.envelopeCount = half + 1;
  float* re = frame.envelopeMagnitudes.data();
  float* im = frame.envelopePhases.data();
  // Bins 0 and n are real: the DC value first, the Nyquist value at element FFT size.
  re[0] = packed[0];
  im[0] = 0.0f;
  re[half] = packed[2 * half];
  im[half] = 0.0f;
  // Four bins a step, so that the compiler splits and scales them with vector instructions (the
  // same products, in the same order, as one bin at a time).
  int32_t i = 1;
  for (; i + 4 <= half; i += 4) {
    float r[4];
    float m[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = gainA * packed[2 * (i + k)] * gainB;
      m[k] = gainA * packed[2 * (i + k) + 1] * gainB;
    }
    for (int k = 0; k < 4; ++k) {
      re[i + k] = r[k];
      im[i + k] = m[k];
    }
  }
  for (; i < half; ++i) {
    re[i] = gainA * packed[2 * i] * gainB;
    im[i] = gainA * packed[2 * i + 1] * gainB;
  }
}

int UnitFrameReader::FetchUnitFrame(const NoteEvent& event, int32_t index, CSMSFrame& destination,
                                    int stationary, int withSamples, int32_t scoreFrame, uint8_t track,
                                    uint32_t flags) {
  CDBSinger* singer = services_.FindSinger(event.bank, event.program);
  CDBDataPhUPart* part = event.candidate.part;
  if (index < 0 || !UsablePart(part) || singer == nullptr) {
    EmptyFrame(destination);
    return 0;
  }
  index = std::clamp(index, 0, part->frameCount - 1);
  int samplesRead = 0;
  const ReadOutcome outcome = ReadFrameAndSamples(event, index, destination, stationary, withSamples, &samplesRead);
  if (outcome == ReadOutcome::kHeld) {
    // The last frame that read stands in for this one as it was recorded: the corrections of this
    // unit's position do not apply to it.
    if (withSamples != 0 && samplesRead != 0) BuildResidualSpectrum(destination, 1.0f, 1.0f);
    return 0;
  }

  const uint32_t effective = services_.IsRealtime() ? (flags & ~kPitchNeighbour) : flags;
  int region = 0;
  if (event.rightPhoneme != -1) {
    if ((effective & (kPitchNeighbour | kBlendVoice)) != 0) ComputeRegionPowers(part, singer);
    int found = -1;
    for (size_t k = 0; k < part->regionRecords.size(); ++k) {
      const UnitRegionRecord& r = part->regionRecords[k];
      if (r.firstFrame <= index && index < r.endFrame) {
        found = static_cast<int>(k);
        break;
      }
    }
    region = std::max(found, 0);
    bool second = found >= 0 && (found % 2) == 1;
    if (event.reversed != 0) second = !second;
    const uint8_t phoneme = PhonemeByte(second ? event.rightPhoneme : event.leftPhoneme);
    if (InGroup(singer, phoneme, "Silence") && (destination.mask & FrameBits::kPitch) != 0) {
      destination.mask &= ~(FrameBits::kPitch | kEpRSet0);
      destination.pitch = -FLT_MAX;
    }
  }

  float gainA = 1.0f;
  if ((effective & kPitchNeighbour) != 0) {
    BlendPitchNeighbour(event, region, index, destination, withSamples, scoreFrame, track, &gainA);
  }
  float gainB = 1.0f;
  if ((flags & kBlendVoice) != 0) {
    const float amount = (flags & kFullBlendAmount) != 0 ? 1.0f : services_.ControlCurveAt(kBlendAmountCurve, scoreFrame);
    if ((flags & kNoBlendVoice) == 0 && amount > 0.0f && amount <= 1.0f) {
      BlendVoiceUnit(event, region, index, destination, stationary, amount, &gainB);
    }
  }
  if (withSamples != 0 && samplesRead != 0) BuildResidualSpectrum(destination, gainA, gainB);
  return 0;
}

float UnitFrameReader::MeasureUnitPower(const CDBDataPhUPart* part, CDBSinger* singer, float position) {
  if (part == nullptr || singer == nullptr) return 1.0f;
  if (singer->GetDataStream() == nullptr || powerSamples_ == nullptr) return 1.0f;
  const int32_t count = window_ + 1;
  const int32_t first = static_cast<int32_t>(position * hop_ + 0.5f) - window_ / 2;
  {
    SingerStreamAccess access(streams_, singer, mutex_);
    ReadPartSamples(part, *access.Stream(), first, count, powerSamples_.get(), &sampleCache_);
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    const float x = static_cast<float>(powerSamples_[i]) / 32768.0f;
    sum += x * x;
  }
  return sum / static_cast<float>(count);
}

void UnitFrameReader::ComputeRegionPowers(CDBDataPhUPart* part, CDBSinger* singer) {
  if (part == nullptr || singer == nullptr) return;
  // Computed once for every engine: once done, the powers are only read.
  if (part->loudnessDone.load(std::memory_order_acquire) != 0) return;
  EngineLock lock(mutex_);
  if (part->loudnessDone.load(std::memory_order_relaxed) != 0) return;
  SingerStreamAccess access(streams_, singer, mutex_);
  ChunkStream* stream = access.Stream();
  const int32_t hop = static_cast<int32_t>(hop_);
  const bool haveSamples = powerSamples_ != nullptr && window_ + 1 >= hop;
  double sum = 0.0;
  float frames = 0.0f;
  part->regionLoudness.clear();
  for (const UnitRegionRecord& r : part->regionRecords) {
    // Frame numbers come from the file: only those of the unit are read.
    const int32_t begin = std::max(r.firstFrame, 0);
    const int32_t end = std::min(r.endFrame, part->frameCount);
    for (int32_t i = begin; i < end && stream != nullptr; ++i) {
      const bool read = ReadPartFrame(part, i, *stream, powerFrame_);
      float energy = 0.0f;
      if (read && (powerFrame_.mask & FrameBits::kFeatureBlock) != 0 && powerFrame_.featureBlock != nullptr) {
        energy = powerFrame_.featureBlock->Word(3);
      } else if (haveSamples) {
        ReadPartSamples(part, *stream, hop * i, hop, powerSamples_.get(), &sampleCache_);
        float meanSquare = 0.0f;
        for (int32_t j = 0; j < hop; ++j) {
          const float x = static_cast<float>(powerSamples_[j]) / 32768.0f;
          meanSquare += x * x;
        }
        energy = meanSquare / static_cast<float>(hop);
      }
      sum += static_cast<double>(energy) * energy;
      frames += 1.0f;
    }
    const double mean = frames > 0.0f ? sum / frames : 0.0;
    part->regionLoudness.push_back(frames == 0.0f || mean < 1e-20 ? -200.0f
                                                                 : static_cast<float>(10.0 * std::log10(mean)));
  }
  part->loudnessDone.store(1, std::memory_order_release);
}

void UnitFrameReader::BlendFramePair(float* fraction, CSMSFrame& destination, uint64_t mask) {
  float x = fraction != nullptr ? *fraction : 0.0f;
  const bool firstVoiced = FramePitchInHz(*firstPair_) > 0.0f;
  const bool secondVoiced = FramePitchInHz(*secondPair_) > 0.0f;
  if (firstVoiced && secondVoiced) {
    firstPair_->Interpolate(*secondPair_, destination, mask, x, 0, 44100, 1.0f, 0);
    if ((mask & FrameBits::kPeaks) != 0) destination.peakCount = std::min(firstPair_->peakCount, secondPair_->peakCount);
    if (x > 0.5f) {
      std::swap(firstPair_, secondPair_);
      x = 1.0f - x;
    }
  } else {
    if (x > 0.5f) std::swap(firstPair_, secondPair_);
    if (FramePitchInHz(*firstPair_) > 0.0f) firstPair_->CopyTo(destination, mask, 1);
    x = 0.0f;
  }
  if (fraction != nullptr) *fraction = x;
}

int UnitFrameReader::FindUnitRegion(const FrameSlot& slot) const {
  const CDBDataPhUPart* part = slot.event != nullptr ? slot.event->candidate.part : nullptr;
  if (part == nullptr) return -1;
  float position = slot.unitPosition;
  if (!(position >= 0.0f)) position = 0.0f;
  if (position >= static_cast<float>(part->frameCount)) position = static_cast<float>(part->frameCount - 1);
  for (size_t k = 0; k < part->regionRecords.size(); ++k) {
    const UnitRegionRecord& r = part->regionRecords[k];
    if (static_cast<float>(r.firstFrame) <= position && position < static_cast<float>(r.endFrame)) {
      return static_cast<int>(k);
    }
  }
  return -1;
}

int UnitFrameReader::UnitPhonemeAt(const FrameSlot& slot) const {
  if (slot.event == nullptr) return -1;
  if (slot.event->rightPhoneme == -1) return slot.event->leftPhoneme;
  const int region = FindUnitRegion(slot);
  if (region < 0) return -1;
  return region % 2 == 1 ? slot.event->rightPhoneme : slot.event->leftPhoneme;
}

float UnitFrameReader::PhonemeClassFactor(const FrameSlot& slot, int32_t currentFrame) const {
  const NoteEvent* event = slot.event;
  if (event == nullptr || event->candidate.part == nullptr || event->rightPhoneme == -1) return 0.0f;
  const int region = FindUnitRegion(slot);
  const CDBSinger* singer = services_.FindSinger(event->bank, event->program);
  if (region < 0 || singer == nullptr) return 0.0f;
  const bool odd = region % 2 == 1;
  const uint8_t phoneme = PhonemeByte(odd ? event->rightPhoneme : event->leftPhoneme);
  // Frames to the phoneme boundary in an even region, frames since it in an odd one.
  const int32_t boundary = event->startFrame + event->splitPoint;
  const float c = static_cast<float>(odd ? currentFrame - boundary : boundary - currentFrame);
  for (const char* group : {"VoicedFricatives", "UnvoicedFricatives", "Whisper", "UnvoicedAffricates",
                            "VoicedAffricates"}) {
    if (InGroup(singer, phoneme, group)) return std::min(c / 3.0f, 1.0f);
  }
  if (InGroup(singer, phoneme, "VoicedPlosives") || InGroup(singer, phoneme, "UnvoicedPlosives")) {
    return std::min(c / 4.0f, 1.0f) * 0.5f;
  }
  return 0.0f;
}

}  // namespace TKZ5
