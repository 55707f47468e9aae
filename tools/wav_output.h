#pragma once

// The WAV output of the tools: 16-bit PCM mono, written beside the asked name and moved there only
// once every byte, the flush and the close have succeeded, so a failed write (a full disk, a folder
// that cannot be written) is reported and leaves nothing new under the name.
//
//   if (!wav_output::WriteMono16(path, samples, 44100)) return Fail("cannot write " + path);

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/replacing_file.h"

namespace wav_output {

// Samples on the 16-bit scale (values beyond it are clipped, NaN is written as 0).
inline std::vector<int16_t> ToPcm16(const std::vector<float>& samples) {
  std::vector<int16_t> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const float x = std::isnan(samples[i]) ? 0.0f : std::clamp(std::round(samples[i]), -32768.0f, 32767.0f);
    pcm[i] = static_cast<int16_t>(x);
  }
  return pcm;
}

// True when the whole file reached its name.
inline bool WriteMono16(const std::string& path, const std::vector<int16_t>& samples, int sampleRate) {
  const uint64_t dataBytes = static_cast<uint64_t>(samples.size()) * 2;
  if (dataBytes > 0xFFFFFFFFull - 36 || sampleRate <= 0) return false;
  tkz::platform::ReplacingFile file(path, "wb");
  if (file.get() == nullptr) return false;
  auto u32 = [](uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)};
  };
  auto u16 = [](uint16_t v) { return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; };
  std::vector<uint8_t> header;
  auto put = [&](const std::vector<uint8_t>& bytes) { header.insert(header.end(), bytes.begin(), bytes.end()); };
  auto text = [&](const char* four) { header.insert(header.end(), four, four + 4); };
  text("RIFF");
  put(u32(static_cast<uint32_t>(36 + dataBytes)));
  text("WAVE");
  text("fmt ");
  put(u32(16));
  put(u16(1));  // PCM
  put(u16(1));  // mono
  put(u32(static_cast<uint32_t>(sampleRate)));
  put(u32(static_cast<uint32_t>(sampleRate) * 2));
  put(u16(2));
  put(u16(16));
  text("data");
  put(u32(static_cast<uint32_t>(dataBytes)));
  bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
  std::vector<uint8_t> bytes(static_cast<size_t>(dataBytes));
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<uint8_t>(v);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  if (ok && !bytes.empty()) ok = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  return file.Commit() && ok;
}

}  // namespace wav_output
