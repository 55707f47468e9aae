#pragma once

// One stage of the analysis pipeline: the spectra of its frame, its bin count and the frame itself.
// A slot list runs oldest (index 0) to newest; a slot whose frame time is below -1e-8 holds no frame
// yet and every stage skips it. The arrays are made once, at the largest transform the analysis
// supports, so the frame step allocates nothing.
//
//   FrameSlot slot;                       // frame time -1: empty
//   if (slot.HoldsFrame()) use(slot.power.get(), slot.binCount);
//
// Spectra: the power spectrum has binCount + 1 values (index = bin); the complex spectrum is n + 2
// floats (bin k at 2k, 2k + 1, the Nyquist bin at n = 2 x binCount).

#include <memory>

#include "npw/base/spectral_peaks.h"
#include "npw/sms/frame.h"
#include "platform/aligned.h"

struct FrameSlot {
  static constexpr int kPowerCapacity = 65538;
  static constexpr int kSpectrumCapacity = 131074;

  FrameSlot();

  bool HoldsFrame() const { return frame != nullptr && frame->time >= -1e-8; }

  int binCount = 0;  // 0: no spectrum this frame
  tkz::platform::AlignedArray<float> power;
  tkz::platform::AlignedArray<float> spectrum;
  std::unique_ptr<NPW::CSMSFrame> frame;  // time -1 until the slot receives a frame

  // The peaks picked from this frame's spectrum (frequency in Hz, level in dB relative to 32768): the
  // table holds room for 1500 records from construction on.
  NPW::SpectralPeakList peaks;
};
