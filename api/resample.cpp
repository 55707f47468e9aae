/*
 * Sets up and drives the per-engine rate converter. Init reads nothing; the constructors read the
 * ini settings first, and Init then sizes everything from them. The main flow is WriteInput, then
 * Write or Convert, then ReadOutput, with Flush at the end. Each Ring counts wraps (laps) besides
 * its indexes, so Waiting is the true distance between writer and reader even after both wrap.
 * Converting needs a whole 441-sample input chunk and room for a whole output chunk; otherwise
 * data waits in the rings.
 */
#include "api/resample.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/fir_filter.h"
#include "platform/config.h"

namespace TKZ5 {

namespace {

constexpr int32_t kSupportedInputRate = 44100;
// The folder, a separator, the file name and the terminating 0 share one buffer of this many bytes.
constexpr size_t kPathBufferLength = 260;
constexpr const char* kSection = "Resampling";
constexpr int32_t kLowestSetting = 0;
constexpr int32_t kHighestSetting = 2;

// Leading blanks, an optional sign and at least one digit; what follows is ignored. Values beyond
// what any setting could mean saturate instead of overflowing.
bool ParseLeadingInteger(const char* text, int64_t* value) {
  while (*text == ' ' || *text == '\t') ++text;
  // The sign is noted before it is skipped, so "-0" and "+0" both give 0.
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text < '0' || *text > '9') return false;
  int64_t number = 0;
  // Saturating at each digit keeps number * 10 far below the int64 limit: "99999999999" stops at
  // 1,000,000,000 and is then clamped to 2.
  for (; *text >= '0' && *text <= '9'; ++text) number = std::min<int64_t>(number * 10 + (*text - '0'), 1'000'000'000);
  *value = negative ? -number : number;
  return true;
}

// A key's value clamped to the setting range; false (value untouched) when the key is missing or its
// value does not start with a number.
bool ReadSetting(const char* key, const std::string& path, int32_t* value) {
  char text[64];
  tkz::platform::GetPrivateProfileStringA(kSection, key, "", text, sizeof(text), path.c_str());
  int64_t number = 0;
  if (!ParseLeadingInteger(text, &number)) return false;
  *value = static_cast<int32_t>(std::clamp<int64_t>(number, kLowestSetting, kHighestSetting));
  return true;
}

int16_t ClipToSample(float value) {
  if (value >= 32767.0f) return 32767;
  if (value <= -32768.0f) return -32768;
  // Out-of-range values are clipped: 40000.0 gives 32767, and -1.7 gives -1.
  return static_cast<int16_t>(value);  // truncation toward zero
}

}  // namespace

int32_t ReadResamplingConfiguration(std::string_view folder, int32_t* revision, int32_t* quality) {
  // An embedded NUL is refused because the path is handed on as a C string, which would end there.
  if (folder.empty() || folder.find('\0') != std::string_view::npos) return 1;
  std::string path(folder);
  if (path.back() != '/' && path.back() != '\\') path += '/';
  path += kResamplingConfigurationFile;
  // The path plus its terminator must fit 260 bytes: a 240-character folder, a '/', and the
  // 19-character name make 260 characters, so it is refused.
  if (path.size() + 1 > kPathBufferLength) return 1;
  // The file is opened only to learn that it exists; the profile reader opens it again by path.
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 1;
  std::fclose(file);
  ReadSetting("revision", path, revision);
  // This tests *revision after the read, so a missing "revision" key keeps the caller's value (2
  // by default) and "quality" is still read.
  if (*revision >= 2) ReadSetting("quality", path, quality);
  return 0;
}

// One subtraction is enough only while count is at most length. For example, with a length of
// 112896, a writeIndex of 112800 plus 256 gives 160 and one more lap.
void CReSample::Ring::AdvanceWrite(int32_t count) {
  writeIndex += count;
  if (writeIndex >= length) {
    writeIndex -= length;
    ++writeLaps;
  }
}

void CReSample::Ring::AdvanceRead(int32_t count) {
  readIndex += count;
  if (readIndex >= length) {
    readIndex -= length;
    ++readLaps;
  }
}

namespace {

// Copies count values into a ring at index, wrapping at its end (count at most the ring's length).
void CopyIntoRing(int16_t* ring, int32_t length, int32_t index, const int16_t* source, int32_t count) {
  // The first copy fills up to the ring's end and the second continues from index 0; count at most
  // length keeps the second within the ring.
  const int32_t first = std::min(count, length - index);
  std::copy_n(source, first, ring + index);
  std::copy_n(source + first, count - first, ring);
}

void CopyFromRing(const int16_t* ring, int32_t length, int32_t index, int16_t* target, int32_t count) {
  const int32_t first = std::min(count, length - index);
  std::copy_n(ring + index, first, target);
  std::copy_n(ring, count - first, target + first);
}

}  // namespace

CReSample::CReSample() {
  const auto root = tkz::platform::ReadRegistryString(tkz::platform::kCommonRegistryKey,
                                                      tkz::platform::kRootPathValue);
  // An unset, empty or overlong root leaves the defaults (revision 2, quality 0).
  if (root && !root->empty() && root->size() < kPathBufferLength) ReadConfiguration(*root);
}

CReSample::CReSample(std::string_view configurationFolder) { ReadConfiguration(configurationFolder); }

CReSample::~CReSample() = default;

void CReSample::ReadConfiguration(std::string_view folder) {
  ReadResamplingConfiguration(folder, &revision_, &quality_);
}

void CReSample::FreeBuffers() {
  taps_.reset();
  terms_.reset();
  postTaps_.reset();
  work_.reset();
  bank_.Clear();
  tapCount_ = postTapCount_ = 0;
  cubic_ = false;
  for (Ring* ring : {&input_, &output_}) {
    ring->samples.reset();
    ring->length = 0;
    ring->Reset();
  }
  ready_ = false;
}

bool CReSample::Init(int32_t inputRate, int32_t outputRate) {
  // Freeing first means a refused or failed call leaves nothing set up and IsConverting false.
  FreeBuffers();
  ended_ = false;
  inputChunk_ = oversampledChunk_ = outputChunk_ = 0;
  const bool supported = inputRate == kSupportedInputRate &&
                         (outputRate == kSupportedInputRate || outputRate == 48000 || outputRate == 96000);
  if (!supported) return false;

  const bool converting = outputRate != inputRate;
  if (!converting || revision_ == 0) {
    factor_ = 1;
  } else {
    // Oversampling is 10 only for revision 2 with quality 2; every other converting setup uses 6.
    factor_ = revision_ == 2 && quality_ == 2 ? 10 : 6;
  }
  // For 44,100 to 48,000 Hz this gives chunks of 441 input, 2646 oversampled (factor 6) and 480
  // output samples.
  inputChunk_ = inputRate / 100;
  oversampledChunk_ = factor_ * inputChunk_;
  outputChunk_ = outputRate / 100;
  try {
    input_.samples = tkz::platform::MakeAlignedArray<int16_t>(kInputRingLength);
    input_.length = kInputRingLength;
    output_.samples = tkz::platform::MakeAlignedArray<int16_t>(kOutputRingLength);
    output_.length = kOutputRingLength;
    // Equal rates get both rings but no taps, so IsConverting stays false and WriteInput refuses.
    if (!converting) return true;

    CFIRFilter filter(revision_, quality_);
    // The filter is designed at the oversampled rate, e.g. 6 x 44,100 = 264,600 Hz.
    if (!filter.Design(static_cast<double>(factor_) * inputRate, outputRate, factor_)) {
      FreeBuffers();
      return false;
    }
    tapCount_ = filter.GetTapCount();
    postTapCount_ = filter.GetPostTapCount();
    auto taps = tkz::platform::MakeAlignedArray<float>(tapCount_);
    auto terms = tkz::platform::MakeAlignedArray<float>(tapCount_);
    auto postTaps = tkz::platform::MakeAlignedArray<float>(postTapCount_);
    filter.CopyTaps(taps.get());
    filter.CopyTapDifferences(terms.get());
    cubic_ = quality_ >= 1;
    // PrepareCubic rewrites the differences in place before the bank copies them, so the bank sees
    // cubic terms.
    if (cubic_) PrepareCubic(terms.get(), tapCount_);
    filter.CopyPostTaps(postTaps.get());

    ResampleFilterSpec spec;
    spec.taps = taps.get();
    spec.terms = terms.get();
    spec.tapCount = tapCount_;
    spec.cubic = cubic_;
    spec.postTaps = postTaps.get();
    spec.postTapCount = postTapCount_;
    spec.factor = factor_;
    spec.inputChunk = inputChunk_;
    spec.outputChunk = outputChunk_;
    bank_.Build(spec);
    work_ = tkz::platform::MakeAlignedArray<float>(
        static_cast<size_t>(bank_.HistoryLength()) + inputChunk_ + bank_.RowLength());
    // The taps are moved in last: a bad_alloc thrown anywhere earlier leaves taps_ null, so the
    // converter never looks set up halfway.
    taps_ = std::move(taps);
    terms_ = std::move(terms);
    postTaps_ = std::move(postTaps);
  } catch (const std::bad_alloc&) {
    FreeBuffers();
    return false;
  }
  return true;
}

void CReSample::PrepareCubic(float* terms, int32_t n) {
  if (n < 1) return;
  terms[n - 1] = 0.0f;
  // The loop runs downward so that terms[k - 1] still holds its original difference when term k
  // uses it. With d[k] = tap[k+1] - tap[k], the result is (d[k] - d[k-1]) / 12.
  for (int32_t k = n - 2; k >= 1; --k) terms[k] = (terms[k] - terms[k - 1]) / 12.0f;
  terms[0] = 0.0f;
}

double CReSample::CubicCoefficient(const float* taps, const float* terms, int32_t j, double e) {
  return InterpolatedTap(taps, terms, /*cubic=*/true, j, e);
}

bool CReSample::WriteInput(const int16_t* block, int32_t count) {
  if (!IsConverting() || block == nullptr || count != kBlockLength) return false;
  // Unread input counts against the room, so a caller that never converts is refused once the ring
  // is full.
  if (input_.Waiting() + count > input_.length) return false;
  CopyIntoRing(input_.samples.get(), input_.length, input_.writeIndex, block, count);
  input_.AdvanceWrite(count);
  UpdateReady();
  return true;
}

void CReSample::ConvertChunk(int32_t keep) {
  float* chunk = work_.get() + bank_.HistoryLength();
  int32_t index = input_.readIndex;
  for (int32_t i = 0; i < inputChunk_; ++i) {
    // The chunk is placed as floats right after the history the bank needs.
    chunk[i] = input_.samples[index];
    if (++index == input_.length) index = 0;
  }
  input_.AdvanceRead(inputChunk_);

  // keep limits how many outputs are written (Flush uses this); 0 writes the whole chunk.
  const int32_t count = keep > 0 ? std::min(keep, outputChunk_) : outputChunk_;
  int16_t* ring = output_.samples.get();
  index = output_.writeIndex;
  for (int32_t k = 0; k < count; ++k) {
    ring[index] = ClipToSample(bank_.Apply(chunk, k));
    if (++index == output_.length) index = 0;
  }
  output_.AdvanceWrite(count);

  // The end of this chunk is the history of the next.
  std::memmove(work_.get(), work_.get() + inputChunk_, sizeof(float) * bank_.HistoryLength());
}

bool CReSample::Convert(int32_t keep) {
  if (!IsConverting() || ended_) return false;
  UpdateReady();
  // The loop stops once the output ring lacks room for a whole chunk, so samples are never
  // overwritten before they are read.
  while (ready_ && output_.Waiting() + outputChunk_ <= output_.length) {
    ConvertChunk(keep);
    UpdateReady();
  }
  return true;
}

bool CReSample::ReadOutput(int16_t* samples, int32_t* count) {
  if (samples == nullptr || count == nullptr || *count <= 0) return false;
  // The minimum is taken in 64 bits; the result is at most *count, so it fits int32.
  const int32_t delivered = static_cast<int32_t>(std::min<int64_t>(*count, output_.Waiting()));
  if (delivered > 0) {
    CopyFromRing(output_.samples.get(), output_.length, output_.readIndex, samples, delivered);
    output_.AdvanceRead(delivered);
  }
  *count = delivered;
  return true;
}

bool CReSample::Write(int16_t* samples, int32_t* count) {
  if (samples == nullptr || count == nullptr || *count <= 0) return false;
  if (!IsConverting() || !Convert(0)) return false;
  return ReadOutput(samples, count);
}

bool CReSample::Flush(int16_t* samples, int32_t* count) {
  if (samples == nullptr || count == nullptr || *count <= 0) return false;
  if (!IsConverting() || !Convert(0)) return false;
  const int64_t pending = input_.Waiting();
  // More than one chunk still pending means Convert stopped because the output ring was full, so
  // flushing now would lose input.
  if (pending < 0 || pending > inputChunk_) return false;
  if (pending == 0) {
    ended_ = true;
    *count = 0;
    return true;
  }
  // Pad the partial chunk with zeros; only the outputs that belong to real input are kept.
  const int32_t padding = inputChunk_ - static_cast<int32_t>(pending);
  int32_t index = input_.writeIndex;
  for (int32_t i = 0; i < padding; ++i) {
    input_.samples[index] = 0;
    if (++index == input_.length) index = 0;
  }
  input_.AdvanceWrite(padding);
  UpdateReady();
  // This rounds pending x out / in to the nearest integer. For 200 pending with 480/441: (192000 +
  // 441) / 882 = 218, where the exact value is 217.7.
  const int32_t keep = static_cast<int32_t>((2 * pending * outputChunk_ + inputChunk_) / (2 * inputChunk_));
  if (!Convert(keep)) return false;
  return ReadOutput(samples, count);
}

bool CReSample::CopyToOutput(const int16_t* samples, int32_t count) {
  // This needs only the output ring, which Init also makes for equal rates.
  if (output_.samples == nullptr || samples == nullptr || count < 0) return false;
  if (output_.Waiting() + count > output_.length) return false;
  CopyIntoRing(output_.samples.get(), output_.length, output_.writeIndex, samples, count);
  output_.AdvanceWrite(count);
  return true;
}

int64_t CReSample::AvailableOutput() const { return output_.Waiting(); }

int64_t CReSample::PendingInput() const { return input_.Waiting(); }

}  // namespace TKZ5
