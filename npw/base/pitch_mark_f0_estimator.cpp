#include "npw/base/pitch_mark_f0_estimator.h"

#include <new>

PitchMarkF0Estimator::PitchMarkF0Estimator(const SynthesisParameterSet* parameterSet, const float* input,
                                           const double* filteredRing, int32_t length, int32_t sampleRate)
    : parameters(parameterSet),
      inputRing(input),
      marks(new int32_t[length > 0 ? length : 0]()),
      filtered(filteredRing),
      ringLength(length),
      rate(sampleRate),
      history(new float[kHistoryLength]()) {}

PitchMarkF0Estimator::~PitchMarkF0Estimator() = default;
