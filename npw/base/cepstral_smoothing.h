#pragma once

// Cepstral smoothing of a spectrum curve in dB and the timbre correction built on it. Both share four
// process-wide work arrays of one capacity (at least 200 floats), grown on demand, never shrunk and
// freed at unload; the fourth is the shared work curve that callers may smooth into without
// allocating, the first the transform's work for it. Nothing here locks: callers of the shared arrays
// do not run these routines on several threads at once. The forms that smooth into a caller's storage
// (CepstralSmoothInto, TimbreCorrectionWith) touch nothing shared that they write, so callers on any
// threads may use them at once.

#include <cstdint>
#include <vector>

namespace NPW {

// Grows the four work arrays to at least max(n, 200) floats each (new arrays, not cleared, replace
// the old ones); nothing when they are already that large.
void EnsureCepstralWork(int n);
// Frees the four work arrays (capacity 0).
void ReleaseCepstralWork();
int CepstralWorkCapacity();
// The shared work curve: the address of the fourth work array's pointer. Passed as the output of
// CepstralSmooth it receives the smoothed curve without an allocation, and it stays current when the
// arrays grow.
float** CepstralWorkCurve();

// Smooths a curve of dB values sampled every x Hz, leaving out the first `skip` values (0 or 1):
// m = a - skip values[skip .. a - 1] are mirrored into an even sequence of n = 2c points (c the
// smallest power of two above m), taken to natural-log amplitude units (values below -150 dB count as
// -150), transformed through the shared frame processor (npw/base/spectral_frame_processor.h),
// low-passed above the quefrency bin q = max(1, n x / 7000) with a linear taper over 0.2 q bins (the
// highest quefrency, n/2, always goes) and transformed back. *out receives the n + 2 floats of the
// result and *count the value a: (*out)[0 .. a - 1] is the smoothed curve; with skip 1 entry i
// belongs to values[i + 1] and the last entry repeats the one before.
// *out is either the shared work curve (see CepstralWorkCurve, also when passed as a copy of its
// pointer) or an array from malloc (or null), which is freed and replaced by a new malloc array that
// the caller frees (of CepstralSmoothLength floats: the transform works in the room past the result). Callers keep m below 65536: larger transform sizes (above 131072) have no plan and
// give a curve of zeros, still at the cost of arrays of n + 2 floats, and an m of 2^29 or more has no
// transform size an int holds. With m below 1 nothing is done and *count is 0.
void CepstralSmooth(int a, float x, const float* values, uint8_t skip, float** out, int32_t* count);

// The floats of storage the smoothing of a values with that skip takes (0 when a - skip is below 1): the
// n + 2 of the result, then the inverse transform's work buffer of as many, 16-byte aligned when the
// storage is.
int CepstralSmoothLength(int a, uint8_t skip);
// CepstralSmooth into a caller's storage of `capacity` floats, which must hold CepstralSmoothLength:
// a (the count of the curve), or 0 with nothing written when it is too small or there is nothing to
// smooth. The result is at the start of the storage. Nothing is allocated when the storage is 16-byte
// aligned (as a vector's is).
int CepstralSmoothInto(int a, float x, const float* values, uint8_t skip, float* out, int capacity);

// Pulls values[0 .. a - 1] (dB, every x Hz) toward the target curve target[0 .. m - 1] (dB, every
// targetSpacing Hz) by the amount: with s the smoothed values (into the shared work curve), every
// value moves by amount x (target - s) at its frequency, and the level offset h = (offset - (values[0]
// - s[0])) x amount is added in full at 0 Hz and fading to nothing at 500 Hz. Nothing happens unless
// amount, x and targetSpacing are above 0. The fourth argument is not read.
void TimbreCorrection(int a, float x, float* values, const void* unused, float amount, const float* target,
                      int m, float targetSpacing, float offset);
// The same smoothing into a caller's work storage, so that callers on different threads share nothing.
// The storage grows when a spectrum needs more room than it has and is reused as it is otherwise: a
// caller that sizes it beforehand smooths without allocating.
void TimbreCorrectionWith(std::vector<float>& work, int a, float x, float* values, float amount, const float* target,
                          int m, float targetSpacing, float offset);

}  // namespace NPW
