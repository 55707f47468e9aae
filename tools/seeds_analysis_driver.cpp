// Seed writer for fuzz_analysis_driver: a quarter second of a harmonic tone, of noise, of silence and
// of clipped audio at a few rates and settings.
// Usage: seeds_analysis_driver <folder>  (files go to <folder>/fuzz_analysis_driver/).

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "seed_files.h"

namespace {

std::vector<uint8_t> Bytes(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 4);
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<float> Tone(int rate, double f0, float amplitude) {
  std::vector<float> out(static_cast<size_t>(rate / 4));
  for (size_t i = 0; i < out.size(); ++i) {
    double x = 0.0;
    for (int h = 1; h <= 6; ++h) x += std::sin(2.0 * std::numbers::pi * f0 * h * static_cast<double>(i) / rate) / h;
    out[i] = static_cast<float>(std::fmax(-32768.0, std::fmin(32767.0, amplitude * x)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_analysis_driver", &folder)) return status;
  bool ok = true;
  // Rate index 4 is 44.1 kHz, 0 is 8 kHz (refused), 1 is 11,025 Hz, 3 is 22.05 kHz, 10 is 32 kHz and
  // 13 is 88.2 kHz; second byte 1: mode 4; third byte 1: split.
  ok = tkz_seeds::WriteSeedFile(folder, "tone44", {4, 1, 1}, Bytes(Tone(44100, 220.0, 8000.0f))) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "tone8", {0, 1, 5}, Bytes(Tone(8000, 150.0, 8000.0f))) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "tone11", {1, 1, 5}, Bytes(Tone(11025, 150.0, 8000.0f))) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "tone32", {10, 1, 1}, Bytes(Tone(32000, 220.0, 8000.0f))) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "tone88", {13, 1, 1}, Bytes(Tone(88200, 220.0, 8000.0f))) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "fixed_window", {3, 0x21, 1}, Bytes(Tone(22050, 300.0, 8000.0f))) && ok;
  // Second byte 2: F0 mode 1; third byte 9: split, the tracker holding back a voiced onset.
  std::vector<float> onset(4410, 0.0f);
  const std::vector<float> held = Tone(44100, 220.0, 8000.0f);
  onset.insert(onset.end(), held.begin(), held.end());
  ok = tkz_seeds::WriteSeedFile(folder, "tracker_hold", {4, 2, 9}, Bytes(onset)) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "clipped", {4, 1, 1}, Bytes(Tone(44100, 110.0, 200000.0f))) && ok;
  std::vector<float> noise(11025);
  uint32_t seed = 7;
  for (float& x : noise) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(seed) >> 18);
  }
  ok = tkz_seeds::WriteSeedFile(folder, "noise", {4, 1, 3}, Bytes(noise)) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "silence", {4, 1, 1}, Bytes(std::vector<float>(4096, 0.0f))) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "one_sample", {6, 1, 1}, Bytes(std::vector<float>(1, 100.0f))) && ok;
  return ok ? 0 : 1;
}
