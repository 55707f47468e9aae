#include "npw/analysis/frame_slot.h"

FrameSlot::FrameSlot()
    : power(std::make_unique<float[]>(kPowerCapacity)),
      spectrum(std::make_unique<float[]>(kSpectrumCapacity)),
      frame(std::make_unique<NPW::CSMSFrame>()),
      peakFrequencies(std::make_unique<float[]>(kPeakCapacity)),
      peakLevels(std::make_unique<float[]>(kPeakCapacity)) {
  frame->time = -1.0;
}
