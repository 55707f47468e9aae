/*
 * Builds one grid of analysed timbre frames per vowel of a singer and reads smoothed spectral
 * curves from those grids. The constructor calls BuildTables, which calls LoadTimbreTable for each
 * vowel. LoadTimbreTable gathers the usable frames of the vowel's timbre model, merges their
 * coordinates into pitch and dynamics axes, sorts the axes and places a copy of each frame in the
 * grid; BuildPeakEnvelope then gives each copy a dB curve. LocateCells finds the floor cell and
 * its filled neighbours, with weights. EnvelopeValueAt reads those cells bilinearly, and
 * InterpolateTimbreFrame blends their EpR sets through two shared work frames.
 */
#include "synth/timbre/timbre_shaper.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/resonance.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/timbre_database.h"

namespace TKZ5 {

namespace {

// This is ln(10)/20, so exp(dB * kDbToNeper) turns a level in dB into a linear amplitude.
constexpr float kDbToNeper = 0.1151292546497f;

// The usable timbre frames of a model's pitch array, in order (items that are not timbre frames or
// carry no spectral frame are left out).
std::vector<const CDBTimbreFrame*> UsableFrames(const CDBTimbreModel* model) {
  // Uses dynamic_cast to drop children that are not timbre frames, and also drops items whose
  // frame pointer is null; a null model gives an empty list.
  std::vector<const CDBTimbreFrame*> frames;
  if (model == nullptr) return frames;
  const int n = model->GetChildCount(kTimbreAxisNames[kTimbreAxisPitch]);
  for (int i = 0; i < n; ++i) {
    const auto* item = dynamic_cast<const CDBTimbreFrame*>(model->GetChildItem(kTimbreAxisNames[kTimbreAxisPitch], i));
    if (item != nullptr && item->frame != nullptr) frames.push_back(item);
  }
  return frames;
}

// Appends x unless a value already collected lies strictly closer than the tolerance.
void MergeIntoAxis(std::vector<float>& axis, float x, float tolerance) {
  // The first value kept wins, so the order of the items shapes the axis. With a tolerance of 75
  // and an axis of {0}, x = 50 is dropped but x = 75 is appended, because the distance must be
  // strictly smaller to reject.
  for (float v : axis) {
    if (std::fabs(v - x) < tolerance) return;
  }
  axis.push_back(x);
}

// Index of the axis value nearest to x; on equal distance the later (higher) one.
int32_t NearestIndexLaterWins(const std::vector<float>& axis, float x) {
  // Because the test is <=, a tie goes to the later index: with the axis {0, 100}, x = 50 gives 1.
  // An empty axis gives 0.
  int32_t best = 0;
  float bestDistance = FLT_MAX;
  for (size_t i = 0; i < axis.size(); ++i) {
    const float d = std::fabs(axis[i] - x);
    if (d <= bestDistance) {
      bestDistance = d;
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}

// Because the test is a strict <, a tie keeps the earlier index: with the axis {0, 100}, x = 50
// gives 0.
int32_t NearestIndexFirstWins(const std::vector<float>& axis, float x) {
  int32_t best = 0;
  float bestDistance = FLT_MAX;
  for (size_t i = 0; i < axis.size(); ++i) {
    const float d = std::fabs(axis[i] - x);
    if (d < bestDistance) {
      bestDistance = d;
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}

// Returns the last index whose value is <= x, assuming an ascending axis. With {0, 100, 200}, x =
// 150 gives 1. An x below every value, or an empty axis, gives 0.
int32_t FloorIndex(const std::vector<float>& axis, float x) {
  int32_t index = 0;
  for (size_t i = 0; i < axis.size(); ++i) {
    if (axis[i] <= x) index = static_cast<int32_t>(i);
  }
  return index;
}

// A missing cell, frame or curve reads as 0 dB, which adds nothing to a difference.
float CellValue(const TimbreCell* cell, double position) {
  if (cell == nullptr || cell->frame == nullptr || cell->frame->sineEnvelope == nullptr) return 0.0f;
  return cell->frame->sineEnvelope->GetValue(position);
}

}  // namespace

TimbreCell::TimbreCell() = default;
TimbreCell::~TimbreCell() = default;
TimbreCell::TimbreCell(TimbreCell&&) noexcept = default;
TimbreCell& TimbreCell::operator=(TimbreCell&&) noexcept = default;

// A work frame whose allocation fails stays null; InterpolateTimbreFrame checks for that. Without
// a singer, the 44100 Hz and 22050 Hz defaults stay in place.
TimbreShaper::TimbreShaper(CDBSinger* singer, uint8_t oneVowel) : singer_(singer) {
  for (auto& frame : workFrames_) frame.reset(new (std::nothrow) CSMSFrame());
  if (singer_ != nullptr) {
    sampleRate_ = singer_->GetSamplingRate();
    nyquist_ = sampleRate_ * 0.5f;
  }
  BuildTables(oneVowel);
}

TimbreShaper::~TimbreShaper() {
  for (VowelTimbreTable& table : tables_) FreeTable(table);
}

void TimbreShaper::BuildTables(uint8_t oneVowel) {
  tables_.clear();
  deferring_ = oneVowel != 0 ? 1 : 0;
  const CPhoneticDictionary* dictionary = singer_ != nullptr ? singer_->GetDictionary() : nullptr;
  const CPhoneticUnitGroup* groups = dictionary != nullptr ? dictionary->GetGroups() : nullptr;
  const PhoneticGroup* vowels = groups != nullptr ? groups->FindGroup("Vowels") : nullptr;
  if (vowels == nullptr) {
    // Nothing to shape with: let the registry hand out the common singer's shaper instead.
    deferring_ = 1;
    return;
  }
  // With the one-vowel flag, only the first member gets a table, and deferring_ was already set
  // above.
  const int32_t count = oneVowel != 0 ? std::min<int32_t>(1, vowels->MemberCount()) : vowels->MemberCount();
  tables_.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    tables_[static_cast<size_t>(i)].phonemeIndex = vowels->memberIndexes[static_cast<size_t>(i)];
    // Building stops at the first vowel that fails. Later tables keep phonemeIndex -1 and empty
    // axes, so their lookups find no base cell and read 0 dB.
    if (LoadTimbreTable(tables_[static_cast<size_t>(i)]) != 0) {
      deferring_ = 1;
      break;
    }
  }
}

void TimbreShaper::RebuildTables() {
  // Tolerances go back to the defaults before the tables are reloaded.
  pitchTolerance_ = kPitchMergeTolerance;
  dynamicsTolerance_ = kDynamicsMergeTolerance;
  // The previous tables are freed before the new ones replace them.
  for (VowelTimbreTable& table : tables_) FreeTable(table);
  BuildTables(0);
}

int TimbreShaper::LoadTimbreTable(VowelTimbreTable& table) {
  // Clears any earlier contents, so loading twice replaces the table rather than appending to it.
  FreeTable(table);
  const CDBTimbreModel* model = nullptr;
  if (singer_ != nullptr) {
    if (const auto* timbre = dynamic_cast<const CDBTimbre*>(singer_->FindChild("timbre"))) {
      model = timbre->GetModelOfPhoneme(table.phonemeIndex);
    }
  }
  const std::vector<const CDBTimbreFrame*> items = UsableFrames(model);
  if (items.empty()) return 1;
  // The pitch axis comes from firstCoordinate and the dynamics axis from secondCoordinate. Each is
  // merged on its own, so the grid is the full cross product of the two.
  for (const CDBTimbreFrame* item : items) MergeIntoAxis(table.pitchAxis, item->firstCoordinate, pitchTolerance_);
  for (const CDBTimbreFrame* item : items) {
    MergeIntoAxis(table.dynamicsAxis, item->secondCoordinate, dynamicsTolerance_);
  }
  SortAxis(table.pitchAxis.data(), table.PitchCount());
  SortAxis(table.dynamicsAxis.data(), table.DynamicsCount());
  // Every position starts as an empty cell; a grid point with no analysed frame stays empty, and
  // LocateCells searches around it.
  table.cells.resize(table.pitchAxis.size());
  for (auto& row : table.cells) row.resize(table.dynamicsAxis.size());
  for (const CDBTimbreFrame* item : items) {
    // Each item goes to its nearest axis entry. Two items merged onto the same entry land in the
    // same cell, and the later one overwrites the earlier.
    const int32_t p = NearestIndexLaterWins(table.pitchAxis, item->firstCoordinate);
    const int32_t d = NearestIndexLaterWins(table.dynamicsAxis, item->secondCoordinate);
    TimbreCell& cell = table.cells[static_cast<size_t>(p)][static_cast<size_t>(d)];
    std::unique_ptr<CSMSFrame> copy(new (std::nothrow) CSMSFrame());
    // An allocation failure returns 1 and leaves the cells filled so far in place.
    if (copy == nullptr) return 1;
    item->frame->CopyTo(*copy, FrameBits::kAll, 1);
    BuildPeakEnvelope(*copy);
    cell.source = item;
    cell.frame = std::move(copy);
  }
  return 0;
}

// Bands start centred at 500 Hz with a half width of 1000 Hz and advance by a quarter of the half
// width (250 Hz). Once the centre passes 5000 Hz the half width becomes 1500 Hz (step 375), and
// past 10000 Hz it becomes 2000 Hz (step 500). Each band's weighted mean peak level becomes one
// curve point at centre/nyquist.
void TimbreShaper::BuildPeakEnvelope(CSMSFrame& frame) const {
  if (frame.Has(FrameBits::kSineEnvelope)) return;
  FrameLayout layout;
  layout.mask = FrameBits::kSineEnvelope;
  if (frame.Allocate(layout, 1) != 0 || frame.sineEnvelope == nullptr) return;
  CEnvelope& curve = *frame.sineEnvelope;
  float centre = 500.0f;
  float halfWidth = 1000.0f;
  // The break on f > hi relies on the peak frequencies being in ascending order.
  const int32_t peaks = frame.Has(FrameBits::kPeakFrequencies) ? frame.peakCount : 0;
  while (centre < nyquist_) {
    const float lo = std::max(centre - halfWidth, 0.0f);
    const float hi = std::min(centre + halfWidth, nyquist_);
    double weightedSum = 0.0;
    double weightTotal = 0.0;
    for (int32_t i = 0; i < peaks; ++i) {
      const float f = frame.peakFrequencies[i];
      if (f < lo) continue;
      if (f > hi) break;
      float level = 0.0f;
      float phase = 0.0f;
      frame.GetSpectralValue(f, nyquist_, &level, &phase, 0, nullptr, 1, 2);
      const float half = 0.5f * level;
      // Converts half the level in dB to amplitude and scales it by 32768; louder peaks pull the
      // band's mean harder.
      const double amplitude = half > -FLT_MAX ? 32768.0 * std::exp(static_cast<double>(half) * kDbToNeper) : 0.0;
      // The shape is 1 within half of halfWidth from the centre and falls linearly to 0 at the
      // band edge. At three quarters of halfWidth: 0.25 + 0.5 = 0.75, giving 2·0.75 − 1 = 0.5.
      const double shape = 2.0 * std::min((halfWidth - std::fabs(f - centre)) / halfWidth + 0.5f, 1.0f) - 1.0;
      const double weight = shape * amplitude;
      weightedSum += weight * level;
      weightTotal += weight;
    }
    // A band with no peaks, or with weights summing to 0, gets 0 dB.
    const float value = weightTotal != 0.0 ? static_cast<float>(weightedSum / weightTotal) : 0.0f;
    curve.SetValue(centre / nyquist_, value);
    centre += halfWidth / 4.0f;
    if (centre > 10000.0f) {
      halfWidth = 2000.0f;
    } else if (centre > 5000.0f) {
      halfWidth = 1500.0f;
    }
  }
  // Flat below the first band and above the last.
  const int32_t n = curve.GetPointCount();
  // Copies the second and next-to-last values outward, so the curve is flat at both ends.
  if (n >= 3 && curve.IsPointCurve()) {
    curve.PointAt(0).value = curve.PointAt(1).value;
    curve.PointAt(n - 1).value = curve.PointAt(n - 2).value;
  }
}

// Starts at the floor cell of (x, y). If that cell is empty, it searches the same dynamics column
// outward, trying k rows below before k rows above, and moves b to the first filled cell.
void TimbreShaper::LocateCells(TimbreLookup& lookup, const VowelTimbreTable& table, float x, float y) const {
  lookup = TimbreLookup();
  if (table.pitchAxis.empty() || table.dynamicsAxis.empty()) return;
  int32_t b = FloorIndex(table.pitchAxis, x);
  const int32_t d = FloorIndex(table.dynamicsAxis, y);
  const int32_t rows = table.PitchCount();
  const int32_t columns = table.DynamicsCount();
  auto cellAt = [&](int32_t row, int32_t column) -> const TimbreCell* {
    const TimbreCell& cell = table.cells[static_cast<size_t>(row)][static_cast<size_t>(column)];
    return cell.Empty() ? nullptr : &cell;
  };
  const TimbreCell* base = cellAt(b, d);
  for (int32_t k = 1; base == nullptr && k < rows; ++k) {
    if (b - k >= 0 && (base = cellAt(b - k, d)) != nullptr) {
      b -= k;
    } else if (b + k < rows && (base = cellAt(b + k, d)) != nullptr) {
      b += k;
    }
  }
  if (base == nullptr) return;
  lookup.base = base;
  // A weight arises only above the base row and below the top row. With a pitch axis of {0, 200}
  // and x = 50, the weight is 0.25. If the search moved b above x, the weight stays 0.
  if (b < rows - 1 && x > table.pitchAxis[static_cast<size_t>(b)]) {
    lookup.pitchWeight = (x - table.pitchAxis[static_cast<size_t>(b)]) /
                         (table.pitchAxis[static_cast<size_t>(b + 1)] - table.pitchAxis[static_cast<size_t>(b)]);
  }
  if (d < columns - 1 && y > table.dynamicsAxis[static_cast<size_t>(d)]) {
    lookup.dynamicsWeight = (y - table.dynamicsAxis[static_cast<size_t>(d)]) /
                            (table.dynamicsAxis[static_cast<size_t>(d + 1)] - table.dynamicsAxis[static_cast<size_t>(d)]);
  }
  if (lookup.pitchWeight > 0.0f) {
    lookup.nextPitch = cellAt(b + 1, d);
    // An empty neighbour drops its weight, so the read falls back to the base side alone.
    if (lookup.nextPitch == nullptr) lookup.pitchWeight = 0.0f;
  }
  if (lookup.dynamicsWeight > 0.0f) {
    lookup.nextDynamics = cellAt(b, d + 1);
    if (lookup.nextDynamics == nullptr) {
      lookup.dynamicsWeight = 0.0f;
    } else if (lookup.pitchWeight > 0.0f) {
      // The diagonal is looked up only when both weights survive; it may still be empty, and
      // EnvelopeValueAt then uses nextDynamics alone for the upper row.
      lookup.nextBoth = cellAt(b + 1, d + 1);
    }
  }
}

float TimbreShaper::EnvelopeValueAt(const TimbreLookup& lookup, float frequency) const {
  // A table without cells (a single table that failed to load) leaves the frame unchanged: both the
  // source and the target read 0 dB, so their difference is 0.
  if (lookup.base == nullptr) return 0.0f;
  // The curves are indexed by frequency as a fraction of the Nyquist frequency: at 22050 Hz, 1000
  // Hz reads at about 0.045.
  const double position = static_cast<double>(frequency) / nyquist_;
  const float wp = lookup.pitchWeight;
  const float wd = lookup.dynamicsWeight;
  float low = CellValue(lookup.base, position);
  // Blends along pitch first: with a base of 2 dB, a next-pitch value of 4 dB and wp = 0.5, low
  // becomes 3 dB.
  if (wp > 0.0f && lookup.nextPitch != nullptr) low = low * (1.0f - wp) + CellValue(lookup.nextPitch, position) * wp;
  if (wd <= 0.0f) return low;
  float high = 0.0f;
  if (lookup.nextDynamics != nullptr) {
    high = CellValue(lookup.nextDynamics, position);
    if (wp > 0.0f && lookup.nextBoth != nullptr) high = high * (1.0f - wp) + CellValue(lookup.nextBoth, position) * wp;
  }
  return (1.0f - wd) * low + wd * high;
}

// Writes into workFrames_[0] and [1], so two calls on one shaper must not run at the same time.
void TimbreShaper::InterpolateTimbreFrame(const VowelTimbreTable& table, CSMSFrame& frame, float x, float y) {
  constexpr uint64_t kEpRSet = FrameBits::kResonanceList | FrameBits::kEpR | FrameBits::kEpRResidualEnvelope;
  // The frame interpolation's mode, rate, residual rate and cross-fade for EpR sets.
  constexpr uint8_t kMode = 3;
  constexpr int32_t kRate = 44100;
  constexpr float kResidualRate = 128.0f;
  constexpr int32_t kCrossFade = 1;
  TimbreLookup lookup;
  LocateCells(lookup, table, x, y);
  if (lookup.base == nullptr || !workFrames_[0] || !workFrames_[1]) return;
  CSMSFrame& low = *workFrames_[0];
  CSMSFrame& high = *workFrames_[1];
  // Either blend a pair into a work frame or copy the one frame there.
  auto blend = [&](const TimbreCell* a, const TimbreCell* b, float t, CSMSFrame& out) {
    out.Reset();
    if (b != nullptr && t > 0.0f) {
      a->frame->Interpolate(*b->frame, out, kEpRSet, t, kMode, kRate, kResidualRate, kCrossFade);
    } else {
      a->frame->CopyTo(out, kEpRSet, 1);
    }
  };
  blend(lookup.base, lookup.nextPitch, lookup.pitchWeight, low);
  frame.Reset();
  // Without a dynamics neighbour, only the pitch blend reaches the output.
  if (lookup.nextDynamics == nullptr) {
    low.CopyTo(frame, kEpRSet, 1);
    return;
  }
  // The upper dynamics row is blended with the same pitch weight, then the two rows are blended by
  // dynamicsWeight.
  blend(lookup.nextDynamics, lookup.nextBoth, lookup.pitchWeight, high);
  low.Interpolate(high, frame, kEpRSet, lookup.dynamicsWeight, kMode, kRate, kResidualRate, kCrossFade);
}

void TimbreShaper::CopyEpRParameters(CSMSFrame& destination, const CSMSFrame& limiting, const CSMSFrame& source) {
  destination.epRGain = source.epRGain;
  destination.epRSlopeDepth = source.epRSlopeDepth;
  destination.epRSlope = source.epRSlope;
  const CResonance* epR = source.epRResonances[0];
  if (epR != nullptr && destination.epRResonances[0] != nullptr) {
    CResonance& target = *destination.epRResonances[0];
    target.frequency = epR->frequency;
    target.amplitude = epR->amplitude;
    target.bandwidth = epR->bandwidth;
  }
  // Copies only the slots present in all three frames, capped at the slot count.
  const int32_t n = std::min({limiting.resonanceCount, source.resonanceCount, destination.resonanceCount,
                              static_cast<int32_t>(CSMSFrame::kResonanceSlots)});
  for (int32_t i = 0; i < n; ++i) {
    const CResonance* from = source.resonances[i];
    CResonance* to = destination.resonances[i];
    if (from == nullptr || to == nullptr) continue;
    to->frequency = from->frequency;
    to->amplitude = from->amplitude;
    to->bandwidth = std::clamp(from->bandwidth, CResonance::kMinBandwidth, CResonance::kMaxBandwidth);
    // Keeps the linear gain consistent with the new amplitude: 32768·10^(amplitude/20).
    to->linearGain = from->amplitude > -FLT_MAX ? 32768.0 * std::exp(from->amplitude * kDbToNeper) : 0.0;
  }
  const CEnvelope* residual = source.epRResidualEnvelope;
  CEnvelope* target = destination.epRResidualEnvelope;
  // Copies values only, up to the smaller point count, and only when both envelopes are point
  // curves; point positions are left as they are.
  if (residual != nullptr && target != nullptr && residual->IsPointCurve() && target->IsPointCurve()) {
    const int32_t points = std::min(residual->GetPointCount(), target->GetPointCount());
    for (int32_t i = 0; i < points; ++i) target->PointAt(i).value = residual->PointAt(i).value;
  }
}

// Sorts in place, ascending, by swapping pairs; the cost is quadratic in count.
void TimbreShaper::SortAxis(float* values, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t j = i + 1; j < count; ++j) {
      if (values[j] < values[i]) std::swap(values[i], values[j]);
    }
  }
}

// phonemeIndex is left as it was, so LoadTimbreTable can refill the table.
void TimbreShaper::FreeTable(VowelTimbreTable& table) {
  table.cells.clear();
  table.pitchAxis.clear();
  table.dynamicsAxis.clear();
}

// Unlike the later-wins search used while loading, a tie here returns the lower index.
int32_t TimbreShaper::NearestPitchIndex(const VowelTimbreTable& table, float x) {
  return NearestIndexFirstWins(table.pitchAxis, x);
}
int32_t TimbreShaper::NearestDynamicsIndex(const VowelTimbreTable& table, float x) {
  return NearestIndexFirstWins(table.dynamicsAxis, x);
}
int32_t TimbreShaper::FloorPitchIndex(const VowelTimbreTable& table, float x) { return FloorIndex(table.pitchAxis, x); }
int32_t TimbreShaper::FloorDynamicsIndex(const VowelTimbreTable& table, float x) {
  return FloorIndex(table.dynamicsAxis, x);
}

}  // namespace TKZ5
