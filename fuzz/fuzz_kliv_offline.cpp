// Drives the KLIV renderer's offline render (RenderSoundBuffer) with a caller's data made of fuzz bytes:
// the input sound (rate, channels and raw float samples: NaN, infinities and huge values included), the
// time stretch, an optional time map and an optional spectral-shape table whose counts, times,
// frequencies and values come from the input. The table's counts never exceed its arrays (that is
// outside any contract); the renderer is new for every input. Finite stretches and map positions are
// kept to outputs of a few seconds (longer ones are valid but only slow the run); values that are not
// finite pass as they are.
//
// Input: the fields in the order the reader below takes them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kliv/renderer/kliv_renderer.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/sound_io.h"
#include "npw/sms/sms_collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  constexpr float kRate = 44100.0f;
  SynthesisParameterSet parameters;
  parameters.SetDefaults();
  NPW::CSMSCollection* collection = nullptr;
  auto renderer = std::make_unique<KLIVRenderer>(kRate, &parameters, &collection, in.ConsumeBool() ? 1 : 0);
  VoiceEffectParameters effects;

  // The input: at most 0.3 s (the render runs to its end), its samples raw floats or a repeated tone.
  NPW::CSoundIO input;
  input.storageMode = 2;
  input.sampleRate = in.ConsumeBool() ? static_cast<int32_t>(kRate) : in.ConsumeIntegral<int32_t>();
  input.channels = static_cast<int16_t>(in.ConsumeIntegralInRange<int>(0, 3));
  const int frames = in.ConsumeIntegralInRange<int>(0, 13230);
  std::vector<float> samples(static_cast<size_t>(frames) * static_cast<size_t>(std::max<int>(input.channels, 1)));
  const float period = in.ConsumeFloatingPointInRange<float>(20.0f, 400.0f);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = in.remaining_bytes() >= sizeof(float) && in.ConsumeBool()
                     ? in.ConsumeFloatingPoint<float>()
                     : 8000.0f * static_cast<float>(std::sin(6.283185307 * static_cast<double>(i) / period));
  }
  if (!samples.empty()) input.WriteSamples(samples.data(), static_cast<int>(samples.size()), 0);

  // The time stretch over the whole input, or a few points of it.
  if (in.ConsumeBool()) {
    float stretch = in.ConsumeFloatingPoint<float>();
    if (std::isfinite(stretch)) stretch = std::clamp(stretch, -8.0f, 8.0f);
    effects.SetValue(VoiceEffectParameters::kTimeStretch, stretch, VoiceEffectParameters::kWholeCurvePosition);
  }
  // A time map of up to six points (output seconds / 1000 to input seconds).
  NPW::CEnvelope map;
  if (in.ConsumeBool()) {
    const int points = in.ConsumeIntegralInRange<int>(2, 6);
    map.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, points, 0, 0);
    for (int i = 0; i < points; ++i) {
      double position = in.ConsumeFloatingPoint<double>();
      if (std::isfinite(position)) position = std::clamp(position, -0.002, 0.002);
      map.PointAt(i) = tkz::EnvelopePoint{position, in.ConsumeFloatingPoint<float>()};
    }
    renderer->timeMap = &map;
  }
  // A spectral-shape table of up to 4 rows and 8 frequencies.
  KLIVRenderer::SpectralShape shape;
  std::vector<double> times;
  std::vector<float> frequencies, values;
  const bool withShape = in.ConsumeBool();
  if (withShape) {
    const int rows = in.ConsumeIntegralInRange<int>(0, 4);
    const int columns = in.ConsumeIntegralInRange<int>(0, 8);
    for (int r = 0; r < rows; ++r) times.push_back(in.ConsumeFloatingPoint<double>());
    for (int k = 0; k < columns; ++k) frequencies.push_back(in.ConsumeFloatingPoint<float>());
    for (int i = 0; i < rows * columns; ++i) values.push_back(in.ConsumeFloatingPoint<float>());
    shape = KLIVRenderer::SpectralShape{rows, times.data(), columns, frequencies.data(), values.data()};
  }

  NPW::CSoundIO output, second;
  renderer->RenderSoundBuffer(&input, &output, in.ConsumeBool() ? &second : nullptr, &effects,
                              withShape ? &shape : nullptr);
  // The output holds finite samples only.
  std::vector<float> out(static_cast<size_t>(std::max(output.sampleCount, 0)));
  if (!out.empty()) output.GetFloatSamples(out.data(), output.sampleCount, 0);
  for (float v : out) {
    if (!std::isfinite(v)) __builtin_trap();
  }
  renderer->timeMap = nullptr;
  renderer.reset();
  delete collection;
  return 0;
}
