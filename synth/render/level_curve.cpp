/*
 * Keeps a sorted curve of levels over positions and reads it by linear interpolation. Set keeps
 * positions and levels in step, and At(x, walk) reuses the segment it found last time.
 */
#include "synth/render/level_curve.h"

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
  // A position already held is overwritten even when the curve is full.
  if (it != positions_.end() && *it == position) {
    levels_[at] = level;
    return;
  }
  // Beyond the capacity set up front a point is dropped rather than allocated on the render path.
  if (positions_.size() >= positions_.capacity()) return;
  positions_.insert(it, position);
  levels_.insert(levels_.begin() + static_cast<std::ptrdiff_t>(at), level);
}

float LevelCurve::SlopeOf(size_t left) const {
  const float span = positions_[left + 1] - positions_[left];
  // A zero-width segment reads as flat rather than dividing by zero.
  return span > 0.0f ? (levels_[left + 1] - levels_[left]) / span : 0.0f;
}

float LevelCurve::At(float x) const {
  if (positions_.empty()) return 0.0f;
  // NaN fails this test, so it reads as the first level.
  if (!(x > positions_.front())) return levels_.front();
  if (x >= positions_.back()) return levels_.back();
  const size_t right = static_cast<size_t>(std::upper_bound(positions_.begin(), positions_.end(), x) - positions_.begin());
  // right is at least 1 here, because x lies above the first position.
  return levels_[right - 1] + (x - positions_[right - 1]) * SlopeOf(right - 1);
}

float LevelCurve::At(float x, Walk& walk) const {
  if (positions_.empty()) return 0.0f;
  if (!(x > positions_.front())) return levels_.front();
  if (x >= positions_.back()) return levels_.back();
  // The segment whose right end lies above x: the one upper_bound finds.
  while (walk.segment + 2 < positions_.size() && positions_[walk.segment + 1] <= x) {
    ++walk.segment;
    walk.ready = false;
  }
  // The slope is computed again only when the segment has changed.
  if (!walk.ready) {
    walk.slope = SlopeOf(walk.segment);
    walk.ready = true;
  }
  return levels_[walk.segment] + (x - positions_[walk.segment]) * walk.slope;
}

}  // namespace TKZ5
