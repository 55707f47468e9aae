#include "score/preset_parameters.h"

namespace TKZ5 {

namespace {

// Positions whose defaults depend on the preset type: position, then the values of types 0..4.
struct TypedDefault {
  int position;
  double values[PresetParameters::kTypes];
};
constexpr TypedDefault kTypedDefaults[] = {
    {13, {0.12, 0.09, 0.06, 0.09, 0.2}},  {14, {0.03, 0.02, 0.01, 0.05, 0.1}},
    {20, {60.0, 45.0, 30.0, 45.0, 100.0}}, {23, {60.0, 45.0, 30.0, 45.0, 100.0}},
    {30, {0.25, 0.25, 0.35, 0.25, 0.25}},  {31, {0.0, 0.36, 0.6, -0.16, -0.5}},
};
// The same for every type (positions 1..32; 0 and 28 unused).
constexpr double kCommonDefaults[PresetParameters::kPositions + 1] = {
    0.0,  20.0, 20.0, 20.0, 60.0, 20.0, 0.1,  0.04, 0.04, 0.01, 0.14, 0.05,
    0.05, 0.0,  0.0,  150.0, 30.0, 50.0, 30.0, 0.4, 0.0,  20.0, 0.7,  0.0,
    10.0, 0.2,  50.0, 0.5,  0.0,  0.15, 0.0,  0.0, 1.0};
// Glide preparation flags of types 0..4.
constexpr uint8_t kGlideFlagsByType[PresetParameters::kTypes] = {0, 0, 0, 1, 1};

}  // namespace

void PresetParameters::Init() {
  kind = 3;
  header = 0;
  trailingWord = 0;
  SetDefaults(0);
}

int PresetParameters::SetDefaults(int type) {
  if (type < 0 || type >= kTypes) type = 0;
  for (int p = 0; p <= kPositions; ++p) value[p] = kCommonDefaults[p];
  for (const TypedDefault& d : kTypedDefaults) value[d.position] = d.values[type];
  glideUpward = kGlideFlagsByType[type];
  glideDownward = kGlideFlagsByType[type];
  trailingByte = 0;
  return 0;
}

int PresetParameters::CopyHeaderTo(PresetParameters* target) const {
  if (target == nullptr) return 0;
  target->kind = kind;
  target->header = header;
  return 0;
}

}  // namespace TKZ5
