// Writes seed inputs for fuzz_envelope into <folder>/fuzz_envelope/: curves of every storage, layout
// and coding, written by our own body and chunk writers, each behind the two selector bytes the fuzz
// target reads (family and entry, thinning factor). It also gives the chunk-tree fuzz targets of both
// families arrays of such curves (<folder>/fuzz_tkz5_chunks/, <folder>/fuzz_npw_chunks/), so that those
// reach the "ENV " bodies through the registries.

#include <cstdio>
#include <string>
#include <vector>

#include "base/curves/envelope.h"
#include "npw/base/envelope.h"
#include "tools/effect_template_writer.h"
#include "tools/seed_files.h"

namespace {

template <class Curve, class Stream>
std::vector<uint8_t> Written(Curve& curve, bool wholeChunk) {
  return tkz_seeds::BytesWrittenBy([&](FILE* file) {
    Stream stream(file, 0);
    if (wholeChunk) {
      curve.Write(stream);
    } else {
      curve.WriteBody(stream);
    }
  });
}

bool Save(const std::string& folder, int number, uint8_t selector, uint8_t thinning, const std::vector<uint8_t>& data) {
  return tkz_seeds::WriteSeedFile(folder, "seed_" + std::to_string(number), {selector, thinning}, data);
}

// Fills one curve of the given shape (the same for both families).
template <class Curve>
void Shape(Curve& curve, int shape) {
  using namespace tkz;
  switch (shape) {
    case 0:  // a constant
      curve.SetupByKind(0);
      curve.SetValue(kEnvelopeWholeCurve, 12.0f);
      break;
    case 1:  // a point list with inner points, cubic, min-as-silence
      curve.Setup(kEnvelopePoints, kEnvelopeReal, kEnvelopeCubic, -200.0f, 200.0f, 0.0f, 1, 0, 1);
      for (int i = 1; i < 12; ++i) curve.SetValue(i / 12.0, static_cast<float>((i * 37) % 50) - 25.0f);
      break;
    case 2:  // a uniform referenced point list, integer values, step
      curve.Setup(kEnvelopeReferenced, kEnvelopeInteger, kEnvelopeStep, 0.0f, 100.0f, 10.0f, 9, 1, 0);
      for (int i = 0; i < 9; ++i) curve.SetValueAt(i, static_cast<float>(i * 11));
      break;
    case 3:  // samples
      curve.Setup(kEnvelopeSamples, kEnvelopeReal, kEnvelopeLinear, -100.0f, 100.0f, 3.0f, 40, 0, 0);
      for (int i = 0; i < 40; ++i) curve.SetValueAt(i, static_cast<float>(i) * 2.5f - 50.0f);
      break;
    default:  // one sample
      curve.SetupByKind(3);
      curve.SetValue(0.0, 7.0f);
      break;
  }
}

// An array holding one curve of every shape, written streamed.
template <class Array, class Curve, class Stream>
std::vector<uint8_t> ArrayOfCurves() {
  Array array;
  for (int shape = 0; shape < 5; ++shape) {
    Curve* curve = new Curve;
    Shape(*curve, shape);
    curve->SetQuantisation(static_cast<uint8_t>(shape % 3));
    curve->SetName(("curve" + std::to_string(shape)).c_str());
    if (array.AddChild(curve) < 0) delete curve;
  }
  return Written<Array, Stream>(array, true);
}

// Seeds for a chunk-tree fuzz target: its first byte chooses the framing and what is done with the tree.
bool SaveTrees(const std::string& root, const char* target, const std::vector<uint8_t>& tree) {
  const std::string folder = tkz_seeds::TargetFolder(root, target);
  if (folder.empty()) return false;
  bool ok = true;
  for (uint8_t mode : {0x0, 0x2, 0xA}) {
    ok = tkz_seeds::WriteSeedFile(folder, "curves_" + std::to_string(mode), {mode}, tree) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tkz_seeds::SeedRoot(argc, argv);
  if (root.empty()) return 2;
  const std::string folder = tkz_seeds::TargetFolder(root, "fuzz_envelope");
  if (folder.empty()) return 1;
  int number = 0;
  for (int shape = 0; shape < 5; ++shape) {
    for (uint8_t quantisation = 0; quantisation < 3; ++quantisation) {
      TKZ5::CEnvelope engine;
      Shape(engine, shape);
      engine.SetQuantisation(quantisation);
      NPW::CEnvelope analysis;
      Shape(analysis, shape);
      analysis.SetQuantisation(quantisation);
      const auto engineBody = Written<TKZ5::CEnvelope, TKZ5::ChunkStream>(engine, false);
      const auto analysisBody = Written<NPW::CEnvelope, NPW::ChunkStream>(analysis, false);
      bool ok = Save(folder, number++, 0, 1, engineBody);
      ok = Save(folder, number++, 1, 3, engineBody) && ok;
      ok = Save(folder, number++, 2, 0, analysisBody) && ok;
      ok = Save(folder, number++, 3, 1, Written<TKZ5::CEnvelope, TKZ5::ChunkStream>(engine, true)) && ok;
      ok = Save(folder, number++, 3, 0, Written<NPW::CEnvelope, NPW::ChunkStream>(analysis, true)) && ok;
      if (!ok) {
        std::fprintf(stderr, "cannot write seeds into %s\n", folder.c_str());
        return 1;
      }
    }
  }
  {
    // Shaped like the voice-effect processor's envelope templates.
    NPW::CEnvelope formant;
    effect_template_writer::FormantEnvelope(formant, 0.0);
    if (!Save(folder, number++, 3, 0, Written<NPW::CEnvelope, NPW::ChunkStream>(formant, true))) return 1;
  }
  const bool trees =
      SaveTrees(root, "fuzz_tkz5_chunks", ArrayOfCurves<TKZ5::CChunkArray, TKZ5::CEnvelope, TKZ5::ChunkStream>()) &&
      SaveTrees(root, "fuzz_npw_chunks", ArrayOfCurves<NPW::CChunkArray, NPW::CEnvelope, NPW::ChunkStream>());
  if (!trees) {
    std::fprintf(stderr, "cannot write chunk-tree seeds into %s\n", root.c_str());
    return 1;
  }
  return 0;
}
