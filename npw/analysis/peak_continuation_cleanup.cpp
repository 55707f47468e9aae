// The clean-up passes of the peak continuation over the frames still in the pipeline: short tracks
// removed, short gaps bridged and silent free-mode guides put to sleep (FillGaps), and entries masked
// by a neighbouring peak's main lobe pulled to their harmonic position (Finish).

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/analysis/peak_continuation.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"

using namespace NPW::FrameBits;

namespace {

constexpr float kNoValue = NPW::CSMSFrame::kNoMagnitude;

bool HasPeakArrays(const NPW::CSMSFrame& frame) {
  return (frame.mask & Peaks) == Peaks && frame.peakMagnitudes && frame.peakFrequencies && frame.peakPhases;
}

int EntriesOf(const NPW::CSMSFrame& frame) { return HasPeakArrays(frame) ? std::max(frame.peakCount, 0) : 0; }

// An entry that holds a track: present, not the missing value, above the threshold.
bool EntryActive(const NPW::CSMSFrame& frame, int i, float threshold) {
  if (i >= EntriesOf(frame)) return false;
  const float level = frame.peakMagnitudes[i];
  return level != kNoValue && level > threshold;
}

// Gives the frame room for `count` entries with all three peak arrays and their mask bits; entries it
// did not have are missing values (magnitude 10000, frequency and phase 0), the ones it had are kept.
void GrowEntries(NPW::CSMSFrame& frame, int count) {
  const int old = EntriesOf(frame);
  if (old >= count) return;
  if (!HasPeakArrays(frame)) frame.Free(Peaks, 1);
  NPW::FrameLayout layout;
  layout.mask = frame.mask | Peaks;
  layout.peaks = count;
  frame.Allocate(layout, 1);
  for (int k = std::min(old, frame.peakCount); k < frame.peakCount; ++k) {
    frame.peakMagnitudes[k] = kNoValue;
    frame.peakFrequencies[k] = 0.0f;
    frame.peakPhases[k] = 0.0f;
  }
}

}  // namespace

int PeakContinuation::FillGaps() {
  const int c = delay;
  if (c < 2) {
    if (mode == 2) {
      for (int i = 0; i < guideCount; ++i) {
        if (guides[i].peak != -1) continue;
        guides[i].sleeping = 1;
        guides[i].level = kNoValue;
        guides[i].frequency = 0.0f;
      }
    }
    return 0;
  }
  const float threshold = Channel(3);
  const float minDuration = ChannelAt(6, 0.0);
  const float maxGap = ChannelAt(7, 0.0);
  // Durations are compared in single precision, as the channels hold them: 5 frames at 100 per
  // second are exactly 0.05f.
  const float rate = frameRate;
  auto frameAt = [&](int m) -> NPW::CSMSFrame& { return *slots[m].frame; };
  int most = 0;
  for (int m = 0; m <= c; ++m) most = std::max(most, EntriesOf(frameAt(m)));

  if (minDuration > 0.0f) {
    for (int i = 0; i < most; ++i) {
      // A track that began before the window is not judged by the part of it the window shows.
      bool carried = EntryActive(frameAt(0), i, threshold) && frameAt(0).time > 0.0;
      bool inRun = false;
      int run = 0;
      for (int m = 0; m <= c; ++m) {
        NPW::CSMSFrame& frame = frameAt(m);
        if (carried) {
          if (!EntryActive(frame, i, threshold)) carried = false;
          continue;
        }
        if (!inRun) {
          if (EntryActive(frame, i, threshold)) {
            inRun = true;
            run = 1;
          }
          continue;
        }
        if (i >= EntriesOf(frame)) {
          inRun = false;  // the frame has fewer entries: the run is not judged
        } else if (!EntryActive(frame, i, threshold)) {
          inRun = false;
          if (static_cast<float>(run) / rate < minDuration) {
            for (int q = m - run; q < m; ++q) {
              frameAt(q).peakMagnitudes[i] = kNoValue;
              frameAt(q).peakFrequencies[i] = 0.0f;
            }
          }
        } else {
          ++run;
        }
      }
    }
  }

  if (maxGap > 0.0f) {
    for (int i = 0; i < most; ++i) {
      bool seen = false, inGap = false;
      int gap = 0;
      for (int m = 0; m <= c; ++m) {
        NPW::CSMSFrame& frame = frameAt(m);
        const bool active = EntryActive(frame, i, threshold);
        if (!seen) {
          seen = active;
          continue;
        }
        if (!inGap) {
          if (!active) {
            inGap = true;
            gap = 1;
          }
          continue;
        }
        if (!active) {
          ++gap;
          continue;
        }
        if (static_cast<float>(gap) / rate < maxGap) {
          const int s = m - gap;
          const NPW::CSMSFrame& before = frameAt(s - 1);
          const float levelStep = (frame.peakMagnitudes[i] - before.peakMagnitudes[i]) / static_cast<float>(gap + 1);
          const float frequencyStep =
              (frame.peakFrequencies[i] - before.peakFrequencies[i]) / static_cast<float>(gap + 1);
          for (int q = s; q < m; ++q) {
            NPW::CSMSFrame& filled = frameAt(q);
            const NPW::CSMSFrame& previous = frameAt(q - 1);
            // A frame with no room for the entry is given it (with the peak bits, so that the filled
            // values go out with the frame).
            if (EntriesOf(filled) <= i) GrowEntries(filled, most);
            if (EntriesOf(filled) <= i) continue;
            filled.peakMagnitudes[i] = previous.peakMagnitudes[i] + levelStep;
            filled.peakFrequencies[i] = previous.peakFrequencies[i] + frequencyStep;
            double phase = previous.peakPhases[i] + std::numbers::pi *
                                                        (static_cast<double>(previous.peakFrequencies[i]) +
                                                         filled.peakFrequencies[i]) / static_cast<double>(rate);
            phase -= std::trunc(phase / (2.0 * std::numbers::pi)) * 2.0 * std::numbers::pi;
            filled.peakPhases[i] = static_cast<float>(phase);
          }
        }
        inGap = false;
        gap = 0;
      }
    }
  }

  if (mode == 2 && maxGap > 0.0f) {
    for (int i = 0; i < guideCount; ++i) {
      if (guides[i].peak != -1) continue;
      for (int m = c; m >= 0; --m) {
        if (!EntryActive(frameAt(m), i, threshold)) continue;
        if (static_cast<float>(c + 1 - m) / rate >= maxGap) {
          guides[i].sleeping = 1;
          guides[i].level = kNoValue;
          guides[i].frequency = 0.0f;
        }
        break;
      }
    }
  }
  return 0;
}

int PeakContinuation::Finish(int windowLength, float nyquist) {
  if (slots == nullptr || !Continued().HoldsFrame()) return 0;
  const float pull = Channel(36);
  if (!(pull > 0.0f) || windowLength <= 0) return 0;
  NPW::CSMSFrame& frame = *Continued().frame;
  if ((frame.mask & PeakMagnitudes) == 0 || (frame.mask & PeakFrequencies) == 0 || !frame.peakMagnitudes ||
      !frame.peakFrequencies)
    return 0;
  const int n = std::min(frame.peakCount, kCapacity);
  // An unvoiced frame has no harmonic positions to pull its entries to.
  const float p = ContinuedPitch();
  if (n <= 0 || !(p > 0.0f)) return 0;
  std::fill_n(maskedFlags.get(), n, 0);
  const double unit = 4.5 / windowLength * nyquist;
  const float* f = frame.peakFrequencies.data();
  const float* l = frame.peakMagnitudes.data();
  for (int i = 0; i < n; ++i) {
    if (!(f[i] > 0.0f) || l[i] == kNoValue) continue;
    for (int j = 0; j < n; ++j) {
      if (j == i || maskedFlags[j] != 0 || !(f[j] > 0.0f) || l[j] == kNoValue) continue;
      const double x = std::fabs(static_cast<double>(f[j]) - f[i]) / unit;
      if (l[j] < MaskLevel(x) + l[i] + 10.0f) maskedFlags[j] = 1;
    }
  }
  for (int i = 0; i < n; ++i)
    if (maskedFlags[i] != 0) frame.peakFrequencies[i] += (static_cast<float>(i + 1) * p - frame.peakFrequencies[i]) * pull;
  return 0;
}
