#pragma once

// Fuzzy memberships of a frame's feature values and the seven frame-class scores made from them. Each
// row of the membership table maps one feature value onto a run of consecutive slots of a 27-slot
// array through ascending breakpoints (below the first: the first slot 1; between two: the two slots
// share 1 linearly; at or above the last: the last slot 1).
//
//   float slots[NPW::kMembershipSlots] = {};
//   NPW::FuzzifyFeature(frame, NPW::FeatureRow::Level, slots, 22050.0f);   // slots 0-3 from word 6
//   frame.ComputeFeatureClasses(22050.0f);   // all rows, then the class scores into FeatureClasses
//
// Guarantees: a row writes only its own slots; NaN inputs leave their slots at 0.

namespace NPW {

class CSMSFrame;

inline constexpr int kMembershipSlots = 27;

// The rows, in slot order: word 6 (slots 0-3), word 1 (4-6), the pitch-corrected product of words 2
// and 1 (7-9), word 9 (10-12), word 7 (13-15), word 5 (16-18), the inharmonicity of word 8 (19-21),
// word 10 (22-26).
enum class FeatureRow { Level, Word1, PitchProduct, Word9, Word7, Word5, Inharmonicity, Word10 };

// Writes the row's slots from the frame's feature block (nothing without it); the inharmonicity row
// first computes FeatureBlock word 8 with the frequency scale.
void FuzzifyFeature(CSMSFrame& frame, FeatureRow row, float* slots, float frequencyScale);

// The inharmonicity of the first 11 peaks against the harmonics of the pitch (1 without a positive
// pitch or peak), divided by the summed peak-envelope amplitude at the harmonics when the frame has
// PeakEnvelopeCurve.
float Inharmonicity(const CSMSFrame& frame, float frequencyScale);

}  // namespace NPW
