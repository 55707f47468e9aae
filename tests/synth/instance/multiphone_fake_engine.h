#pragma once

// A recording stand-in for the multiphone engine behind a SynthInstance: scripted sample information,
// pitch curves, time maps, join gains and chunk results per handle, and a record of every call the
// instance makes. One engine is active at a time (the functions of the table reach it through a
// process-wide pointer set by Activate).

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "synth/multiphone/multiphone_voice.h"

namespace TKZ5::test {

struct ChunkCall {
  int partials;
  float f0;
  float* magnitudes;
  float* value;
  float* level;
  float* timbre;
  float timbreValue;
  float* reg;
  float regValue;
  float* audio;
  int curveCount;
  const float* curveFrequencies;
  const float* curveValues;
  float formant, epr, brightness;
  int mode;
  float gain, initial, overlap;
  kvrnaHandle* partner;
  double partnerOffset, windowStart, windowEnd;
  uint8_t b23, b24, b25, b26, b27;
  double rangeStart, rangeEnd;
  float rangeSetting;
  double silentUntil;
  kvrnaHandle* handle;
};

struct ConfigCall {
  kvrnaHandle* handle;
  float levels[5];
  float duration;
  int n;
  std::vector<float> times, targets, overrides;
  bool withCurves;
};

struct ModifyCall {
  kvrnaHandle* handle;
  std::vector<float> times, pitches;
};

class FakeKlivEngine {
 public:
  static constexpr int kHandles = 64;

  // What each new handle is given, in creation order (the last script repeats).
  struct Script {
    KlivSampleInfo info{};
    std::vector<float> times{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    std::vector<float> pitches{100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 100.0f};
    static constexpr int kListSize = -1000000;
    int synCount = kListSize;  // the count reported; kListSize: the size of the lists
    float timeMap[4] = {0.0f, 0.02f, 0.05f, 0.1f};
    float gain = 0.0f;
    float pitchOffset = 0.0f;
    int loadResult = 0, infoResult = 0, configResult = 0, synResult = 0, mapResult = 0;
    bool loadThrows = false;  // the load fails by throwing (as a C++ engine behind the table could)
    Script() {
      info.f0Level = info.timbreLevel = info.regLevel = info.excLevel = 0.5f;
      info.advanceFadeIn = info.delayFadeOut = 10;
    }
  };

  std::vector<Script> scripts{Script{}};
  int chunkResult = 0;
  float chunkValue = 0.0f;  // written through the value pointer of a mode 2 call
  int created = 0;
  int prepared = 0;  // calls of the preparation at start
  std::vector<kvrnaHandle*> unitsPrepared;  // handles whose unit was prepared ahead, in order
  // Called when a unit is prepared (for a test that watches the instance meanwhile).
  void (*onPrepareUnit)(kvrnaHandle*) = nullptr;
  std::vector<std::pair<kvrnaHandle*, int32_t>> reserved;  // handles whose unit storage was reserved, and for how many points
  std::vector<kvrnaHandle*> destroyed;
  std::vector<int> loadedSides;
  std::vector<std::string> loadedNames;
  std::vector<ConfigCall> configs;
  std::vector<ModifyCall> modifies;
  std::vector<ChunkCall> chunks;
  int regressions = 0;
  int regressionCount = -1;
  float regressionAmount = 0.0f;
  // Called on every chunk call (for a test that watches the instance meanwhile).
  void (*onChunk)(const ChunkCall&) = nullptr;

  FakeKlivEngine() = default;
  FakeKlivEngine(const FakeKlivEngine&) = default;
  FakeKlivEngine& operator=(const FakeKlivEngine&) = default;
  ~FakeKlivEngine() {
    if (Active() == this) Active() = nullptr;
  }
  void Activate() { Active() = this; }

  static FakeKlivEngine*& Active() {
    static FakeKlivEngine* active = nullptr;
    return active;
  }
  static const KlivEngineCalls& Calls() {
    static const KlivEngineCalls calls{&Create,  &Destroy, &Load,   &Info,       &Config, &SynF0,
                                       &TimeMap, &Gain,    &Modify, &Regression, &Chunk,  &Prepare,
                                       &PrepareUnit, &ReserveUnit};
    return calls;
  }

  kvrnaHandle* Handle(int i) { return reinterpret_cast<kvrnaHandle*>(&store_[i]); }
  int IndexOf(kvrnaHandle* h) const {
    const auto* p = reinterpret_cast<const char*>(h);
    if (p < store_ || p >= store_ + kHandles) return -1;
    return static_cast<int>(p - store_);
  }
  Script& ScriptOf(kvrnaHandle* h) {
    const int i = IndexOf(h);
    return scripts[static_cast<size_t>(std::min<int>(std::max(i, 0), static_cast<int>(scripts.size()) - 1))];
  }
  int Live() const { return created - static_cast<int>(destroyed.size()); }

 private:
  static kvrnaHandle* Create() {
    FakeKlivEngine* e = Active();
    if (e == nullptr || e->created >= kHandles) return nullptr;
    return e->Handle(e->created++);
  }
  static void Destroy(kvrnaHandle* h) { Active()->destroyed.push_back(h); }
  static int PrepareUnit(kvrnaHandle* h) {
    FakeKlivEngine* e = Active();
    e->unitsPrepared.push_back(h);
    if (e->onPrepareUnit != nullptr) e->onPrepareUnit(h);
    return 0;
  }
  static int ReserveUnit(kvrnaHandle* h, int32_t points) {
    Active()->reserved.emplace_back(h, points);
    return 0;
  }
  static void Prepare() {
    if (Active() != nullptr) ++Active()->prepared;
  }
  static int Load(KlivDatabase*, int side, KlivLabelPath, const char* name, kvrnaHandle* h) {
    Active()->loadedSides.push_back(side);
    Active()->loadedNames.emplace_back(name != nullptr ? name : "(null)");
    if (Active()->ScriptOf(h).loadThrows) throw std::runtime_error("load failed");
    return Active()->ScriptOf(h).loadResult;
  }
  static int Info(KlivSampleInfo* info, kvrnaHandle* h) {
    Script& s = Active()->ScriptOf(h);
    if (s.infoResult != 0) return s.infoResult;
    const uint8_t attack = info->attack;
    *info = s.info;
    info->attack = attack;
    return 0;
  }
  static int Config(float l0, float l1, float l2, float l3, float l4, float duration, int n, const float* times,
                    const float* targets, const float* overrides, const float* c3, const float*, kvrnaHandle* h) {
    ConfigCall call{h, {l0, l1, l2, l3, l4}, duration, n, {}, {}, {}, c3 != nullptr};
    if (n > 0) {
      call.times.assign(times, times + n);
      call.targets.assign(targets, targets + n);
      call.overrides.assign(overrides, overrides + n);
    }
    Active()->configs.push_back(std::move(call));
    return Active()->ScriptOf(h).configResult;
  }
  static int SynF0(int* count, float** times, float** pitches, kvrnaHandle* h) {
    Script& s = Active()->ScriptOf(h);
    if (s.synResult != 0) return s.synResult;
    *count = s.synCount != Script::kListSize ? s.synCount : static_cast<int>(s.times.size());
    *times = s.times.data();
    *pitches = s.pitches.data();
    return 0;
  }
  static int TimeMap(float* out, kvrnaHandle* h) {
    Script& s = Active()->ScriptOf(h);
    std::memcpy(out, s.timeMap, sizeof s.timeMap);
    return s.mapResult;
  }
  static int Gain(int, const float*, const float*, int, const float*, const float*, float* gain, float* pitch,
                  kvrnaHandle* h) {
    *gain = Active()->ScriptOf(h).gain;
    *pitch = Active()->ScriptOf(h).pitchOffset;
    return 0;
  }
  static int Modify(int count, const float* times, const float* pitches, kvrnaHandle* h) {
    Active()->modifies.push_back({h, std::vector<float>(times, times + count), std::vector<float>(pitches, pitches + count)});
    return 0;
  }
  static int Regression(int n, float, float*, float amount, int, kvrnaHandle*) {
    ++Active()->regressions;
    Active()->regressionCount = n;
    Active()->regressionAmount = amount;
    return 0;
  }
  static int Chunk(int a1, float a2, float* a3, float* a4, float* a5, float* a6, float* a7, float* a8, int a9,
                   const float* a10, const float* a11, float a12, float a13, float a14, int a15, float a16, float a17,
                   float a18, kvrnaHandle* a19, double a20, double a21, double a22, uint8_t a23, uint8_t a24,
                   uint8_t a25, uint8_t a26, uint8_t a27, double a28, double a29, float a30, double a31,
                   kvrnaHandle* a32) {
    FakeKlivEngine* e = Active();
    ChunkCall call{a1,  a2,  a3,  a4,  a5,  a6,  *a6, a7,  *a7, a8,  a9,  a10, a11, a12, a13, a14, a15, a16,
                   a17, a18, a19, a20, a21, a22, a23, a24, a25, a26, a27, a28, a29, a30, a31, a32};
    e->chunks.push_back(call);
    if (e->onChunk != nullptr) e->onChunk(call);
    if (a15 == 2) {
      *a4 = e->chunkValue;
      for (int i = 0; i < 256; ++i) a8[i] = 0.25f;
    }
    return e->chunkResult;
  }

  alignas(8) char store_[kHandles] = {};
};

}  // namespace TKZ5::test
