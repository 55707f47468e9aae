#pragma once

// The stored low-pass filters of the multirate processor: one symmetric linear-phase FIR filter per
// (input rate, factor) pair, with the delay the processor reports and the tap sum (DC gain) each was
// scaled to. The 12-tap half-band filter is given as data; the others are Kaiser-windowed sinc designs
// written by tools/design_decimation_filters (the table source is that program's output, checked in).
//
//   const DecimationFilter* filter = FindDecimationFilter(44100, 4);   // the 110-tap filter, or null
//   int rate = DecimationDesignRate(37800, 2);   // 24000: whose filter serves a rate without its own
//
// Pairs stored: 11025 by 2 and 4; 22050 by 2, 4 and 8; 44100 and 48000 by 2, 4, 8 and 16; 24000 and
// 32000 by 2; 88200 and 96000 by 8. A rate shares the filter of another whose design scales to it:
// 48000 the 44100 filters, 32000 the 24000 one and 96000 the 88200 one.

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

// The input rate whose stored filter decimates inputRate by factor: inputRate itself when the pair is
// stored; otherwise the rate of the design made to feed the default F0 estimator's low rate for that
// factor (24000 by 2, 44100 by 4, 88200 by 8, 44100 by 16), whose band edges then scale with the rate,
// as 48 kHz uses the 44.1 kHz filters. 0 for a factor without such a design.
int DecimationDesignRate(int inputRate, int factor);

// Every distinct stored filter (ten), for checks of the table itself.
int DecimationFilterCount();
const DecimationFilter& DecimationFilterAt(int index);

}  // namespace NPW
