// Arbitrary audio through the whole-sound analysis with region splitting. The first byte chooses the
// sample rate (3 to 96 kHz), the second the F0 mode and window mode, the third region splitting, F0
// analysis, the region statistics, the tracker's hold and the spectrum's window source, the fourth the residual mode (0 .. 5), the sinusoid selector,
// the mel bands and their 24-band variant, the fifth the frame rate, the pre-analysis and the
// feature-only mode; the rest is read as float samples on the 16-bit scale (NaN, infinities and huge
// values included), at most half a second of them.
// Every run must finish with status 0 (rates below 11,025 Hz: refused with their status), and every
// frame must hold a pitch that is finite or -FLT_MAX (unvoiced, in cents).

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/curves/envelope_core.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/region_analysis.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/sms_collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // The rates with a decimation filter of their own, rates that borrow one, and rates below the lowest
  // the analysis takes.
  static const int kRates[] = {8000,  11025, 16000, 22050, 44100, 48000, 96000, 3000,
                               12000, 24000, 32000, 37800, 64000, 88200, 20000, 11024};
  const int rate = kRates[data[0] % 16];
  SynthesisParameterSet set;
  set.SetDefaults();
  // Bit 0 picks the default mode 4; otherwise bits 1 .. 3 pick any of the six (an even byte taken
  // modulo 6 would never reach the odd modes 1, 3 and 5).
  set.scalars.channel106 = static_cast<int8_t>((data[1] & 1) ? 4 : ((data[1] >> 1) & 7) % 6);
  set.tracks[0].SetValue(tkz::kEnvelopeWholeCurve, static_cast<float>((data[1] >> 4) % 3));
  set.tracks[47].SetValue(tkz::kEnvelopeWholeCurve, (data[2] & 1) ? 1.0f : 0.0f);
  set.tracks[20].SetValue(tkz::kEnvelopeWholeCurve, (data[2] & 2) ? 0.0f : 1.0f);
  set.scalars.channel124 = (data[2] >> 2) & 1;
  set.scalars.channel95 = (data[2] >> 3) & 1;           // the tracker's hold and re-analysis (mode 1)
  set.scalars.channel109 = (data[2] & 0x10) ? 0 : 1;  // the spectrum on the residual's window
  set.tracks[42].SetValue(tkz::kEnvelopeWholeCurve, static_cast<float>(data[3] % 6));
  set.tracks[45].SetValue(tkz::kEnvelopeWholeCurve, static_cast<float>((data[3] >> 3) % 3));
  set.scalars.channel103 = (data[3] >> 5) & 1;
  set.scalars.channel129 = (data[3] >> 6) & 1;
  static const float kFrameRates[] = {86.1328125f, 172.265625f, 43.06640625f, 100.0f};
  set.scalars.channel77 = kFrameRates[data[4] % 4];
  set.scalars.channel125 = (data[4] >> 2) & 1;
  set.scalars.channel128 = (data[4] >> 3) & 1;
  // The deconvolving residual solves a dense system of hop + 1 unknowns once: a short hop keeps a run
  // within the fuzzer's time.
  if (data[3] % 6 == 2) set.scalars.channel77 = static_cast<float>(rate) / 256.0f;
  std::vector<float> samples(std::min<size_t>((size - 5) / 4, static_cast<size_t>(rate / 2)));
  if (!samples.empty()) std::memcpy(samples.data(), data + 5, samples.size() * 4);

  NPW::CSMSRegionAnalysis analysis(rate, &set);
  NPW::CSMSCollection collection;
  NPW::AnalysisBuffer buffer{samples.data(), static_cast<int>(samples.size()), rate};
  // Rates below the lowest the analysis takes are refused with their status (and nothing analysed);
  // every other run ends with status 0.
  const int status = analysis.AnalyzeSound(nullptr, &collection, &buffer);
  if (rate < NPW::CSMSAnalysis::kLowestRate) {
    if (status != NPW::CSMSAnalysis::kUnsupportedRate || collection.GetElementCount() != 0) std::abort();
    return 0;
  }
  if (status != 0) std::abort();
  const NPW::CSMSGenericTrack* track = analysis.track;
  for (int32_t r = 0; r < track->RegionCount(); ++r) {
    const NPW::CSMSRegion* region = track->RegionAt(r);
    for (int32_t i = 0; i < region->FrameCount(); ++i) {
      const float pitch = region->FrameAt(i)->pitch;
      if (!(std::isfinite(pitch) || pitch == -FLT_MAX)) std::abort();
    }
  }
  return 0;
}
