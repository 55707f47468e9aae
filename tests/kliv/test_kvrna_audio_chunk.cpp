// The audio block export end to end on the fixture database.

#include <gtest/gtest.h>

#include "kliv/kliv_renderer.h"
#include "kliv_audio_fixture.h"

namespace kliv_test {
namespace {

TEST(KlivAudioChunk, Smoke) {
  DatabaseFolder folder;
  ASSERT_TRUE(folder.ok);
  KlivDatabase* db = kvrna_read_compact_kliv_db(folder.folder.c_str());
  ASSERT_NE(db, nullptr);
  {
    AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    ASSERT_TRUE(unit.configured);
    std::vector<float> out(256);
    int blocks = 0;
    int r = 0;
    while ((r = unit.Frame(out.data())) == 0 && blocks < 2000) ++blocks;
    printf("blocks=%d r=%d\n", blocks, r);
  }
  kvrna_free_compact_kliv_db(db);
}

}  // namespace
}  // namespace kliv_test
