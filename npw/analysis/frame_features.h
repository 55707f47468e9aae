#pragma once

// Time-domain features of the input around a new analysis frame, written into the frame's feature
// block: zero-crossing rate (word 1), curvature-change rate (word 2), level (word 3, and in dB word 6),
// a clip flag with hysteresis (word 4) and the unevenness of the zero crossings over the segment
// (word 133). Word 5 (the voicing score of the pre-analysis) is set to -1. The segment is the 2 x hop
// samples that start hop samples before the ring's read index, read across the ring end.
//
//   FrameFeatureMemory memory;                     // one per analysis: level history, clip state
//   FrameFeatureSettings settings{true, 32000, 30000};
//   PrepareFrameFeatures(frame, ring, ringLength, readIndex, hop, 44100.0, settings, memory);
//
// Guarantees: only the ring is read (indices wrap), nothing is allocated once the frame holds a
// feature block, and NaN or infinite samples give values but never a fault.

#include "npw/sms/frame.h"

struct FrameFeatureSettings {
  bool enabled = false;          // the analysis channel that turns the features on is positive
  int clipThreshold = 32767;     // used while the previous analysed frame was not clipped
  int clipReleaseThreshold = 32767;  // used while it was
};

struct FrameFeatureMemory {
  float levelHistory[3] = {0.0f, 0.0f, 0.0f};  // oldest first, dB levels of the last frames
  int clipFlag = 0;
};

// Gives the frame a cleared feature block (word 5 = -1) and, when the settings enable them and the
// segment fits the ring (2 <= hop, 2 x hop <= ringLength), the features. Returns 0.
int PrepareFrameFeatures(NPW::CSMSFrame& frame, const float* ring, int ringLength, int readIndex, int hop,
                         double sampleRate, const FrameFeatureSettings& settings, FrameFeatureMemory& memory);
