// The analysis side's tag registry: every registered tag makes its class, with the tag and name a
// new object of that class has.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kliv/db/kliv_database.h"
#include "kliv/db/kliv_leaf_chunks.h"
#include "npw/base/chunk.h"
#include "npw/base/chunk_stream.h"
#include "npw/base/envelope.h"
#include "npw/base/sound_io.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "npw/sms/resonance.h"
#include "npw/sms/sms_collection.h"

namespace NPW {
namespace {

template <class T>
bool Is(CChunk* chunk) {
  return dynamic_cast<T*>(chunk) != nullptr;
}

TEST(ChunkRegistry, EveryTagMakesItsClass) {
  // Names are those the classes are constructed with; the KLIV database's leaves carry the names they
  // are found by, and a sample starts without one (names read from a file replace them all).
  const struct {
    const char tag[5];
    const char madeTag[5];
    const char* name;
    bool (*isClass)(CChunk*);
  } cases[] = {
      {"ARR ", "ARR ", "default", Is<CChunkArray>},      {"ENV ", "ENV ", "default", Is<CEnvelope>},
      {"SND ", "SND ", "default", Is<CSoundIO>},         {"FRM ", "FRM2", "default", Is<CSMSFrame>},
      {"FRM2", "FRM2", "default", Is<CSMSFrame>},        {"RGN ", "RGN ", "default", Is<CSMSRegion>},
      {"GTRK", "GTRK", "default", Is<CSMSGenericTrack>}, {"GEN ", "GEN ", "default", Is<CSMSGeneric>},
      {"SMS2", "SMS2", "default", Is<CSMSCollection>},   {"RESO", "RESO", "default", Is<CResonance>},
      {"KLIV", "KLIV", "default", Is<CDBKLIV>},          {"DPLA", "DPLA", "default", Is<CDBKLIVPlacement>},
      {"DLAB", "DLAB", "default", Is<CDBKLIVLabel>},     {"DSAM", "DSAM", "", Is<CDBKLIVSample>},
      {"DCFG", "DCFG", "config", Is<CDBKLIVConfig>},     {"DKEY", "DKEY", "keywords", Is<CDBKLIVKeywords>},
      {"DPHM", "DPHM", "phmap", Is<CDBKLIVPhmap>},       {"DBLN", "DBLN", "baseline", Is<CDBKLIVBaseline>},
  };
  static_assert(std::size(cases) == 18);
  for (const auto& c : cases) {
    std::unique_ptr<CChunk> chunk(CreateChunkByTag(MakeTag(c.tag)));
    ASSERT_NE(chunk, nullptr) << c.tag;
    EXPECT_TRUE(c.isClass(chunk.get())) << c.tag;
    EXPECT_EQ(chunk->tag, MakeTag(c.madeTag)) << c.tag;
    ASSERT_NE(chunk->GetName(), nullptr) << c.tag;
    EXPECT_STREQ(chunk->GetName(), c.name) << c.tag;
  }
  EXPECT_EQ(CreateChunkByTag(MakeTag("XXXX")), nullptr);
}

}  // namespace
}  // namespace NPW
