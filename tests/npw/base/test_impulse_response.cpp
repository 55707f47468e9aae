// The impulse-response convolution of the analysis-side processor: loading a response collection from
// the processor's data folder, and the convolved and direct parts of an envelope spectrum.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "impulse_response_writer.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "platform/path.h"
#include "support/byte_builder.h"

namespace NPW {
namespace {

using tkz::test::TempFile;

constexpr int kBins = 256;  // the processor's frame size below: responses of 257 bins

CSMSFrame* FlatFrame(double time, float level, int count) {
  auto* frame = new CSMSFrame();
  EXPECT_EQ(frame->AllocateEnvelope(count, FrameBits::EnvelopeArrays, 1), 0);
  frame->mask |= FrameBits::EnvelopeArrays;
  frame->envelopeCount = count;
  frame->time = time;
  for (int i = 0; i < count; ++i) {
    frame->envelopeMagnitudes[i] = level;
    frame->envelopePhases[i] = 0.0f;
  }
  return frame;
}

// A frame whose envelope is stored compactly: a curve of kBins + 1 points falling from -20 to -40 dB
// with one missing value (10000), and an envelope offset; no envelope arrays.
CSMSFrame* CurveFrame(double time, float offset) {
  auto* frame = new CSMSFrame();
  EXPECT_EQ(frame->AllocateEnvelopeCurve(FrameBits::EnvelopeCurve, 1), 0);
  CEnvelope& curve = *frame->envelopeCurve;
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, kBins + 1, 1, 0);
  for (int i = 0; i <= kBins; ++i) curve.PointAt(i).value = i == 100 ? 10000.0f : -20.0f - 20.0f * i / kBins;
  frame->mask |= FrameBits::EnvelopeCurve | FrameBits::EnvelopeMagnitudeOffset;
  frame->envelopeMagnitudeOffset = offset;
  frame->time = time;
  return frame;
}

// A response collection of `frames` frames (the first of which is not listed) saved to the file.
void SaveResponse(const TempFile& file, int frames, float level, bool curves = false) {
  CSMSCollection collection;
  impulse_response_writer::FillResponseCollection(collection, frames, [&](int i, double time) {
    return curves ? CurveFrame(time, level) : FlatFrame(time, i == 0 ? -80.0f : level, kBins + 1);
  });
  ASSERT_EQ(collection.Save(file.path().c_str(), 0, nullptr, FullComponentMask), 0);
}

struct Processor {
  VoiceEffectParameters parameters;
  std::unique_ptr<SpectralFrameProcessor> processor;
  Processor(const std::string& folder, const std::string& name) {
    parameters.SetValue(VoiceEffectParameters::kImpulseResponse, 1.0f, 0.0);
    parameters.SetValue(VoiceEffectParameters::kFrameSize, static_cast<float>(kBins), 0.0);
    parameters.SetString(VoiceEffectParameters::kImpulseResponseFile, name.c_str());
    processor = std::make_unique<SpectralFrameProcessor>(&parameters, 0, 1, folder.c_str());
  }
};

TEST(ImpulseResponse, FlatZeroPhaseResponseAddsTheEnvelopeOverPi) {
  TempFile file(".sms");
  SaveResponse(file, 2, -6.0f);
  Processor p(tkz::platform::DirectoryOf(file.path()), tkz::platform::FileNameOf(file.path()));
  SpectralFrameProcessor& processor = *p.processor;
  ASSERT_EQ(processor.ImpulseResponseFlag(), 1);
  ASSERT_EQ(processor.ImpulseResponseFrameCount(), 1);
  EXPECT_EQ(processor.ImpulseResponseLastBin(), kBins);
  EXPECT_FLOAT_EQ(processor.ImpulseResponseReal(0)[100], 1.0f);  // normalised by the largest amplitude

  CSMSFrame envelope;
  envelope.AllocateEnvelope(kBins + 1, FrameBits::EnvelopeArrays, 1);
  envelope.mask |= FrameBits::EnvelopeArrays;
  envelope.envelopeCount = kBins + 1;
  for (int i = 0; i <= kBins; ++i) {
    envelope.envelopeMagnitudes[i] = -20.0f - 0.05f * i;
    envelope.envelopePhases[i] = 0.0f;
  }
  for (const float wet : {1.0f, 0.5f}) {
    processor.SetGains(wet, 0.0f);
    std::vector<float> spectrum(2 * kBins + 2, 0.0f);
    EXPECT_EQ(processor.SynthesizeFromEnvelope(envelope, spectrum.data(), 44100, 22050, kBins, 0, 0.0f), 1);
    for (int k = 0; k < kBins; ++k) {
      const double u = std::exp(envelope.envelopeMagnitudes[k] * 0.1151292546497) * 32768.0;
      ASSERT_NEAR(spectrum[2 * k], u * wet / std::numbers::pi, 1e-4 * u) << k;
      if (k > 0) {
        ASSERT_NEAR(spectrum[2 * k + 1], 0.0, 1e-4 * u) << k;
      }
    }
    const double nyquist = std::exp(envelope.envelopeMagnitudes[kBins] * 0.1151292546497) * 32768.0;
    EXPECT_NEAR(spectrum[1], nyquist * wet / std::numbers::pi, 1e-4 * nyquist);
  }

  // The direct part with the dry gain.
  processor.SetGains(0.0f, 1.0f);
  std::vector<float> spectrum(2 * kBins + 2, 0.0f);
  processor.SynthesizeFromEnvelope(envelope, spectrum.data(), 44100, 22050, kBins, 0, 0.0f);
  const double u = std::exp(envelope.envelopeMagnitudes[40] * 0.1151292546497) * 32768.0;
  EXPECT_NEAR(spectrum[80], u, 1e-4 * u);

  // Peaks on the convolved path: spread by the table lobe, multiplied by the response (minus sign).
  processor.SetGains(1.0f, 1.0f);
  CSMSFrame peaks, previous;
  peaks.AllocatePeaks(1, FrameBits::Peaks);
  peaks.mask |= FrameBits::Peaks;
  peaks.peakCount = 1;
  peaks.peakFrequencies[0] = 1000.0f;
  peaks.peakMagnitudes[0] = 0.0f;
  peaks.peakPhases[0] = 0.0f;
  std::fill(spectrum.begin(), spectrum.end(), 0.0f);
  processor.SynthesizeFrame(peaks, spectrum.data(), 44100, previous, kBins, 128, 50.0f, 1.0f);
  EXPECT_NEAR(spectrum[2 * 12] / 32768.0f, -0.9437f, 1e-3f);
  EXPECT_EQ(previous.peakCount, 1);
}

TEST(ImpulseResponse, CompactEnvelopesAreConvertedAndMissingValuesAreSilent) {
  TempFile file(".sms");
  SaveResponse(file, 2, -6.0f, true);
  Processor p(tkz::platform::DirectoryOf(file.path()), tkz::platform::FileNameOf(file.path()));
  SpectralFrameProcessor& processor = *p.processor;
  ASSERT_EQ(processor.ImpulseResponseFlag(), 1);
  ASSERT_EQ(processor.ImpulseResponseLastBin(), kBins);
  // The curve sampled at kBins + 1 points and raised by -6 dB, normalised by the loudest (bin 0):
  // -20 dB below it at the last bin; the missing value adds nothing.
  const float* real = processor.ImpulseResponseReal(0);
  EXPECT_FLOAT_EQ(real[0], 1.0f);
  EXPECT_NEAR(real[kBins], 0.1f, 1e-5f);
  EXPECT_NEAR(real[200], std::pow(10.0f, -20.0f * 200.0f / kBins / 20.0f), 1e-5f);
  EXPECT_EQ(real[100], 0.0f);
  EXPECT_EQ(processor.ImpulseResponseImaginary(0)[200], 0.0f);  // no phases: phase 0
}

TEST(ImpulseResponse, UnusableFilesAndNamesClearTheFlag) {
  TempFile file(".sms");
  SaveResponse(file, 3, -6.0f);
  const std::string folder = tkz::platform::DirectoryOf(file.path());
  const std::string name = tkz::platform::FileNameOf(file.path());
  {
    Processor good(folder, name);
    EXPECT_EQ(good.processor->ImpulseResponseFlag(), 1);
    EXPECT_EQ(good.processor->ImpulseResponseFrameCount(), 2);
  }
  const struct {
    std::string folder;
    std::string name;
  } refused[] = {{folder, "../" + folder.substr(folder.rfind('/') + 1) + "/" + name},
                 {folder + "/sub", "../" + name},
                 {folder, file.path()},
                 {"", name},
                 {folder, "missing.sms"}};
  for (size_t i = 0; i < std::size(refused); ++i) {
    Processor p(refused[i].folder, refused[i].name);
    EXPECT_EQ(p.processor->ImpulseResponseFlag(), 0) << refused[i].folder << " " << refused[i].name;
  }

  // Truncated and empty files, and a collection with only its unlisted first frame.
  const std::vector<uint8_t> bytes = file.Read();
  for (size_t length : {size_t{0}, size_t{12}, bytes.size() / 2, bytes.size() - 1}) {
    TempFile damaged(".sms");
    damaged.Write(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length)));
    Processor p(folder, tkz::platform::FileNameOf(damaged.path()));
    EXPECT_EQ(p.processor->ImpulseResponseFlag(), 0) << length;
  }
  TempFile single(".sms");
  SaveResponse(single, 1, -6.0f);
  Processor p(folder, tkz::platform::FileNameOf(single.path()));
  EXPECT_EQ(p.processor->ImpulseResponseFlag(), 0);
}

}  // namespace
}  // namespace NPW
