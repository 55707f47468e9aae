/*
 * Defines the three constant frame-read records and returns the one for a selection index, or null
 * when the index is outside 0 to 2.
 */
#include "synth/units/frame_read_settings.h"

namespace TKZ5 {

const FrameReadSettings kFrameReadSettings[kFrameReadSettingsCount] = {
    {0.9f, 192, 0, 1, 0, 1},
    {0.6f, 128, 1, 10, 0, 1},
    {0.45f, 64, 1, 20, 1, 2},
};

const FrameReadSettings* FrameReadSettingsFor(int selectionIndex) {
  if (selectionIndex < 0 || selectionIndex >= kFrameReadSettingsCount) return nullptr;
  return &kFrameReadSettings[selectionIndex];
}

}  // namespace TKZ5
