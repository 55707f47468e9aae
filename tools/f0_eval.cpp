// Accuracy of the F0 estimators on deterministic sung-like signals (tools/f0_signals.h), each run
// through a minimal slot pipeline at hop 512 (tools/f0_pipeline.h). One line per mode and signal:
//
//   mode=M signal=S frames=N gross=G% cents=C
//
// (the scoring is ScoreF0 of tools/f0_signals.h).
//
// Usage: f0_eval [mode ...]          (modes 0, 1, 3, 4; all four without arguments)
//        f0_eval --frames mode signal   (the true and estimated F0 of every frame)
//        f0_eval --driver [rate ...]    (the same signals, made at each rate, through the whole-sound
//                                        analysis with the parameter set's defaults, and a steady 220 Hz
//                                        tone: mode=driver rate=R signal=S frames=N ..., then
//                                        mode=driver rate=R signal=tone220 frames=N unvoiced=U worst=W
//                                        (W the largest error in cents of the frames 0.1 s clear of the
//                                        ends); a refused rate prints refused=STATUS. Rates default to
//                                        11025 12000 16000 22050 24000 32000 44100 48000 88200 96000.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/spectral_analysis_driver.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"
#include "tools/f0_pipeline.h"
#include "tools/f0_signals.h"

namespace {

constexpr double kRate = 44100.0;
constexpr int kHop = 512;

std::vector<float> Estimate(int mode, const std::vector<float>& samples) {
  if (mode == 4) {
    DecimatedPipeline pipeline(DecimatedF0Settings{}, static_cast<float>(kRate));
    return pipeline.Run(samples);
  }
  FramePipeline pipeline(mode, static_cast<float>(kRate));
  return pipeline.Run(samples);
}

// The pitch in Hz (0 unvoiced) of every frame AnalyzeSound releases, and the analysis hop; *status the
// analysis's result.
std::vector<float> EstimateWithDriver(const std::vector<float>& samples, int rate, int* hop, int* status) {
  SynthesisParameterSet set;
  set.SetDefaults();
  NPW::CSMSAnalysis analysis(rate, &set);
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{samples.data(), static_cast<int>(samples.size()), rate};
  *status = analysis.AnalyzeSound(nullptr, &collection, &buffer);
  *hop = analysis.Hop();
  if (*status != NPW::CSMSAnalysis::kDone || analysis.track == nullptr) return {};
  std::vector<float> pitches;
  for (int32_t r = 0; r < analysis.track->RegionCount(); ++r) {
    const NPW::CSMSRegion* region = analysis.track->RegionAt(r);
    for (int32_t i = 0; i < region->FrameCount(); ++i) {
      const float cents = region->FrameAt(i)->pitch;
      pitches.push_back(cents > -3.0e38f && (region->FrameAt(i)->mask & NPW::FrameBits::Pitch) ? NPW::CentsToHz(cents) : 0.0f);
    }
  }
  return pitches;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--frames") {
    const int mode = std::atoi(argv[2]);
    const F0Signal signal = MakeF0Signal(argv[3], kRate);
    if ((mode != 0 && mode != 1 && mode != 3 && mode != 4) || signal.samples.empty()) {
      std::fprintf(stderr, "f0_eval: unknown mode or signal\n");
      return 2;
    }
    const std::vector<float> pitches = Estimate(mode, signal.samples);
    for (size_t k = 0; k < pitches.size(); ++k)
      std::printf("%zu\t%.3f\t%.2f\t%.2f\n", k, k * kHop / kRate, signal.f0At(k * kHop / kRate), pitches[k]);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--driver") {
    std::vector<int> rates;
    for (int i = 2; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
    if (rates.empty()) rates = {11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
    for (const int rate : rates) {
      int hop = kHop, status = 0;
      // A steady harmonic 220 Hz tone of 1 s: every frame clear of the ends should be voiced within 5 cents.
      std::vector<float> tone(static_cast<size_t>(rate > 0 ? rate : 0));
      for (size_t i = 0; i < tone.size(); ++i) {
        double x = 0.0;
        for (int h = 1; h <= 8 && h * 220.0 < 0.45 * rate; ++h) x += std::sin(2.0 * M_PI * h * 220.0 * i / rate) / h;
        tone[i] = static_cast<float>(8000.0 * x);
      }
      const std::vector<float> pitches = EstimateWithDriver(tone, rate, &hop, &status);
      if (status != NPW::CSMSAnalysis::kDone) {
        std::printf("mode=driver rate=%d refused=%d\n", rate, status);
        continue;
      }
      int frames = 0, unvoiced = 0;
      double worst = 0.0;
      for (size_t k = 0; k < pitches.size(); ++k) {
        const double t = static_cast<double>(k) * hop / rate;
        if (t < 0.1 || t > 0.9) continue;
        ++frames;
        if (!(pitches[k] > 0.0f)) {
          ++unvoiced;
          continue;
        }
        worst = std::max(worst, std::fabs(1200.0 * std::log2(pitches[k] / 220.0)));
      }
      for (const std::string& name : F0SignalNames()) {
        const F0Signal signal = MakeF0Signal(name, rate);
        const F0Score s = ScoreF0(signal, EstimateWithDriver(signal.samples, rate, &hop, &status), hop);
        std::printf("mode=driver rate=%d signal=%s frames=%d gross=%.1f%% cents=%.1f\n", rate, name.c_str(), s.frames,
                    s.grossPercent, s.cents);
      }
      std::printf("mode=driver rate=%d signal=tone220 frames=%d unvoiced=%d worst=%.2f\n", rate, frames, unvoiced, worst);
    }
    return 0;
  }
  std::vector<int> modes;
  for (int i = 1; i < argc; ++i) modes.push_back(std::atoi(argv[i]));
  if (modes.empty()) modes = {0, 1, 3, 4};
  for (int mode : modes) {
    if (mode != 0 && mode != 1 && mode != 3 && mode != 4) {
      std::fprintf(stderr, "f0_eval: mode %d is not one of 0, 1, 3, 4\n", mode);
      return 2;
    }
  }
  for (int mode : modes) {
    for (const std::string& name : F0SignalNames()) {
      const F0Signal signal = MakeF0Signal(name, kRate);
      const F0Score s = ScoreF0(signal, Estimate(mode, signal.samples), kHop);
      std::printf("mode=%d signal=%s frames=%d gross=%.1f%% cents=%.1f\n", mode, name.c_str(), s.frames, s.grossPercent,
                  s.cents);
    }
  }
  return 0;
}
