#include "synth/vqm/cubic_weight_table.h"

#include <atomic>

namespace TKZ5 {
namespace {

float g_cubicWeights[kCubicWeightEntries][4];
// Published only after the weights are written, so a reader on another thread never sees a half-filled
// table.
std::atomic<bool> g_cubicWeightsBuilt{false};

}  // namespace

float (&CubicWeightStorage())[kCubicWeightEntries][4] { return g_cubicWeights; }

void MarkCubicWeightTableBuilt() { g_cubicWeightsBuilt.store(true, std::memory_order_release); }

const float (*CubicWeightTable())[4] {
  return g_cubicWeightsBuilt.load(std::memory_order_acquire) ? g_cubicWeights : nullptr;
}

}  // namespace TKZ5
