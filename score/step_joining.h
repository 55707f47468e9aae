#pragma once

// Joining adjacent steps of a unit sequence. Whole-score planning lays the units of a score out as a
// chain of `SequenceStep`s anchored at frames; for every pair of neighbours these operations decide how
// many frames of the earlier step's trailing half and of the later step's leading half fill the span
// between the anchors: a shared phoneme is split by its stable regions, two different phonemes are
// squeezed (voiced halves less than unvoiced ones), and a consonant that cannot be held is started from
// silence through a bridging step (X to C, C to Y becomes X to silence, silence to C, C to Y).
//
//   NormaliseStepNames(sequencer, steps);           // unknown names become silence, empty steps go
//   JoinResult join = JoinSteps(sequencer, a, b);   // a.trailingHalf, b.leadingHalf (and a bridge)
//   if (join.value == 1.0f) steps.insert(next, join.step);
//
// Guarantees: names are written truncated to 15 characters; every division has a guarded denominator;
// a step that is already joined on both sides is left alone.

#include "score/join_costs.h"
#include "score/sequence_step.h"

namespace TKZ5 {

class NoteSequencer;

struct JoinResult {
  float value = 0.0f;  // 1 when a bridging step was built
  SequenceStep step;   // the bridge
};

// Names missing from the step's dictionary become its silence phoneme (a replaced right name makes the
// step 1 frame long); silence-to-silence steps are removed; gap filler allowed is set where the right
// phoneme has a long enough "normal" stationary unit.
void NormaliseStepNames(NoteSequencer& sequencer, StepList& steps);
// The trailing half of a and the leading half of b; a bridging step when the shared consonant has to
// start from silence.
JoinResult JoinSteps(NoteSequencer& sequencer, SequenceStep& a, SequenceStep& b);
// The two halves of a join between different phonemes.
void FitStepJoin(NoteSequencer& sequencer, SequenceStep& a, SequenceStep& b);
// Turns (X, C), (C, Y) into (X, silence), bridge (silence, C), (C, Y) when the units exist, and shares
// the gap of `gap` frames among the halves by the consonant weight.
JoinResult BridgeThroughSilence(NoteSequencer& sequencer, int32_t gap, float weight, int32_t spanOfA, int32_t spanOfB,
                                SequenceStep& a, SequenceStep& b);

// Copies a name into a step's 16-byte field, at most 15 characters.
void SetStepName(char (&field)[SequenceStep::kNameBytes], const char* name);

}  // namespace TKZ5
