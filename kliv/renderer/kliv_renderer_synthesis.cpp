// The spectral synthesis pass: one output frame per call turned into samples in the voice's ring.
// Voiced frames get their harmonic magnitudes settled (shaped toward the caller's envelope or
// smoothed across neighbouring frames), a minimum phase from the folded cepstrum of their harmonic
// log spectrum (smoothed against the previous frame's) plus a scaled and randomised share of each
// harmonic's stored phase offset; the frame's sinusoids are synthesised as a spectrum, transformed
// back, freed of the synthesis window and overlap-added pitch-synchronously around the frame centre.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/fft/spectral_frame_core.h"
#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/renderer/kliv_renderer_steps.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"

using tkz::kliv::FeatureValue;
using tkz::kliv::HasLFArray;
using tkz::kliv::IsVoicedFrame;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kRepeatedFrameMark = -123.0f;

// x modulo a positive length, in [0, length).
int32_t Wrap(int64_t x, int32_t length) {
  const int64_t r = x % length;
  return static_cast<int32_t>(r < 0 ? r + length : r);
}

int32_t Truncate(double x) { return tkz::SpectralFrameCore::TruncateToInt32(x); }

// Sample positions of the ring bookkeeping stay within +-2^30 (about 6.7 hours at 44.1 kHz), so that
// their sums and differences cannot overflow whatever times the frames carry.
constexpr int64_t kPositionLimit = int64_t{1} << 30;
int64_t SamplePosition(double x) {
  if (!(x > -static_cast<double>(kPositionLimit))) return -kPositionLimit;  // NaN included
  if (x > static_cast<double>(kPositionLimit)) return kPositionLimit;
  return static_cast<int64_t>(x);
}

bool HasPeaks(const NPW::CSMSFrame& frame) { return frame.peakCount > 0; }

// The largest power of two not above n (n >= 1).
int PowerOfTwoAtMost(int n) {
  int p = 1;
  while (p * 2 <= n) p *= 2;
  return p;
}

}  // namespace

int KLIVRenderer::SynthesizeFrames(int voice, int mode) {
  (void)mode;  // mode 3 runs only with the frames-only switch on, which this pass reads itself
  VoiceSynthesis& record = synthesis[voice];
  NPW::CSMSRegion* region = voices[voice].outputRegion;
  if (region == nullptr || record.frameIndex < 0 || record.ringLength < 1) return 0;
  const int32_t n = region->frameCount;
  const int32_t tail = decompositionWidth > 0 ? 1 : 5;
  const int32_t callerCount = hostMagnitudes != nullptr ? partialCount : 0;
  const int32_t kept = std::min(callerCount, tkz::kliv::kMaxHarmonics);

  // The last frame the pass will reach: the caller's array gets the envelope shaped for the frame
  // before it once more.
  int32_t i = record.frameIndex;
  if (i == n - tail && n > 0) {
    const NPW::CSMSFrame& frame = *region->frames[i];
    if (IsVoicedFrame(frame) && frame.peakCount >= 2 && callerCount > 0 && lastShapedIndex == i - 1) {
      const int32_t m = std::min(lastShapedCount, kept);
      if (m > 0) std::memcpy(hostMagnitudes, savedMagnitudes.data(), sizeof(float) * static_cast<size_t>(m));
    }
  }

  // Frames only: the frame is shaped (the caller's array receives its envelope) but the record is
  // left as it was, so the next call meets the same frame.
  const bool keepRecord = framesOnly != 0;
  const int32_t savedIndex = record.frameIndex;
  const int32_t savedCentre = record.lastCentre;
  const float savedHalfLength = record.lastHalfLength;
  const int32_t savedWrite = record.ringWrite;
  const int32_t savedWriteCopy = record.ringWriteCopy;
  const int32_t savedWritten = record.writtenPosition;
  const int32_t savedRead = record.readPosition;

  if (i < n - tail) SynthesizeOneFrame(voice, mode);

  if (keepRecord) {
    record.frameIndex = savedIndex;
    record.lastCentre = savedCentre;
    record.lastHalfLength = savedHalfLength;
    record.ringWrite = savedWrite;
    record.ringWriteCopy = savedWriteCopy;
    record.writtenPosition = savedWritten;
    record.readPosition = savedRead;
  }
  return 0;
}

void KLIVRenderer::ApplySynthesisGainOffset(NPW::CSMSFrame& frame, int32_t index) {
  const float offset = (preserveTKZEnergy == 0 || preserveTKZEnergy == 3) ? levelCorrection : 0.0f;
  if (index != lastShapedIndex && offset != 0.0f) {
    for (int k = 1; k < frame.peakCount; ++k) {
      if (frame.peakFrequencies[k] > 0.0f) frame.peakMagnitudes[k] += offset;
    }
    NPW::CEnvelope* curve = frame.peakEnvelopeCurve;
    if (curve != nullptr && frame.Has(NPW::FrameBits::PeakEnvelopeCurve) && curve->IsPointCurve()) {
      for (int32_t p = 0; p < curve->GetPointCount(); ++p) curve->PointAt(p).value += offset;
    }
  }
  lastShapedIndex = index;
}

void KLIVRenderer::SynthesizeOneFrame(int voice, int mode) {
  (void)mode;
  VoiceSynthesis& record = synthesis[voice];
  NPW::CSMSRegion* region = voices[voice].outputRegion;
  const int32_t n = region->frameCount;
  const int32_t i = record.frameIndex;
  NPW::CSMSFrame& c = *region->frames[i];
  const NPW::CSMSFrame& p = *region->frames[i > 0 ? i - 1 : 0];
  const NPW::CSMSFrame& x = *region->frames[std::min(i + 1, n - 1)];
  const float lambda = tkz::kliv::kDbToLog;
  const bool voiced = IsVoicedFrame(c);
  const int32_t callerCount = hostMagnitudes != nullptr ? partialCount : 0;
  const int32_t kept = std::min(callerCount, tkz::kliv::kMaxHarmonics);
  if (!synthesisFrame) synthesisFrame = std::make_unique<NPW::CSMSFrame>();
  NPW::CSMSFrame& local = *synthesisFrame;
  float* S = spectrum.get();
  float* previous = previousLogSpectrum.get();
  if (!voiced) previous[0] = tkz::kliv::kEmptySpectrumMark;

  if (!voiced || c.peakCount < 2 || !c.peakMagnitudes || !c.peakFrequencies || !c.peakPhases) {
    ApplySynthesisGainOffset(c, i);
    c.CopyTo(local, NPW::FullComponentMask, 1);
  } else {
    const int32_t count = c.peakCount;
    const int M = std::min(4 * PowerOfTwoAtMost(count), tkz::kliv::kLargestTransform);
    const int harmonics = std::min(count, M / 2);
    std::fill(S, S + M + 2, 0.0f);

    bool smoothNeighbours = false;
    if (callerCount < 1) {
      if (i != lastShapedIndex) {
        ApplySynthesisGainOffset(c, i);
        for (int h = 1; h < harmonics; ++h) S[2 * h] = std::max(c.peakMagnitudes[h], -100.0f) * lambda;
        // The modulation goes back onto the magnitudes; the log spectrum keeps the values before.
        if (HasLFArray(c) && count > 2) {
          const int last = std::min(count, c.envelopeCount);
          for (int h = 2; h < last; ++h) c.peakMagnitudes[h] += c.envelopeMagnitudes[h];
        }
        smoothNeighbours = true;
      }
    } else if (i != lastShapedIndex || forceReshape != 0) {
      ShapeFrameSpectrum(c, S, lambda, harmonics);
      std::memcpy(savedMagnitudes.data(), hostMagnitudes, sizeof(float) * static_cast<size_t>(kept));
      lastShapedIndex = i;
      lastShapedCount = callerCount;
    } else {
      std::memcpy(hostMagnitudes, savedMagnitudes.data(), sizeof(float) * static_cast<size_t>(kept));
    }

    if (framesOnly == 0) {
      // Mean pitch of the voiced frames around this one (stopping at a gap before it).
      double pitchSum = 0.0;
      int pitchCount = 0;
      for (int32_t k = std::min(i + 5, n - 1); k >= std::max(i - 5, 0); --k) {
        const NPW::CSMSFrame& q = *region->frames[k];
        if (HasPeaks(q) && IsVoicedFrame(q)) {
          pitchSum += q.GetPitchCents();
          ++pitchCount;
        } else if (k <= i) {
          break;
        }
      }
      const float meanCents = pitchCount > 0 ? static_cast<float>(pitchSum / pitchCount) : c.GetPitchCents();
      const float meanHz = NPW::CentsToHz(meanCents);

      if (smoothNeighbours) SmoothAcrossNeighbours(voice, S, harmonics);

      tkz::kliv::MinimumPhaseFromLogAmplitudes(*frameProcessor, S, M);
      const bool hasFeatures = c.Has(NPW::FrameBits::FeatureBlock) && c.featureBlock;
      tkz::kliv::SmoothTowardPreviousSpectrum(S, previous, M, tkz::kliv::kSpectrumFloats,
                                              tkz::kliv::PreviousSpectrumWeight(hasFeatures, FeatureValue(c, 10)),
                                              &previousSpectrumExtent);
      SetHarmonicPhases(c, S, harmonics, meanHz);
      CorrectLevelJumpPhases(c, p, S, harmonics);
      c.CopyTo(local, NPW::FullComponentMask, 1);
    }
  }

  OverlapAddFrame(voice, c, p, x, local);
}

void KLIVRenderer::SmoothAcrossNeighbours(int voice, float* S, int harmonics) {
  const VoiceSynthesis& record = synthesis[voice];
  const NPW::CSMSRegion* region = voices[voice].outputRegion;
  const int32_t n = region->frameCount;
  const int32_t i = record.frameIndex;
  NPW::CSMSFrame& c = *region->frames[i];
  const int W = neighbourWindow != 0 ? 5 : 2;
  const int D = neighbourWindow != 0 ? 11 : 5;
  const float lambda = tkz::kliv::kDbToLog;
  const float cPitch = c.GetPitchCents();
  const float cLevel = FeatureValue(c, 6);

  struct Neighbour {
    const NPW::CSMSFrame* frame;
    float weight;
    float ratio;
  };
  Neighbour neighbours[11];
  int used = 0;
  for (int32_t k = std::min(i + W, n - 1); k >= std::max(i - W, 0) && used < 11; --k) {
    const NPW::CSMSFrame* q = region->frames[k];
    if (!HasPeaks(*q) || !IsVoicedFrame(*q) || !q->peakMagnitudes) continue;
    const double position = static_cast<double>(k - i + W + 1) / (D + 1);
    float weight = static_cast<float>((std::sin(2.0 * kPi * position - kPi / 2.0) + 1.0) / 2.0);
    const float d = cLevel - FeatureValue(*q, 6);
    if (d > 0.0f) weight = weight / (1.0f + d / 3.0f);
    neighbours[used++] = {q, weight, std::pow(2.0f, (cPitch - q->GetPitchCents()) / 1200.0f)};
  }

  for (int h = 1; h < harmonics; ++h) {
    float value = c.peakMagnitudes[h];
    double sum = 0.0;
    double weights = 0.0;
    for (int j = 0; j < used; ++j) {
      const Neighbour& q = neighbours[j];
      if (h >= q.frame->peakCount) continue;
      sum += q.weight * tkz::kliv::MagnitudeAtHarmonic(*q.frame, h, q.ratio);
      weights += q.weight;
    }
    if (weights != 0.0) value = static_cast<float>(sum / weights);
    if (h == 1) c.peakMagnitudes[1] = value;
    S[2 * h] = std::max(value, -100.0f) * lambda;
  }
}

void KLIVRenderer::SetHarmonicPhases(NPW::CSMSFrame& c, const float* S, int harmonics, float meanHz) {
  const float b3 = std::min(meanHz / 200.0f, 2.0f);
  const float j0 = 0.75f - 0.25f * b3;
  const float lowBand = std::max(3.5f * c.peakFrequencies[1], 30.0f);
  const bool inWindow = phaseScale != 1.0 && c.time >= phaseScaleStart && c.time < phaseScaleEnd;
  const float attenuation = inWindow ? static_cast<float>(phaseScale) : 1.0f;
  const bool repeated = c.Has(NPW::FrameBits::PeakMagnitudeOffset) && c.peakMagnitudeOffset == kRepeatedFrameMark;
  for (int h = 1; h < harmonics; ++h) {
    const float f = c.peakFrequencies[h];
    const double minimumPhase = h == 1 ? -1.5 : S[2 * h + 1];
    float phi = c.peakPhases[h];
    const float share = j0 + (0.25f - j0) * std::min(f / 2000.0f, 1.0f);
    if (phi > 50.0f) {
      // A harmonic that shares its source peak with the one below: always randomised.
      phi = (phi - 100.0f) * attenuation;
      phi = ((1.0f - share) * NextTableRandom() + share) * phi;
    } else {
      phi *= attenuation;
      if (repeated) phi = ((1.0f - share) * NextTableRandom() + share) * phi;
    }
    if (f < lowBand) phi *= (f / lowBand) * (f / lowBand);
    if (h == 1) {
      phi = 0.0f;
    } else if (h == 2) {
      phi *= 0.5f;
    }
    if (decompositionWidth > 0 && h < hfc) phi = 0.0f;
    if (f < 30000.0f) c.peakPhases[h] = static_cast<float>(NPW::WrapPhase(phi + minimumPhase));
    if (h == 1) c.peakPhases[1] = -1.5f;
  }
}

void KLIVRenderer::CorrectLevelJumpPhases(NPW::CSMSFrame& c, const NPW::CSMSFrame& p, const float* S,
                                          int harmonics) {
  if (!(c.time > p.time) || !IsVoicedFrame(c) || !IsVoicedFrame(p) || p.peakCount < 2 || !p.peakMagnitudes) return;
  const float ratio = std::pow(2.0f, (c.GetPitchCents() - p.GetPitchCents()) / 1200.0f);
  for (int h = 1; h < harmonics; ++h) {
    const float d = h < p.peakCount ? c.peakMagnitudes[h] - tkz::kliv::MagnitudeAtHarmonic(p, h, ratio) : 0.0f;
    if (d > 6.0f) {
      // A harmonic that jumps up takes more of the minimum phase, as a new onset would.
      const float pull = std::min(c.peakFrequencies[h] / 6000.0f, 1.0f) * std::min((d - 6.0f) / 2.0f, 1.0f);
      c.peakPhases[h] += static_cast<float>(NPW::PhaseDifference(S[2 * h + 1], c.peakPhases[h]) * pull);
    }
  }
}

void KLIVRenderer::OverlapAddFrame(int voice, NPW::CSMSFrame& c, const NPW::CSMSFrame& p, const NPW::CSMSFrame& x,
                                   NPW::CSMSFrame& local) {
  VoiceSynthesis& record = synthesis[voice];
  const int32_t ringLength = record.ringLength;
  const bool cVoiced = IsVoicedFrame(c);
  const bool pVoiced = IsVoicedFrame(p);
  const int32_t lp = longestPeriod;

  const float beta = cVoiced && pVoiced ? voicedOverlap : (!cVoiced && !pVoiced ? unvoicedOverlap : transitionOverlap);
  const int64_t centre = SamplePosition(std::floor(static_cast<double>(sampleRate) * c.time + 0.5));
  const int64_t nextCentre = SamplePosition(std::floor(sampleRate * static_cast<float>(x.time) + 0.5f));
  int32_t period = unvoicedPeriod;
  if (cVoiced) {
    const double f = c.Has(NPW::FrameBits::PitchInCents) ? 440.0 * std::pow(2.0, c.pitch / 1200.0) : c.pitch;
    period = Truncate(sampleRate / f);
  }
  const int32_t half = std::min(period, lp);
  int64_t written = record.writtenPosition;

  if (framesOnly == 0 && half >= 1) {
    int64_t crossfade = Truncate(std::min(record.lastHalfLength, static_cast<float>(half)) * beta);
    double anchor;
    if (!pVoiced || (cVoiced && static_cast<float>(half) > record.lastHalfLength)) {
      anchor = record.lastHalfLength / 2.0 + record.lastCentre;
    } else {
      anchor = static_cast<double>(centre - half / 2);
    }
    const double lastCentre = record.lastCentre;
    int64_t lead = static_cast<int64_t>(
        static_cast<double>(centre) - std::min(static_cast<double>(centre - crossfade),
                                               std::max(lastCentre + static_cast<double>(crossfade), anchor)));
    if (pVoiced && cVoiced && centre - lead < record.lastCentre) {
      lead = std::min(lead, centre - record.lastCentre);
      crossfade = lead / 2;
    }

    // The ring write index stays in [0, ring length) whatever the sign of the frame's start.
    const int64_t start = centre - lead;
    record.ringWrite = Wrap(start, ringLength);
    written = start;
    const int64_t firstWrite = start - crossfade;
    if (firstWrite < 0 && record.frameIndex == 0) {
      record.ringWrite = Wrap(firstWrite, ringLength);
      written = firstWrite;
    }
    const int32_t cursor = Wrap(firstWrite, ringLength);
    int32_t advance = lp;

    if (silentUntil > x.time) {
      ZeroRing(record, cursor, crossfade + lp + lead);
    } else if (synthesisEnabled == 0) {
      advance = 0;
    } else {
      WriteFrameSignal(voice, c, local, half, beta, period, lead, crossfade, cursor);
    }
    record.ringWrite = Wrap(static_cast<int64_t>(record.ringWrite) + advance, ringLength);
    written += advance;
  }

  // A period longer than the longest one leaves silence up to the next frame's centre.
  if (period >= lp && written < nextCentre) {
    const int64_t gap = nextCentre - written;
    ZeroRing(record, record.ringWrite, gap);
    record.ringWrite = Wrap(static_cast<int64_t>(record.ringWrite) + gap, ringLength);
    written = nextCentre;
  }

  record.writtenPosition = static_cast<int32_t>(std::clamp<int64_t>(written, -kPositionLimit, kPositionLimit));
  ++record.frameIndex;
  record.lastCentre = static_cast<int32_t>(centre);
  record.lastHalfLength = static_cast<float>(half);
  record.ringWriteCopy = record.ringWrite;
}

void KLIVRenderer::ZeroRing(VoiceSynthesis& record, int32_t from, int64_t count) {
  if (count <= 0) return;
  float* ring = record.ring.data();
  // Beyond one ring length every value is cleared anyway.
  if (count >= record.ringLength) {
    std::fill(ring, ring + record.ringLength, 0.0f);
    return;
  }
  // Up to the ring's end, then on from its start.
  const int64_t first = std::min<int64_t>(count, record.ringLength - from);
  std::fill(ring + from, ring + from + first, 0.0f);
  std::fill(ring, ring + (count - first), 0.0f);
}

void KLIVRenderer::WriteFrameSignal(int voice, NPW::CSMSFrame& c, NPW::CSMSFrame& local, int32_t half, float beta,
                                    int32_t period, int64_t lead, int64_t crossfade, int32_t cursor) {
  VoiceSynthesis& record = synthesis[voice];
  const int32_t ringLength = record.ringLength;
  float* ring = record.ring.data();
  float* B = ifftBuffer.get();
  const int32_t lp = longestPeriod;

  // The frame signal: the sinusoids of one window length (N = Nw - 1 samples), centred.
  const int32_t nw = c.windowLength;
  const bool sized = nw >= 5 && nw <= tkz::kliv::kLargestTransform + 1;
  float offset = 0.0f;
  if (sized) {
    const int32_t size = nw - 1;
    std::fill(B, B + nw + 1, 0.0f);
    if (HasPeaks(c) && c.peakFrequencies && c.peakMagnitudes) {
      NPW::CSMSFrame& f = IsVoicedFrame(c) ? local : c;
      frameProcessor->SetWindowType(static_cast<uint8_t>(windowKind));
      const float m0 = f.peakMagnitudes[0];
      f.peakMagnitudes[0] = -200.0f;
      offset = f.GetPitchHz() > 0.0f ? 0.0f : m0;
      if (f.peakPhases) {
        if (settings[voice].robotizer != 0) {
          const float phase = record.frameIndex % 2 != 0 ? static_cast<float>(kPi) : 0.0f;
          for (int k = 0; k < f.peakCount; ++k) f.peakPhases[k] = phase;
        } else {
          // The phase advance for the rounding of the centre to a whole sample.
          const double centre = std::floor(static_cast<double>(sampleRate) * c.time + 0.5);
          const double shift = 2.0 * kPi * (centre - static_cast<double>(sampleRate) * c.time) / sampleRate;
          for (int k = 1; k < f.peakCount; ++k) {
            f.peakPhases[k] = static_cast<float>(NPW::WrapPhase(f.peakFrequencies[k] * shift + f.peakPhases[k]));
          }
        }
      }
      frameProcessor->SynthesizeFrame(f, B, static_cast<int>(sampleRate), frameProcessor->PreviousFrame(), size / 2,
                                      0, frameProcessor->Overlap(), 1.0f);
      frameProcessor->PreviousFrame().time = f.time;
      frameProcessor->InverseTransform(B, size);
    }

    // Centre the frame at B[N / 2] and divide the synthesis window out.
    const int32_t halfWindow = nw / 2;
    for (int32_t j = 0; j < halfWindow; ++j) std::swap(B[j], B[j + halfWindow]);
    int k = 0;
    while (4 * (1 << k) < size && k < tkz::kliv::kKlivWindowCount - 1) ++k;
    const float* window = tkz::kliv::KlivWindow(k);
    const int32_t windowLength = tkz::kliv::KlivWindowLength(k);
    for (int32_t j = 0; j < nw; ++j) {
      const float w = j < windowLength ? window[j] : 0.0f;
      B[j] = w > 0.0f ? B[j] / w + offset : offset;
    }
  }

  // Overlap-add around the centre: a sin^2 crossfade with what the ring holds from the frame before,
  // a short fade at the end of a period-length signal, a linear fade-out for long periods.
  const int64_t doubled = 2 * crossfade;
  // The crossfade's weights, made once for each length that fits the table.
  const bool tabulated = period < lp && doubled > 0 && doubled <= static_cast<int64_t>(crossfadeWeights.size());
  auto crossfadeWeight = [doubled](int64_t j) {
    const double s = std::sin(static_cast<double>(j) / doubled * kPi / 2.0);
    return static_cast<float>(s * s);
  };
  if (tabulated && crossfadeLength != doubled) {
    for (int64_t j = 0; j < doubled; ++j) crossfadeWeights[static_cast<size_t>(j)] = crossfadeWeight(j);
    crossfadeLength = doubled;
  }
  const int32_t fadeIn = Truncate(half * beta);
  const bool fresh = crossfade == 0 || record.lastHalfLength == 0.0f;
  int64_t origin = -crossfade;
  int64_t m = static_cast<int64_t>(nw / 2) - lead - crossfade;
  int64_t l = -crossfade;
  const int64_t end = static_cast<int64_t>(lp) + lead;
  // Positions before the frame signal are not written: step over them at once (a frame far after the
  // last one would otherwise walk the whole gap).
  if (m < 0) {
    const int64_t skip = std::min(-m, std::max<int64_t>(end - l, 0));
    l += skip;
    m += skip;
    origin += skip;
    cursor = Wrap(static_cast<int64_t>(cursor) + skip, ringLength);
  }
  // Past the frame signal every position is cleared: those are filled at once after the loop.
  const int64_t signalLength = sized ? static_cast<int64_t>(nw) : 0;
  const int64_t signalEnd = std::min(end, l + std::max<int64_t>(signalLength - m, 0));
  for (; l < signalEnd; ++l, ++m) {
    if (m < 0) {
      ++origin;
    } else {
      float v = B[m];
      if (fresh) {
        if (l < 0) {
          v = 0.0f;
        } else if (l < fadeIn) {
          v = v * static_cast<float>(l) / static_cast<float>(fadeIn);
        }
      }
      if (period < lp) {
        if (l < origin + doubled) {
          const float w = tabulated ? crossfadeWeights[static_cast<size_t>(l - origin)] : crossfadeWeight(l - origin);
          ring[cursor] = (1.0f - w) * ring[cursor] + w * v;
        } else if (m >= nw - 20) {
          ring[cursor] = v * static_cast<float>(nw - m - 1) / 20.0f;
        } else {
          ring[cursor] = v;
        }
      } else if (l < half - fadeIn) {
        ring[cursor] = v;
      } else if (l < half) {
        ring[cursor] = v * static_cast<float>(half - l) / static_cast<float>(fadeIn);
      } else {
        ring[cursor] = 0.0f;
      }
    }
    if (++cursor == ringLength) cursor = 0;
  }
  if (l < end) ZeroRing(record, cursor, end - l);
}
