// Writes seed inputs for the frame-body fuzz target: frames made by our own writer, each preceded by the
// target's option byte (read settings, collection format, near-only evaluation, indexed framing).
// Usage: seeds_frames <folder>  (files go to <folder>/fuzz_frame_body/).

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/resonance.h"
#include "tools/seed_files.h"

namespace {

using namespace TKZ5::FrameBits;

std::vector<uint8_t> WriteFrame(TKZ5::CSMSFrame& frame, bool indexed = false) {
  return tkz_seeds::BytesWrittenBy([&](FILE* file) {
    TKZ5::ChunkStream stream(file, 0);
    stream.indexed = indexed ? 1 : 0;
    frame.Write(stream);
  });
}

void Save(const std::string& folder, const std::string& name, uint8_t options, const std::vector<uint8_t>& bytes) {
  tkz_seeds::WriteSeedFile(folder, name, {options}, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_frame_body", &folder)) return status;

  // A rendered unit frame: peaks, pitch, EpR set 0 with its resonances and residual envelope.
  TKZ5::CSMSFrame full;
  TKZ5::FrameLayout layout;
  layout.mask = kPeaks | kEnvelopeArrays | kResidual | kPitch | kLevel10 | kFeatureBlock | kIntList | kMarkerByte |
                kResonanceList | kEpR | kEpRResidualEnvelope | kSineEnvelope | kArrays33 | kFeatureClass;
  layout.peaks = 12;
  layout.envelopePoints = 8;
  layout.residualSamples = 6;
  layout.intList = 5;
  layout.resonances = 4;
  layout.epRResonances = 1;
  layout.arrays33 = 2;
  full.Allocate(layout, 1);
  full.mask |= kPitchInCents;
  for (int i = 0; i < 12; ++i) {
    full.peakFrequencies[i] = 220.0f * (i + 1);
    full.peakMagnitudes[i] = -6.0f * i;
    full.peakPhases[i] = 0.5f * i;
  }
  full.featureBlock->subMask = 0x3ff;
  for (int i = 0; i < 4; ++i) full.resonances[i]->Set(700.0 + 1100.0 * i, -3.0 * i, 90.0 + 30 * i);
  full.epRGain = -20.0f;
  full.epRSlopeDepth = 10.0f;
  full.epRSlope = -0.0004f;
  full.epRResonances[0]->Set(250.0, 3.0, 300.0);
  full.epRResidualEnvelope->SetValue(0.5, -4.0f);
  full.sineEnvelope->SetValue(0.3, 12.0f);
  Save(folder, "full", 0, WriteFrame(full));
  Save(folder, "full_thinned", 2, WriteFrame(full));
  Save(folder, "full_indexed", 16, WriteFrame(full, true));

  // The same in compact form (8-bit peaks and envelope arrays).
  full.mask |= kCompactPeaks | kCompactEnvelope;
  for (int i = 0; i < 12; ++i) full.peakFrequencies[i] = i + 0.5f;
  Save(folder, "compact", 1, WriteFrame(full));

  // Every other stored item: values, records, counted arrays, markers and the remaining curve members.
  TKZ5::CSMSFrame rest;
  TKZ5::FrameLayout restLayout;
  restLayout.mask = kValue20 | kLevel11 | kLevel12 | kBlock35 | kFourthEnvelope | kBlocks27 | kArray32 | kArray34 |
                    kMarkerInteger | kSpectralEnvelope | kWarpMarkers;
  restLayout.array32 = 3;
  restLayout.array34 = 2;
  rest.Allocate(restLayout, 1);
  rest.value20 = 1.5f;
  rest.fourthEnvelope->SetValue(0.5, 100.0f);
  rest.spectralEnvelope->SetValue(0.25, -30.0f);
  rest.warpMarkers->SetValue(0.5, 0.4f);
  Save(folder, "other_items", 0, WriteFrame(rest));
  Save(folder, "other_items_thinned", 2, WriteFrame(rest));

  // A minimal frame and one of an older collection format.
  TKZ5::CSMSFrame small;
  small.AllocatePeaks(1, kPeakMagnitudes, 1);
  Save(folder, "small", 4, WriteFrame(small));
  return 0;
}
