#include <cmath>

#include "effects/voice_effect_processor.h"

// The tables are slow, irregular wanderings about 1 (between 0.9898 and 1.0083): each entry is the sum
// of three sinusoids of incommensurate periods, so a reader stepping through a table hears a pitch that
// drifts without repeating within the table. The first entries of table 0 are fixed values.
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kCentre = 0.99905;
constexpr double kDepth = 0.00925;
constexpr double kFirstEntries[] = {0.998553, 1.001004, 1.005472, 0.996489, 1.001377, 1.003089};

struct Wander {
  double period[3];
  double phase[3];
};
constexpr Wander kWanders[PitchJitterTables::kTables] = {
    {{37.3, 11.71, 5.093}, {0.4, 1.9, 2.7}},
    {{29.9, 9.37, 4.217}, {1.1, 0.3, 5.2}},
    {{23.1, 7.83, 3.571}, {2.2, 4.1, 0.9}},
};

}  // namespace

const int32_t PitchJitterTables::kLengths[kTables] = {1289, 492, 335};

int32_t PitchJitterTables::Length(int table) { return kLengths[((table % kTables) + kTables) % kTables]; }

double PitchJitterTables::At(int table, int64_t i) {
  const int t = ((table % kTables) + kTables) % kTables;
  const int64_t length = kLengths[t];
  const int64_t k = ((i % length) + length) % length;
  if (t == 0 && k < static_cast<int64_t>(std::size(kFirstEntries))) return kFirstEntries[k];
  const Wander& w = kWanders[t];
  const double x = static_cast<double>(k);
  const double sum = 0.55 * std::sin(kTwoPi * x / w.period[0] + w.phase[0]) +
                     0.30 * std::sin(kTwoPi * x / w.period[1] + w.phase[1]) +
                     0.15 * std::sin(kTwoPi * x / w.period[2] + w.phase[2]);
  return kCentre + kDepth * sum;
}
