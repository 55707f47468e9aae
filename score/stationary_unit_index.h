#pragma once

// The sequencer's index of stationary ("normal") units: voice (bank, program) -> phoneme name ->
// loudness group key -> the group's parts in ascending key pitch; and the run records the stationary
// fill cuts a stretch into. Built by RebuildUnitLookup (score/stationary_fill.h).

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace TKZ5 {

class CDBDataPhUPart;

using StationaryGroupMap = std::map<float, std::vector<CDBDataPhUPart*>>;
using StationaryPhonemeMap = std::map<std::string, StationaryGroupMap>;
using StationaryUnitIndex = std::map<std::pair<int32_t, int32_t>, StationaryPhonemeMap>;

// Frames of a stretch that one loudness group serves.
struct StationaryRun {
  int32_t frames = 0;
  const std::vector<CDBDataPhUPart*>* group = nullptr;
};

// Frames of a stretch that one part serves.
struct StationaryPartRun {
  int32_t frames = 0;
  CDBDataPhUPart* part = nullptr;
};

}  // namespace TKZ5
