#pragma once

// Band values of a magnitude or power spectrum: n bins, bin i standing for i F / n Hz, against an
// ascending table of band edges in Hz. Triangular band k rises over edges[k] .. edges[k + 1] and falls
// over edges[k + 1] .. edges[k + 2]; a bin exactly on an edge adds to no band. The frame operations
// (NPW::CSMSFrame::ComputeBandEnergies, ComputeBandFeatures) write into the frame's feature block.
//
//   float levels[24];
//   NPW::ApplyTriangularFilterbank(levels, 24, power, 513, 22050.0f, edges /* 26 entries */, 1);
//
// Guarantees: no index leaves the spectrum or the table whatever the edges hold (NaN edges select no
// bin); a band value v becomes the level 10 log10(v / 2^30), -100 for v not above 0.

#include <cstdint>

namespace NPW {

// 10 log10(v / 2^30) for v > 0, else -100.
float BandLevel(float v);

// B normalised triangular-band values (edges: B + 2 entries); bands no bin reached are filled from
// their filled neighbours (straight lines between, copies of the first before it, 0 after the last);
// levels with toLevels. 0, or 1 when out is null.
int ApplyTriangularFilterbank(float* out, int bands, const float* spectrum, int n, float F, const float* edges,
                              int toLevels);

// The largest spectrum value from the band's lower outer edge up to (not including) its upper outer
// edge, the edges taken over n - 1 bins; -FLT_MAX when they meet.
float GetBandMaximum(const float* spectrum, int n, float F, int band, const float* edges, int bands);

}  // namespace NPW
