#include "npw/analysis/frame_slot.h"

FrameSlot::FrameSlot()
    : power(std::make_unique<float[]>(kPowerCapacity)),
      spectrum(std::make_unique<float[]>(kSpectrumCapacity)),
      frame(std::make_unique<NPW::CSMSFrame>()) {
  peaks.table = std::make_unique<NPW::SpectralPeak[]>(NPW::kMaxSpectralPeaks);
  frame->time = -1.0;
}
