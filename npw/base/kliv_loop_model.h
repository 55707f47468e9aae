#pragma once

// The multiphone engine's looped spectral-model sound: loop segments over a spectral-model collection
// that the renderer can read frames from, wrapping a frame time into the segment whose pitch lies
// nearest the frame's. Exactly one exists, process-wide, from load to unload. Nothing fills it, so it
// stays empty and the renderer is never handed it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "npw/base/chunk.h"

namespace NPW {

class KlivLoopModel {
 public:
  struct LoopSegment {
    float start;  // seconds
    float end;    // seconds
    float unusedA;
    float unusedB;
    float pitch;  // in the unit of the frames' pitch
  };

  // Three empty texts, no segments, no collection.
  KlivLoopModel() = default;
  KlivLoopModel(const KlivLoopModel&) = delete;
  KlivLoopModel& operator=(const KlivLoopModel&) = delete;
  // Deletes the collection through its virtual destructor, then frees the segments and the texts.
  ~KlivLoopModel();

  // The first segment whose pitch lies nearest the given pitch; null without segments.
  const LoopSegment* NearestSegment(float pitch) const;
  // start + t - floor(t / (end - start)) (end - start); a segment without length gives its start.
  static double WrapIntoSegment(const LoopSegment& segment, double t);

  std::string texts[3];
  std::vector<LoopSegment> segments;
  // The spectral-model collection ("SMS2"), held through its chunk base; none unless set.
  std::unique_ptr<CChunk> collection;
};

// The process-wide model.
KlivLoopModel& SharedKlivLoopModel();
// What the renderer is handed: the process-wide model while it holds a collection, else null.
KlivLoopModel* KlivLoopModelForRenderer();

}  // namespace NPW
