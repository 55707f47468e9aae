#pragma once

// What the converter's tests share: a scratch folder holding a "resampling_conf.ini", the settings
// that select each filter, test signals at 44,100 Hz, and a driver that feeds a converter 256-sample
// blocks the way an engine slot does.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "api/resample.h"
#include "platform/random.h"

namespace tkz_test {

// A fresh folder under the temporary directory, removed with everything in it at the end of scope.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tkz_resample_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes text as <folder>/resampling_conf.ini.
  void WriteConfiguration(const std::string& text) const { WriteFile(path_ / "resampling_conf.ini", text); }
  static void WriteFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream stream(file, std::ios::binary);
    stream << text;
  }

 private:
  std::filesystem::path path_;
};

struct ResampleSetting {
  int32_t revision;
  int32_t quality;
  int32_t outputRate;
};

// Every filter the configuration can select, at both output rates.
inline const std::vector<ResampleSetting>& AllResampleSettings() {
  static const std::vector<ResampleSetting> settings = [] {
    std::vector<ResampleSetting> list;
    for (int32_t rate : {48000, 96000})
      for (auto [revision, quality] : {std::pair{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}})
        list.push_back({revision, quality, rate});
    return list;
  }();
  return settings;
}

inline std::string SettingName(const ResampleSetting& setting) {
  return "revision" + std::to_string(setting.revision) + "_quality" + std::to_string(setting.quality) + "_" +
         std::to_string(setting.outputRate);
}

inline std::string ConfigurationText(int32_t revision, int32_t quality) {
  return "[Resampling]\nrevision=" + std::to_string(revision) + "\nquality=" + std::to_string(quality) + "\n";
}

// A logarithmic sweep from 20 Hz to 20 kHz at 30,000.
inline std::vector<int16_t> SweepSignal(int32_t length) {
  std::vector<int16_t> signal(length);
  const double rate = 44100.0;
  const double duration = length / rate;
  const double k = std::log(20000.0 / 20.0);
  for (int32_t i = 0; i < length; ++i) {
    const double t = i / rate;
    const double phase = 2.0 * std::numbers::pi * 20.0 * duration / k * (std::exp(t / duration * k) - 1.0);
    signal[i] = static_cast<int16_t>(std::lround(30000.0 * std::sin(phase)));
  }
  return signal;
}

// Uniform white noise over the whole 16-bit range, from the library's generator.
inline std::vector<int16_t> NoiseSignal(int32_t length, uint32_t seed) {
  tkz::platform::SeedRandom(seed);
  std::vector<int16_t> signal(length);
  for (int16_t& sample : signal)
    sample = static_cast<int16_t>((tkz::platform::NextRandom() << 1 | (tkz::platform::NextRandom() & 1)) - 32768);
  return signal;
}

// Full-scale square waves of changing period: the filters' overshoot drives the output into clipping.
inline std::vector<int16_t> ClippingSignal(int32_t length) {
  std::vector<int16_t> signal(length);
  int32_t period = 6;
  for (int32_t i = 0; i < length; ++i) {
    if (i % 4410 == 0) period = 6 + (i / 4410) % 40;
    signal[i] = (i / period) % 2 == 0 ? 32767 : -32768;
  }
  return signal;
}

inline std::vector<int16_t> SineSignal(int32_t length, double frequency, double amplitude) {
  std::vector<int16_t> signal(length);
  for (int32_t i = 0; i < length; ++i)
    signal[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / 44100.0)));
  return signal;
}

// Feeds whole 256-sample blocks of the signal as an engine slot does (WriteInput, then Write with a
// capacity that always drains the output) and returns everything delivered. False in *ok when a call
// fails.
inline std::vector<int16_t> ConvertByBlocks(TKZ5::CReSample& converter, const std::vector<int16_t>& signal,
                                            bool* ok) {
  std::vector<int16_t> output;
  std::vector<int16_t> buffer(4096);
  *ok = true;
  for (size_t start = 0; start + TKZ5::CReSample::kBlockLength <= signal.size();
       start += TKZ5::CReSample::kBlockLength) {
    int32_t count = static_cast<int32_t>(buffer.size());
    if (!converter.WriteInput(signal.data() + start, TKZ5::CReSample::kBlockLength) ||
        !converter.Write(buffer.data(), &count)) {
      *ok = false;
      return output;
    }
    output.insert(output.end(), buffer.begin(), buffer.begin() + count);
  }
  return output;
}

}  // namespace tkz_test
