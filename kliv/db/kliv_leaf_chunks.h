#pragma once

// The four small leaf chunks of a compact KLIV database: a label's or sample's configuration values
// ("DCFG"), a label's keyword text ("DKEY") and phoneme alias map ("DPHM"), and a sample's baseline
// pitch curve ("DBLN"). Each body starts with a flags word whose bit 0 says whether the payload follows;
// the whole word is written back as it was read.
//
//   auto* config = new NPW::CDBKLIVConfig;      // flags 1, so a new chunk writes its payload
//   config->values.assign(49, 0.0f);            // indexed by the key-name table (kliv_key_names.h)
//   sample->AddChild(config);
//
// Reading replaces the payload (it never appends) and checks every count and length against the
// chunk before allocating; a count that cannot be there makes the chunk corrupt (its reader drops it).

#include <cstdint>
#include <string>
#include <vector>

#include "npw/base/chunk.h"

namespace NPW {

// Configuration values; value i is the value of key i of the key-name table.
class CDBKLIVConfig : public CChunk {
 public:
  CDBKLIVConfig();
  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;
  template <class Io>
  int Transfer(Io& io);

  std::vector<float> values;
  uint32_t flags = 1;
};

// A label's keyword text ("vibrato" in it marks the label's samples as vibrato samples).
class CDBKLIVKeywords : public CChunk {
 public:
  CDBKLIVKeywords();
  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;
  template <class Io>
  int Transfer(Io& io);

  std::string text;
  uint32_t flags = 1;
};

// A label's phoneme alias map: in every entry string 0 names a sample of the label and strings 1..m-1
// are other names under which that sample may be asked for.
class CDBKLIVPhmap : public CChunk {
 public:
  CDBKLIVPhmap();
  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;
  template <class Io>
  int Transfer(Io& io);

  std::vector<std::vector<std::string>> entries;
  uint32_t flags = 1;
};

// One point of a baseline pitch curve: time in seconds on the sample's frame axis, a value the engine
// does not read, f0 in Hz (0 or less: unvoiced).
struct KlivBaselinePoint {
  float time = 0.0f;
  float value = 0.0f;
  float f0 = 0.0f;
};

class CDBKLIVBaseline : public CChunk {
 public:
  CDBKLIVBaseline();
  int WriteBody(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;
  template <class Io>
  int Transfer(Io& io);

  std::vector<KlivBaselinePoint> points;
  uint32_t flags = 1;
};

}  // namespace NPW
