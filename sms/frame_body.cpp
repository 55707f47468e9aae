// The "FRM2" chunk body of a spectral frame (and the old "FRM " body, read only).

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "sms/frame.h"
#include "sms/frame_codec.h"
#include "sms/frame_envelopes.h"
#include "sms/resonance.h"
#include "synth/units/frame_read_settings.h"

namespace TKZ5 {

using namespace FrameBits;

namespace {

// Tag of the current body form. ReadBodyItems gives every frame it reads this tag, so a frame read
// from the old form is written back in the current one.
constexpr uint32_t kTagFRM2 = MakeTag("FRM2");
// The old form differs in its header: its component mask is stored in 32 bits, not 64.
constexpr uint32_t kTagFRMOld = MakeTag("FRM ");
// Only streams of this format store the EpR slope depth when reading; WriteBody always writes it.
constexpr uint32_t kFormatSMS2 = MakeTag("SMS2");
// ln 2 to the precision of the old Hz-to-cents conversion (cents = 1200 ln(f / 440) / ln 2).
constexpr double kLn2 = 0.6931471805599;
// One stored resonance is frequency, amplitude and bandwidth as three 8-byte doubles, 24 bytes in
// all.
constexpr int kResonanceRecordBytes = 3 * 8;

using tkz::sms::FeatureItem;
using tkz::sms::FeatureItemOf;
using tkz::sms::kFeatureItems;

// The components a body can store only with their storage present; a bit without it is not written.
uint64_t StorableMask(const CSMSFrame& frame, uint64_t w) {
  // Clears `bit` from the working mask when the component's storage is absent.
  auto drop = [&w](uint64_t bit, bool present) {
    if (!present) w &= ~bit;
  };
  // A counted array counts as present when it is allocated or when its count is 0 or less, because
  // such a count writes only the count and no values.
  drop(kPeakFrequencies, frame.peakFrequencies || frame.peakCount <= 0);
  drop(kPeakMagnitudes, frame.peakMagnitudes || frame.peakCount <= 0);
  drop(kPeakPhases, frame.peakPhases || frame.peakCount <= 0);
  drop(kEnvelopeMagnitudes, frame.envelopeMagnitudes || frame.envelopeCount <= 0);
  drop(kEnvelopePhases, frame.envelopePhases || frame.envelopeCount <= 0);
  drop(kResidual, frame.residual || frame.residualCount <= 0);
  // Envelope components are objects, not counted arrays, so only a null pointer drops them.
  drop(kSineEnvelope, frame.sineEnvelope != nullptr);
  drop(kSpectralEnvelope, frame.spectralEnvelope != nullptr);
  drop(kWarpMarkers, frame.warpMarkers != nullptr);
  drop(kEpRResidualEnvelope, frame.epRResidualEnvelope != nullptr);
  drop(kFourthEnvelope, frame.fourthEnvelope != nullptr);
  // WriteBody stores this reduced mask as the frame's mask, so a reader never looks for data the
  // writer skipped.
  return w;
}

// Raw 4-byte floats. Nothing is written for n of 0 or less, which matches ReadFloatArray reading
// nothing for such a count.
void WriteFloatArray(ChunkStream& stream, const FrameArray<float>& values, int32_t n) {
  if (n > 0) stream.WriteFloats(values.data(), static_cast<size_t>(n));
}

// `encode` turns each value and its index into one byte. The bytes are gathered in a vector and
// written in one call.
template <class Encode>
void WriteCompact(ChunkStream& stream, const FrameArray<float>& values, int32_t n, Encode encode) {
  if (n <= 0) return;
  std::vector<uint8_t> codes(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) codes[i] = encode(values[i], i);
  stream.WriteBytes(codes.data(), codes.size());
}

// Writes exactly `count` records. An empty slot writes three zeros, so the number of records
// always matches the stored count.
void WriteResonanceRecords(ChunkStream& stream, CResonance* const* table, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const CResonance* r = table[i];
    stream.WriteDouble(r ? r->frequency : 0.0);
    stream.WriteDouble(r ? r->amplitude : 0.0);
    stream.WriteDouble(r ? r->bandwidth : 0.0);
  }
}

// Always writes N bytes. A record that was never allocated writes N zero bytes, so the body keeps
// the fixed layout ReadRecord expects.
template <size_t N>
void WriteRecord(ChunkStream& stream, const std::unique_ptr<std::array<uint8_t, N>>& record) {
  static const std::array<uint8_t, N> zeros{};
  stream.WriteBytes(record ? record->data() : zeros.data(), N);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Writing

int CSMSFrame::WriteFeatureBlock(ChunkStream& stream, const FrameFeatureBlock& block) {
  if (!stream.IsOpen()) return kBodyFailure;
  // The sub-mask comes first. Then, in bit order, come the words of each item whose bit is set,
  // taken from values starting at firstWord - 1 (firstWord counts from 1).
  stream.Write32(block.subMask);
  for (int bit = 0; bit < kFeatureItems; ++bit) {
    if (!(block.subMask & (1u << bit))) continue;
    const FeatureItem item = FeatureItemOf(bit);
    stream.WriteFloats(&block.values[item.firstWord - 1], static_cast<size_t>(item.words));
  }
  return 0;
}

int CSMSFrame::WriteBlock35(ChunkStream& stream) {
  if (!stream.IsOpen()) return kBodyFailure;
  // Without a class block, a zeroed one is written so the layout stays fixed: 7 floats (28 bytes)
  // plus 7 class bytes make the 35 stored bytes.
  const FrameFeatureClassBlock empty{};
  const FrameFeatureClassBlock& block = featureClass ? *featureClass : empty;
  stream.WriteFloats(block.values, 7);
  stream.WriteBytes(block.classes, 7);
  return 0;
}

// A stream without a file gives kBodyFailure before anything is written.
int CSMSFrame::WriteBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return kBodyFailure;
  // Only the components the stream asks for are written, while flag bits pass whatever
  // componentMask holds.
  uint64_t w = (mask & stream.componentMask) | (mask & kFlags);
  if (!(w & kPitch)) w &= ~kCompactPeaks;  // 8-bit peak frequencies are relative to the pitch's harmonics
  w = StorableMask(*this, w);

  // Header order: track number, time, then the 64-bit stored mask. ReadBodyItems reads them in the
  // same order.
  stream.Write32(trackNumber);
  stream.WriteDouble(time);
  stream.Write64(w);

  if (w & kPeaks) {
    const int32_t n = peakCount;
    stream.Write32(n);
    if (w & kCompactPeaks) {
      // The magnitude coding depends on whether level10 is stored. The reader tests the same bit
      // of the stored mask, so both sides pick the same coding.
      const bool wide = (w & kLevel10) != 0;
      // The frequency encoder is passed as it stands; it receives each value and its index.
      if (w & kPeakFrequencies) WriteCompact(stream, peakFrequencies, n, FrameCodec::EncodePeakFrequency);
      if (w & kPeakMagnitudes) {
        WriteCompact(stream, peakMagnitudes, n, [wide](float v, int32_t) { return FrameCodec::EncodeMagnitude(v, wide); });
      }
      if (w & kPeakPhases) WriteCompact(stream, peakPhases, n, [](float v, int32_t) { return FrameCodec::EncodePhase(v); });
    } else {
      if (w & kPeakFrequencies) WriteFloatArray(stream, peakFrequencies, n);
      if (w & kPeakMagnitudes) WriteFloatArray(stream, peakMagnitudes, n);
      if (w & kPeakPhases) WriteFloatArray(stream, peakPhases, n);
    }
  }
  // Compact coding applies only when phases are stored. A magnitudes-only envelope is always
  // written as floats, which is what ReadBodyItems expects.
  if (w & kEnvelopeArrays) {
    const int32_t m = envelopeCount;
    stream.Write32(m);
    const bool wide = (w & kLevel11) != 0;
    if (w & kEnvelopePhases) {
      const bool compact = (w & kCompactEnvelope) != 0;
      if (w & kEnvelopeMagnitudes) {
        if (compact) {
          WriteCompact(stream, envelopeMagnitudes, m, [wide](float v, int32_t) { return FrameCodec::EncodeMagnitude(v, wide); });
        } else {
          WriteFloatArray(stream, envelopeMagnitudes, m);
        }
      }
      if (compact) {
        WriteCompact(stream, envelopePhases, m, [](float v, int32_t) { return FrameCodec::EncodePhase(v); });
      } else {
        WriteFloatArray(stream, envelopePhases, m);
      }
    } else {
      WriteFloatArray(stream, envelopeMagnitudes, m);
    }
  }
  // Residual: the count, then the 16-bit samples.
  if (w & kResidual) {
    stream.Write32(residualCount);
    if (residualCount > 0) stream.Write16Array(residual.data(), static_cast<size_t>(residualCount));
  }
  // The scalars follow in a fixed order (pitch, value20, level10, level11, level12), the same
  // order ReadBodyItems uses.
  if (w & kPitch) stream.WriteFloat(pitch);
  if (w & kValue20) stream.WriteFloat(value20);
  if (w & kLevel10) stream.WriteFloat(level10);
  if (w & kLevel11) stream.WriteFloat(level11);
  if (w & kLevel12) stream.WriteFloat(level12);
  // The feature block is followed by one zero byte, which the reader reads and discards.
  if (w & kFeatureBlock) {
    const FrameFeatureBlock empty{};
    WriteFeatureBlock(stream, featureBlock ? *featureBlock : empty);
    stream.Write8(uint8_t{0});
  }
  if (w & kBlock35) WriteRecord(stream, block35);
  // The fourth envelope sits between block 35 and the three bit-27 records. Moving any item here
  // changes the stored layout.
  if (w & kFourthEnvelope) FrameEnvelopes::Write(fourthEnvelope, stream);
  if (w & kBlocks27) {
    WriteRecord(stream, block27a);
    WriteRecord(stream, block27b);
    WriteRecord(stream, block27c);
  }
  if (w & kFeatureClass) WriteBlock35(stream);
  if (w & kArray32) {
    stream.Write32(array32Count);
    WriteFloatArray(stream, array32, array32Count);
  }
  // arrays33: the count, two arrays of that many floats, the 96-byte record, then two integers.
  if (w & kArrays33) {
    stream.Write32(arrays33Count);
    WriteFloatArray(stream, arrays33First, arrays33Count);
    WriteFloatArray(stream, arrays33Second, arrays33Count);
    WriteRecord(stream, arrays33Record);
    stream.Write32(arrays33Value1);
    stream.Write32(arrays33Value2);
  }
  if (w & kArray34) {
    stream.Write32(array34Count);
    WriteFloatArray(stream, array34, array34Count);
  }
  if (w & kIntList) {
    stream.Write32(intListCount);
    if (intListCount > 0) stream.Write32Array(intList.data(), static_cast<size_t>(intListCount));
  }
  if (w & kMarkerByte) stream.Write8(markerByte);
  if (w & kMarkerInteger) stream.Write32(markerInteger);
  if (w & kResonanceList) {
    stream.Write32(resonanceCount);
    WriteResonanceRecords(stream, resonances, resonanceCount);
  }
  // EpR block: gain, slope depth, slope, then the count and records of the EpR resonances.
  if (w & kEpR) {
    stream.WriteFloat(epRGain);
    stream.WriteFloat(epRSlopeDepth);
    stream.WriteFloat(epRSlope);
    stream.Write32(epRResonanceCount);
    WriteResonanceRecords(stream, epRResonances, epRResonanceCount);
  }
  if (w & kSineEnvelope) {
    // The quantisation is applied to the frame's own sine envelope object right before writing,
    // and only when peaks are stored compact.
    if (w & kCompactPeaks) FrameEnvelopes::QuantiseTo8Bit(sineEnvelope);
    FrameEnvelopes::Write(sineEnvelope, stream);
  }
  if (w & kSpectralEnvelope) {
    // The spectral envelope follows the compact-envelope flag rather than the compact-peaks flag.
    if (w & kCompactEnvelope) FrameEnvelopes::QuantiseTo8Bit(spectralEnvelope);
    FrameEnvelopes::Write(spectralEnvelope, stream);
  }
  if (w & kWarpMarkers) FrameEnvelopes::Write(warpMarkers, stream);
  if (w & kEpRResidualEnvelope) FrameEnvelopes::Write(epRResidualEnvelope, stream);
  // Once the stream is open, the result is 0; what the stream's write calls return is not examined
  // here.
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// Reading

int CSMSFrame::ReadFeatureBlock(ChunkStream& stream, FrameFeatureBlock& block) {
  if (!stream.IsOpen()) return kBodyFailure;
  // The block is cleared first, so an item whose bit is absent keeps its default values.
  block = FrameFeatureBlock{};
  // Each read returns the bytes it got, and any short read fails the whole block.
  if (stream.Read32(block.subMask) != 4) return kBodyFailure;
  for (int bit = 0; bit < kFeatureItems; ++bit) {
    if (!(block.subMask & (1u << bit))) continue;
    const FeatureItem item = FeatureItemOf(bit);
    if (stream.ReadFloats(&block.values[item.firstWord - 1], static_cast<size_t>(item.words)) !=
        static_cast<size_t>(item.words) * 4) {
      return kBodyFailure;
    }
  }
  return 0;
}

int CSMSFrame::ReadBlock35(ChunkStream& stream) {
  if (!stream.IsOpen()) return kBodyFailure;
  // The class block is made on first use and kept for later reads. A failed allocation returns 1,
  // not kBodyFailure; ReadBodyItems treats any nonzero result as failure.
  if (!featureClass && !(featureClass.reset(new (std::nothrow) FrameFeatureClassBlock{}), featureClass)) {
    return 1;
  }
  // 7 floats are 28 bytes, then come 7 class bytes.
  if (stream.ReadFloats(featureClass->values, 7) != 28) return kBodyFailure;
  if (stream.ReadBytes(featureClass->classes, 7) != 7) return kBodyFailure;
  return 0;
}

namespace {

// A stored count that the rest of the chunk cannot hold is refused before anything is sized for it.
bool CountFits(ChunkStream& stream, int32_t count, uint64_t bytesPerElement) {
  // Negative counts are refused, and so are counts needing more bytes than the chunk has left. The
  // product is taken in 64 bits so it cannot wrap. Example: 1000 floats need 4000 bytes remaining.
  return count >= 0 && stream.Require(static_cast<uint64_t>(count) * bytesPerElement);
}

bool ReadFloatArray(ChunkStream& stream, FrameArray<float>& values, int32_t n) {
  if (n <= 0) return true;
  // Reserve keeps storage that is already large enough, so a work frame read again and again
  // allocates nothing.
  if (!values.Reserve(n)) return false;
  return stream.ReadFloats(values.data(), static_cast<size_t>(n)) == static_cast<size_t>(n) * 4;
}

// Decodes through a small stack buffer so that reading compact frames allocates nothing.
template <class Decode>
bool ReadCompact(ChunkStream& stream, FrameArray<float>& values, int32_t n, Decode decode) {
  if (n <= 0) return true;
  if (!values.Reserve(n)) return false;
  // Codes are read in pieces of up to 512 bytes. For n = 1200 the pieces are 512, 512 and 176, and
  // `decode` is given the absolute index done + i.
  uint8_t codes[512];
  for (int32_t done = 0; done < n;) {
    const int32_t piece = n - done < 512 ? n - done : 512;
    if (stream.ReadBytes(codes, static_cast<size_t>(piece)) != static_cast<size_t>(piece)) return false;
    for (int32_t i = 0; i < piece; ++i) values[done + i] = decode(codes[i], done + i);
    done += piece;
  }
  return true;
}

template <size_t N>
bool ReadRecord(ChunkStream& stream, std::unique_ptr<std::array<uint8_t, N>>& record) {
  // The record is allocated on first read and reused afterwards. A failed allocation fails the
  // read.
  if (!record) record.reset(new (std::nothrow) std::array<uint8_t, N>{});
  return record && stream.ReadBytes(record->data(), N) == N;
}

}  // namespace

int CSMSFrame::ReadBody(ChunkStream& stream) {
  if (!stream.IsOpen()) return kBodyFailure;
  // Every component is cleared first, but storage is kept (keepStorage 1) so the read can reuse
  // it.
  Free(kAll, 1, 0);
  const int result = ReadBodyItems(stream);
  if (result != 0) {
    // Refused or cut input: the frame is left empty and consistent (storage kept for reuse).
    Free(kAll, 1, 0);
    mask = 0;
    peakCount = envelopeCount = residualCount = intListCount = 0;
    array32Count = arrays33Count = array34Count = 0;
    resonanceCount = epRResonanceCount = 0;
    // The failure is recorded on the stream as well as returned.
    stream.MarkFailed();
    return kBodyFailure;
  }
  return 0;
}

int CSMSFrame::ReadBodyItems(ChunkStream& stream) {
  constexpr int kFail = kBodyFailure;
  if (stream.Read32(trackNumber) != 4 || stream.ReadDouble(time) != 8) return kFail;
  // The old form holds a 32-bit mask, so the upper 32 component bits read as 0.
  if (tag == kTagFRMOld) {
    uint32_t narrow = 0;
    if (stream.Read32(narrow) != 4) return kFail;
    mask = narrow;
  } else {
    uint64_t wide = 0;
    if (stream.Read64(wide) != 8) return kFail;
    mask = wide;
  }
  // A frame read from the old form is written back in the current one.
  tag = kTagFRM2;

  if (mask & kPeaks) {
    int32_t n = 0;
    if (stream.Read32(n) != 4) return kFail;
    // A peak count below 1 drops all peak bits instead of failing the read.
    if (n < 1) {
      mask &= ~kPeaks;
      peakCount = 0;
    } else {
      const bool compact = (mask & kCompactPeaks) != 0;
      // Bytes per peak are the number of stored arrays times 1 (compact) or 4. Example: compact
      // frequencies and magnitudes with n = 40 require 80 bytes.
      const int arrays = ((mask & kPeakFrequencies) != 0) + ((mask & kPeakMagnitudes) != 0) + ((mask & kPeakPhases) != 0);
      if (!CountFits(stream, n, static_cast<uint64_t>(arrays) * (compact ? 1 : 4))) return kFail;
      const bool wide = (mask & kLevel10) != 0;
      // Because of `ok &&`, no array is read after one has failed.
      bool ok = true;
      if (compact) {
        if (mask & kPeakFrequencies) ok = ok && ReadCompact(stream, peakFrequencies, n, FrameCodec::DecodePeakFrequency);
        if (mask & kPeakMagnitudes) {
          ok = ok && ReadCompact(stream, peakMagnitudes, n,
                                 [wide](uint8_t c, int32_t) { return FrameCodec::DecodeMagnitude(c, wide); });
        }
        if (mask & kPeakPhases) {
          ok = ok && ReadCompact(stream, peakPhases, n, [](uint8_t c, int32_t) { return FrameCodec::DecodePhase(c); });
        }
      } else {
        if (mask & kPeakFrequencies) ok = ok && ReadFloatArray(stream, peakFrequencies, n);
        if (mask & kPeakMagnitudes) ok = ok && ReadFloatArray(stream, peakMagnitudes, n);
        if (mask & kPeakPhases) ok = ok && ReadFloatArray(stream, peakPhases, n);
      }
      if (!ok) return kFail;
      // peakCount is set only after every array has been read.
      peakCount = n;
    }
  }

  // Unlike peaks, a count of 0 keeps the envelope bits; a negative count is refused by CountFits.
  if (mask & kEnvelopeArrays) {
    int32_t m = 0;
    if (stream.Read32(m) != 4) return kFail;
    const bool compact = (mask & kCompactEnvelope) != 0;
    const bool wide = (mask & kLevel11) != 0;
    bool ok = true;
    if (mask & kEnvelopePhases) {
      // In this branch phases are always stored and magnitudes are optional, giving one or two
      // arrays per point.
      const int arrays = 1 + ((mask & kEnvelopeMagnitudes) != 0);
      if (!CountFits(stream, m, static_cast<uint64_t>(arrays) * (compact ? 1 : 4))) return kFail;
      if (mask & kEnvelopeMagnitudes) {
        ok = compact ? ReadCompact(stream, envelopeMagnitudes, m,
                                   [wide](uint8_t c, int32_t) { return FrameCodec::DecodeMagnitude(c, wide); })
                     : ReadFloatArray(stream, envelopeMagnitudes, m);
      }
      ok = ok && (compact ? ReadCompact(stream, envelopePhases, m,
                                        [](uint8_t c, int32_t) { return FrameCodec::DecodePhase(c); })
                          : ReadFloatArray(stream, envelopePhases, m));
    } else {
      if (!CountFits(stream, m, 4)) return kFail;
      ok = ReadFloatArray(stream, envelopeMagnitudes, m);
    }
    if (!ok) return kFail;
    envelopeCount = m;
  }

  if (mask & kResidual) {
    int32_t r = 0;
    // Residual samples are 2 bytes each.
    if (stream.Read32(r) != 4 || !CountFits(stream, r, 2)) return kFail;
    if (r > 0) {
      if (!residual.Reserve(r)) return kFail;
      if (stream.Read16Array(residual.data(), static_cast<size_t>(r)) != static_cast<size_t>(r) * 2) return kFail;
    }
    residualCount = r;
  }

  if (mask & kPitch) {
    if (stream.ReadFloat(pitch) != 4) return kFail;
    // Without the cents flag the stored pitch is in Hz. For example, 880 Hz becomes 1200 cents and
    // 220 Hz becomes -1200; a value of 0 or less becomes -FLT_MAX.
    if (!(mask & kPitchInCents)) {
      // The old form stored the pitch in Hz.
      pitch = pitch > 0.0f ? static_cast<float>(1200.0 * std::log(pitch / 440.0) / kLn2) : -FLT_MAX;
      // The flag is set so the frame now holds cents, and it is written back that way.
      mask |= kPitchInCents;
    }
  }
  if ((mask & kValue20) && stream.ReadFloat(value20) != 4) return kFail;
  if ((mask & kLevel10) && stream.ReadFloat(level10) != 4) return kFail;
  if ((mask & kLevel11) && stream.ReadFloat(level11) != 4) return kFail;
  if ((mask & kLevel12) && stream.ReadFloat(level12) != 4) return kFail;
  if (mask & kFeatureBlock) {
    if (!featureBlock && !(featureBlock.reset(new (std::nothrow) FrameFeatureBlock{}), featureBlock)) return kFail;
    uint8_t trailing = 0;
    if (ReadFeatureBlock(stream, *featureBlock) != 0 || stream.Read8(trailing) != 1) return kFail;
  }
  if ((mask & kBlock35) && !ReadRecord(stream, block35)) return kFail;
  if (mask & kFourthEnvelope) {
    // The curve is made when there is none, or when a reserved one is still open. Thinning follows
    // readSettings at the time of this read; a curve already decided is reused as it is.
    if (!fourthEnvelope || fourthEnvelopeOpen_) {
      const bool thin = readSettings && readSettings->thinFourthEnvelope;
      if (!MakeFourthEnvelope(thin, thin ? readSettings->fourthEnvelopeFactor : 0, false)) return kFail;
    }
    if (FrameEnvelopes::Read(fourthEnvelope, stream) != 0) return kFail;
  }
  if ((mask & kBlocks27) &&
      !(ReadRecord(stream, block27a) && ReadRecord(stream, block27b) && ReadRecord(stream, block27c))) {
    return kFail;
  }
  if ((mask & kFeatureClass) && ReadBlock35(stream) != 0) return kFail;

  // The three counted arrays share one read path. arrays33 stores two floats per element, so it
  // needs 8 bytes per count.
  struct CountedArray { uint64_t bit; int32_t* count; FrameArray<float>* first; FrameArray<float>* second; };
  const CountedArray counted[3] = {
      {kArray32, &array32Count, &array32, nullptr},
      {kArrays33, &arrays33Count, &arrays33First, &arrays33Second},
      {kArray34, &array34Count, &array34, nullptr},
  };
  for (const CountedArray& c : counted) {
    if (!(mask & c.bit)) continue;
    int32_t n = 0;
    if (stream.Read32(n) != 4 || !CountFits(stream, n, c.second ? 8 : 4)) return kFail;
    if (!ReadFloatArray(stream, *c.first, n)) return kFail;
    if (c.second && !ReadFloatArray(stream, *c.second, n)) return kFail;
    *c.count = n;
    // The arrays33 record and its two integers follow its arrays.
    if (c.bit == kArrays33) {
      if (!ReadRecord(stream, arrays33Record) || stream.Read32(arrays33Value1) != 4 ||
          stream.Read32(arrays33Value2) != 4) {
        return kFail;
      }
    }
  }
  if (mask & kIntList) {
    int32_t n = 0;
    if (stream.Read32(n) != 4 || !CountFits(stream, n, 4)) return kFail;
    if (n > 0) {
      if (!intList.Reserve(n)) return kFail;
      if (stream.Read32Array(intList.data(), static_cast<size_t>(n)) != static_cast<size_t>(n) * 4) return kFail;
    }
    intListCount = n;
  }
  if ((mask & kMarkerByte) && stream.Read8(markerByte) != 1) return kFail;
  if ((mask & kMarkerInteger) && stream.Read32(markerInteger) != 4) return kFail;

  // Resonance records are read in one piece into the scratch buffer, then set slot by slot.
  auto readResonances = [this, &stream](CResonance** table, int32_t slots, int32_t* count) {
    int32_t k = 0;
    if (stream.Read32(k) != 4) return false;
    // The tables have fixed sizes: a count they cannot hold is refused, not cut.
    if (k < 0 || k > slots || !stream.Require(static_cast<uint64_t>(k) * kResonanceRecordBytes)) return false;
    if (k > 0) {
      // Each record is three doubles. Example: k = 2 reserves 6 doubles and reads 48 bytes.
      if (!resonanceScratch.Reserve(3 * k)) return false;
      if (stream.ReadBytes(resonanceScratch.data(), static_cast<size_t>(k) * kResonanceRecordBytes) !=
          static_cast<size_t>(k) * kResonanceRecordBytes) {
        return false;
      }
      for (int32_t i = 0; i < k; ++i) {
        // Resonance objects are created only for empty slots and stay in their slots afterwards.
        // Slots at k and beyond keep whatever they held.
        if (!table[i] && !(table[i] = new (std::nothrow) CResonance())) return false;
        table[i]->Set(resonanceScratch[3 * i], resonanceScratch[3 * i + 1], resonanceScratch[3 * i + 2]);
      }
    }
    *count = k;
    return true;
  };
  if ((mask & kResonanceList) && !readResonances(resonances, kResonanceSlots, &resonanceCount)) return kFail;
  if (mask & kEpR) {
    if (stream.ReadFloat(epRGain) != 4) return kFail;
    // Older collections stored no slope depth: the frame keeps the value it had.
    if (stream.formatId == kFormatSMS2 && stream.ReadFloat(epRSlopeDepth) != 4) return kFail;
    if (stream.ReadFloat(epRSlope) != 4) return kFail;
    if (!readResonances(epRResonances, kEpRResonanceSlots, &epRResonanceCount)) return kFail;
  }

  if (mask & kSineEnvelope) {
    if (!sineEnvelope && !(sineEnvelope = FrameEnvelopes::New(0))) return kFail;
    if (FrameEnvelopes::Read(sineEnvelope, stream) != 0) return kFail;
  }
  if (mask & kSpectralEnvelope) {
    if (!spectralEnvelope && !(spectralEnvelope = FrameEnvelopes::New(3))) return kFail;
    if (FrameEnvelopes::Read(spectralEnvelope, stream) != 0) return kFail;
  }
  if (mask & kWarpMarkers) {
    if (!warpMarkers && !(warpMarkers = FrameEnvelopes::New(-1))) return kFail;
    if (FrameEnvelopes::Read(warpMarkers, stream) != 0) return kFail;
  }
  if (mask & kEpRResidualEnvelope) {
    // Thinning is chosen only when the residual envelope is created. An existing one is reused as
    // it is.
    if (!epRResidualEnvelope) {
      const bool thin = readSettings && readSettings->thinEpRResidual;
      epRResidualEnvelope = thin ? FrameEnvelopes::NewThinned(readSettings->epRResidualFactor) : FrameEnvelopes::New(-1);
      if (!epRResidualEnvelope) return kFail;
    }
    if (FrameEnvelopes::Read(epRResidualEnvelope, stream) != 0) return kFail;
  }
  return 0;
}

}  // namespace TKZ5
