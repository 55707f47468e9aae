#include "synth/render/noise_bank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/aligned.h"
#include "platform/process_owned.h"
#include "platform/random.h"
#include "sms/frame.h"

namespace TKZ5 {

namespace {

constexpr int32_t kHeaderFloats = 2;
constexpr float kNyquist = 22050.0f;
// The curve a frame's noise follows ends this low at the Nyquist frequency; levels at or below it are
// silent.
constexpr float kSilentLevel = -200.0f;

// The first bins of the first spectrum, as every stock begins.
constexpr NoiseBin kFirstBins[] = {{0.09095f, 0.0f}, {0.066857f, -0.079348f}, {-0.011758f, -0.176398f},
                                   {-0.11403f, -0.289603f}};

// Draws the stock by its rule, handing bin k of spectrum j to put(j, k, re, im) in that order, the
// fixed first bins of spectrum 0 last (over the drawn ones). Both forms of the stock (the float table
// and the loaded spectra) are written straight from it.
template <typename Put>
void DrawStock(Put&& put) {
  tkz::platform::RandomSequence random(kNoiseStockSeed);
  const double top = kNoiseBins - 1;
  // The envelope is the same for every spectrum: computed once per bin.
  std::vector<double> envelopes(static_cast<size_t>(kNoiseBins));
  for (int32_t k = 0; k < kNoiseBins; ++k) envelopes[static_cast<size_t>(k)] = 0.3 + 0.3 * std::sin(std::numbers::pi * k / top);
  // A phase is one of kRandomMax + 1 draws, so its cosine and sine are taken once per draw (the stock
  // has some 358,000 phases) and looked up after.
  auto phaseOf = [](int draw) { return 2.0 * std::numbers::pi * draw / (tkz::platform::kRandomMax + 1.0); };
  constexpr size_t kDraws = tkz::platform::kRandomMax + 1;
  // Mapped blocks, present at once; given back to the system directly, so that freeing them does not
  // raise the heap's threshold for mapping large blocks (which would make every engine's later large
  // buffers come from the heap, cleared page by page).
  const auto cosines = tkz::platform::AdoptZeroedBlock<double>(tkz::platform::AlignedPresentZeroes(kDraws, sizeof(double)));
  const auto sines = tkz::platform::AdoptZeroedBlock<double>(tkz::platform::AlignedPresentZeroes(kDraws, sizeof(double)));
  for (size_t draw = 0; draw < kDraws; ++draw) {
    const double phase = phaseOf(static_cast<int>(draw));
    cosines[draw] = std::cos(phase);
    sines[draw] = std::sin(phase);
  }
  for (int32_t j = 0; j < kNoiseSpectra; ++j) {
    for (int32_t k = 0; k < kNoiseBins; ++k) {
      const double envelope = envelopes[static_cast<size_t>(k)];
      const double magnitude = envelope * (0.5 + random.Next() / static_cast<double>(tkz::platform::kRandomMax));
      const int draw = random.Next();
      if (k == 0 || k == kNoiseBins - 1) {
        // The end bins of a real signal's spectrum are real.
        put(j, k, static_cast<float>(phaseOf(draw) < std::numbers::pi ? magnitude : -magnitude), 0.0f);
      } else {
        const auto at = static_cast<size_t>(draw);
        put(j, k, static_cast<float>(magnitude * cosines[at]), static_cast<float>(magnitude * sines[at]));
      }
    }
  }
  int32_t k = 0;
  for (const NoiseBin& bin : kFirstBins) put(0, k++, bin.re, bin.im);
}

std::vector<float> BuildStock() {
  std::vector<float> table(static_cast<size_t>(kHeaderFloats + kNoiseSpectra * kNoiseBins * 2));
  table[0] = static_cast<float>(kNoiseSpectra);
  table[1] = static_cast<float>(kNoiseBins);
  float* const values = table.data() + kHeaderFloats;
  DrawStock([values](int32_t j, int32_t k, float re, float im) {
    float* out = values + (static_cast<size_t>(j) * kNoiseBins + static_cast<size_t>(k)) * 2;
    out[0] = re;
    out[1] = im;
  });
  return table;
}

// The fixed tilt of breath noise (dB): quiet below 1 kHz, full from 2 kHz to 10 kHz, falling above.
float NoiseTilt(float f) {
  if (f < 1000.0f) return -30.0f;
  if (f < 2000.0f) return -30.0f + 30.0f * (f - 1000.0f) / 1000.0f;
  if (f <= 10000.0f) return 0.0f;
  return -(f - 10000.0f) * 6.0f / 12050.0f;
}

}  // namespace

std::span<const float> NoiseSpectrumTable() {
  // Built once; the language makes the first use thread-safe.
  static const tkz::platform::ProcessOwned<const std::vector<float>> stock(
      [] { return new std::vector<float>(BuildStock()); });
  return *stock;
}

// ---- NoiseSpectrum ---------------------------------------------------------------------------------

void NoiseSpectrum::FreeStorage() {
  std::vector<float>().swap(magnitudes);
  std::vector<float>().swap(phases);
  std::vector<NoiseBin>().swap(bins);
  storageAllocated = 0;
}

void NoiseSpectrum::Resize(int32_t n) {
  if (storageAllocated != 0 && keepStorage == 0) FreeStorage();
  binCount = std::max(n, 0);
  if (binCount == 0) return;
  storageAllocated = 1;
  if (polar != 0) {
    magnitudes.resize(static_cast<size_t>(binCount));
    phases.resize(static_cast<size_t>(binCount));
  }
  if (complex != 0) bins.resize(static_cast<size_t>(binCount));
}

void NoiseSpectrum::SetFlags(const uint8_t flags[2], int32_t n) {
  complex = flags[0];
  polar = flags[1];
  Resize(n);
}

void NoiseSpectrum::AssignFormat(const NoiseSpectrumFormat& format) {
  value = format.value;
  nyquist = format.nyquist;
  complex = format.complex;
  polar = format.polar;
  Resize(format.binCount);
}

void NoiseSpectrum::ComplexToPolar() {
  const size_t n = std::min({bins.size(), magnitudes.size(), phases.size(), static_cast<size_t>(binCount)});
  for (size_t i = 0; i < n; ++i) {
    magnitudes[i] = std::sqrt(bins[i].re * bins[i].re + bins[i].im * bins[i].im);
    phases[i] = std::atan2(bins[i].im, bins[i].re);
  }
}

void NoiseSpectrum::PolarToComplex() {
  const size_t n = std::min({bins.size(), magnitudes.size(), phases.size(), static_cast<size_t>(binCount)});
  for (size_t i = 0; i < n; ++i) {
    bins[i].re = magnitudes[i] * std::cos(phases[i]);
    bins[i].im = magnitudes[i] * std::sin(phases[i]);
  }
}

void NoiseSpectrum::Convert(const uint8_t flags[2]) {
  if (flags[1] != 0) {
    if (!bins.empty()) PolarToComplex();
  } else if (flags[0] != 0) {
    if (!magnitudes.empty() && !phases.empty()) ComplexToPolar();
  }
}

void NoiseSpectrum::ChangeRepresentation(const uint8_t flags[2]) {
  const uint8_t kept = keepStorage;
  keepStorage = 0;
  FreeStorage();
  SetFlags(flags, binCount);
  keepStorage = kept;
}

float NoiseSpectrum::MagnitudeAt(int32_t i) const {
  if (i < 0 || i >= binCount) return 0.0f;
  if (polar != 0 && static_cast<size_t>(i) < magnitudes.size()) return magnitudes[static_cast<size_t>(i)];
  if (complex != 0 && static_cast<size_t>(i) < bins.size()) {
    const NoiseBin& b = bins[static_cast<size_t>(i)];
    return std::sqrt(b.re * b.re + b.im * b.im);
  }
  return 0.0f;
}

int32_t NoiseSpectrum::BinOfFrequency(float hz) const {
  if (!(nyquist > 0.0f)) return 0;
  return static_cast<int32_t>(std::lround(static_cast<double>(binCount - 1) / nyquist * hz));
}

uint8_t NoiseSpectrum::GetFlags(uint8_t out[2]) const {
  out[1] = !magnitudes.empty() && !phases.empty() ? 1 : 0;
  out[0] = !bins.empty() ? 1 : 0;
  return out[0];
}

// ---- NoiseSpectrumSet ------------------------------------------------------------------------------

const NoiseSpectrum* NoiseSpectrumSet::Next() {
  if (count <= 0 || spectra.empty()) return nullptr;
  const NoiseSpectrum* taken = &spectra[static_cast<size_t>(position)];
  position += step;
  if (position >= count) {
    position = count - 1;
    step = -1;
  } else if (position < 0) {
    position = 0;
    step = 1;
  }
  return taken;
}

void NoiseSpectrumSet::Destroy() {
  spectra = {};
  count = 0;
  step = 1;
  position = 0;
}

// ---- NoiseBank -------------------------------------------------------------------------------------

NoiseBank::NoiseBank(TrackTimeline* /*timeline*/, float sampleRate)
    : nyquist_(sampleRate / 2.0f),
      set_(std::make_unique<NoiseSpectrumSet>()),
      // Room for the level curve of any frame the engine renders (at most one point per output bin).
      curve_(kNoiseBins + 2) {
  Load(*set_);
}

namespace {

std::vector<NoiseSpectrum> LoadStock() {
  // Drawn straight into the spectra: the float table is not needed for them.
  std::vector<NoiseSpectrum> spectra(kNoiseSpectra);
  constexpr uint8_t kComplex[2] = {1, 0};
  for (NoiseSpectrum& spectrum : spectra) {
    // 2.9 MB in all: the pages are made present in one step each, not a fault apiece as they are cleared.
    tkz::platform::ReservePresent(spectrum.bins, kNoiseBins);
    spectrum.keepStorage = 1;
    spectrum.SetFlags(kComplex, kNoiseBins);
    spectrum.nyquist = kNyquist;
  }
  DrawStock([&spectra](int32_t j, int32_t k, float re, float im) {
    spectra[static_cast<size_t>(j)].bins[static_cast<size_t>(k)] = NoiseBin{re, im};
  });
  return spectra;
}

}  // namespace

std::span<const NoiseSpectrum> LoadedNoiseSpectra() {
  // Loaded once (2.9 MB); the language makes the first use thread-safe. Every engine reads the same
  // spectra, so none keeps a copy of its own.
  static const tkz::platform::ProcessOwned<const std::vector<NoiseSpectrum>> spectra(
      [] { return new std::vector<NoiseSpectrum>(LoadStock()); });
  return *spectra;
}

void NoiseBank::Load(NoiseSpectrumSet& set) {
  if (!set.spectra.empty()) return;
  set.spectra = LoadedNoiseSpectra();
  set.count = static_cast<int32_t>(set.spectra.size());
}

void NoiseBank::EnsureLoaded() {
  if (set_ == nullptr) set_ = std::make_unique<NoiseSpectrumSet>();
  Load(*set_);
}

void NoiseBank::Release() {
  if (set_ == nullptr) return;
  set_->Destroy();
  set_.reset();
}

void NoiseBank::FillFrameNoise(CSMSFrame* frame, float amount) {
  if (frame == nullptr) return;
  const int32_t n = frame->envelopeCount;
  if (n < 2 || frame->envelopeMagnitudes.capacity() < n || frame->envelopePhases.capacity() < n) return;
  float* re = frame->envelopeMagnitudes.data();
  float* im = frame->envelopePhases.data();
  const float x = std::min(amount, 1.0f);
  const NoiseSpectrum* spectrum = set_ != nullptr && x > 0.0f ? set_->Next() : nullptr;
  if (spectrum == nullptr || spectrum->bins.empty()) {
    std::fill(re, re + n, 0.0f);
    std::fill(im, im + n, 0.0f);
    return;
  }

  // The level curve over frequency / Nyquist: the frame's harmonics, 3 dB below the first at 0 Hz,
  // -200 dB at the Nyquist frequency. A later point at a position already held replaces it.
  curve_.Clear();
  const bool peaks = frame->peakCount > 0 && frame->peakFrequencies && frame->peakMagnitudes;
  curve_.Set(0.0f, (peaks ? frame->peakMagnitudes[0] : kSilentLevel) - 3.0f);
  curve_.Set(1.0f, kSilentLevel);
  if (peaks) {
    for (int32_t i = 0; i < frame->peakCount; ++i) {
      const float f = frame->peakFrequencies[i];
      if (f > 0.0f && f < nyquist_) curve_.Set(f / nyquist_, frame->peakMagnitudes[i]);
    }
  }

  const int32_t stride = spectrum->binCount / n;
  const float frequencyStep = nyquist_ / static_cast<float>(n - 1);
  const float positionStep = 1.0f / static_cast<float>(n - 1);
  float f = 0.0f;
  float u = 0.0f;
  LevelCurve::Walk walk;
  for (int32_t i = 0; i < n; ++i, f += frequencyStep, u += positionStep) {
    float level = curve_.At(u, walk);
    level += NoiseTilt(f) + 80.0f;
    const size_t source = static_cast<size_t>(i) * static_cast<size_t>(stride);
    if (level <= kSilentLevel || source >= spectrum->bins.size()) {
      re[i] = 0.0f;
      im[i] = 0.0f;
      continue;
    }
    const float gain = std::exp(level * std::numbers::ln10_v<float> * 0.05f) * x;
    re[i] = gain * spectrum->bins[source].re;
    im[i] = gain * spectrum->bins[source].im;
  }
}

}  // namespace TKZ5
