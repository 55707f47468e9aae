#pragma once

// The residual of each analysed frame: what the frame's sinusoidal peaks do not explain. Once per frame
// the analyser takes the input around the oldest slot's frame, removes the frame's sinusoids (in time
// or in the spectrum) and stores the rest in that frame, by the residual mode (channel 42 at time 0):
//   0   nothing stored; the read position only advances,
//   1   a residual magnitude envelope of channel-43 points (dB) + ResidualEnvelopeFlag, level ratio,
//   2   a deconvolved complex envelope of hop + 1 points (dB, phases) + ResidualEnvelopeFlag, level ratio,
//   3   the residual samples (triangular window), level ratio; other values the same with the
//       4-term Blackman-Harris window,
//   4   the zero-phase spectrum of the windowed input less the sinusoids' spectrum: N/2 + 1 points of
//       EnvelopeMagnitudes (dB) and EnvelopePhases (the default).
// The level ratio (residual level / input level, at most 1) goes into FeatureBlock word 5.
//
//   ResidualAnalyser residual(&parameters, ring, 44100, ringLength);   // shares the driver's ring
//   residual.Analyze(slots, time);    // slot 0's frame gets its residual; slot 1 is the next frame
//
// The read position is the ring index of slot 0's frame time: it advances by the hop between the
// frames (the driver's), not by H = 2^round(log2(rate / frame rate)), which differs from it whenever
// the frames' hop is not a power of two (at 48 kHz and 86.13 frames per second H = 512 against 557, so
// the position would fall 187 ms behind in 2.3 s and then read overwritten input).
//
// Guarantees: every buffer, the window and the mode-2 decompositions are made at construction; a call
// allocates only the frame components it stores. Ring reads wrap at ringLength. A frame rate whose hop
// would exceed kMaxHop samples, a mode-4 transform outside 4 .. 131072 points, a mode-4 window longer
// than kMaxWindow or a mode-2 hop above kMaxDeconvolutionHop is refused: the analyser then works as
// mode 0 (Refused() tells). Mode 2 decomposes two dense (hop + 1)-square systems, whose memory grows
// with the square and whose work with the cube of the hop: 2048 keeps them near 17 MB and seconds.

#include <cstdint>
#include <memory>
#include <vector>

#include "npw/base/radix2_fft.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"

class SynthesisParameterSet;
struct FrameSlot;

namespace NPW {
class SquareMatrix;
}

class ResidualAnalyser {
 public:
  static constexpr int kMaxHop = 32768;
  static constexpr int kMaxWindow = 131073;
  static constexpr int kMaxTransform = 131072;
  static constexpr int kMaxDeconvolutionHop = 2048;

  // frameHop: the samples between the frames the analyser is given, by which its read position
  // advances (the driver's hop); 0 takes the analyser's own hop H.
  ResidualAnalyser(SynthesisParameterSet* params, float* ring, int sampleRate, int ringLength, int frameHop = 0);
  ResidualAnalyser(const ResidualAnalyser&) = delete;
  ResidualAnalyser& operator=(const ResidualAnalyser&) = delete;
  ~ResidualAnalyser();

  // Analyses slot 0's frame (slot 1 holds the next frame in modes 1-3); time is the newest frame's
  // time, at which the channels are read. Nothing happens for an empty slot 0. Always 0.
  int Analyze(FrameSlot* slots, double time);
  // Frees the window, the synthesis and residual buffers, the matrices and the work buffers; the
  // analyser then stores nothing more (as mode 0).
  void ReleaseBuffers();
  // Back to the state after construction: read position 0, no residual carried over.
  void Reset();

  bool Refused() const { return refused; }

  int delay = 0;             // frames the analyser lags the newest slot (0 for modes 0 and 4, else 1)
  int windowLength = 0;      // w
  uint8_t windowType = 0;    // mode-0/4 window type
  uint8_t mode = 0;
  int hop = 0;               // H, a power of two: the window and transform sizes
  int advance = 0;           // the read position's step per frame: the frames' own hop
  int fftLength = 0;         // N
  int readPosition = 0;      // ring index of the sample at slot 0's frame time
  uint8_t subtraction = 0;   // channel 45 at the frame time

  // Read access for tests.
  const float* Window() const { return window.data(); }
  const float* ResidualBuffer() const { return residual.data(); }
  const float* SynthesisBuffer() const { return synthesis.data(); }

 private:
  float Channel(uint32_t channel, double at) const;
  float RingAt(long long index) const;
  void SynthesizeSinusoids(const NPW::CSMSFrame& a, const NPW::CSMSFrame& b);
  void TimeDomainResidual(FrameSlot* slots);
  void StoreResidual(FrameSlot* slots);
  void StoreEnvelopeMagnitudes(NPW::CSMSFrame& frame, FrameSlot& slot);
  void StoreDeconvolved(NPW::CSMSFrame& frame, FrameSlot& slot);
  void StoreSamples(NPW::CSMSFrame& frame, FrameSlot* slots);
  void LowerToPeaks(NPW::CSMSFrame& frame);
  void SpectralSubtraction(FrameSlot* slots);
  void CorrectPeaks(NPW::CSMSFrame& frame);
  void BuildDeconvolution();

  SynthesisParameterSet* params;
  std::unique_ptr<NPW::SpectralFrameProcessor> processor;
  NPW::FFTTables fftTables;
  int zeroPadExponent = 0;
  float sampleRate;
  double frameTime = 0.0;
  float* ring;
  int ringLength;
  bool refused = false;

  std::vector<float> synthesis;  // w/2 + 1
  std::vector<float> residual;   // w + 1
  std::vector<float> window;     // w

  // Mode 2: the two deconvolution matrices in row-pointer form, LU-decomposed, with their pivots.
  std::unique_ptr<NPW::SquareMatrix> realMatrix, imagMatrix;
  float** realRows = nullptr;
  float** imagRows = nullptr;
  std::vector<int> realPivots, imagPivots;

  NPW::CSMSFrame scratchFrame;
  NPW::CSMSFrame peakFrame;
  std::vector<float> synthesisSpectrum;  // N + 2 (bin k at 2k, 2k + 1)
  std::vector<float> spectrum;           // N + 2
  std::vector<float> real, imag;         // N/2 + 1 (mode 4), H + 1 (mode 2)
  std::vector<float> magnitudes;         // w/2 + 1 (mode 1)
  std::vector<float> work;               // the 2H-point mode-2 frame
};

// Resamples a curve of sourceCount values to targetCount values: a copy for equal counts; upsampling
// ramps from 0 up to the first value, linearly between the values and down to 0 at the end;
// downsampling keeps each cell's peak (never below 0). Nothing for counts not above 0. 0.
int ResampleCurve(const float* source, int sourceCount, float* target, int targetCount);
