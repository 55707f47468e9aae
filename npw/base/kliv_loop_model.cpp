/*
 * Finds and wraps positions in the process-wide looped model. NearestSegment picks the segment by
 * pitch distance, and WrapIntoSegment folds a time into that segment's span by whole lengths.
 * Access goes through a single shared instance, which the renderer only receives once a collection
 * is set.
 */
#include "npw/base/kliv_loop_model.h"

#include "platform/process_owned.h"

#include <cmath>

namespace NPW {

KlivLoopModel::~KlivLoopModel() {
  collection.reset();
  segments.clear();
  for (int i = 2; i >= 0; --i) std::string().swap(texts[i]);
}

const KlivLoopModel::LoopSegment* KlivLoopModel::NearestSegment(float pitch) const {
  const LoopSegment* nearest = nullptr;
  float nearestDistance = 0.0f;
  for (const LoopSegment& segment : segments) {
    const float distance = std::fabs(segment.pitch - pitch);
    if (nearest == nullptr || distance < nearestDistance) {
      nearest = &segment;
      nearestDistance = distance;
    }
  }
  return nearest;
}

double KlivLoopModel::WrapIntoSegment(const LoopSegment& segment, double t) {
  const double length = static_cast<double>(segment.end) - static_cast<double>(segment.start);
  // Only the offset t is reduced by whole lengths, never the start: with start 1, end 3 and t 5,
  // length 2 gives 1 + 5 - 2·2 = 2. A NaN length also returns the start.
  if (!(length > 0.0)) return segment.start;
  return segment.start + t - std::floor(t / length) * length;
}

KlivLoopModel& SharedKlivLoopModel() {
  static tkz::platform::ProcessOwned<KlivLoopModel> model;
  return *model;
}

KlivLoopModel* KlivLoopModelForRenderer() {
  KlivLoopModel& model = SharedKlivLoopModel();
  return model.collection != nullptr ? &model : nullptr;
}

}  // namespace NPW
