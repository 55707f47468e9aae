#pragma once

// The converter's filter chooser: for a revision ("type") and quality it picks the main and post
// tap tables of an output rate and copies them into the converter's buffers.
//
//   TKZ5::CFIRFilter filter(/*type=*/2, /*quality=*/0);
//   if (filter.Design(6 * 44100.0, 48000.0, 6)) {
//     std::vector<float> taps(filter.GetTapCount());
//     filter.CopyTaps(taps.data());
//   }
//
// Only output rates of 48,000 and 96,000 Hz have tables; for any other rate Design chooses nothing
// and both counts stay 0. The taps point into the process-wide tables (api/fir_tap_tables.h), so a
// filter is cheap to make on the stack and never owns memory.

#include <cstdint>

#include "api/fir_tap_tables.h"

namespace TKZ5 {

class CFIRFilter {
 public:
  // Type 2 with quality 0: the default settings.
  CFIRFilter();
  CFIRFilter(int32_t type, int32_t quality);

  // Chooses the tables for the output rate (SelectMainTaps, then SelectPostTaps) and keeps the design
  // values. False, with no taps, for an output rate other than 48,000 or 96,000 Hz.
  bool Design(double oversampledRate, double outputRate, int32_t factor);
  // Main taps: type 0 the 25-tap table of the rate; type 2 with quality 2 the 448-tap table; any other
  // type the 49-tap table.
  void SelectMainTaps(int32_t outputRate);
  // Post taps: type 0 and type 1 their own 11- and 21-tap tables of the rate; type 2 with quality 2
  // the 99-tap (96 kHz) or 50-tap (48 kHz) table; anything else the revision-2 21-tap table of the rate.
  void SelectPostTaps(int32_t outputRate);

  // Copies the GetTapCount() main taps.
  void CopyTaps(float* out) const;
  // Writes tap[k + 1] - tap[k] for k below GetTapCount() - 1 (the last element is not written).
  void CopyTapDifferences(float* out) const;
  // Copies the GetPostTapCount() post taps.
  void CopyPostTaps(float* out) const;
  int32_t GetTapCount() const { return mainTaps_.count; }
  int32_t GetPostTapCount() const { return postTaps_.count; }

  int32_t GetType() const { return type_; }
  int32_t GetQuality() const { return quality_; }

  // What Design was given, kept with the filter for inspection; the tables are chosen by type,
  // quality and output rate alone.
  struct DesignValues {
    float halfRate = 0.0f;       // half the oversampled rate (type 0: half the output rate)
    float passBandEdge = 0.0f;   // 0.9 of the band edge
    float bandEdge = 0.0f;       // 22,050 Hz
    float outputRate = 0.0f;
    int32_t factor = 0;
  };
  const DesignValues& GetDesignValues() const { return designValues_; }

 private:
  FIRTapTable mainTaps_;
  FIRTapTable postTaps_;
  DesignValues designValues_;
  int32_t type_;
  int32_t quality_;
};

}  // namespace TKZ5
