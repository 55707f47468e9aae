/*
 * Tests for CDBVoice. They cover building its fixed layout of child arrays from a dictionary and
 * creating the category, unit and part objects of each kind. They also cover finding parts by
 * style name, unit id and key pitch, with blend weights. Articulation lookups follow a unit's
 * alias to another phoneme's unit, note-to-note lookups match on middle pitch and interval, and
 * vibrato lookups return a section index. The VoiceLookups fixture puts a voice under a dictionary
 * root and builds its children before each test; Unit builds a unit whose parts carry the given
 * key pitches.
 */
#include "voicedb/voice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "voicedb/unit_fixtures.h"

namespace {

using namespace TKZ5;

std::vector<std::string> ChildNames(const CChunkArray* array) {
  std::vector<std::string> names;
  // A null array gives an empty list.
  for (int i = 0; array != nullptr && i < array->GetChildCount(); ++i) names.push_back(array->GetChild(i)->GetName());
  return names;
}

CChunkArray* ArrayAt(const CChunkArray* array, const char* name) {
  // Null when no child has the name or the child is not an array.
  return dynamic_cast<CChunkArray*>(array->FindChild(name));
}

// The layout is four arrays, and articulation holds one category per dictionary phoneme whose
// phonemeIndex is its position. A second BuildChildren adds nothing: every count stays the same.
TEST(Voice, BuildChildrenCompletesTheLayoutOnce) {
  const auto dictionary = tkz::test::MakeDictionary({"a", "i", "Sil"});
  CDBVoice voice;
  EXPECT_EQ(voice.separate, 1);
  ASSERT_EQ(voice.BuildChildren(dictionary.get()), 0);
  EXPECT_EQ(ChildNames(&voice), (std::vector<std::string>{"stationary", "articulation", "note", "vibrato"}));
  CChunkArray* articulation = ArrayAt(&voice, "articulation");
  EXPECT_EQ(ChildNames(articulation), (std::vector<std::string>{"a", "i", "Sil"}));
  for (int i = 0; i < 3; ++i) {
    auto* category = dynamic_cast<CDBVArticulation*>(articulation->GetChild(i));
    ASSERT_NE(category, nullptr);
    EXPECT_EQ(category->phonemeIndex, i);
  }
  CChunkArray* note = ArrayAt(&voice, "note");
  EXPECT_EQ(ChildNames(note), (std::vector<std::string>{"notetonote", "attack", "release"}));
  // The voice's cached pointers are the same arrays found by name.
  EXPECT_EQ(voice.stationary, ArrayAt(&voice, "stationary"));
  EXPECT_EQ(voice.articulation, articulation);
  EXPECT_EQ(voice.vibrato, ArrayAt(&voice, "vibrato"));
  EXPECT_EQ(voice.noteAttack, ArrayAt(note, "attack"));
  EXPECT_EQ(voice.noteToNote, ArrayAt(note, "notetonote"));
  EXPECT_EQ(voice.noteRelease, ArrayAt(note, "release"));
  ASSERT_EQ(voice.BuildChildren(dictionary.get()), 0);
  EXPECT_EQ(voice.GetChildCount(), 4);
  EXPECT_EQ(articulation->GetChildCount(), 3);
  EXPECT_EQ(note->GetChildCount(), 3);

  CDBVoice bare;
  bare.BuildChildren(nullptr);
  // Even with no dictionary the articulation array exists, with no categories; the result is
  // dereferenced without a check.
  EXPECT_EQ(ArrayAt(&bare, "articulation")->GetChildCount(), 0);
}

TEST(Voice, CreatesFamiliesByKind) {
  // Kinds 0 to 5 each create all three levels; 6, -1 and 7 create nothing.
  for (int kind = 0; kind < 6; ++kind) {
    std::unique_ptr<CDBData> category(CDBVoice::CreateCategory(kind));
    std::unique_ptr<CDBDataPhU> phu(CDBVoice::CreatePhU(kind));
    std::unique_ptr<CDBDataPhUPart> part(CDBVoice::CreatePart(kind));
    ASSERT_NE(category, nullptr);
    ASSERT_NE(phu, nullptr);
    ASSERT_NE(part, nullptr);
    // The three levels of one family share the first three characters of their tags.
    EXPECT_EQ(category->tag & 0xffffff, phu->tag & 0xffffff) << kind;
    EXPECT_EQ(phu->tag & 0xffffff, part->tag & 0xffffff) << kind;
  }
  EXPECT_EQ(CDBVoice::CreateCategory(6), nullptr);
  EXPECT_EQ(CDBVoice::CreatePhU(-1), nullptr);
  EXPECT_EQ(CDBVoice::CreatePart(7), nullptr);
  EXPECT_EQ(std::unique_ptr<CDBData>(CDBVoice::CreateCategory(CDBVoice::kNoteToNote))->tag, MakeTag("NTN "));
}

// A unit of the kind with parts of the given keys (note-to-note parts: pairs of keys).
template <class PhU, class Part>
PhU* Unit(int32_t id, std::initializer_list<float> keys) {
  auto* phu = new PhU();
  phu->phuId = id;
  for (float key : keys) {
    auto* part = new Part();
    part->keyPitch = key;
    // Parts are added in the order of keys, so PartAt(i) holds keys[i].
    phu->AddChild(part);
  }
  return phu;
}

class VoiceLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three phonemes give articulation categories "a", "i" and "k" at indices 0, 1 and 2.
    root_.dictionary = tkz::test::MakeDictionary({"a", "i", "k"});
    voice_ = new CDBVoice();
    voice_->SetName("voice");
    root_.AddChild(voice_);
    voice_->BuildChildren(root_.dictionary.get());
  }
  tkz::test::DictionaryRoot root_;
  CDBVoice* voice_ = nullptr;
  // Outputs start as values no lookup yields, so each check shows the lookup wrote them.
  CDBDataPhUPart* a_ = nullptr;
  CDBDataPhUPart* b_ = nullptr;
  float wa_ = -1.0f;
  float wb_ = -1.0f;
};

TEST_F(VoiceLookups, StationaryAndNoteParts) {
  auto* normal = new CDBVStationary();
  normal->SetName("normal");
  normal->AddChild(Unit<CDBVStationaryPhU, CDBVStationaryPhUPart>(1, {6000.0f, 6200.0f}));
  EXPECT_EQ(voice_->AddToStationary(normal), 0);
  // 6100 lies halfway between the keys 6000 and 6200, so the first weight is 0.5.
  EXPECT_EQ(voice_->FindStationaryParts("normal", 1, 6100.0f, &a_, &b_, &wa_, &wb_), 0);
  EXPECT_NE(a_, nullptr);
  EXPECT_NE(b_, nullptr);
  EXPECT_FLOAT_EQ(wa_, 0.5f);
  // A missing unit id or category returns 1, and a_ is cleared.
  EXPECT_EQ(voice_->FindStationaryParts("normal", 2, 6100.0f, &a_, &b_, &wa_, &wb_), 1);
  EXPECT_EQ(a_, nullptr);
  EXPECT_EQ(voice_->FindStationaryParts("soft", 1, 6100.0f, &a_, &b_, &wa_, &wb_), 1);

  auto* attack = new CDBVNoteAttack();
  attack->SetName("normal");
  attack->AddChild(Unit<CDBVNoteAttackPhU, CDBVNoteAttackPhUPart>(0, {6000.0f}));
  EXPECT_EQ(voice_->AddToNoteAttack(attack), 0);
  // With a single part at 6000, a request at 6500 still gets that part.
  EXPECT_EQ(voice_->FindNoteAttackParts("normal", 0, 6500.0f, &a_, &b_, &wa_, &wb_), 0);
  EXPECT_NE(a_, nullptr);
  // Missing categories and units leave the outputs cleared and succeed.
  EXPECT_EQ(voice_->FindNoteReleaseParts("normal", 0, 6500.0f, &a_, &b_, &wa_, &wb_), 0);
  EXPECT_EQ(a_, nullptr);
  EXPECT_EQ(voice_->FindNoteAttackParts("normal", 9, 6500.0f, &a_, &b_, &wa_, &wb_), 0);
  EXPECT_EQ(a_, nullptr);
  // A null category also returns 0.
  EXPECT_EQ(voice_->SelectPartsInCategory(nullptr, 0, 6000.0f, &a_, &b_, &wa_, &wb_), 0);
  EXPECT_EQ(voice_->SelectPartsInCategory(attack, 0, 6000.0f, &a_, &b_, &wa_, &wb_), 0);
  EXPECT_NE(a_, nullptr);
}

TEST_F(VoiceLookups, ArticulationPartsFollowTheAlias) {
  auto* fromA = dynamic_cast<CDBData*>(voice_->articulation->FindChild("a"));
  auto* fromK = dynamic_cast<CDBData*>(voice_->articulation->FindChild("k"));
  auto* own = Unit<CDBVArticulationTargetPhU, CDBVArticulationTargetPhUPart>(1, {6000.0f});
  // Points unit 1 under "a" at unit 1 under phoneme index 2, "k". The parts then come from that
  // unit, and the alias output receives its id.
  own->aliasFlag = 1;
  own->aliasPhonemeIndex = 2;
  own->aliasPhuId = 1;
  fromA->AddChild(own);
  auto* aliased = Unit<CDBVArticulationTargetPhU, CDBVArticulationTargetPhUPart>(1, {5000.0f, 7000.0f});
  fromK->AddChild(aliased);
  int32_t alias = -1;
  ASSERT_EQ(voice_->FindArticulationParts(0, 1, 6000.0f, &a_, &b_, &wa_, &wb_, &alias), 0);
  EXPECT_EQ(alias, 1);
  EXPECT_EQ(a_, aliased->PartAt(0));
  EXPECT_EQ(b_, aliased->PartAt(1));
  // The aliased unit's keys 5000 and 7000 lie equally far from 6000, so the weight is 0.5.
  EXPECT_FLOAT_EQ(wa_, 0.5f);
  own->aliasFlag = 0;
  // With the flag cleared, the unit's own part is used. A null alias output is accepted.
  ASSERT_EQ(voice_->FindArticulationParts(0, 1, 6000.0f, &a_, &b_, &wa_, &wb_, nullptr), 0);
  EXPECT_EQ(a_, own->PartAt(0));
  own->aliasFlag = 1;
  own->aliasPhuId = 5;  // the alias unit is missing
  EXPECT_EQ(voice_->FindArticulationParts(0, 1, 6000.0f, &a_, &b_, &wa_, &wb_, nullptr), 1);
  EXPECT_EQ(voice_->FindArticulationParts(1, 1, 6000.0f, &a_, &b_, &wa_, &wb_, nullptr), 1);   // no unit under "i"
  EXPECT_EQ(voice_->FindArticulationParts(255, 1, 6000.0f, &a_, &b_, &wa_, &wb_, nullptr), 1); // no phoneme
}

TEST_F(VoiceLookups, NoteToNotePartsByMiddleAndInterval) {
  auto* style = new CDBVNoteToNote();
  style->SetName("normal");
  auto* phu = new CDBVNoteToNotePhU();
  phu->phuId = 0;
  // Requests go from 6000 to 6400: middle 6200, interval 400.
  const float keys[][2] = {{6000.0f, 6400.0f}, {5995.0f, 6400.0f}, {6015.0f, 6400.0f}};
  for (const auto& pair : keys) {
    auto* part = new CDBVNoteToNotePhUPart();
    part->keyPitch = pair[0];
    part->secondKeyPitch = pair[1];
    phu->AddChild(part);
  }
  style->AddChild(phu);
  voice_->AddToNoteToNote(style);
  ASSERT_EQ(voice_->FindNoteToNoteParts("normal", 0, 6000.0f, 6400.0f, &a_, &b_, &wa_, &wb_), 0);
  // An exact pair match returns that part alone, with no second part and weight 0.
  EXPECT_EQ(a_, phu->PartAt(0));  // an exact match alone
  EXPECT_EQ(b_, nullptr);
  EXPECT_EQ(wa_, 0.0f);
  // Without the exact part: distances 0.2 x 2.5 + 0.8 x 5 = 4.5 and 0.2 x 7.5 + 0.8 x 15 = 13.5, so
  // the weight is 4.5^2 / 18^2 = 1/16.
  phu->RemoveChild(0);
  ASSERT_EQ(voice_->FindNoteToNoteParts("normal", 0, 6000.0f, 6400.0f, &a_, &b_, &wa_, &wb_), 0);
  // After removing part 0, the parts with first keys 5995 and 6015 are at indices 0 and 1.
  EXPECT_EQ(a_, phu->PartAt(0));
  EXPECT_EQ(b_, phu->PartAt(1));
  EXPECT_FLOAT_EQ(wa_, 1.0f / 16.0f);
  EXPECT_FLOAT_EQ(wb_, 1.0f / 16.0f);
  // A missing unit id returns 0 with a_ cleared, as for note attacks.
  EXPECT_EQ(voice_->FindNoteToNoteParts("normal", 3, 6000.0f, 6400.0f, &a_, &b_, &wa_, &wb_), 0);
  EXPECT_EQ(a_, nullptr);
}

TEST_F(VoiceLookups, VibratoSections) {
  auto* type = new CDBVVibrato();
  type->SetName("normal");
  auto* phu = new CDBVVibratoPhU();
  phu->phuId = 0;
  auto* part = new CDBVVibratoPhUPart();
  auto* section = new CDBVVibratoSection();
  section->type = 1;
  section->position = 0.4f;
  part->AddSection(section);
  phu->AddChild(part);
  type->AddChild(phu);
  voice_->AddToVibrato(type);
  CDBVVibratoPhUPart* found = nullptr;
  int index = -1;
  // The single section has type 1 at position 0.4; the request at 0.5 with 1 as fourth argument
  // finds it at index 0.
  ASSERT_EQ(voice_->FindVibrato("normal", 0, 0.5f, 1, &found, &index), 0);
  EXPECT_EQ(found, part);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(voice_->FindVibrato("normal", 1, 0.5f, 1, &found, &index), 1);
  EXPECT_EQ(voice_->FindVibrato("wide", 0, 0.5f, 1, &found, &index), 1);
  // Changing the fourth argument from 1 to 0 makes the lookup fail, as do a missing unit id and a
  // missing category name.
  EXPECT_EQ(voice_->FindVibrato("normal", 0, 0.5f, 0, &found, &index), 1);
}

TEST(Voice, AddingToAMissingArrayFails) {
  // Without BuildChildren the voice has no arrays, so adding a category returns -1.
  CDBVoice voice;
  CDBVStationary category;
  EXPECT_EQ(voice.AddToStationary(&category), -1);
  EXPECT_EQ(voice.AddToNoteRelease(&category), -1);
}

}  // namespace
