// Designs the stored decimation filters and writes them as C++ source (npw/analysis/decimation_filter_taps.cpp,
// checked in). Each filter other than the given 12-tap half-band one is a Kaiser-windowed sinc of the
// listed length: the cutoff and the Kaiser parameter are searched so that the -3 dB and -60 dB points
// land on the listed ones, then the taps are scaled to the listed DC gain. Deterministic: the same
// source every run.
//
// The last two feed the default F0 estimator's low rate from the inputs the first eight do not cover
// (24 kHz by 2, 88.2 kHz by 8). They keep the band edges of the 110-tap filter, which feeds the
// 11,025 Hz low rate from 44.1 kHz: its -3 dB and -60 dB points at the same fractions of the output
// rate, its length in the same proportion to the input rate (so the same transition band and the same
// depth above half the output rate), and a DC gain of 1. Being made in proportion to their rates, each
// serves every other rate of its factor with its band edges scaled (32 kHz by 2, 96 kHz by 8), as
// 48 kHz uses the 44.1 kHz filters.
//
//   design_decimation_filters npw/analysis/decimation_filter_taps.cpp
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "npw/base/fir_response.h"

namespace {

struct Target {
  const char* name;
  int rate;  // the input rate the band edges refer to
  int factor;
  int tapCount;
  int delay;
  int halfLength;
  float passEdge;
  double tapSum;
  double minus3;
  double minus60;
};

// The short half-band filter, given as data (first half; the second is its mirror).
constexpr float kHalfBandHalf[6] = {0.00681791827f, -0.0254786462f, 0.0467538126f,
                                    -0.0349876136f, -0.074939169f,  0.582240403f};

constexpr Target kTargets[] = {
    {"k11025By2", 11025, 2, 46, 23, 0, 0.0f, 0.9847298, 1717.0, 2463.0},
    {"k11025By4", 11025, 4, 58, 29, 0, 0.0f, 0.9830976, 482.0, 1118.0},
    {"kHalfBand", 22050, 2, 12, 6, 0, 0.0f, 1.000813, 7690.0, 0.0},
    {"k22050By4", 22050, 4, 92, 46, 0, 0.0f, 1.004971, 1709.0, 2464.0},
    {"k22050By8", 22050, 8, 106, 53, 0, 0.0f, 1.015976, 471.0, 1152.0},
    {"k44100By4", 44100, 4, 110, 55, 0, 0.0f, 0.9991477, 3677.0, 5083.0},
    {"k44100By8", 44100, 8, 222, 104, 110, 1500.0f, 0.9986629, 1814.0, 2497.0},
    {"k44100By16", 44100, 16, 579, 274, 289, 400.0f, 1.040244, 435.0, 590.0},
    // 3677 and 5083 Hz at an output rate of 11,025 Hz, scaled to each output rate.
    {"k24000By2", 24000, 2, 56, 28, 0, 0.0f, 1.0, 3677.0 * 12000.0 / 11025.0, 5083.0 * 12000.0 / 11025.0},
    {"k88200By8", 88200, 8, 220, 110, 0, 0.0f, 1.0, 3677.0, 5083.0},
};

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 200; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Kaiser-windowed sinc with the cutoff (Hz) at rate, scaled to the tap sum.
std::vector<float> Design(const Target& t, double cutoffHz, double beta) {
  const int n = t.tapCount;
  const double centre = 0.5 * (n - 1);
  const double fc = cutoffHz / t.rate;
  std::vector<double> h(n);
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double x = k - centre;
    const double sinc = x == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
    const double r = x / (centre + 0.5);
    const double window = BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / BesselI0(beta);
    h[k] = sinc * window;
    sum += h[k];
  }
  std::vector<float> taps(n);
  for (int k = 0; k < n; ++k) taps[k] = static_cast<float>(h[k] * t.tapSum / sum);
  // Symmetric to the bit: the mirror image takes the first half's values.
  for (int k = 0; k < n / 2; ++k) taps[n - 1 - k] = taps[k];
  return taps;
}

// The cutoff that puts the -3 dB point on the target for this beta (the point rises with the cutoff).
double CutoffFor(const Target& t, double beta) {
  double lo = 1.0, hi = 0.5 * t.rate - 1.0;
  for (int i = 0; i < 40; ++i) {
    const double mid = 0.5 * (lo + hi);
    const std::vector<float> taps = Design(t, mid, beta);
    const double f3 = NPW::FirFirstCrossingHz(taps.data(), t.tapCount, t.rate, -3.0);
    (f3 < t.minus3 ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTFILE.cpp\n", argc > 0 ? argv[0] : "design_decimation_filters");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(out,
               "// Written by tools/design_decimation_filters: do not edit by hand, run the tool again.\n"
               "#include \"npw/analysis/decimation_filters.h\"\n\nnamespace NPW::detail {\nnamespace {\n\n");
  struct Row {
    const Target* target;
    double f3, f60, alias;
  };
  std::vector<Row> rows;
  for (const Target& t : kTargets) {
    std::vector<float> taps;
    if (t.tapCount == 12) {
      taps.assign(kHalfBandHalf, kHalfBandHalf + 6);
      for (int k = 5; k >= 0; --k) taps.push_back(kHalfBandHalf[k]);
    } else {
      // The -60 dB point moves away from the -3 dB point as beta grows (wider main lobe).
      double lo = 1.0, hi = 20.0;
      for (int i = 0; i < 30; ++i) {
        const double beta = 0.5 * (lo + hi);
        const std::vector<float> trial = Design(t, CutoffFor(t, beta), beta);
        const double f60 = NPW::FirFirstCrossingHz(trial.data(), t.tapCount, t.rate, -60.0);
        (f60 < t.minus60 ? lo : hi) = beta;
      }
      const double beta = 0.5 * (lo + hi);
      taps = Design(t, CutoffFor(t, beta), beta);
    }
    const double f3 = NPW::FirFirstCrossingHz(taps.data(), t.tapCount, t.rate, -3.0);
    const double f60 = NPW::FirFirstCrossingHz(taps.data(), t.tapCount, t.rate, -60.0);
    const double alias = NPW::FirPeakLevelDb(taps.data(), t.tapCount, t.rate, 0.5 * t.rate / t.factor, 0.5 * t.rate);
    rows.push_back({&t, f3, f60, alias});
    std::fprintf(out, "// %d taps at %d Hz: -3 dB at %.1f Hz, -60 dB at %.1f Hz, at most %.1f dB above half the output rate.\n",
                 t.tapCount, t.rate, f3, f60, alias);
    std::fprintf(out, "constexpr float %s[%d] = {\n", t.name, t.tapCount);
    for (int k = 0; k < t.tapCount; ++k)
      std::fprintf(out, "%s%.9e%s", k % 6 == 0 ? "    " : "", taps[k], k + 1 == t.tapCount ? "f,\n" : (k % 6 == 5 ? "f,\n" : "f, "));
    std::fprintf(out, "};\n\n");
    std::fprintf(stderr, "%-11s taps=%d -3dB=%.1f Hz (listed %.0f) -60dB=%.1f Hz (listed %.0f) alias<=%.1f dB\n", t.name,
                 t.tapCount, f3, t.minus3, f60, t.minus60, alias);
  }
  std::fprintf(out, "}  // namespace\n\nextern const DecimationFilter kStoredDecimationFilters[%zu] = {\n", rows.size());
  for (const Row& r : rows) {
    const Target& t = *r.target;
    // A float literal needs its point: 1 is written 1.0.
    char sum[32];
    std::snprintf(sum, sizeof sum, "%.9g", t.tapSum);
    const std::string tapSum = std::string(sum) + (std::strpbrk(sum, ".e") == nullptr ? ".0" : "");
    std::fprintf(out, "    {%d, %d, %d, %.1ff, %sf, %.1ff, %.1ff, %d, %s},\n", t.tapCount, t.delay, t.halfLength,
                 t.passEdge, tapSum.c_str(), r.f3, r.f60 < 0 ? 0.0 : r.f60, t.rate, t.name);
  }
  std::fprintf(out, "};\n\n}  // namespace NPW::detail\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
