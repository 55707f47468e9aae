#pragma once

// Array primitives over strided float vectors and 16-bit sample conversions. A vector argument is a
// pointer p with a stride s (element k is p[k x s]); lengths count elements. Scalars are passed by
// pointer, as the engine's callers hold them in their own records. A length of 0 or below does
// nothing (a result argument is then set as stated per function).
//
// The fast paths (all strides 1) work on eight floats per iteration in four lanes. Only the dot
// product's result depends on that (its summation order differs); every other fast path produces the
// same values as the plain element loop.

#include <cstdint>

namespace TKZ5 {

// *result = sum of a[k] b[k]. With both strides 1 eight products are accumulated per iteration into
// four lanes, the lanes summed, then the remaining products added, so the result may differ in the
// last bits from VectorDotProductPlain. n <= 0 gives 0.
void VectorDotProduct(const float* a, int sa, const float* b, int sb, float* result, int n);
// The same sum in plain element order.
void VectorDotProductPlain(const float* a, int sa, const float* b, int sb, float* result, int n);
// *result = sqrt(sum of a[k]^2 / n); returns n. An empty vector has an RMS of 0 (not 0 / 0).
int VectorRms(const float* a, int sa, float* result, int n);
// c[k] = a[k] + b[k].
void VectorAdd(const float* a, int sa, const float* b, int sb, float* c, int sc, int n);
void VectorAddPlain(const float* a, int sa, const float* b, int sb, float* c, int sc, int n);
// c[k] = *high when a[k] > *high, else *low when a[k] < *low, else a[k]; values are copied as they
// are (a NaN passes through).
void VectorClip(const float* a, int sa, const float* low, const float* high, float* c, int sc, int n);
// c[k] = 0.
void VectorClear(float* c, int sc, int n);
// destination[k] = source[k] for k < n (contiguous; the ranges must not overlap).
void CopyFloats(const float* source, float* destination, int n);
// c[k] = a[k].
void VectorCopy(const float* a, int sa, float* c, int sc, int n);
// c[k] = *scalar.
void VectorFill(const float* scalar, float* c, int sc, int n);
// c[k] = *scalar x a[k].
void VectorScale(const float* a, int sa, const float* scalar, float* c, int sc, int n);
// c[k] = a[k] x *scalar + b[k].
void VectorScaleAdd(const float* a, int sa, const float* scalar, const float* b, int sb, float* c,
                    int sc, int n);
// c[k] = a[k] / *scalar.
void VectorDivideScalar(const float* a, int sa, const float* scalar, float* c, int sc, int n);
// c[k] = the low 16 bits of trunc(a[k]) (no saturation: 40000.5 becomes 40000 - 65536). A value
// beyond the 32-bit range, or a NaN, truncates to -2^31 as the processor's conversion does, whose
// low 16 bits are 0.
void VectorToInt16(const float* a, int sa, int16_t* c, int sc, int n);
// c[k] = a[k] as float.
void Int16ToVector(const int16_t* a, int sa, float* c, int sc, int n);
// c[k] = trunc(a[k] x 32768) limited to -32768 .. 32767 (contiguous); a NaN gives 0.
void FloatToInt16Saturate(const float* a, int16_t* c, int n);

}  // namespace TKZ5
