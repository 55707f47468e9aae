#include "npw/analysis/decimation_filters.h"

namespace NPW {
namespace detail {
extern const DecimationFilter kStoredDecimationFilters[10];
}  // namespace detail

namespace {
enum StoredFilter {
  k11025By2,
  k11025By4,
  kHalfBand,
  k22050By4,
  k22050By8,
  k44100By4,
  k44100By8,
  k44100By16,
  k24000By2,
  k88200By8,
  kStoredCount
};

// The designs that feed the default F0 estimator's low rate, by factor: what a rate without a filter of
// its own borrows (each made in proportion to its rate, so its band edges scale with the rate).
struct General {
  int factor;
  int rate;
};
constexpr General kGeneral[] = {{2, 24000}, {4, 44100}, {8, 88200}, {16, 44100}};

// The stored filters by input rate, one per factor (-1: none for that factor).
struct RateRow {
  int rate;
  int by2, by4, by8, by16;
};
constexpr RateRow kRows[] = {
    {11025, k11025By2, k11025By4, -1, -1},          {22050, kHalfBand, k22050By4, k22050By8, -1},
    {24000, k24000By2, -1, -1, -1},                  {32000, k24000By2, -1, -1, -1},
    {44100, kHalfBand, k44100By4, k44100By8, k44100By16}, {48000, kHalfBand, k44100By4, k44100By8, k44100By16},
    {88200, -1, -1, k88200By8, -1},                  {96000, -1, -1, k88200By8, -1},
};

}  // namespace

const DecimationFilter* FindDecimationFilter(int inputRate, int factor) {
  for (const RateRow& row : kRows) {
    if (row.rate != inputRate) continue;
    const int index = factor == 2 ? row.by2 : factor == 4 ? row.by4 : factor == 8 ? row.by8 : factor == 16 ? row.by16 : -1;
    return index < 0 ? nullptr : &detail::kStoredDecimationFilters[index];
  }
  return nullptr;
}

int DecimationDesignRate(int inputRate, int factor) {
  if (FindDecimationFilter(inputRate, factor) != nullptr) return inputRate;
  for (const General& g : kGeneral) {
    if (g.factor == factor) return g.rate;
  }
  return 0;
}

int DecimationFilterCount() { return kStoredCount; }

const DecimationFilter& DecimationFilterAt(int index) { return detail::kStoredDecimationFilters[index]; }

}  // namespace NPW
