/*
 * Fits each pair of neighbouring sequence steps into the frames between their anchors by setting
 * the earlier step's trailing half and the later step's leading half, then marking the earlier
 * step joined. NormaliseStepNames runs first: it maps unknown phonemes to the step's silence,
 * drops steps that are silence on both sides and records whether the right phoneme may take a gap
 * filler. JoinSteps handles steps that meet on the same phoneme and singer and passes the rest to
 * FitStepJoin. In its last case it calls BridgeThroughSilence, which may insert a
 * silence-to-consonant step returned in the JoinResult with value 1.
 */
#include "score/step_joining.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "score/note_sequencer.h"
#include "score/phoneme_class_timing.h"
#include "score/stationary_unit_helpers.h"
#include "score/synth_instance_services.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {


bool Same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }


// A zero denominator gives 0, which the callers' floor of one frame turns into one-frame halves.
double Ratio(double numerator, double denominator) { return denominator != 0.0 ? numerator / denominator : 0.0; }

// After a join: a step with both halves is joined, and one that ends in silence lasts its trailing half.
void MarkJoined(SequenceStep& a) {
  // A step with a zero half is left unjoined and keeps its length.
  if (a.leadingHalf > 0 && a.trailingHalf > 0) {
    a.joined = 1;
    if (Same(a.right, StepSilence(a))) a.length = a.trailingHalf;
  }
}

// The entries of a pair in the singer's index, or of its reverse (reported) when the pair has none.
struct PairLookup {
  UnitRange range = EmptyUnitRange;
  uint8_t reversed = 0;
};


PairLookup LookupEitherWay(const CDBSinger* singer, const char* left, const char* right) {
  PairLookup found{LookupStepPair(singer, left, right), 0};
  // When neither order exists the result is the empty reverse lookup with reversed set; callers
  // test range.empty, not the flag.
  if (found.range.empty) found = {LookupStepPair(singer, right, left), 1};
  return found;
}

}  // namespace

void SetStepName(char (&field)[SequenceStep::kNameBytes], const char* name) {
  // The whole field is zeroed first so no bytes of a longer earlier name survive; a null name
  // leaves it empty.
  std::memset(field, 0, sizeof field);
  // At most the field's size less one: the name always ends in a zero.
  if (name != nullptr) std::memcpy(field, name, strnlen(name, sizeof field - 1));
}

void NormaliseStepNames(NoteSequencer& sequencer, StepList& steps) {
  const int32_t shortest = StepMinStationary(sequencer);
  for (auto it = steps.begin(); it != steps.end();) {
    SequenceStep& step = *it;
    const char* silence = StepSilence(step);
    // An unknown left name becomes the silence; an unknown right name does too, and the step
    // shrinks to one frame.
    if (PhonemeIndexByName(step.dictionary, step.left) < 0) SetStepName(step.left, silence);
    if (PhonemeIndexByName(step.dictionary, step.right) < 0) {
      SetStepName(step.right, silence);
      step.length = 1;
    }
    // erase returns the next iterator, so the loop must not advance it again.
    if (Same(step.left, silence) && Same(step.right, silence)) {
      it = steps.erase(it);
      continue;
    }
    // The flag is set only when the right phoneme has a normal unit at least as long as the
    // shortest stationary run; JoinSteps checks it before handing a surplus to a gap filler.
    step.gapFillerAllowed =
        FindStationaryPhU("normal", step.right, StationaryArrayOf(step.singer), step.dictionary, true, shortest) != nullptr;
    ++it;
  }
}

JoinResult JoinSteps(NoteSequencer& sequencer, SequenceStep& a, SequenceStep& b) {
  JoinResult result;
  if (a.joined != 0 && b.joined != 0) return result;
  // Only steps meeting on the same phoneme of the same singer share a boundary; others are fitted
  // by FitStepJoin.
  if (!Same(a.right, b.left) || a.singer != b.singer) {
    FitStepJoin(sequencer, a, b);
    return result;
  }
  const JoinRoom spans = JoinSpans(a, b);
  const int32_t bCore = spans.earlierCore;
  const int32_t d = spans.earlierLength;
  const int32_t g = spans.laterCore;
  const int32_t f = spans.laterLength;
  const int32_t h = b.anchor - a.anchor;
  const char* phoneme = a.right;
  // Example: h 30 with cores 10 and 8 leaves t 12; with full spans 15 and 20 (35 >= 30) the halves
  // take the cores and the 12 frames are split between them.
  if (bCore + g >= h) {
    ShareJoinFrames(sequencer, h, bCore, g, 1, a, b);
  } else {
    const int32_t t = h - bCore - g;
    const ClassWeight weight = ConsonantClassWeight(phoneme, a.dictionary);
    if (d + f >= h) {
      a.trailingHalf = bCore;
      b.leadingHalf = g;
      SplitJoinFrames(sequencer, t, a, b);
    } else if (t >= StepMinStationary(sequencer) && a.gapFillerAllowed != 0) {
      a.trailingHalf = bCore;
      b.leadingHalf = g;
      a.gapFillerLength = t;
      a.gapFillerSet = 1;
    } else if (Same(phoneme, StepSilence(a))) {
      a.trailingHalf = d;
      b.leadingHalf = f;
    } else if (weight.flag != 0) {
      // A long unvoiced unit read forward keeps A's full span and gives B the rest, h - d;
      // otherwise the full spans are shared into h.
      if (!IsLongUnvoicedUnit(phoneme, a.dictionary, b.chosen.part) || b.reversed != 0) {
        ShareJoinFrames(sequencer, h, d, f, 0, a, b);
      } else {
        a.trailingHalf = d;
        b.leadingHalf = h - d;
      }
    } else {
      result = BridgeThroughSilence(sequencer, h, weight.weight, d, f, a, b);
    }
  }
  MarkJoined(a);
  return result;
}

void FitStepJoin(NoteSequencer& sequencer, SequenceStep& a, SequenceStep& b) {
  if (a.joined != 0 && b.joined != 0) return;
  const JoinRoom spans = JoinSpans(a, b);
  const int32_t bCore = spans.earlierCore;
  const int32_t aLength = spans.earlierLength;
  const int32_t dCore = spans.laterCore;
  const int32_t cLength = spans.laterLength;
  const int32_t e = b.anchor - a.anchor;
  const int32_t g = bCore + dCore;
  const bool voicedA = IsVoicedPhoneme(a.right, a.dictionary);
  const bool voicedB = IsVoicedPhoneme(b.left, b.dictionary);
  if (g < e) {
    if (aLength + cLength < e) {
      a.trailingHalf = aLength;
      b.leadingHalf = cLength;
    } else {
      a.trailingHalf = bCore;
      b.leadingHalf = dCore;
      SplitJoinFrames(sequencer, e - g, a, b);
    }
  } else {
    // m is the core frames of the voiced sides; voiced halves scale by k and unvoiced ones by l,
    // with 0.8 * l * m + l * (g - m) = e.
    const int32_t m = voicedA && voicedB ? bCore + dCore : voicedB ? dCore : voicedA ? bCore : 0;
    // Voiced halves shrink by 0.8 of the unvoiced factor, or take all of the shortfall when the
    // unvoiced ones fit whole.
    double l = Ratio(e, 0.8 * m + (g - m));
    double k = 0.8 * l;
    // Example: cores 10 voiced and 10 unvoiced with e 15 give l about 0.83 and k 0.67, so halves 7
    // and 8; with e 19 the unvoiced half stays 10 and k = (19 + 10 - 20) / 10 = 0.9 gives 9.
    if (l >= 1.0 && m > 0) {
      k = Ratio(static_cast<double>(e) + m - g, m);
      l = 1.0;
    }
    a.trailingHalf = std::max(1, RoundHalfAwayToInt(bCore * (voicedA ? k : l)));
    b.leadingHalf = std::max(1, RoundHalfAwayToInt(dCore * (voicedB ? k : l)));
    DistributeJoinFrames(sequencer, e, a, b);
  }
  MarkJoined(a);
}

JoinResult BridgeThroughSilence(NoteSequencer& sequencer, int32_t n, float x, int32_t spanOfA, int32_t spanOfB,
                                SequenceStep& a, SequenceStep& b) {
  JoinResult result;
  if (a.joined != 0 && b.joined != 0) return result;
  const char* silence = StepSilence(a);
  const PairLookup pA = LookupEitherWay(a.singer, a.left, silence);
  // (S, C), else (C, S) read reversed.
  PairLookup pB{LookupStepPair(b.singer, silence, b.left), 0};
  if (pB.range.empty) pB = {LookupStepPair(b.singer, b.left, silence), 1};

  bool bridged = false;
  // The bridge is b renamed (silence, b.left), placed spanOfB + 1 frames before b with length 1
  // until its halves are set.
  auto buildBridge = [&] {
    SequenceStep& bridge = result.step;
    bridge = b;
    SetStepName(bridge.left, silence);
    SetStepName(bridge.right, b.left);
    bridge.reversed = pB.reversed;
    bridge.range = pB.range;
    bridge.anchor = b.anchor - spanOfB - 1;
    bridge.length = 1;
    bridge.leftMark = a.rightMark;
    bridge.rightMark = b.leftMark;
    bridged = true;
  };
  // With both pairs, a becomes (a.left, silence) and its unit is chosen again up to the bridge's
  // anchor; with only the bridge pair and a starting in silence, a becomes all silence with no
  // range and is unjoined.
  if (!pA.range.empty && !pB.range.empty) {
    SetStepName(a.right, silence);
    a.reversed = pA.reversed;
    a.range = pA.range;
    buildBridge();
    ChooseStepUnit(sequencer, a, a.anchor - a.leadingHalf, result.step.anchor);
  } else if (Same(a.left, silence) && !pB.range.empty) {
    SetStepName(a.right, silence);
    a.range = EmptyUnitRange;
    a.chosen = DefaultUnitCandidate;
    a.joined = 0;
    buildBridge();
  }
  SequenceStep& bridge = result.step;
  if (bridged) ChooseStepUnit(sequencer, bridge, a.anchor, b.anchor);

  // Four halves of at least one frame need n >= 4; below that, or without a bridge, a and b share
  // the frames alone and value 0 reports no bridge.
  if (!bridged || n < 4) {
    ShareJoinFrames(sequencer, n, spanOfA, spanOfB, 0, a, b);
    result.value = 0.0f;
    return result;
  }

  // The gap shared by weight: A's trailing half (when A has a unit), B's leading half and both halves
  // of the bridge.
  const bool aHasUnit = a.chosen.part != nullptr;
  int32_t* parts[4] = {&a.trailingHalf, &b.leadingHalf, &bridge.leadingHalf, &bridge.trailingHalf};
  const int32_t weighted[4] = {
      static_cast<int32_t>(x * static_cast<float>(SpanALength(OutgoingRegion(a.chosen, a.reversed != 0)))),
      static_cast<int32_t>(static_cast<float>(spanOfB) * x),
      static_cast<int32_t>(x * static_cast<float>(SpanALength(IncomingRegion(bridge.chosen, bridge.reversed != 0)))),
      static_cast<int32_t>(x * static_cast<float>(SpanALength(OutgoingRegion(bridge.chosen, bridge.reversed != 0)))),
  };
  // Without a chosen part, a's trailing half is left out of the weights and the scaling.
  const int first = aHasUnit ? 0 : 1;
  int64_t sum = 0;
  for (int i = first; i < 4; ++i) sum += weighted[i];
  for (int i = first; i < 4; ++i) *parts[i] = weighted[i];
  // Halves only shrink; when n covers the weights they keep them. Example: weights 5, 5, 5 in n 7
  // round to 2 each, and the one missing frame goes to b's leading half.
  if (n < sum) {
    int64_t total = 0;
    for (int i = first; i < 4; ++i) {
      *parts[i] = std::max(1, RoundHalfAwayToInt(static_cast<double>(weighted[i]) * n / static_cast<double>(sum)));
      total += *parts[i];
    }
    int64_t difference = n - total;
    while (difference > 0) {
      for (int i = first; i < 4 && difference > 0; ++i, --difference) *parts[i] += 1;
    }
    // Excess frames come off halves above one frame; the loop ends once every half is at one.
    while (difference < 0) {
      bool any = false;
      for (int i = first; i < 4 && difference < 0; ++i) {
        if (*parts[i] > 1) {
          *parts[i] -= 1;
          ++difference;
          any = true;
        }
      }
      if (!any) break;
    }
  }
  if (aHasUnit) {
    a.length = a.trailingHalf;
    a.joined = 1;
  }
  // The bridge ends where b's leading half begins.
  bridge.anchor = b.anchor - b.leadingHalf - bridge.trailingHalf;
  bridge.length = b.leadingHalf + bridge.trailingHalf;
  bridge.joined = 1;
  result.value = 1.0f;
  return result;
}

}  // namespace TKZ5
