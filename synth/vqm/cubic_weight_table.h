#pragma once

namespace TKZ5 {

// Four-point cubic interpolation weights for 500 fractional positions, read by the voice-quality code.
inline constexpr int kCubicWeightEntries = 500;

// The storage, reserved for the life of the process. Its contents are valid only after
// InitCubicWeightTable (sms/resonance_table.h) has filled it and marked it built.
float (&CubicWeightStorage())[kCubicWeightEntries][4];
void MarkCubicWeightTableBuilt();

// The table once built, or null before InitCubicWeightTable.
const float (*CubicWeightTable())[4];

}  // namespace TKZ5
