// Arbitrary bytes as an "ENV " body of either curve family (plain, and thinned for the engine), or as a
// whole chunk created through the family's registry; whatever is read is then evaluated, searched,
// edited, combined and written again.
//
// Input: byte 0 selects the family and the entry (bits 0..1), byte 1 the thinning factor; the rest is
// the body or the chunk.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/curves/envelope.h"
#include "fuzz/memory_file.h"
#include "npw/base/envelope.h"

namespace {

// The curve is evaluated at positions inside and far outside 0 .. 1, searched, encoded and copied,
// then combined in its own storage and in referenced storage, and finally the copy is edited.
template <class Curve>
void Exercise(Curve& curve, uint8_t salt) {
  static const double kPositions[] = {-1.0, 0.0, 1e-9, 0.1, 0.25, 0.5, 0.75, 0.999, 1.0, 2.5, 7.0, 1e9};
  volatile float sink = 0.0f;
  for (double x : kPositions) sink = sink + curve.GetValue(x);
  // 1 - x turns the ascending list into a descending sweep: 2, 1, 0.999999999 … -6, about -1e9.
  for (double x : kPositions) sink = sink + curve.GetValue(1.0 - x);  // a sweep down for the search hint
  float value = 0.0f;
  float other = 0.0f;
  double position = 0.0;
  int32_t index = 0;
  int32_t first = 0;
  curve.FindMaximum(&value, &position, 0.0, 1.0, &index);
  curve.FindMinimum(&value, &position, 0.2, 3.0);
  curve.FindNearestPoint(0.4);
  curve.FindPointBefore(0.6);
  curve.FindPointsInRange(0.1, 0.9, &first);
  curve.AveragePointsInRange(&other, &value, 0.0, 0.5);
  curve.NearestPointInfo(0.3, &index, &position, &value);

  std::vector<uint8_t> body;
  curve.EncodeBody(body);

  Curve copy;
  curve.CopyTo(copy);
  Curve identity;
  // A one-point linear curve with value 1 at position 1 serves below as a warp and as a blend
  // curve.
  identity.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 1, 0, 0);
  identity.SetValue(1.0, 1.0f);
  // The same points in referenced storage (a body always reads back inline).
  Curve referenced;
  // Only point curves get a referenced copy; otherwise referenced stays default-constructed and is
  // still put through the loop below.
  if (curve.IsPointCurve()) {
    referenced.Setup(tkz::kEnvelopeReferenced, curve.GetValueKind(), curve.GetInterpolation(), curve.GetMinimum(),
                     curve.GetMaximum(), curve.GetDefault(), curve.GetPointCount(), curve.GetUniform(),
                     curve.GetMinAsSilence());
    // The copy is bounded by both point counts, in case Setup made fewer points than asked.
    for (int32_t i = 0; i < curve.GetPointCount() && i < referenced.GetPointCount(); ++i) {
      referenced.PointAt(i) = curve.PointAt(i);
    }
  }
  // Bit 0 of salt picks a warp grid of 0.125 or none.
  const double grid = (salt & 1) ? 0.125 : 0.0;
  Curve out;
  // Every combination runs once on the read curve and once on the referenced copy, each writing
  // into the same out.
  for (const Curve* a : {&curve, &referenced}) {
    a->Interpolate(copy, out, 0.25f, nullptr);
    a->Interpolate(*a, out, 0.5f, &identity);
    a->AddWeighted(*a, out, 0.5f, 0.5f);
    a->InterpolateWarped(*a, out, 0.5f, 0.5f, &identity, grid);
    // The curve read as its own warp: positions and values need not increase.
    a->InterpolateWarped(*a, out, 0.25f, 0.75f, &curve, grid);
    a->InterpolateWarpedUniform(*a, out, 0.5f, 0.5f, &identity);
    a->InterpolateWarpedUniform(*a, out, 0.5f, 0.5f, &curve);
  }

  copy.SetValue(0.5, 1.0f);
  // salt used as a position runs from 0 to 255, mostly past the curve's end.
  copy.SetValue(salt, 2.0f);
  // salt % 8 can index beyond the copy's point count.
  copy.SetValueAt(salt % 8, 3.0f);
  copy.SortSamples();
  copy.Reset();
  copy.Clear(salt & 1);
}

// Only the NPW family has these analysis and editing calls, so only selector 2 reaches them.
void ExerciseAnalysis(NPW::CEnvelope& curve, uint8_t salt) {
  float mean = 0.0f;
  float spread = 0.0f;
  float prominence = 0.0f;
  double position = 0.0;
  int32_t index = 0;
  curve.GetAverage(0.1, 0.7, &mean);
  curve.GetAverageMagnitude(0.0, 2.0, &mean);
  curve.GetCentroid(&mean, &spread);
  curve.FindPeak(&mean, &prominence, &position, 0.0, 1.0, &index);
  NPW::CEnvelope out;
  NPW::CEnvelope warp;
  warp.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 1, 0, 0);
  warp.SetValue(1.0, 1.0f);
  curve.MultiplyRange(&warp, &warp, &warp, 0.2, 0.8, out);
  curve.Compose(&warp, out);
  const float bounds[] = {0.25f, 0.5f, 1.0f};
  // salt % 3 gives 0 to 2 segments against three bound arrays.
  curve.RemapSegments(salt % 3, 3, bounds, bounds, out, 1.0f);
  NPW::CEnvelope copy;
  curve.CopyTo(copy);
  copy.ApplyPeakMasking(8000.0f);
  copy.RemovePointsInRange(0.2, 0.4);
  // salt % 5 can name a point the copy does not have.
  copy.RemovePoint(salt % 5);
}

// Whatever ReadBody reports is ignored: the caller goes on to exercise the curve in whatever state
// the read left it.
template <class Stream, class Curve>
void ReadBody(const uint8_t* data, size_t size, Curve& curve) {
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) return;
  Stream stream(file.get(), 0);
  curve.ReadBody(stream);
}

// Exercise runs only when the family's registry makes an envelope from the bytes and Read returns
// 0.
template <class Stream, class Curve, class Chunk>
void ReadChunk(const uint8_t* data, size_t size, uint8_t salt) {
  if (size == 0) return;
  const fuzz_memory::InputFile file(data, size);
  if (file.get() == nullptr) return;
  Stream stream(file.get(), 0);
  std::unique_ptr<Chunk> chunk(stream.CreateNextChunk());
  // The cast yields null for a null chunk or a chunk of another kind, and the unique_ptr frees
  // either.
  if (auto* curve = dynamic_cast<Curve*>(chunk.get())) {
    if (curve->Read(stream) == 0) Exercise(*curve, salt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const uint8_t salt = data[1];
  const uint8_t* rest = data + 2;
  const size_t restSize = size - 2;
  // Bits 0 .. 1 of the selector: 0 plain TKZ5 body, 1 thinned body, 2 NPW body plus analysis, 3
  // whole chunk through both registries.
  switch (selector & 3) {
    case 0: {
      TKZ5::CEnvelope curve;
      ReadBody<TKZ5::ChunkStream>(rest, restSize, curve);
      Exercise(curve, salt);
      break;
    }
    case 1: {
      // The thinning factor salt % 9 runs from 0 to 8.
      TKZ5::CThinEnvelope curve(salt % 9);
      ReadBody<TKZ5::ChunkStream>(rest, restSize, curve);
      // It is passed as its base type, so the copies and results Exercise makes are plain
      // CEnvelope.
      Exercise(static_cast<TKZ5::CEnvelope&>(curve), salt);
      break;
    }
    case 2: {
      NPW::CEnvelope curve;
      ReadBody<NPW::ChunkStream>(rest, restSize, curve);
      Exercise(curve, salt);
      ExerciseAnalysis(curve, salt);
      break;
    }
    default:
      // The same bytes go through both families' registries in turn.
      ReadChunk<TKZ5::ChunkStream, TKZ5::CEnvelope, TKZ5::CChunk>(rest, restSize, salt);
      ReadChunk<NPW::ChunkStream, NPW::CEnvelope, NPW::CChunk>(rest, restSize, salt);
      break;
  }
  return 0;
}
