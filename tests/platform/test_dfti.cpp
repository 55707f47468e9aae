/*
 * Tests a real, single-precision, DFTI-style FFT interface built on FFTW, in which a descriptor is
 * created, given its scales, committed, and then used to compute in place. Each spectrum is packed
 * as n/2 + 1 interleaved real and imaginary pairs. GuardedBuffer holds that layout followed by
 * guard values that show any write past it. Descriptor wraps creation, setting the scales, commit
 * and free. NoiseSignal reseeds the shared random generator, so equal seeds give equal signals.
 * Results are checked against a naive double-precision DFT, round trips, known tones, error codes,
 * prepared versus first-use plans, threads, and the exact bits of FFTW's in-place inverse.
 */
#include "platform/dfti.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/aligned.h"
#include "platform/random.h"

namespace tkz::platform {
namespace {

// An overrun would go unnoticed only if it left exactly this value in every guard.
constexpr float kGuard = 12345.678f;
constexpr int kGuardCount = 8;

// A transform buffer of 2 (n/2 + 1) floats followed by guard values that must survive every call.
struct GuardedBuffer {
  // offsetFloats moves data past the start of the aligned allocation, so a non-zero offset gives a
  // misaligned buffer. The allocation holds the offset, the spectrum and the guards.
  explicit GuardedBuffer(long n, size_t offsetFloats = 0)
      : length(n), storage(MakeAlignedArray<float>(offsetFloats + Floats() + kGuardCount)),
        data(storage.get() + offsetFloats) {
    for (int i = 0; i < kGuardCount; ++i) data[Floats() + i] = kGuard;
  }
  // Two floats per bin for n/2 + 1 bins: n = 64 gives 66 floats, and n = 15 gives 2 × (7 + 1) =
  // 16.
  size_t Floats() const { return 2 * (static_cast<size_t>(length) / 2 + 1); }
  bool GuardsIntact() const {
    for (int i = 0; i < kGuardCount; ++i)
      if (data[Floats() + i] != kGuard) return false;
    return true;
  }
  long length;
  AlignedArray<float> storage;
  float* data;
};

std::vector<float> NoiseSignal(long n, uint32_t seed) {
  SeedRandom(seed);
  std::vector<float> signal(static_cast<size_t>(n));
  // NextRandom() / kRandomMax lies in [0, 1], so each value is mapped into [-1, 1].
  for (float& value : signal) value = static_cast<float>(NextRandom()) / kRandomMax * 2.0f - 1.0f;
  return signal;
}

// X[k] = sum x[j] e^(-2 pi i jk / n), k = 0 .. n/2, in double precision.
std::vector<std::complex<double>> NaiveForward(const std::vector<float>& signal) {
  const size_t n = signal.size();
  std::vector<std::complex<double>> bins(n / 2 + 1);
  for (size_t k = 0; k < bins.size(); ++k) {
    std::complex<double> sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      // Reducing j·k modulo n keeps the angle below 2π before the floating multiply, so large
      // products lose no precision: n = 8, j = 5, k = 3 gives 15 % 8 = 7.
      const double angle = -2.0 * M_PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += static_cast<double>(signal[j]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    bins[k] = sum;
  }
  return bins;
}

struct Descriptor {
  // Commit comes after both scales, because the compute calls refuse a descriptor that has been
  // changed since its last commit.
  explicit Descriptor(long n, double backwardScale = 1.0, double forwardScale = 1.0) {
    EXPECT_EQ(DftiCreateDescriptor_s_1d(&handle, DFTI_REAL, n), DFTI_NO_ERROR);
    EXPECT_EQ(DftiSetValue(handle, DFTI_FORWARD_SCALE, forwardScale), DFTI_NO_ERROR);
    EXPECT_EQ(DftiSetValue(handle, DFTI_BACKWARD_SCALE, backwardScale), DFTI_NO_ERROR);
    EXPECT_EQ(DftiCommitDescriptor(handle), DFTI_NO_ERROR);
  }
  ~Descriptor() {
    // The handle stays null when creation failed, and then there is nothing to free.
    if (handle != nullptr) DftiFreeDescriptor(&handle);
  }
  DFTI_DESCRIPTOR_HANDLE handle = nullptr;
};

class DftiNaiveComparison : public testing::TestWithParam<long> {};

TEST_P(DftiNaiveComparison, ForwardMatchesNaiveDftAndKeepsTheLayout) {
  const long n = GetParam();
  const std::vector<float> signal = NoiseSignal(n, static_cast<uint32_t>(n));
  const auto expected = NaiveForward(signal);
  Descriptor descriptor(n);
  GuardedBuffer buffer(n);
  std::copy(signal.begin(), signal.end(), buffer.data);
  ASSERT_EQ(DftiComputeForward(descriptor.handle, buffer.data), DFTI_NO_ERROR);

  // The allowed error grows with the length: n = 1024 gives 1e-5 × 32 × 11 + 1e-5, about 3.5e-3.
  const double tolerance = 1e-5 * std::sqrt(static_cast<double>(n)) * std::log2(2.0 * n) + 1e-5;
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(buffer.data[2 * k], expected[k].real(), tolerance) << "bin " << k;
    EXPECT_NEAR(buffer.data[2 * k + 1], expected[k].imag(), tolerance) << "bin " << k;
  }
  EXPECT_EQ(buffer.data[1], 0.0f);  // DC has no imaginary part
  if (n % 2 == 0) {
    // For even n the last pair, at floats n and n + 1, is the Nyquist bin. An odd n has no Nyquist
    // bin, so its last pair is bin (n − 1)/2.
    EXPECT_EQ(buffer.data[n + 1], 0.0f);  // nor has the Nyquist bin
  }
  EXPECT_TRUE(buffer.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Lengths, DftiNaiveComparison,
                         testing::Values(2L, 4L, 8L, 16L, 32L, 64L, 256L, 1024L, 4096L, 3L, 6L, 15L));

TEST(Dfti, RoundTripWithOneOverNScaleForEveryPowerOfTwo) {
  for (long n = 2; n <= kDftiMaxLength; n *= 2) {
    SCOPED_TRACE(n);
    const std::vector<float> signal = NoiseSignal(n, 7);
    Descriptor forward(n);
    // A backward scale of 1/n makes the backward transform undo the forward one.
    Descriptor backward(n, 1.0 / static_cast<double>(n));
    GuardedBuffer buffer(n);
    std::copy(signal.begin(), signal.end(), buffer.data);
    ASSERT_EQ(DftiComputeForward(forward.handle, buffer.data), DFTI_NO_ERROR);
    EXPECT_EQ(buffer.data[1], 0.0f) << "the imaginary part of DC";
    EXPECT_EQ(buffer.data[n + 1], 0.0f) << "the imaginary part of the Nyquist bin";
    ASSERT_EQ(DftiComputeBackward(backward.handle, buffer.data), DFTI_NO_ERROR);
    double worst = 0.0;
    for (long j = 0; j < n; ++j) worst = std::max(worst, std::fabs(static_cast<double>(buffer.data[j] - signal[j])));
    // The bound grows with log2 n: n = 1024 allows 2e-6 × 10 + 1e-6 = 2.1e-5.
    EXPECT_LT(worst, 2e-6 * std::log2(static_cast<double>(n)) + 1e-6);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

TEST(Dfti, CosineLandsInItsBinWithHalfTheLengthAsAmplitude) {
  const long n = 131072;
  const int bin = 1000;
  Descriptor descriptor(n);
  GuardedBuffer buffer(n);
  // The cosine completes exactly 1000 periods over n points. Half its energy falls on bin 1000 and
  // half on its mirror bin, which is not stored, so bin 1000 alone holds n/2 = 65536.
  for (long j = 0; j < n; ++j) buffer.data[j] = static_cast<float>(std::cos(2.0 * M_PI * bin * j / n));
  ASSERT_EQ(DftiComputeForward(descriptor.handle, buffer.data), DFTI_NO_ERROR);
  for (long k = 0; k <= n / 2; ++k) {
    const double expectedReal = k == bin ? n / 2.0 : 0.0;
    // ASSERT stops the test at the first wrong bin instead of reporting each of up to 65537 bins.
    ASSERT_NEAR(buffer.data[2 * k], expectedReal, 0.05) << "bin " << k;
    ASSERT_NEAR(buffer.data[2 * k + 1], 0.0, 0.05) << "bin " << k;
  }
}

TEST(Dfti, BackwardOfASineSpectrumUsesThePositiveExponent) {
  // X[3] = -i n/2 is the spectrum of sin(2 pi 3 j / n) under e^(-i) forward, e^(+i) backward.
  const long n = 64;
  Descriptor descriptor(n, 1.0 / n);
  GuardedBuffer buffer(n);
  std::fill(buffer.data, buffer.data + buffer.Floats(), 0.0f);
  // The imaginary part of bin 3 is at float 2·3 + 1 and is set to −32 for n = 64, with every other
  // float zero.
  buffer.data[2 * 3 + 1] = -n / 2.0f;
  ASSERT_EQ(DftiComputeBackward(descriptor.handle, buffer.data), DFTI_NO_ERROR);
  for (long j = 0; j < n; ++j) EXPECT_NEAR(buffer.data[j], std::sin(2.0 * M_PI * 3 * j / n), 1e-5) << j;
}

TEST(Dfti, BackwardIgnoresTheImaginaryPartsOfDcAndNyquist) {
  for (long n = 2; n <= kDftiMaxLength; n *= 2) {
    SCOPED_TRACE(n);
    Descriptor descriptor(n, 1.0 / n);
    GuardedBuffer clean(n);
    GuardedBuffer dirty(n);
    const std::vector<float> spectrum = NoiseSignal(static_cast<long>(clean.Floats()), 3);
    std::copy(spectrum.begin(), spectrum.end(), clean.data);
    std::copy(spectrum.begin(), spectrum.end(), dirty.data);
    // Only the imaginary parts of DC and Nyquist differ between the two buffers, so any difference
    // in the output must come from them.
    clean.data[1] = 0.0f;
    clean.data[n + 1] = 0.0f;
    dirty.data[1] = 5.0f;
    dirty.data[n + 1] = -7.0f;
    ASSERT_EQ(DftiComputeBackward(descriptor.handle, clean.data), DFTI_NO_ERROR);
    ASSERT_EQ(DftiComputeBackward(descriptor.handle, dirty.data), DFTI_NO_ERROR);
    long differing = 0;
    for (long j = 0; j < n; ++j) differing += clean.data[j] != dirty.data[j];
    EXPECT_EQ(differing, 0);
  }
}

TEST(Dfti, ForwardScaleMultipliesTheSpectrum) {
  const long n = 128;
  const std::vector<float> signal = NoiseSignal(n, 11);
  Descriptor plain(n);
  Descriptor scaled(n, 1.0, 0.25);
  GuardedBuffer a(n);
  GuardedBuffer b(n);
  std::copy(signal.begin(), signal.end(), a.data);
  std::copy(signal.begin(), signal.end(), b.data);
  DftiComputeForward(plain.handle, a.data);
  DftiComputeForward(scaled.handle, b.data);
  // EXPECT_FLOAT_EQ allows a few ulps, since scaling inside the transform can round differently
  // than scaling afterwards.
  for (size_t i = 0; i < a.Floats(); ++i) EXPECT_FLOAT_EQ(b.data[i], 0.25f * a.data[i]) << i;
}

TEST(Dfti, UnalignedBuffersGiveTheSameResultAsAlignedOnes) {
  const long n = 1024;
  const std::vector<float> signal = NoiseSignal(n, 5);
  Descriptor descriptor(n, 1.0 / n);
  GuardedBuffer aligned(n);
  GuardedBuffer shifted(n, 1);  // 4 bytes past a vector boundary
  std::copy(signal.begin(), signal.end(), aligned.data);
  std::copy(signal.begin(), signal.end(), shifted.data);
  DftiComputeForward(descriptor.handle, aligned.data);
  DftiComputeForward(descriptor.handle, shifted.data);
  // Near, not bit-for-bit: the shifted buffer is only required to agree within 1e-3 before the
  // round trip is checked against the signal.
  for (size_t i = 0; i < aligned.Floats(); ++i) EXPECT_NEAR(shifted.data[i], aligned.data[i], 1e-3) << i;
  DftiComputeBackward(descriptor.handle, shifted.data);
  for (long j = 0; j < n; ++j) EXPECT_NEAR(shifted.data[j], signal[j], 1e-5) << j;
  EXPECT_TRUE(shifted.GuardsIntact());
}

TEST(Dfti, TheBufferReleaseAtTerminateLeavesDescriptorsUsable) {
  const long n = 64;
  const std::vector<float> signal = NoiseSignal(n, 13);
  Descriptor descriptor(n, 1.0 / n);
  // The release comes after the commit, so the descriptor's first transform runs after the
  // release.
  MKL_Free_Buffers();
  GuardedBuffer buffer(n);
  std::copy(signal.begin(), signal.end(), buffer.data);
  ASSERT_EQ(DftiComputeForward(descriptor.handle, buffer.data), DFTI_NO_ERROR);
  ASSERT_EQ(DftiComputeBackward(descriptor.handle, buffer.data), DFTI_NO_ERROR);
  for (long j = 0; j < n; ++j) EXPECT_NEAR(buffer.data[j], signal[j], 1e-5) << j;
}

TEST(Dfti, RefusesWhatItCannotDo) {
  // The handle starts non-null, so the check that follows shows that a failed create sets it to
  // nullptr.
  DFTI_DESCRIPTOR_HANDLE handle = reinterpret_cast<DFTI_DESCRIPTOR_HANDLE>(0x1);
  EXPECT_NE(DftiCreateDescriptor_s_1d(&handle, DFTI_COMPLEX, 64), DFTI_NO_ERROR);
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(DftiCreateDescriptor_s_1d(&handle, DFTI_REAL, 0), DFTI_NO_ERROR);
  EXPECT_NE(DftiCreateDescriptor_s_1d(&handle, DFTI_REAL, kDftiMaxLength * 2), DFTI_NO_ERROR);
  EXPECT_NE(DftiCreateDescriptor_s_1d(nullptr, DFTI_REAL, 64), DFTI_NO_ERROR);

  float buffer[66] = {};
  ASSERT_EQ(DftiCreateDescriptor_s_1d(&handle, DFTI_REAL, 64), DFTI_NO_ERROR);
  EXPECT_NE(DftiComputeForward(handle, buffer), DFTI_NO_ERROR) << "not committed";
  // 11 is a parameter number the interface does not accept.
  EXPECT_NE(DftiSetValue(handle, 11, 1.0), DFTI_NO_ERROR) << "unknown parameter";
  EXPECT_NE(DftiSetValue(handle, DFTI_BACKWARD_SCALE, std::nan("")), DFTI_NO_ERROR);
  ASSERT_EQ(DftiCommitDescriptor(handle), DFTI_NO_ERROR);
  EXPECT_NE(DftiComputeForward(handle, nullptr), DFTI_NO_ERROR);
  EXPECT_EQ(DftiComputeForward(handle, buffer), DFTI_NO_ERROR);
  // Setting a value, even a valid one, uncommits the descriptor, so the compute and prepare calls
  // after it fail.
  ASSERT_EQ(DftiSetValue(handle, DFTI_BACKWARD_SCALE, 0.5), DFTI_NO_ERROR);
  EXPECT_NE(DftiComputeBackward(handle, buffer), DFTI_NO_ERROR) << "changed and not committed again";
  EXPECT_NE(DftiPreparePlans(handle, true, true), DFTI_NO_ERROR) << "changed and not committed again";
  EXPECT_NE(DftiPreparePlans(nullptr, true, false), DFTI_NO_ERROR);

  EXPECT_EQ(DftiFreeDescriptor(&handle), DFTI_NO_ERROR);
  EXPECT_EQ(handle, nullptr);
  // Free has set the handle to nullptr, so freeing it again fails.
  EXPECT_NE(DftiFreeDescriptor(&handle), DFTI_NO_ERROR);
  EXPECT_NE(DftiComputeForward(nullptr, buffer), DFTI_NO_ERROR);
  EXPECT_NE(DftiCommitDescriptor(nullptr), DFTI_NO_ERROR);
}

TEST(Dfti, PreparedAndFirstUsePlansGiveTheSameTransforms) {
  // Lengths this program transforms nowhere else, so their plans are made here: one descriptor
  // prepares them, the other makes them at its first transforms (aligned and unaligned buffers).
  for (long n : {24L, 40L, 56L}) {
    SCOPED_TRACE(n);
    const std::vector<float> signal = NoiseSignal(n, 17);
    Descriptor prepared(n, 1.0 / n);
    ASSERT_EQ(DftiPreparePlans(prepared.handle, true, true), DFTI_NO_ERROR);
    // Preparing again for lengths that already have plans still succeeds.
    ASSERT_EQ(DftiPreparePlans(prepared.handle, true, true), DFTI_NO_ERROR) << "a second time finds them";
    Descriptor lazy(n, 1.0 / n);
    for (size_t offset : {size_t{0}, size_t{1}}) {
      GuardedBuffer a(n, offset);
      GuardedBuffer b(n, offset);
      std::copy(signal.begin(), signal.end(), a.data);
      std::copy(signal.begin(), signal.end(), b.data);
      ASSERT_EQ(DftiComputeForward(prepared.handle, a.data), DFTI_NO_ERROR);
      ASSERT_EQ(DftiComputeForward(lazy.handle, b.data), DFTI_NO_ERROR);
      // Bit-for-bit equality: a prepared plan and a plan made at first use must compute alike.
      for (size_t i = 0; i < a.Floats(); ++i) EXPECT_EQ(a.data[i], b.data[i]) << i;
      ASSERT_EQ(DftiComputeBackward(lazy.handle, b.data), DFTI_NO_ERROR);
      for (long j = 0; j < n; ++j) EXPECT_NEAR(b.data[j], signal[j], 1e-5) << j;
      EXPECT_TRUE(a.GuardsIntact());
      EXPECT_TRUE(b.GuardsIntact());
    }
  }
}

// A noise signal of n points through a descriptor of its own, forward then backward.
std::vector<float> RoundTripOnOwnDescriptor(long n) {
  const std::vector<float> signal = NoiseSignal(n, 21);
  Descriptor own(n, 1.0 / n);
  GuardedBuffer buffer(n);
  std::copy(signal.begin(), signal.end(), buffer.data);
  DftiComputeForward(own.handle, buffer.data);
  DftiComputeBackward(own.handle, buffer.data);
  return std::vector<float>(buffer.data, buffer.data + n);
}

TEST(Dfti, FirstTransformsOnManyThreadsAtOnceAgree) {
  // Eight threads take the first transforms of lengths no plan exists for yet, all at once, each on
  // its own descriptor: every one must find the plan complete (made once, under the planner's lock)
  // and give the result one thread alone gives afterwards.
  constexpr long kLengths[] = {72L, 88L, 104L};
  constexpr size_t kCount = std::size(kLengths);
  std::vector<std::vector<float>> results(8 * kCount);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t l = 0; l < kCount; ++l) {
        // Thread t starts at length t % 3, so each length gets its first transform on several
        // threads at the same moment.
        const size_t which = (l + t) % kCount;  // each thread starts at another length
        results[t * kCount + which] = RoundTripOnOwnDescriptor(kLengths[which]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t l = 0; l < kCount; ++l) {
    const std::vector<float> alone = RoundTripOnOwnDescriptor(kLengths[l]);
    // Exact equality with the single-thread result, for every thread and every length.
    for (size_t t = 0; t < 8; ++t) EXPECT_EQ(results[t * kCount + l], alone) << "thread " << t << " n " << kLengths[l];
  }
}

TEST(Dfti, DescriptorsCommitAndComputeFromManyThreads) {
  // Threads commit new lengths (planner calls) while others compute on shared descriptors.
  const long n = 512;
  const std::vector<float> signal = NoiseSignal(n, 9);
  Descriptor shared(n, 1.0 / n);
  GuardedBuffer reference(n);
  std::copy(signal.begin(), signal.end(), reference.data);
  DftiComputeForward(shared.handle, reference.data);

  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // 8L << t gives 8 for t = 0 up to 1024 for t = 7, a distinct length on each thread.
      Descriptor own(8L << t, 1.0);  // lengths 8 .. 1024, planned concurrently
      for (int round = 0; round < 50; ++round) {
        GuardedBuffer buffer(n);
        std::copy(signal.begin(), signal.end(), buffer.data);
        DftiComputeForward(shared.handle, buffer.data);
        for (size_t i = 0; i < buffer.Floats(); ++i)
          if (buffer.data[i] != reference.data[i]) ++failures[t];
        if (!buffer.GuardsIntact()) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// FFTW's own in-place inverse of a spectrum: the bits every backward transform gives.
std::vector<float> FftwInPlaceBackward(const std::vector<float>& spectrum, long n, float scale) {
  // Two floats for each of the n/2 + 1 bins: n + 2 for even n.
  const size_t floats = 2 * (static_cast<size_t>(n) / 2 + 1);
  float* buffer = fftwf_alloc_real(floats);
  std::copy(spectrum.begin(), spectrum.end(), buffer);
  fftwf_plan plan;
  {
    // FFTW's planner must not run on two threads at once, so planning and destroying take the same
    // lock the library uses.
    std::lock_guard lock(FftwPlannerLock());
    plan = fftwf_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(buffer), buffer,
                                 FFTW_ESTIMATE);
  }
  std::copy(spectrum.begin(), spectrum.end(), buffer);  // planning may write the buffer
  fftwf_execute(plan);
  std::vector<float> out(buffer, buffer + n);
  // FFTW's c2r output is not normalized, so the scale is applied afterwards: 1/64 for n = 64.
  for (float& value : out) value *= scale;
  {
    std::lock_guard lock(FftwPlannerLock());
    fftwf_destroy_plan(plan);
  }
  fftwf_free(buffer);
  return out;
}

TEST(Dfti, BackwardGivesTheBitsOfFftwsInPlaceInverseAtEveryLength) {
  // With a work buffer an aligned spectrum goes out of place wherever that gives the same bits; whichever
  // way a length goes, and without a work buffer, the output is FFTW's in-place inverse, bit for bit, and
  // neither the spectrum's buffer nor the work buffer is written past its n + 2 floats. Prepared and
  // first-use descriptors alike; spectra with zero imaginary parts at DC and Nyquist, as a forward
  // transform leaves them, and with others there.
  for (long n = 2; n <= kDftiMaxLength; n *= 2) {
    SCOPED_TRACE(n);
    const size_t floats = 2 * (static_cast<size_t>(n) / 2 + 1);
    const float scale = 1.0f / static_cast<float>(n);
    for (bool clean : {true, false}) {
      // The seed depends on n, so each length gets its own spectrum.
      std::vector<float> spectrum = NoiseSignal(static_cast<long>(floats), static_cast<uint32_t>(n) + 5);
      if (clean) {
        // Float 1 and the last float are the imaginary parts of DC and Nyquist. Clean spectra zero
        // them, as a forward transform would; the others leave noise there.
        spectrum[1] = 0.0f;
        spectrum[floats - 1] = 0.0f;
      }
      const std::vector<float> expected = FftwInPlaceBackward(spectrum, n, scale);
      for (bool prepare : {true, false}) {
        Descriptor descriptor(n, scale);
        if (prepare) {
          // Preparation is called here with its first flag false and its second true.
          ASSERT_EQ(DftiPreparePlans(descriptor.handle, false, true), DFTI_NO_ERROR);
        }
        // One work buffer serves both passes; nullptr in the call below means in place, with no
        // work buffer.
        GuardedBuffer work(n);
        for (bool withWork : {true, false}) {
          GuardedBuffer buffer(n);
          std::copy(spectrum.begin(), spectrum.end(), buffer.data);
          ASSERT_EQ(DftiComputeBackwardWith(descriptor.handle, buffer.data, withWork ? work.data : nullptr),
                    DFTI_NO_ERROR);
          // Only the n output floats are compared, byte for byte.
          ASSERT_EQ(std::memcmp(buffer.data, expected.data(), sizeof(float) * static_cast<size_t>(n)), 0)
              << (prepare ? "prepared" : "first use") << (withWork ? ", with work" : ", in place")
              << (clean ? "" : ", imaginary parts at DC and Nyquist");
          EXPECT_TRUE(buffer.GuardsIntact());
          EXPECT_TRUE(work.GuardsIntact());
        }
      }
    }
  }
}

TEST(Dfti, OneDescriptorInvertsOnManyThreadsAtOnce) {
  // Threads on one descriptor, each with a work buffer of its own (and one without, in place): all give
  // the bits of one thread alone.
  const long n = 1024;
  const std::vector<float> signal = NoiseSignal(n, 31);
  Descriptor shared(n, 1.0 / n);
  // Plans are prepared before the threads start, so the threads only run transforms.
  ASSERT_EQ(DftiPreparePlans(shared.handle, true, true), DFTI_NO_ERROR);
  GuardedBuffer spectrum(n);
  std::copy(signal.begin(), signal.end(), spectrum.data);
  DftiComputeForward(shared.handle, spectrum.data);
  GuardedBuffer alone(n);
  std::copy(spectrum.data, spectrum.data + spectrum.Floats(), alone.data);
  DftiComputeBackward(shared.handle, alone.data);

  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      GuardedBuffer work(n);
      for (int round = 0; round < 200; ++round) {
        GuardedBuffer buffer(n);
        std::copy(spectrum.data, spectrum.data + spectrum.Floats(), buffer.data);
        // Thread 0 inverts in place and the other threads each use their own work buffer, all on
        // the shared descriptor.
        DftiComputeBackwardWith(shared.handle, buffer.data, t == 0 ? nullptr : work.data);
        if (std::memcmp(buffer.data, alone.data, sizeof(float) * static_cast<size_t>(n)) != 0) ++failures[t];
        if (!buffer.GuardsIntact() || !work.GuardsIntact()) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tkz::platform
