// Seed writer for fuzz_f0_estimators: the sung-like signals of tools/f0_signals.h cut to half a
// second as float samples for each road (the default mode, its variants and rates, the other modes),
// clipped and silent audio, and peak tables of harmonic series for the tracker.
// Usage: seeds_f0 <folder>  (files go to <folder>/fuzz_f0_estimators/).

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "seed_files.h"
#include "tools/f0_signals.h"

namespace {

std::vector<uint8_t> Bytes(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 4);
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<uint8_t> Peaks(float f0, int count, int32_t link) {
  std::vector<uint8_t> bytes;
  for (int h = 1; h <= count; ++h) {
    const float frequency = f0 * h, level = -20.0f - 2.5f * h;
    uint8_t record[12];
    std::memcpy(record, &frequency, 4);
    std::memcpy(record + 4, &level, 4);
    std::memcpy(record + 8, &link, 4);
    bytes.insert(bytes.end(), record, record + 12);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_f0_estimators", &folder)) return status;
  bool ok = true;
  for (const char* name : {"steady220", "vibrato", "jump"}) {
    F0Signal s = MakeF0Signal(name);
    std::vector<float> part(s.samples.begin() + 4410, s.samples.begin() + 4410 + 22050);
    ok = tkz_seeds::WriteSeedFile(folder, std::string("mode4_") + name, {0, 0, 0}, Bytes(part)) && ok;
    ok = tkz_seeds::WriteSeedFile(folder, std::string("variant_") + name, {1, 6, 0x85}, Bytes(part)) && ok;
    ok = tkz_seeds::WriteSeedFile(folder, std::string("modes_") + name, {3, 1, 0}, Bytes(part)) && ok;
    for (float& x : part) x = std::clamp(x * 50.0f, -32768.0f, 32767.0f);
    ok = tkz_seeds::WriteSeedFile(folder, std::string("clipped_") + name, {0, 0, 0}, Bytes(part)) && ok;
  }
  ok = tkz_seeds::WriteSeedFile(folder, "silence", {0, 0, 0}, Bytes(std::vector<float>(8192, 0.0f))) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "peaks220", {2, 0, 0}, Peaks(220.0f, 20, 4)) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "peaks880_extended_hold", {2, 5, 0}, Peaks(880.0f, 5, -1)) && ok;
  ok = tkz_seeds::WriteSeedFile(folder, "peaks110_whitened", {2, 2, 0}, Peaks(110.0f, 40, 3)) && ok;
  return ok ? 0 : 1;
}
