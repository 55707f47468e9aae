// Band energies, triangular-band levels, the stand-alone triangular filterbank and band maxima.

#include "npw/sms/band_features.h"

#include <cfloat>
#include <cmath>
#include <memory>
#include <new>

#include "npw/sms/frame.h"

namespace NPW {

namespace {

// Eight energy bands each sum five steps of a 40-entry edge table, and 40 triangular levels fill
// feature words 11 .. 50; the energies use words 11 .. 18 of the same range.
constexpr int kEnergyBands = 8;
constexpr int kEnergyEdges = 40;
constexpr int kFeatureBands = 40;
constexpr int kFirstBandWord = 11;

// An index from a scaled edge: trunc, held within [lo, hi]; NaN gives hi + 1 (selects nothing).
int64_t EdgeIndex(double x, int64_t lo, int64_t hi) {
  if (!(x == x)) return hi + 1;
  if (x < static_cast<double>(lo)) return lo;
  // Values between hi and hi + 1 truncate to hi; values above that select nothing.
  if (x > static_cast<double>(hi) + 1.0) return hi + 1;
  return static_cast<int64_t>(x);
}

// Adds every bin's triangular weights into out[0 .. bands - 1] and weights[0 .. bands - 1] (both zeroed
// first), then divides each band with weight by it.
void AccumulateTriangularBands(float* out, float* weights, int bands, const float* spectrum, int n, float F,
                               const float* edges) {
  for (int k = 0; k < bands; ++k) out[k] = weights[k] = 0.0f;
  const float top = edges[bands + 1];
  // With rising edges the band of a rising frequency never moves down, so the search resumes where the
  // last one ended; other edges are searched from the first band for every bin.
  bool rising = true;
  for (int j = 0; j <= bands && rising; ++j) rising = edges[j] < edges[j + 1];
  int from = 0;
  for (int i = 1; i < n; ++i) {
    // Bin i stands for i F / n Hz, and bin 0 is never read. Interval j is the falling half of band
    // j - 1 and the rising half of band j.
    const float b = static_cast<float>(i) * F / static_cast<float>(n);
    if (b > top) break;
    if (rising) {
      while (from <= bands && !(b < edges[from + 1])) ++from;
      if (from > bands || !(edges[from] < b)) continue;  // on an edge or below the first: no band
    }
    int j = from;
    while (j <= bands && !(edges[j] < b && b < edges[j + 1])) ++j;
    if (j > bands) continue;
    const float width = edges[j + 1] - edges[j];
    if (j == 0) {
      const float w = 1.0f - (edges[1] - b) / width;
      out[0] += w * spectrum[i];
      weights[0] += w;
    } else if (j == bands) {
      const float w = 1.0f - (b - edges[bands]) / width;
      out[bands - 1] += w * spectrum[i];
      weights[bands - 1] += w;
    } else {
      // Example: edges 100, 200 and b = 125 Hz give 0.75 to band j - 1 and 0.25 to band j.
      const float w1 = 1.0f - (b - edges[j]) / width;
      const float w2 = 1.0f - (edges[j + 1] - b) / width;
      out[j - 1] += w1 * spectrum[i];
      weights[j - 1] += w1;
      out[j] += w2 * spectrum[i];
      weights[j] += w2;
    }
  }
  for (int k = 0; k < bands; ++k) {
    // A band no bin reached keeps 0.
    if (weights[k] != 0.0f) out[k] /= weights[k];
  }
}

// The feature block, added zeroed when missing; words 11 .. 50 cleared.
FeatureBlockRecord* PreparedBlock(CSMSFrame& frame) {
  // A block is zeroed whole only when newly attached or when its bit was missing. Otherwise only
  // the band words are cleared, and the other words are kept.
  if (!frame.Has(FrameBits::FeatureBlock) || !frame.featureBlock) {
    if (!frame.featureBlock) frame.featureBlock.reset(new (std::nothrow) FeatureBlockRecord{});
    // When the allocation fails, callers return 0 and write nothing.
    if (!frame.featureBlock) return nullptr;
    *frame.featureBlock = FeatureBlockRecord{};
    frame.mask |= FrameBits::FeatureBlock;
  }
  for (int w = kFirstBandWord; w < kFirstBandWord + kFeatureBands; ++w) frame.featureBlock->Word(w) = 0.0f;
  return frame.featureBlock.get();
}

}  // namespace

float BandLevel(float v) {
  if (!(v > 0.0f)) return -100.0f;
  // 0.000030517578125 is 2^-15, so its square divides by 2^30; v = 2^20 gives about -30.1.
  return static_cast<float>(10.0 * std::log10(v * 0.000030517578125 * 0.000030517578125));
}

int CSMSFrame::ComputeBandEnergies(const float* spectrum, int n, float F, const float* edges) {
  FeatureBlockRecord* block = PreparedBlock(*this);
  if (block == nullptr || spectrum == nullptr || edges == nullptr || n <= 0) return 0;
  // s is in bins per Hz, and adding 0.5 rounds each edge to the nearest bin. With n = F = 1024 and
  // edges 0 and 10.2, bins 0 .. 10 are summed. The upper bin is inclusive, so neighbouring bands
  // share it.
  const float s = static_cast<float>(n) / F;
  for (int b = 0; b < kEnergyBands; ++b) {
    // The last band (b = 7) would reach edge 40 and is held to edge 39.
    const int upperEdge = 5 * b + 5 < kEnergyEdges - 1 ? 5 * b + 5 : kEnergyEdges - 1;
    const int64_t lo = EdgeIndex(edges[5 * b] * s + 0.5f, 0, n - 1);
    double upper = edges[upperEdge] * s + 0.5f;
    if (upper > n - 1) upper = n - 1;
    // lo = -1 lets an upper edge below bin 0 give hi = -1 and an empty sum.
    const int64_t hi = EdgeIndex(upper, -1, n - 1);
    float sum = 0.0f;
    for (int64_t i = lo; i <= hi && i < n; ++i) sum += spectrum[i];
    block->Word(kFirstBandWord + b) = sum;
  }
  return 0;
}

int CSMSFrame::ComputeBandFeatures(const float* spectrum, int n, float F, const float* edges) {
  FeatureBlockRecord* block = PreparedBlock(*this);
  if (block == nullptr) return 0;
  if (spectrum != nullptr && edges != nullptr && n > 0) {
    float weights[kFeatureBands];
    AccumulateTriangularBands(&block->Word(kFirstBandWord), weights, kFeatureBands, spectrum, n, F, edges);
  }
  // Levels are taken even when the inputs were rejected, so the cleared words read -100.
  for (int w = kFirstBandWord; w < kFirstBandWord + kFeatureBands; ++w) block->Word(w) = BandLevel(block->Word(w));
  return 0;
}

int ApplyTriangularFilterbank(float* out, int bands, const float* spectrum, int n, float F, const float* edges,
                              int toLevels) {
  if (out == nullptr) return 1;
  if (bands <= 0) return 0;
  // The weights live in a small per-thread table sized once for the largest bank seen.
  thread_local std::unique_ptr<float[]> weightStore;
  thread_local int weightCapacity = 0;
  if (weightCapacity < bands) {
    weightStore.reset(new (std::nothrow) float[static_cast<size_t>(bands)]);
    weightCapacity = weightStore ? bands : 0;
    // When the allocation fails, 0 is returned with out untouched.
    if (!weightStore) return 0;
  }
  float* weights = weightStore.get();
  if (spectrum != nullptr && edges != nullptr && n > 0) {
    AccumulateTriangularBands(out, weights, bands, spectrum, n, F, edges);
  } else {
    for (int k = 0; k < bands; ++k) out[k] = weights[k] = 0.0f;
  }
  int lastFilled = -1;
  int lastEmpty = -1;
  for (int j = 0; j < bands; ++j) {
    if (!(weights[j] > 0.0f)) {
      lastEmpty = j;
      continue;
    }
    // A filled band after an empty one closes a gap. Example: band 2 at 4 and band 5 at 10 fill
    // bands 3 and 4 with 6 and 8; empty bands after the last filled one keep 0.
    if (lastEmpty == j - 1 && j > 0) {
      if (lastFilled < 0) {
        for (int m = 0; m < j; ++m) out[m] = out[j];
      } else {
        for (int m = lastFilled + 1; m < j; ++m) {
          const float t = static_cast<float>(m - lastFilled) / static_cast<float>(j - lastFilled);
          out[m] = (1.0f - t) * out[lastFilled] + t * out[j];
        }
      }
    }
    lastFilled = j;
  }
  if (toLevels) {
    for (int k = 0; k < bands; ++k) out[k] = BandLevel(out[k]);
  }
  return 0;
}

float GetBandMaximum(const float* spectrum, int n, float F, int band, const float* edges, int bands) {
  if (spectrum == nullptr || edges == nullptr || n <= 0 || band < 0 || band > bands) return -FLT_MAX;
  const double span = static_cast<double>(n - 1);
  // Edges are scaled over n - 1 bins here, unlike the other functions. For n = 513, F = 22050 and
  // outer edges 1000 and 2000 Hz, bins 23 .. 45 are searched.
  const int64_t start = band >= 1 ? EdgeIndex(edges[band - 1] / F * span, 0, n - 1) : 0;
  const int64_t end = band < bands ? EdgeIndex(edges[band + 1] / F * span, 0, n - 1) : n - 1;
  if (start >= end) return -FLT_MAX;
  float best = -FLT_MAX;
  for (int64_t i = start; i < end && i < n; ++i) {
    if (spectrum[i] > best) best = spectrum[i];
  }
  return best;
}

}  // namespace NPW
