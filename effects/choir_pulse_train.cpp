// The choir template's pulse train: glottal pulses are scheduled one target period apart a little
// ahead of the current frame, in patterns of three or four with one or two reversed pulses whose
// lengths change from time to time, and on every second frame one pulse's spectrum (levels from the
// amplitude envelope, phases from the source's phase unwrapped along frequency) goes into the core's
// spectrum accumulators. The per-peak phase steps are kept for the track resynthesis.

#include <algorithm>
#include <cmath>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;

void CVoiceEffectProcessor::RunChoirPulseTrain(const CoreVoiceCall& call, float targetF0) {
  const int32_t capacity = std::min({choirTemplateCount, static_cast<int32_t>(choirTemplateTimes.size()),
                                     static_cast<int32_t>(choirTemplateValues.size())});
  if (capacity < 1 || !(targetF0 > 0.0f) || !std::isfinite(targetF0)) return;
  double* times = choirTemplateTimes.data();
  double* gains = choirTemplateValues.data();
  int32_t& length = choirTemplateSettings[0];
  int32_t& alternative = choirTemplateSettings[1];
  int32_t& base = choirTemplateSettings[2];
  int32_t& limit = choirTemplateSettings[3];
  if (length < 1) length = 1;

  // Pulse scheduling up to a quarter of the window ahead.
  const double period = 1.0 / targetF0;
  const double now = frameCounter * framePeriod;
  const double horizon = now + framePeriod * (WindowFactor() + 1e-8) * 0.25;
  if (choirPulseCount == 0) {
    times[0] = now + alignmentShift;
    gains[0] = 1.0;
    choirPulseCount = 1;
    choirPulseSerial = 1;
  }
  double next = times[choirPulseCount - 1] + period;
  while (next < horizon) {
    if (choirPulseCount >= capacity) {
      std::copy(times + 1, times + choirPulseCount, times);
      std::copy(gains + 1, gains + choirPulseCount, gains);
      --choirPulseCount;
    }
    const int32_t count = choirPulseCount;
    times[count] = next;
    gains[count] = 1.0;
    const int32_t r = ((choirPulseSerial - choirPatternOrigin + count) % length + length) % length;
    if (r < std::min(length - 1, 2)) {
      gains[count] = -(std::fabs(std::cos(2.0 * choirPulseSerial)) * 0.5 + 0.5);
    }
    if (r == 0) {
      ++choirRepetitions;
      if (choirRepetitions > limit) {
        const int32_t q = frameCounter % 2;
        alternative = q + 3;
        base = std::min(q + 2, 3);
        limit = frameCounter % 3 + 2;
        length = base;
        choirRepetitions = 0;
        choirPatternOrigin = choirPulseSerial + count;
      }
    }
    if (length == base && choirRepetitions >= 1) {
      length = alternative;
      choirRepetitions = 0;
      choirPatternOrigin = choirPulseSerial + count;
    }
    ++choirPulseCount;
    ++choirPulseSerial;
    next += period;
  }

  // The source's phase unwrapped along frequency, and its step at each peak.
  const CSMSFrame& source = *call.source;
  const float nyquist = call.nyquist;
  CEnvelope& phaseCurve = cubicWork[2];
  phaseCurve.Reset();
  const bool hasPeaks = source.Has(NPW::FrameBits::PeakFrequencies) && source.Has(NPW::FrameBits::PeakPhases);
  for (int32_t j = 0; hasPeaks && j < source.peakCount; ++j) {
    const float f = source.peakFrequencies[j];
    if (!(f > 0.0f)) continue;
    const int32_t points = phaseCurve.GetPointCount();
    const float y = points > 2 ? phaseCurve.PointAt(points - 2).value : 0.0f;
    const float step = static_cast<float>(NPW::PhaseDifference(source.peakPhases[j], NPW::WrapPhase(y)));
    if (j < kMaxHarmonics) peakPhaseSteps[static_cast<size_t>(j)] = step;
    phaseCurve.SetValue(f / nyquist, y + step);
  }
  const int32_t points = phaseCurve.GetPointCount();
  phaseCurve.SetValue(0.0, points > 2 ? phaseCurve.PointAt(1).value : 0.0f);
  phaseCurve.SetValue(1.0, points > 2 ? phaseCurve.PointAt(points - 2).value : 0.0f);

  // One pulse's spectrum on even frames; bins below half the pitch stay silent, with a fade to 0.8 of it.
  const int32_t n = call.reference->envelopeCount;
  const double scale = 44100.0 / (1024.0 * targetF0);
  const bool even = frameCounter % 2 == 0;
  for (int32_t s = 0; s < n; ++s) {
    spectrumRe[static_cast<size_t>(s)] = 0.0f;
    spectrumIm[static_cast<size_t>(s)] = 0.0f;
    if (!even) continue;
    const double x = n > 1 ? static_cast<double>(s) / (n - 1) : 0.0;
    const double u = call.frequencyWarp->GetValue(x);
    const float level = NPW::DbToAmplitude(call.amplitudeEnvelope->GetValue(u) + call.gainDb);
    const double phi = NPW::WrapPhase(phaseCurve.GetValue(u));
    const double f = nyquist * x;
    double a = level * scale;
    if (f < 0.5 * targetF0) {
      a = 0.0;
    } else if (f < 0.8 * targetF0) {
      a *= (f - 0.5 * targetF0) / (0.3 * targetF0);
    }
    spectrumRe[static_cast<size_t>(s)] += static_cast<float>(a * std::cos(phi));
    spectrumIm[static_cast<size_t>(s)] += static_cast<float>(a * std::sin(phi));
  }
}
