#pragma once

// The per-engine output sample-rate converter: 256-sample blocks of 16-bit audio at 44,100 Hz in,
// 16-bit audio at 48,000 or 96,000 Hz out. Input collects in a ring and is converted in chunks of
// 441 samples (10 ms), each giving exactly 480 (960) samples to an output ring, from which the caller
// takes as many as its buffer holds.
//
//   TKZ5::CReSample converter;                    // reads "resampling_conf.ini" under ROOT_PATH
//   converter.Init(44100, 48000);                 // allocates; nothing later does
//   converter.WriteInput(block, 256);             // one rendered frame
//   int32_t count = capacity;                     // in: capacity, out: samples delivered
//   converter.Write(samples, &count);             // converts whole chunks, reads out up to capacity
//   ...
//   count = capacity;
//   converter.Flush(samples, &count);             // end of stream: the padded last chunk
//
// Filters come from the configuration (section "Resampling", keys "revision" and "quality"):
// revision 2 with quality 0 by default (oversampling 6, 49 main and 21 post taps, linear
// interpolation); quality 1 interpolates cubically; quality 2 oversamples by 10 with 448 main taps;
// revision 0 does not oversample, revision 1 has post filters of its own. Output positions are exact
// (integer arithmetic), so every chunk gives exactly one output chunk and chunk joins are seamless.
// The work per chunk is a precomputed bank of weights (api/resample_phase_table.h).
//
// A converter belongs to one engine: one thread at a time. Every operation reports failure as false.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/resample_phase_table.h"
#include "platform/aligned.h"

namespace TKZ5 {

// The configuration file, looked up in the folder named by the registry value ROOT_PATH.
inline constexpr std::string_view kResamplingConfigurationFile = "resampling_conf.ini";
inline constexpr int32_t kDefaultResamplingRevision = 2;
inline constexpr int32_t kDefaultResamplingQuality = 0;

// Reads "revision" and "quality" of section "Resampling" from <folder>/resampling_conf.ini into the
// two values, which keep what they hold wherever the file says nothing usable:
// - a missing file, section or key, or a value that does not start with a number, keeps the value;
// - numbers are clamped to 0 .. 2 (huge ones too);
// - "quality" is read only when the revision read from the file is 2 or more.
// The folder, a separator and the file name must fit in 259 characters (a 260-byte path buffer).
// Returns 0 when the file was opened, 1 when it was not (the values are then untouched).
int32_t ReadResamplingConfiguration(std::string_view folder, int32_t* revision, int32_t* quality);

class CReSample {
 public:
  static constexpr int32_t kBlockLength = 256;       // samples of one rendered frame
  static constexpr int32_t kInputRingLength = 112896;   // 256 chunks of 441, also 441 blocks of 256
  static constexpr int32_t kOutputRingLength = 245760;  // 256 chunks of 960

  // Defaults, then the configuration from the folder named by ROOT_PATH.
  CReSample();
  // Defaults, then the configuration from the given folder (for tests and tools).
  explicit CReSample(std::string_view configurationFolder);
  ~CReSample();
  CReSample(const CReSample&) = delete;
  CReSample& operator=(const CReSample&) = delete;

  // Sets the converter up for a rate pair, discarding all state. 44,100 to 48,000 or 96,000 Hz
  // converts; 44,100 to 44,100 sets up rings but no conversion (WriteInput then refuses). Any other
  // pair, or memory running out, leaves nothing set up and returns false.
  bool Init(int32_t inputRate, int32_t outputRate);

  // Copies one 256-sample block to the input ring. False without conversion, for any other count,
  // a null block, or when the ring has no room for it (the caller never read the output).
  bool WriteInput(const int16_t* block, int32_t count);
  // Converts every whole pending chunk (Convert(0)) and moves up to *count samples to samples
  // (ReadOutput). False without conversion, after the end of the stream, or for a bad buffer.
  bool Write(int16_t* samples, int32_t* count);
  // Converts every whole pending chunk; keep > 0 writes only the first keep outputs of each chunk.
  // A chunk whose output would not fit in the output ring waits (the caller reads first). False
  // without conversion or after a flush that found nothing pending.
  bool Convert(int32_t keep);
  // Moves min(*count, waiting) samples to samples and sets *count to that number (0 with nothing
  // waiting). False for a null pointer or a capacity of 0 or less.
  bool ReadOutput(int16_t* samples, int32_t* count);
  // End of stream. Converts what is pending; with no input pending sets the ended flag (from then on
  // Convert and Write fail until the next Init) and delivers 0 samples. Otherwise pads the partial
  // chunk with zeros and keeps only the outputs that belong to real input (pending x out / 441,
  // rounded), then reads out up to *count samples.
  bool Flush(int16_t* samples, int32_t* count);
  // Frees every buffer; the converter then does nothing until Init.
  void FreeBuffers();

  // Copies samples straight into the output ring (false when they do not fit or nothing is set up).
  bool CopyToOutput(const int16_t* samples, int32_t count);
  // Samples waiting in the output ring.
  int64_t AvailableOutput() const;
  // Samples waiting in the input ring.
  int64_t PendingInput() const;

  // The cubic formulas as separate steps: turns the tap differences in terms (n values, as
  // CFIRFilter::CopyTapDifferences writes them) into cubic terms, term[k] = (tap[k + 1] - 2 tap[k] +
  // tap[k - 1]) / 12 with term[0] = term[n - 1] = 0; and the coefficient of tap j at fraction e.
  static void PrepareCubic(float* terms, int32_t n);
  static double CubicCoefficient(const float* taps, const float* terms, int32_t j, double e);

  int32_t GetRevision() const { return revision_; }
  int32_t GetQuality() const { return quality_; }
  int32_t GetOversamplingFactor() const { return factor_; }
  int32_t GetTapCount() const { return tapCount_; }
  int32_t GetPostTapCount() const { return postTapCount_; }
  bool IsCubic() const { return cubic_; }
  bool IsConverting() const { return taps_ != nullptr; }
  bool HasEnded() const { return ended_; }
  int32_t GetInputChunk() const { return inputChunk_; }
  int32_t GetOversampledChunk() const { return oversampledChunk_; }
  int32_t GetOutputChunk() const { return outputChunk_; }
  // The filter set up by Init: main taps, their differences or cubic terms, post taps.
  const float* Taps() const { return taps_.get(); }
  const float* Terms() const { return terms_.get(); }
  const float* PostTaps() const { return postTaps_.get(); }

 private:
  struct Ring {
    tkz::platform::AlignedArray<int16_t> samples;
    int32_t length = 0;
    int32_t writeIndex = 0;
    int64_t writeLaps = 0;
    int32_t readIndex = 0;
    int64_t readLaps = 0;

    int64_t Waiting() const { return (writeLaps - readLaps) * length + writeIndex - readIndex; }
    void Reset() { writeIndex = readIndex = 0; writeLaps = readLaps = 0; }
    void AdvanceWrite(int32_t count);
    void AdvanceRead(int32_t count);
  };

  void ReadConfiguration(std::string_view folder);
  void ConvertChunk(int32_t keep);
  void UpdateReady() { ready_ = input_.Waiting() >= inputChunk_; }

  bool ready_ = false;
  bool ended_ = false;
  Ring input_;
  Ring output_;
  int32_t inputChunk_ = 0;
  int32_t oversampledChunk_ = 0;
  int32_t outputChunk_ = 0;
  int32_t factor_ = 6;
  int32_t tapCount_ = 0;
  int32_t postTapCount_ = 0;
  bool cubic_ = false;
  tkz::platform::AlignedArray<float> taps_;
  tkz::platform::AlignedArray<float> terms_;
  tkz::platform::AlignedArray<float> postTaps_;
  ResamplePhaseTable bank_;
  // Input samples as floats: the bank's history, the chunk being converted, and a tail that the
  // bank's zero-padded rows may read.
  tkz::platform::AlignedArray<float> work_;
  int32_t revision_ = kDefaultResamplingRevision;
  int32_t quality_ = kDefaultResamplingQuality;
};

}  // namespace TKZ5
