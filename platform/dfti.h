#pragma once

#include <cstdint>
#include <mutex>

// Real single-precision in-place FFT descriptors with the DFTI calling pattern the spectral kernels
// are written in (create, set scales, commit, compute, free), carried out by FFTW.
//
// Layout of a transformed buffer of length n (n + 2 floats for even n): bin k's real part at element
// 2k and its imaginary part at 2k + 1, for k = 0 .. n/2. The imaginary parts of bin 0 and of bin n/2
// are 0 after a forward transform and are ignored by a backward one. Forward is
// X[k] = sum x[j] e^(-2 pi i jk / n) times the forward scale (1 unless set); backward is
// x[j] = sum over the full Hermitian spectrum X[k] e^(+2 pi i jk / n) times the backward scale
// (1 unless set; the kernels set 1/n so that backward(forward(x)) = x).
// Code that thinks of a spectrum packed as "element 0 DC, element 1 Nyquist" takes the Nyquist real
// part from element n here (element 1 is the DC's imaginary part, always 0); code that fills such a
// packing for a backward transform puts the Nyquist value at element n and zeroes elements 1, n + 1.
//
// Plans are made once per length, direction and buffer alignment, when first needed, and shared by
// every descriptor of that length; the planner runs under one lock (FFTW's planner is not thread-safe,
// and it is slow: a process plans only what it uses). A descriptor's first transform of a direction
// and alignment makes that plan unless it was made before (by DftiPreparePlans or by any descriptor of
// the length); once made, computing takes no lock and may run on any thread. A descriptor holds nothing
// a transform writes, so one descriptor may compute on several threads at once on different buffers.
// Any buffer alignment works; buffers from AlignedAlloc16 (platform/aligned.h) take the vector plans.
// Allocation: a forward transform never allocates. FFTW's in-place inverse allocates a copy buffer on
// every call at most lengths, so a real-time caller gives the backward transform a work buffer of its
// own (DftiComputeBackwardWith, as PFFFT takes one): an aligned spectrum is copied into it and
// transformed out of place, with the same output bits, wherever FFTW's out-of-place plan gives them
// (checked once per length on a few spectra); at a length where it rounds differently the transform
// stays in place. As measured with FFTW 3.3.10, that allocates nothing for every power of two up to
// 65536 (256 stays in place, where FFTW does not allocate); 131072 stays in place and allocates; other
// lengths vary. Without a work buffer, or with a buffer that is not aligned, the transform runs in place
// (FFTW allocates there at 128 points and from 512 up).
namespace tkz::platform {

struct DftiDescriptor;
using DFTI_DESCRIPTOR_HANDLE = DftiDescriptor*;

// Status codes: 0 is success, anything else a failure.
inline constexpr long DFTI_NO_ERROR = 0;
inline constexpr long DFTI_MEMORY_ERROR = 1;
inline constexpr long DFTI_INVALID_CONFIGURATION = 2;
inline constexpr long DFTI_INCONSISTENT_CONFIGURATION = 3;
inline constexpr long DFTI_BAD_DESCRIPTOR = 5;
inline constexpr long DFTI_UNIMPLEMENTED = 6;

// Configuration values and parameters used by the kernels.
inline constexpr int DFTI_COMPLEX = 32;
inline constexpr int DFTI_REAL = 33;
inline constexpr int DFTI_FORWARD_SCALE = 4;
inline constexpr int DFTI_BACKWARD_SCALE = 5;

// Longest transform the kernels use.
inline constexpr long kDftiMaxLength = 131072;

// Creates an uncommitted descriptor of a real transform of `length` points into *descriptor (which
// is set to null on failure). Only domain DFTI_REAL is implemented; length 1 .. kDftiMaxLength.
long DftiCreateDescriptor_s_1d(DFTI_DESCRIPTOR_HANDLE* descriptor, int domain, long length);
// Sets DFTI_FORWARD_SCALE or DFTI_BACKWARD_SCALE (a finite value); the descriptor must be committed
// again before it computes.
long DftiSetValue(DFTI_DESCRIPTOR_HANDLE descriptor, int parameter, double value);
// Binds the descriptor to the plans of its length (plans are made as they are needed, see above).
long DftiCommitDescriptor(DFTI_DESCRIPTOR_HANDLE descriptor);
// Makes the aligned-buffer plans of the committed descriptor's length for the directions asked now, so
// that their first transforms plan nothing (a caller that must not plan later calls this before).
// DFTI_MEMORY_ERROR when a plan cannot be made.
long DftiPreparePlans(DFTI_DESCRIPTOR_HANDLE descriptor, bool forward, bool backward);
// In-place transforms of a buffer of 2 * (length / 2 + 1) floats. When the plan cannot be made the
// transform's output (n + 2 floats forward, n backward) is zeroed and DFTI_MEMORY_ERROR returned.
long DftiComputeForward(DFTI_DESCRIPTOR_HANDLE descriptor, float* buffer);
long DftiComputeBackward(DFTI_DESCRIPTOR_HANDLE descriptor, float* buffer);
// The backward transform of DftiComputeBackward, the same bits, through the caller's work buffer: as
// many floats as the buffer, not overlapping it, its contents destroyed. With both aligned it allocates
// nothing (see above); a null work buffer computes in place.
long DftiComputeBackwardWith(DFTI_DESCRIPTOR_HANDLE descriptor, float* buffer, float* work);
// Frees *descriptor and sets it to null; DFTI_BAD_DESCRIPTOR when there is none.
long DftiFreeDescriptor(DFTI_DESCRIPTOR_HANDLE* descriptor);

// The math library's buffer release that the engine calls when it terminates. Plans here are shared
// by every descriptor of a length and descriptors outlive a terminate (processors made at load), so
// there is nothing that may be released: the call does nothing and every descriptor stays usable.
void MKL_Free_Buffers();

// The lock every FFTW planner call in the library must hold (also outside this layer).
std::mutex& FftwPlannerLock();

}  // namespace tkz::platform
