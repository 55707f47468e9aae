/*
 * A curve of linear segments kept as two parallel vectors, positions ascending and unique with one
 * level each. Set inserts or overwrites a point, and At interpolates between points, clamping to
 * the end levels outside them. Reserve must come before any Set, since Set drops new points once
 * capacity is reached.
 */
#include "synth/level_curve.h"

#include <algorithm>
#include <cstddef>

namespace TKZ5 {

void LevelCurve::Reserve(size_t capacity) {
  positions_.reserve(capacity);
  levels_.reserve(capacity);
}

void LevelCurve::Clear() {
  positions_.clear();
  levels_.clear();
}

void LevelCurve::Set(float position, float level) {
  const auto it = std::lower_bound(positions_.begin(), positions_.end(), position);
  const size_t at = static_cast<size_t>(it - positions_.begin());
  // An equal position overwrites its level, so positions never repeat.
  if (it != positions_.end() && *it == position) {
    levels_[at] = level;
    return;
  }
  // Beyond the capacity set up front a point is dropped rather than allocated on the render path.
  if (positions_.size() >= positions_.capacity()) return;
  positions_.insert(it, position);
  levels_.insert(levels_.begin() + static_cast<std::ptrdiff_t>(at), level);
}

float LevelCurve::Between(size_t left, float x) const {
  const float span = positions_[left + 1] - positions_[left];
  // Example: points (0, 10) and (2, 20) at x = 0.5 give t = 0.25 and level 12.5.
  const float t = span > 0.0f ? (x - positions_[left]) / span : 0.0f;
  return levels_[left] + (levels_[left + 1] - levels_[left]) * t;
}

float LevelCurve::At(float x) const {
  if (positions_.empty()) return 0.0f;
  // The negated test also sends NaN to the first level.
  if (!(x > positions_.front())) return levels_.front();
  if (x >= positions_.back()) return levels_.back();
  const size_t right = static_cast<size_t>(std::upper_bound(positions_.begin(), positions_.end(), x) - positions_.begin());
  return Between(right - 1, x);
}

// segment only moves forward, so it must start at or before x's segment; reset it before reading a
// smaller x.
float LevelCurve::At(float x, size_t& segment) const {
  if (positions_.empty()) return 0.0f;
  if (!(x > positions_.front())) return levels_.front();
  if (x >= positions_.back()) return levels_.back();
  // The segment whose right end lies above x: the one upper_bound finds.
  while (segment + 2 < positions_.size() && positions_[segment + 1] <= x) ++segment;
  return Between(segment, x);
}

}  // namespace TKZ5
