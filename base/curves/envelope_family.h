#pragma once

// The chunk class of one family's curves, made from the shared core: tag "ENV ", name "default", the
// coded set-ups as a constructor, Setup and SetupByKind as virtual operations, the "ENV " body read and
// written through the family's stream, and the header and buffer of the last body read. TKZ5::CEnvelope
// and NPW::CEnvelope derive from it with their own chunk base, stream and rule set, and add only what
// their family alone has.

#include <cstdint>
#include <new>
#include <vector>

#include "base/chunks/chunk_core.h"
#include "base/curves/envelope_core.h"

namespace tkz {

// Reads an "ENV " body into `curve`: the fixed header (kept in `header`), then the data into `buffer`
// (grown to the largest length seen and reused). A body whose length runs past its chunk or the file,
// or whose data cannot hold what its flags announce, leaves the curve empty, marks the stream failed
// and returns the failure status; so does a stream without a file, which reads nothing.
template <class Stream, class Core>
int ReadEnvelopeBody(Stream& stream, Core& curve, EnvelopeBodyHeader& header, std::vector<uint8_t>& buffer,
                     int32_t thinning) {
  if (!stream.IsOpen()) return kEnvelopeNoFile;
  EnvelopeBodyHeader read;
  const bool whole = stream.Read32(read.flags) == 4 && stream.Read32(read.length) == 4 &&
                     stream.ReadFloat(read.minimum) == 4 && stream.ReadFloat(read.maximum) == 4 &&
                     stream.ReadFloat(read.defaultValue) == 4;
  header = read;
  if (!whole || read.length > static_cast<uint32_t>(INT32_MAX) || !stream.Require(read.length)) {
    curve.MakeEmpty();
    stream.MarkFailed();
    return kEnvelopeNoFile;
  }
  if (buffer.size() < read.length) buffer.resize(read.length);
  if (read.length > 0 && stream.ReadBytes(buffer.data(), read.length) != read.length) {
    curve.MakeEmpty();
    stream.MarkFailed();
    return kEnvelopeNoFile;
  }
  if (!curve.DecodeBody(read, buffer.data(), read.length, thinning)) {
    stream.MarkFailed();
    return kEnvelopeNoFile;
  }
  return kEnvelopeOk;
}

template <class Stream, class Core>
int WriteEnvelopeBody(Stream& stream, const Core& curve) {
  if (!stream.IsOpen()) return kEnvelopeNoFile;
  std::vector<uint8_t> bytes;
  curve.EncodeBody(bytes);
  stream.WriteBytes(bytes.data(), bytes.size());
  return kEnvelopeOk;
}

// Derived is the family's curve class, Chunk its chunk base, Stream its chunk stream, Rules its rule set.
template <class Derived, class Chunk, class Stream, uint32_t Rules>
class EnvelopeChunk : public Chunk, public EnvelopeCore<Rules> {
 public:
  using Core = EnvelopeCore<Rules>;
  using StreamType = Stream;

  // Tag "ENV ", name "default", no storage.
  EnvelopeChunk() : Chunk(chunk::MakeTag("ENV ")) {}
  // Default construction, then the coded set-up of SetupByKind (codes without a set-up leave the curve
  // unset).
  explicit EnvelopeChunk(int kind) : EnvelopeChunk() { Core::SetupByKind(kind); }
  ~EnvelopeChunk() override = default;

  // Reset is the curve's (back to its default values); the chunk part's stays reachable as Chunk::Reset.
  using Core::Reset;

  int WriteBody(Stream& stream) override { return WriteEnvelopeBody(stream, static_cast<const Core&>(*this)); }
  // 0, or 4 without an open file or for a corrupt body (which leaves the curve empty).
  int ReadBody(Stream& stream) override { return ReadBodyThinned(stream, 0); }

  virtual int SetupByKind(int kind) { return Core::SetupByKind(kind); }
  virtual int Setup(uint8_t storage, uint8_t valueKind, uint8_t interpolation, float minimum, float maximum,
                    float defaultValue, int32_t count, int32_t uniform, int32_t minAsSilence) {
    return Core::Setup(storage, valueKind, interpolation, minimum, maximum, defaultValue, count, uniform,
                       minAsSilence);
  }

  // The fixed part of the last body read, as stored.
  const EnvelopeBodyHeader& GetReadHeader() const { return readHeader_; }
  // Room for reading bodies of up to `bytes` stored bytes without growing the read buffer.
  void ReserveReadBuffer(size_t bytes) {
    if (readBuffer_.size() < bytes) readBuffer_.resize(bytes);
  }

 protected:
  // Reads a body keeping every thinning-th stored entry and the last (0: all of them).
  int ReadBodyThinned(Stream& stream, int32_t thinning) {
    return ReadEnvelopeBody(stream, static_cast<Core&>(*this), readHeader_, readBuffer_, thinning);
  }

  // Makes a new default-constructed curve in *out and runs `operation` on it. A non-zero status deletes
  // the curve again, leaves a null pointer and returns `failure`, or the operation's own status when
  // `failure` is negative. No slot, or no memory, also gives `failure` (2 when negative).
  template <class Operation>
  static int CreateInto(Derived** out, Operation operation, int failure) {
    const int refused = failure < 0 ? kEnvelopeUnsupported : failure;
    if (out == nullptr) return refused;
    Derived* curve = new (std::nothrow) Derived;
    *out = curve;
    if (curve == nullptr) return refused;
    const int status = operation(*curve);
    if (status != kEnvelopeOk) {
      delete curve;
      *out = nullptr;
      return failure < 0 ? status : failure;
    }
    return kEnvelopeOk;
  }

 private:
  EnvelopeBodyHeader readHeader_;
  std::vector<uint8_t> readBuffer_;  // raw data of the last body read, reused between reads
};

// A family's curve under a class name of its own, constructed with a fixed kind code (the sine envelope,
// kind 0, and the spectral envelope, kind 3, of a frame).
template <class Curve, int Kind>
class KindEnvelope : public Curve {
 public:
  KindEnvelope() : Curve(Kind) {}
};

}  // namespace tkz
