// The catalogued voice record, the singer table and the voice settings of a synthesis instance.

#include "voicedb/singer_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/byte_builder.h"
#include "voicedb/singer_database.h"

namespace {

using namespace TKZ5;
using tkz::test::ByteBuilder;

ByteBuilder& Utf16(ByteBuilder& bytes, const char16_t* text, int units) {
  for (int i = 0; i < units; ++i) bytes.U16(static_cast<uint16_t>(text[i]));
  return bytes;
}

TEST(VoiceRequest, ReadsTheHostsPackedRecordFieldByField) {
  ByteBuilder bytes;
  bytes.I32(5).I32(16000).I32(1).I32(2).I32(3).I32(4).I32(127);
  Utf16(bytes, u"ABCDEFGHIJKLMNOP", 16);  // 16 units: the name has no terminator of its own
  bytes.I32(0).I32(11).I32(12).I32(13).I32(14).I32(0).I32(15);
  Utf16(bytes, u"second\0\0\0\0\0\0\0\0\0\0", 16);
  bytes.I32(0);
  ASSERT_EQ(bytes.Size(), 124u);

  // Two records back to back, as hosts hand them over.
  std::vector<uint8_t> two(bytes.Get());
  two.insert(two.end(), bytes.Get().begin(), bytes.Get().end());
  two[124] = 7;
  VoiceRequest records[2];
  static_assert(sizeof records == 248);
  std::memcpy(records, two.data(), two.size());

  const VoiceRequest& r = records[0];
  EXPECT_EQ(r.bank, 5);
  EXPECT_EQ(r.program, 16000);
  EXPECT_EQ(std::vector<int>({r.bre, r.bri, r.cle, r.gen, r.ope}), std::vector<int>({1, 2, 3, 4, 127}));
  EXPECT_EQ(r.name[0], u'A');
  EXPECT_EQ(r.name[15], u'P');
  EXPECT_EQ(r.nameEnd, 0);
  EXPECT_EQ(std::vector<int>({r.secondBre, r.secondBri, r.secondCle, r.secondGen}), std::vector<int>({11, 12, 13, 14}));
  EXPECT_EQ(r.reserved1, 0);
  EXPECT_EQ(r.secondExtra, 15);
  EXPECT_EQ(std::u16string(r.secondName), u"second");
  EXPECT_EQ(r.reserved2, 0);
  EXPECT_EQ(records[1].bank, 7);
  // The zero after the name ends a full-length name.
  EXPECT_EQ(std::u16string(r.name), u"ABCDEFGHIJKLMNOP");
}

TEST(SingerInfo, ConstructorsAndTheRequestCarryingTheSlotsIds) {
  const SingerInfo none;
  EXPECT_EQ(none.bank, -1);
  EXPECT_EQ(none.program, -1);
  EXPECT_EQ(none.shared, 0);
  EXPECT_EQ(none.request.ope, 0);
  // A default record has no ids of its own to copy: its request stays all zero.
  const VoiceRequest zero = EmptyVoiceRequest();
  EXPECT_EQ(std::memcmp(&none.request, &zero, sizeof zero), 0);

  VoiceRequest request = EmptyVoiceRequest();
  request.bank = 99;
  request.program = 98;
  request.cle = 64;
  const SingerInfo info(3, 400, 1, request);
  EXPECT_EQ(info.bank, 3);
  EXPECT_EQ(info.program, 400);
  EXPECT_EQ(info.shared, 1);
  EXPECT_EQ(info.request.bank, 3);
  EXPECT_EQ(info.request.program, 400);
  EXPECT_EQ(info.request.cle, 64);
  EXPECT_EQ(SingerInfo(2, 9).request.program, 9);
}

CDBSinger* NewSinger(const char* name) { return new CDBSinger(nullptr, "", name, 44100.0f, 0); }

TEST(SingerArray, SlotsInfosAndIdChecks) {
  CDBSingerArray table(false, 3);
  EXPECT_EQ(table.AppendSlot(), 1);
  CDBSinger* singer = NewSinger("a");
  ASSERT_EQ(table.SetSinger(0, singer), 0);
  EXPECT_EQ(table.SetSinger(3, singer), 1);
  EXPECT_EQ(table.SetSinger(-1, singer), 1);

  VoiceRequest request = EmptyVoiceRequest();
  request.gen = 33;
  EXPECT_EQ(table.SetInfo(0, 127, 16383, 0, &request), 0);
  struct Refused {
    int index, bank, program;
  } refused[] = {{3, 0, 0}, {-1, 0, 0}, {1, 128, 0}, {1, -2, 0}, {1, 0, 16384}, {1, 0, -2}};
  for (const Refused& c : refused) EXPECT_EQ(table.SetInfo(c.index, c.bank, c.program, 0, nullptr), 1) << c.index;
  EXPECT_EQ(table.SetInfo(1, -1, -1, 0, nullptr), 0);  // an unbound slot

  int bank = -5, program = -5;
  VoiceRequest out = EmptyVoiceRequest();
  for (int index : {3, -1}) {
    EXPECT_EQ(table.GetIds(index, &bank, &program), 1);
    EXPECT_EQ(table.GetInfo(index, &bank, &program, &out), 1);
    EXPECT_EQ(bank, -5);
    EXPECT_EQ(program, -5);
  }
  EXPECT_EQ(table.GetIds(2, &bank, &program), 2);
  ASSERT_EQ(table.GetInfo(0, &bank, &program, &out), 0);
  EXPECT_EQ(bank, 127);
  EXPECT_EQ(program, 16383);
  EXPECT_EQ(out.gen, 33);
  EXPECT_EQ(out.bank, 127);
  table.infos[0]->program = 20000;  // ids no setter accepts: stored, but reported
  EXPECT_EQ(table.GetIds(0, &bank, &program), 3);
  EXPECT_EQ(program, 20000);
  table.infos[0]->program = 16383;

  EXPECT_EQ(table.FindSinger(127, 16383), singer);
  EXPECT_EQ(table.FindSinger(128, 0), nullptr);
  EXPECT_EQ(table.FindSinger(0, 16384), nullptr);
  EXPECT_EQ(table.FindSinger(-1, -1), nullptr);  // unbound slots are never found by ids
  EXPECT_TRUE(table.HasVoice(127, 16383));
  EXPECT_FALSE(table.HasVoice(1, 1));

  CDBSingerArray none(true, 0);
  EXPECT_EQ(none.GetCount(), 0);
  EXPECT_EQ(none.SetInfo(0, 0, 0, 0, nullptr), 1);
  EXPECT_EQ(none.FindSinger(0, 0), nullptr);
  EXPECT_EQ(none.IsShared(0), 0);
  ASSERT_EQ(none.AppendSlot(), 0);
  EXPECT_EQ(none.GetCount(), 1);
  EXPECT_EQ(none.GetIds(0, &bank, &program), 2);
}

// Slot 0 owns a singer that slot 1 borrows; the destructor deletes it once (a double delete or a leak
// shows under the sanitizers).
TEST(SingerArray, SharedSlotsBorrowAndCompactKeepsTheOwners) {
  auto* table = new CDBSingerArray(true, 2);
  CDBSinger* owner = NewSinger("owner");
  CDBSinger* other = NewSinger("other");
  table->SetSinger(0, owner);
  table->SetInfo(0, 1, 10, 0, nullptr);
  table->SetSinger(1, owner);
  table->SetInfo(1, 2, 20, 1, nullptr);
  ASSERT_EQ(table->AppendSlot(), 0);  // slot 2 stays empty
  ASSERT_EQ(table->AppendSlot(), 0);
  table->SetSinger(3, other);
  table->SetInfo(3, 3, 30, 0, nullptr);
  ASSERT_EQ(table->GetCount(), 4);

  EXPECT_EQ(table->IsShared(1), 1);
  EXPECT_EQ(table->IsShared(0), 0);
  EXPECT_EQ(table->IsShared(2), 0);
  EXPECT_EQ(table->IsShared(4), 0);
  EXPECT_EQ(table->IsSharedById(2, 20), 1);
  EXPECT_EQ(table->IsSharedById(2, 21), 0);
  EXPECT_EQ(table->IsSharedById(-1, 20), 0);
  EXPECT_EQ(table->FindSinger(2, 20), owner);

  table->CompactShared();
  ASSERT_EQ(table->GetCount(), 2);
  EXPECT_EQ(table->SingerAt(0), owner);
  EXPECT_EQ(table->InfoAt(0)->program, 10);
  EXPECT_EQ(table->SingerAt(1), other);
  EXPECT_EQ(table->InfoAt(1)->program, 30);
  EXPECT_FALSE(table->HasVoice(2, 20));
  delete table;

  // Only shared slots: nothing is dropped (and nothing owned is deleted).
  CDBSingerArray borrowed(true, 2);
  CDBSinger* elsewhere = NewSinger("elsewhere");
  borrowed.SetSinger(0, elsewhere);
  borrowed.SetInfo(0, 1, 1, 1, nullptr);
  borrowed.CompactShared();
  EXPECT_EQ(borrowed.GetCount(), 2);
  EXPECT_EQ(borrowed.SingerAt(0), elsewhere);
  delete elsewhere;
}

// Lookups by ids walk only the filled slots of a table mostly empty: slots filled out of order, a slot
// refilled with other ids, appended slots and a compaction all leave the first filled slot with the
// ids as the answer.
TEST(SingerArray, LookupsFindTheFirstFilledSlotWhateverTheOrderOfFilling) {
  CDBSingerArray table(true, 100000);
  CDBSinger* late = NewSinger("late");
  CDBSinger* early = NewSinger("early");
  CDBSinger* moved = NewSinger("moved");
  table.SetSinger(90000, late);
  table.SetInfo(90000, 4, 40, 0, nullptr);
  table.SetSinger(50, early);
  table.SetInfo(50, 4, 40, 0, nullptr);
  EXPECT_EQ(table.FindSinger(4, 40), early);
  table.SetSinger(7, moved);
  table.SetInfo(7, 5, 50, 0, nullptr);
  EXPECT_EQ(table.FindSinger(5, 50), moved);
  table.SetInfo(7, 6, 60, 0, nullptr);  // refilled: the old ids are gone, the new ones found
  EXPECT_EQ(table.FindSinger(5, 50), nullptr);
  EXPECT_EQ(table.FindSinger(6, 60), moved);
  ASSERT_EQ(table.AppendSlot(), 0);
  const int added = table.GetCount() - 1;
  EXPECT_EQ(table.FindSinger(4, 41), nullptr);
  table.SetSinger(added, early);
  table.SetInfo(added, 4, 41, 1, nullptr);
  EXPECT_EQ(table.FindSinger(4, 41), early);
  EXPECT_EQ(table.IsSharedById(4, 41), 1);

  table.CompactShared();  // keeps slots 7, 50 and 90000, in that order
  ASSERT_EQ(table.GetCount(), 3);
  EXPECT_EQ(table.SingerAt(0), moved);
  EXPECT_EQ(table.FindSinger(6, 60), moved);
  EXPECT_EQ(table.FindSinger(4, 40), early);
  EXPECT_FALSE(table.HasVoice(4, 41));
  table.SetInfo(0, 4, 40, 0, nullptr);  // now the first slot with those ids
  EXPECT_EQ(table.FindSinger(4, 40), moved);
  ASSERT_EQ(table.AppendSlot(), 0);
  table.SetSinger(3, late);
  table.SetInfo(3, 9, 90, 1, nullptr);
  EXPECT_EQ(table.FindSinger(9, 90), late);
}

// The voice list keeps only the records that hold something: every other index reads as the zero
// record, a zero record written over a stored one clears it, and indexes past the end are ignored.
TEST(VoiceRequestTable, AbsentIndexesReadAsTheZeroRecord) {
  VoiceRequestTable table;
  EXPECT_TRUE(table.empty());
  table.Reset(983039);
  ASSERT_EQ(table.size(), 983039u);
  VoiceRequest a = EmptyVoiceRequest();
  a.bank = 3;
  a.ope = 64;
  VoiceRequest b = EmptyVoiceRequest();
  b.name[0] = u'b';
  table.Set(0, a);
  table.Set(1, b);
  table.Set(983038, a);
  table.Set(500, b);  // out of order
  table.Set(983039, a);  // past the end
  table.Set(7, EmptyVoiceRequest());
  const VoiceRequest zero = EmptyVoiceRequest();
  EXPECT_EQ(table[0].ope, 64);
  EXPECT_EQ(table[1].name[0], u'b');
  EXPECT_EQ(table[500].name[0], u'b');
  EXPECT_EQ(table[983038].bank, 3);
  for (const size_t absent : {size_t{2}, size_t{7}, size_t{499}, size_t{501}, size_t{983037}, size_t{983039}}) {
    EXPECT_EQ(std::memcmp(&table[absent], &zero, sizeof zero), 0) << absent;
  }
  ASSERT_EQ(table.Stored().size(), 4u);
  EXPECT_EQ(table.Stored()[1].index, 1);
  EXPECT_EQ(table.Stored()[2].index, 500);
  EXPECT_EQ(table.FirstZeroIndex(), 2u);
  table.Set(1, EmptyVoiceRequest());
  EXPECT_EQ(table.Stored().size(), 3u);
  EXPECT_EQ(table.FirstZeroIndex(), 1u);
  VoiceRequestTable full;
  full.Reset(2);
  full.Set(0, a);
  full.Set(1, b);
  EXPECT_EQ(full.FirstZeroIndex(), 2u);
  table.Reset(0);
  EXPECT_TRUE(table.Stored().empty());
}

// A table of many slots of which few are filled grows and compacts with its empty slots left empty:
// slots appended after a compaction start empty, also where a slot held a singer without an info.
TEST(SingerArray, AppendedSlotsStartEmptyAfterGrowthAndCompaction) {
  CDBSingerArray table(true, 983039);
  CDBSinger* kept = NewSinger("kept");
  CDBSinger* stray = NewSinger("stray");
  table.SetSinger(900000, kept);
  table.SetInfo(900000, 1, 1, 0, nullptr);
  table.SetSinger(950000, stray);  // no info: the table does not own it
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(table.AppendSlot(), 0);
    const int added = table.GetCount() - 1;
    EXPECT_EQ(table.SingerAt(added), nullptr);
    EXPECT_EQ(table.InfoAt(added), nullptr);
    table.SetSinger(added, kept);
    table.SetInfo(added, 2, i, 1, nullptr);
  }
  EXPECT_EQ(table.GetCount(), 983139);
  EXPECT_EQ(table.FindSinger(2, 99), kept);
  EXPECT_EQ(table.SingerAt(950000), stray);
  table.CompactShared();
  ASSERT_EQ(table.GetCount(), 1);
  EXPECT_EQ(table.SingerAt(0), kept);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(table.AppendSlot(), 0);
    EXPECT_EQ(table.SingerAt(table.GetCount() - 1), nullptr);
    EXPECT_EQ(table.InfoAt(table.GetCount() - 1), nullptr);
  }
  EXPECT_EQ(table.FindSinger(2, 5), nullptr);
  delete stray;
}

TEST(VoiceParameter, DefaultsClearCopyAndUnitValues) {
  CAVoiceParameter voice;
  EXPECT_EQ(voice.value, 0);
  EXPECT_EQ(std::vector<int>({voice.p0, voice.p1, voice.p2, voice.p3, voice.p4, voice.p5, voice.p6, voice.p7}),
            std::vector<int>({0, 0, 64, 0, 64, 64, 0, 0}));

  struct Case {
    int8_t setting;
    float unit;
  } cases[] = {{0, 0.0f}, {1, 0.0078125f}, {63, 0.4921875f}, {64, 0.5f}, {126, 0.984375f}, {127, 1.0f}};
  for (const Case& c : cases) {
    voice.p0 = voice.p1 = voice.p2 = voice.p3 = voice.p5 = voice.p7 = c.setting;
    for (float unit : {voice.GetP0(), voice.GetP1(), voice.GetP2(), voice.GetP3(), voice.GetP5()}) {
      EXPECT_EQ(unit, c.unit) << int(c.setting);
    }
    EXPECT_EQ(voice.GetP7(), c.unit * 24.0f) << int(c.setting);
  }

  voice.value = 9;
  voice.p0 = 1;
  voice.p6 = 2;
  voice.SetDefaults();
  EXPECT_EQ(std::vector<int>({voice.p0, voice.p1, voice.p2, voice.p3, voice.p4, voice.p5, voice.p6, voice.p7}),
            std::vector<int>({1, 0, 64, 0, 64, 64, 2, 0}));
  voice.p7 = 100;
  CAVoiceParameter copy;
  copy.p7 = 5;
  voice.CopyTo(&copy);
  EXPECT_EQ(copy.value, 9);
  EXPECT_EQ(copy.p0, 1);
  EXPECT_EQ(copy.p6, 2);
  EXPECT_EQ(copy.p7, 5);  // p7 is not copied
  voice.Clear();
  EXPECT_EQ(voice.value, 0);
  EXPECT_EQ(std::vector<int>({voice.p0, voice.p2, voice.p4, voice.p5, voice.p6, voice.p7}),
            std::vector<int>({0, 0, 0, 0, 0, 0}));
}

}  // namespace
