// Quality of the output converter beside soxr: for every filter setting of ours (and the
// double-precision transcription of the same filters) and soxr's HQ and VHQ recipes, at 48,000 and
// 96,000 Hz:
// - passband ripple: the spread in dB of the gain for tones from 20 Hz to 20 kHz;
// - image rejection: how far below each tone its images (k x 44,100 +/- f, folded into the output
//   band) lie, the worst case: "stop" counts the images that land between 22.05 kHz and the output
//   band's edge (tones up to 21.5 kHz), "all" every image of the tones from 20 Hz to 20 kHz;
// - sweep SNR: a 20 Hz .. 20 kHz logarithmic sweep against the ideally resampled sweep (delay and
//   gain fitted), in dB.
// Run: build/release/bench/resampler_quality. Prints one table; asserts nothing (the tests do).

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "api/resample.h"
#include "tests/api/resample_oracle.h"

namespace {

constexpr double kInputRate = 44100.0;
constexpr int32_t kBlock = TKZ5::CReSample::kBlockLength;

using Converter = std::function<std::vector<int16_t>(const std::vector<int16_t>&)>;

std::vector<int16_t> RunOurs(int32_t revision, int32_t quality, int32_t rate, const std::vector<int16_t>& input) {
  TKZ5::CReSample converter;
  converter.SetConfiguration(revision, quality);
  converter.Init(44100, rate);
  std::vector<int16_t> output, buffer(4096);
  size_t start = 0;
  for (; start + kBlock <= input.size(); start += kBlock) {
    int32_t count = static_cast<int32_t>(buffer.size());
    converter.WriteInput(input.data() + start, kBlock);
    converter.Write(buffer.data(), &count);
    output.insert(output.end(), buffer.begin(), buffer.begin() + count);
  }
  return output;
}

std::vector<int16_t> RunOracle(int32_t revision, int32_t quality, int32_t rate, const std::vector<int16_t>& input) {
  TKZ5::CReSample converter;
  converter.SetConfiguration(revision, quality);
  converter.Init(44100, rate);
  tkz_test::ResampleOracle oracle(converter);
  std::vector<int16_t> output;
  for (size_t start = 0; start + 441 <= input.size(); start += 441) {
    const auto chunk = oracle.ConvertChunk(input.data() + start);
    output.insert(output.end(), chunk.begin(), chunk.end());
  }
  return output;
}

std::vector<int16_t> RunSoxr(unsigned long recipe, int32_t rate, const std::vector<int16_t>& input) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(kInputRate, rate, 1, &error, &io, &quality, nullptr);
  std::vector<int16_t> output, buffer(4096);
  if (error != nullptr) return output;
  for (size_t start = 0; start + kBlock <= input.size(); start += kBlock) {
    size_t used = 0, produced = 0;
    soxr_process(resampler, input.data() + start, kBlock, &used, buffer.data(), buffer.size(), &produced);
    output.insert(output.end(), buffer.begin(), buffer.begin() + produced);
  }
  soxr_delete(resampler);
  return output;
}

std::vector<int16_t> Tone(double frequency, int32_t length, double amplitude) {
  std::vector<int16_t> s(length);
  for (int32_t i = 0; i < length; ++i)
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / kInputRate)));
  return s;
}

// Amplitude of the component at frequency in y[first, first + length), under a -92 dB
// Blackman-Harris window.
double Amplitude(const std::vector<int16_t>& y, size_t first, size_t length, double frequency, double rate) {
  double re = 0.0, im = 0.0, weight = 0.0;
  for (size_t i = 0; i < length; ++i) {
    const double t = 2.0 * std::numbers::pi * i / (length - 1);
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    const double angle = 2.0 * std::numbers::pi * frequency * (first + i) / rate;
    re += w * y[first + i] * std::cos(angle);
    im += w * y[first + i] * std::sin(angle);
    weight += w;
  }
  return 2.0 * std::hypot(re, im) / weight;
}

double Db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

struct ToneFigures {
  double rippleDb;
  double stopRejectionDb;
  double allRejectionDb;
};

ToneFigures MeasureTones(const Converter& convert, double rate) {
  const double amplitude = 16000.0;
  const int32_t length = 441 * 60;  // 0.6 s
  double lowest = 1e9, highest = -1e9, stop = 1e9, all = 1e9;
  // Tones from 20 Hz to 20 kHz, then three above 20 kHz whose first images land just above 22.05 kHz
  // (at 48 kHz no image of a tone below 20.1 kHz does); those three count for the stop band only.
  std::vector<double> tones;
  for (int32_t step = 0; step <= 30; ++step) tones.push_back(20.0 * std::pow(1000.0, step / 30.0));
  for (double f : {20500.0, 21000.0, 21500.0}) tones.push_back(f);
  for (const double f : tones) {
    const bool inBand = f <= 20000.0 + 1e-6;
    const std::vector<int16_t> y = convert(Tone(f, length, amplitude));
    const size_t first = static_cast<size_t>(0.1 * rate);
    const size_t window = static_cast<size_t>(0.4 * rate);
    if (y.size() < first + window) return {NAN, NAN, NAN};
    const double tone = Amplitude(y, first, window, f, rate);
    if (inBand) {
      lowest = std::min(lowest, Db(tone / amplitude));
      highest = std::max(highest, Db(tone / amplitude));
    }
    for (int k = 1; k <= 8; ++k) {
      for (double sign : {-1.0, 1.0}) {
        const double image = k * kInputRate + sign * f;
        double folded = std::fmod(image, rate);
        if (folded > rate / 2) folded = rate - folded;
        if (std::fabs(folded - f) < 50.0) continue;
        const double level = Db(Amplitude(y, first, window, folded, rate) / tone);
        if (inBand) all = std::min(all, -level);
        if (image > 22050.0 && image < rate / 2) stop = std::min(stop, -level);
      }
    }
  }
  return {highest - lowest, stop, all};
}

// SNR of a 20 Hz .. 20 kHz sweep against the ideal sweep at the output rate, with the delay and gain
// that fit best.
double SweepSnr(const Converter& convert, double rate) {
  const double seconds = 2.0, amplitude = 16000.0;
  const double k = std::log(1000.0);
  const auto phase = [&](double t) { return 2.0 * std::numbers::pi * 20.0 * seconds / k * (std::exp(t / seconds * k) - 1.0); };
  std::vector<int16_t> input(static_cast<size_t>(seconds * kInputRate));
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase(i / kInputRate))));
  const std::vector<int16_t> y = convert(input);

  // Residual energy ratio for a delay, compared over outputs in [from, to).
  const auto snr = [&](double delay, size_t from, size_t to) {
    double yy = 0.0, yi = 0.0, ii = 0.0;
    for (size_t n = from; n < to && n < y.size(); ++n) {
      const double t = n / rate - delay;
      const double ideal = (t >= 0.0 && t < seconds) ? std::sin(phase(t)) : 0.0;
      yy += double(y[n]) * y[n];
      yi += y[n] * ideal;
      ii += ideal * ideal;
    }
    const double gain = yi / ii;
    const double residual = yy - gain * yi;  // sum (y - gain ideal)^2
    return 10.0 * std::log10(gain * gain * ii / std::max(residual, 1e-9));
  };
  const size_t from = static_cast<size_t>(0.05 * rate);
  const size_t to = static_cast<size_t>((seconds - 0.05) * rate);
  // Coarse: the low-frequency half pins the delay to within a fraction of a sample.
  double best = 0.0, bestSnr = -1e9;
  for (double d = 0.0; d < 0.004; d += 0.25 / rate) {
    const double value = snr(d, from, to / 2);
    if (value > bestSnr) bestSnr = value, best = d;
  }
  // Fine: golden-section search on the whole sweep around it.
  double a = best - 0.5 / rate, b = best + 0.5 / rate;
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  for (int i = 0; i < 40; ++i) {
    const double c = b - g * (b - a), d = a + g * (b - a);
    if (snr(c, from, to) > snr(d, from, to)) b = d; else a = c;
  }
  return snr((a + b) / 2.0, from, to);
}

}  // namespace

int main() {
  struct Entry {
    std::string name;
    std::function<Converter(int32_t)> make;
  };
  std::vector<Entry> entries;
  for (auto [revision, quality] : {std::pair{2, 0}, {2, 1}, {2, 2}, {1, 0}, {0, 0}}) {
    const std::string setting = "revision " + std::to_string(revision) + " quality " + std::to_string(quality);
    entries.push_back({"ours   " + setting, [=](int32_t rate) -> Converter {
                         return [=](const std::vector<int16_t>& x) { return RunOurs(revision, quality, rate, x); };
                       }});
    entries.push_back({"oracle " + setting, [=](int32_t rate) -> Converter {
                         return [=](const std::vector<int16_t>& x) { return RunOracle(revision, quality, rate, x); };
                       }});
  }
  entries.push_back({"soxr HQ", [](int32_t rate) -> Converter {
                       return [=](const std::vector<int16_t>& x) { return RunSoxr(SOXR_HQ, rate, x); };
                     }});
  entries.push_back({"soxr VHQ", [](int32_t rate) -> Converter {
                       return [=](const std::vector<int16_t>& x) { return RunSoxr(SOXR_VHQ, rate, x); };
                     }});

  std::printf("%-28s %6s %12s %14s %13s %12s\n", "converter", "rate", "ripple dB", "stop-img dB", "all-img dB",
              "sweep SNR dB");
  for (int32_t rate : {48000, 96000}) {
    for (const Entry& entry : entries) {
      const Converter convert = entry.make(rate);
      const ToneFigures tones = MeasureTones(convert, rate);
      const double snr = SweepSnr(convert, rate);
      std::printf("%-28s %6d %12.3f %14.1f %13.1f %12.2f\n", entry.name.c_str(), rate, tones.rippleDb,
                  tones.stopRejectionDb, tones.allRejectionDb, snr);
      std::fflush(stdout);
    }
  }
  return 0;
}
