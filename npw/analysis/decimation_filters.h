#pragma once

// The stored low-pass filters of the multirate processor: one symmetric linear-phase FIR filter per
// (input rate, factor) pair, with the delay the processor reports and the tap sum (DC gain) each was
// scaled to. The 12-tap half-band filter is given as data; the others are Kaiser-windowed sinc designs
// written by tools/design_decimation_filters (the table source is that program's output, checked in).
//
//   const DecimationFilter* filter = FindDecimationFilter(44100, 4);   // the 110-tap filter, or null

namespace NPW {

struct DecimationFilter {
  int tapCount;
  int delay;        // in input samples
  int halfLength;   // 0 except for the two longest filters
  float passEdge;   // Hz; 0 except for the two longest filters
  float tapSum;     // the DC gain the taps were scaled to
  float minus3dBHz; // the design's -3 dB point at the table's own input rate
  float minus60dBHz;
  int designRate;   // the input rate the band edges refer to
  const float* taps;
};

// The filter stored for (inputRate, factor), or null where none is stored.
const DecimationFilter* FindDecimationFilter(int inputRate, int factor);

// Every distinct stored filter (eight), for checks of the table itself.
int DecimationFilterCount();
const DecimationFilter& DecimationFilterAt(int index);

}  // namespace NPW
