// The band transient detector: per analysed frame, the energy-weighted phase slope across each peak's
// spectral region (a peak whose energy sits early or late in the window has a steep slope), summed per
// frequency band; over a 33-frame history in which 16 later frames are already known it decides per
// band whether an onset is under way and marks the peaks that belong to it, with the point at which
// each is released.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "effects/voice_effect_processor.h"

namespace {

// Phase steps between neighbouring bins are wrapped into (-pi, pi] with this before they are
// weighted.
constexpr double kPi = 3.141592653589793;

// Whether a peak's phase slope is steep enough for an onset at its frequency.
bool PassesThreshold(float f, float s) {
  // The threshold falls as frequency rises: 0.1 above 5 kHz, 0.14 above 4 kHz, 0.2 above 3 kHz,
  // 0.25 above 2 kHz, otherwise 0.3. For example, f = 4500 Hz passes with s = 0.15 but not with s
  // = 0.12.
  return (f > 5000.0f && s > 0.1f) || (f > 4000.0f && s > 0.14f) || (f > 3000.0f && s > 0.2f) ||
         (f > 2000.0f && s > 0.25f) || (f > 1000.0f && s > 0.3f) || s > 0.3f;
}

// Peak numbers index the frequency array and each slot's peak records, so every loop skips those
// outside [0, kMaxHarmonics).
bool ValidPeak(int32_t p) { return p >= 0 && p < CVoiceEffectProcessor::kMaxHarmonics; }

}  // namespace

// Searches only upward from `start`. A caller that passes the last band found as `start` gets the
// right band only while peaks come in rising frequency.
int32_t CVoiceEffectProcessor::FindBand(float frequency, int32_t start) const {
  // With no bands this yields 0. Frequencies above the last band's upper edge stay in the last
  // band.
  int32_t band = std::clamp(start, 0, std::max(bandCount - 1, 0));
  while (band < bandCount - 1 && frequency > bandEdges[band][1]) ++band;
  return band;
}

void CVoiceEffectProcessor::ShiftBandHistory() {
  if (currentSlot == 0 || bandCount == 0 || historyLength < 1) return;
  for (std::vector<BandSlot>& slots : bandHistory) {
    // Slot i takes slot i+1's contents, and the oldest slot moves to the back, where it is cleared
    // for the next frame.
    std::rotate(slots.begin(), slots.begin() + 1, slots.end());
    slots.back() = BandSlot{};
  }
  std::rotate(peakHistory.begin(), peakHistory.begin() + 1, peakHistory.end());
  std::fill(peakHistory.back().begin(), peakHistory.back().end(), PeakSlot{});
}

void CVoiceEffectProcessor::PushSpectrumHistory(const float* values, int32_t count) {
  // The history needs room for two spectra of kSpectrumBins each; a null `values` leaves it
  // unchanged.
  if (spectrumHistory.size() < static_cast<size_t>(2 * kSpectrumBins) || values == nullptr) return;
  // The older spectrum gives way: the newer moves into its place, the values into the newest.
  std::copy_n(spectrumHistory.begin() + kSpectrumBins, kSpectrumBins, spectrumHistory.begin());
  // When count is below kSpectrumBins, the newest spectrum's tail keeps the values it held before
  // the shift.
  std::copy_n(values, std::clamp(count, 0, kSpectrumBins), spectrumHistory.begin() + kSpectrumBins);
}

void CVoiceEffectProcessor::MeasurePeakPhaseSlopes(int32_t slot, int32_t n, const int32_t* peaks,
                                                   const float* frequencies, const float* magnitudes,
                                                   const float* phases, int32_t bins) {
  if (currentSlot == 0 || bandCount == 0 || slot < 0 || slot >= historyLength) return;
  for (std::vector<BandSlot>& band : bandHistory) {
    band[static_cast<size_t>(slot)].slopeMean = 0.0f;
    band[static_cast<size_t>(slot)].peakCount = 0;
  }
  auto& records = peakHistory[static_cast<size_t>(slot)];
  if (n <= 0) {
    for (PeakSlot& r : records) r.energy = r.phaseSlope = 0.0f;
  } else if (bins >= 2 && magnitudes != nullptr && phases != nullptr) {
    for (int32_t j = 0; j < n; ++j) {
      const int32_t p = peaks[j];
      if (!ValidPeak(p)) continue;
      const float f = frequencies[p];
      // The centre bin maps 0..22050 Hz onto bins 0..bins-1. With 1025 bins, 1000 Hz gives
      // 1024/22050*1000 + 0.5 = 46.9, so bin 46.
      const int32_t c = std::clamp(static_cast<int32_t>((bins - 1) / 22050.0 * f + 0.5), 0, bins - 1);
      // Reads k-1 and k+1, so both searches keep k within 1..bins-2.
      auto isMinimum = [&](int32_t k) { return magnitudes[k] < magnitudes[k + 1] && magnitudes[k] < magnitudes[k - 1]; };
      // With no minimum below the centre, k stays 0; with none above, u stays bins-1.
      int32_t k = 0;
      for (int32_t b = std::min(c, bins - 2); b >= 1; --b) {
        if (isMinimum(b)) {
          k = b;
          break;
        }
      }
      int32_t u = bins - 1;
      for (int32_t b = std::max(c, 1); b <= bins - 2; ++b) {
        if (isMinimum(b)) {
          u = b;
          break;
        }
      }
      // The region stops two bins inside each neighbouring minimum but always contains c. For c =
      // 46, k = 40 and u = 52 it spans 42..50; with k = 45 it starts at 46.
      const int32_t from = std::max(1, std::min(c, k + 2));
      const int32_t to = std::min(bins - 1, std::max(c, u - 2));
      double slope = 0.0, energy = 0.0;
      for (int32_t b = from; b <= to; ++b) {
        // Magnitudes are dB against full scale, and -FLT_MAX counts as silence. The energy is the
        // square of the linear amplitude.
        const double a = magnitudes[b] == -FLT_MAX ? 0.0 : 32768.0 * std::pow(10.0, magnitudes[b] / 20.0);
        const double e = a * a;
        double dp = static_cast<double>(phases[b]) - phases[b - 1];
        if (dp > kPi) {
          dp -= 2.0 * kPi;
        } else if (dp <= -kPi) {
          dp += 2.0 * kPi;
        }
        // The result is the negated, energy-weighted sum of phase steps; from >= 1 keeps phases[b
        // - 1] in range.
        slope -= e * dp;
        energy += e;
      }
      // A region without energy leaves the slope at 0.
      if (energy > 0.0) slope /= energy;
      PeakSlot& r = records[static_cast<size_t>(p)];
      r.energy = static_cast<float>(energy);
      r.phaseSlope = static_cast<float>(slope / 2.0);
      r.valid = 1;
      // Each band's slopeMean first gathers the sum of its peaks' slopes, which the loop below
      // divides by peakCount.
      BandSlot& band = bandHistory[static_cast<size_t>(FindBand(f))][static_cast<size_t>(slot)];
      band.slopeMean += r.phaseSlope;
      ++band.peakCount;
    }
  }
  for (std::vector<BandSlot>& band : bandHistory) {
    BandSlot& b = band[static_cast<size_t>(slot)];
    if (b.peakCount > 0) b.slopeMean /= static_cast<float>(b.peakCount);
  }
}

void CVoiceEffectProcessor::MeasureBandPeaks(int32_t slot, int32_t n, const int32_t* peaks, const float* frequencies,
                                             int32_t bins) {
  if (currentSlot == 0 || bandCount == 0 || slot < 0 || slot >= historyLength) return;
  // w is the width of 8 bins in Hz. With 1025 bins that is 8/1024*22050 = 172.3 Hz, so a 0..1000
  // Hz band counts 5.8 units.
  const float w = bins > 1 ? 8.0f / static_cast<float>(bins - 1) * 22050.0f : 0.0f;
  const auto& records = peakHistory[static_cast<size_t>(slot)];
  // j carries over from band to band, so peaks must come in rising frequency. A peak between two
  // bands is skipped, and one exactly on an upper edge counts for the lower band.
  int32_t j = 0;
  for (int32_t b = 0; b < bandCount; ++b) {
    BandSlot& band = bandHistory[static_cast<size_t>(b)][static_cast<size_t>(slot)];
    const float low = bandEdges[b][0], high = bandEdges[b][1];
    band.bandUnits = w > 0.0f ? (high - low) / w : 0.0f;
    band.slopeSum = 0.0f;
    while (j < n && (!ValidPeak(peaks[j]) || frequencies[peaks[j]] < low)) ++j;
    for (; j < n; ++j) {
      if (!ValidPeak(peaks[j])) continue;
      if (frequencies[peaks[j]] > high) break;
      // Uses the slopes that MeasurePeakPhaseSlopes stored for this slot, so that call has to come
      // first.
      band.slopeSum += records[static_cast<size_t>(peaks[j])].phaseSlope;
    }
  }
}

void CVoiceEffectProcessor::UpdateBandRatio(int32_t slot) {
  if (currentSlot == 0 || bandCount == 0 || slot < 0 || slot >= historyLength) return;
  for (std::vector<BandSlot>& band : bandHistory) {
    BandSlot& b = band[static_cast<size_t>(slot)];
    // For example, a slopeSum of 1.2 over 5.8 units gives 0.207, which exceeds the 0.15 at which
    // DetectBandTransients starts an onset.
    b.ratio = b.bandUnits > 0.0f ? b.slopeSum / b.bandUnits : 0.0f;
  }
}

void CVoiceEffectProcessor::UpdateBandMeanRatio(int32_t slot) {
  if (currentSlot == 0 || bandCount == 0 || slot < 0 || slot >= historyLength) return;
  for (std::vector<BandSlot>& band : bandHistory) {
    double sums = 0.0, units = 0.0;
    // Sums over every slot up to this one and divides once, so slots with wider bands weigh more
    // than in a mean of the ratios.
    for (int32_t i = 0; i <= slot; ++i) {
      sums += band[static_cast<size_t>(i)].slopeSum;
      units += band[static_cast<size_t>(i)].bandUnits;
    }
    band[static_cast<size_t>(slot)].meanRatio = units > 0.0 ? static_cast<float>(sums / units) : 0.0f;
  }
}

void CVoiceEffectProcessor::MarkTransientPeaks(int32_t slot, int32_t n, const int32_t* peaks, const float* frequencies) {
  if (currentSlot == 0 || bandCount == 0 || slot < 0 || slot >= historyLength) return;
  auto& records = peakHistory[static_cast<size_t>(slot)];
  int32_t band = 0;
  for (int32_t j = 0; j < n; ++j) {
    if (!ValidPeak(peaks[j])) continue;
    const float f = frequencies[peaks[j]];
    band = FindBand(f, band);
    PeakSlot& r = records[static_cast<size_t>(peaks[j])];
    // Only peaks in a band with an onset at this slot can be marked, and a peak already marked is
    // left as it is, keeping its released state and frequency.
    if (bandHistory[static_cast<size_t>(band)][static_cast<size_t>(slot)].onset == 0 || r.marked != 0) continue;
    if (PassesThreshold(f, r.phaseSlope)) {
      r.marked = 1;
      r.released = 0;
      r.markedFrequency = f;
    }
  }
}

void CVoiceEffectProcessor::DetectBandTransients(int32_t slot, int32_t n, const int32_t* peaks,
                                                 const float* frequencies) {
  if (currentSlot == 0 || bandCount == 0 || slot < 0 || slot >= historyLength) return;
  auto bandAt = [this](int32_t b, int32_t s) -> BandSlot& {
    return bandHistory[static_cast<size_t>(b)][static_cast<size_t>(s)];
  };
  auto& records = peakHistory[static_cast<size_t>(slot)];

  // 1. Onsets carry over and start where the slope ratio rises.
  for (int32_t b = 0; b < bandCount; ++b) {
    BandSlot& here = bandAt(b, slot);
    // Slot 0 starts without onsets; later slots inherit the previous slot's state.
    here.onset = slot > 0 ? bandAt(b, slot - 1).onset : 0;
    if (here.onset == 0 && here.ratio > 0.15f) here.onset = 1;
  }
  // 2. Marks of the peaks in onset bands carry over from the previous frame.
  if (slot > 0) {
    const auto& before = peakHistory[static_cast<size_t>(slot - 1)];
    int32_t band = 0;
    for (int32_t j = 0; j < n; ++j) {
      if (!ValidPeak(peaks[j])) continue;
      band = FindBand(frequencies[peaks[j]], band);
      const PeakSlot& old = before[static_cast<size_t>(peaks[j])];
      // Marks are copied only for peaks present in the previous frame whose band is still in
      // onset.
      if (old.valid == 0 || bandAt(band, slot).onset == 0) continue;
      records[static_cast<size_t>(peaks[j])].released = old.released;
      records[static_cast<size_t>(peaks[j])].marked = old.marked;
    }
  }
  // 3. New marks.
  MarkTransientPeaks(slot, n, peaks, frequencies);
  // 4. Without any onset, quiet bands end theirs.
  bool any = false;
  for (int32_t b = 0; b < bandCount; ++b) any = any || bandAt(b, slot).onset != 0;
  if (!any) {
    for (int32_t b = 0; b < bandCount; ++b) {
      if (bandAt(b, slot).ratio < 0.1f) bandAt(b, slot).onset = 0;
    }
    return;
  }
  // 5. Where in the history the onset's slope lies decides its course.
  for (int32_t b = 0; b < bandCount; ++b) {
    BandSlot& here = bandAt(b, slot);
    if (here.onset == 0) continue;
    double moment = 0.0, weights = 0.0;
    // cg is the centroid over the history of the squared positive ratios. Ratio energy gathered at
    // slot 10 gives cg = 10.
    for (int32_t s = 0; s <= std::min(currentSlot, historyLength - 1); ++s) {
      const double r = std::max(0.0f, bandAt(b, s).ratio);
      moment += s * r * r;
      weights += r * r;
    }
    // Without any positive ratio, the centroid falls back to this slot.
    const double cg = weights > 0.0 ? moment / weights : slot;
    if (cg <= 4.5) {
      here.onset = 0;
      continue;
    }
    // Above 16, the onset stays but its peaks are neither released nor given a gain offset here.
    if (cg > 16.0 || n <= 0) continue;
    int32_t band = 0;
    for (int32_t j = 0; j < n; ++j) {
      if (!ValidPeak(peaks[j])) continue;
      const float f = frequencies[peaks[j]];
      band = FindBand(f, band);
      if (band != b) continue;
      PeakSlot& r = records[static_cast<size_t>(peaks[j])];
      if (r.marked == 0 || r.released != 0) continue;
      // The release threshold loosens with frequency: 0.25 below 1 kHz, down to 0.1 from 4 kHz.
      const float g = f < 1000.0f ? 0.25f : (f < 2000.0f ? 0.22f : (f < 3000.0f ? 0.2f : (f < 4000.0f ? 0.15f : 0.1f)));
      // The look-ahead reaches slot + 21 - cg, truncated. For slot 16 and cg 10 that is slot 27,
      // capped at the history's end.
      const int32_t last = std::min(historyLength - 1, static_cast<int32_t>(slot + 21 - cg));
      for (int32_t m = slot; m <= last; ++m) {
        const PeakSlot& later = peakHistory[static_cast<size_t>(m)][static_cast<size_t>(peaks[j])];
        if (later.valid == 0) {
          // With slot 16 and cg 12, a peak gone at slot 17 gives 1 + 14 - 12 = 3, so it is
          // released; gone at slot 18 it gives 4 and stays held.
          if (m - slot + 14 - cg < 4.0) r.released = 1;
          break;
        }
        if (later.phaseSlope < -g) {
          r.released = 1;
          break;
        }
      }
    }
    band = 0;
    for (int32_t j = 0; j < n; ++j) {
      if (!ValidPeak(peaks[j])) continue;
      band = FindBand(frequencies[peaks[j]], band);
      PeakSlot& r = records[static_cast<size_t>(peaks[j])];
      // Every marked peak of the band, released or not, gets -200 when cg exceeds 13 and 0
      // otherwise.
      if (band == b && r.marked != 0) r.gainOffset = cg > 13.0 ? -200.0f : 0.0f;
    }
  }
}
