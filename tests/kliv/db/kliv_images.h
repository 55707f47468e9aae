#pragma once

// Byte images of compact KLIV database chunks, built from the layout: leaf chunks are a header and a
// body; arrays are a header, the external and lazy flags, their own body, a child count and every
// child as its name (length and characters) followed by the child chunk.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/byte_builder.h"

namespace kliv_test {

using Bytes = std::vector<uint8_t>;
using Child = std::pair<std::string, Bytes>;

inline Bytes Leaf(const char* tag, const Bytes& body) {
  tkz::test::ByteBuilder b;
  b.Tag(tag).U32(static_cast<uint32_t>(8 + body.size())).Bytes(body);
  return b.Take();
}

inline Bytes Array(const char* tag, const Bytes& body, const std::vector<Child>& children, uint32_t lazy = 0) {
  tkz::test::ByteBuilder b;
  b.Tag(tag).U32(0).U32(0).U32(lazy).Bytes(body).U32(static_cast<uint32_t>(children.size()));
  for (const auto& [name, bytes] : children) b.String(name).Bytes(bytes);
  b.PatchU32(4, static_cast<uint32_t>(b.Size()));
  return b.Take();
}

inline Bytes Word(uint32_t value) {
  return tkz::test::ByteBuilder().U32(value).Take();
}

// A label body: flags 1 and the level.
inline Bytes LabelBody(uint32_t level) {
  return tkz::test::ByteBuilder().U32(1).U32(level).Take();
}

inline Bytes ConfigChunk(const std::vector<float>& values, uint32_t flags = 1) {
  tkz::test::ByteBuilder b;
  b.U32(flags);
  if (flags & 1) {
    b.U32(static_cast<uint32_t>(values.size()));
    for (float v : values) b.F32(v);
  }
  return Leaf("DCFG", b.Take());
}

inline Bytes KeywordsChunk(const std::string& text) {
  return Leaf("DKEY", tkz::test::ByteBuilder().U32(1).String(text).Take());
}

inline Bytes PhmapChunk(const std::vector<std::vector<std::string>>& entries) {
  tkz::test::ByteBuilder b;
  b.U32(1).U32(static_cast<uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    b.U32(static_cast<uint32_t>(entry.size()));
    for (const auto& text : entry) b.String(text);
  }
  return Leaf("DPHM", b.Take());
}

// 49 configuration values: segmentation b, o, s, e, everything else `fill`.
inline std::vector<float> SegmentConfig(float b, float o, float s, float e, float fill = 0.0f) {
  std::vector<float> values(49, fill);
  values[0] = b;
  values[1] = o;
  values[2] = s;
  values[3] = e;
  return values;
}

inline Bytes SampleChunk(const std::vector<Child>& children, uint32_t lazy = 0) {
  return Array("DSAM", Word(0), children, lazy);
}

inline Bytes LabelChunk(uint32_t level, const std::vector<Child>& children) {
  return Array("DLAB", LabelBody(level), children);
}

inline Bytes Root(const std::vector<Child>& placements) {
  return Array("KLIV", Word(0), placements);
}

inline Bytes Placement(const std::vector<Child>& labels) {
  return Array("DPLA", Word(0), labels);
}

// A database whose attack side holds `count` labels, each with one empty sample (the least a label
// needs to be counted), in groups of 256 under parents without samples: "G0\L0" .. "G0\L255",
// "G1\L0", ...; its release side holds one such label "R". (Short child lists keep it quick to read.)
inline Bytes ManyLabelsDatabase(size_t count) {
  const Bytes label = LabelChunk(1, {{"s", SampleChunk({})}});
  std::vector<Child> groups;
  for (size_t first = 0; first < count; first += 256) {
    std::vector<Child> members;
    for (size_t i = first; i < count && i < first + 256; ++i) members.emplace_back("L" + std::to_string(i - first), label);
    groups.emplace_back("G" + std::to_string(first / 256), LabelChunk(0, members));
  }
  return Root({{"attack", Placement(groups)}, {"release", Placement({{"R", LabelChunk(0, {{"s", SampleChunk({})}})}})}});
}

}  // namespace kliv_test
