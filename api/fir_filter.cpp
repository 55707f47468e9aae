/*
 * CFIRFilter chooses its main and post tap tables from type, quality and output rate, and copies
 * them out. Design records its arguments, refuses any output rate but 48,000 or 96,000 Hz, and
 * otherwise runs SelectMainTaps, then SelectPostTaps. The tables are count-and-pointer views from
 * GetFIRTapTable, so each copy function writes exactly that many floats, and the caller sizes its
 * buffer from GetTapCount or GetPostTapCount after Design.
 */
#include "api/fir_filter.h"

#include <algorithm>

namespace TKZ5 {

CFIRFilter::CFIRFilter() : CFIRFilter(2, 0) {}

CFIRFilter::CFIRFilter(int32_t type, int32_t quality) : type_(type), quality_(quality) {}

bool CFIRFilter::Design(double oversampledRate, double outputRate, int32_t factor) {
  // Clearing both tables first means a refused rate leaves both counts at 0, even after an earlier
  // Design succeeded.
  mainTaps_ = {};
  postTaps_ = {};
  // The design values are kept even when the rate is then refused. For example, type 0 at 48,000
  // Hz gives a halfRate of 24,000.
  designValues_.halfRate = static_cast<float>((type_ == 0 ? outputRate : oversampledRate) / 2.0);
  designValues_.passBandEdge = static_cast<float>(0.9 * kBandEdgeHz);
  designValues_.bandEdge = static_cast<float>(kBandEdgeHz);
  designValues_.outputRate = static_cast<float>(outputRate);
  designValues_.factor = factor;
  // The comparison is exact, so 44,100 Hz returns false.
  if (outputRate != 48000.0 && outputRate != 96000.0) return false;
  const int32_t rate = static_cast<int32_t>(outputRate);
  SelectMainTaps(rate);
  SelectPostTaps(rate);
  return true;
}

void CFIRFilter::SelectMainTaps(int32_t outputRate) {
  const bool at96k = outputRate == 96000;
  // Both select functions are public, so each repeats the rate check itself.
  if (outputRate != 48000 && !at96k) {
    mainTaps_ = {};
  } else if (type_ == 0) {
    mainTaps_ = GetFIRTapTable(at96k ? FIRTapTableId::kMainRevision0At96k : FIRTapTableId::kMainRevision0At48k);
  } else if (type_ == 2 && quality_ == 2) {
    mainTaps_ = GetFIRTapTable(FIRTapTableId::kMain448);
  } else {
    mainTaps_ = GetFIRTapTable(FIRTapTableId::kMain49);
  }
}

void CFIRFilter::SelectPostTaps(int32_t outputRate) {
  const bool at96k = outputRate == 96000;
  if (outputRate != 48000 && !at96k) {
    postTaps_ = {};
  } else if (type_ == 0) {
    postTaps_ = GetFIRTapTable(at96k ? FIRTapTableId::kPostRevision0At96k : FIRTapTableId::kPostRevision0At48k);
  } else if (type_ == 1) {
    postTaps_ = GetFIRTapTable(at96k ? FIRTapTableId::kPostRevision1At96k : FIRTapTableId::kPostRevision1At48k);
  } else if (type_ == 2 && quality_ == 2) {
    postTaps_ = GetFIRTapTable(at96k ? FIRTapTableId::kPostQuality2At96k : FIRTapTableId::kPostQuality2At48k);
  } else {
    postTaps_ = GetFIRTapTable(at96k ? FIRTapTableId::kPostRevision2At96k : FIRTapTableId::kPostRevision2At48k);
  }
}

void CFIRFilter::CopyTaps(float* out) const { std::copy_n(mainTaps_.taps, mainTaps_.count, out); }

void CFIRFilter::CopyTapDifferences(float* out) const {
  // For 49 taps this writes 48 values; for a count of 0 or 1 it writes nothing.
  for (int32_t k = 0; k + 1 < mainTaps_.count; ++k) out[k] = mainTaps_.taps[k + 1] - mainTaps_.taps[k];
}

void CFIRFilter::CopyPostTaps(float* out) const { std::copy_n(postTaps_.taps, postTaps_.count, out); }

}  // namespace TKZ5
