/*
 * Computes, once per frame, the part of the input that the frame's sinusoidal peaks do not
 * explain, and writes it into that frame. The constructor reads the mode and sizes from parameter
 * channels, builds the window and, for mode 2, the LU-decomposed deconvolution systems. Analyze
 * then takes one of two paths: TimeDomainResidual followed by StoreResidual, which picks one of
 * three stores, or SpectralSubtraction. Either way it advances readPosition by advance. The
 * residual buffer carries its newer half into the next call's older half, so frames must arrive in
 * order, and Reset clears that carry. ResampleCurve fits mode-1 magnitudes to the envelope's point
 * count.
 */
#include "npw/analysis/residual_analyser.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/base/square_matrix.h"
#include "npw/base/windows.h"
#include "npw/sms/frame_layout.h"

using namespace NPW::FrameBits;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kNone = NPW::CSMSFrame::kNoMagnitude;

// NaN is the only value not equal to itself and gives 0. Other values are clamped just inside the
// int range before truncating toward zero, so infinities and huge channel values convert without
// undefined behaviour.
int Truncate(double x) {
  if (!(x == x)) return 0;
  return static_cast<int>(std::clamp(x, -2147483520.0, 2147483520.0));
}

// 20 log10(a / 32768); -FLT_MAX for a <= 0 (and NaN).
float ToDb(float a) { return a > 0.0f ? 20.0f * std::log10(a * (1.0f / 32768.0f)) : -FLT_MAX; }

// A frame counts as having peaks only when the count is positive, the frequency component is
// flagged in the mask and its array exists.
bool HasPeaks(const NPW::CSMSFrame& frame) {
  return frame.peakCount > 0 && (frame.mask & PeakFrequencies) != 0 && frame.peakFrequencies;
}

// The pitch in Hz whatever way it is stored; -FLT_MAX cents (unvoiced) counts as 0.
float PitchHz(const NPW::CSMSFrame& frame) {
  // Without the PitchInCents flag the field already holds Hz and is returned as it is.
  if ((frame.mask & PitchInCents) == 0) return frame.pitch;
  return frame.pitch > -FLT_MAX ? frame.GetPitchHz() : 0.0f;
}

}  // namespace

// Without a parameter set every channel reads 0. The constructor then refuses, because a frame
// rate of 0 yields no exponent.
float ResidualAnalyser::Channel(uint32_t channel, double at) const {
  return params != nullptr ? params->GetValue(channel, static_cast<float>(at)) : 0.0f;
}

float ResidualAnalyser::RingAt(long long index) const {
  // The double modulo maps any index, negative ones included, into 0 .. ringLength - 1. With
  // ringLength 8, index -3 gives ((-3 % 8) + 8) % 8 = 5. ringLength must be positive.
  const long long i = ((index % ringLength) + ringLength) % ringLength;
  return ring[i];
}

ResidualAnalyser::ResidualAnalyser(SynthesisParameterSet* parameters, float* samples, int rate, int length,
                                   int frameHop)
    : params(parameters),
      processor(std::make_unique<NPW::SpectralFrameProcessor>(nullptr, 0, 1)),
      sampleRate(static_cast<float>(rate)),
      ring(samples),
      ringLength(length) {
  // Channel 102 is cast through a signed byte and kept as its unsigned bit pattern, so -1 is
  // stored as 255.
  windowType = static_cast<uint8_t>(static_cast<int8_t>(Truncate(Channel(102, 0.0))));
  processor->SetWindowType(windowType);
  zeroPadExponent = Truncate(Channel(101, 0.0));
  mode = static_cast<uint8_t>(Truncate(Channel(42, 0.0)));
  // Modes 1-3 analyse slot 0 together with the next frame in slot 1, hence the one-frame lag.
  // Modes 0 and 4 use only the current frame.
  delay = (mode == 0 || mode == 4) ? 0 : 1;

  const float frameRate = Channel(77, 0.0);
  const double ratio = frameRate > 0.0f ? sampleRate / frameRate : 0.0;
  // Adding 0.5 before the int cast rounds log2(rate / frame rate) to the nearest integer. At 44100
  // Hz and 86.13 frames per second the ratio is about 512.02 and log2 about 9.0, so H = 2^9 = 512.
  // A frame rate that is not positive gives -1, which is refused.
  const double exponent = ratio > 0.0 ? std::log(ratio) / std::log(2.0) + 0.5 : -1.0;
  // A hop above kMaxHop would outgrow the pivot tables and the transforms; such a rate is refused.
  if (ring == nullptr || ringLength <= 0 || !(exponent >= 0.0) || exponent >= 16.0) {
    refused = true;
  } else {
    // An exponent below 16 bounds hop by 2^15 = 32768.
    hop = 1 << static_cast<int>(exponent);
    if (hop > kMaxHop || (mode == 2 && hop > kMaxDeconvolutionHop)) refused = true;
  }
  // advance is set even when the analyser is refused, so Analyze still moves the read position as
  // in mode 0.
  advance = frameHop > 0 ? frameHop : hop;
  // A refused analyser allocates no buffers, and Analyze treats its empty window as mode 0.
  if (refused) {
    mode = 0;
    delay = 0;
    hop = 0;
    return;
  }

  if (mode != 0 && mode != 4) {
    // Window and transform both span 2H samples. Each call produces H = w/2 new residual samples,
    // and the other half comes from the previous call.
    windowLength = fftLength = 2 * hop;
    window.assign(static_cast<size_t>(windowLength), 0.0f);
    if (mode == 3) {
      NPW::MakeTriangularWindow(windowLength, window.data());
    } else {
      NPW::MakeBlackmanHarris4Window(windowLength, window.data());
    }
  } else {
    // Channel 100 gives the window length in hops. With H = 512 and 2.5 hops, l = 1280 and c =
    // bit_floor(1280) = 1024, and zero-pad exponent 1 gives N = 2048. Lengths at or above
    // kMaxWindow clamp to it, and lengths that are not positive give 0.
    const double hops = Channel(100, 0.0);
    const double wanted = hop * hops;
    const int l = wanted > 0.0 && wanted < kMaxWindow ? static_cast<int>(wanted) : (wanted >= kMaxWindow ? kMaxWindow : 0);
    const int c = l > 0 ? static_cast<int>(std::bit_floor(static_cast<unsigned>(l))) : 0;
    // An exponent outside 0..19 gives a factor of 0 and therefore N = 0, which mode 4 refuses.
    const long long factor = zeroPadExponent >= 0 && zeroPadExponent < 20 ? (1LL << zeroPadExponent) : 0;
    const long long n = c * factor;
    // An even length is made odd so that the window has a centre sample: 1280 becomes 1281.
    windowLength = l % 2 == 0 ? l + 1 : l;
    // Only mode 4 uses N, so only mode 4 checks it. Mode 0 keeps a window that may be empty and
    // only advances in Analyze.
    if (mode == 4 && (n < 4 || n > kMaxTransform || windowLength > kMaxWindow)) {
      refused = true;
      mode = 0;
      windowLength = 0;
      return;
    }
    fftLength = static_cast<int>(n);
    if (windowLength > 0) {
      window.assign(static_cast<size_t>(windowLength), 0.0f);
      NPW::SpectralFrameProcessor::PrepareWindow(windowLength, windowType, window.data(), 1, 0);
    }
  }
  synthesis.assign(static_cast<size_t>(windowLength / 2 + 1), 0.0f);
  residual.assign(static_cast<size_t>(windowLength + 1), 0.0f);
  readPosition = 0;

  // The deconvolution matrices depend only on H, so they are built and factored once, here.
  if (mode == 2) BuildDeconvolution();
  if (mode == 4) {
    // Spectra use the packed real-FFT layout of N + 2 values. Bin k sits at 2k and 2k + 1, and the
    // Nyquist bin gets its own pair at N and N + 1.
    synthesisSpectrum.assign(static_cast<size_t>(fftLength + 2), 0.0f);
    spectrum.assign(static_cast<size_t>(fftLength + 2), 0.0f);
    real.assign(static_cast<size_t>(fftLength / 2 + 1), 0.0f);
    imag.assign(static_cast<size_t>(fftLength / 2 + 1), 0.0f);
  } else if (mode == 1) {
    magnitudes.assign(static_cast<size_t>(windowLength / 2 + 1), 0.0f);
  } else if (mode == 2) {
    work.assign(static_cast<size_t>(2 * hop + 2), 0.0f);
    real.assign(static_cast<size_t>(hop + 1), 0.0f);
    imag.assign(static_cast<size_t>(hop + 1), 0.0f);
  }
}

ResidualAnalyser::~ResidualAnalyser() { ReleaseBuffers(); }

// The window, the matrices and the buffer sizes stay as they are. Only the read position and the
// carried synthesis and residual samples are cleared.
void ResidualAnalyser::Reset() {
  readPosition = 0;
  std::fill(synthesis.begin(), synthesis.end(), 0.0f);
  std::fill(residual.begin(), residual.end(), 0.0f);
}

void ResidualAnalyser::ReleaseBuffers() {
  // Row-pointer arrays come from their matrices, so each is handed back to its matrix before the
  // matrices are destroyed.
  if (realMatrix && realRows != nullptr) realMatrix->FreeRowPointers(realRows);
  if (imagMatrix && imagRows != nullptr) imagMatrix->FreeRowPointers(imagRows);
  realRows = imagRows = nullptr;
  realMatrix.reset();
  imagMatrix.reset();
  for (std::vector<float>* buffer : {&synthesis, &residual, &window, &synthesisSpectrum, &spectrum, &real, &imag,
                                     &magnitudes, &work}) {
    // Swapping with an empty vector frees the capacity, which clear() would keep. With the window
    // empty, Analyze afterwards only advances the read position.
    std::vector<float>().swap(*buffer);
  }
  std::vector<int>().swap(realPivots);
  std::vector<int>().swap(imagPivots);
  mode = 0;
}

// The transform of the 4-term Blackman-Harris window at whole bins, centre 1: convolution with it is
// undone by solving these banded systems, reflected at bins 0 and H (the imaginary part is odd there).
void ResidualAnalyser::BuildDeconvolution() {
  static constexpr float kKernel[4] = {1.0f, 0.6805436f, 0.1969059f, 0.01627875f};
  const int n = hop + 1;
  realMatrix = std::make_unique<NPW::SquareMatrix>(n);
  imagMatrix = std::make_unique<NPW::SquareMatrix>(n);
  std::vector<float> realRow(static_cast<size_t>(n)), imagRow(static_cast<size_t>(n));
  for (int i = 0; i <= hop; ++i) {
    std::fill(realRow.begin(), realRow.end(), 0.0f);
    std::fill(imagRow.begin(), imagRow.end(), 0.0f);
    // Offsets past either end of the spectrum fold back. j = -2 maps to column 2, and with H = 8,
    // j = 10 maps to 2·8 - 10 = 6.
    for (int d = -3; d <= 3; ++d) {
      const int j = i + d;
      int c = std::abs(j);
      if (c > hop) c = 2 * hop - c;
      const float k = kKernel[std::abs(d)];
      realRow[static_cast<size_t>(c)] += k;
      // A folded term adds to the real row but subtracts from the imaginary row. Bins 0 and H
      // themselves count as inside the range and keep their sign.
      imagRow[static_cast<size_t>(c)] += (j >= 0 && j <= hop) ? k : -k;
    }
    // Folding keeps every nonzero entry within 3 of the diagonal, so the ±6 band copied into the
    // matrix covers all of them.
    for (int c = std::max(0, i - 6); c <= std::min(hop, i + 6); ++c) {
      realMatrix->Set(i, c, realRow[static_cast<size_t>(c)]);
      imagMatrix->Set(i, c, imagRow[static_cast<size_t>(c)]);
    }
  }
  realRows = realMatrix->ToRowPointers();
  imagRows = imagMatrix->ToRowPointers();
  realPivots.assign(static_cast<size_t>(n + 1), 0);
  imagPivots.assign(static_cast<size_t>(n + 1), 0);
  float parity = 1.0f;
  // Factoring once here lets StoreDeconvolved solve each frame with back substitution alone.
  NPW::LUDecompose(realRows, n, realPivots.data(), &parity);
  NPW::LUDecompose(imagRows, n, imagPivots.data(), &parity);
}

int ResidualAnalyser::Analyze(FrameSlot* slots, double time) {
  frameTime = time;
  // An empty slot 0 returns before the advance, so the read position stays put, unlike mode 0,
  // which still advances.
  if (slots == nullptr || !slots[0].HoldsFrame()) return 0;
  // The subtraction choice is read at each call's frame time, not once at construction.
  subtraction = static_cast<uint8_t>(Truncate(Channel(45, time)));
  if (mode == 0 || window.empty()) {
    if (advance > 0) readPosition = static_cast<int>((static_cast<long long>(readPosition) + advance) % ringLength);
    return 0;
  }
  if (mode == 4) {
    SpectralSubtraction(slots);
  } else {
    const size_t half = static_cast<size_t>(windowLength / 2);
    // Before each time-domain step the sinusoid buffer is cleared and the residual's newer half
    // slides into the older half. The window then sees the previous step's H samples followed by
    // the ones TimeDomainResidual writes.
    std::fill_n(synthesis.begin(), half, 0.0f);
    std::copy_n(residual.begin() + static_cast<std::ptrdiff_t>(half), half, residual.begin());
    std::fill_n(residual.begin() + static_cast<std::ptrdiff_t>(half), half, 0.0f);
    TimeDomainResidual(slots);
    StoreResidual(slots);
  }
  // The sum is formed in long long so it cannot overflow int before the modulo.
  readPosition = static_cast<int>((static_cast<long long>(readPosition) + advance) % ringLength);
  return 0;
}

// ---- time-domain residual (modes 1-3) --------------------------------------------------------------

void ResidualAnalyser::TimeDomainResidual(FrameSlot* slots) {
  NPW::CSMSFrame& frame = *slots[0].frame;
  // Sinusoids are synthesised only when channel 45 is nonzero and slot 1 holds a frame. Otherwise
  // synthesis stays zero from Analyze's clear.
  if (subtraction != 0 && slots[1].frame) SynthesizeSinusoids(frame, *slots[1].frame);
  const int half = windowLength / 2;
  const bool subtract = Channel(0, frameTime) != 0.0f && HasPeaks(frame);
  double a = 0.0, b = 0.0;
  for (int k = 0; k < half; ++k) {
    // The w/2 samples from the read position onward span the interval from slot 0's frame toward
    // slot 1's, which is the interval SynthesizeSinusoids fills.
    const float x = RingAt(static_cast<long long>(readPosition) + k);
    // Peak levels beyond any float give infinite or NaN sinusoids: those samples subtract nothing.
    const float sinusoids = synthesis[static_cast<size_t>(k)];
    // Without channel 0 or without peaks the residual is the input itself, clamped to ±32767.
    const float r = std::clamp(subtract && std::isfinite(sinusoids) ? x - sinusoids : x, -32767.0f, 32767.0f);
    residual[static_cast<size_t>(half + k)] = r;
    a += std::fabs(r);
    b += std::fabs(x);
  }
  // Word 5 gets sum|r| / sum|x|, capped at 1, and 0 for silent input. Input magnitudes summing to
  // 1000 against a residual of 250 give 0.25.
  if (frame.featureBlock) frame.featureBlock->Word(5) = b > 0.0 ? static_cast<float>(std::min(a / b, 1.0)) : 0.0f;
}

// Sinusoids from frame a to frame b over w/2 samples, peaks matched by index; a peak missing on one
// side is born or dies 40 dB below the other side's level, its phase extrapolated along its frequency.
void ResidualAnalyser::SynthesizeSinusoids(const NPW::CSMSFrame& a, const NPW::CSMSFrame& b) {
  const int n = windowLength / 2;
  const int countA = HasPeaks(a) ? a.peakCount : 0;
  const int countB = HasPeaks(b) ? b.peakCount : 0;
  const int count = std::max(countA, countB);
  if (count <= 0 || n <= 0) return;
  const double T = n;
  const bool dbInterpolation = Channel(93, 0.0) != 0.0f;
  const bool cubic = Channel(94, 0.0) != 0.0f;
  auto magnitude = [](const NPW::CSMSFrame& f, int i) {
    return (f.mask & PeakMagnitudes) != 0 && f.peakMagnitudes ? f.peakMagnitudes[i] : kNone;
  };
  auto phase = [](const NPW::CSMSFrame& f, int i) {
    return (f.mask & PeakPhases) != 0 && f.peakPhases ? static_cast<double>(f.peakPhases[i]) : 0.0;
  };
  // -FLT_MAX, meaning no level, gives silence, and 0 dB gives 32768, so this inverts ToDb's scale.
  auto linear = [](double m) { return m == -FLT_MAX ? 0.0 : 32768.0 * std::exp(m * 0.1151292546497); };
  for (int i = 0; i < count; ++i) {
    const bool inA = i < countA, inB = i < countB;
    double m0, m1, p0, p1, f0, f1;
    if (inA) {
      f0 = a.peakFrequencies[i];
      m0 = magnitude(a, i);
      p0 = phase(a, i);
    } else {
      f0 = b.peakFrequencies[i];
      m0 = kNone;
      p0 = phase(b, i) - kTwoPi * f0 / sampleRate * T;
    }
    if (inB) {
      f1 = b.peakFrequencies[i];
      m1 = magnitude(b, i);
      p1 = phase(b, i);
    } else {
      // A dying peak holds its frequency for the rest of the span.
      f1 = f0;
      m1 = kNone;
      p1 = p0 + kTwoPi * f0 / sampleRate * T;
    }
    // A pair with no level on either side, or with a zero frequency, adds nothing.
    if ((m0 == kNone && m1 == kNone) || f0 == 0.0 || f1 == 0.0) continue;
    if (!std::isfinite(f0) || !std::isfinite(f1) || !std::isfinite(p0) || !std::isfinite(p1)) continue;
    if (m0 == kNone) m0 = m1 - 40.0;
    if (m1 == kNone) m1 = m0 - 40.0;
    const double w0 = kTwoPi * f0 / sampleRate, w1 = kTwoPi * f1 / sampleRate;
    const double delta = w1 - w0;
    double alpha = 0.0, beta = 0.0, c = 0.0, s = 0.0;
    if (cubic) {
      // Cubic phase: M is a whole number of extra turns. With e the remaining phase error, alpha
      // and beta make the polynomial reach p1 + 2πM at j = T with slope w1. Expanding gives
      // alpha·T² + beta·T³ = e and w0 + 2alpha·T + 3beta·T² = w0 + delta.
      const double m = std::trunc(((T * w0 + p0 - p1) + T * delta / 2.0) / kTwoPi + 0.5);
      const double e = kTwoPi * m + p1 - p0 - T * w0;
      alpha = 3.0 * e / (T * T) - delta / T;
      beta = (delta - 2.0 * e / T) / (T * T);
    } else {
      // Otherwise the frequency ramps linearly by s per sample. The predicted end phase is reduced
      // modulo 2π to g. c is the constant offset that spreads the remaining difference to p1,
      // moved by one turn when it exceeds π either way, so the end phase equals p1 modulo 2π.
      s = delta / T;
      const double predicted = T * w0 + p0 + s * T * T / 2.0;
      double g = predicted - kTwoPi * std::trunc(predicted / kTwoPi);
      if (g >= std::numbers::pi) g -= kTwoPi;
      if (p1 > g + std::numbers::pi) {
        c = (p1 - kTwoPi - g) / T;
      } else if (p1 < g - std::numbers::pi) {
        c = (p1 + kTwoPi - g) / T;
      } else {
        c = (p1 - g) / T;
      }
    }
    const double a0 = linear(m0), a1 = linear(m1);
    for (int j = 0; j < n; ++j) {
      const double x = j / T;
      // dB interpolation interpolates the level and converts each sample; the other option
      // interpolates the linear amplitudes.
      const double amplitude = dbInterpolation ? linear(m0 + (m1 - m0) * x) : a0 + (a1 - a0) * x;
      const double ph = cubic ? p0 + w0 * j + alpha * j * j + beta * j * j * j : (c + w0) * j + p0 + s / 2.0 * j * j;
      synthesis[static_cast<size_t>(j)] += static_cast<float>(amplitude * std::cos(ph));
    }
  }
}

void ResidualAnalyser::StoreResidual(FrameSlot* slots) {
  NPW::CSMSFrame& frame = *slots[0].frame;
  // Mode 3, and any other mode value that reaches here, stores raw samples.
  if (mode == 1) {
    StoreEnvelopeMagnitudes(frame, slots[0]);
    LowerToPeaks(frame);
  } else if (mode == 2) {
    StoreDeconvolved(frame, slots[0]);
    LowerToPeaks(frame);
  } else {
    StoreSamples(frame, slots);
  }
}

// Whether the spectral ceilings of modes 1-3 apply: channel 0 on, peaks present, scalar channel 85 = 1.
static bool CeilingOn(const NPW::CSMSFrame& frame, float channel0, float channel85) {
  return channel0 != 0.0f && HasPeaks(frame) && channel85 == 1.0f;
}

void ResidualAnalyser::StoreEnvelopeMagnitudes(NPW::CSMSFrame& frame, FrameSlot& slot) {
  const int half = windowLength / 2;
  // processor->WindowInput fills magnitudes from the residual and the window. Only the first w/2
  // values of that buffer are resampled into the envelope.
  processor->WindowInput(residual.data(), window.data(), windowLength, magnitudes.data(), windowLength, 0);
  // An envelope needs two points: the ceiling spaces them over (points - 1) intervals.
  const int points = std::max(2, std::min(Truncate(Channel(43, frameTime)), half + 1));
  // If the allocation fails, the frame gets neither the envelope nor ResidualEnvelopeFlag.
  if (frame.AllocateEnvelope(points, EnvelopeMagnitudes, 1) != 0) return;
  frame.mask |= ResidualEnvelopeFlag;
  float* out = frame.envelopeMagnitudes.data();
  ResampleCurve(magnitudes.data(), half, out, points);
  const int n = slot.binCount;
  if (CeilingOn(frame, Channel(0, frameTime), Channel(85, 0.0)) && n > 0 && slot.power) {
    for (int l = 0; l < points; ++l) {
      // Envelope point l maps to power bin round(n·l / (points - 1)), capped at n, so slot.power
      // is read up to index n. With n = 512 and 5 points the bins are 0, 128, 256, 384 and 512.
      const int bin = std::min(n, static_cast<int>(static_cast<float>(n) / static_cast<float>(points - 1) * l + 0.5f));
      out[l] = std::min(out[l], std::sqrt(std::max(slot.power[bin], 0.0f)));
    }
  }
  // Zero magnitudes become -FLT_MAX dB.
  for (int l = 0; l < points; ++l) out[l] = ToDb(out[l]);
}

void ResidualAnalyser::StoreDeconvolved(NPW::CSMSFrame& frame, FrameSlot& slot) {
  const int h = hop;
  // The two halves of the windowed 2H frame swap places, which moves the window centre to index 0
  // (zero phase) before the transform.
  for (int j = 0; j < h; ++j) {
    work[static_cast<size_t>(j)] = window[static_cast<size_t>(h + j)] * residual[static_cast<size_t>(h + j)];
    work[static_cast<size_t>(h + j)] = window[static_cast<size_t>(j)] * residual[static_cast<size_t>(j)];
  }
  NPW::RealFFTForwardConjugated(&fftTables, work.data(), 2 * h);
  // The packed transform keeps DC at index 0 and the Nyquist real value at index 1, and neither
  // has an imaginary part.
  real[0] = work[0];
  imag[0] = 0.0f;
  real[static_cast<size_t>(h)] = work[1];
  imag[static_cast<size_t>(h)] = 0.0f;
  for (int j = 1; j < h; ++j) {
    real[static_cast<size_t>(j)] = work[static_cast<size_t>(2 * j)];
    imag[static_cast<size_t>(j)] = work[static_cast<size_t>(2 * j + 1)];
  }
  // Back substitution divides the window's spectral kernel out of each bin. The real and imaginary
  // parts need separate systems because they reflect with opposite signs at the ends.
  NPW::LUBackSubstitute(realRows, h + 1, realPivots.data(), real.data());
  NPW::LUBackSubstitute(imagRows, h + 1, imagPivots.data(), imag.data());
  if (frame.AllocateEnvelope(h + 1, EnvelopeArrays, 1) != 0) return;
  frame.mask |= ResidualEnvelopeFlag;
  float* mag = frame.envelopeMagnitudes.data();
  float* ph = frame.envelopePhases.data();
  const int n = slot.binCount;
  const bool ceiling = CeilingOn(frame, Channel(0, frameTime), Channel(85, 0.0)) && n > 0 && slot.power;
  for (int j = 0; j <= h; ++j) {
    const float x = real[static_cast<size_t>(j)], y = imag[static_cast<size_t>(j)];
    if (j == 0 || j == h) {
      mag[j] = std::fabs(x);
      // At DC and Nyquist the value is real, so its sign is kept as a phase of 0 or π.
      ph[j] = x >= 0.0f ? 0.0f : 3.1415927f;
      if (ceiling) mag[j] = std::min(mag[j], slot.power[j == 0 ? 0 : n]);
    } else {
      float power = x * x + y * y;
      ph[j] = std::atan2(y, x);
      // Bin j maps to power bin round(j·n / h), capped at n. The cap compares powers, and the
      // square root is taken afterwards.
      if (ceiling) power = std::min(power, slot.power[std::min(n, static_cast<int>(static_cast<float>(j) * n / h + 0.5f))]);
      mag[j] = std::sqrt(std::max(power, 0.0f));
    }
  }
  for (int j = 0; j <= h; ++j) mag[j] = ToDb(mag[j]);
}

// Modes 1 and 2: no envelope point lies above a peak's level less channel 44.
void ResidualAnalyser::LowerToPeaks(NPW::CSMSFrame& frame) {
  const float gap = Channel(44, frameTime);
  // A positive gap is needed, together with peaks, envelope magnitudes and peak magnitudes. By
  // this point both magnitudes are in dB.
  if (!(gap > 0.0f) || !HasPeaks(frame) || (frame.mask & EnvelopeMagnitudes) == 0 || (frame.mask & PeakMagnitudes) == 0)
    return;
  const int points = frame.envelopeCount;
  const float nyquist = sampleRate / 2.0f;
  for (int i = 0; i < frame.peakCount && points > 0; ++i) {
    const float f = frame.peakFrequencies[i];
    if (!(f > 0.0f)) continue;
    // Each peak caps the envelope point nearest its frequency. With 20 points at 44.1 kHz, 5512.5
    // Hz gives round(20 / 22050 · 5512.5) = 5, and the index is capped at the last point.
    const int p = std::min(Truncate(points / nyquist * f + 0.5), points - 1);
    frame.envelopeMagnitudes[p] = std::min(frame.envelopeMagnitudes[p], frame.peakMagnitudes[i] - gap);
  }
}

void ResidualAnalyser::StoreSamples(NPW::CSMSFrame& frame, FrameSlot* slots) {
  NPW::FrameLayout layout;
  layout.mask = Residual;
  layout.residualSamples = windowLength;
  // The residual component holds w int16 samples, and the frame is left as it was if the
  // allocation fails.
  if (frame.Allocate(layout, 1) != 0 || !frame.residual) return;
  float e = 1.0f;
  if (CeilingOn(frame, Channel(0, frameTime), Channel(85, 0.0))) {
    double g = 0.0, h = 0.0;
    // g sums the windowed input over the w samples centred on the read position, and h sums the
    // windowed residual.
    const long long start = static_cast<long long>(readPosition) - windowLength / 2;
    for (int k = 0; k < windowLength; ++k) {
      g += std::fabs(window[static_cast<size_t>(k)] * RingAt(start + k));
      h += std::fabs(window[static_cast<size_t>(k)] * residual[static_cast<size_t>(k)]);
    }
    const bool voicedA = PitchHz(frame) > 0.0f;
    const bool voicedB = slots[1].frame && PitchHz(*slots[1].frame) > 0.0f;
    // A change of voicing between the two frames cuts the residual to 1%. A residual louder than
    // the input is scaled to the input's level: g = 300 and h = 600 give e = 0.5, or 0.005 across
    // a voicing change.
    e = voicedA != voicedB ? 0.01f : 1.0f;
    if (g < h && h > 0.0) e = static_cast<float>(e * g / h);
  }
  for (int k = 0; k < windowLength; ++k) {
    const float v = std::round(residual[static_cast<size_t>(k)] * e);
    frame.residual[k] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
}

// ---- spectral subtraction (mode 4) -----------------------------------------------------------------

void ResidualAnalyser::CorrectPeaks(NPW::CSMSFrame& frame) {
  const float gain = Channel(62, 0.0);
  // Each peak with a positive frequency gains channel 62 times track 63's value at its frequency
  // as a fraction of Nyquist.
  if (!(gain > 0.0f) || params == nullptr || (frame.mask & PeakMagnitudes) == 0) return;
  const float nyquist = sampleRate / 2.0f;
  for (int i = 0; i < frame.peakCount; ++i) {
    const float f = frame.peakFrequencies[i];
    if (f > 0.0f) frame.peakMagnitudes[i] += gain * params->tracks[63].GetValue(f / nyquist);
  }
}

void ResidualAnalyser::SpectralSubtraction(FrameSlot* slots) {
  FrameSlot& slot = slots[0];
  NPW::CSMSFrame& frame = *slot.frame;
  const int n = fftLength;
  const int bins = n / 2;
  std::fill(synthesisSpectrum.begin(), synthesisSpectrum.end(), 0.0f);
  const bool peaks = HasPeaks(frame);
  // The zero-pad factor is 2^exponent, with the exponent clamped to 0..20.
  const int extension = 1 << std::clamp(zeroPadExponent, 0, 20);
  auto synthesize = [&](NPW::CSMSFrame& source) {
    processor->SynthesizeFrame(source, synthesisSpectrum.data(), static_cast<int>(sampleRate), scratchFrame, bins, hop,
                               50.0f, static_cast<float>(extension));
  };
  // Subtraction 2 rebuilds the peaks from the slot's spectral peak table, at most
  // kMaxSpectralPeaks of them. Subtraction 1 uses the frame's own peaks. Either set is synthesised
  // into synthesisSpectrum.
  if (subtraction == 2 && peaks) {
    const int count = std::clamp(slot.peaks.count, 0, NPW::kMaxSpectralPeaks);
    if (peakFrame.AllocatePeaks(count, Peaks) == 0 && count > 0) {
      // The table is copied only for a voiced frame.
      if (PitchHz(frame) > 0.0f && slot.peaks.table) {
        for (int i = 0; i < count; ++i) {
          peakFrame.peakFrequencies[i] = slot.peaks.table[i].frequency;
          peakFrame.peakMagnitudes[i] = slot.peaks.table[i].magnitude;
          peakFrame.peakPhases[i] = slot.peaks.table[i].phase;
        }
      }
      CorrectPeaks(peakFrame);
      synthesize(peakFrame);
    }
    // peakFrame is freed after each use, so no peaks carry over to the next frame.
    peakFrame.Free(NPW::FullComponentMask, 1);
  } else if (subtraction == 1 && peaks) {
    // Without a correction gain the frame itself is synthesised. With one, a copy takes the
    // correction and the frame's stored peaks stay unchanged.
    if (!(Channel(62, 0.0) > 0.0f)) {
      synthesize(frame);
    } else if (frame.CopyTo(peakFrame, Peaks, 0) == 0) {
      CorrectPeaks(peakFrame);
      synthesize(peakFrame);
      peakFrame.Free(NPW::FullComponentMask, 1);
    }
    scratchFrame.Free(NPW::FullComponentMask, 1);
  }

  // The windowed input folded around index 0 (zero phase).
  long long start = static_cast<long long>(readPosition) - windowLength / 2;
  if (start < 0) start += ringLength;
  double mean = 0.0;
  const bool removeMean = Truncate(Channel(46, frameTime)) != 0;
  if (removeMean) {
    for (int k = 0; k < windowLength; ++k) mean += RingAt(start + k);
    mean /= windowLength;
  }
  std::fill(spectrum.begin(), spectrum.end(), 0.0f);
  // c is the window's centre, and sample centre + k lands at transform index k mod N. Wrapping
  // negative offsets to the top of the buffer gives zero phase. A window longer than N folds onto
  // itself: with w = 1281 and N = 1024, offsets 600 and -424 both add into index 600.
  const int c = (windowLength - 1) / 2;
  const long long centre = (start + c) % ringLength;
  const float m = static_cast<float>(mean);
  auto x = [&](long long offset) { return RingAt(centre + offset) - m; };
  auto at = [&](long long k) -> float& { return spectrum[static_cast<size_t>(((k % n) + n) % n)]; };
  const float* w = window.data();
  if (!removeMean) {
    at(0) += x(0) * w[c];
    for (int k = 1; k <= c - 1; ++k) {
      at(k) += x(k) * w[c + k];
      at(-k) += x(-k) * w[c - k];
    }
    if (c > 0) at(-c) += x(-c) * w[0];
  } else {
    for (int k = 0; k <= c - 2; ++k) at(k) += x(k) * w[c + k];
    for (int k = 1; k <= c - 1; ++k) at(-k) += x(-k) * w[c - k];
  }
  // The own transform's kernel is e^(+i); conjugated it gives the analysis convention. Its packing
  // keeps the Nyquist value beside DC: it moves to its bin's place (n) here.
  NPW::RealFFTForwardConjugated(&fftTables, spectrum.data(), n);
  spectrum[static_cast<size_t>(n)] = spectrum[1];
  spectrum[1] = 0.0f;
  spectrum[static_cast<size_t>(n + 1)] = 0.0f;

  // Subtraction 1 subtracts only for voiced frames, and subtraction 2 subtracts whatever the
  // pitch.
  const bool subtracted = peaks && (subtraction == 2 || (subtraction == 1 && PitchHz(frame) > 0.0f));
  if (subtracted) {
    for (int i = 0; i < n + 2; ++i) spectrum[static_cast<size_t>(i)] -= synthesisSpectrum[static_cast<size_t>(i)];
  }
  if (frame.AllocateEnvelope(bins + 1, EnvelopeArrays, 1) != 0) return;
  float* mag = frame.envelopeMagnitudes.data();
  float* ph = frame.envelopePhases.data();
  const int sn = slot.binCount;
  // This ceiling needs a subtraction, a window of at least 4 hops (channel 100) and any nonzero
  // channel 85. Modes 1-3 instead need channel 0 and channel 85 equal to exactly 1.
  const bool ceiling = subtracted && Channel(100, 0.0) >= 4.0f && Truncate(Channel(85, 0.0)) != 0 && sn > 0 && slot.power;
  for (int j = 0; j <= bins; ++j) {
    const float re = spectrum[static_cast<size_t>(2 * j)];
    const float im = (j == 0 || j == bins) ? 0.0f : spectrum[static_cast<size_t>(2 * j + 1)];
    if (j == 0 || j == bins) {
      mag[j] = std::fabs(re);
      ph[j] = re >= 0.0f ? 0.0f : 3.1415927f;
      if (ceiling) mag[j] = std::min(mag[j], slot.power[j == 0 ? 0 : sn]);
    } else {
      float power = re * re + im * im;
      // The power bin is j·sn / bins truncated, not rounded, and capped at sn.
      if (ceiling) power = std::min(power, slot.power[std::min(sn, static_cast<int>(static_cast<float>(sn) / bins * j))]);
      mag[j] = std::sqrt(std::max(power, 0.0f));
      ph[j] = std::atan2(im, re);
    }
  }
  for (int j = 0; j <= bins; ++j) mag[j] = ToDb(mag[j]);
}

// ---- curve resampling ------------------------------------------------------------------------------

int ResampleCurve(const float* source, int sourceCount, float* target, int targetCount) {
  // Invalid input writes nothing and still returns 0.
  if (source == nullptr || target == nullptr || sourceCount <= 0 || targetCount <= 0) return 0;
  if (sourceCount == targetCount) {
    std::copy_n(source, sourceCount, target);
    return 0;
  }
  if (sourceCount < targetCount) {
    // Upsampling fits b target values per source step. With 3 source values and 9 targets, b = 3
    // and half = 1: targets 0 and 1 are 0 and s0, targets 2..4 ramp to s1, targets 5..7 ramp to
    // s2, and target 8 is 0.
    const int b = targetCount / sourceCount;
    const int half = std::max(1, b / 2);  // one more target value than source values gives b = 1
    int i = 0;
    for (; i <= half && i < targetCount; ++i) target[i] = static_cast<float>(i) * source[0] / static_cast<float>(half);
    int end = half;
    for (int j = 0; j + 1 < sourceCount; ++j) {
      const float step = (source[j + 1] - source[j]) / static_cast<float>(b);
      float v = source[j];
      end += b;
      for (; i <= end && i < targetCount; ++i) {
        v += step;
        target[i] = v;
      }
    }
    // The fall drops by source[last] / half per value and stops at 0. The last target is always
    // set to 0, whatever the fall reached.
    const float fall = source[sourceCount - 1] / static_cast<float>(half);
    float v = source[sourceCount - 1];
    for (; i < targetCount - 1; ++i) {
      v = std::max(v - fall, 0.0f);
      target[i] = v;
    }
    target[targetCount - 1] = 0.0f;
    return 0;
  }
  // Downsampling advances p by r = sourceCount / targetCount per target. Each target is the
  // largest of three values: the interpolation at p, the previous target's interpolation and the
  // source maximum since the previous cell. With 8 values into 4, r = 2, so target 0 takes the
  // maximum over source 0..2, and target 3 reads source[7] without interpolation.
  const double r = static_cast<double>(sourceCount) / targetCount;
  double p = 0.0;
  float edge = 0.0f;
  int s = 0;
  for (int j = 0; j < targetCount; ++j) {
    p += r;
    const int q = std::min(static_cast<int>(p), sourceCount - 1);
    float v = source[q];
    if (q < sourceCount - 1) v += static_cast<float>(p - q) * (source[q + 1] - source[q]);
    float peak = 0.0f;
    for (int k = s; k <= q; ++k) peak = std::max(peak, source[k]);
    target[j] = std::max({edge, v, peak});
    s = static_cast<int>(p + 1.0);
    edge = v;
  }
  return 0;
}
