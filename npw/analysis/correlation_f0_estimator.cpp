/*
 * Estimates the pitch of slots[stageSlot] from one block of input by spectral autocorrelation.
 * Process evens out the block's amplitude, takes its power spectrum with the processor, keeps what
 * stands above a smoothed copy, turns that into a lag function and the lag function's
 * autocorrelation, weights each lag by harmonic-sum and prominence evidence at its frequency and
 * picks the strongest. A clarity value from the lag function's peak decides voicing. The
 * hysteresis for that decision is held in voiced and dropCount, so blocks must arrive in frame
 * order.
 */
#include "npw/analysis/correlation_f0_estimator.h"

#include <algorithm>
#include <cmath>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/sms/frame_layout.h"

namespace {

float LargestOver(const float* values, int from, int to) {  // [from, to), at least 0
  float top = 0.0f;
  for (int k = std::max(from, 0); k < to; ++k) top = std::max(top, values[k]);
  return top;
}

void DivideBy(float* values, int count, float divisor) {
  if (divisor > 0.0f)
    for (int k = 0; k < count; ++k) values[k] /= divisor;
}

}  // namespace

CorrelationF0Estimator::CorrelationF0Estimator(const SynthesisParameterSet* parameterSet, float sampleRate)
    : processor(std::make_unique<NPW::SpectralFrameProcessor>(1024, 10, 2.0f, 50, 0, 0, 0)),
      parameters(parameterSet),
      blockLength(static_cast<int>(sampleRate) == 22050 ? 1505 : 3009),
      halfBlock(static_cast<int>(sampleRate) == 22050 ? 752 : 1504),
      copyLength(blockLength),
      copyOffset(halfBlock),
      rate(sampleRate),
      nyquist(sampleRate * 0.5f),
      work(blockLength),
      harmonicSum(kCurveBufferFloats),
      ratio(kCurveBufferFloats),
      weighted(kCurveBufferFloats) {
  if (parameters != nullptr) {
    minF0 = parameters->GetValue(12, 0.0f);
    defaultF0 = parameters->GetValue(13, 0.0f);
    maxF0 = parameters->GetValue(14, 0.0f);
  }
}

CorrelationF0Estimator::~CorrelationF0Estimator() {
  delete gainCurve;
  delete smoothCurve;
}

int CorrelationF0Estimator::Process(FrameSlot* slots, const float* block) {
  // Without slots, a block or a positive rate, nothing is written and the last lag and clarity are
  // kept.
  if (slots == nullptr || block == nullptr || !(rate > 0.0f)) return 0;
  FrameSlot& slot = slots[stageSlot];
  const int N = blockLength;
  const float Nq = nyquist;
  const float v = oversampling;
  int u = 0;
  float clarity = 0.0f;
  float* Q = weighted.data();
  float refinedLag = 0.0f;
  bool silent = true;
  for (int i = 0; i < N && silent; ++i) silent = block[i] == 0.0f;
  bool finite = true;
  for (int i = 0; i < N && finite; ++i) finite = std::isfinite(block[i]);

  // An all-zero or non-finite block skips the analysis: the frame gets pitch 0 and clarity 0, and
  // dropCount is left as it was.
  if (silent || !finite) {
    voiced = 0;
  } else {
    // Conditioning: the mean removed, each quarter raised towards the loudest (at most twice).
    double mean = 0.0;
    for (int i = 0; i < N; ++i) mean += block[i];
    mean /= N;
    float quarter[4];
    float M = 0.0f;
    for (int q = 0; q < 4; ++q) {
      const int from = static_cast<int>(std::floor(N * q / 4.0 + 0.5)), to = static_cast<int>(std::floor(N * (q + 1) / 4.0 + 0.5));
      quarter[q] = 0.0f;
      for (int i = from; i < to; ++i) quarter[q] = std::max(quarter[q], std::fabs(static_cast<float>(block[i] - mean)));
      M = std::max(M, quarter[q]);
    }
    float a[4];
    // Each quarter is raised by the loudest quarter's peak over its own, capped at 2; a silent
    // quarter keeps 1. Peaks of 0.5, 1, 1 and 0.2 give gains of 2, 1, 1 and 2.
    for (int q = 0; q < 4; ++q) a[q] = quarter[q] > 0.0f ? std::min(M / quarter[q], 2.0f) : 1.0f;
    if (gainCurve == nullptr) gainCurve = new NPW::CEnvelope();
    gainCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, a[0], 2, 0, 0);
    gainCurve->SetValue(0.0, a[0]);
    gainCurve->SetValue(0.125, a[0]);
    gainCurve->SetValue(0.375, a[1]);
    gainCurve->SetValue(0.625, a[2]);
    gainCurve->SetValue(0.875, a[3]);
    gainCurve->SetValue(1.0, a[3]);
    for (int i = 0; i < N; ++i)
      work[i] = static_cast<float>(block[i] - mean) * gainCurve->GetValue(static_cast<double>(i) / N);

    processor->AnalyzeFloatFrame(work.data(), N, windowType, 0.0f, &power, nullptr, &binCount, 2, &transform, v, 0, 0, 0, 1);
    const int L = binCount;
    // A spectrum of fewer than 16 bins, or of more than the curve buffers hold, gives pitch 0 and
    // clarity 0 without touching the voicing state.
    if (L >= 16 && L <= kCurveBufferFloats) {
      float* P = power.data();
      // The band below about 2.2 kHz, with a falling edge from about 730 Hz.
      const int Y = std::min(L, static_cast<int>(std::floor(L / 10.0 * 22050.0 / Nq + 0.5)));
      const int X = static_cast<int>(std::floor(L / 30.0 * 22050.0 / Nq + 0.5));
      for (int k = Y; k <= L; ++k) P[k] = 0.0f;
      for (int k = std::max(X, 0); k < Y; ++k) P[k] *= 1.0f - static_cast<float>(k - X) / (Y - X);
      const int bin20 = static_cast<int>(20.0f / Nq * L);
      const int top = std::min({L / 10, static_cast<int>(L * std::min(Nq, 2500.0f) / Nq), Y});
      const float m = LargestOver(P, 0, Y);
      if (m > 0.0f)
        for (int k = 0; k <= Y; ++k) P[k] = m * std::pow(P[k] / m, 0.125f);

      // What stands above the smoothed spectrum.
      if (peaky.size() < static_cast<size_t>(L + 1)) peaky.assign(L + 1, 0.0f);
      float* S = peaky.data();
      std::fill(S, S + L + 1, 0.0f);
      std::copy(P, P + Y, S);
      if (smoothCurve == nullptr) smoothCurve = new NPW::CEnvelope();
      smoothCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -1e20f, 1e20f, 0.0f, 2, 0, 0);
      const int step = std::max(1, static_cast<int>(9 * v));
      float lastValue = 0.0f, largestPoint = 0.0f;
      for (int j = 0;; j += step) {
        const int from = std::clamp(j - step, 0, Y - 1), to = std::clamp(j + step, 0, Y - 1);
        double sum = 0.0;
        for (int k = from; k <= to; ++k) sum += S[k];
        lastValue = static_cast<float>(sum / (to - from + 1));
        smoothCurve->SetValue(static_cast<double>(j) / L, lastValue);
        largestPoint = std::max(largestPoint, lastValue);
        if (j + step >= Y) break;
      }
      float first = -1e10f;
      for (int k = 0; k < std::min(static_cast<int>(4 * v), Y); ++k) first = std::max(first, S[k]);
      smoothCurve->SetValue(0.0, first);
      smoothCurve->SetValue(1.0, lastValue);
      largestPoint = std::max({largestPoint, first, 0.0f});
      smoothCurve->SetUniform(1);
      // S keeps only what exceeds the smoothed curve. It is then tilted linearly down to 0 at Y
      // and scaled by the curve's level relative to its largest point.
      for (int k = 0; k <= Y && k <= L; ++k) S[k] = std::max(0.0f, S[k] - smoothCurve->GetValue(static_cast<double>(k) / L));
      if (largestPoint > 0.0f)
        for (int k = 0; k <= Y && k <= L; ++k)
          S[k] *= (1.0f - static_cast<float>(k) / Y) * smoothCurve->GetValue(static_cast<double>(k) / L) / largestPoint;

      // First lag function: the inverse transform of S, half-wave rectified.
      float* r = transform.data();
      std::fill(r, r + 2 * L + 2, 0.0f);
      for (int k = 0; k < Y; ++k) r[2 * k] = S[k];
      r[2 * L] = S[L];
      processor->InverseTransform(r, 2 * L);
      const int W = static_cast<int>(std::floor(2.0f * L / v + 0.5f));
      const int half = W / 2;
      for (int k = 0; k < W; ++k) r[k] = std::max(0.0f, r[k]);
      // Its autocorrelation (the power spectrum of the lag function in the n + 2 layout: every bin
      // becomes (re^2 + im^2, 0)).
      std::fill(r + W, r + W + 2, 0.0f);
      processor->ForwardTransform(r, W);
      for (int k = 0; k <= W / 2; ++k) {
        r[2 * k] = r[2 * k] * r[2 * k] + r[2 * k + 1] * r[2 * k + 1];
        r[2 * k + 1] = 0.0f;
      }
      processor->InverseTransform(r, W);
      float* lag = r;
      // Everything before the first local minimum is cleared, which removes the lobe around lag 0;
      // with no minimum before half - 1, nothing is cleared.
      for (int i = 1; i <= half - 2; ++i) {
        if (lag[i] <= lag[i - 1] && lag[i] <= lag[i + 1]) {
          std::fill(lag, lag + i, 0.0f);
          break;
        }
      }
      for (int k = 0; k < half; ++k) lag[k] = std::max(0.0f, lag[k]);

      // Harmonic sum H over candidate bins.
      float* H = harmonicSum.data();
      std::fill(H, H + L + 1, 0.0f);
      // H[V] averages, over the harmonics n·V below Y, the squared spectrum's largest value within
      // two bins: V = 10 with Y = 205 averages 20 harmonics.
      for (int k = 0; k <= Y; ++k) P[k] *= P[k];
      for (int V = std::max(bin20, 1); V < top; ++V) {
        double sum = 0.0;
        int count = 0;
        for (int n = 1;; ++n) {
          int b = static_cast<int>(std::floor(static_cast<double>(n) * V + 0.5));
          if (b >= Y) break;
          if (b < 2) b = 1;
          b = std::min(b, Y - 1);
          sum += LargestOver(P, b < 3 ? 0 : b - 2, std::min(b + 2, Y - 1) + 1);
          ++count;
        }
        H[V] = count > 0 ? static_cast<float>(sum / count) : 0.0f;
      }
      DivideBy(H, L + 1, LargestOver(H, 0, top));
      // Prominence ratio R.
      float* R = ratio.data();
      std::fill(R, R + L + 1, 0.0f);
      double running = 0.0;
      int summedTo = -1;
      const float b30 = 30.0f / Nq * L;
      // R[k] is P[k] over the sum of P up to bin 1.5k, capped at 0.05 and faded towards 0 below 30
      // Hz. summedTo only advances, so all the sums take one pass.
      for (int k = 0; k < top; ++k) {
        const int end = std::min(k + k / 2, Y - 1);
        while (summedTo < end) running += P[++summedTo];
        R[k] = running > 0.0 ? static_cast<float>(std::min(P[k] / running, 0.05)) : 0.0f;
        if (k < b30) R[k] *= k / b30;
      }
      DivideBy(R, L + 1, LargestOver(R, 0, top));
      DivideBy(H, L + 1, LargestOver(H, 0, top));
      // Evidence G (in P's place).
      float* G = P;
      std::fill(G, G + L + 1, 0.0f);
      for (int k = bin20; k < top; ++k) {
        if (k < 0) continue;
        // The neighbourhood is one bin wide below bin 18 and two bins from there up. G multiplies
        // the two evidences' local maxima, each scaled and capped at 1.
        const int w = std::max(1, static_cast<int>(std::floor(std::min(k / 3, 6) * 0.25 + 0.5)));
        const int from = std::max(0, k - w), to = std::min(k + w, top - 1) + 1;
        G[k] = std::min(1.0f, 1.7f * LargestOver(R, from, to)) * std::min(1.0f, 1.4f * LargestOver(H, from, to));
      }
      DivideBy(G, L + 1, LargestOver(G, 0, top));

      const float A = LargestOver(lag, 0, half);
      DivideBy(lag, half, A);
      float B = 0.0f;
      for (int t = 0; t < half; ++t) {
        Q[t] = 0.0f;
        if (t == 0) continue;
        // c is the spectrum bin of the frequency rate / t that lag t stands for, with the evidence
        // interpolated between bins fc and fc + 1. Lags whose bin lies at or beyond top stay 0.
        const float c = rate / (static_cast<float>(t) / L * Nq);
        if (c > L - 1 || c >= top) continue;
        const int fc = static_cast<int>(std::floor(c));
        Q[t] = lag[t] * (G[fc] + (G[fc + 1] - G[fc]) * (c - fc));
        if (Q[t] > B) {
          B = Q[t];
          u = t;
        }
      }
      DivideBy(Q, half, B);
      refinedLag = static_cast<float>(u);
      // Clarity maps the lag function's peak A on a log scale against a reference that shrinks for
      // lags above 250 Hz: A = ref gives 1, ref/10 gives 0.5, and ref/100 or less gives 0.
      double ref = 2000000.0 * v * v;
      if (u > 0) ref /= std::max(1.0, static_cast<double>(rate) / u / 250.0);
      const double level = A > 0.0f ? -std::log10(A / ref) : 2.0;
      clarity = static_cast<float>((2.0 - std::max(0.0, std::min(2.0, level))) * 0.5);
      if (B <= 0.0f) voiced = clarity > threshold;
      // Voicing starts above 0.51 and ends only after two consecutive blocks below 0.46; any block
      // in between resets the count.
      if (!voiced) {
        if (clarity > threshold + hysteresis) {
          voiced = 1;
          dropCount = 0;
        }
      } else if (clarity >= threshold - hysteresis) {
        dropCount = 0;
      } else if (++dropCount >= 2) {
        voiced = 0;
      }
      // Parabolic refinement: Q = 0.5, 1, 0.7 around u gives d = -0.8 and a lag of u + 0.125.
      if (u > 1 && u < L - 1 && u + 1 < half) {
        const float d = Q[u - 1] - 2.0f * Q[u] + Q[u + 1];
        if (d != 0.0f) refinedLag = u + (Q[u - 1] - Q[u + 1]) * 0.5f / d;
      }
    }
  }
  lastLag = u;
  lastClarity = clarity;
  if (slot.HoldsFrame()) {
    slot.frame->mask |= NPW::FrameBits::Pitch;
    // The pitch is 2·Nq / lag, that is rate / lag: a refined lag of 100.25 at 44.1 kHz gives about
    // 439.9 Hz.
    slot.frame->pitch = refinedLag > 0.0f && voiced ? 2.0f * Nq / refinedLag : 0.0f;
    if (!slot.frame->featureBlock) slot.frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
    slot.frame->mask |= NPW::FrameBits::FeatureBlock;
    slot.frame->featureBlock->Word(9) = clarity;
  }
  return 0;
}
