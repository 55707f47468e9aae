#pragma once

// Reads the recorded frames of voice units from a singer's data stream for one synthesis instance:
// the frame at a unit frame index, the 16-bit samples around it turned into a complex residual
// spectrum, and the two corrections that move a recording toward another pitch (the same unit's
// recording on the far side of the target pitch) or toward another voice of the same bank (the
// blend voice). It also keeps the per-recording region powers those corrections compare, blends the
// two frames of a fractional unit position, and answers the region and phoneme class of a position.
//
//   UnitFrameReader reader(services, engineMutex);
//   reader.Prepare(mainProcessor);                 // at start: work buffers from the processor
//   reader.FetchUnitFrame(event, 12, frame, 1, 1, frameCounter, 1, UnitFrameReader::kPitchNeighbour |
//                         UnitFrameReader::kBlendVoice);
//
// Guarantees: the reader reads the singers' data files through streams of its own that read by
// position (SingerStreams), so fetching takes no lock and shares no file position with other engines;
// only binding such a stream to a singer's file, and a file that cannot be read by position (then read
// through the singer's shared stream), take the engine mutex. The region powers kept with the shared
// singer database are computed once under the engine mutex and read without it afterwards; the
// real-time frame caches, which other engines fill and clear, are read under the unit frame caches'
// reader lock (UnitFrameCacheMutex). Indexes are clamped to the unit, stored offsets outside the data
// file read nothing, sample windows outside the stored samples and short reads read as zeros; no call
// reports an error. After Prepare, fetching allocates only where a destination frame is smaller than
// before. Sample windows are read through the reader's SampleWindowCache, and the residual spectra of
// the windows read from the file are kept in its ResidualSpectrumCache (both made by Prepare).

#include <atomic>
#include <array>
#include <cstdint>
#include <optional>

#include "base/chunks/chunk_stream.h"
#include "platform/aligned.h"
#include "platform/engine_lock.h"
#include "platform/engine_mutex.h"
#include "sms/frame.h"
#include "synth/units/frame_read_settings.h"

namespace TKZ5 {

class CDBDataPhUPart;
class CDBSinger;
class ChunkStream;
class SpectralFrameProcessor;
struct FrameParams;
struct FrameSlot;
struct NoteEvent;

// What the reader asks of its synthesis instance: singers and voices of the registry, the timeline's
// mode, control curves and frame records, and the instance's voice state.
class UnitReadServices {
 public:
  virtual CDBSinger* FindSinger(int32_t bank, int32_t program) const = 0;
  // Whether the registry has a catalogue record for the voice.
  virtual bool HasVoiceInfo(int32_t bank, int32_t program) const = 0;
  virtual bool IsRealtime() const = 0;
  virtual float ControlCurveAt(int curve, int32_t frame) const = 0;
  virtual const FrameParams& FrameParamsAt(int32_t frame) const = 0;
  virtual int32_t PlannedFrameCount() const = 0;
  // The instance's current voice and its blend-voice program (-1: none).
  virtual int32_t CurrentBank() const = 0;
  virtual int32_t CurrentProgram() const = 0;
  virtual int32_t BlendVoiceProgram() const = 0;

 protected:
  ~UnitReadServices() = default;
};

// Pitch of a frame in cents relative to 440 Hz (-FLT_MAX when it has none) and in Hz (0 when none).
float FramePitchInCents(const CSMSFrame& frame);
float FramePitchInHz(const CSMSFrame& frame);

// Copies of recently read stretches of data-file bytes, kept by one reader so that sample windows
// stepping through a unit, or going back to one read a moment ago, come from memory instead of a seek
// away from the frame being read. A stretch is kept only when it was read in full; a read it cannot
// serve is left to the stream as before, so failures and short reads are what they were. The data
// files do not change while the voice is loaded, so a kept stretch stays what the file holds; a
// stretch serves only the stream it was read through (by the stream's serial, so a stream made later
// in the same place, say for a voice loaded again, never meets the old one's bytes). Where
// the stream is left after a read is not kept (every reader of a data stream seeks before it reads).
//
//   SampleWindowCache cache;
//   cache.Reserve();                                  // at start: the storage, never grown later
//   ReadPartSamples(part, stream, first, count, out, &cache);
class SampleWindowCache {
 public:
  static constexpr int kSlots = 4;
  static constexpr int64_t kSlotBytes = 32768;  // 16384 samples: some 60 frames of a unit
  // Bytes a stretch keeps before the read that filled it, for windows that step back a little.
  static constexpr int64_t kLeadBytes = 8192;

  // Makes the storage (returns false when memory is exhausted; the cache then serves nothing).
  bool Reserve();
  void Release();
  // Forgets every stretch.
  void Clear();
  // Copies bytes [start, start + n) of the stream's file to the target from a kept stretch, or from a
  // new stretch read at once, inside [lower, upper) where the stream allows; false when it did neither
  // (the caller then reads the stream itself). A stretch that could not be read in full leaves the
  // stream's failure mark as it was.
  bool Read(ChunkStream& stream, int64_t start, int64_t n, int64_t lower, int64_t upper, uint8_t* target);

 private:
  struct Slot {
    uint64_t serial = 0;  // the stream's serial (0: empty; streams start at 1)
    int64_t begin = 0;
    int64_t end = 0;
    uint64_t used = 0;  // when last served (higher is more recent)
  };
  tkz::platform::AlignedArray<uint8_t> bytes_;
  Slot slots_[kSlots];
  uint64_t clock_ = 0;
};

// The reader's own streams over the singers' data files. Each reads its file by position (pread)
// through windows of its own, so unit frames and samples are read without the engine mutex and without
// moving the file position other engines read from. A stream is bound to a singer's file the first time
// that singer is read (under the engine mutex, which guards the singer's shared stream the binding
// copies its file and size from) and stays bound while it is among the kStreams most recently used.
//
//   SingerStreams streams;
//   streams.Reserve();                                  // at start: the windows, never grown later
//   SingerStreamAccess access(streams, singer, mutex);   // while it lives, read access.Stream()
class SingerStreams {
 public:
  // The note's voice, a blend voice and one more.
  static constexpr int kStreams = 3;
  static constexpr int kWindows = 4;
  static constexpr size_t kWindowBytes = 16384;

  // Makes the windows (false when memory is exhausted: every read then goes through the shared stream).
  bool Reserve();
  void Release();
  // The stream bound to the shared stream's file, binding the least recently used one when none is; null
  // when the file cannot be read by position or nothing was reserved. The caller holds the engine mutex
  // when `bind` is set; without it only an already bound stream is returned.
  ChunkStream* Find(const ChunkStream& shared, bool bind);

 private:
  tkz::platform::AlignedArray<uint8_t> bytes_;
  ChunkStream streams_[kStreams];
  uint64_t used_[kStreams] = {};
  uint64_t clock_ = 0;
};

// Access to a singer's data for one read: the reader's own stream over the singer's file, or, when
// there is none for it, the singer's shared stream with the engine mutex held for as long as the access
// lives. Stream() is null when the singer has no data stream.
class SingerStreamAccess {
 public:
  SingerStreamAccess(SingerStreams& streams, const CDBSinger* singer, tkz::platform::HANDLE mutex);
  SingerStreamAccess(const SingerStreamAccess&) = delete;
  SingerStreamAccess& operator=(const SingerStreamAccess&) = delete;
  ChunkStream* Stream() const { return stream_; }

 private:
  ChunkStream* stream_ = nullptr;
  std::optional<tkz::platform::EngineLock> lock_;
};

// The residual spectra of sample windows a reader has transformed, so that a window met again (a held
// note cycles through the frames of its unit) is not read and transformed again. Each entry keeps the
// packed spectrum of one window of the data file, identified by the part, the window's first sample and
// the stream's serial (a data file does not change while its voice is loaded); its place in the cache
// follows the unit frame index, so the frames of a unit that a note steps through take consecutive
// places. Made at start (kEntries spectra of the analysis size), never grown.
class ResidualSpectrumCache {
 public:
  static constexpr int kEntries = 96;
  struct Key {
    const CDBDataPhUPart* part = nullptr;
    int32_t first = 0;
    uint64_t serial = 0;
    bool operator==(const Key&) const = default;
  };

  // Room for kEntries spectra of `floats` each, every one aligned as the analysis buffers are and
  // present now, so that no page is first touched while rendering (false when memory is
  // exhausted: nothing is kept then).
  bool Reserve(int32_t floats);
  void Release();
  // The packed spectrum kept for the key and its half size, or null.
  const float* Find(const Key& key, int32_t index, int* half) const;
  // The place of the key, emptied, for the analysis to write the key's spectrum into; Keep then
  // records it. Null without room.
  float* Claim(const Key& key, int32_t index);
  void Keep(const Key& key, int32_t index, int half);

 private:
  struct Entry {
    Key key;
    int half = -1;  // -1: empty
  };
  size_t Place(const Key& key, int32_t index) const;
  tkz::platform::AlignedArray<float> spectra_;
  Entry entries_[kEntries];
  size_t stride_ = 0;  // floats from one spectrum to the next
};

// Reads count 16-bit samples from sample `first` of the part's time axis (sample 0 at its sample
// origin) into destination. Samples before the first stored sample, after the last one, past the end
// of the file or beyond a short read are 0. With a cache the samples come from it where it holds them;
// the result is the same. The caller holds the engine mutex.
void ReadPartSamples(const CDBDataPhUPart* part, ChunkStream& stream, int32_t first, int32_t count,
                     int16_t* destination, SampleWindowCache* cache = nullptr);
// Reads unit frame `index` (clamped to the unit) into the frame, without read settings. An offset
// outside the data file reads nothing and leaves the frame empty; returns false then. The caller
// holds the engine mutex.
bool ReadPartFrame(const CDBDataPhUPart* part, int32_t index, ChunkStream& stream, CSMSFrame& frame);

// The position in `other` that corresponds to unit frame `index` of `own` (float frames): stationary
// units stretch onto a shorter recording; articulations map their region (ownRegion of own,
// otherRegion of other) part by part: lead-in, inner stretch, lead-out.
float MapUnitPosition(const CDBDataPhUPart& own, const CDBDataPhUPart& other, int32_t index, bool articulation,
                      int ownRegion, int otherRegion);

class UnitFrameReader {
 public:
  // FetchUnitFrame flags.
  static constexpr uint32_t kPitchNeighbour = 0x1;  // ignored in real-time mode
  static constexpr uint32_t kBlendVoice = 0x2;
  static constexpr uint32_t kFullBlendAmount = 0x4;  // amount 1 instead of control curve 18
  static constexpr uint32_t kNoBlendVoice = 0x8;
  // The control curve of the blend-voice amount.
  static constexpr int kBlendAmountCurve = 18;

  UnitFrameReader(const UnitReadServices& services, tkz::platform::HANDLE engineMutex);
  ~UnitFrameReader();
  UnitFrameReader(const UnitFrameReader&) = delete;
  UnitFrameReader& operator=(const UnitFrameReader&) = delete;

  // Takes the window length, window type, hop and FFT oversampling of the instance's main output
  // frame processor (kept for its analysis) and makes the sample work buffer, the residual spectrum
  // buffer, the sample cache and the spectrum size. Called at start; a null processor frees the buffers.
  void Prepare(SpectralFrameProcessor* processor);

  // Fills the destination with unit frame `index` of the event's unit; see the flags above. A negative
  // index, or an event without unit, singer or frames, gives an empty frame with zeroed spectrum arrays
  // and no pitch.
  int FetchUnitFrame(const NoteEvent& event, int32_t index, CSMSFrame& destination, int stationary,
                     int withSamples, int32_t scoreFrame, uint8_t track, uint32_t flags);
  // The frame (from the real-time cache or the file) and, when asked, its sample window; true in
  // *samplesRead when the window was read.
  void ReadUnitSamples(const NoteEvent& event, int32_t index, CSMSFrame& destination, int stationary,
                       int withSamples, int* samplesRead);
  // Reads of unit frames that failed (the data file cut or changed under the voice) since the reader
  // was made. A frame whose read fails is replaced by the nearest earlier frame of its unit that reads
  // (within kStandInSearch frames; its samples too, without the unit's blends), so the instance can fade
  // the voice out from there instead of dropping it.
  uint64_t UnreadFrames() const { return unreadFrames_; }
  static constexpr int32_t kStandInSearch = 64;
  // Mean of (x / 32768)^2 over the window + 1 samples around the unit position; 1 for a null part or
  // singer.
  float MeasureUnitPower(const CDBDataPhUPart* part, CDBSinger* singer, float position);
  // Fills the part's region powers once (dB, region k averaging the frames of regions 0 .. k).
  void ComputeRegionPowers(CDBDataPhUPart* part, CDBSinger* singer);
  void BlendPitchNeighbour(const NoteEvent& event, int region, int32_t index, CSMSFrame& frame, int withSamples,
                           int32_t scoreFrame, uint8_t track, float* gain);
  void BlendVoiceUnit(const NoteEvent& event, int region, int32_t index, CSMSFrame& frame, int stationary,
                      float amount, float* gain);
  // Blends the two pair frames into the destination with the fraction, or copies the nearer voiced one;
  // the pair is swapped when the second one was nearer, and the fraction then measured from it.
  void BlendFramePair(float* fraction, CSMSFrame& destination, uint64_t mask);

  // Region of the slot's unit position (-1 when none holds it or without a unit), the phoneme there,
  // and the phoneme-class factor at the instance's frame `currentFrame`.
  int FindUnitRegion(const FrameSlot& slot) const;
  int UnitPhonemeAt(const FrameSlot& slot) const;
  float PhonemeClassFactor(const FrameSlot& slot, int32_t currentFrame) const;

  // The pair frames of a fractional unit position, in their current order, and the fraction.
  // Room in every work frame for the layout (see CSMSFrame::ReserveStorage); 0 done, 1 memory exhausted.
  int ReserveFrames(const FrameLayout& layout);
  // The frames the reader reads unit frames into by itself, never with the real-time read settings (a
  // neighbour's frames, the region powers' frame and a spare), for their owner to make room in.
  std::array<CSMSFrame*, 4> OwnReadFrames() { return {&scratchA_, &scratchB_, &scratchC_, &powerFrame_}; }
  CSMSFrame& FirstPairFrame() { return *firstPair_; }
  const CSMSFrame& FirstPairFrame() const { return *firstPair_; }
  CSMSFrame& SecondPairFrame() { return *secondPair_; }
  float pairFraction = 0.0f;

  // The read-detail level of real-time reads: 0, 1 or 2 select a record, others none.
  int32_t readDetailLevel = 1;
  const FrameReadSettings* ReadDetail() const { return FrameReadSettingsFor(readDetailLevel); }

  // The last blend weight of the tracked pitch-neighbour blend (per instance, so engines do not
  // disturb each other).
  float PitchNeighbourMemory() const { return neighbourMemory_.load(std::memory_order_relaxed); }

  int32_t WindowLength() const { return window_; }
  int32_t SpectrumBins() const { return bins_; }
  // The sample window of the last fetch with samples (read when the fetch needed it: a window whose
  // spectrum was kept is not read again).
  const int16_t* SampleBuffer() const { return samples_.get(); }

 private:
  enum class ReadOutcome { kRead, kHeld, kUnread };
  // The work of ReadUnitSamples: kRead, kHeld when an earlier frame of the unit stands in for one that
  // did not read, kUnread (an empty frame) otherwise.
  ReadOutcome ReadFrameAndSamples(const NoteEvent& event, int32_t index, CSMSFrame& destination, int stationary,
                                  int withSamples, int* samplesRead);
  // One frame from the real-time cache or the engine's own stream of the singer's data file into the
  // destination (emptied first): false when it could not be read.
  bool ReadOneFrame(const CDBDataPhUPart& part, int32_t index, const CDBSinger* singer, CSMSFrame& destination,
                    int stationary);
  const CSMSFrame* ReadFromRealtimeCache(const CDBDataPhUPart& part, int32_t index, int stationary) const;
  void ReadOtherFrameAt(const CDBDataPhUPart* part, float position, const CDBSinger* singer);
  void EmptyFrame(CSMSFrame& frame);
  void BuildResidualSpectrum(CSMSFrame& frame, float gainA, float gainB);
  // Reads the window of the last fetch from the file into the sample buffer, when it is not there.
  void LoadSampleWindow();

  // The sample window of the last fetch with samples: where it comes from, and whether the sample buffer
  // holds it (a window of the real-time sample cache is always copied; one of the file only when its
  // spectrum is not kept).
  struct SampleWindow {
    const CDBDataPhUPart* part = nullptr;
    const CDBSinger* singer = nullptr;
    int32_t first = 0;
    int32_t index = 0;
    uint64_t serial = 0;
    bool fromFile = false;
    bool loaded = false;
  };
  SampleWindow lastWindow_{};

  const UnitReadServices& services_;
  tkz::platform::HANDLE mutex_;
  SpectralFrameProcessor* processor_ = nullptr;
  float hop_ = 256.0f;
  int32_t window_ = 0;
  uint8_t windowType_ = 0;
  int32_t oversampling_ = 2;
  int32_t bins_ = 0;  // spectrum entries of a residual spectrum: half the analysis FFT size + 1
  tkz::platform::AlignedArray<int16_t> samples_;  // window + 1
  // The windows the loudness measurements read (their own, so a fetch's window stays as it was read).
  tkz::platform::AlignedArray<int16_t> powerSamples_;
  float* residual_ = nullptr;                     // packed spectrum of the analysis (aligned, owned)
  // The samples the packed spectrum was last made from, and its half size (-1: none made yet).
  tkz::platform::AlignedArray<int16_t> analysedSamples_;
  int analysedHalf_ = -1;
  SampleWindowCache sampleCache_;
  SingerStreams streams_;
  ResidualSpectrumCache spectra_;
  CSMSFrame scratchA_;
  CSMSFrame scratchB_;
  CSMSFrame scratchC_;
  CSMSFrame powerFrame_;
  CSMSFrame pairFrames_[2];
  CSMSFrame* firstPair_ = &pairFrames_[0];
  CSMSFrame* secondPair_ = &pairFrames_[1];
  std::atomic<float> neighbourMemory_{0.0f};
  // The last frame that read, to stand in for a later one of its unit that does not without searching
  // again. Only compared with the part being read (never followed while stale); the stream's serial
  // tells a data stream replaced since.
  struct HeldFrame {
    const CDBDataPhUPart* part = nullptr;
    int32_t index = 0;
    uint64_t serial = 0;
  };
  HeldFrame held_;
  uint64_t unreadFrames_ = 0;
};

}  // namespace TKZ5
