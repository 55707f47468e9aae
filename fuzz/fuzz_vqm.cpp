// Feeds arbitrary bytes to the voice-quality sample readers. The first byte chooses how:
//   bit 0 clear: the rest is a "VQM.vdb" file; its root is read and the sample sets are built from it,
//                then the effects are made for them as the engine makes them (the reserved growl first)
//                and a few frames are morphed, mixed, shaped and weighed with amounts and fundamentals
//                taken from the input's last bytes
//   bit 0 set:   the rest is a singer's data stream; it starts with a small header that a growl unit
//                takes its parts from (per part: int64 sample position, int32 sample count, int32 frame
//                count n, n int64 frame positions). Bits 1 and 2 hold the number of parts less one, so
//                the header ends where the seed writer ended it and positions count from there.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/chunks/chunk.h"
#include "base/curves/envelope.h"
#include "fuzz/memory_file.h"
#include "sms/frame.h"
#include "synth/vqm/vqm_effects.h"
#include "voicedb/unit_families.h"
#include "voicedb/vqm_samples.h"

namespace {

constexpr int kMaxParts = 4;
constexpr int32_t kMaxFramesPerPart = 64;

template <class T>
bool Take(const uint8_t*& data, size_t& size, T* value) {
  if (size < sizeof(T)) return false;
  std::memcpy(value, data, sizeof(T));
  data += sizeof(T);
  size -= sizeof(T);
  return true;
}

// A small analysis size keeps each run quick; the engine's is 2048.
constexpr int32_t kAnalysisSize = 256;
constexpr double kFramePeriod = 256.0 / 44100.0;
constexpr float kNyquist = 22050.0f;
constexpr int kFrames = 6;
constexpr int kHarmonics = 24;

// Amounts and fundamentals drawn from the input's last bytes, cycling.
struct Draws {
  const uint8_t* data;
  size_t size;
  size_t next = 0;
  uint8_t Byte() { return size == 0 ? 0 : data[size - 1 - (next++ % size)]; }
  // -0.25 .. 1.25: below, inside and above the amounts' range.
  float Amount() { return static_cast<float>(Byte()) / 170.0f - 0.25f; }
  // 0, tiny, voices from 55 Hz to 2 kHz, and beyond the spectrum.
  float Fundamental() {
    const uint8_t b = Byte();
    if (b == 0) return 0.0f;
    if (b == 1) return 1e-20f;
    if (b == 255) return 1e30f;
    return 55.0f * std::exp2(static_cast<float>(b) / 48.0f);
  }
};

// The effects as the engine makes them for the sets, then frames through every pass.
void PlayEffects(const std::vector<TKZ5::VQMSampleSet>& sets, Draws draws) {
  using namespace TKZ5;
  std::vector<std::unique_ptr<CVQModification>> effects;
  effects.emplace_back(CreateVQMEffect(VQMSampleSet::kGrowl, kAnalysisSize, kFramePeriod, kNyquist, 10, 1));
  for (const VQMSampleSet& set : sets) {
    CVQModification* effect = CreateVQMEffect(set.kind, kAnalysisSize, kFramePeriod, kNyquist, 10, 1);
    if (effect == nullptr) return;  // a kind no effect plays: no effects at all
    effects.emplace_back(effect);
  }
  for (size_t j = 1; j < effects.size(); ++j) {
    effects[j]->Attach(&sets[j - 1]);
    effects[j]->Activate();
  }
  // The reserved growl plays the first growl set when there is one, as a singer's own set would.
  for (const VQMSampleSet& set : sets) {
    if (set.kind != VQMSampleSet::kGrowl) continue;
    effects[0]->Attach(&set);
    effects[0]->Activate();
    break;
  }
  CSMSFrame frame;
  frame.AllocateEnvelope(kAnalysisSize + 1, FrameBits::kEnvelopeArrays, 1);
  frame.AllocatePeaks(kHarmonics, FrameBits::kPeaks, 1);
  std::vector<float> real(kAnalysisSize + 1), imaginary(kAnalysisSize + 1), weights(kAnalysisSize + 1);
  // A phase for every harmonic an effect may place, as the engine gives them.
  std::vector<float> phases(500, 0.0f);
  CEnvelope envelope;
  for (int n = 0; n < kFrames; ++n) {
    const float f0 = draws.Fundamental();
    for (int k = 0; k < kHarmonics; ++k) {
      frame.peakFrequencies[k] = f0 * static_cast<float>(k + 1);
      frame.peakMagnitudes[k] = -10.0f - 2.0f * static_cast<float>(k) - static_cast<float>(draws.Byte() % 8);
      frame.peakPhases[k] = static_cast<float>(draws.Byte()) * 0.05f;
      phases[static_cast<size_t>(k)] = frame.peakPhases[k];
    }
    std::fill(real.begin(), real.end(), 0.0f);
    std::fill(imaginary.begin(), imaginary.end(), 0.0f);
    std::fill(weights.begin(), weights.end(), 1.0f);
    envelope.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
    for (int k = 0; k < kHarmonics; ++k) {
      if (frame.peakFrequencies[k] > 0.0f) envelope.SetValue(frame.peakFrequencies[k] / kNyquist, frame.peakMagnitudes[k]);
    }
    float gain = 1.0f;
    for (auto& effect : effects) {
      if (!effect->IsActive()) continue;
      const float amount = draws.Amount();
      effect->ProcessFrame(frame, f0, 0.001f * static_cast<float>(n), n + 1, phases.data(), amount);
      effect->MixSpectrum(real.data(), imaginary.data(), amount, f0, frame, weights.data());
      effect->ShapeEnvelope(&envelope, frame.peakFrequencies.data(), frame.peakMagnitudes.data(), kHarmonics, f0,
                            2.0f * kNyquist, amount);
      effect->ShapeEnvelope(nullptr, frame.peakFrequencies.data(), frame.peakMagnitudes.data(), kHarmonics, f0,
                            2.0f * kNyquist, amount);
      effect->GainForAmount(amount, gain);
    }
  }
}

void ReadVdb(const uint8_t* data, size_t size) {
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) return;
  std::vector<TKZ5::VQMSampleSet> sets;
  {
    TKZ5::ChunkStream stream(file.get(), 0);
    std::unique_ptr<TKZ5::CChunk> root(stream.CreateNextChunk());
    if (root == nullptr) return;
    root->Read(stream);
    // Frames a region left in the file are read through it: build while the file is open.
    TKZ5::ParseVQMSampleSets(sets, dynamic_cast<TKZ5::CChunkArray*>(root.get()));
  }
  PlayEffects(sets, Draws{data, size});
}

void ReadDataStream(int parts, const uint8_t* data, size_t size) {
  TKZ5::CDBVVQMPhU unit;
  for (int p = 0; p < parts; ++p) {
    int64_t samplePosition = 0;
    int32_t sampleCount = 0;
    int32_t frames = 0;
    if (!Take(data, size, &samplePosition) || !Take(data, size, &sampleCount) || !Take(data, size, &frames)) break;
    if (frames < 0) frames = 0;
    if (frames > kMaxFramesPerPart) frames = kMaxFramesPerPart;
    std::vector<int64_t> offsets(static_cast<size_t>(frames));
    for (int64_t& offset : offsets) Take(data, size, &offset);
    auto* part = new TKZ5::CDBVVQMPhUPart();
    part->samplePosition = samplePosition;
    part->sampleCount = sampleCount;
    part->SetFrameOffsets(offsets.data(), frames);
    if (unit.AddChild(part) < 0) delete part;
  }
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) return;
  TKZ5::ChunkStream stream(file.get(), 0);
  std::vector<TKZ5::VQMSampleSet> sets;
  TKZ5::LoadVoiceVQMSampleSets(sets, &unit, stream);
  PlayEffects(sets, Draws{data, size});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  if ((mode & 1) == 0) {
    ReadVdb(data + 1, size - 1);
  } else {
    ReadDataStream(1 + ((mode >> 1) & (kMaxParts - 1)), data + 1, size - 1);
  }
  return 0;
}
