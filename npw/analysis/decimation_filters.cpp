#include "npw/analysis/decimation_filters.h"

namespace NPW {
namespace detail {
extern const DecimationFilter kStoredDecimationFilters[8];
}  // namespace detail

namespace {
enum StoredFilter { k11025By2, k11025By4, kHalfBand, k22050By4, k22050By8, k44100By4, k44100By8, k44100By16 };
}  // namespace

const DecimationFilter* FindDecimationFilter(int inputRate, int factor) {
  int index = -1;
  switch (inputRate) {
    case 11025:
      index = factor == 2 ? k11025By2 : factor == 4 ? k11025By4 : -1;
      break;
    case 22050:
      index = factor == 2 ? kHalfBand : factor == 4 ? k22050By4 : factor == 8 ? k22050By8 : -1;
      break;
    case 44100:
    case 48000:
      index = factor == 2    ? kHalfBand
              : factor == 4  ? k44100By4
              : factor == 8  ? k44100By8
              : factor == 16 ? k44100By16
                             : -1;
      break;
    default:
      break;
  }
  return index < 0 ? nullptr : &detail::kStoredDecimationFilters[index];
}

int DecimationFilterCount() { return 8; }

const DecimationFilter& DecimationFilterAt(int index) { return detail::kStoredDecimationFilters[index]; }

}  // namespace NPW
