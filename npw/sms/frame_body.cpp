// The "FRM2" chunk body of an analysis frame (and the older "FRM " body with a 32-bit mask, read only).

#include <cfloat>
#include <cmath>
#include <new>
#include <type_traits>
#include <vector>

#include "npw/base/envelope.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"
#include "sms/frame_codec.h"

namespace NPW {

using namespace FrameBits;

namespace {

namespace codec = tkz::frame_codec;

// The analysis side takes the peak offset in single precision and truncates codes through 64 bits.
constexpr codec::CodecRules kCodecRules{true, true};
// Tag of the older body, whose component mask is 32 bits wide; ReadBodyItems checks the frame's
// tag against it to choose the mask width.
constexpr uint32_t kTagFRM = MakeTag("FRM ");
constexpr uint32_t kTagFRM2 = MakeTag("FRM2");
// Format id of a stream whose EpR sets store a slope depth; other formats omit that float on read.
constexpr uint32_t kFormatSMS2 = MakeTag("SMS2");
// One stored resonance is three doubles (centre, amplitude, bandwidth): 3 × 8 = 24 bytes.
constexpr uint64_t kResonanceRecordBytes = 3 * 8;

// The components that can be written only with their storage present.
uint64_t StorableMask(const CSMSFrame& f, uint64_t w) {
  // Clears a component bit when its storage is missing, so WriteBody never reads past an array's
  // capacity or through a null curve.
  auto keep = [&w](uint64_t bit, bool present) {
    if (!present) w &= ~bit;
  };
  // A count of zero or less needs no storage; with peakCount 10 and a frequency capacity of 8,
  // PeakFrequencies is dropped from the written mask.
  keep(PeakFrequencies, f.peakCount <= 0 || f.peakFrequencies.capacity() >= f.peakCount);
  keep(PeakMagnitudes, f.peakCount <= 0 || f.peakMagnitudes.capacity() >= f.peakCount);
  keep(PeakPhases, f.peakCount <= 0 || f.peakPhases.capacity() >= f.peakCount);
  keep(EnvelopeMagnitudes, f.envelopeCount <= 0 || f.envelopeMagnitudes.capacity() >= f.envelopeCount);
  keep(EnvelopePhases, f.envelopeCount <= 0 || f.envelopePhases.capacity() >= f.envelopeCount);
  keep(Residual, f.residualCount <= 0 || f.residual.capacity() >= f.residualCount);
  // Curves and residual envelopes have no count: only the object itself must exist.
  keep(PeakEnvelopeCurve, f.peakEnvelopeCurve != nullptr);
  keep(EnvelopeCurve, f.envelopeCurve != nullptr);
  keep(RangeCurve, f.rangeCurve != nullptr);
  keep(LandmarkCurve, f.landmarkCurve != nullptr);
  keep(EpRResidualEnvelope0, f.sets[0].residualEnvelope != nullptr);
  keep(EpRResidualEnvelope1, f.sets[1].residualEnvelope != nullptr);
  keep(VQLabels, f.vqLabelCount <= 0 || f.vqLabels.capacity() >= f.vqLabelCount);
  keep(ValueListA, f.valueListACount <= 0 || f.valueListA.capacity() >= f.valueListACount);
  keep(ValueListB, f.valueListBCount <= 0 || f.valueListB.capacity() >= f.valueListBCount);
  // Both halves of the pair list must hold the count, or neither is written.
  keep(ValuePairList, f.valuePairCount <= 0 || (f.valuePairFirst.capacity() >= f.valuePairCount &&
                                                f.valuePairSecond.capacity() >= f.valuePairCount));
  return w;
}

// Writes nothing for n ≤ 0; the caller writes the count itself, so the reader still finds it.
void WriteFloats(ChunkStream& stream, const FrameArray<float>& values, int32_t n) {
  if (n > 0) stream.WriteFloats(values.data(), static_cast<size_t>(n));
}

template <class Encode>
void WriteCodes(ChunkStream& stream, const FrameArray<float>& values, int32_t n, Encode encode) {
  // One byte per value; the encoder also gets the index, which the peak frequency code needs for
  // its harmonic offset.
  if (n <= 0) return;
  std::vector<uint8_t> codes(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) codes[static_cast<size_t>(i)] = encode(values[i], i);
  stream.WriteBytes(codes.data(), codes.size());
}

// Each entry takes 24 bytes, whether or not its slot holds a resonance.
void WriteResonances(ChunkStream& stream, CResonance* const* table, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const CResonance* r = table[i];
    // An empty slot is written with fixed default values, so the number of records always matches
    // the count written before them.
    stream.WriteDouble(r != nullptr ? r->centre : 1000.0);
    stream.WriteDouble(r != nullptr ? r->amplitude : -20.0);
    stream.WriteDouble(r != nullptr ? r->bandwidth : 200.0);
  }
}

template <class Record>
void WriteRecord(ChunkStream& stream, const std::unique_ptr<Record>& record) {
  // Shared zero-initialised record, written in place of a missing one so the reader still finds
  // sizeof(Record) bytes.
  static const Record zeros{};
  stream.WriteBytes(record ? record->data() : zeros.data(), sizeof(Record));
}

// Reads n values (floats, or 8-bit codes decoded by `decode`) into a fresh array; false when short.
template <class Decode>
bool ReadValues(ChunkStream& stream, FrameArray<float>& values, int32_t n, bool compact, Decode decode) {
  if (!values.Reserve(n)) return false;
  // Float path: true only when exactly n × 4 bytes arrived.
  if (!compact) return stream.ReadFloats(values.data(), static_cast<size_t>(n)) == static_cast<size_t>(n) * 4;
  // Codes are read in blocks through a fixed buffer: a frame read allocates nothing for them.
  uint8_t codes[256];
  for (int32_t first = 0; first < n; first += static_cast<int32_t>(sizeof codes)) {
    // For n = 600 the blocks hold 256, 256 and 88 codes.
    const int32_t count = n - first < static_cast<int32_t>(sizeof codes) ? n - first : static_cast<int32_t>(sizeof codes);
    if (stream.ReadBytes(codes, static_cast<size_t>(count)) != static_cast<size_t>(count)) return false;
    for (int32_t i = 0; i < count; ++i) values[first + i] = decode(codes[i], first + i);
  }
  return true;
}

// Reads count records (count at most a list's 25 slots) in one transfer, then sets the resonances.
bool ReadResonances(ChunkStream& stream, CResonance** table, int32_t count) {
  double values[EpRSet::kListSlots][3];
  // Checked before any read, since the stack buffer holds only kListSlots records.
  if (count > EpRSet::kListSlots) return false;
  const size_t bytes = static_cast<size_t>(count) * kResonanceRecordBytes;
  // The total is asked of the stream before reading; a count of 0 reads nothing and still
  // succeeds.
  if (!stream.Require(bytes) || (bytes > 0 && stream.ReadBytes(values, bytes) != bytes)) return false;
  for (int32_t i = 0; i < count; ++i) {
    // Slots kept from an earlier read are reused; only empty ones get a new resonance. A failure
    // part way leaves the earlier entries already set.
    if (table[i] == nullptr) table[i] = new (std::nothrow) CResonance();
    if (table[i] == nullptr) return false;
    table[i]->Set(values[i][0], values[i][1], values[i][2]);
  }
  return true;
}

// A curve stored as a whole "ENV " chunk, read into the curve (made by `make` when missing).
template <class Make>
bool ReadCurve(ChunkStream& stream, CEnvelope*& curve, Make make) {
  if (curve == nullptr) curve = make();
  if (curve == nullptr) return false;
  // A curve kept from an earlier read starts as a new one would: stored at full precision.
  curve->SetQuantisation(0);
  return curve->Read(stream) == 0 && !stream.HasFailed();
}

// True only when all four bytes of the count arrived; the value itself is checked by each caller.
bool ReadCount(ChunkStream& stream, int32_t& count) { return stream.Read32(count) == 4; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Feature records

int CSMSFrame::WriteFeatureBlock(ChunkStream& stream, const FeatureBlockRecord& block) {
  if (!stream.IsOpen()) return 0;
  // The sub-mask comes first, because it decides which items follow it.
  int moved = static_cast<int>(stream.Write32(block.subMask));
  tkz::sms::ForEachFeatureItem(block.subMask, [&](int firstWord, int words) {
    // ForEachFeatureItem counts words from 1, hence the index firstWord − 1 into values.
    moved |= static_cast<int>(stream.WriteFloats(&block.values[firstWord - 1], static_cast<size_t>(words)));
  });
  return moved;
}

int CSMSFrame::ReadFeatureBlock(ChunkStream& stream, FeatureBlockRecord& block) {
  if (!stream.IsOpen()) return 0;
  int moved = static_cast<int>(stream.Read32(block.subMask));
  tkz::sms::ForEachFeatureItem(block.subMask, [&](int firstWord, int words) {
    moved |= static_cast<int>(stream.ReadFloats(&block.values[firstWord - 1], static_cast<size_t>(words)));
  });
  return moved;
}

int CSMSFrame::WriteFeatureClasses(ChunkStream& stream, const FeatureClassRecord& record) {
  if (!stream.IsOpen()) return 0;
  // Seven floats, then seven class bytes; ReadBodyItems asks for FeatureClassRecord::kStoredBytes
  // before reading this layout.
  return static_cast<int>(stream.WriteFloats(record.values, 7) | stream.WriteBytes(record.classes, 7));
}

int CSMSFrame::ReadFeatureClasses(ChunkStream& stream, FeatureClassRecord& record) {
  if (!stream.IsOpen()) return 0;
  return static_cast<int>(stream.ReadFloats(record.values, 7) | stream.ReadBytes(record.classes, 7));
}

// ---------------------------------------------------------------------------------------------------
// Writing

int CSMSFrame::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return kNoFile;
  // Components are limited to what the stream asks for, while flag bits always travel with the
  // frame.
  uint64_t w = (mask & stream.componentMask) | (mask & Flags);
  // 8-bit peak frequencies are offsets from harmonic numbers: without a pitch they are stored whole.
  if ((w & CompactPeaks) && !(w & Pitch)) w &= ~CompactPeaks;
  // Applied after the compact-peaks check, and only bits whose storage exists survive into the
  // written mask.
  w = StorableMask(*this, w);

  // Header order is index, time, 64-bit mask; ReadBodyItems reads the same order, taking a 32-bit
  // mask only for an "FRM " tag.
  stream.Write32(index);
  stream.WriteDouble(time);
  stream.Write64(w);

  if (w & Peaks) {
    const int32_t n = peakCount;
    // One count is shared by all three peak arrays.
    stream.Write32(n);
    if (w & CompactPeaks) {
      // The peak magnitude offset bit chooses the wide magnitude code; the reader decodes with the
      // same bit.
      const bool wide = (w & PeakMagnitudeOffset) != 0;
      if (w & PeakFrequencies) {
        WriteCodes(stream, peakFrequencies, n,
                   [](float v, int32_t i) { return codec::EncodePeakFrequency(v, i, kCodecRules); });
      }
      if (w & PeakMagnitudes) {
        WriteCodes(stream, peakMagnitudes, n,
                   [wide](float v, int32_t) { return codec::EncodeMagnitude(v, wide, kCodecRules); });
      }
      if (w & PeakPhases) {
        WriteCodes(stream, peakPhases, n, [](float v, int32_t) { return codec::EncodePhase(v, kCodecRules); });
      }
    } else {
      if (w & PeakFrequencies) WriteFloats(stream, peakFrequencies, n);
      if (w & PeakMagnitudes) WriteFloats(stream, peakMagnitudes, n);
      if (w & PeakPhases) WriteFloats(stream, peakPhases, n);
    }
  }
  if (w & EnvelopeArrays) {
    const int32_t m = envelopeCount;
    stream.Write32(m);
    // Without phases, the envelope magnitudes are always floats, whatever the compact bit says.
    if (w & EnvelopePhases) {
      // Envelope values are compact only together with their phases.
      const bool compact = (w & CompactEnvelope) != 0;
      const bool wide = (w & EnvelopeMagnitudeOffset) != 0;
      if (w & EnvelopeMagnitudes) {
        if (compact) {
          WriteCodes(stream, envelopeMagnitudes, m,
                     [wide](float v, int32_t) { return codec::EncodeMagnitude(v, wide, kCodecRules); });
        } else {
          WriteFloats(stream, envelopeMagnitudes, m);
        }
      }
      if (compact) {
        WriteCodes(stream, envelopePhases, m, [](float v, int32_t) { return codec::EncodePhase(v, kCodecRules); });
      } else {
        WriteFloats(stream, envelopePhases, m);
      }
    } else {
      WriteFloats(stream, envelopeMagnitudes, m);
    }
  }
  if (w & Residual) {
    stream.Write32(residualCount);
    // Residual samples go as 16-bit values, 2 bytes each, which the reader's size check assumes.
    if (residualCount > 0) stream.Write16Array(residual.data(), static_cast<size_t>(residualCount));
  }
  if (w & Pitch) stream.WriteFloat(pitch);
  if (w & ExtraValue) stream.WriteFloat(extraValue);
  if (w & PeakMagnitudeOffset) stream.WriteFloat(peakMagnitudeOffset);
  if (w & EnvelopeMagnitudeOffset) stream.WriteFloat(envelopeMagnitudeOffset);
  if (w & ResidualScale) stream.WriteFloat(residualScale);
  if (w & FeatureBlock) {
    // A missing feature block is written as a zero record with an empty sub-mask.
    static const FeatureBlockRecord empty{};
    WriteFeatureBlock(stream, featureBlock ? *featureBlock : empty);
    // Closing byte after the block; the reader reads it and ignores its value.
    stream.Write8(uint8_t{0});
  }
  // Fixed-size records are raw bytes, zero-filled when absent.
  if (w & Block52) WriteRecord(stream, block52);
  // StorableMask has already removed this bit if the curve is null.
  if (w & RangeCurve) rangeCurve->Write(stream);
  if (w & ModelBlocks) {
    WriteRecord(stream, modelBlockA);
    WriteRecord(stream, modelBlockB);
    WriteRecord(stream, modelBlockC);
  }
  if (w & FeatureClasses) {
    static const FeatureClassRecord empty{};
    WriteFeatureClasses(stream, featureClasses ? *featureClasses : empty);
  }
  if (w & ValueListA) {
    stream.Write32(valueListACount);
    WriteFloats(stream, valueListA, valueListACount);
  }
  if (w & ValuePairList) {
    stream.Write32(valuePairCount);
    WriteFloats(stream, valuePairFirst, valuePairCount);
    WriteFloats(stream, valuePairSecond, valuePairCount);
    WriteRecord(stream, valuePairBlock);
    stream.Write32(valuePairValue1);
    stream.Write32(valuePairValue2);
  }
  if (w & ValueListB) {
    stream.Write32(valueListBCount);
    WriteFloats(stream, valueListB, valueListBCount);
  }
  if (w & VQLabels) {
    stream.Write32(vqLabelCount);
    if (vqLabelCount > 0) stream.Write32Array(vqLabels.data(), static_cast<size_t>(vqLabelCount));
  }
  if (w & WindowType) stream.Write8(windowType);
  if (w & WindowLength) stream.Write32(windowLength);
  for (int s = 0; s < kEpRSets; ++s) {
    const EpRSet& set = sets[s];
    if (w & kResonanceListBits[s]) {
      // A list longer than its table is cut to the slot count (30 entries become 25), so the
      // reader's bound check accepts what is written.
      const int32_t c = set.listCount < EpRSet::kListSlots ? set.listCount : EpRSet::kListSlots;
      stream.Write32(c);
      WriteResonances(stream, set.list, c);
    }
    if (w & kEpRBits[s]) {
      stream.WriteFloat(set.gain);
      // Slope depth is always written; a reader takes it only when the stream format is SMS2.
      stream.WriteFloat(set.slopeDepth);
      stream.WriteFloat(set.slope);
      const int32_t e = set.epRCount < EpRSet::kEpRSlots ? set.epRCount : EpRSet::kEpRSlots;
      stream.Write32(e);
      WriteResonances(stream, set.epR, e);
    }
  }
  if (w & PeakEnvelopeCurve) {
    // The quantisation set here stays on the curve after writing; ReadCurve sets it back to 0
    // before a read.
    if (w & CompactPeaks) peakEnvelopeCurve->SetQuantisation(1);
    peakEnvelopeCurve->Write(stream);
  }
  if (w & EnvelopeCurve) {
    if (w & CompactEnvelope) envelopeCurve->SetQuantisation(1);
    envelopeCurve->Write(stream);
  }
  if (w & LandmarkCurve) landmarkCurve->Write(stream);
  // Residual envelopes come last, set 0 before set 1, the order the reader's final loop follows.
  if (w & EpRResidualEnvelope0) sets[0].residualEnvelope->Write(stream);
  if (w & EpRResidualEnvelope1) sets[1].residualEnvelope->Write(stream);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Reading

int CSMSFrame::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return kNoFile;
  // Every component goes; storage stays for the values about to be read, so a work frame read again
  // and again allocates nothing. No count outlives its component.
  Free(FullComponentMask, 1);
  // Counts are zeroed so a component missing from this body is left with no length.
  peakCount = envelopeCount = residualCount = vqLabelCount = 0;
  valueListACount = valuePairCount = valueListBCount = 0;
  const int result = ReadBodyItems(stream);
  // The tag chose the mask width during the read; afterwards the frame counts as an "FRM2" body
  // whatever it came from.
  tag = kTagFRM2;
  if (result != 0) {
    // What a refused body left half read is dropped, so no count outlives its storage.
    Free(FullComponentMask, 0);
    // The stream is marked failed too, so a caller reading several frames stops at the first
    // refused body.
    stream.MarkFailed();
  }
  return result;
}

int CSMSFrame::ReadBodyItems(ChunkStream& stream) {
  constexpr int fail = kNoFile;
  if (stream.Read32(index) != 4 || stream.ReadDouble(time) != 8) return fail;
  uint64_t w = 0;
  // An older body's 32-bit mask is widened with zero high bits.
  if (tag == kTagFRM) {
    uint32_t narrow = 0;
    if (stream.Read32(narrow) != 4) return fail;
    w = narrow;
  } else if (stream.Read64(w) != 8) {
    return fail;
  }
  // Components whose storage is not read yet are marked as they arrive; the flags are the mask's own.
  mask = w & Flags;

  if (w & Peaks) {
    int32_t n = 0;
    if (!ReadCount(stream, n)) return fail;
    if (n < 1) {
      // Peaks with no entries are treated as absent, so none of their arrays are read.
      w &= ~Peaks;
    } else {
      const bool compact = (w & CompactPeaks) != 0;
      const uint64_t arrays = static_cast<uint64_t>((w & PeakFrequencies) != 0) +
                              ((w & PeakMagnitudes) != 0) + ((w & PeakPhases) != 0);
      // The total size is asked for before any array is reserved, so a damaged count is refused
      // before allocating. With n = 1000 and three arrays this is 3000 bytes compact or 12000 as
      // floats.
      if (!stream.Require(arrays * static_cast<uint64_t>(n) * (compact ? 1 : 4))) return fail;
      const bool wide = (w & PeakMagnitudeOffset) != 0;
      // The count is set before the arrays are read; if one fails, ReadBody frees the frame so the
      // count does not stay.
      peakCount = n;
      if ((w & PeakFrequencies) &&
          !ReadValues(stream, peakFrequencies, n, compact, codec::DecodePeakFrequency)) {
        return fail;
      }
      if ((w & PeakMagnitudes) &&
          !ReadValues(stream, peakMagnitudes, n, compact,
                      [wide](uint8_t b, int32_t) { return codec::DecodeMagnitude(b, wide); })) {
        return fail;
      }
      if ((w & PeakPhases) &&
          !ReadValues(stream, peakPhases, n, compact, [](uint8_t b, int32_t) { return codec::DecodePhase(b); })) {
        return fail;
      }
      // Peak bits join the mask only after every array has arrived.
      mask |= w & Peaks;
    }
  }
  if (w & EnvelopeArrays) {
    int32_t m = 0;
    if (!ReadCount(stream, m)) return fail;
    // Unlike peaks, an envelope of zero points is kept; only a negative count is refused.
    if (m < 0) return fail;
    const bool withPhases = (w & EnvelopePhases) != 0;
    // Compact only together with phases, as WriteBody stores it.
    const bool compact = withPhases && (w & CompactEnvelope) != 0;
    const uint64_t arrays = static_cast<uint64_t>((w & EnvelopeMagnitudes) != 0) + withPhases;
    if (!stream.Require(arrays * static_cast<uint64_t>(m) * (compact ? 1 : 4))) return fail;
    const bool wide = (w & EnvelopeMagnitudeOffset) != 0;
    envelopeCount = m;
    if ((w & EnvelopeMagnitudes) &&
        !ReadValues(stream, envelopeMagnitudes, m, compact,
                    [wide](uint8_t b, int32_t) { return codec::DecodeMagnitude(b, wide); })) {
      return fail;
    }
    if (withPhases &&
        !ReadValues(stream, envelopePhases, m, compact, [](uint8_t b, int32_t) { return codec::DecodePhase(b); })) {
      return fail;
    }
    mask |= w & EnvelopeArrays;
  }
  if (w & Residual) {
    int32_t r = 0;
    // Two bytes per residual sample must be available before storage is reserved.
    if (!ReadCount(stream, r) || r < 0 || !stream.Require(static_cast<uint64_t>(r) * 2)) return fail;
    if (r > 0) {
      if (!residual.Reserve(r) || stream.Read16Array(residual.data(), static_cast<size_t>(r)) != static_cast<size_t>(r) * 2) {
        return fail;
      }
    }
    residualCount = r;
    // A stored residual of no samples holds nothing: the frame has no residual.
    if (r > 0) {
      mask |= Residual;
    } else {
      w &= ~Residual;
    }
  }
  if (w & Pitch) {
    if (stream.ReadFloat(pitch) != 4) return fail;
    if (!(w & PitchInCents)) {
      // An older body holds Hz: every frame read leaves with its pitch in cents.
      pitch = pitch > 0.0f ? static_cast<float>(1200.0 * std::log(static_cast<double>(pitch) / 440.0) / 0.6931471805599)
                           : -FLT_MAX;
      w |= PitchInCents;
      mask |= PitchInCents;
    }
  }
  if ((w & ExtraValue) && stream.ReadFloat(extraValue) != 4) return fail;
  if ((w & PeakMagnitudeOffset) && stream.ReadFloat(peakMagnitudeOffset) != 4) return fail;
  if ((w & EnvelopeMagnitudeOffset) && stream.ReadFloat(envelopeMagnitudeOffset) != 4) return fail;
  if ((w & ResidualScale) && stream.ReadFloat(residualScale) != 4) return fail;
  // The scalar bits are added only after every one of them has been read.
  mask |= w & (Pitch | ExtraValue | PeakMagnitudeOffset | EnvelopeMagnitudeOffset | ResidualScale);
  if (w & FeatureBlock) {
    // A kept record is zeroed first, so items not in the new sub-mask do not keep earlier values.
    if (featureBlock) {
      *featureBlock = FeatureBlockRecord{};
    } else {
      featureBlock.reset(new (std::nothrow) FeatureBlockRecord{});
    }
    if (!featureBlock) return fail;
    if (stream.Read32(featureBlock->subMask) != 4) return fail;
    bool whole = true;
    // After the first short item, later items are skipped and the failure is reported below.
    tkz::sms::ForEachFeatureItem(featureBlock->subMask, [&](int firstWord, int words) {
      if (whole) {
        whole = stream.ReadFloats(&featureBlock->values[firstWord - 1], static_cast<size_t>(words)) ==
                static_cast<size_t>(words) * 4;
      }
    });
    uint8_t closing = 0;
    if (!whole || stream.Read8(closing) != 1) return fail;
    mask |= FeatureBlock;
  }
  auto readRecord = [&stream](auto& record) {
    using Record = typename std::remove_reference_t<decltype(record)>::element_type;
    if (!record) record.reset(new (std::nothrow) Record{});
    // Creates the record when missing, then reads exactly sizeof(Record) raw bytes, the layout
    // WriteRecord writes.
    return record && stream.ReadBytes(record->data(), sizeof(Record)) == sizeof(Record);
  };
  if (w & Block52) {
    if (!readRecord(block52)) return fail;
    mask |= Block52;
  }
  if (w & RangeCurve) {
    if (!ReadCurve(stream, rangeCurve, [] { return new (std::nothrow) CEnvelope(); })) return fail;
    mask |= RangeCurve;
  }
  if (w & ModelBlocks) {
    if (!readRecord(modelBlockA) || !readRecord(modelBlockB) || !readRecord(modelBlockC)) return fail;
    mask |= ModelBlocks;
  }
  if (w & FeatureClasses) {
    if (!featureClasses) featureClasses.reset(new (std::nothrow) FeatureClassRecord{});
    if (!featureClasses || !stream.Require(FeatureClassRecord::kStoredBytes)) return fail;
    ReadFeatureClasses(stream, *featureClasses);
    mask |= FeatureClasses;
  }
  // Reads one count and one or two float arrays of that length; the count is stored only after
  // every array has arrived.
  auto readList = [&stream](int32_t& count, FrameArray<float>* first, FrameArray<float>* second) {
    int32_t k = 0;
    const uint64_t arrays = second != nullptr ? 2 : 1;
    if (!ReadCount(stream, k) || k < 0 || !stream.Require(arrays * static_cast<uint64_t>(k) * 4)) return false;
    for (FrameArray<float>* array : {first, second}) {
      if (array == nullptr) continue;
      if (!array->Reserve(k)) return false;
      // An empty list is kept: the arrays are reserved but nothing is read for them.
      if (k > 0 && stream.ReadFloats(array->data(), static_cast<size_t>(k)) != static_cast<size_t>(k) * 4) return false;
    }
    count = k;
    return true;
  };
  if (w & ValueListA) {
    if (!readList(valueListACount, &valueListA, nullptr)) return fail;
    mask |= ValueListA;
  }
  if (w & ValuePairList) {
    if (!readList(valuePairCount, &valuePairFirst, &valuePairSecond) || !readRecord(valuePairBlock) ||
        stream.Read32(valuePairValue1) != 4 || stream.Read32(valuePairValue2) != 4) {
      return fail;
    }
    mask |= ValuePairList;
  }
  if (w & ValueListB) {
    if (!readList(valueListBCount, &valueListB, nullptr)) return fail;
    mask |= ValueListB;
  }
  if (w & VQLabels) {
    int32_t k = 0;
    if (!ReadCount(stream, k) || k < 0 || !stream.Require(static_cast<uint64_t>(k) * 4)) return fail;
    // With no labels, vqLabelCount stays at the 0 set by ReadBody.
    if (k > 0) {
      if (!vqLabels.Reserve(k) || stream.Read32Array(vqLabels.data(), static_cast<size_t>(k)) != static_cast<size_t>(k) * 4) {
        return fail;
      }
      vqLabelCount = k;
      mask |= VQLabels;
    }
  }
  if (w & WindowType) {
    if (stream.Read8(windowType) != 1) return fail;
    mask |= WindowType;
  }
  if (w & WindowLength) {
    if (stream.Read32(windowLength) != 4) return fail;
    mask |= WindowLength;
  }
  // Only SMS2 streams store a slope depth for each EpR set.
  const bool withSlopeDepth = stream.formatId == kFormatSMS2;
  for (int s = 0; s < kEpRSets; ++s) {
    EpRSet& set = sets[s];
    if (w & kResonanceListBits[s]) {
      int32_t c = 0;
      // The frame's table has 25 slots: a longer or negative list is not a frame this system wrote.
      if (!ReadCount(stream, c) || c < 0 || c > EpRSet::kListSlots) return fail;
      if (!ReadResonances(stream, set.list, c)) return fail;
      set.listCount = c;
      mask |= kResonanceListBits[s];
    }
    if (w & kEpRBits[s]) {
      if (stream.ReadFloat(set.gain) != 4) return fail;
      if (withSlopeDepth && stream.ReadFloat(set.slopeDepth) != 4) return fail;
      int32_t e = 0;
      // The EpR count is bounded by kEpRSlots before ReadResonances fills the table.
      if (stream.ReadFloat(set.slope) != 4 || !ReadCount(stream, e) || e < 0 || e > EpRSet::kEpRSlots) return fail;
      if (!ReadResonances(stream, set.epR, e)) return fail;
      set.epRCount = e;
      mask |= kEpRBits[s];
    }
  }
  if (w & PeakEnvelopeCurve) {
    if (!ReadCurve(stream, peakEnvelopeCurve, [] { return new (std::nothrow) CEnvelope(0); })) return fail;
    mask |= PeakEnvelopeCurve;
  }
  if (w & EnvelopeCurve) {
    if (!ReadCurve(stream, envelopeCurve, [] { return new (std::nothrow) CEnvelope(3); })) return fail;
    mask |= EnvelopeCurve;
  }
  if (w & LandmarkCurve) {
    if (!ReadCurve(stream, landmarkCurve, [] { return new (std::nothrow) CEnvelope(); })) return fail;
    mask |= LandmarkCurve;
  }
  for (int s = 0; s < kEpRSets; ++s) {
    if (!(w & kEpRResidualEnvelopeBits[s])) continue;
    CEnvelope*& curve = sets[s].residualEnvelope;
    // Read after the other curves, in the order WriteBody stores them.
    if (!ReadCurve(stream, curve, [] { return new (std::nothrow) CEnvelope(); })) return fail;
    // The residual envelope always lies within -100..10 dB, whatever range was stored.
    curve->SetLimits(-100.0f, 10.0f);
    // Only point-stored curves hold values to clamp: −120 becomes −100 and 15 becomes 10.
    if (curve->GetStorage() == tkz::kEnvelopePoints) {
      for (int32_t i = 0; i < curve->GetPointCount(); ++i) {
        float& v = curve->PointAt(i).value;
        if (v < -100.0f) v = -100.0f;
        if (v > 10.0f) v = 10.0f;
      }
    }
    mask |= kEpRResidualEnvelopeBits[s];
  }
  // The mask read replaces the frame's, bits without a component of their own included.
  mask = w;
  return 0;
}

}  // namespace NPW
