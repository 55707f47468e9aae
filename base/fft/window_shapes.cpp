#include "base/fft/window_shapes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/aligned.h"
#include "platform/process_owned.h"

namespace tkz::windows {

namespace {

constexpr double kPi = std::numbers::pi;

// The Blackman-Harris coefficients are single-precision constants evaluated in double precision.
constexpr double kBH61[3] = {0.44959f, 0.49364f, 0.05677f};
constexpr double kBH67[3] = {0.42323f, 0.49755f, 0.07922f};
constexpr double kBH74[4] = {0.40217f, 0.49703f, 0.09892f, 0.00188f};
constexpr double kBH92[4] = {0.35875f, 0.48829f, 0.14128f, 0.01168f};

// Exponent of the warped cosine sum's time axis.
constexpr double kWarpExponent = 1.946402604329978;

constexpr double kKaiserAlphas[7] = {1.7, 1.8, 1.9, 2.0, 2.5, 3.0, 3.5};

// Alternating cosine sum a0 - a1 cos t + a2 cos 2t - a3 cos 3t.
double BlackmanHarris(const double* a, int terms, double t) {
  double value = a[0] - a[1] * std::cos(t) + a[2] * std::cos(2.0 * t);
  if (terms == 4) value -= a[3] * std::cos(3.0 * t);
  return value;
}

double CosineSum(double t) {
  return 0.47 - 0.45 * std::cos(t) - 0.01 * std::cos(2.0 * t) - 0.01 * std::cos(3.0 * t);
}

// Kaiser window from its right half (the centre outwards), mirrored onto the left half; the ends do not
// reach the distance n / 2 exactly.
template <typename T>
double GenerateKaiser(int n, T* out, double alpha) {
  const double beta = kPi * alpha;
  const double half = n / 2.0;
  const int centre = n / 2;
  const double norm = BesselI0(beta);
  double sum = 0.0;
  for (int i = centre; i < n; ++i) {
    const double d = (i - centre) / half;
    const double value = BesselI0(beta * std::sqrt(1.0 - d * d)) / norm;
    out[i] = static_cast<T>(value);
    sum += value;
  }
  for (int i = 0; i < centre; ++i) {
    out[i] = out[n - 1 - i];
    sum += static_cast<double>(out[i]);
  }
  return sum;
}

// Writes the unscaled samples of a shape into out[0 .. n - 1] (n >= 2) and returns the sum the shape
// is scaled by (every value written counts, also one later overwritten).
template <typename T>
double Generate(Shape shape, int n, T* out) {
  const double span = static_cast<double>(n - 1);
  double sum = 0.0;
  auto put = [&](int i, double value) {
    out[i] = static_cast<T>(value);
    sum += value;
  };
  switch (shape) {
    case Shape::kHamming:
      for (int i = 0; i < n; ++i) put(i, 0.54 - 0.46 * std::cos(2.0 * kPi * i / span));
      return sum;
    case Shape::kKaiser17:
    case Shape::kKaiser18:
    case Shape::kKaiser19:
    case Shape::kKaiser20:
    case Shape::kKaiser25:
    case Shape::kKaiser30:
    case Shape::kKaiser35:
      return GenerateKaiser(n, out, KaiserAlpha(shape));
    case Shape::kBlackmanHarris61:
      for (int i = 0; i < n; ++i) put(i, BlackmanHarris(kBH61, 3, 2.0 * kPi * i / span));
      return sum;
    case Shape::kBlackmanHarris67:
      for (int i = 0; i < n; ++i) put(i, BlackmanHarris(kBH67, 3, 2.0 * kPi * i / span));
      return sum;
    case Shape::kCosineSum:
      for (int i = 0; i < n; ++i) put(i, CosineSum(2.0 * kPi * i / span));
      return sum;
    case Shape::kBlackmanHarris74:
      for (int i = 0; i < n; ++i) put(i, BlackmanHarris(kBH74, 4, 2.0 * kPi * i / span));
      return sum;
    case Shape::kBlackmanHarris92:
      for (int i = 0; i < n; ++i) put(i, BlackmanHarris(kBH92, 4, 2.0 * kPi * i / span));
      return sum;
    case Shape::kTriangular:
      for (int i = 0; i < n; ++i) put(i, 2.0 * std::min(i, n - 1 - i) / span);
      return sum;
    case Shape::kTriangularCentreOverwritten:
      if (n % 2 != 0) {
        const int half = (n - 1) / 2;
        for (int i = 0; i <= half; ++i) put(i, 2.0 * i / span);
        for (int j = 0; j < half; ++j) put(n - 1 - j, 2.0 * j / span);
      } else {
        const int half = n / 2;
        for (int i = 0; i <= half; ++i) put(i, 2.0 * i / n);
        for (int j = 0; j < half; ++j) put(n - 1 - j, 2.0 * j / n);
      }
      return sum;
    case Shape::kRectangular:
      for (int i = 0; i < n; ++i) put(i, 1.0);
      return sum;
    case Shape::kWarpedCosineSum:
      for (int i = 0; i < n; ++i) put(i, CosineSum(2.0 * kPi * std::pow(i / span, kWarpExponent)));
      // The ends are cleared after the sum is taken, so the window sums to a little under 2.
      out[0] = 0;
      out[n - 1] = 0;
      return sum;
  }
  return sum;
}

template <typename T>
void Scale(T* out, int n, double sum) {
  if (sum == 0.0) return;
  const double scale = 1.0 / (sum / 2.0);
  for (int i = 0; i < n; ++i) out[i] = static_cast<T>(out[i] * scale);
}

struct ShapeTable {
  std::vector<float> values;  // kShapeTableRows x kShapeTableLength
};

const ShapeTable& Table() {
  static const tkz::platform::ProcessOwned<const ShapeTable> table([] {
    auto made = std::make_unique<ShapeTable>();
    ShapeTable& built = *made;
    built.values.resize(static_cast<size_t>(kShapeTableRows) * kShapeTableLength);
    std::vector<double> row(kShapeTableLength);
    for (int r = 0; r < kShapeTableRows; ++r) {
      const double sum = Generate(ShapeOfTableRow(r), kShapeTableLength, row.data());
      Scale(row.data(), kShapeTableLength, sum);
      float* stored = built.values.data() + static_cast<size_t>(r) * kShapeTableLength;
      // Stored to six decimal places.
      for (int i = 0; i < kShapeTableLength; ++i)
        stored[i] = static_cast<float>(std::round(row[i] * 1e6) / 1e6);
    }
    return made.release();
  });
  return *table;
}

// Sum of shifted Dirichlet kernels of the centred -92 dB Blackman-Harris window at x (double).
double BlackmanHarris92Lobe(double x, double d) {
  auto D = [](double y) {
    const double s = std::sin(y / 2.0);
    return s == 0.0 ? 512.0 : std::sin(512.0 * y / 2.0) / s;
  };
  return 0.244145 * (D(x - d) + D(x + d)) + 0.35875 * D(x) + 0.07064 * (D(x + 2 * d) + D(x - 2 * d)) +
         0.00584 * (D(x + 3 * d) + D(x - 3 * d));
}

}  // namespace

double KaiserAlpha(Shape shape) {
  const int index = static_cast<int>(shape) - static_cast<int>(Shape::kKaiser17);
  return index >= 0 && index < 7 ? kKaiserAlphas[index] : 0.0;
}

void MakeKaiserWindow(int n, float* out, double alpha) {
  if (n < 1 || out == nullptr) return;
  if (n == 1) {
    out[0] = 2.0f;
    return;
  }
  Scale(out, n, GenerateKaiser(n, out, alpha));
}

void MakeWindow(Shape shape, int n, float* out, bool derivative) {
  if (n < 1 || out == nullptr) return;
  const bool slope = derivative && shape == Shape::kCosineSum;
  if (n == 1) {
    out[0] = slope ? 0.0f : 2.0f;
    return;
  }
  const double sum = Generate(shape, n, out);
  if (slope) {
    // Negated derivative of the cosine sum with respect to i, scaled by the window's own sum.
    const double step = 2.0 * kPi / (n - 1);
    for (int i = 0; i < n; ++i) {
      const double t = step * i;
      out[i] = static_cast<float>(-(0.45 * std::sin(t) + 0.02 * std::sin(2 * t) + 0.03 * std::sin(3 * t)) *
                                  step);
    }
  }
  Scale(out, n, sum);
}

void MakeDyadicWindows(Shape shape, int firstPower, int lastPower, float* const* out) {
  if (out == nullptr || firstPower < 1 || lastPower < firstPower || lastPower > 24) return;
  const bool cosineSum = shape == Shape::kHamming || shape == Shape::kBlackmanHarris61 ||
                         shape == Shape::kBlackmanHarris67 || shape == Shape::kBlackmanHarris74 ||
                         shape == Shape::kBlackmanHarris92 || shape == Shape::kCosineSum;
  if (!cosineSum) {
    for (int p = firstPower; p <= lastPower; ++p) MakeWindow(shape, (1 << p) + 1, out[p - firstPower]);
    return;
  }
  // A cosine sum's sample i is a function of t = 2 pi i / (n - 1) alone, and with n - 1 a power of two
  // the t of sample i s of a window s times as long is the same double (the scaling by s is exact).
  const int longest = (1 << lastPower) + 1;
  // A mapped block, present at once and given back to the system directly (freeing a large heap block
  // would raise the heap's threshold for mapping large blocks, so later large buffers would be cleared
  // page by page).
  const auto samples = platform::AdoptZeroedBlock<double>(platform::AlignedPresentZeroes(static_cast<size_t>(longest), sizeof(double)));
  Generate(shape, longest, samples.get());
  for (int p = firstPower; p <= lastPower; ++p) {
    const int n = (1 << p) + 1;
    const size_t stride = size_t{1} << (lastPower - p);
    float* window = out[p - firstPower];
    if (window == nullptr) continue;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      const double value = samples[static_cast<size_t>(i) * stride];
      window[i] = static_cast<float>(value);
      sum += value;
    }
    Scale(window, n, sum);
  }
}

const float* ShapeTableRow(int row) {
  if (row < 0 || row >= kShapeTableRows) return nullptr;
  return Table().values.data() + static_cast<size_t>(row) * kShapeTableLength;
}

Shape ShapeOfTableRow(int row) {
  if (row == 10) return Shape::kBlackmanHarris74;
  if (row == 11) return Shape::kBlackmanHarris92;
  return static_cast<Shape>(row);
}

void ResampleTableRow(int row, int n, float* out) {
  const float* values = ShapeTableRow(row);
  if (values == nullptr || out == nullptr || n < 1 || n > kShapeTableLength) return;
  const uint32_t step =
      n == 1 ? 0u : static_cast<uint32_t>(10000.0 * 65536.0 / static_cast<double>(n - 1));
  uint32_t position = 32768;  // one half: every sample takes its nearest row element
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    out[i] = values[position >> 16];
    sum += out[i];
    position += step;
  }
  if (sum == 0.0) return;
  const float scale = static_cast<float>(1.0 / (sum / 2.0));
  for (int i = 0; i < n; ++i) out[i] *= scale;
}

double BesselI0(double x, int lastTerm) {
  double sum = 0.0;
  double term = 1.0;  // (x/2)^k / k!
  for (int k = 0; k <= lastTerm; ++k) {
    if (k > 0) term *= (x / 2.0) / k;
    sum += term * term;
  }
  return sum;
}

double DirichletKernel(float x, float N) {
  const double s = std::sin(static_cast<double>(x) / 2.0);
  if (s == 0.0) return N;
  return std::sin(static_cast<double>(N) * x / 2.0) / s;
}

float CosineSumTransformAt(float offset, float oversampling) {
  if (oversampling > 1.0f) offset /= oversampling;
  const float x = offset * static_cast<float>(kPi) / 256.0f;
  const float d = 2.0f * static_cast<float>(kPi) / 512.0f;
  auto D = [](float y) { return DirichletKernel(y, 512.0f); };
  const double value = 0.225 * (D(x - d) + D(x + d)) + 0.47 * D(x) - 0.005 * (D(x + 2 * d) + D(x - 2 * d)) +
                       0.005 * (D(x + 3 * d) + D(x - 3 * d));
  return static_cast<float>(value / 240.64);
}

float BlackmanHarris92TransformAt(float offset) {
  const float x = offset * static_cast<float>(kPi) / 256.0f;
  const float d = 2.0f * static_cast<float>(kPi) / 512.0f;
  auto D = [](float y) { return DirichletKernel(y, 512.0f); };
  const double value = 0.244145 * (D(x - d) + D(x + d)) + 0.35875 * D(x) +
                       0.07064 * (D(x + 2 * d) + D(x - 2 * d)) + 0.00584 * (D(x + 3 * d) + D(x - 3 * d));
  return static_cast<float>(value / static_cast<double>(183.68f));
}

const double* MainLobeTable() {
  static const std::array<double, kMainLobeTableLength> table = [] {
    std::array<double, kMainLobeTableLength> built{};
    const double d = kPi / 256.0;  // one bin of a 512-point transform
    const double centre = BlackmanHarris92Lobe(0.0, d);
    for (int m = 0; m < kMainLobeTableLength; ++m) {
      const double bins = (m - 2048) / 512.0;
      built[m] = std::fabs(BlackmanHarris92Lobe(bins * d, d) / centre);
    }
    return built;
  }();
  return table.data();
}

const double kWindowGainConstants[kGainConstantCount] = {
    1.8518435955048, 1.8929491043091, 1.9445765018463, 1.9949405193329,
    2.0441184043884, 2.2745671272278, 2.4840998649597, 2.6774570941925,
    2.2242465019226, 2.3627805709839, 2.4865102767944, 2.4865102767944,
    2.7874565124512, 2.0002224445343, 2.0,             0.0,
};

Shape ComputedShape(WindowFamily family, uint8_t type) {
  if (type <= 9) return static_cast<Shape>(type);
  if (family == WindowFamily::kEngine) {
    switch (type) {
      case 10: return Shape::kCosineSum;
      case 11: return Shape::kBlackmanHarris92;
      case 12: return Shape::kTriangular;
      default: return Shape::kBlackmanHarris61;
    }
  }
  switch (type) {
    case 10: return Shape::kCosineSum;
    case 11: return Shape::kBlackmanHarris74;
    case 12: return Shape::kBlackmanHarris92;
    case 13: return Shape::kTriangularCentreOverwritten;
    case 14: return Shape::kRectangular;
    case 15: return Shape::kWarpedCosineSum;
    default: return Shape::kBlackmanHarris61;
  }
}

int TableRowOfType(WindowFamily family, uint8_t type) {
  if (family == WindowFamily::kEngine) return type <= 11 ? type : -1;
  if (type <= 9) return type;
  if (type == 11 || type == 12) return type - 1;
  return -1;
}

void PrepareWindow(WindowFamily family, int n, uint8_t type, float* out, bool fromTable, bool derivative) {
  const int row = TableRowOfType(family, type);
  if (fromTable && row >= 0 && n <= kShapeTableLength) {
    ResampleTableRow(row, n, out);
    return;
  }
  MakeWindow(ComputedShape(family, type), n, out, derivative);
}

double WindowGainConstant(WindowFamily family, uint8_t type) {
  if (type == kUnitWindowType) return kUnitWindowGainConstant;
  if (family == WindowFamily::kEngine) {
    // Engine codes 0 .. 9 share the analysis numbering; 10 .. 12 are the analysis types 11 .. 13.
    if (type <= 9) return kWindowGainConstants[type];
    if (type <= 12) return kWindowGainConstants[type + 1];
    return kWindowGainConstants[8];
  }
  return type < kGainConstantCount ? kWindowGainConstants[type] : kWindowGainConstants[8];
}

}  // namespace tkz::windows
