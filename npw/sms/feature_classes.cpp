// Fuzzy memberships of frame features and the seven frame-class scores.

#include "npw/sms/feature_classes.h"

#include <cfloat>
#include <cmath>
#include <new>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace NPW {

namespace {

// One row of the membership table: its first slot, how many consecutive slots and breakpoints it
// uses, and its ascending breakpoints. Only the first count breakpoints are read.
struct Row {
  int firstSlot;
  int count;
  float breakpoints[5];
};

// Indexed by FeatureRow's value, so the order here must match the enum. Each row's slots follow
// the previous row's, 27 in all.
constexpr Row kRows[] = {
    {0, 4, {-60.0f, -40.0f, -22.7f, -10.0f}}, {4, 3, {0.08f, 0.2f, 0.45f}},
    {7, 3, {0.00015f, 0.0004f, 0.002f}},     {10, 3, {0.0f, 1.5f, 3.0f}},
    {13, 3, {0.1f, 0.25f, 0.8f}},            {16, 3, {0.1f, 0.6f, 0.9f}},
    {19, 3, {0.3f, 1.0f, 10.0f}},            {22, 5, {-5.0f, -1.0f, 0.0f, 1.0f, 5.0f}},
};

constexpr int kInharmonicityPeaks = 11;
constexpr double kDbToNeper = 0.1151292546497;

// Writes at most two slots and leaves the rest alone, so the caller's array must start zeroed.
// Example with row 1 (0.08, 0.2, 0.45) and v = 0.14: the pair 0.08 to 0.2 has width 0.12, so slot
// 5 gets 0.06/0.12 = 0.5 and slot 4 gets 0.5.
void Fuzzify(float v, const Row& row, float* slots) {
  float* s = slots + row.firstSlot;
  const float* t = row.breakpoints;
  const int n = row.count;
  if (v < t[0]) {
    s[0] = 1.0f;
    return;
  }
  if (v >= t[n - 1]) {
    s[n - 1] = 1.0f;
    return;
  }
  // Here v lies in [t[0], t[n-1]), so one pair matches for any finite v.
  for (int i = 1; i < n; ++i) {
    if (t[i - 1] <= v && v < t[i]) {
      const float width = t[i] - t[i - 1];
      s[i] = (v - t[i - 1]) / width;
      s[i - 1] = (width - (v - t[i - 1])) / width;
      return;
    }
  }
}

float RowInput(CSMSFrame& frame, FeatureRow row, float frequencyScale) {
  const FeatureBlockRecord& block = *frame.featureBlock;
  switch (row) {
    case FeatureRow::Level: return block.Word(6);
    case FeatureRow::Word1: return block.Word(1);
    // Example: a pitch of 213 Hz gives ratio 1.506 and h of about 0.0118, which is subtracted from
    // words 2 and 1. Each difference is floored at 0 before the two are multiplied.
    case FeatureRow::PitchProduct: {
      const float pitchHz = frame.GetPitchHz();
      const float ratio = pitchHz / 85.0f - 1.0f;
      const float h = ratio / 128.0f > 0.0f ? ratio / 128.0f : 0.0f;
      const float a = block.Word(2) - h > 0.0f ? block.Word(2) - h : 0.0f;
      const float b = block.Word(1) - h > 0.0f ? block.Word(1) - h : 0.0f;
      return a * b;
    }
    case FeatureRow::Word9: return block.Word(9);
    case FeatureRow::Word7: return block.Word(7);
    case FeatureRow::Word5: return block.Word(5);
    // Side effect: the computed value is stored in feature-block word 8, which
    // ComputeFeatureClasses reads afterwards.
    case FeatureRow::Inharmonicity: {
      const float value = Inharmonicity(frame, frequencyScale);
      frame.featureBlock->Word(8) = value;
      return value;
    }
    case FeatureRow::Word10: return block.Word(10);
  }
  return 0.0f;
}

double Clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

// Pairs the harmonics P, 2P, 3P and so on with the peaks in index order. A peak that is not
// positive is skipped without advancing the expected harmonic. Curve values in dB become linear by
// exp(c ln10/20) times 32768, and -FLT_MAX adds nothing.
float Inharmonicity(const CSMSFrame& frame, float frequencyScale) {
  if (!(frame.pitch > 0.0f)) return 1.0f;
  const float P = frame.GetPitchHz();
  const bool curve = frame.Has(FrameBits::PeakEnvelopeCurve) && frame.peakEnvelopeCurve != nullptr;
  const bool frequencies = frame.Has(FrameBits::PeakFrequencies) && frame.peakFrequencies;
  float expected = P;
  float sum = 0.0f;
  float amplitude = 0.0f;
  int counted = 0;
  const int n = frequencies ? (frame.peakCount < kInharmonicityPeaks ? frame.peakCount : kInharmonicityPeaks) : 0;
  for (int i = 0; i < n; ++i) {
    const float f = frame.peakFrequencies[i];
    if (!(f > 0.0f)) continue;
    sum += std::fabs(expected - f) / P;
    ++counted;
    if (curve) {
      const float c = frame.peakEnvelopeCurve->GetValue(expected / frequencyScale);
      amplitude += c == -FLT_MAX ? 0.0f : static_cast<float>(std::exp(c * kDbToNeper) * 32768.0);
    }
    expected += P;
  }
  if (counted == 0) return 1.0f;
  const float mean = sum / static_cast<float>(counted);
  return curve ? mean / amplitude : mean;
}

void FuzzifyFeature(CSMSFrame& frame, FeatureRow row, float* slots, float frequencyScale) {
  // Does nothing for a null slot array, a frame without a feature block, or a row outside the
  // table.
  if (slots == nullptr || !frame.featureBlock) return;
  const int index = static_cast<int>(row);
  if (index < 0 || index >= static_cast<int>(sizeof(kRows) / sizeof(kRows[0]))) return;
  Fuzzify(RowInput(frame, row, frequencyScale), kRows[index], slots);
}

// Needs a FeatureBlock. A zeroed FeatureClasses record is created and marked present if missing.
// Memberships are rebuilt in a zeroed local array, and the scores c0 to c6 go to values[0] to
// values[6]. Returns 0 both on success and when nothing can be done.
int CSMSFrame::ComputeFeatureClasses(float frequencyScale) {
  if (!Has(FrameBits::FeatureBlock) || !featureBlock) return 0;
  if (!Has(FrameBits::FeatureClasses) || !featureClasses) {
    if (!featureClasses) featureClasses.reset(new (std::nothrow) FeatureClassRecord{});
    if (!featureClasses) return 0;
    *featureClasses = FeatureClassRecord{};
    mask |= FrameBits::FeatureClasses;
  }
  float s[kMembershipSlots] = {};
  // Rows run in enum order; Inharmonicity must run before the word-8 check below, since it writes
  // word 8.
  for (FeatureRow row : {FeatureRow::Level, FeatureRow::Word1, FeatureRow::PitchProduct, FeatureRow::Word9,
                         FeatureRow::Word7, FeatureRow::Word5, FeatureRow::Inharmonicity, FeatureRow::Word10}) {
    FuzzifyFeature(*this, row, s, frequencyScale);
  }
  // The one-pass computation leaves these three end slots at 0; none enters a score.
  if (featureBlock->Word(1) < 0.08f) s[4] = 0.0f;
  if (s[9] == 1.0f) s[9] = 0.0f;  // only a product at or above its last breakpoint fills it whole
  if (featureBlock->Word(8) < 0.3f) s[19] = 0.0f;

  // Only an exact 0 counts as unvoiced and only a positive pitch as voiced. A negative or NaN
  // pitch gets neither the voiced terms nor the unvoiced divisions.
  const bool unvoiced = pitch == 0.0f;
  const bool voiced = pitch > 0.0f;
  const double g = s[26];
  const double f = s[22];
  const double O = static_cast<double>(s[1]) + s[0];
  const double P5 = s[11] * 0.05;
  const double Q = static_cast<double>(s[20]) + s[21];

  // c6 comes first because c4 and c5 subtract it. Dividing by 1 + 3 s[3] damps it when the top
  // level slot is filled.
  double c6 = s[6] * 0.1 + s[0] * 0.9 + s[15] * 0.1;
  if (s[3] > 0.0f) c6 /= s[3] * 3.0 + 1.0;
  double c1 = voiced ? s[10] * 0.3 + s[3] * 0.4 + s[13] * 0.2 + s[16] * 0.1 : 0.0;
  if (unvoiced) c1 /= 3.0;
  double c0 = O * 0.05 + P5 + (s[25] * 0.2 + g - f) * 0.8 + Q * 0.05;
  if (unvoiced) c0 /= 3.0;
  if (c0 < 0.0) c0 = 0.0;
  double c2 = O * 0.2 + P5 + (s[23] * 0.5 + f - g) * 0.6 + Q * 0.25;
  if (unvoiced) c2 /= 5.0;
  c2 = Clamp01(c2);
  // Subtracts the floored c0 and the clamped c2, so those must be computed first.
  double c3 = s[8] * 0.25 + s[7] - c0 - c2;
  if (O > 0.6) c3 /= 5.0;
  c3 = Clamp01(c3);
  const double c4 = Clamp01((s[5] * 0.3 + s[6]) * 0.75 + (static_cast<double>(s[14]) + s[15]) * 0.75 - c6);
  double c5;
  const float word5 = featureBlock->Word(5);
  // Three cases: voiced with word 5 other than -1, voiced with word 5 exactly -1, and not voiced.
  if (voiced && word5 != -1.0f) {
    c5 = (g + f) * 0.05 + s[5] * 0.3 + (s[14] * 0.5 + s[13]) * 0.2 + s[18] * 0.5 + s[12] * 0.1;
  } else if (voiced) {
    c5 = (g + f) * 0.05 + s[5] * 0.5 + (s[14] * 0.5 + s[13]) * 0.5 + s[12] * 0.1;
  } else {
    c5 = (s[14] * 0.5 + s[13]) * 0.7 + (g + f) * 0.1 + s[5] * 0.3;
  }
  c5 -= c6;
  if (s[0] != 0.0f) c5 /= s[0] + 1.2;
  c5 = Clamp01(c5);

  const double scores[7] = {c0, c1, c2, c3, c4, c5, c6};
  for (int i = 0; i < 7; ++i) featureClasses->values[i] = static_cast<float>(scores[i]);
  return 0;
}

}  // namespace NPW
