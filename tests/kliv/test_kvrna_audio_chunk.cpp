// The audio block export end to end on the fixture database: units in the synthesis instance's calling
// order until the export reports the end, judged by length, pitch against the target curve, finiteness
// and a restart; and the export's handling of callers' data it cannot use.

#include <gtest/gtest.h>

#include "kliv/kliv_renderer.h"
#include "kliv_audio_fixture.h"
#include "tools/kliv_unit_render.h"

namespace kliv_test {
namespace {

class KlivAudioEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new DatabaseFolder;
    ASSERT_TRUE(folder_->ok);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    db = kvrna_read_compact_kliv_db(folder_->folder.c_str());
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override { kvrna_free_compact_kliv_db(db); }
  static DatabaseFolder* folder_;
  KlivDatabase* db = nullptr;
};

DatabaseFolder* KlivAudioEndToEnd::folder_ = nullptr;

TEST_F(KlivAudioEndToEnd, UnitsRenderToTheirEndOnPitch) {
  using kliv_render::Target;
  struct Case {
    int side;
    std::vector<std::string> path;
    const char* name;
    float duration;
    Target target;
  };
  const Case cases[] = {
      {0, {"soft"}, "a", 1.0f, Target::kSteady},         // attack unit, steady target
      {0, {"soft"}, "multiph", 1.5f, Target::kGlide},    // attack unit of the glide sample, glide target
      {1, {"soft"}, "a", 1.0f, Target::kVibrato},        // release unit, vibrato target
      {1, {"plain", "deep"}, "F0", 0.8f, Target::kGlide},  // release unit, glide target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " side " + std::to_string(c.side));
    kliv_render::UnitSpec spec;
    spec.side = c.side;
    spec.path = c.path;
    spec.name = c.name;
    spec.duration = c.duration;
    spec.target = c.target;
    const kliv_render::UnitResult r = kliv_render::RenderUnit(db, spec);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.finite);
    // The unit ends where its time map reaches the end of the sample's frames, less the last output
    // periods the synthesis keeps as look-ahead and the block that would be partial.
    EXPECT_NEAR(static_cast<double>(r.samples.size()), r.expected, 2 * 256.0 + 1.0);
    EXPECT_GT(r.pitch.size(), r.samples.size() / 44100.0 / 0.02 * 0.6);  // most windows have one pitch
    EXPECT_LT(r.maxPitchError, 25.0);
    ASSERT_EQ(r.restartBlock.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(r.restartBlock[static_cast<size_t>(i)], r.samples[static_cast<size_t>(i)]) << i;
    float peak = 0.0f;
    for (float v : r.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 100.0f);
    EXPECT_LE(peak, 32767.0f);
  }
}

}  // namespace
}  // namespace kliv_test
