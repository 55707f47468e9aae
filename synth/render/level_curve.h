#pragma once

// A piecewise-linear level curve over positions 0..1 with a capacity fixed at set-up, for the levels
// the renderers read between a frame's harmonics (the aspiration noise, the peak levels of frames
// without an EpR model, the envelope of resynthesised consonants). Setting a point never allocates:
// beyond the capacity a new point is dropped.
//
//   LevelCurve curve(1100);                   // at an engine's start
//   curve.Clear();                            // per frame
//   curve.Set(0.0f, -23.0f);
//   curve.Set(0.25f, -20.0f);                 // points in any order; a held position is replaced
//   float level = curve.At(0.1f);             // linear between neighbours, the end values outside
//   LevelCurve::Walk walk;                    // or, for ascending positions, a walk that finds
//   for (float u : ascending) level = curve.At(u, walk);   // each segment and its slope once
//
// Guarantees: At(x, walk) gives exactly At(x) for positions read in ascending order.

#include <cstddef>
#include <vector>

namespace TKZ5 {

class LevelCurve {
 public:
  explicit LevelCurve(size_t capacity = 0) { Reserve(capacity); }
  void Reserve(size_t capacity);
  void Clear();
  void Set(float position, float level);
  // Where a walk over ascending positions stands: its segment and that segment's slope.
  struct Walk {
    size_t segment = 0;
    float slope = 0.0f;
    bool ready = false;
  };
  float At(float position) const;
  // The level at a position not below the one read before with the same walk (start with a fresh one).
  float At(float position, Walk& walk) const;
  size_t Size() const { return positions_.size(); }
  float& LevelAt(size_t i) { return levels_[i]; }

 private:
  float SlopeOf(size_t left) const;

  std::vector<float> positions_;
  std::vector<float> levels_;
};

}  // namespace TKZ5
