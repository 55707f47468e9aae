#include "synth/units/unit_transition.h"

#include <algorithm>
#include <new>

#include "base/curves/envelope.h"
#include "sms/frame.h"

namespace TKZ5 {

// The phase memory comes with the join storage when the engine prepares the join (or from
// EnsurePhaseMemory on first use): a timeline holds a thousand note events, few of them joins in reach.
UnitTransition::UnitTransition() = default;

UnitTransition::~UnitTransition() = default;

void UnitTransition::Reset(int releaseStorage) {
  sampleRate = kBuiltSampleRate;
  nyquist = kBuiltNyquist;
  phaseWeight1 = 0.0f;
  phaseWeight2 = 0.0f;
  prepared = 0;
  previousPhoneme = -1;
  joinPhoneme = -1;
  previousStationary = 0;
  newStationary = 0;
  clearedAtPreparation = 0.0f;
  previousLevel = 0.0f;
  newLevel = 0.0f;
  previousNoteLength = 0;
  newNoteLength = 0;
  previousTailLength = 0;
  newLeadLength = 0;
  if (releaseStorage != 0) {
    joinFrameA.reset();
    joinFrameB.reset();
    phaseMemory.reset();
  }
}

float* UnitTransition::EnsurePhaseMemory() {
  if (!phaseMemory) {
    phaseMemory.reset(new (std::nothrow) float[kPhaseMemoryLength]);
    if (phaseMemory) std::fill_n(phaseMemory.get(), kPhaseMemoryLength, kNoPhase);
  }
  return phaseMemory.get();
}

}  // namespace TKZ5
