/*
 * Holds a chunk-stored frame whose optional components are each marked by a bit in mask: peak,
 * envelope and residual arrays with their counts, envelope curves, feature records, counted
 * arrays, and fixed slots of resonance objects for the list and the EpR model. Allocate builds
 * storage for the bits a layout adds, reusing storage already kept, and records those bits only
 * once every step succeeded. Free clears bits and either releases storage or keeps it for reuse;
 * FreeContents releases everything whatever the mask says. Copies drop target arrays held at
 * another count, allocate the target to this frame's counts, then move values.
 */
#include "sms/frame.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "sms/frame_envelopes.h"
#include "sms/resonance.h"
#include "voicedb/codebook.h"

namespace TKZ5 {

using namespace FrameBits;

namespace {

// Largest frequency kept by the resonance sort: entries at or above it drop out of the list.
constexpr double kSortFrequencyCeiling = 1000000.0;

// Makes a value-initialised record only when none exists, so a kept record keeps its values; false
// only when that allocation fails.
template <class Record>
bool EnsureRecord(std::unique_ptr<Record>& record) {
  if (!record) record.reset(new (std::nothrow) Record{});
  return record != nullptr;
}

}  // namespace

// InitFields leaves trackNumber alone, so it is set only here.
CSMSFrame::CSMSFrame() : CChunk(MakeTag("FRM2")) {
  trackNumber = 0;
  InitFields();
}

CSMSFrame::~CSMSFrame() { FreeContents(); }

// Factory for the chunk registry; a failed allocation yields null instead of throwing.
CChunk* CSMSFrame::CreateFRM2() { return new (std::nothrow) CSMSFrame(); }
// The old form reads into a current frame: the header read next sets the tag "FRM ", which tells the body
// reader to expect the old layout.
CChunk* CSMSFrame::CreateFRM() { return new (std::nothrow) CSMSFrame(); }

// FreeContents must come first: InitFields overwrites the owning pointers and counts without
// releasing them.
void CSMSFrame::Reset() {
  FreeContents();
  CChunk::Reset();
  InitFields();
}

void CSMSFrame::InitFields() {
  // Called on an empty frame only (construction, or after FreeContents): nothing is owned here.
  time = 0.0;
  mask = 0;
  peakCount = envelopeCount = residualCount = auxiliaryCount = intListCount = 0;
  array32Count = arrays33Count = array34Count = 0;
  arrays33Value1 = arrays33Value2 = 0;
  pitch = 0.0f;
  value20 = 0.0f;
  // Levels, the marker byte and the EpR gain values start at their unset markers rather than 0.
  level10 = level11 = level12 = kUnsetLevel;
  sineEnvelope = spectralEnvelope = fourthEnvelope = warpMarkers = epRResidualEnvelope = nullptr;
  markerByte = kUnsetMarkerByte;
  markerInteger = 0;
  resonanceCount = 0;
  for (CResonance*& slot : resonances) slot = nullptr;
  epRGain = kUnsetEpR;
  epRSlopeDepth = kUnsetEpR;
  epRSlope = 0.0f;
  epRResonanceCount = 0;
  for (CResonance*& slot : epRResonances) slot = nullptr;
  // As constructed: the synthesis instance points a frame at its read settings again before each read.
  readSettings = nullptr;
}

// Free(kAll) releases what the mask names. Everything is then released again regardless, since
// storage from ReserveStorage, kept storage, resonance objects beyond the count and an open fourth
// envelope can exist without their bits.
void CSMSFrame::FreeContents() {
  Free(kAll, 0, 0);
  peakFrequencies.Release();
  peakMagnitudes.Release();
  peakPhases.Release();
  envelopeMagnitudes.Release();
  envelopePhases.Release();
  residual.Release();
  auxiliary.Release();
  auxiliaryCount = 0;
  featureBlock.reset();
  block35.reset();
  block27a.reset();
  block27b.reset();
  block27c.reset();
  featureClass.reset();
  intList.Release();
  array32.Release();
  arrays33First.Release();
  arrays33Second.Release();
  arrays33Record.reset();
  array34.Release();
  for (CEnvelope** member : {&sineEnvelope, &spectralEnvelope, &fourthEnvelope, &warpMarkers,
                             &epRResidualEnvelope}) {
    FrameEnvelopes::Delete(*member);
    *member = nullptr;
  }
  fourthEnvelopeOpen_ = 0;
  for (CResonance*& slot : resonances) {
    delete slot;
    slot = nullptr;
  }
  for (CResonance*& slot : epRResonances) {
    delete slot;
    slot = nullptr;
  }
  resonanceScratch.Release();
}

// ---------------------------------------------------------------------------------------------------
// Allocation

int CSMSFrame::AllocatePeakArrays(uint64_t current, uint64_t* newBits, int32_t n, int zero) {
  // Returns 0, or 1 when storage cannot be made. Keeping or lowering the count leaves present
  // arrays and their values untouched and only prepares newly requested ones. Growing extends
  // present arrays, keeping their peakCount values, builds new ones at n, filled, and releases
  // absent arrays too small for n. Example: peakCount 10, n 20, magnitudes present, phases
  // requested: magnitudes keep 10 values at size 20, phases become 20 zeros, frequency storage
  // smaller than 20 is released.
  struct PeakArray { uint64_t bit; FrameArray<float>* array; float fill; };
  // Magnitudes are filled with kMissingMagnitude rather than 0 when zero is set.
  const PeakArray arrays[3] = {{kPeakMagnitudes, &peakMagnitudes, kMissingMagnitude},
                               {kPeakFrequencies, &peakFrequencies, 0.0f},
                               {kPeakPhases, &peakPhases, 0.0f}};
  if (peakCount >= n) {
    // A negative request cannot size anything: it leaves the new arrays empty.
    if (n < 0) n = 0;
    peakCount = n;
    for (const PeakArray& a : arrays) {
      if (!(*newBits & a.bit)) continue;
      // Storage kept from an earlier shape may be smaller than n: only then is it replaced.
      if (!a.array->Reserve(n)) return 1;
      if (zero) a.array->Fill(n, a.fill);
    }
    return 0;
  }
  if (n < 1) {
    mask &= ~(current & kPeaks);
    *newBits &= ~kPeaks;
    return 2;
  }
  for (const PeakArray& a : arrays) {
    if (current & a.bit) {
      if (!a.array->Grow(n, peakCount)) return 1;
    } else if (*newBits & a.bit) {
      // Storage kept from before (or reserved) is reused when it is large enough; it starts as fresh
      // storage would, zeroed.
      if (!a.array->Reserve(n)) return 1;
      a.array->Fill(n, zero ? a.fill : 0.0f);
    } else if (a.array->capacity() < n) {
      // An absent array is never left shorter than the new count.
      a.array->Release();
    }
  }
  peakCount = n;
  return 0;
}

// Called only when envelope bits are new; keeping or lowering the count leaves present arrays as
// they are and prepares only the new ones.
int CSMSFrame::AllocateEnvelopeArrays(uint64_t current, uint64_t* newBits, int32_t n, int zero) {
  struct EnvelopeArray { uint64_t bit; FrameArray<float>* array; };
  const EnvelopeArray arrays[2] = {{kEnvelopeMagnitudes, &envelopeMagnitudes},
                                   {kEnvelopePhases, &envelopePhases}};
  if (envelopeCount >= n) {
    if (n < 0) n = 0;
    envelopeCount = n;
    for (const EnvelopeArray& a : arrays) {
      if (!(*newBits & a.bit)) continue;
      if (!a.array->Reserve(n)) return 1;
      if (zero) a.array->Fill(n, 0.0f);
    }
    return 0;
  }
  if (n < 1) {
    mask &= ~(current & kEnvelopeArrays);
    *newBits &= ~kEnvelopeArrays;
    return 3;
  }
  // Growing: the old values are not kept, both arrays start afresh (zeroed) at the new count, in the
  // storage they have when it is large enough.
  envelopeCount = n;
  for (const EnvelopeArray& a : arrays) {
    if ((current | *newBits) & a.bit) {
      if (!a.array->Reserve(n)) return 1;
      a.array->Fill(n, 0.0f);
    } else if (a.array->capacity() < n) {
      a.array->Release();
    }
  }
  return 0;
}

// Called only when the residual bit is new: a lower or equal count is zeroed only with zero, a
// larger one always.
int CSMSFrame::AllocateResidual(uint64_t* newBits, int32_t n, int zero) {
  if (residualCount >= n) {
    if (n < 0) n = 0;
    residualCount = n;
    if (!residual.Reserve(n)) return 1;
    if (zero) residual.Fill(n, 0);
    return 0;
  }
  if (n < 1) {
    *newBits &= ~kResidual;
    return 4;
  }
  residualCount = n;
  if (!residual.Reserve(n)) return 1;
  residual.Fill(n, 0);
  return 0;
}

// Pre-sizes storage for a layout without setting mask bits or counts, so a later Allocate or body
// read can reuse it. Every step is tried even after a failure, and the result is 1 if any failed.
int CSMSFrame::ReserveStorage(const FrameLayout& layout) {
  const uint64_t m = layout.mask;
  bool ok = true;
  // Growing keeps the values in use; storage already large enough is left as it is.
  const auto reserve = [&ok](auto& array, int32_t n, int32_t inUse) {
    if (n > array.capacity() && !array.Grow(n, inUse)) ok = false;
  };
  if (m & kPeakMagnitudes) reserve(peakMagnitudes, layout.peaks, peakCount);
  if (m & kPeakFrequencies) reserve(peakFrequencies, layout.peaks, peakCount);
  if (m & kPeakPhases) reserve(peakPhases, layout.peaks, peakCount);
  if (m & kEnvelopeMagnitudes) reserve(envelopeMagnitudes, layout.envelopePoints, envelopeCount);
  if (m & kEnvelopePhases) reserve(envelopePhases, layout.envelopePoints, envelopeCount);
  if (m & kResidual) reserve(residual, layout.residualSamples, residualCount);
  if (m & kIntList) reserve(intList, layout.intList, intListCount);
  if (m & kArray32) reserve(array32, layout.array32, array32Count);
  if (m & kArray34) reserve(array34, layout.array34, array34Count);

  if ((m & kSineEnvelope) && !sineEnvelope && !(sineEnvelope = FrameEnvelopes::New(0))) ok = false;
  if ((m & kSpectralEnvelope) && !spectralEnvelope && !(spectralEnvelope = FrameEnvelopes::New(3))) ok = false;
  // An open fourth envelope counts as not yet made and is settled here through MakeFourthEnvelope.
  if ((m & kFourthEnvelope) && (!fourthEnvelope || fourthEnvelopeOpen_) && !MakeFourthEnvelope(false, 0, true)) {
    ok = false;
  }
  if ((m & kWarpMarkers) && !warpMarkers && !(warpMarkers = FrameEnvelopes::New(-1))) ok = false;

  if ((m & kFeatureBlock) && !EnsureRecord(featureBlock)) ok = false;
  if ((m & kBlock35) && !EnsureRecord(block35)) ok = false;
  if ((m & kBlocks27) && !(EnsureRecord(block27a) && EnsureRecord(block27b) && EnsureRecord(block27c))) ok = false;
  if ((m & kFeatureClass) && !EnsureRecord(featureClass)) ok = false;
  if (m & kResonanceList) {
    // Only slots below the layout's count get objects; resonanceCount is left as it is.
    for (int i = 0; i < layout.resonances && i < kResonanceSlots; ++i) {
      if (!resonances[i] && !(resonances[i] = new (std::nothrow) CResonance())) ok = false;
    }
    // The body reader's buffer for a full list of stored resonance records (three values each).
    if (resonanceScratch.capacity() < 3 * kResonanceSlots && !resonanceScratch.Replace(3 * kResonanceSlots)) ok = false;
  }
  // Only EpR slot 0 is made here, as in Allocate.
  if ((m & kEpR) && layout.epRResonances > 0 && !epRResonances[0] &&
      !(epRResonances[0] = new (std::nothrow) CResonance())) {
    ok = false;
  }
  return ok ? 0 : 1;
}

// Leaves an existing fourth envelope as it is. A new one stays open until MakeFourthEnvelope
// decides its thinning, which ReserveStorage and Allocate do when they meet it.
int CSMSFrame::ReserveFourthEnvelope(int32_t points) {
  if (fourthEnvelope != nullptr) return 0;
  fourthEnvelope = FrameEnvelopes::NewOpen();
  if (fourthEnvelope == nullptr) return 1;
  FrameEnvelopes::ReserveForReading(fourthEnvelope, points);
  FrameEnvelopes::SetupFourth(fourthEnvelope);
  fourthEnvelopeOpen_ = 1;
  return 0;
}

// An open envelope is kept and only has its thinning decided; otherwise a new one, thinned by
// factor or plain, is stored in fourthEnvelope. Null when that allocation fails.
CEnvelope* CSMSFrame::MakeFourthEnvelope(bool thin, int32_t factor, bool setUp) {
  if (fourthEnvelope != nullptr && fourthEnvelopeOpen_ != 0) {
    // As NewThinned(factor), whose factor below 1 reads as 1; 0 reads every entry, as a plain curve.
    FrameEnvelopes::DecideThinning(fourthEnvelope, thin ? std::max(factor, 1) : 0);
    fourthEnvelopeOpen_ = 0;
  } else {
    fourthEnvelope = thin ? FrameEnvelopes::NewThinned(factor) : FrameEnvelopes::New(-1);
    if (fourthEnvelope == nullptr) return nullptr;
  }
  if (setUp) FrameEnvelopes::SetupFourth(fourthEnvelope);
  return fourthEnvelope;
}

// Works on the bits the layout adds: requested minus present, plus EpR whenever resonances are
// asked for, so the EpR count is set again each time. Peaks and the resonance list are also
// resized when already present. A failure returns 1 at once, before mask is updated, so components
// made so far stay owned but unmarked. Codes 2 to 4 from the array helpers do not stop the rest,
// and the last one is returned.
int CSMSFrame::Allocate(const FrameLayout& layout, int zero) {
  const uint64_t requested = layout.mask;
  const uint64_t current = mask;
  uint64_t newBits = requested & ~current;
  if (requested & kEpR) {
    if (layout.epRResonances > 0) {
      newBits |= kEpR;
    } else {
      epRResonanceCount = 0;
    }
  }
  int result = 0;
  auto note = [&result](int r) {
    if (r != 0) result = r;
  };

  // Present peaks are also rebuilt when asked for at a larger count.
  if ((newBits & kPeaks) || ((requested & current & kPeaks) && peakCount < layout.peaks)) {
    const int r = AllocatePeakArrays(current, &newBits, layout.peaks, zero);
    if (r == 1) return 1;
    note(r);
  }
  if (newBits & kEnvelopeArrays) {
    const int r = AllocateEnvelopeArrays(current, &newBits, layout.envelopePoints, zero);
    if (r == 1) return 1;
    note(r);
  }
  if (newBits & kResidual) {
    const int r = AllocateResidual(&newBits, layout.residualSamples, zero);
    if (r == 1) return 1;
    note(r);
  }

  if ((newBits & kSineEnvelope) && !sineEnvelope && !(sineEnvelope = FrameEnvelopes::New(0))) return 1;
  if ((newBits & kSpectralEnvelope) && !spectralEnvelope &&
      !(spectralEnvelope = FrameEnvelopes::New(3))) {
    return 1;
  }
  // Requested sine and spectral envelopes are reset whether just made or kept.
  if ((requested & kSineEnvelope) && sineEnvelope) FrameEnvelopes::Reset(sineEnvelope);
  if ((requested & kSpectralEnvelope) && spectralEnvelope) FrameEnvelopes::Reset(spectralEnvelope);
  // Only a fourth envelope made here is set up; one kept from before keeps the set-up it was read with
  // (unlike the EpR residual envelope below, which is set up again).
  if ((newBits & kFourthEnvelope) && (!fourthEnvelope || fourthEnvelopeOpen_) && !MakeFourthEnvelope(false, 0, true)) {
    return 1;
  }
  if ((newBits & kWarpMarkers) && !warpMarkers && !(warpMarkers = FrameEnvelopes::New(-1))) return 1;

  if ((newBits & kFeatureBlock) && !EnsureRecord(featureBlock)) return 1;
  if ((newBits & kBlock35) && !EnsureRecord(block35)) return 1;
  if ((newBits & kBlocks27) &&
      !(EnsureRecord(block27a) && EnsureRecord(block27b) && EnsureRecord(block27c))) {
    return 1;
  }
  if ((newBits & kFeatureClass) && !EnsureRecord(featureClass)) return 1;

  struct CountedArray { uint64_t bit; int32_t n; int32_t* count; FrameArray<float>* first; FrameArray<float>* second; };
  const CountedArray counted[3] = {
      {kArray32, layout.array32, &array32Count, &array32, nullptr},
      {kArrays33, layout.arrays33, &arrays33Count, &arrays33First, &arrays33Second},
      {kArray34, layout.array34, &array34Count, &array34, nullptr},
  };
  // Counted arrays new to the frame are released and made at exactly the layout's count, zeroed
  // whatever zero says. A count below 1 leaves them empty with count 0. Present ones keep their
  // size and values.
  for (const CountedArray& c : counted) {
    if (!(newBits & c.bit)) continue;
    c.first->Release();
    if (c.second) c.second->Release();
    *c.count = 0;
    if (c.n >= 1) {
      if (!c.first->Replace(c.n) || (c.second && !c.second->Replace(c.n))) return 1;
      c.first->Fill(c.n, 0.0f);
      if (c.second) c.second->Fill(c.n, 0.0f);
      *c.count = c.n;
    }
    // The record is made afresh and zeroed, even when the count is 0.
    if (c.bit == kArrays33) {
      arrays33Record.reset(new (std::nothrow) std::array<uint8_t, kArrays33RecordBytes>{});
      if (!arrays33Record) return 1;
    }
  }

  // Filled with -1 only when zero is set; otherwise the reserved values are left unfilled.
  if (newBits & kIntList) {
    const int32_t n = layout.intList;
    intListCount = 0;
    if (n >= 1) {
      if (!intList.Reserve(n)) return 1;
      if (zero) intList.Fill(n, -1);
      intListCount = n;
    }
  }

  if ((newBits & kResonanceList) || (requested & current & kResonanceList)) {
    // Objects beyond a smaller count stay for reuse (a frame whose resonance count goes down and up
    // again allocates nothing); only the count says which slots are in use.
    int32_t n = layout.resonances;
    if (n > kResonanceSlots) n = kResonanceSlots;
    if (n < 1) n = 0;
    // The count only ever covers slots that hold an object: the evaluators read every counted slot.
    if (resonanceCount > n) resonanceCount = n;
    for (int i = 0; i < n; ++i) {
      if (!resonances[i]) {
        if (!(resonances[i] = new (std::nothrow) CResonance())) {
          if (resonanceCount > i) resonanceCount = i;
          return 1;
        }
      } else if (i >= resonanceCount) {
        // A kept object coming back into use starts as a new one would.
        CResonance& r = *resonances[i];
        r.frequency = r.amplitude = r.linearGain = r.bandwidth = 0.0;
      }
    }
    resonanceCount = n;
  }

  // A count above 0 makes only slot 0 and counts every EpR slot; a count of 0 or less leaves the
  // count at 0 with the bit still set.
  if (newBits & kEpR) {
    const int32_t n = layout.epRResonances;
    epRResonanceCount = 0;
    if (n >= 1) {
      if (!epRResonances[0] && !(epRResonances[0] = new (std::nothrow) CResonance())) return 1;
      epRResonanceCount = kEpRResonanceSlots;
    }
  }

  // A newly added bit sets up the envelope, including a kept object; one already present and
  // requested again is only reset.
  if (newBits & kEpRResidualEnvelope) {
    if (!epRResidualEnvelope && !(epRResidualEnvelope = FrameEnvelopes::New(-1))) return 1;
    FrameEnvelopes::SetupEpRResidual(epRResidualEnvelope);
  } else if ((requested & kEpRResidualEnvelope) && epRResidualEnvelope) {
    FrameEnvelopes::Reset(epRResidualEnvelope);
  }

  // Bits are recorded only here, once every step has succeeded.
  mask |= newBits;
  return result;
}

// Each wrapper narrows the mask to its own components, so other bits in m are ignored.
int CSMSFrame::AllocatePeaks(int32_t n, uint64_t m, int zero) {
  FrameLayout layout;
  layout.mask = m & kPeaks;
  layout.peaks = n;
  return Allocate(layout, zero);
}

int CSMSFrame::AllocateEnvelope(int32_t n, uint64_t m, int zero) {
  FrameLayout layout;
  layout.mask = m & kEnvelopeArrays;
  layout.envelopePoints = n;
  return Allocate(layout, zero);
}

int CSMSFrame::AllocateIntList(int32_t n, int zero) {
  FrameLayout layout;
  layout.mask = kIntList;
  layout.intList = n;
  return Allocate(layout, zero);
}

int CSMSFrame::AllocateEpR(uint64_t m, int zero) {
  // Count-free components only; a resonance-list or EpR bit here gets no resonances.
  FrameLayout layout;
  layout.mask = m & 0x07f00680;
  return Allocate(layout, zero);
}

int CSMSFrame::AllocateMarkers(uint64_t m, int zero) {
  FrameLayout layout;
  layout.mask = m & (kMarkerByte | kMarkerInteger);
  return Allocate(layout, zero);
}

int CSMSFrame::AllocateSpecEnvelope(uint64_t m, int zero) {
  FrameLayout layout;
  layout.mask = m & (kSpectralEnvelope | kLevel11);
  return Allocate(layout, zero);
}

int CSMSFrame::AllocateLevel12(uint64_t m, int zero) {
  FrameLayout layout;
  layout.mask = m & kLevel12;
  return Allocate(layout, zero);
}

// A count of 1 or more gives EpR slot 0 and the full slot count; see Allocate.
int CSMSFrame::AllocateEpRResonances(int set, int32_t n, int zero) {
  FrameLayout layout;
  layout.mask = EpRMask(set);
  layout.epRResonances = n;
  return Allocate(layout, zero);
}

// Resizes the list even when it is present; a count of 0 or less keeps the bit with count 0.
int CSMSFrame::AllocateResonanceList(int set, int32_t n, int zero) {
  FrameLayout layout;
  layout.mask = ResonanceListMask(set);
  layout.resonances = n;
  return Allocate(layout, zero);
}

int CSMSFrame::AllocateEpREnvelope(int set, int zero) {
  FrameLayout layout;
  layout.mask = EpRResidualEnvelopeMask(set);
  return Allocate(layout, zero);
}

// ---------------------------------------------------------------------------------------------------
// Copy and free

void CSMSFrame::ReleaseUnsizedTargetArrays(CSMSFrame& target, uint64_t m) const {
  // The allocator leaves present envelope, residual and counted arrays at their size. A target holding
  // them at another count would be written past its end (or keep stale values), so those components are
  // dropped from it first and allocated afresh at this frame's counts (their storage is reused).
  if (&target == this) return;
  // Example: a target with 64 envelope points copied from a 128-point frame loses its envelope
  // bits here, storage kept, so Allocate treats them as new and refills both at 128.
  uint64_t drop = 0;
  if ((m & kEnvelopeArrays) && (target.mask & kEnvelopeArrays) && target.envelopeCount != envelopeCount) {
    drop |= target.mask & kEnvelopeArrays;
  }
  if ((m & kResidual) && (target.mask & kResidual) && target.residualCount != residualCount) drop |= kResidual;
  if ((m & kArray32) && (target.mask & kArray32) && target.array32Count != array32Count) drop |= kArray32;
  if ((m & kArrays33) && (target.mask & kArrays33) && target.arrays33Count != arrays33Count) drop |= kArrays33;
  if ((m & kArray34) && (target.mask & kArray34) && target.array34Count != array34Count) drop |= kArray34;
  if ((m & kIntList) && (target.mask & kIntList) && target.intListCount != intListCount) drop |= kIntList;
  // A present peak array sized for fewer peaks than its frame's count (kept from another shape).
  const FrameArray<float>* peakArrays[3] = {&target.peakMagnitudes, &target.peakFrequencies, &target.peakPhases};
  const uint64_t peakBits[3] = {kPeakMagnitudes, kPeakFrequencies, kPeakPhases};
  for (int i = 0; i < 3; ++i) {
    if ((target.mask & peakBits[i]) && peakArrays[i]->capacity() < target.peakCount) drop |= peakBits[i];
  }
  // Dropped with storage kept, so Allocate refills them in place where that storage is large
  // enough.
  if (drop) target.Free(drop, 1, 0);
}

// Moves values only: storage must already be sized by Allocate. Records and curves are skipped
// when either side lacks one. Resonances go by value through Set into the target's own objects, up
// to this frame's count.
void CSMSFrame::CopyValues(CSMSFrame& target, uint64_t m) const {
  if ((m & kPeaks) && peakCount > 0) {
    if (m & kPeakFrequencies) target.peakFrequencies.CopyFrom(peakFrequencies, peakCount);
    if (m & kPeakMagnitudes) target.peakMagnitudes.CopyFrom(peakMagnitudes, peakCount);
    if (m & kPeakPhases) target.peakPhases.CopyFrom(peakPhases, peakCount);
  }
  if ((m & kEnvelopeArrays) && envelopeCount > 0) {
    if (m & kEnvelopeMagnitudes) target.envelopeMagnitudes.CopyFrom(envelopeMagnitudes, envelopeCount);
    if (m & kEnvelopePhases) target.envelopePhases.CopyFrom(envelopePhases, envelopeCount);
  }
  if ((m & kResidual) && residualCount > 0 && residual) target.residual.CopyFrom(residual, residualCount);
  if (m & kPitch) target.pitch = pitch;
  if (m & kValue20) target.value20 = value20;
  if (m & kLevel10) target.level10 = level10;
  if (m & kLevel11) target.level11 = level11;
  if (m & kLevel12) target.level12 = level12;
  if ((m & kFeatureBlock) && featureBlock && target.featureBlock) *target.featureBlock = *featureBlock;
  if ((m & kBlock35) && block35 && target.block35) *target.block35 = *block35;
  if ((m & kFourthEnvelope) && fourthEnvelope && target.fourthEnvelope) {
    FrameEnvelopes::CopyInto(*fourthEnvelope, *target.fourthEnvelope);
  }
  if ((m & kBlocks27) && block27a && target.block27a) {
    *target.block27a = *block27a;
    *target.block27b = *block27b;
    *target.block27c = *block27c;
  }
  if ((m & kFeatureClass) && featureClass && target.featureClass) *target.featureClass = *featureClass;
  if (m & kArray32) target.array32.CopyFrom(array32, array32Count);
  if (m & kArray34) target.array34.CopyFrom(array34, array34Count);
  if (m & kArrays33) {
    target.arrays33First.CopyFrom(arrays33First, arrays33Count);
    target.arrays33Second.CopyFrom(arrays33Second, arrays33Count);
    if (arrays33Record && target.arrays33Record) *target.arrays33Record = *arrays33Record;
    target.arrays33Value1 = arrays33Value1;
    target.arrays33Value2 = arrays33Value2;
  }
  if (m & kIntList) target.intList.CopyFrom(intList, intListCount);
  if ((m & kWarpMarkers) && warpMarkers && target.warpMarkers) {
    FrameEnvelopes::CopyInto(*warpMarkers, *target.warpMarkers);
  }
  if (m & kMarkerByte) target.markerByte = markerByte;
  if (m & kMarkerInteger) target.markerInteger = markerInteger;
  if (m & kResonanceList) {
    // Only target slots holding objects receive values; the target's count was already set by
    // Allocate.
    for (int i = 0; i < resonanceCount && i < kResonanceSlots; ++i) {
      if (target.resonances[i] && resonances[i]) {
        target.resonances[i]->Set(resonances[i]->frequency, resonances[i]->amplitude, resonances[i]->bandwidth);
      }
    }
  }
  if (m & kEpR) {
    target.epRGain = epRGain;
    target.epRSlopeDepth = epRSlopeDepth;
    target.epRSlope = epRSlope;
    for (int i = 0; i < epRResonanceCount && i < kEpRResonanceSlots; ++i) {
      if (target.epRResonances[i] && epRResonances[i]) {
        target.epRResonances[i]->Set(epRResonances[i]->frequency, epRResonances[i]->amplitude,
                                     epRResonances[i]->bandwidth);
      }
    }
  }
}

namespace {

// Gives a target this frame's counts for the bits in m.
FrameLayout LayoutOf(const CSMSFrame& frame, uint64_t m) {
  FrameLayout layout;
  layout.mask = m;
  layout.peaks = frame.peakCount;
  layout.envelopePoints = frame.envelopeCount;
  layout.residualSamples = frame.residualCount;
  layout.intList = frame.intListCount;
  layout.array32 = frame.array32Count;
  layout.arrays33 = frame.arrays33Count;
  layout.array34 = frame.array34Count;
  layout.resonances = frame.resonanceCount;
  layout.epRResonances = frame.epRResonanceCount;
  return layout;
}

}  // namespace

// Copies the components named by copyMask that this frame has. Any nonzero code from the target's
// zeroed allocation, including 2 to 4, ends the copy before values move. Auxiliary data is copied
// whenever this frame has it, whatever the mask.
int CSMSFrame::CopyTo(CSMSFrame& target, uint64_t copyMask, int copyTime) const {
  const uint64_t m = copyMask & mask;
  ReleaseUnsizedTargetArrays(target, m);
  const int allocated = target.Allocate(LayoutOf(*this, m), 1);
  if (allocated != 0) return allocated;

  if (auxiliary && &target != this) {
    if (!target.auxiliary.Reserve(auxiliaryCount)) return 1;
    target.auxiliary.CopyFrom(auxiliary, auxiliaryCount);
    target.auxiliaryCount = auxiliaryCount;
  }
  if ((m & kPeaks) && peakCount > 0) {
    // These flag bits travel only with their components and replace the target's.
    target.mask = (target.mask & ~kCompactPeaks) | (mask & kCompactPeaks);
  }
  if (m & (kEnvelopeMagnitudes | kEnvelopePhases | kLevel11)) {
    target.mask = (target.mask & ~kEnvelopeFlag28) | (mask & kEnvelopeFlag28);
  }
  if (m & kEnvelopeArrays) target.mask = (target.mask & ~kCompactEnvelope) | (mask & kCompactEnvelope);
  if ((m & kSineEnvelope) && sineEnvelope && target.sineEnvelope) {
    FrameEnvelopes::CopyInto(*sineEnvelope, *target.sineEnvelope);
  }
  if ((m & kSpectralEnvelope) && spectralEnvelope && target.spectralEnvelope) {
    FrameEnvelopes::CopyInto(*spectralEnvelope, *target.spectralEnvelope);
  }
  if (m & kPitch) target.mask = (target.mask & ~kPitchInCents) | (mask & kPitchInCents);
  CopyValues(target, m);
  // A bit with no envelope behind it is cleared in the target.
  if (m & kEpRResidualEnvelope) {
    if (epRResidualEnvelope) {
      if (target.epRResidualEnvelope) FrameEnvelopes::CopyInto(*epRResidualEnvelope, *target.epRResidualEnvelope);
    } else {
      target.mask &= ~kEpRResidualEnvelope;
    }
  }
  if (copyTime) target.time = time;
  return 0;
}

// Like CopyTo, but a null target gives 5, and only allocation failure (1) stops the copy. Sine and
// spectral envelopes are cloned in place of the target's. kEnvelopeFlag28 is only ever set, other
// flags are not copied, and neither time nor auxiliary data moves.
int CSMSFrame::CopyComponentsTo(CSMSFrame* target, uint64_t copyMask) const {
  if (target == nullptr) return 5;
  const uint64_t m = copyMask & mask;
  ReleaseUnsizedTargetArrays(*target, m);
  // Copying into storage that could not be made would write through missing arrays.
  if (target->Allocate(LayoutOf(*this, m), 0) == 1) return 1;
  if ((m & kEnvelopeArrays) && envelopeCount > 0 && (mask & kEnvelopeFlag28)) target->mask |= kEnvelopeFlag28;
  for (auto [bit, source, member] : {std::tuple{kSineEnvelope, sineEnvelope, &target->sineEnvelope},
                                     std::tuple{kSpectralEnvelope, spectralEnvelope, &target->spectralEnvelope}}) {
    if (!(m & bit) || source == nullptr) continue;
    CEnvelope* fresh = FrameEnvelopes::Clone(*source);
    // The clone is made before the old envelope is deleted, so a failure leaves the target's
    // envelope in place.
    if (fresh == nullptr) return 1;
    FrameEnvelopes::Delete(*member);
    *member = fresh;
  }
  CopyValues(*target, m);
  if ((m & kEpRResidualEnvelope) && epRResidualEnvelope && target->epRResidualEnvelope) {
    FrameEnvelopes::CopyInto(*epRResidualEnvelope, *target->epRResidualEnvelope);
  }
  return 0;
}

// With keepStorage, arrays and records stay allocated and curves are only reset, ready for reuse.
// deleteResonances chooses between deleting the resonance objects and EpR residual envelope and
// keeping them, with the envelope reset; their counts drop to 0 either way. Freed levels read 0,
// not the unset value InitFields gives.
int CSMSFrame::Free(uint64_t freeMask, int keepStorage, int deleteResonances) {
  // Value 20 is not a releasable component: its bit and value stay.
  const uint64_t m = freeMask & mask & ~kValue20;
  if (m == 0) return 0;
  mask &= ~m;
  const bool keep = keepStorage != 0;

  if (!keep) {
    if (m & kPeakMagnitudes) peakMagnitudes.Release();
    if (m & kPeakFrequencies) peakFrequencies.Release();
    if (m & kPeakPhases) peakPhases.Release();
    // peakCount drops to 0 only when no peak array remains: freeing phases alone keeps the count
    // for magnitudes and frequencies.
    if ((m & kPeaks) && !(mask & kPeaks)) peakCount = 0;
    if (m & kEnvelopeMagnitudes) envelopeMagnitudes.Release();
    if (m & kEnvelopePhases) envelopePhases.Release();
    if ((m & kEnvelopeArrays) && !(mask & kEnvelopeArrays)) envelopeCount = 0;
    if (m & kResidual) {
      residual.Release();
      residualCount = 0;
    }
    if (m & kArray32) {
      array32.Release();
      array32Count = 0;
    }
    if (m & kArrays33) {
      arrays33First.Release();
      arrays33Second.Release();
      arrays33Record.reset();
      arrays33Count = 0;
    }
    if (m & kArray34) {
      array34.Release();
      array34Count = 0;
    }
    if (m & kIntList) intList.Release();
    if (m & kFeatureBlock) featureBlock.reset();
    if (m & kBlock35) block35.reset();
    if (m & kBlocks27) {
      block27a.reset();
      block27b.reset();
      block27c.reset();
    }
    if (m & kFeatureClass) featureClass.reset();
  }
  // The int list count is zeroed even when its storage is kept.
  if (m & kIntList) intListCount = 0;

  const std::tuple<uint64_t, CEnvelope**> members[] = {{kSineEnvelope, &sineEnvelope},
                                                       {kSpectralEnvelope, &spectralEnvelope},
                                                       {kWarpMarkers, &warpMarkers},
                                                       {kFourthEnvelope, &fourthEnvelope}};
  // With kept storage a curve is reset; otherwise it is deleted and, for the fourth envelope, its
  // open state cleared.
  for (auto [bit, member] : members) {
    if (!(m & bit) || *member == nullptr) continue;
    if (keep) {
      FrameEnvelopes::Reset(*member);
    } else {
      FrameEnvelopes::Delete(*member);
      *member = nullptr;
      if (member == &fourthEnvelope) fourthEnvelopeOpen_ = 0;
    }
  }

  if (m & kPitch) pitch = 0.0f;
  if (m & kLevel10) level10 = 0.0f;
  if (m & kLevel11) level11 = 0.0f;
  if (m & kLevel12) level12 = 0.0f;
  if (m & kMarkerByte) markerByte = kUnsetMarkerByte;
  if (m & kMarkerInteger) markerInteger = 0;

  if (m & kResonanceList) {
    if (deleteResonances) {
      for (int i = 0; i < kResonanceSlots; ++i) {
        delete resonances[i];
        resonances[i] = nullptr;
      }
    }
    resonanceCount = 0;
  }
  if (m & kEpR) {
    if (deleteResonances) {
      for (int i = 0; i < kEpRResonanceSlots; ++i) {
        delete epRResonances[i];
        epRResonances[i] = nullptr;
      }
    }
    epRResonanceCount = 0;
  }
  if ((m & kEpRResidualEnvelope) && epRResidualEnvelope) {
    if (deleteResonances) {
      FrameEnvelopes::Delete(epRResidualEnvelope);
      epRResidualEnvelope = nullptr;
    } else {
      FrameEnvelopes::Reset(epRResidualEnvelope);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Resonance list and features

int RemoveResonanceAt(int index, CResonance** table, int32_t* count) {
  if (index < 0 || index >= *count) return 8;
  for (int i = index; i + 1 < *count; ++i) {
    const CResonance& next = *table[i + 1];
    table[i]->Set(next.frequency, next.amplitude, next.bandwidth);
  }
  --*count;
  return 0;
}

int CSMSFrame::RemoveResonance(int set, int index) {
  if (set != 0) return 8;
  const int result = RemoveResonanceAt(index, resonances, &resonanceCount);
  // An emptied list loses its bit; the EpR model keeps its bit at count 0.
  if (result == 0 && resonanceCount == 0) mask &= ~ResonanceListMask(set);
  return result;
}

int CSMSFrame::RemoveEpRResonance(int set, int index) {
  if (set != 0) return 8;
  return RemoveResonanceAt(index, epRResonances, &epRResonanceCount);
}

// Values move, objects stay: the chosen values gather in a local array and are written back into
// slots 0..placed-1, and *count becomes the number placed, dropping empty slots too. Example: 800,
// 300, NaN, 300 becomes 300 (from slot 1), 300 (from slot 3), 800, with count 3.
int SortResonancesByFrequency(CResonance** table, int32_t* count) {
  const int n = *count < CSMSFrame::kResonanceSlots ? *count : CSMSFrame::kResonanceSlots;
  CResonance sorted[CSMSFrame::kResonanceSlots];
  bool taken[CSMSFrame::kResonanceSlots] = {};
  int placed = 0;
  // Repeated selection of the lowest remaining frequency; equal frequencies keep their order, and
  // entries at or above the ceiling (or NaN) are never selected, so they drop out of the list.
  for (;;) {
    int best = -1;
    double lowest = kSortFrequencyCeiling;
    for (int j = 0; j < n; ++j) {
      if (!taken[j] && table[j] && table[j]->frequency < lowest) {
        lowest = table[j]->frequency;
        best = j;
      }
    }
    if (best < 0) break;
    taken[best] = true;
    sorted[placed++].CopyValuesFrom(*table[best]);
  }
  for (int i = 0; i < placed; ++i) table[i]->CopyValuesFrom(sorted[i]);
  *count = placed;
  return 0;
}

int CSMSFrame::SortResonances() {
  if (!(mask & kResonanceList) || resonanceCount <= 0) return 0;
  return SortResonancesByFrequency(resonances, &resonanceCount);
}

// For each of the model's five tables, finds the class whose vector is nearest the feature block's
// label words, by squared differences each divided by that element's divisor. Its index, or -1 for
// an empty table, goes into a five-entry int list, replaced first (1 on failure). freeMask is
// freed afterwards. Example: divisors 1 and 4, classes (0, 0) and (1, 3), features (1, 1) give
// distances 1.25 and 1, so class 1.
int CSMSFrame::ClassifyFeatures(const CCodebook* model, uint64_t freeMask) {
  // A null model leaves the frame untouched.
  if (model == nullptr) return 0;
  Free(kIntList, 0, 0);
  mask |= kIntList;
  if (!intList.Replace(5)) {
    mask &= ~kIntList;
    return 1;
  }
  intListCount = 5;
  // A word outside the block (a codebook of more dimensions than the block has words) reads as 0.
  auto word = [this](int w) -> double {
    if (!featureBlock || w < 1 || w >= FrameFeatureBlock::kWords) return 0.0;
    return featureBlock->Word(w);
  };
  for (int classifier = 0; classifier < 5; ++classifier) {
    const CCodebook::Table& table = model->tables[classifier];
    int32_t best = -1;
    if (table.dimension > 0 && table.classCount > 0) {
      // Strict comparison: the first of equal distances wins, and a distance at or above 3e38, or
      // NaN, is never chosen.
      double bestDistance = 3e38;
      for (int32_t j = 0; j < table.classCount; ++j) {
        const double* classValues = table.Class(j);
        double distance = 0.0;
        for (int32_t k = 0; k < table.dimension; ++k) {
          const int w = tkz::sms::LabelFeatureWord(classifier, k);
          const double d = word(w) - classValues[k];
          // A zero divisor makes the distance infinite, or NaN when the difference is also 0, so
          // that class is never chosen.
          distance += d * d / table.divisors[k];
        }
        if (distance < bestDistance) {
          bestDistance = distance;
          best = j;
        }
      }
    }
    intList[classifier] = best;
  }
  Free(freeMask, 0, 0);
  return 0;
}

}  // namespace TKZ5

namespace {
// "FRM " chunks become current frames: the header read afterwards sets the old tag for the body reader.
TKZ5_REGISTER_CHUNK("FRM2", &TKZ5::CSMSFrame::CreateFRM2);
TKZ5_REGISTER_CHUNK("FRM ", &TKZ5::CSMSFrame::CreateFRM);
}  // namespace
