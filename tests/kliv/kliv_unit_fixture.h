#pragma once

// A handle with a hand-made sample state and the frames of a sample, for configuring units without a
// database: a rate of 25600 Hz puts the 256-sample hop grid on whole hundredths of a second.

#include <cfloat>
#include <cmath>
#include <functional>

#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/unit_configuration.h"
#include "tkz/kvrna.h"

namespace kliv_test {

struct UnitFixture {
  explicit UnitFixture(bool attack = true) : handle(kvrna_Create()) {
    handle->state = new KLIVSampleState;
    handle->sampleRate = 25600.0f;
    KLIVSampleState& s = *handle->state;
    s.attack = attack ? 1 : 0;
    s.btime = 0.1f;
    s.onset = 0.2f;
    s.sustain = 0.5f;
    s.etime = 0.6f;
    for (KlivLevelShape* shape : {&handle->f0Shape, &handle->timbreShape, &handle->regShape, &handle->excShape}) {
      *shape = KlivLevelShape{0.0f, 0.5f, 1.0f, 0.5f, 1.0f};  // a plateau from end to end
    }
    SetPitch([](double) { return 0.0f; });
  }
  ~UnitFixture() { kvrna_Destroy(handle); }
  UnitFixture(const UnitFixture&) = delete;
  UnitFixture& operator=(const UnitFixture&) = delete;

  // Frames every 10 ms over 0 .. 0.7 s with the pitch given (cents).
  void SetPitch(const std::function<float(double)>& cents, double end = 0.7) {
    frames.pitch.clear();
    for (int i = 0; i * 0.01 <= end + 1e-9; ++i) frames.pitch.push_back({i * 0.01, cents(i * 0.01)});
    frames.duration = end;
  }

  // One request point every 10 ms over the target duration, the caller's target constant.
  int Configure(float duration, float speed = 0.5f, float f0Level = 0.5f, float target = 100.0f) {
    const int n = static_cast<int>(std::lround(duration / 0.01)) + 1;
    times.assign(n, 0.0f);
    targets.assign(n, target);
    overrides.assign(n, -FLT_MAX);
    for (int j = 0; j < n; ++j) times[j] = j * 0.01f;
    request = tkz::kliv::UnitRequest{speed, f0Level, 0.5f, 0.5f, 0.5f, duration, n, times.data(), targets.data(),
                                     overrides.data(), nullptr, nullptr};
    return tkz::kliv::ConfigureUnit(*handle, request, frames);
  }

  float Map(double outputSeconds) const { return handle->state->timeMap->GetValue(outputSeconds / 1000.0); }

  kvrnaHandle* handle;
  tkz::kliv::SampleFrames frames;
  tkz::kliv::UnitRequest request;
  std::vector<float> times, targets, overrides;
};

}  // namespace kliv_test
