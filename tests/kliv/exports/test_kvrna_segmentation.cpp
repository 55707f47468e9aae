// The database exports that need no handle: opening and freeing kliv.dat and reading a sample's
// segment durations, with the sample found by name, alias or fallback.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kliv/db/kliv_folder.h"
#include "kliv/db/kliv_images.h"
#include "tkz/kvrna.h"

namespace kliv_test {
namespace {

Bytes Sample(float b, float o, float s, float e) {
  return SampleChunk({{"config", ConfigChunk(SegmentConfig(b, o, s, e))}});
}

// attack: label "L" with samples "a" (0.1, 0.25, 0.4, 0.6), "b" (etime = btime), "c" (etime 0),
// "short" (a configuration of four values), a phmap mapping "a" <- "x" and "missing" <- "y", and a
// sample-free sub-label "a2"; release: label "F" holding only "F0".
Bytes SegmentationDatabase() {
  const Bytes label = LabelChunk(
      0, {{"phmap", PhmapChunk({{"a", "x"}, {"missing", "y"}, {"b", "z"}, {"a", "z"}})},
          {"a", Sample(0.1f, 0.25f, 0.4f, 0.6f)},
          {"b", Sample(0.2f, 0.2f, 0.2f, 0.2f)},
          {"c", Sample(0.0f, 0.1f, 0.1f, 0.0f)},
          {"short", SampleChunk({{"config", ConfigChunk({0.0f, 0.1f, 0.2f, 0.3f})}})},
          {"early", Sample(0.2f, 0.1f, 0.3f, 0.6f)},
          {"late", Sample(0.2f, 0.3f, 0.7f, 0.6f)},
          {"sub", LabelChunk(1, {})}});
  const Bytes release = LabelChunk(0, {{"F0", Sample(0.0f, 0.5f, 1.0f, 2.0f)}});
  return Root({{"attack", Placement({{"L", label}})}, {"release", Placement({{"F", release}})}});
}

KlivLabelPath Path(const char* name) {
  KlivLabelPath path{};
  path.depth = 1;
  std::strcpy(path.names[0], name);
  return path;
}

struct OpenFolder {
  OpenFolder() : folder(SegmentationDatabase()), db(kvrna_read_compact_kliv_db(folder.Path().c_str())) {}
  ~OpenFolder() { kvrna_free_compact_kliv_db(db); }
  KlivFolder folder;
  KlivDatabase* db;
};

TEST(KvrnaDatabase, OpensWithOrWithoutTrailingSeparator) {
  KlivFolder folder(SegmentationDatabase());
  for (const std::string& directory : {folder.Path(), folder.WithSeparator()}) {
    KlivDatabase* db = kvrna_read_compact_kliv_db(directory.c_str());
    EXPECT_NE(db, nullptr) << directory;
    EXPECT_EQ(kvrna_free_compact_kliv_db(db), 0);
  }
  EXPECT_EQ(kvrna_read_compact_kliv_db(""), nullptr);
  EXPECT_EQ(kvrna_read_compact_kliv_db(nullptr), nullptr);
  EXPECT_EQ(kvrna_read_compact_kliv_db("/nonexistent/voice"), nullptr);
  EXPECT_EQ(kvrna_free_compact_kliv_db(nullptr), 0);
  // A truncated file is no database.
  const Bytes whole = SegmentationDatabase();
  folder.Write(Bytes(whole.begin(), whole.end() - 3));
  EXPECT_EQ(kvrna_read_compact_kliv_db(folder.Path().c_str()), nullptr);
}

TEST(KvrnaDatabase, SegmentDurationsOfASample) {
  OpenFolder open;
  ASSERT_NE(open.db, nullptr);
  float d[3] = {-1, -1, -1};
  ASSERT_EQ(kvrna_CKLIVreadSegmentation(open.db, 0, Path("L"), "a", d), 0);
  EXPECT_NEAR(d[0], 0.15f, 1e-6f);
  EXPECT_NEAR(d[1], 0.15f, 1e-6f);
  EXPECT_NEAR(d[2], 0.2f, 1e-6f);
  // Through an alias, and through the "F0" fallback on the release side.
  float alias[3] = {};
  ASSERT_EQ(kvrna_CKLIVreadSegmentation(open.db, 0, Path("L"), "x", alias), 0);
  EXPECT_EQ(alias[2], d[2]);
  ASSERT_EQ(kvrna_CKLIVreadSegmentation(open.db, 1, Path("F"), "anything", d), 0);
  EXPECT_FLOAT_EQ(d[0], 0.5f);
  EXPECT_FLOAT_EQ(d[2], 1.0f);
}

TEST(KvrnaDatabase, SegmentationFailuresLeaveTheOutputAlone) {
  OpenFolder open;
  ASSERT_NE(open.db, nullptr);
  struct Case {
    const char* what;
    KlivDatabase* db;
    int side;
    KlivLabelPath path;
    const char* name;
  };
  KlivLabelPath tooDeep = Path("L");
  tooDeep.depth = 5;
  KlivLabelPath none = Path("L");
  none.depth = 0;
  const Case cases[] = {
      {"etime equal to btime", open.db, 0, Path("L"), "b"},
      {"etime 0", open.db, 0, Path("L"), "c"},
      {"side 2", open.db, 2, Path("L"), "a"},
      {"null database", nullptr, 0, Path("L"), "a"},
      {"missing label", open.db, 0, Path("Q"), "a"},
      {"depth 0", open.db, 0, none, "a"},
      {"depth above 4", open.db, 0, tooDeep, "a"},
      {"alias to a missing sample: no fallback after a match", open.db, 0, Path("L"), "y"},
      {"no sample and no fallback", open.db, 0, Path("L"), "nothing"},
      {"a name that is a label, not a sample", open.db, 0, Path("L"), "sub"},
      {"configuration shorter than 49 values", open.db, 0, Path("L"), "short"},
      {"onset before btime", open.db, 0, Path("L"), "early"},
      {"sustain after etime", open.db, 0, Path("L"), "late"},
      {"null name", open.db, 0, Path("L"), nullptr},
  };
  for (const Case& c : cases) {
    float d[3] = {7, 7, 7};
    EXPECT_EQ(kvrna_CKLIVreadSegmentation(c.db, c.side, c.path, c.name, d), 1) << c.what;
    EXPECT_EQ(d[0], 7.0f) << c.what;
    EXPECT_EQ(d[2], 7.0f) << c.what;
  }
  EXPECT_EQ(kvrna_CKLIVreadSegmentation(open.db, 0, Path("L"), "a", nullptr), 1);
}

TEST(KvrnaDatabase, TheLastMatchingAliasDecides) {
  OpenFolder open;
  ASSERT_NE(open.db, nullptr);
  // "z" is an alias of "b" and then of "a": "a" is taken (b would fail its segmentation).
  float d[3] = {};
  ASSERT_EQ(kvrna_CKLIVreadSegmentation(open.db, 0, Path("L"), "z", d), 0);
  EXPECT_NEAR(d[2], 0.2f, 1e-6f);
}

}  // namespace
}  // namespace kliv_test
