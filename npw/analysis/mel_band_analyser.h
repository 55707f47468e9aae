#pragma once

// Short-time mel features of analysed frames, from a long window of its own (2049 samples at 44.1 kHz)
// read from the driver's input ring: 40 triangular mel-band levels (40 Hz .. 5 kHz) and a 20-term
// cosine transform of them (the cepstrum), or with scalar channel 129 the 24-band variant (0 .. 4.9 kHz,
// short window, 13 cepstral terms), or in feature-only mode eight band energies. ComputeDeltas adds
// the five-frame regression deltas of levels and cepstrum, from two history entries and two later
// frames.
//
//   MelBandAnalyser mel(&parameters, ring, 44100, ringLength);
//   mel.AnalyzeFrame(newestFrame, readIndex);   // the frame's FeatureBlock must be present
//   mel.ComputeDeltas(slots);                   // slot 0's frame, slots 1 and 2 the next frames
//
// Feature words: levels 11 .. 50 (11 .. 34), cepstrum 91 .. 110 (91 .. 103), level deltas 51 .. 90
// (51 .. 74), cepstral deltas 111 .. 130 (111 .. 123).
//
// Guarantees: the window, the power spectrum, the wrap buffer and the histories are made at
// construction; a frame allocates nothing. A window crossing the ring end is read from both ends, in
// order; a centre outside the ring is taken modulo its length. A window longer than the wrap buffer
// (rates above about 1.4 MHz) or a ring shorter than the window leaves the analyser without a window:
// it then writes nothing (WindowLength() is still the length it would use).

#include <cstdint>
#include <memory>
#include <vector>

#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"
#include "platform/aligned.h"

class SynthesisParameterSet;
struct FrameSlot;

class MelBandAnalyser {
 public:
  static constexpr int kWrapCapacity = 65537;
  static constexpr int kEdgeCount = 42;
  static constexpr int kHistoryLength = 8;

  MelBandAnalyser(SynthesisParameterSet* params, float* ring, int sampleRate, int ringLength);
  MelBandAnalyser(const MelBandAnalyser&) = delete;
  MelBandAnalyser& operator=(const MelBandAnalyser&) = delete;

  // Features of the L samples centred on ring index centre into frame's FeatureBlock. 0.
  int AnalyzeFrame(NPW::CSMSFrame* frame, int centre);
  // Deltas of slot 0's frame from the histories and slots 1 and 2, then the histories take its
  // values. Needs three slots; nothing in feature-only mode. 0.
  int ComputeDeltas(FrameSlot* slots);
  // Empties both histories, as after construction.
  void Reset();

  int WindowLength() const { return windowLength; }
  int BinCount() const { return binCount; }
  int HistoryLength() const { return kHistoryLength; }
  const float* BandEdges() const { return bandEdges; }
  const float* Power() const { return power.data(); }

 private:
  SynthesisParameterSet* params;
  std::unique_ptr<NPW::SpectralFrameProcessor> processor;
  int sampleRate;
  float* ring;
  int ringLength;
  // A window that crosses the ring end, in one piece; zeroed storage, written only as far as windows reach.
  std::vector<float, tkz::platform::ZeroedAllocator<float>> wrapBuffer;
  float bandEdges[kEdgeCount] = {};
  int windowLength = 0;
  int binCount = 0;
  uint8_t windowType = 11;
  std::vector<float> window;
  std::vector<float> power;
  bool narrow = false;       // scalar channel 129: the 24-band variant
  bool featureOnly = false;  // scalar channel 128
  float cepstrumHistory[kHistoryLength][20] = {};
  float bandHistory[kHistoryLength][40] = {};
};
