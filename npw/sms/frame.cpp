/*
 * Implements the frame chunk's lifetime, allocation, release and copying of its components, pitch
 * conversion and edits of its resonance sets. A bit mask records which components are present.
 * Allocate works out which requested bits are new, grows or creates their storage and counts, and
 * adds them to the mask in one step at the end, except those that came out empty. Free clears bits
 * and either releases storage or keeps it for a later Allocate to reuse. CopyTo and CopyComponents
 * both first allocate the target to this frame's shape through LayoutOf, then copy values, sharing
 * CopyValues for the simple ones.
 */
#include "npw/sms/frame.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/resonance.h"

namespace NPW {

using namespace FrameBits;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// Creates a value-initialised record only when none exists. An existing record keeps its old
// contents, and a failed allocation leaves the pointer null.
template <class Record>
void EnsureZeroed(std::unique_ptr<Record>& record) {
  if (!record) record.reset(new (std::nothrow) Record{});
}

// A curve of the frame: made by the kind constructor (kind >= 0) or by default construction.
CEnvelope* NewCurve(int kind) {
  return kind >= 0 ? new (std::nothrow) CEnvelope(kind) : new (std::nothrow) CEnvelope();
}

// Nulls the field, so a later null check or a repeated call on the same field sees the curve as
// gone.
void DeleteCurve(CEnvelope*& curve) {
  delete curve;
  curve = nullptr;
}

// The set-up of an EpR residual envelope: points, real values, linear, -100..10 dB, default 0.
void SetupResidualEnvelope(CEnvelope& curve) {
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 10.0f, 0.0f, 1, 0, 0);
}

// The set-up of the range curve: points, real values, cubic, -20000..20000, default 0.
void SetupRangeCurve(CEnvelope& curve) {
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
}

// Does nothing when either side is null, so a copy skips a curve the target could not create.
void CopyCurve(const CEnvelope* source, CEnvelope* target) {
  if (source != nullptr && target != nullptr) source->CopyTo(*target);
}

// A layout of the request's own bits (plus the flags) for the allocators of components without counts.
FrameLayout CountFreeLayout(uint64_t request, uint64_t own) {
  // Every count stays at its default, which is why only components without counts are allocated
  // through this.
  FrameLayout layout;
  layout.mask = request & (own | Flags);
  return layout;
}

// Takes every count of this frame, so the target is sized to match whatever bits m selects.
FrameLayout LayoutOf(const CSMSFrame& frame, uint64_t m) {
  FrameLayout layout;
  layout.mask = m;
  layout.peaks = frame.peakCount;
  layout.envelopePoints = frame.envelopeCount;
  layout.residualSamples = frame.residualCount;
  layout.vqLabels = frame.vqLabelCount;
  layout.valueListA = frame.valueListACount;
  layout.valuePairList = frame.valuePairCount;
  layout.valueListB = frame.valueListBCount;
  for (int s = 0; s < kEpRSets; ++s) {
    layout.resonanceLists[s] = frame.sets[s].listCount;
    layout.epRResonances[s] = frame.sets[s].epRCount;
  }
  return layout;
}

// A list of `count` values into the target's list, which takes that count (kept as given, also below
// 1) and storage for it.
template <class T>
void CopyList(const FrameArray<T>& source, int32_t count, FrameArray<T>& target, int32_t& targetCount) {
  // When there are values but no source storage, or the reservation fails, this returns with the
  // target count untouched. For a count of 0 or below only the count is stored.
  if (count > 0 && (!source || !target.Reserve(count))) return;
  if (count > 0) target.CopyFrom(source, count);
  targetCount = count;
}

// Copies only slots that hold a resonance on both sides, never past the slot table, so a target
// slot left empty stays empty.
void CopyResonances(CResonance* const* source, CResonance* const* target, int32_t count, int slots) {
  for (int32_t i = 0; i < count && i < slots; ++i) {
    if (source[i] != nullptr && target[i] != nullptr) source[i]->CopyTo(target[i]);
  }
}

}  // namespace

// Set 0 starts with its excitation gain and slope depth marked unset.
CSMSFrame::CSMSFrame() : CChunk(MakeTag("FRM2")) {
  sets[0].gain = kUnsetExcitation;
  sets[0].slopeDepth = kUnsetExcitation;
}

// Free releases every component whose bit is set. The curves and resonances after it are deleted
// whatever the mask says, since a keep-storage release or a cleared bit can leave them allocated.
CSMSFrame::~CSMSFrame() {
  Free(FullComponentMask, 0);
  DeleteCurve(peakEnvelopeCurve);
  DeleteCurve(envelopeCurve);
  DeleteCurve(rangeCurve);
  DeleteCurve(landmarkCurve);
  DeleteCurve(harmonicEnvelope);
  for (EpRSet& set : sets) {
    for (CResonance*& slot : set.list) {
      delete slot;
      slot = nullptr;
    }
    for (CResonance*& slot : set.epR) {
      delete slot;
      slot = nullptr;
    }
    DeleteCurve(set.residualEnvelope);
  }
}

// Clears the raw storage before construction, so members without initialisers start at zero.
void CSMSFrame::ZeroFill(void* storage) {
  if (storage != nullptr) std::memset(storage, 0, sizeof(CSMSFrame));
}

CChunk* CSMSFrame::Create(uint32_t) {
  // Allocated as a frame's own size, so the ordinary delete of a chunk releases it.
  void* storage = ::operator new(sizeof(CSMSFrame), std::nothrow);
  if (storage == nullptr) return nullptr;
  ZeroFill(storage);
  // Placement construction into the zeroed block from operator new.
  return new (storage) CSMSFrame();
}

// ---------------------------------------------------------------------------------------------------
// Allocation

int CSMSFrame::AllocatePeakGroup(uint64_t requested, uint64_t* newBits, int32_t n, int initialise) {
  // The three peak arrays share peakCount; each one is handled under its own bit.
  struct PeakArray {
    uint64_t bit;
    FrameArray<float>* array;
    float fill;
  };
  const PeakArray arrays[3] = {{PeakMagnitudes, &peakMagnitudes, kNoMagnitude},
                               {PeakFrequencies, &peakFrequencies, 0.0f},
                               {PeakPhases, &peakPhases, 0.0f}};
  (void)requested;
  // Growing: arrays already present keep their values, with zeros after them. Newly requested
  // arrays get fresh storage, filled with kNoMagnitude for magnitudes and 0 otherwise when
  // initialise is set.
  if (n > peakCount) {
    for (const PeakArray& a : arrays) {
      if (mask & a.bit) {
        a.array->Grow(n, peakCount);  // old values, then zeros
      } else if (*newBits & a.bit) {
        // Storage a keep-storage release left behind is reused when large enough.
        a.array->Reserve(n);
        a.array->Fill(n, initialise ? a.fill : 0.0f);
      }
    }
    peakCount = n;
    return 0;
  }
  // A count below 1 removes every peak bit from both the mask and the new bits and reports 2. No
  // storage is freed here.
  if (n < 1) {
    mask &= ~Peaks;
    *newBits &= ~Peaks;
    return 2;
  }
  // Same or smaller count: present arrays keep their storage and values and only the count
  // shrinks. Only newly requested arrays are reserved and, if asked, filled.
  peakCount = n;
  for (const PeakArray& a : arrays) {
    if (!(*newBits & a.bit)) continue;
    // Storage kept from an earlier, smaller shape is replaced rather than overrun.
    a.array->Reserve(n);
    if (initialise) a.array->Fill(n, a.fill);
  }
  return 0;
}

// Same scheme as AllocatePeakGroup, for the two envelope arrays and envelopeCount. It reports 3
// for an empty count, and zero is the only fill.
int CSMSFrame::AllocateEnvelopeGroup(uint64_t requested, uint64_t* newBits, int32_t n, int initialise) {
  FrameArray<float>* const arrays[2] = {&envelopeMagnitudes, &envelopePhases};
  const uint64_t bits[2] = {EnvelopeMagnitudes, EnvelopePhases};
  (void)requested;
  if (n > envelopeCount) {
    for (int i = 0; i < 2; ++i) {
      if (mask & bits[i]) {
        arrays[i]->Grow(n, envelopeCount);
      } else if (*newBits & bits[i]) {
        arrays[i]->Reserve(n);
        arrays[i]->Fill(n, 0.0f);
      }
    }
    envelopeCount = n;
    return 0;
  }
  if (n < 1) {
    mask &= ~EnvelopeArrays;
    *newBits &= ~EnvelopeArrays;
    return 3;
  }
  envelopeCount = n;
  for (int i = 0; i < 2; ++i) {
    if (!(*newBits & bits[i])) continue;
    arrays[i]->Reserve(n);
    if (initialise) arrays[i]->Fill(n, 0.0f);
  }
  return 0;
}

// Works from newBits, the requested bits the frame lacks. A present component is touched only
// where its count must grow or its content is reset. Components that come out empty are removed
// from newBits or gathered in leftAbsent, and the mask takes the rest in one step at the end. The
// result is the last nonzero group code set here (2 peaks, 3 envelope, 4 residual), otherwise 0;
// no other code is returned.
int CSMSFrame::Allocate(const FrameLayout& layout, int initialise) {
  const uint64_t requested = layout.mask;
  uint64_t newBits = requested & ~mask;
  uint64_t leftAbsent = 0;
  int result = 0;

  // A requested EpR set with a count of at least 1 is handled as new, even when present, so it is
  // sized again below. A count below 1 sets the set's count to 0.
  for (int s = 0; s < kEpRSets; ++s) {
    if (!(requested & kEpRBits[s])) continue;
    if (layout.epRResonances[s] < 1) {
      sets[s].epRCount = 0;
    } else {
      newBits |= kEpRBits[s];
    }
  }

  // Runs for newly requested peak arrays, or for present ones whose count must grow to
  // layout.peaks.
  if ((newBits & Peaks) || ((requested & mask & Peaks) && peakCount < layout.peaks)) {
    const int r = AllocatePeakGroup(requested, &newBits, layout.peaks, initialise);
    if (r != 0) result = r;
  }
  if ((newBits & EnvelopeArrays) ||
      ((requested & mask & EnvelopeArrays) && envelopeCount < layout.envelopePoints)) {
    const int r = AllocateEnvelopeGroup(requested, &newBits, layout.envelopePoints, initialise);
    if (r != 0) result = r;
  }
  if (newBits & Residual) {
    const int32_t n = layout.residualSamples;
    if (n < 1) {
      // A residual of no samples cannot be provided: it stays absent (marking it present with no
      // samples would hand every reader an empty residual as if it held one).
      newBits &= ~Residual;
      mask &= ~Residual;
      result = 4;
    } else {
      // A larger count replaces the residual storage; a same or smaller one reserves within what
      // exists.
      if (n > residualCount) {
        residual.Replace(n);
      } else {
        residual.Reserve(n);
      }
      residualCount = n;
      if (initialise) residual.Fill(residualCount, 0);
    }
  }

  // Curves are created only when missing, but every requested curve is reset, new or not, so the
  // caller always gets an empty curve back.
  if ((newBits & PeakEnvelopeCurve) && peakEnvelopeCurve == nullptr) peakEnvelopeCurve = NewCurve(0);
  if ((newBits & EnvelopeCurve) && envelopeCurve == nullptr) envelopeCurve = NewCurve(3);
  if ((requested & PeakEnvelopeCurve) && peakEnvelopeCurve != nullptr) peakEnvelopeCurve->Reset();
  if ((requested & EnvelopeCurve) && envelopeCurve != nullptr) envelopeCurve->Reset();

  // Fixed-size records are created zeroed only when missing. An existing record keeps its old
  // values.
  if (newBits & FeatureBlock) EnsureZeroed(featureBlock);
  if (newBits & Block52) EnsureZeroed(block52);
  if (newBits & ModelBlocks) {
    EnsureZeroed(modelBlockA);
    EnsureZeroed(modelBlockB);
    EnsureZeroed(modelBlockC);
  }
  if (newBits & FeatureClasses) EnsureZeroed(featureClasses);
  if ((newBits & RangeCurve) && rangeCurve == nullptr) {
    rangeCurve = NewCurve(-1);
    if (rangeCurve != nullptr) SetupRangeCurve(*rangeCurve);
  }

  // Value lists are rebuilt from nothing whenever they are newly requested. Negative counts become
  // 0 for list A and for the pair list.
  if (newBits & ValueListA) {
    valueListA.Release();
    valueListACount = layout.valueListA > 0 ? layout.valueListA : 0;
    if (valueListACount > 0) valueListA.Replace(valueListACount);
  }
  if (newBits & ValuePairList) {
    valuePairFirst.Release();
    valuePairSecond.Release();
    valuePairCount = layout.valuePairList > 0 ? layout.valuePairList : 0;
    if (valuePairCount > 0) {
      valuePairFirst.Replace(valuePairCount);
      valuePairSecond.Replace(valuePairCount);
    }
    // A fresh zeroed pair block replaces any earlier one each time the pair list is new.
    valuePairBlock.reset(new (std::nothrow) std::array<float, kValuePairBlockFloats>{});
  }
  if (newBits & ValueListB) {
    valueListB.Release();
    // Stored as given, also when below 1 (every user of the count reads only a positive one).
    valueListBCount = layout.valueListB;
    if (valueListBCount > 0) valueListB.Replace(valueListBCount);
  }

  // An empty label count keeps the VQLabels bit out of the mask through leftAbsent.
  if (newBits & VQLabels) {
    vqLabelCount = layout.vqLabels > 0 ? layout.vqLabels : 0;
    if (vqLabelCount < 1) {
      leftAbsent |= VQLabels;
    } else {
      vqLabels.Reserve(vqLabelCount);
      if (initialise) vqLabels.Fill(vqLabelCount, -1);
    }
  }
  if ((newBits & LandmarkCurve) && landmarkCurve == nullptr) landmarkCurve = NewCurve(-1);

  for (int s = 0; s < kEpRSets; ++s) {
    EpRSet& set = sets[s];
    const uint64_t listBit = kResonanceListBits[s];
    // Handled when the list is new or already present. Shrinking to n deletes the objects past n.
    // n is then capped at the slot count, and empty slots below n get a fresh resonance. A count
    // below 1 clears the list bit and keeps it out of the mask, and the existing objects stay in
    // their slots.
    if ((newBits & listBit) || (requested & mask & listBit)) {
      int32_t n = layout.resonanceLists[s];
      if (n > 0 && n < set.listCount) {
        for (int32_t i = n; i < set.listCount && i < EpRSet::kListSlots; ++i) {
          delete set.list[i];
          set.list[i] = nullptr;
        }
      }
      if (n > EpRSet::kListSlots) n = EpRSet::kListSlots;
      if (n < 1) {
        set.listCount = 0;
        leftAbsent |= listBit;
        mask &= ~listBit;
      } else {
        set.listCount = n;
        for (int32_t i = 0; i < n; ++i) {
          if (set.list[i] == nullptr) set.list[i] = new (std::nothrow) CResonance();
        }
      }
    }
    if (newBits & kEpRBits[s]) {
      const int32_t n = layout.epRResonances[s];
      // Any requested count becomes the full slot count. epR[0] is created here only when that
      // count is exactly 1.
      set.epRCount = n >= 1 ? EpRSet::kEpRSlots : 0;
      if (set.epRCount == 1 && set.epR[0] == nullptr) set.epR[0] = new (std::nothrow) CResonance();
    }
    const uint64_t envelopeBit = kEpRResidualEnvelopeBits[s];
    // A new residual envelope is created if missing and set up again even if it existed. Every
    // requested one is then reset, new or not.
    if (newBits & envelopeBit) {
      if (set.residualEnvelope == nullptr) set.residualEnvelope = NewCurve(-1);
      if (set.residualEnvelope != nullptr) SetupResidualEnvelope(*set.residualEnvelope);
    }
    if ((requested & envelopeBit) && set.residualEnvelope != nullptr) set.residualEnvelope->Reset();
  }

  // The single step that makes the new components visible; bits cleared above stay absent.
  mask |= newBits & ~leftAbsent;
  return result;
}

// Peaks are always initialised, so new arrays start at their fill values.
int CSMSFrame::AllocatePeaks(int32_t n, uint64_t request) {
  FrameLayout layout;
  layout.mask = request & (Peaks | Flags);
  layout.peaks = n;
  return Allocate(layout, 1);
}

int CSMSFrame::AllocateEnvelope(int32_t n, uint64_t request, int initialise) {
  FrameLayout layout;
  layout.mask = request & (EnvelopeArrays | Flags);
  layout.envelopePoints = n;
  return Allocate(layout, initialise);
}

// Always asks for one EpR resonance; Allocate turns that into the set's full slot count.
int CSMSFrame::AllocateEpR(uint8_t set, int initialise) {
  FrameLayout layout;
  layout.mask = kEpRBits[EpRSetIndex(set)];
  layout.epRResonances[EpRSetIndex(set)] = 1;
  return Allocate(layout, initialise);
}

int CSMSFrame::AllocateResonanceList(uint8_t set, int32_t n) {
  FrameLayout layout;
  layout.mask = kResonanceListBits[EpRSetIndex(set)];
  layout.resonanceLists[EpRSetIndex(set)] = n;
  return Allocate(layout, 1);
}

int CSMSFrame::AllocateEpRResidualEnvelope(uint8_t set, int initialise) {
  FrameLayout layout;
  layout.mask = kEpRResidualEnvelopeBits[EpRSetIndex(set)];
  return Allocate(layout, initialise);
}

int CSMSFrame::AllocateVoiceModel(uint64_t request, int initialise) {
  // No counts for the sets: callers that need resonances use AllocateResonanceList and AllocateEpR.
  return Allocate(CountFreeLayout(request, PeakEnvelopeCurve | Pitch | PeakMagnitudeOffset | 0x7F00000ULL), initialise);
}

int CSMSFrame::AllocateEnvelopeCurve(uint64_t request, int initialise) {
  return Allocate(CountFreeLayout(request, EnvelopeCurve | EnvelopeMagnitudeOffset), initialise);
}

int CSMSFrame::AllocateResidualScale(uint64_t request, int initialise) {
  return Allocate(CountFreeLayout(request, ResidualScale), initialise);
}

int CSMSFrame::AllocateWindowInfo(uint64_t request, int initialise) {
  return Allocate(CountFreeLayout(request, WindowType | WindowLength), initialise);
}

int CSMSFrame::AllocateVQLabels(int32_t n, int initialise) {
  FrameLayout layout;
  layout.mask = VQLabels;
  layout.vqLabels = n;
  return Allocate(layout, initialise);
}

// ---------------------------------------------------------------------------------------------------
// Release

void CSMSFrame::Free(uint64_t freeMask, int keepStorage) {
  // Flags and ExtraValue are never cleared here. Only present bits are handled, and they leave the
  // mask before anything else happens.
  const uint64_t m = freeMask & mask & ~(Flags | ExtraValue);
  if (m == 0) return;
  mask &= ~m;
  // With keepStorage nonzero, bits are cleared and scalars reset, but arrays, records and
  // resonance objects stay allocated for a later Allocate to reuse, and curves are reset instead
  // of deleted.
  const bool release = keepStorage == 0;

  if (release) {
    if (m & PeakMagnitudes) peakMagnitudes.Release();
    if (m & PeakFrequencies) peakFrequencies.Release();
    if (m & PeakPhases) peakPhases.Release();
    // The count drops to 0 only when no peak array is left present; the same holds for the
    // envelope count below.
    if ((m & Peaks) && !(mask & Peaks)) peakCount = 0;
    if (m & EnvelopeMagnitudes) envelopeMagnitudes.Release();
    if (m & EnvelopePhases) envelopePhases.Release();
    if ((m & EnvelopeArrays) && !(mask & EnvelopeArrays)) envelopeCount = 0;
    if (m & Residual) {
      residual.Release();
      residualCount = 0;
    }
    if (m & FeatureBlock) featureBlock.reset();
    if (m & Block52) block52.reset();
    if (m & RangeCurve) DeleteCurve(rangeCurve);
    if (m & ModelBlocks) {
      modelBlockA.reset();
      modelBlockB.reset();
      modelBlockC.reset();
    }
    if (m & FeatureClasses) featureClasses.reset();
    if (m & ValueListA) {
      valueListA.Release();
      valueListACount = 0;
    }
    if (m & ValuePairList) {
      valuePairFirst.Release();
      valuePairSecond.Release();
      valuePairBlock.reset();
      valuePairCount = 0;
    }
    if (m & ValueListB) {
      valueListB.Release();
      valueListBCount = 0;
    }
    if (m & LandmarkCurve) DeleteCurve(landmarkCurve);
  }
  // The labels are rebuilt whole by every labelling: never kept.
  if (m & VQLabels) {
    vqLabels.Release();
    vqLabelCount = 0;
  }

  // On release these four curves are deleted; otherwise they are reset and kept.
  CEnvelope** const curves[4] = {&peakEnvelopeCurve, &envelopeCurve, &sets[0].residualEnvelope,
                                 &sets[1].residualEnvelope};
  const uint64_t curveBits[4] = {PeakEnvelopeCurve, EnvelopeCurve, EpRResidualEnvelope0, EpRResidualEnvelope1};
  for (int i = 0; i < 4; ++i) {
    if (!(m & curveBits[i]) || *curves[i] == nullptr) continue;
    if (release) {
      DeleteCurve(*curves[i]);
    } else {
      (*curves[i])->Reset();
    }
  }

  // Scalar components are reset in both modes.
  if (m & Pitch) pitch = 0.0f;
  if (m & PeakMagnitudeOffset) peakMagnitudeOffset = 0.0f;
  if (m & EnvelopeMagnitudeOffset) envelopeMagnitudeOffset = 0.0f;
  if (m & ResidualScale) residualScale = 0.0f;
  if (m & WindowType) windowType = kUnsetWindowType;
  if (m & WindowLength) windowLength = 0;

  for (int s = 0; s < kEpRSets; ++s) {
    EpRSet& set = sets[s];
    // Resonance counts go to 0 in both modes, but the objects are deleted only on release.
    if (m & kResonanceListBits[s]) {
      if (release) {
        for (int32_t i = 0; i < set.listCount && i < EpRSet::kListSlots; ++i) {
          delete set.list[i];
          set.list[i] = nullptr;
        }
      }
      set.listCount = 0;
    }
    if (m & kEpRBits[s]) {
      if (release) {
        for (int32_t i = 0; i < set.epRCount && i < EpRSet::kEpRSlots; ++i) {
          delete set.epR[i];
          set.epR[i] = nullptr;
        }
      }
      set.epRCount = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Copy

void CSMSFrame::CopyValues(CSMSFrame& target, uint64_t m) const {
  // Copies only into components the target already has. A record or curve missing on either side
  // is skipped.
  if (m & RangeCurve) CopyCurve(rangeCurve, target.rangeCurve);
  if (m & LandmarkCurve) CopyCurve(landmarkCurve, target.landmarkCurve);
  if (m & ExtraValue) target.extraValue = extraValue;
  if (m & PeakMagnitudeOffset) target.peakMagnitudeOffset = peakMagnitudeOffset;
  if (m & EnvelopeMagnitudeOffset) target.envelopeMagnitudeOffset = envelopeMagnitudeOffset;
  if (m & ResidualScale) target.residualScale = residualScale;
  if ((m & FeatureBlock) && featureBlock && target.featureBlock) *target.featureBlock = *featureBlock;
  if ((m & Block52) && block52 && target.block52) *target.block52 = *block52;
  // Presence of modelBlockA on both sides decides for all three blocks, which Allocate creates and
  // Free releases together.
  if ((m & ModelBlocks) && modelBlockA && target.modelBlockA) {
    *target.modelBlockA = *modelBlockA;
    *target.modelBlockB = *modelBlockB;
    *target.modelBlockC = *modelBlockC;
  }
  if ((m & FeatureClasses) && featureClasses && target.featureClasses) *target.featureClasses = *featureClasses;
  // Lists take exactly this frame's counts and values, whatever the target held before (Allocate
  // leaves a list the target already has untouched, shorter or longer).
  if (m & ValueListA) CopyList(valueListA, valueListACount, target.valueListA, target.valueListACount);
  if (m & ValuePairList) {
    // The second list writes its count into a scratch copy, so target.valuePairCount ends as set
    // by the first list.
    int32_t secondCount = target.valuePairCount;
    CopyList(valuePairFirst, valuePairCount, target.valuePairFirst, target.valuePairCount);
    CopyList(valuePairSecond, valuePairCount, target.valuePairSecond, secondCount);
    if (valuePairBlock) {
      EnsureZeroed(target.valuePairBlock);
      if (target.valuePairBlock) *target.valuePairBlock = *valuePairBlock;
    }
    target.valuePairValue1 = valuePairValue1;
    target.valuePairValue2 = valuePairValue2;
  }
  if (m & ValueListB) CopyList(valueListB, valueListBCount, target.valueListB, target.valueListBCount);
  if ((m & VQLabels) && vqLabelCount > 0) CopyList(vqLabels, vqLabelCount, target.vqLabels, target.vqLabelCount);
  if (m & WindowType) target.windowType = windowType;
  if (m & WindowLength) target.windowLength = windowLength;
  for (int s = 0; s < kEpRSets; ++s) {
    const EpRSet& from = sets[s];
    EpRSet& to = target.sets[s];
    if (m & kResonanceListBits[s]) CopyResonances(from.list, to.list, from.listCount, EpRSet::kListSlots);
    if (m & kEpRBits[s]) {
      to.gain = from.gain;
      to.slopeDepth = from.slopeDepth;
      to.slope = from.slope;
      CopyResonances(from.epR, to.epR, from.epRCount, EpRSet::kEpRSlots);
    }
  }
}

// Returns 0 for a self-copy. Otherwise it allocates the target to this frame's shape and returns
// Allocate's code if that is nonzero, leaving the target partly allocated. It then copies arrays,
// curves and values, and carries the layout flags that go with them.
int CSMSFrame::CopyTo(CSMSFrame& target, uint64_t request, int copyTime) const {
  if (&target == this) return 0;
  // A residual marked present with no samples (a hand-made frame) has nothing to copy: the copy has no
  // residual, rather than the whole copy failing on it.
  const uint64_t m = request & mask & (residualCount > 0 && residual ? ~uint64_t{0} : ~Residual);
  const int allocated = target.Allocate(LayoutOf(*this, m), 1);
  if (allocated != 0) return allocated;

  // Auxiliary data is copied whenever this frame has it, whatever the request.
  if (auxiliary) {
    target.auxiliary.Replace(auxiliaryCount);
    target.auxiliary.CopyFrom(auxiliary, auxiliaryCount);
    target.auxiliaryCount = auxiliaryCount;
  }
  if ((m & Peaks) && peakCount > 0) {
    // A target that held more peaks keeps no stale ones behind the copied count.
    target.peakCount = peakCount;
    if (m & PeakFrequencies) target.peakFrequencies.CopyFrom(peakFrequencies, peakCount);
    if (m & PeakMagnitudes) target.peakMagnitudes.CopyFrom(peakMagnitudes, peakCount);
    if (m & PeakPhases) target.peakPhases.CopyFrom(peakPhases, peakCount);
    // The CompactPeaks flag travels with the peaks, set or cleared to match this frame.
    target.mask = (target.mask & ~CompactPeaks) | (mask & CompactPeaks);
  }
  if (m & (EnvelopeMagnitudes | EnvelopePhases | EnvelopeMagnitudeOffset)) {
    target.mask = (target.mask & ~ResidualEnvelopeFlag) | (mask & ResidualEnvelopeFlag);
  }
  if (m & EnvelopeArrays) {
    if (envelopeCount > 0) {
      target.envelopeCount = envelopeCount;
      if (m & EnvelopeMagnitudes) target.envelopeMagnitudes.CopyFrom(envelopeMagnitudes, envelopeCount);
      if (m & EnvelopePhases) target.envelopePhases.CopyFrom(envelopePhases, envelopeCount);
    }
    target.mask = (target.mask & ~CompactEnvelope) | (mask & CompactEnvelope);
  }
  if ((m & Residual) && residualCount > 0 && residual) {
    target.residualCount = residualCount;
    target.residual.CopyFrom(residual, residualCount);
  }
  if (m & PeakEnvelopeCurve) CopyCurve(peakEnvelopeCurve, target.peakEnvelopeCurve);
  if (m & EnvelopeCurve) CopyCurve(envelopeCurve, target.envelopeCurve);
  if (m & Pitch) {
    target.pitch = pitch;
    target.mask = (target.mask & ~PitchInCents) | (mask & PitchInCents);
  }
  CopyValues(target, m);
  for (int s = 0; s < kEpRSets; ++s) {
    if (!(m & kEpRResidualEnvelopeBits[s])) continue;
    if (sets[s].residualEnvelope != nullptr) {
      CopyCurve(sets[s].residualEnvelope, target.sets[s].residualEnvelope);
    } else {
      // A set bit without its curve: the bit is dropped from the copy (the source keeps its mask: a
      // copy only reads its source).
      target.mask &= ~kEpRResidualEnvelopeBits[s];
    }
  }
  // The time is copied only when copyTime is nonzero.
  if (copyTime) target.time = time;
  return 0;
}

// A null target returns 5. Allocation runs without initialising and its result is ignored. Arrays
// are copied only where the target's count is at least this frame's, so a failed or smaller
// allocation leaves them as they were.
int CSMSFrame::CopyComponents(CSMSFrame* target, uint64_t request) const {
  if (target == nullptr) return 5;
  if (target == this) return 0;
  const uint64_t m = request & mask;
  target->Allocate(LayoutOf(*this, m), 0);
  if ((m & Peaks) && peakCount > 0 && target->peakCount >= peakCount) {
    if (m & PeakFrequencies) target->peakFrequencies.CopyFrom(peakFrequencies, peakCount);
    if (m & PeakMagnitudes) target->peakMagnitudes.CopyFrom(peakMagnitudes, peakCount);
    if (m & PeakPhases) target->peakPhases.CopyFrom(peakPhases, peakCount);
  }
  if ((m & EnvelopeArrays) && envelopeCount > 0 && target->envelopeCount >= envelopeCount) {
    if (m & EnvelopeMagnitudes) target->envelopeMagnitudes.CopyFrom(envelopeMagnitudes, envelopeCount);
    if (m & EnvelopePhases) target->envelopePhases.CopyFrom(envelopePhases, envelopeCount);
    if (mask & ResidualEnvelopeFlag) target->mask |= ResidualEnvelopeFlag;
  }
  if ((m & Residual) && residualCount > 0 && residual && target->residualCount >= residualCount) {
    target->residual.CopyFrom(residual, residualCount);
  }
  const std::pair<uint64_t, std::pair<CEnvelope*, CEnvelope**>> fresh[2] = {
      {PeakEnvelopeCurve, {peakEnvelopeCurve, &target->peakEnvelopeCurve}},
      {EnvelopeCurve, {envelopeCurve, &target->envelopeCurve}}};
  // The target's curve becomes an exact copy; one it already holds is reused (a copy replaces all of a
  // curve's state), so the lookups that take these curves allocate nothing.
  for (const auto& [bit, curves] : fresh) {
    if (!(m & bit) || curves.first == nullptr) continue;
    if (*curves.second == nullptr) *curves.second = NewCurve(-1);
    if (*curves.second != nullptr) curves.first->CopyTo(**curves.second);
  }
  if (m & Pitch) target->pitch = pitch;
  CopyValues(*target, m);
  for (int s = 0; s < kEpRSets; ++s) {
    if (m & kEpRResidualEnvelopeBits[s]) CopyCurve(sets[s].residualEnvelope, target->sets[s].residualEnvelope);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Pitch and sets

float CSMSFrame::GetPitchHz() const {
  // Cents are taken relative to 440 Hz: a pitch of 1200 cents gives 440 times 2, that is 880 Hz.
  // -FLT_MAX marks no pitch and gives 0.
  if (!(mask & PitchInCents)) return pitch;
  if (pitch == -FLT_MAX) return 0.0f;
  return static_cast<float>(440.0 * static_cast<double>(std::pow(2.0f, pitch / 1200.0f)));
}

float CSMSFrame::GetPitchCents() const {
  if (mask & PitchInCents) return pitch;
  // Example: 880 Hz gives 1200 times ln 2 / ln 2 = 1200 cents. A pitch that is not positive, or is
  // NaN, gives -FLT_MAX.
  if (!(pitch > 0.0f)) return -FLT_MAX;
  return static_cast<float>(1200.0 * std::log(static_cast<double>(pitch) / 440.0) / 0.6931471805599);
}

// Marks the pitch present with the value 0, which the feature classes treat as unvoiced.
void CSMSFrame::ClearPitch() {
  mask |= Pitch;
  pitch = 0.0f;
}

// The term is slopeDepth (e^(f slope) - 1), so it is 0 at f = 0 and for a set without an EpR
// group.
double CSMSFrame::ExcitationSlopeTerm(uint8_t set, float f) const {
  if (!HasEpRGroup(set)) return 0.0;
  const EpRSet& s = Set(set);
  return s.slopeDepth * (std::exp(f * s.slope) - 1.0f);
}

// Folds the set's excitation into each listed resonance: the gain becomes group gain plus the
// resonance's amplitude plus the slope term at its centre, and the term is 0 without EpR. The EpR
// resonances are then freed along with their storage.
void CSMSFrame::UpdateResonanceGains(uint8_t set) {
  const int s = EpRSetIndex(set);
  EpRSet& group = sets[s];
  if (mask & kResonanceListBits[s]) {
    const bool excitation = (mask & kEpRBits[s]) != 0;
    for (int32_t i = 0; i < group.listCount && i < EpRSet::kListSlots; ++i) {
      CResonance* r = group.list[i];
      if (r == nullptr) continue;
      const float centre = static_cast<float>(r->centre);
      const float term = excitation ? (std::exp(centre * group.slope) - 1.0f) * group.slopeDepth : 0.0f;
      r->Set(r->centre, group.gain + r->amplitude + term, r->bandwidth);
    }
  }
  Free(kEpRBits[s], 0);
}

// Shifts later resonances down by copying values, so every object stays in its slot and the last
// one keeps its old values past the new count. An index outside [0, count) returns 8.
int RemoveResonanceAt(int index, CResonance** table, int32_t* count) {
  if (index < 0 || index >= *count) return 8;
  for (int32_t j = index + 1; j < *count; ++j) {
    if (table[j - 1] != nullptr && table[j] != nullptr) table[j]->CopyTo(table[j - 1]);
  }
  --*count;
  return 0;
}

int CSMSFrame::RemoveListedResonance(uint8_t set, int index) {
  const int s = EpRSetIndex(set);
  const int32_t count = sets[s].listCount < EpRSet::kListSlots ? sets[s].listCount : EpRSet::kListSlots;
  int32_t remaining = count;
  const int result = RemoveResonanceAt(index, sets[s].list, &remaining);
  if (result == 0) sets[s].listCount = remaining;
  // The list bit is cleared whenever the count is 0 or below, including after a failed removal
  // from an empty list.
  if (sets[s].listCount <= 0) mask &= ~kResonanceListBits[s];
  return result;
}

int CSMSFrame::RemoveEpRResonance(uint8_t set, int index) {
  EpRSet& group = Set(set);
  int32_t count = group.epRCount < EpRSet::kEpRSlots ? group.epRCount : EpRSet::kEpRSlots;
  const int result = RemoveResonanceAt(index, group.epR, &count);
  if (result == 0) group.epRCount = count;
  return result;
}

// Interpolates linearly between neighbouring phases the short way round the circle, then wraps
// into [0, 2pi). Example: phases 6.0 and 0.2 at x = 0.5 give p = 0.2 + 2pi = 6.483 and r = 6.0 +
// 0.5 times 0.483 = 6.242.
float CSMSFrame::GetEnvelopePhase(double x) const {
  if (!(mask & EnvelopePhases) || envelopeCount < 1 || !envelopePhases) return 0.0f;
  const int32_t n = envelopeCount;
  // The index is clamped into the array: a position beyond either end reads the end phase.
  double clamped = x;
  if (!(clamped >= 0.0)) clamped = 0.0;
  if (clamped > n - 1) clamped = n - 1;
  const int32_t a = static_cast<int32_t>(clamped);
  const int32_t next = a + 1 < n - 1 ? a + 1 : n - 1;
  double p = envelopePhases[next];
  const double q = envelopePhases[a < 1 ? 0 : a];
  if (p > q + kPi) {
    p -= kTwoPi;
  } else if (p < q - kPi) {
    p += kTwoPi;
  }
  double r = (clamped - a) * (p - q) + q;
  if (r < 0.0) {
    // Example: r = -0.5 gives trunc 0, so r becomes -0.5 + 2pi = 5.783.
    r -= std::trunc(r / kTwoPi) * kTwoPi - kTwoPi;
  } else if (r >= kTwoPi) {
    r -= std::trunc(r / kTwoPi) * kTwoPi;
  }
  return static_cast<float>(r);
}

}  // namespace NPW

// Both tags create the same class, and the constructor always gives it the tag FRM2.
NPW_REGISTER_CHUNK("FRM ", &NPW::CSMSFrame::Create);
NPW_REGISTER_CHUNK("FRM2", &NPW::CSMSFrame::Create);
