/*
 * Each slot allocates its spectra at full capacity and its peak table once, and frame time -1
 * marks it empty.
 */
#include "npw/analysis/frame_slot.h"

FrameSlot::FrameSlot()
    : power(tkz::platform::MakeAlignedArray<float>(kPowerCapacity)),
      spectrum(tkz::platform::MakeAlignedArray<float>(kSpectrumCapacity)),
      frame(std::make_unique<NPW::CSMSFrame>()) {
  peaks.table = std::make_unique<NPW::SpectralPeak[]>(NPW::kMaxSpectralPeaks);
  frame->time = -1.0;
}
