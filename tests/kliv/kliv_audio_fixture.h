#pragma once

// A configured unit of the fixture database (tools/kliv_fixture.h) and a caller of kvrna_getAudioChunk
// that makes the calls the synthesis instance makes per frame: one on the look-ahead clock (frames only,
// mode 1), one on the sample clock (mode 2), both releasing frames by time.

#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kliv/samples/kvrna_handle.h"
#include "tkz/kvrna.h"
#include "tools/kliv_fixture.h"

namespace kliv_test {

inline KlivLabelPath LabelPath(std::initializer_list<const char*> names) {
  KlivLabelPath path{};
  path.depth = static_cast<int32_t>(names.size());
  int i = 0;
  for (const char* name : names) std::strcpy(path.names[i++], name);
  return path;
}

// The fixture database in a folder of its own for the life of the object.
struct DatabaseFolder {
  explicit DatabaseFolder(kliv_fixture::TrackSize size = {}) {
    char pattern[] = "/tmp/tkz_kliv_audio_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) folder = made;
    ok = made != nullptr && kliv_fixture::WriteDatabase(folder, size) == 0;
  }
  ~DatabaseFolder() {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  std::string folder;
  bool ok = false;
};

// Tests on the fixture database: one folder per test suite, the database read afresh for each test.
class FixtureDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new DatabaseFolder;
    ASSERT_TRUE(folder_->ok);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    db = kvrna_read_compact_kliv_db(folder_->folder.c_str());
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override { kvrna_free_compact_kliv_db(db); }
  static inline DatabaseFolder* folder_ = nullptr;
  KlivDatabase* db = nullptr;
};

// Target f0 shapes of a unit, cents re 440 Hz at time t (seconds from the unit start).
enum class Target { kSteady, kGlide, kVibrato };

inline float TargetCents(Target target, double t, double duration, float base) {
  switch (target) {
    case Target::kGlide:
      return base + static_cast<float>(300.0 * std::min(1.0, t / std::max(duration, 1e-3)));
    case Target::kVibrato:
      return base + static_cast<float>(40.0 * std::sin(2.0 * M_PI * 5.0 * t));
    case Target::kSteady:
    default:
      return base;
  }
}

// One loaded and configured unit.
struct AudioUnit {
  AudioUnit(KlivDatabase* db, int side, KlivLabelPath path, const char* name, float duration, Target target,
            float baseCents)
      : handle(kvrna_Create()), duration(duration) {
    loaded = kvrna_CKLIVloadSample(db, side, path, name, handle) == 0;
    if (!loaded) return;
    const int n = static_cast<int>(std::lround(duration / 0.01)) + 1;
    times.resize(n);
    targets.resize(n);
    overrides.assign(n, -FLT_MAX);
    for (int j = 0; j < n; ++j) {
      times[j] = static_cast<float>(j * 0.01);
      targets[j] = TargetCents(target, times[j], duration, baseCents);
    }
    configured = kvrna_setconfig(0.5f, 1.0f, 0.5f, 0.5f, 0.5f, duration, n, times.data(), targets.data(),
                                 overrides.data(), nullptr, nullptr, handle) == 0;
  }
  ~AudioUnit() { kvrna_Destroy(handle); }
  AudioUnit(const AudioUnit&) = delete;
  AudioUnit& operator=(const AudioUnit&) = delete;

  // The two calls of one frame; the result of the delivering one. `out` receives the hop samples.
  int Frame(float* out, float* magnitudes = nullptr, int partials = 0) {
    float fraction = 0.0f;
    const int look = Call(out, magnitudes, partials, &fraction, 1, 1);
    if (look != 0) return look;
    return Call(out, magnitudes, partials, &fraction, 2, 0);
  }

  int Call(float* out, float* magnitudes, int partials, float* fraction, int mode, uint8_t framesOnly) {
    return kvrna_getAudioChunk(partials, 220.0f, magnitudes, fraction, nullptr, nullptr, nullptr, out, 0, nullptr,
                               nullptr, 0.0f, 1.0f, 0.0f, mode, 0.0f, 1.0f, 0.0f, nullptr, 0.0, 0.0, 0.0, 0, 0,
                               framesOnly, 0, 1, 0.0, 0.0, 0.0f, 0.0, handle);
  }

  kvrnaHandle* handle;
  float duration;
  bool loaded = false;
  bool configured = false;
  std::vector<float> times, targets, overrides;
};

}  // namespace kliv_test
