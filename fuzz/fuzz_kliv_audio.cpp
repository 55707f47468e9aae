// Drives a unit of the fixture KLIV database through the exports with callers' arrays made of fuzz
// bytes: kvrna_setconfig (levels, duration, point count and the time, target and override arrays),
// kvrna_modifysynf0 (count, times and values), then a run of kvrna_getAudioChunk calls, each with its
// own partial count and magnitudes, frequency curve, seam fraction, mode, switches and a partner unit.
// Values are raw floats from the input (NaN, infinities and huge values included); counts may disagree
// with the arrays' lengths in the way a caller can get wrong (a count larger than the array is never
// passed: that is outside any contract).
//
// Input: u8 sample selector, u8 side, then the blocks as the reader below takes them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "fuzz/kliv_scratch_folder.h"
#include "tkz/kvrna.h"
#include "tools/kliv_fixture.h"

namespace {

KlivDatabase* Database() {
  static KlivDatabase* db = [] {
    const std::string folder = fuzz_kliv::ScratchFolder() + "audio_db";
    if (fuzz_kliv::ScratchFolder().empty() || mkdir(folder.c_str(), 0700) != 0) return static_cast<KlivDatabase*>(nullptr);
    if (kliv_fixture::WriteDatabase(folder, {0.6, 12}) != 0) return static_cast<KlivDatabase*>(nullptr);
    return kvrna_read_compact_kliv_db(folder.c_str());
  }();
  return db;
}

KlivLabelPath Path(int which, std::string* name) {
  KlivLabelPath path{};
  switch (which % 4) {
    case 0:
      path.depth = 1;
      std::strcpy(path.names[0], "soft");
      *name = "a";
      break;
    case 1:
      path.depth = 1;
      std::strcpy(path.names[0], "soft");
      *name = "multiph";
      break;
    case 2:
      path.depth = 2;
      std::strcpy(path.names[0], "soft");
      std::strcpy(path.names[1], "vib");
      *name = "a";
      break;
    default:
      path.depth = 2;
      std::strcpy(path.names[0], "plain");
      std::strcpy(path.names[1], "deep");
      *name = "F0";
      break;
  }
  return path;
}

std::vector<float> Floats(FuzzedDataProvider& in, size_t n) {
  std::vector<float> values(n);
  for (float& v : values) v = in.ConsumeFloatingPoint<float>();
  return values;
}

// A float that is usually ordinary (from a small range) and sometimes anything at all.
float Value(FuzzedDataProvider& in, float lo, float hi) {
  return in.ConsumeBool() ? in.ConsumeFloatingPoint<float>() : in.ConsumeFloatingPointInRange<float>(lo, hi);
}

bool Load(kvrnaHandle* handle, FuzzedDataProvider& in) {
  std::string name;
  const KlivLabelPath path = Path(in.ConsumeIntegral<uint8_t>(), &name);
  const int side = in.ConsumeIntegralInRange<int>(0, 1);
  if (kvrna_CKLIVloadSample(Database(), side, path, name.c_str(), handle) != 0) return false;
  const int n = in.ConsumeIntegralInRange<int>(-2, 40);
  const size_t stored = n > 0 ? static_cast<size_t>(n) : 0;
  std::vector<float> times(stored), targets(stored), overrides(stored);
  for (size_t j = 0; j < stored; ++j) {
    times[j] = in.ConsumeBool() ? static_cast<float>(j) * 0.05f : Value(in, 0.0f, 2.0f);
    targets[j] = Value(in, -2400.0f, 1200.0f);
    overrides[j] = in.ConsumeBool() ? -3.4e38f : Value(in, -2400.0f, 1200.0f);
  }
  const bool nullArrays = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  kvrna_setconfig(Value(in, 0.0f, 1.0f), Value(in, 0.0f, 1.0f), Value(in, 0.0f, 1.0f), Value(in, 0.0f, 1.0f),
                  Value(in, 0.0f, 1.0f), Value(in, 0.2f, 1.5f), n, nullArrays ? nullptr : times.data(),
                  nullArrays ? nullptr : targets.data(), nullArrays ? nullptr : overrides.data(), nullptr, nullptr,
                  handle);
  int count = 0;
  float* f0Times = nullptr;
  float* f0Values = nullptr;
  if (kvrna_getsynf0(&count, &f0Times, &f0Values, handle) == 0 && count > 0 && in.ConsumeBool()) {
    const int m = in.ConsumeIntegralInRange<int>(-1, count);
    std::vector<float> editTimes(f0Times, f0Times + count);
    std::vector<float> editValues(static_cast<size_t>(count));
    for (float& v : editValues) v = Value(in, -2400.0f, 1200.0f);
    if (in.ConsumeBool() && m > 0) editTimes[static_cast<size_t>(in.ConsumeIntegralInRange<int>(0, m - 1))] += 0.5f;
    kvrna_modifysynf0(m, editTimes.data(), editValues.data(), handle);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (Database() == nullptr) return 0;
  FuzzedDataProvider in(data, size);
  kvrnaHandle* handle = kvrna_Create();
  kvrnaHandle* partner = kvrna_Create();
  if (handle == nullptr || partner == nullptr || !Load(handle, in)) {
    kvrna_Destroy(handle);
    kvrna_Destroy(partner);
    return 0;
  }
  const bool withPartner = in.ConsumeBool() && Load(partner, in);
  std::vector<float> out(256);
  const int blocks = in.ConsumeIntegralInRange<int>(1, 24);
  for (int b = 0; b < blocks && in.remaining_bytes() > 0; ++b) {
    const int partials = in.ConsumeIntegralInRange<int>(-1, 1200);
    std::vector<float> magnitudes =
        in.ConsumeBool() ? Floats(in, partials > 0 ? static_cast<size_t>(partials) : 0)
                         : std::vector<float>(partials > 0 ? static_cast<size_t>(partials) : 0, -30.0f);
    const int curveCount = in.ConsumeIntegralInRange<int>(-1, 40);
    std::vector<float> curveHz = Floats(in, curveCount > 0 ? static_cast<size_t>(curveCount) : 0);
    std::vector<float> curveDb = Floats(in, curveCount > 0 ? static_cast<size_t>(curveCount) : 0);
    float fraction = Value(in, 0.0f, 1.0f);
    const bool withFraction = in.ConsumeBool();
    const int mode = in.ConsumeIntegralInRange<int>(-1, 5);
    const uint8_t framesOnly = in.ConsumeBool() ? 1 : 0;
    float exc = 0.0f;
    kvrna_getAudioChunk(partials, Value(in, 0.0f, 1000.0f), magnitudes.empty() ? nullptr : magnitudes.data(),
                        withFraction ? &fraction : nullptr, &exc, nullptr, nullptr, out.data(), curveCount,
                        curveHz.empty() ? nullptr : curveHz.data(), curveDb.empty() ? nullptr : curveDb.data(),
                        Value(in, -1.0f, 1.0f), Value(in, 0.0f, 2.0f), Value(in, 0.0f, 1.0f), mode,
                        Value(in, -10.0f, 10.0f), 1.0f, 0.0f, withPartner ? partner : nullptr, Value(in, -1.0f, 1.0f),
                        Value(in, -1.0f, 1.0f), Value(in, -1.0f, 2.0f), in.ConsumeIntegral<uint8_t>(),
                        in.ConsumeIntegral<uint8_t>(), framesOnly, 0, in.ConsumeIntegral<uint8_t>(), 0.0, 0.0, 0.0f,
                        Value(in, -1.0f, 1.0f), handle);
    if (withPartner && in.ConsumeBool()) {
      kvrna_getAudioChunk(0, 220.0f, nullptr, nullptr, nullptr, nullptr, nullptr, out.data(), 0, nullptr, nullptr, 0.0f,
                          1.0f, 0.0f, 2, 0.0f, 1.0f, 0.0f, handle, 0.0, 0.0, 1.0, 1, 0, 0, 0, 1, 0.0, 0.0, 0.0f, 0.0,
                          partner);
    }
  }
  kvrna_Destroy(partner);
  kvrna_Destroy(handle);
  return 0;
}
