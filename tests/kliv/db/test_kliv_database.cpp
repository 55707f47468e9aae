// The compact KLIV database tree: opening a file built byte by byte from the layout, the lazy sample
// children, finding labels by path, loading placeholders on demand, bad files, and writing back.

#include "kliv/db/kliv_database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kliv/db/kliv_images.h"
#include "support/byte_builder.h"
#include "support/failing_paths.h"

namespace kliv_test {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::TempFile;

Bytes BaselineChunk(float f0) {
  return Leaf("DBLN", ByteBuilder().U32(1).U32(1).F32(0.0f).F32(0.0f).F32(f0).Take());
}

// attack: label "A" (keywords, phmap, config) holding sub-label "B" with sample "s" (baseline, config)
// and sample "t"; no release side.
Bytes AttackOnlyDatabase(uint32_t sampleLazy = 0, uint32_t labelBFlags = 1) {
  const Bytes sampleS = SampleChunk({{"baseline", BaselineChunk(220.0f)}, {"config", ConfigChunk({0.1f, 0.2f})}},
                                    sampleLazy);
  const Bytes sampleT = SampleChunk({{"config", ConfigChunk({0.5f})}});
  Bytes labelB;
  if (labelBFlags & 1) {
    labelB = LabelChunk(1, {{"s", sampleS}});
  } else {
    labelB = Array("DLAB", Word(labelBFlags), {{"s", sampleS}});
  }
  const Bytes labelA = LabelChunk(0, {{"keywords", KeywordsChunk("soft")},
                                      {"phmap", PhmapChunk({{"t", "tt"}})},
                                      {"B", labelB},
                                      {"t", sampleT},
                                      {"config", ConfigChunk({1.0f})}});
  return Root({{"attack", Placement({{"A", labelA}})}});
}

KlivLabelPath PathOf(std::initializer_list<const char*> names) {
  KlivLabelPath path{};
  path.depth = static_cast<int32_t>(names.size());
  int i = 0;
  for (const char* name : names) std::strncpy(path.names[i++], name, 64);
  return path;
}

struct OpenDatabase {
  explicit OpenDatabase(const Bytes& bytes) {
    file.Write(bytes);
    status = root.Open(file.path().c_str());
  }
  TempFile file{".dat"};
  NPW::CDBKLIV root;
  int status = -1;
};

NPW::CDBKLIVSample* SampleS(NPW::CDBKLIV& root) {
  NPW::CDBKLIVLabel* b = root.FindLabel(0, PathOf({"A", "B"}));
  return b != nullptr && b->GetSampleCount() == 1 ? b->GetSamples()[0] : nullptr;
}

TEST(KlivDatabase, OpensAFileWithOnlyAnAttackSide) {
  OpenDatabase db(AttackOnlyDatabase());
  ASSERT_EQ(db.status, 0);
  EXPECT_STREQ(db.root.GetName(), db.file.path().c_str());
  ASSERT_NE(db.root.GetAttackPlacement(), nullptr);
  EXPECT_EQ(db.root.GetReleasePlacement(), nullptr);
  EXPECT_EQ(db.root.FindLabel(1, PathOf({"A"})), nullptr);
  ASSERT_EQ(db.root.GetAttackPlacement()->GetLabelCount(), 1);
  NPW::CDBKLIVLabel* a = db.root.GetAttackPlacement()->GetLabels()[0];
  EXPECT_STREQ(a->GetName(), "A");
  EXPECT_EQ(a->GetLevel(), 0u);
  ASSERT_NE(a->GetKeywords(), nullptr);
  EXPECT_EQ(a->GetKeywords()->text, "soft");
  ASSERT_NE(a->GetPhmap(), nullptr);
  ASSERT_NE(a->GetConfig(), nullptr);
  EXPECT_EQ(a->GetSubLabelCount(), 1);
  EXPECT_EQ(a->GetSampleCount(), 1);
  EXPECT_EQ(a->GetSubLabels()[0]->GetLevel(), 1u);
}

TEST(KlivDatabase, FindLabelFollowsThePathBelowASide) {
  OpenDatabase db(AttackOnlyDatabase());
  ASSERT_EQ(db.status, 0);
  EXPECT_NE(db.root.FindLabel(0, PathOf({"A", "B"})), nullptr);
  EXPECT_EQ(db.root.FindLabel(0, PathOf({"A", "X"})), nullptr);   // second name missing
  EXPECT_EQ(db.root.FindLabel(2, PathOf({"A"})), nullptr);        // no third side
  EXPECT_EQ(db.root.FindLabel(-1, PathOf({"A"})), nullptr);       // negative sides mean release
  KlivLabelPath empty = PathOf({"A"});
  empty.depth = 0;
  EXPECT_EQ(db.root.FindLabel(0, empty), nullptr);
  KlivLabelPath deep = PathOf({"A", "B"});
  deep.depth = 5;
  EXPECT_EQ(db.root.FindLabel(0, deep), nullptr);
  // A component naming a sample or a leaf is not a label.
  EXPECT_EQ(db.root.FindLabel(0, PathOf({"A", "t"})), nullptr);
  EXPECT_EQ(db.root.FindLabel(0, PathOf({"A", "keywords"})), nullptr);
  // A slot filled to 65 characters without a terminator names nothing.
  KlivLabelPath unterminated = PathOf({"A"});
  std::memset(unterminated.names[0], 'A', 65);
  EXPECT_EQ(db.root.FindLabel(0, unterminated), nullptr);
}

TEST(KlivDatabase, SampleConfigurationIsLoadedAndOtherChildrenStayInTheFile) {
  for (uint32_t lazy : {0u, 1u}) {
    OpenDatabase db(AttackOnlyDatabase(lazy));
    ASSERT_EQ(db.status, 0);
    NPW::CDBKLIVSample* s = SampleS(db.root);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->placeholder, 0);
    ASSERT_EQ(s->GetChildCount(), 2);
    EXPECT_EQ(s->GetChild(0)->tag, NPW::MakeTag("EMPT"));
    EXPECT_STREQ(s->GetChild(0)->GetName(), "baseline");
    ASSERT_NE(s->GetConfig(), nullptr);
    EXPECT_EQ(s->GetChild(1), s->GetConfig());  // the loaded configuration is the last child
    EXPECT_EQ(s->GetConfig()->values, (std::vector<float>{0.1f, 0.2f}));
  }
}

TEST(KlivDatabase, LoadChildByNameReadsAFreshCopyEachTime) {
  OpenDatabase db(AttackOnlyDatabase());
  ASSERT_EQ(db.status, 0);
  NPW::CDBKLIVSample* s = SampleS(db.root);
  ASSERT_NE(s, nullptr);
  const int64_t before = db.root.GetStream()->GetPosition();
  std::unique_ptr<NPW::CChunk> first(NPW::LoadChildByName(s, "baseline"));
  std::unique_ptr<NPW::CChunk> second(NPW::LoadChildByName(s, "baseline"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(db.root.GetStream()->GetPosition(), before);
  auto* baseline = dynamic_cast<NPW::CDBKLIVBaseline*>(first.get());
  ASSERT_NE(baseline, nullptr);
  ASSERT_EQ(baseline->points.size(), 1u);
  EXPECT_EQ(baseline->points[0].f0, 220.0f);
  EXPECT_EQ(first->GetParent(), s);
  EXPECT_EQ(s->GetChildCount(), 2);  // the placeholder stays, the copy is not added
  // Engines load on their own threads with no lock: each load reads the file by position, so every copy
  // is whole and neither the database's stream nor its file moves.
  const long fileBefore = std::ftell(db.root.GetStream()->GetFile());
  std::vector<int> whole(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        std::unique_ptr<NPW::CChunk> copy(NPW::LoadChildByName(s, "baseline"));
        auto* points = dynamic_cast<NPW::CDBKLIVBaseline*>(copy.get());
        if (points != nullptr && points->points.size() == 1 && points->points[0].f0 == 220.0f) ++whole[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(whole[t], 40) << "thread " << t;
  EXPECT_EQ(db.root.GetStream()->GetPosition(), before);
  EXPECT_EQ(std::ftell(db.root.GetStream()->GetFile()), fileBefore);
  // A loaded child, a missing one and a tree without a file give nothing.
  EXPECT_EQ(NPW::LoadChildByName(s, "config"), nullptr);
  EXPECT_EQ(NPW::LoadChildByName(s, "kvrna"), nullptr);
  db.root.Close();
  EXPECT_EQ(NPW::LoadChildByName(s, "baseline"), nullptr);
}

TEST(KlivDatabase, LabelWithoutLevelFlagKeepsLevelZero) {
  OpenDatabase db(AttackOnlyDatabase(0, 0));
  ASSERT_EQ(db.status, 0);
  NPW::CDBKLIVLabel* b = db.root.FindLabel(0, PathOf({"A", "B"}));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->flags, 0u);
  EXPECT_EQ(b->GetLevel(), 0u);
  EXPECT_EQ(b->GetSampleCount(), 1);
}

TEST(KlivDatabase, MissingTruncatedAndForeignFilesDoNotOpen) {
  NPW::CDBKLIV root;
  EXPECT_EQ(root.Open("/nonexistent/kliv.dat"), 1);
  EXPECT_EQ(root.GetStream(), nullptr);
  const Bytes whole = AttackOnlyDatabase();
  // Every cut of the file is reported, and leaves an empty root without a file.
  for (size_t cut : {size_t{0}, size_t{4}, size_t{12}, whole.size() / 2, whole.size() - 1}) {
    OpenDatabase db(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    EXPECT_EQ(db.status, 2) << cut;
    EXPECT_EQ(db.root.GetChildCount(), 0) << cut;
    EXPECT_EQ(db.root.GetStream(), nullptr) << cut;
    EXPECT_EQ(db.root.GetAttackPlacement(), nullptr) << cut;
  }
  Bytes foreign = whole;
  std::memcpy(foreign.data(), "ARR ", 4);
  OpenDatabase db(foreign);
  EXPECT_EQ(db.status, 2);
  // A sample whose configuration count runs past the chunk makes the file corrupt.
  const Bytes badConfig = Leaf("DCFG", ByteBuilder().U32(1).U32(100).F32(1).Take());
  OpenDatabase bad(Root({{"attack", Placement({{"A", LabelChunk(0, {{"s", SampleChunk({{"config", badConfig}})}})}})}}));
  EXPECT_EQ(bad.status, 2);
}

TEST(KlivDatabase, SaveFileWritesTheTreeAsReadAndKeepsLoadingFromTheOpenFile) {
  // Configurations stored last, so the rewritten file keeps the child order.
  const Bytes original = AttackOnlyDatabase();
  OpenDatabase db(original);
  ASSERT_EQ(db.status, 0);
  TempFile target{""};
  db.root.SetName(target.path().c_str());
  ASSERT_EQ(db.root.SaveFile(), 0);
  const std::string written = target.path() + ".dat";
  EXPECT_EQ(TempFile::ReadFile(written), original);
  std::remove(written.c_str());
  std::unique_ptr<NPW::CChunk> baseline(NPW::LoadChildByName(SampleS(db.root), "baseline"));
  EXPECT_NE(baseline, nullptr);
  db.root.SetName("/nonexistent/dir/kliv");
  EXPECT_EQ(db.root.SaveFile(), 1);
  // A folder that cannot be written: reported, and nothing is left there.
  tkz::test::FailingPaths paths;
  db.root.SetName(paths.Unwritable("kliv").c_str());
  EXPECT_EQ(db.root.SaveFile(), 1);
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
}

TEST(KlivDatabase, EnsurePlacementsAddsMissingSidesOnce) {
  NPW::CDBKLIV root;
  EXPECT_EQ(root.EnsurePlacements(), 0);
  EXPECT_EQ(root.EnsurePlacements(), 0);
  ASSERT_EQ(root.GetChildCount(), 2);
  EXPECT_STREQ(root.GetChild(0)->GetName(), "attack");
  EXPECT_STREQ(root.GetChild(1)->GetName(), "release");
  EXPECT_EQ(root.GetAttackPlacement(), nullptr);  // set by reading only
  EXPECT_EQ(root.Close(), 1);
}

TEST(KlivDatabase, AFileBuiltFromTheLayoutEqualsTheWritersFile) {
  // One label with keywords and configuration, holding one sample with its configuration.
  const Bytes layout = Root({{"attack", Placement({{"L", LabelChunk(0, {{"keywords", KeywordsChunk("vibrato")},
                                                                        {"config", ConfigChunk({1.0f, 2.0f})},
                                                                        {"s", SampleChunk({{"config", ConfigChunk(
                                                                                  SegmentConfig(0.1f, 0.2f, 0.3f, 0.4f))}})}})}})},
                             {"release", Placement({})}});
  NPW::CDBKLIV root;
  root.EnsurePlacements();
  auto* label = new NPW::CDBKLIVLabel;
  label->SetName("L");
  static_cast<NPW::CChunkArray*>(root.FindChild("attack"))->AddChild(label);
  auto* keywords = new NPW::CDBKLIVKeywords;
  keywords->text = "vibrato";
  label->AddChild(keywords);
  auto* config = new NPW::CDBKLIVConfig;
  config->values = {1.0f, 2.0f};
  label->AddChild(config);
  auto* sample = new NPW::CDBKLIVSample;
  sample->SetName("s");
  label->AddChild(sample);
  auto* sampleConfig = new NPW::CDBKLIVConfig;
  sampleConfig->values = SegmentConfig(0.1f, 0.2f, 0.3f, 0.4f);
  sample->AddChild(sampleConfig);
  TempFile target{""};
  root.SetName(target.path().c_str());
  ASSERT_EQ(root.SaveFile(), 0);
  const std::string written = target.path() + ".dat";
  EXPECT_EQ(TempFile::ReadFile(written), layout);
  // And the layout reads back into the same tree.
  OpenDatabase db(layout);
  ASSERT_EQ(db.status, 0);
  NPW::CDBKLIVLabel* read = db.root.FindLabel(0, PathOf({"L"}));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetKeywords()->text, "vibrato");
  ASSERT_EQ(read->GetSampleCount(), 1);
  EXPECT_EQ(read->GetSamples()[0]->GetConfig()->values, sampleConfig->values);
  std::remove(written.c_str());
}

}  // namespace
}  // namespace kliv_test
