/*
 * Tests the timbre database chunks: the timbre root (tag "TDB "), its per-phoneme models ("TMM ")
 * and the timbre frames ("TMF ") held in each model's axis arrays. Small fixtures build phoneme
 * dictionaries and byte images. Chunks are written through a ChunkStream to a temporary file and
 * compared byte for byte, or read back from memory images, in both the streamed and the indexed
 * layouts. Other tests check how the phoneme table is filled from the dictionary reached through
 * the parent, how frames are named, valued, selected, sorted and deleted along an axis, and how a
 * frame's tracks are written out and loaded again from the file named by the frame.
 */
#include "voicedb/timbre_database.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chunks/chunk.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "support/byte_builder.h"
#include "voicedb/phonetic_dictionary.h"

namespace TKZ5 {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;
using tkz::test::TempFile;

// ---- fixtures ------------------------------------------------------------------------------------

// A dictionary of names and unvoiced flags, offered by a stand-in for the singer root.
class PhonemeTable : public CPhoneticDictionary {
 public:
  // Each pair becomes one PhonemeRecord, appended in list order, so a phoneme's index in the
  // dictionary is its position in the list. An unvoiced flag of true is stored as 1.
  explicit PhonemeTable(const std::vector<std::pair<std::string, bool>>& list) {
    for (const auto& [name, unvoiced] : list) {
      auto record = std::make_unique<PhonemeRecord>();
      record->SetName(name.c_str());
      record->unvoiced = unvoiced ? 1 : 0;
      phonemes.push_back(std::move(record));
    }
  }
};

// Being a CChunkArray lets it serve as a timbre's parent, and CDBDictionarySource is how the
// timbre reaches the dictionary. The pointer is handed back as given and is not owned; tests pass
// null for a singer without a dictionary.
class SingerStandIn : public CChunkArray, public CDBDictionarySource {
 public:
  explicit SingerStandIn(CPhoneticDictionary* dictionary) : dictionary_(dictionary) {}
  CPhoneticDictionary* GetDictionary() const override { return dictionary_; }

 private:
  CPhoneticDictionary* dictionary_;
};

// a voiced, k unvoiced, i voiced.
const std::vector<std::pair<std::string, bool>> kAKI = {{"a", false}, {"k", true}, {"i", false}};

// The 32-bit size counts the 8 header bytes (tag and size) as well as the body: an 8-byte body
// gives a size of 16.
ByteBuilder ChunkOf(const char* tag, const ByteBuilder& body) {
  ByteBuilder chunk;
  chunk.Tag(tag).U32(static_cast<uint32_t>(8 + body.Size())).Bytes(body.Get());
  return chunk;
}

// An "FRM2" chunk with a time and a pitch in cents (track number, time, component mask, pitch).
ByteBuilder FrameChunk(double time, float pitch) {
  // The body is 4 + 8 + 8 + 4 = 24 bytes, so the whole chunk is 32 bytes.
  ByteBuilder body;
  body.I32(0).F64(time).U64(FrameBits::kPitch | FrameBits::kPitchInCents).F32(pitch);
  return ChunkOf("FRM2", body);
}

// The layout asks only for pitch storage and, optionally, a feature block. The cents bit is ORed
// into the mask after Allocate. Setting every subMask bit marks the two feature words as present.
// The caller owns the frame until it is handed to a CDBTimbreFrame.
CSMSFrame* NewFrame(float pitch, bool withFeatures = false, float dynamics = 0.0f, float opening = 0.0f) {
  auto* frame = new CSMSFrame();
  FrameLayout layout;
  layout.mask = FrameBits::kPitch | (withFeatures ? FrameBits::kFeatureBlock : 0);
  frame->Allocate(layout, 1);
  frame->mask |= FrameBits::kPitchInCents;
  frame->pitch = pitch;
  if (withFeatures) {
    frame->featureBlock->subMask = ~0u;  // every item stored
    frame->featureBlock->Word(kTimbreDynamicsWord) = dynamics;
    frame->featureBlock->Word(kTimbreOpeningWord) = opening;
  }
  return frame;
}

// The ChunkStream lives in its own block, so its lifetime ends before the file is read back. The
// indexed flag selects the indexed layout for the whole write.
std::vector<uint8_t> Written(CChunk& chunk, bool indexed = false) {
  FILE* file = std::tmpfile();
  {
    ChunkStream stream(file, 0);
    stream.indexed = indexed ? 1 : 0;
    chunk.Write(stream);
  }
  std::vector<uint8_t> bytes = tkz::test::ReadAll(file);
  std::fclose(file);
  return bytes;
}

// The read status, 1 also when the stream was marked failed.
int ReadFrom(CChunk& chunk, const std::vector<uint8_t>& bytes, bool indexed = false) {
  // A read that returns 0 but leaves the stream marked failed still counts as 1.
  MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  stream.indexed = indexed ? 1 : 0;
  const int result = chunk.Read(stream);
  return result != 0 || stream.HasFailed() ? 1 : 0;
}

// Copies the first n entries of the phoneme table; n must not exceed kTableSize.
std::vector<int32_t> TableHead(const CDBTimbre& timbre, int n) {
  return std::vector<int32_t>(timbre.phonemeTable, timbre.phonemeTable + n);
}

// True when every entry from `from` up to kTableSize - 1 holds -1, the value of an unmapped
// phoneme.
bool TableEmptyFrom(const CDBTimbre& timbre, int from) {
  for (int p = from; p < CDBTimbre::kTableSize; ++p) {
    if (timbre.phonemeTable[p] != -1) return false;
  }
  return true;
}

// A model whose "pitch" axis holds frames at the given pitches, in that order.
std::unique_ptr<CDBTimbreModel> ModelWithPitches(const std::vector<float>& pitches) {
  // The model has phoneme index 0, and each frame must be accepted with status 0. Frames are
  // appended in the order given and named "0", "1", and so on.
  auto model = std::make_unique<CDBTimbreModel>(0);
  for (float pitch : pitches) EXPECT_EQ(model->AddFrame(new CDBTimbreFrame(NewFrame(pitch)), "pitch"), 0);
  return model;
}

// ---- construction and registry --------------------------------------------------------------------

TEST(TimbreDatabase, ConstructedState) {
  // A new timbre is separate, has no models, and has every table entry at -1.
  CDBTimbre timbre;
  EXPECT_EQ(timbre.tag, MakeTag("TDB "));
  EXPECT_EQ(timbre.separate, 1);
  EXPECT_EQ(timbre.count, 0);
  EXPECT_TRUE(TableEmptyFrom(timbre, 0));

  // The constructor gives the model one "ARR " array per axis code, named by TimbreAxisName and
  // marked separate.
  CDBTimbreModel model(4);
  EXPECT_EQ(model.tag, MakeTag("TMM "));
  EXPECT_EQ(model.separate, 1);
  EXPECT_EQ(model.phonemeIndex, 4);
  ASSERT_EQ(model.count, 3);
  for (int code = 0; code < kTimbreAxisCount; ++code) {
    EXPECT_STREQ(model.GetChild(code)->GetName(), TimbreAxisName(code));
    EXPECT_EQ(model.GetChild(code)->tag, MakeTag("ARR "));
    EXPECT_EQ(model.GetChild(code)->separate, 1);
  }
  EXPECT_EQ(CDBTimbreModel().phonemeIndex, -1);

  // A default timbre frame has no spectral frame, is a placeholder, and has coordinates 0 and 0.6.
  CDBTimbreFrame frame;
  EXPECT_EQ(frame.tag, MakeTag("TMF "));
  EXPECT_STREQ(frame.GetName(), "timbre");
  EXPECT_EQ(frame.placeholder, 1);
  EXPECT_EQ(frame.firstCoordinate, 0.0f);
  EXPECT_EQ(frame.secondCoordinate, 0.6f);
  EXPECT_EQ(frame.frame, nullptr);
}

// Only codes 0 to 2 have names. Lookup by name is case sensitive, so "Pitch" gives -1, and a null
// name gives -1.
TEST(TimbreDatabase, AxisNamesAndCodes) {
  EXPECT_STREQ(TimbreAxisName(0), "pitch");
  EXPECT_STREQ(TimbreAxisName(1), "dynamics");
  EXPECT_STREQ(TimbreAxisName(2), "opening");
  EXPECT_EQ(TimbreAxisName(3), nullptr);
  EXPECT_EQ(TimbreAxisName(-1), nullptr);
  EXPECT_EQ(TimbreAxisCode("opening"), 2);
  EXPECT_EQ(TimbreAxisCode("Pitch"), -1);
  EXPECT_EQ(TimbreAxisCode(nullptr), -1);
}

// The unique_ptrs own the created chunks, and each tag yields an object of its own class.
TEST(TimbreDatabase, RegistryCreatesEachClass) {
  std::unique_ptr<CChunk> timbre(CreateChunkByTag(MakeTag("TDB ")));
  std::unique_ptr<CChunk> model(CreateChunkByTag(MakeTag("TMM ")));
  std::unique_ptr<CChunk> frame(CreateChunkByTag(MakeTag("TMF ")));
  EXPECT_NE(dynamic_cast<CDBTimbre*>(timbre.get()), nullptr);
  EXPECT_NE(dynamic_cast<CDBTimbreModel*>(model.get()), nullptr);
  EXPECT_NE(dynamic_cast<CDBTimbreFrame*>(frame.get()), nullptr);
}

// ---- bodies against the layout --------------------------------------------------------------------

TEST(TimbreDatabase, StreamedBodiesMatchTheLayout) {
  CDBTimbre timbre;
  // The body is only two 32-bit words, 1 then 0; a timbre with no models writes nothing more.
  EXPECT_EQ(Written(timbre), ChunkOf("TDB ", ByteBuilder().I32(1).I32(0)).Get());

  // A separate model writes no children, only the flags and its phoneme index.
  CDBTimbreModel model(7);
  // The third word is the phoneme index 7. The three axis arrays made by the constructor are not
  // part of the body.
  EXPECT_EQ(Written(model), ChunkOf("TMM ", ByteBuilder().I32(1).I32(0).I32(7)).Get());
}

// Reading a streamed model keeps only the children in the image. Here there are none, so the three
// axes made by the constructor are gone.
TEST(TimbreDatabase, ModelReadReplacesTheConstructorsAxes) {
  CDBTimbreModel model;
  ASSERT_EQ(ReadFrom(model, ChunkOf("TMM ", ByteBuilder().I32(1).I32(0).I32(12)).Get()), 0);
  EXPECT_EQ(model.phonemeIndex, 12);
  EXPECT_EQ(model.count, 0);
  float value = -1.0f;
  // Status 1 is the answer for a missing axis array.
  EXPECT_EQ(model.GetAxisValue("pitch", 0, value), 1);
}

// The body is the two words 0 and 1, the two coordinates, the embedded frame chunk and a trailing
// 32-bit zero: 16 + 32 + 4 = 52 bytes, so the whole chunk is 60 bytes.
ByteBuilder TimbreFrameBody(float first, float second, const ByteBuilder& frameChunk) {
  ByteBuilder body;
  body.I32(0).I32(1).F32(first).F32(second).Bytes(frameChunk.Get()).U32(0);
  return body;
}

TEST(TimbreDatabase, TimbreFrameReadsAndWritesTheLayout) {
  const std::vector<uint8_t> bytes = ChunkOf("TMF ", TimbreFrameBody(0.25f, 0.75f, FrameChunk(0.5, 5000.0f))).Get();
  CDBTimbreFrame frame;
  ASSERT_EQ(ReadFrom(frame, bytes), 0);
  EXPECT_EQ(frame.firstCoordinate, 0.25f);
  EXPECT_EQ(frame.secondCoordinate, 0.75f);
  ASSERT_NE(frame.frame, nullptr);
  EXPECT_EQ(frame.frame->pitch, 5000.0f);
  EXPECT_EQ(frame.frame->time, 0.5);
  EXPECT_EQ(frame.placeholder, 1);

  // A frame built in memory with the same time, pitch and coordinates writes exactly the image the
  // first frame was read from.
  CSMSFrame* spectral = NewFrame(5000.0f);
  spectral->time = 0.5;
  CDBTimbreFrame made(spectral);
  made.firstCoordinate = 0.25f;
  made.secondCoordinate = 0.75f;
  EXPECT_EQ(Written(made), bytes);
}

// Writing a frame that has no spectral frame creates one. The empty "FRM2" body is 20 bytes: track
// 0, time 0 and a zero mask, with no pitch after it.
TEST(TimbreDatabase, TimbreFrameWithoutFrameWritesAnEmptyOne) {
  CDBTimbreFrame frame;
  const std::vector<uint8_t> bytes = Written(frame);
  ASSERT_NE(frame.frame, nullptr);
  ByteBuilder emptyFrame;
  emptyFrame.I32(0).F64(0.0).U64(0);
  ByteBuilder body;
  body.I32(0).I32(1).F32(0.0f).F32(0.6f).Bytes(ChunkOf("FRM2", emptyFrame).Get()).U32(0);
  EXPECT_EQ(bytes, ChunkOf("TMF ", body).Get());
}

// A default ChunkStream has no file. The timbre frame's ReadBody and WriteBody report kNoFile and
// create no frame, while the timbre's and the model's bodies return 0 and leave the phoneme index
// alone.
TEST(TimbreDatabase, BodiesWithoutAFile) {
  ChunkStream stream;  // no file
  CDBTimbreFrame frame;
  EXPECT_EQ(frame.ReadBody(stream), CDBTimbreFrame::kNoFile);
  EXPECT_EQ(frame.WriteBody(stream), CDBTimbreFrame::kNoFile);
  EXPECT_EQ(frame.frame, nullptr);
  CDBTimbre timbre;
  EXPECT_EQ(timbre.ReadBody(stream), 0);
  EXPECT_EQ(timbre.WriteBody(stream), 0);
  CDBTimbreModel model(3);
  EXPECT_EQ(model.WriteBody(stream), 0);
  EXPECT_EQ(model.ReadBody(stream), 0);
  EXPECT_EQ(model.phonemeIndex, 3);
}

TEST(TimbreDatabase, DamagedTimbreFramesAreRefused) {
  const std::vector<uint8_t> good = ChunkOf("TMF ", TimbreFrameBody(0.25f, 0.75f, FrameChunk(0.5, 5000.0f))).Get();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // The whole image is 60 bytes. The cuts fall inside the outer header (4), just after it (8),
  // among the flag and coordinate words (12, 18), at the start of the frame chunk (24), inside the
  // frame chunk's header (30) and inside its body (40). Every cut also loses the trailing word.
  for (size_t cut : {4u, 8u, 12u, 18u, 24u, 30u, 40u}) {
    std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<long>(cut));
    cases.push_back({"cut", bytes});
  }
  {
    // The frame chunk claims more bytes than its parent holds.
    std::vector<uint8_t> bytes = good;
    // Byte 28 follows the 8-byte outer header, the two 4-byte flags, the two 4-byte coordinates
    // and the frame chunk's 4-byte tag, so it lies in the frame chunk's size field. Setting it to
    // 0xff makes the frame claim more than the 52-byte body holds.
    bytes[8 + 8 + 8 + 4] = 0xff;
    cases.push_back({"oversized frame", bytes});
  }
  {
    // The outer size claims more than the file.
    std::vector<uint8_t> bytes = good;
    // Byte 4 begins the outer size field; 0xf0 there makes the chunk claim more than the 60 bytes
    // present.
    bytes[4] = 0xf0;
    cases.push_back({"oversized chunk", bytes});
  }
  for (const Case& c : cases) {
    CDBTimbreFrame frame;
    EXPECT_EQ(ReadFrom(frame, c.bytes), 1) << c.what << " " << c.bytes.size();
  }
}

TEST(TimbreDatabase, DamagedFrameInsideAnAxisArrayIsDropped) {
  // An axis array (streamed, separate flag clear) holding one sound frame and one whose frame is cut.
  const ByteBuilder sound = ChunkOf("TMF ", TimbreFrameBody(1.0f, 2.0f, FrameChunk(0.0, 5000.0f)));
  // The broken frame chunk loses its last 2 bytes, which belong to the pitch, and its body has no
  // trailing word.
  ByteBuilder brokenFrame = FrameChunk(0.0, 5500.0f);
  ByteBuilder brokenBody;
  brokenBody.I32(0).I32(1).F32(1.0f).F32(2.0f).Bytes(
      std::vector<uint8_t>(brokenFrame.Get().begin(), brokenFrame.Get().end() - 2));
  const ByteBuilder broken = ChunkOf("TMF ", brokenBody);
  ByteBuilder axisBody;
  // The array body holds flags 0 and 0, a child count of 2, and each child preceded by its name
  // string.
  axisBody.I32(0).I32(0).U32(2).String("0").Bytes(sound.Get()).String("1").Bytes(broken.Get());
  CChunkArray axis;
  // The read status is ignored here: only the sound frame must survive, as the single child with
  // pitch 5000.
  ReadFrom(axis, ChunkOf("ARR ", axisBody).Get());
  ASSERT_EQ(axis.count, 1);
  auto* kept = dynamic_cast<CDBTimbreFrame*>(axis.GetChild(0));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->frame->pitch, 5000.0f);
}

// ---- indexed tree --------------------------------------------------------------------------------

// An indexed "TMM " entry without children: offset, tag, size, flags, phoneme index, child count, name.
ByteBuilder IndexedModel(int32_t phoneme, const char* name) {
  ByteBuilder entry;
  // As with the timbre's own entry, the name comes after the body in the indexed layout.
  entry.I64(-1).Tag("TMM ").U32(0).I32(1).I32(0).I32(phoneme).U32(0).String(name);
  return entry;
}

TEST(TimbreDatabase, IndexedModelsAreOrderedByPhonemeAndMapped) {
  // Ten phonemes, so indexes 0 to 9 exist. The models named "b", "a" and "e" sit at dictionary
  // indexes 2, 5 and 9. The unvoiced flag of p3 plays no part here.
  PhonemeTable phonemes({{"p0", false}, {"p1", false}, {"b", false}, {"p3", true}, {"p4", false},
                         {"a", false}, {"p6", false}, {"p7", false}, {"p8", false}, {"e", false}});
  SingerStandIn singer(&phonemes);
  ByteBuilder file;
  // The timbre's indexed entry has child count 3. The three model entries follow, stored out of
  // phoneme order (5, 2, 9), and then the timbre's name.
  file.I64(-1).Tag("TDB ").U32(0).I32(1).I32(0).U32(3);
  file.Bytes(IndexedModel(5, "a").Get()).Bytes(IndexedModel(2, "b").Get()).Bytes(IndexedModel(9, "e").Get());
  file.String("timbre");

  CDBTimbre timbre;
  // The parent is set before the read so that the table can be filled from the dictionary as the
  // models arrive.
  timbre.SetParent(&singer);
  ASSERT_EQ(ReadFrom(timbre, file.Get(), true), 0);
  ASSERT_EQ(timbre.count, 3);
  // Models come back sorted by phoneme index. The table then maps each phoneme index to a model
  // position: 2 to 0, 5 to 1 and 9 to 2, with -1 everywhere else.
  EXPECT_EQ(timbre.GetModel(0)->phonemeIndex, 2);
  EXPECT_EQ(timbre.GetModel(1)->phonemeIndex, 5);
  EXPECT_EQ(timbre.GetModel(2)->phonemeIndex, 9);
  EXPECT_STREQ(timbre.GetName(), "timbre");
  EXPECT_EQ(timbre.phonemeTable[2], 0);
  EXPECT_EQ(timbre.phonemeTable[5], 1);
  EXPECT_EQ(timbre.phonemeTable[9], 2);
  EXPECT_EQ(timbre.phonemeTable[0], -1);
  EXPECT_TRUE(TableEmptyFrom(timbre, 10));
  EXPECT_EQ(timbre.GetModelOfPhoneme(5), timbre.GetModel(1));
  // A model read from an index holds exactly the axis arrays stored with it (none here).
  EXPECT_EQ(timbre.GetModel(0)->count, 0);
}

TEST(TimbreDatabase, IndexedTreeRoundTrip) {
  PhonemeTable phonemes(kAKI);
  SingerStandIn singer(&phonemes);
  CDBTimbre timbre;
  timbre.SetParent(&singer);
  // With kAKI, BuildModels makes models for "a" (phoneme 0) and "i" (phoneme 2). The three frames
  // go to the model of "i": two on the pitch axis and one on dynamics.
  timbre.BuildModels();
  CDBTimbreModel* model = timbre.GetModelOfPhoneme(2);
  ASSERT_NE(model, nullptr);
  auto* first = new CDBTimbreFrame(NewFrame(6000.0f, true, 0.4f, 0.3f));
  first->firstCoordinate = 1.5f;
  ASSERT_EQ(model->AddFrame(first, "pitch"), 0);
  ASSERT_EQ(model->AddFrame(new CDBTimbreFrame(NewFrame(5000.0f)), "pitch"), 0);
  ASSERT_EQ(model->AddFrame(new CDBTimbreFrame(NewFrame(5500.0f, true, 0.9f, 0.1f)), "dynamics"), 0);

  const std::vector<uint8_t> bytes = Written(timbre, true);
  CDBTimbre back;
  back.SetParent(&singer);
  // The read-back timbre hangs from the same singer, so its table is rebuilt from the same
  // dictionary.
  ASSERT_EQ(ReadFrom(back, bytes, true), 0);
  ASSERT_EQ(back.count, 2);
  // Phoneme 1, "k", is unvoiced and so has no model.
  EXPECT_EQ(TableHead(back, 3), (std::vector<int32_t>{0, -1, 1}));
  const CDBTimbreModel* read = back.GetModelOfPhoneme(2);
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read->GetName(), "i");
  // All three axis arrays return, including the empty one for opening.
  EXPECT_EQ(read->count, 3);
  EXPECT_EQ(read->GetChildCount("pitch"), 2);
  EXPECT_EQ(read->GetChildCount("dynamics"), 1);
  EXPECT_EQ(read->GetChildCount("opening"), 0);
  const CDBTimbreFrame* readFirst = read->GetFrame("pitch", 0);
  ASSERT_NE(readFirst, nullptr);
  EXPECT_STREQ(readFirst->GetName(), "0");
  EXPECT_EQ(readFirst->firstCoordinate, 1.5f);
  float value = 0.0f;
  EXPECT_EQ(read->GetAxisValue("pitch", 1, value), 0);
  EXPECT_EQ(value, 5000.0f);
  EXPECT_EQ(read->GetAxisValue("dynamics", 0, value), 0);
  // A dynamics value comes from the frame's dynamics feature word (0.9), not from its pitch of
  // 5500.
  EXPECT_EQ(value, 0.9f);
}

TEST(TimbreDatabase, TruncatedIndexLeavesNothingHalfRead) {
  ByteBuilder file;
  file.I64(-1).Tag("TDB ").U32(0).I32(1).I32(0).U32(2);
  file.Bytes(IndexedModel(1, "a").Get()).Bytes(IndexedModel(2, "b").Get()).String("timbre");
  const std::vector<uint8_t>& whole = file.Get();
  // Every prefix of the image is read, from empty up to one byte short of the whole.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    CDBTimbre timbre;
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
    const int status = ReadFrom(timbre, bytes, true);
    EXPECT_LE(timbre.count, 2) << cut;
    // A cut before the timbre's own name is a failed read.
    if (cut < whole.size() - 10) {
      EXPECT_EQ(status, 1) << cut;
    }
  }
  // A child count far beyond what the index holds.
  ByteBuilder huge;
  // The count claims 0x7fffffff models, but no entry follows. The read must fail and leave the
  // timbre with no models.
  huge.I64(-1).Tag("TDB ").U32(0).I32(1).I32(0).U32(0x7fffffff);
  CDBTimbre timbre;
  EXPECT_EQ(ReadFrom(timbre, huge.Get(), true), 1);
  EXPECT_EQ(timbre.count, 0);
}

// ---- phoneme table -------------------------------------------------------------------------------

TEST(TimbreDatabase, BuildModelsForVoicedPhonemes) {
  PhonemeTable phonemes(kAKI);
  SingerStandIn singer(&phonemes);
  CDBTimbre timbre;
  timbre.SetParent(&singer);
  // One model is made per voiced phoneme, in dictionary order. Each is named after its phoneme and
  // carries the phoneme's dictionary index. "k" at index 1 is skipped and its entry stays -1.
  ASSERT_EQ(timbre.BuildModels(), 0);
  ASSERT_EQ(timbre.count, 2);
  EXPECT_STREQ(timbre.GetModel(0)->GetName(), "a");
  EXPECT_EQ(timbre.GetModel(0)->phonemeIndex, 0);
  EXPECT_STREQ(timbre.GetModel(1)->GetName(), "i");
  EXPECT_EQ(timbre.GetModel(1)->phonemeIndex, 2);
  EXPECT_EQ(timbre.GetModel(1)->GetParent(), &timbre);
  EXPECT_EQ(TableHead(timbre, 3), (std::vector<int32_t>{0, -1, 1}));
  EXPECT_TRUE(TableEmptyFrom(timbre, 3));

  // A second run finds the models it made.
  ASSERT_EQ(timbre.BuildModels(), 0);
  // Models already present are reused: the count stays at 2 and the table is unchanged.
  EXPECT_EQ(timbre.count, 2);
  EXPECT_EQ(TableHead(timbre, 3), (std::vector<int32_t>{0, -1, 1}));
}

TEST(TimbreDatabase, BuildModelsWithoutDictionaryDoesNothing) {
  // Without a parent, or with a null dictionary, BuildModels returns 0 and adds nothing.
  CDBTimbre orphan;
  EXPECT_EQ(orphan.BuildModels(), 0);
  EXPECT_EQ(orphan.count, 0);
  SingerStandIn singer(nullptr);
  CDBTimbre timbre;
  timbre.SetParent(&singer);
  EXPECT_EQ(timbre.BuildModels(), 0);
  EXPECT_EQ(timbre.count, 0);
  EXPECT_TRUE(TableEmptyFrom(timbre, 0));
}

TEST(TimbreDatabase, SetParentNumbersVoicedPhonemesThenMapsByName) {
  PhonemeTable phonemes(kAKI);
  SingerStandIn singer(&phonemes);
  CDBTimbre timbre;
  // With no models yet, the voiced phonemes are numbered in order: "a" gets 0 and "i" gets 1.
  // These are the positions BuildModels would give them.
  timbre.SetParent(&singer);
  EXPECT_EQ(TableHead(timbre, 3), (std::vector<int32_t>{0, -1, 1}));

  // With models, the names decide: one model named "i" only.
  CDBTimbre named;
  auto* model = new CDBTimbreModel(2);
  model->SetName("i");
  named.AddChild(model);
  // The only model is named "i", so phoneme 2 maps to position 0. "a" finds no model of its name
  // and stays -1, whatever phoneme index the model itself carries.
  named.SetParent(&singer);
  EXPECT_EQ(TableHead(named, 3), (std::vector<int32_t>{-1, -1, 0}));

  // Without a dictionary the table stays as it was.
  SingerStandIn silent(nullptr);
  named.SetParent(&silent);
  EXPECT_EQ(TableHead(named, 3), (std::vector<int32_t>{-1, -1, 0}));
}

TEST(TimbreDatabase, RemovingTheOnlyModelEmptiesTheTable) {
  // After the only model is removed, no table entry still points at a position. A second removal
  // from the now empty timbre is refused with status 2.
  PhonemeTable phonemes({{"a", false}});
  SingerStandIn singer(&phonemes);
  CDBTimbre timbre;
  timbre.SetParent(&singer);
  timbre.BuildModels();
  ASSERT_EQ(timbre.phonemeTable[0], 0);
  EXPECT_EQ(timbre.RemoveChild(0), 0);
  EXPECT_TRUE(TableEmptyFrom(timbre, 0));
  EXPECT_EQ(timbre.RemoveChild(0), 2);
}

TEST(TimbreDatabase, OnlyTheFirst256PhonemesAreMapped) {
  std::vector<std::pair<std::string, bool>> list;
  // There are 300 voiced phonemes, but only indexes 0 to 255 fit in the table. The count therefore
  // equals kTableSize, and phonemes 256 and -1 have no model.
  for (int p = 0; p < 300; ++p) list.emplace_back("p" + std::to_string(p), false);
  PhonemeTable phonemes(list);
  SingerStandIn singer(&phonemes);
  CDBTimbre timbre;
  timbre.SetParent(&singer);
  timbre.BuildModels();
  EXPECT_EQ(timbre.count, CDBTimbre::kTableSize);
  EXPECT_EQ(timbre.phonemeTable[255], 255);
  EXPECT_EQ(timbre.GetModelOfPhoneme(256), nullptr);
  EXPECT_EQ(timbre.GetModelOfPhoneme(-1), nullptr);
}

// ---- frames along the axes -----------------------------------------------------------------------

TEST(TimbreDatabase, AddFrameNamesWithTheSmallestFreeNumber) {
  // AddFrame names each frame with the smallest non-negative number not yet used as a name in that
  // axis array. After the rename, the names in use are "0" and "2", so the next frame gets "1" and
  // the one after gets "3".
  CDBTimbreModel model(0);
  auto* zero = new CDBTimbreFrame(NewFrame(1.0f));
  auto* one = new CDBTimbreFrame(NewFrame(2.0f));
  ASSERT_EQ(model.AddFrame(zero, "pitch"), 0);
  ASSERT_EQ(model.AddFrame(one, "pitch"), 0);
  EXPECT_STREQ(zero->GetName(), "0");
  EXPECT_STREQ(one->GetName(), "1");
  one->SetName("2");  // the array now holds "0" and "2"
  auto* third = new CDBTimbreFrame(NewFrame(3.0f));
  ASSERT_EQ(model.AddFrame(third, "pitch"), 0);
  EXPECT_STREQ(third->GetName(), "1");
  auto* fourth = new CDBTimbreFrame(NewFrame(4.0f));
  ASSERT_EQ(model.AddFrame(fourth, "pitch"), 0);
  EXPECT_STREQ(fourth->GetName(), "3");
  EXPECT_EQ(model.GetChildCount("pitch"), 4);
  // Position follows insertion order, not name: the array holds the frames named "0", "2", "1" and
  // "3", in that order, so index 2 is the third frame.
  EXPECT_EQ(model.GetChildItem("pitch", 2), third);
  EXPECT_EQ(model.GetChildItem("pitch", 4), nullptr);
  EXPECT_EQ(model.GetChildItem("pitch", -1), nullptr);
  EXPECT_EQ(model.GetChildItem("tension", 0), nullptr);
  EXPECT_EQ(model.GetChildCount("tension"), 0);
}

TEST(TimbreDatabase, AddFrameWithOddAxisNames) {
  // An empty axis name returns 0 but adds nothing, and a null name returns 1. In both cases the
  // count stays at the three constructor axes and the frame gets no parent.
  CDBTimbreModel model(0);
  CDBTimbreFrame kept;
  EXPECT_EQ(model.AddFrame(&kept, ""), 0);
  EXPECT_EQ(model.AddFrame(&kept, nullptr), 1);
  EXPECT_EQ(model.count, 3);
  EXPECT_EQ(kept.GetParent(), nullptr);
  // A name that no axis array carries gets an array of its own.
  auto* frame = new CDBTimbreFrame(NewFrame(1.0f));
  ASSERT_EQ(model.AddFrame(frame, "tension"), 0);
  ASSERT_EQ(model.count, 4);
  EXPECT_EQ(model.GetChild(3)->tag, MakeTag("ARR "));
  EXPECT_EQ(model.GetChildItem("tension", 0), frame);
  EXPECT_STREQ(frame->GetName(), "0");
}

TEST(TimbreDatabase, GetAxisValueStatuses) {
  // On the pitch axis: a frame with a feature block, a plain frame, and a frame with no spectral
  // frame. The dynamics axis is left empty.
  CDBTimbreModel model(0);
  model.AddFrame(new CDBTimbreFrame(NewFrame(5000.0f, true, 0.7f, 0.2f)), "pitch");
  model.AddFrame(new CDBTimbreFrame(NewFrame(5200.0f)), "pitch");
  model.AddFrame(new CDBTimbreFrame(nullptr), "pitch");
  struct Case {
    const char* axis;
    int32_t index;
    int status;
    float value;
  };
  // Status 0 means the value was written. Status 2 means there is no such frame or no value for
  // it. Names outside the axis table return 0 without writing anything.
  const Case cases[] = {
      {"pitch", 0, 0, 5000.0f},   {"dynamics", 0, 2, -1.0f},  // the "dynamics" axis array is empty
      {"pitch", 1, 0, 5200.0f},   {"pitch", 2, 2, -1.0f},     // no spectral frame
      {"pitch", 3, 2, -1.0f},     {"pitch", -1, 2, -1.0f},    // no such frame
      {"tension", 0, 0, -1.0f},   {nullptr, 0, 0, -1.0f},     // not an axis name: nothing written
  };
  for (const Case& c : cases) {
    float value = -1.0f;
    EXPECT_EQ(model.GetAxisValue(c.axis, c.index, value), c.status) << (c.axis ? c.axis : "null") << c.index;
    EXPECT_EQ(value, c.value) << (c.axis ? c.axis : "null") << c.index;
  }

  // Feature words of the frames of the other axes; a frame without a feature block has no value there.
  model.AddFrame(new CDBTimbreFrame(NewFrame(5000.0f, true, 0.7f, 0.2f)), "dynamics");
  model.AddFrame(new CDBTimbreFrame(NewFrame(5000.0f)), "opening");
  model.AddFrame(new CDBTimbreFrame(NewFrame(5000.0f, true, 0.7f, 0.2f)), "opening");
  float value = -1.0f;
  EXPECT_EQ(model.GetAxisValue("dynamics", 0, value), 0);
  EXPECT_EQ(value, 0.7f);
  value = -1.0f;
  // The first opening frame has no feature block, so it reports 2 and leaves the value untouched.
  EXPECT_EQ(model.GetAxisValue("opening", 0, value), 2);
  EXPECT_EQ(value, -1.0f);
  EXPECT_EQ(model.GetAxisValue("opening", 1, value), 0);
  EXPECT_EQ(value, 0.2f);

  // The axis array itself is missing.
  model.RemoveChild(0);
  // Child 0 is the pitch array; with it removed, the pitch axis reports 1.
  EXPECT_EQ(model.GetAxisValue("pitch", 0, value), 1);
}

TEST(TimbreDatabase, AxisRange) {
  auto model = ModelWithPitches({5000.0f, 5500.0f, 6000.0f});
  float first = 0.0f;
  float last = 0.0f;
  // The range is taken from the first and last frames in stored order, here 5000 and 6000.
  EXPECT_EQ(model->GetAxisRange("pitch", first, last), 0);
  EXPECT_EQ(first, 5000.0f);
  EXPECT_EQ(last, 6000.0f);
  // The opening array exists but is empty, so status 2. Once child 2, that array, is removed,
  // status 1.
  EXPECT_EQ(model->GetAxisRange("opening", first, last), 2);
  model->RemoveChild(2);
  EXPECT_EQ(model->GetAxisRange("opening", first, last), 1);
}

TEST(TimbreDatabase, SelectFramesByAxis) {
  auto model = ModelWithPitches({5000.0f, 5500.0f, 6000.0f});
  struct Case {
    float x;
    int a;  // frame index, -1 for none
    int b;
    float weight;
  };
  // Between two frames, the weight is (x - value of a) / (value of b - value of a). For example
  // 5250 gives (5250 - 5000) / 500 = 0.5, and 5875 gives (5875 - 5500) / 500 = 0.75. An exact
  // match, or an x outside the range, gives only the nearest frame, with b null and a weight of 0.
  const Case cases[] = {
      {5250.0f, 0, 1, 0.5f}, {6500.0f, 2, -1, 0.0f}, {5500.0f, 1, -1, 0.0f},
      {4000.0f, 0, -1, 0.0f}, {5000.0f, 0, -1, 0.0f}, {5875.0f, 1, 2, 0.75f},
  };
  for (const Case& c : cases) {
    CDBTimbreFrame* a = nullptr;
    CDBTimbreFrame* b = nullptr;
    float weight = -1.0f;
    ASSERT_EQ(model->SelectFramesByAxis("pitch", c.x, a, b, weight), 0);
    EXPECT_EQ(a, c.a < 0 ? nullptr : model->GetFrame("pitch", c.a)) << c.x;
    EXPECT_EQ(b, c.b < 0 ? nullptr : model->GetFrame("pitch", c.b)) << c.x;
    EXPECT_FLOAT_EQ(weight, c.weight) << c.x;
  }
  // An empty or missing axis gives nothing.
  CDBTimbreFrame* a = model->GetFrame("pitch", 0);
  CDBTimbreFrame* b = a;
  float weight = 3.0f;
  // An empty axis still returns 0, but it clears both frames and the weight.
  EXPECT_EQ(model->SelectFramesByAxis("opening", 5000.0f, a, b, weight), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(weight, 0.0f);
  EXPECT_EQ(model->SelectFramesByAxis("tension", 5000.0f, a, b, weight), 0);
  EXPECT_EQ(a, nullptr);
  // A single frame is taken alone.
  auto single = ModelWithPitches({5000.0f});
  // With a single frame, that frame is chosen for any x.
  EXPECT_EQ(single->SelectFramesByAxis("pitch", 7000.0f, a, b, weight), 0);
  EXPECT_EQ(a, single->GetFrame("pitch", 0));
  EXPECT_EQ(b, nullptr);
}

TEST(TimbreDatabase, SortAxisOrdersByValue) {
  auto model = ModelWithPitches({6000.0f, NAN, 5000.0f, 5500.0f});
  model->AddFrame(new CDBTimbreFrame(nullptr), "pitch");  // no value: goes last with the NaN
  // Frames are sorted by ascending value. Frames without a value, the NaN pitch and the frame with
  // no spectral frame, come last. No frame is removed, so the count stays at 5.
  model->SortAxis("pitch");
  float value = 0.0f;
  const float expected[] = {5000.0f, 5500.0f, 6000.0f};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(model->GetAxisValue("pitch", i, value), 0);
    EXPECT_EQ(value, expected[i]) << i;
  }
  EXPECT_EQ(model->GetChildCount("pitch"), 5);
  // Other names leave the order alone.
  auto other = ModelWithPitches({6000.0f, 5000.0f});
  other->SortAxis("tension");
  other->SortAxis(nullptr);
  ASSERT_EQ(other->GetAxisValue("pitch", 0, value), 0);
  EXPECT_EQ(value, 6000.0f);
}

TEST(TimbreDatabase, DeleteFrameMarksAndTheNextWriteDrops) {
  PhonemeTable phonemes(kAKI);
  SingerStandIn singer(&phonemes);
  CDBTimbre timbre;
  timbre.SetParent(&singer);
  timbre.BuildModels();
  CDBTimbreModel* model = timbre.GetModel(1);
  for (float pitch : {5000.0f, 5500.0f, 6000.0f}) model->AddFrame(new CDBTimbreFrame(NewFrame(pitch)), "pitch");
  auto* axis = dynamic_cast<CChunkArray*>(model->FindChild("pitch"));
  ASSERT_NE(axis, nullptr);

  // Refused lookups and indexes.
  EXPECT_EQ(timbre.DeleteFrame(TimbrePhoneme{1}, 0, 0), 1);    // unvoiced: no model
  EXPECT_EQ(timbre.DeleteFrame(TimbrePhoneme{256}, 0, 0), 1);
  EXPECT_EQ(timbre.DeleteFrame(TimbrePhoneme{-1}, "pitch", 0), 1);
  EXPECT_EQ(timbre.DeleteFrame(2, 0, 0), 1);
  EXPECT_EQ(timbre.DeleteFrame(-1, "pitch", 0), 1);
  EXPECT_EQ(timbre.DeleteFrame(static_cast<const CDBTimbreModel*>(nullptr), 0, 0), 1);
  CDBTimbreModel stranger(0);
  EXPECT_EQ(timbre.DeleteFrame(&stranger, "pitch", 0), 1);
  EXPECT_EQ(timbre.DeleteFrame(1, 3, 0), 0);
  EXPECT_EQ(timbre.DeleteFrame(1, -1, 0), 0);
  EXPECT_EQ(timbre.DeleteFrame(1, "pitch", 3), 0);
  EXPECT_EQ(timbre.DeleteFrame(1, "pitch", -1), 0);
  EXPECT_EQ(timbre.DeleteFrame(1, "tension", 0), 0);
  EXPECT_EQ(axis->modified, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(axis->GetChild(i)->deleted, 0);

  // Phoneme 2 maps to model position 1. Deleting only marks the frame and sets the axis array's
  // modified flag; the frame stays in the array.
  EXPECT_EQ(timbre.DeleteFrame(TimbrePhoneme{2}, kTimbreAxisPitch, 1), 0);
  EXPECT_EQ(axis->GetChild(1)->deleted, 1);
  EXPECT_EQ(axis->modified, 1);
  EXPECT_EQ(timbre.DeleteFrame(model, "pitch", 0), 0);
  EXPECT_EQ(axis->GetChild(0)->deleted, 1);

  // A streamed write of the axis array (its children written in place) drops the deleted frames.
  axis->separate = 0;
  Written(*axis);
  ASSERT_EQ(axis->count, 1);
  float value = 0.0f;
  ASSERT_EQ(model->GetAxisValue("pitch", 0, value), 0);
  EXPECT_EQ(value, 6000.0f);
}

// ---- tracks of a timbre frame ---------------------------------------------------------------------

CSMSRegion* RegionOf(int frames, float pitchBase) {
  // Frames lie 0.01 s apart, with pitch pitchBase + 100 * i. For example 3 frames from 2000 give
  // 2000, 2100 and 2200, with a duration of 0.03.
  auto* region = new CSMSRegion();
  region->framePeriod = 0.01;
  for (int i = 0; i < frames; ++i) {
    CSMSFrame* frame = NewFrame(pitchBase + 100.0f * static_cast<float>(i));
    frame->time = 0.01 * i;
    region->AddFrame(frame);
  }
  region->duration = 0.01 * frames;
  return region;
}

TEST(TimbreDatabase, TimbreFrameTracksWriteTheirFramesAndLoadBack) {
  TempFile file(".tmf");
  auto* track = new CSMSGenericTrack;
  ASSERT_EQ(track->AddRegion(RegionOf(2, 1000.0f), -1), 0);
  ASSERT_EQ(track->AddRegion(RegionOf(3, 2000.0f), -1), 0);
  // Region 1 has the frames bit set beforehand; region 0 does not.
  CSMSRegion* keepsBit = track->RegionAt(1);
  keepsBit->sectionFlags |= CSMSRegion::kSectionFrames;
  track->SetName("EpR");

  // A root chunk's path is its name, so the file written is the one the loaders open.
  CDBTimbreFrame frame(NewFrame(5000.0f));
  frame.SetName(file.path().c_str());
  frame.AddChild(track);
  // Without the placeholder flag the track stays in memory after a write: the bit that asks its
  // regions to write their frames is set only for the write.
  frame.placeholder = 0;
  Written(frame);
  EXPECT_EQ(track->RegionAt(0)->sectionFlags & CSMSRegion::kSectionFrames, 0);
  EXPECT_NE(keepsBit->sectionFlags & CSMSRegion::kSectionFrames, 0);
  // Both regions start clear again for the placeholder write that follows.
  keepsBit->sectionFlags &= static_cast<uint8_t>(~CSMSRegion::kSectionFrames);
  frame.placeholder = 1;
  {
    // This write goes to the path the frame is named after, so the loaders below open this file.
    FILE* out = std::fopen(file.path().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    {
      ChunkStream stream(out, 0);
      ASSERT_EQ(frame.Write(stream), 0);
    }
    std::fclose(out);
  }
  // The written track gave way to a placeholder pointing at it.
  ASSERT_EQ(frame.count, 1);
  EXPECT_EQ(frame.GetChild(0)->tag, MakeTag("EMPT"));

  CDBTimbreFrame back;
  back.SetName(file.path().c_str());
  // The file is read back into a second frame with the same name. The track child comes back as
  // the "EMPT" placeholder, and the spectral frame comes back too.
  ASSERT_EQ(ReadFrom(back, file.Read()), 0);
  ASSERT_EQ(back.count, 1);
  EXPECT_EQ(back.GetChild(0)->tag, MakeTag("EMPT"));
  EXPECT_EQ(back.frame->pitch, 5000.0f);

  // The argument chooses whether region frames are loaded: with 1 the second region has its 3
  // frames, with 0 it has none. No "RES" track was written, so that loader returns null.
  std::unique_ptr<CSMSGenericTrack> loaded(back.LoadEpRTrack(1));
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->RegionCount(), 2);
  EXPECT_EQ(loaded->RegionAt(1)->FrameCount(), 3);
  std::unique_ptr<CSMSGenericTrack> bare(back.LoadEpRTrack(0));
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->RegionAt(1)->FrameCount(), 0);
  EXPECT_EQ(back.LoadRESTrack(1), nullptr);

  // A region index past the end, 7 of 2, gives the last region, which has 3 frames; its frames bit
  // comes back clear. A region index of -1, or a first argument of 1, gives null.
  std::unique_ptr<CSMSRegion> region(back.LoadTrackRegion(0, 7, 1));
  ASSERT_NE(region, nullptr);
  ASSERT_EQ(region->FrameCount(), 3);
  EXPECT_EQ(region->sectionFlags & CSMSRegion::kSectionFrames, 0);
  std::unique_ptr<CSMSRegion> firstRegion(back.LoadTrackRegion(0, 0, 1));
  ASSERT_NE(firstRegion, nullptr);
  EXPECT_EQ(firstRegion->FrameCount(), 2);
  std::unique_ptr<CSMSRegion> withoutFrames(back.LoadTrackRegion(0, 0, 0));
  ASSERT_NE(withoutFrames, nullptr);
  EXPECT_EQ(withoutFrames->FrameCount(), 0);
  EXPECT_EQ(back.LoadTrackRegion(0, -1, 1), nullptr);
  EXPECT_EQ(back.LoadTrackRegion(1, 0, 1), nullptr);

  // A file that has gone away.
  CDBTimbreFrame elsewhere;
  // The byte image still reads, but the loaders open the file named by the frame, which is absent,
  // so they return null.
  elsewhere.SetName("/nonexistent/folder/timbre.tmf");
  ASSERT_EQ(ReadFrom(elsewhere, file.Read()), 0);
  EXPECT_EQ(elsewhere.LoadEpRTrack(1), nullptr);
  EXPECT_EQ(elsewhere.LoadTrackRegion(0, 0, 1), nullptr);
}

TEST(TimbreDatabase, TimbreFrameWriteThatDropsATrack) {
  // A deleted track is dropped (and freed) by a streamed write; an indexed write keeps it.
  for (bool indexed : {false, true}) {
    CDBTimbreFrame frame(NewFrame(5000.0f));
    frame.placeholder = 0;
    auto* epr = new CSMSGenericTrack;
    epr->AddRegion(RegionOf(2, 1000.0f), -1);
    epr->SetName("EpR");
    auto* res = new CSMSGenericTrack;
    res->AddRegion(RegionOf(2, 1000.0f), -1);
    res->SetName("RES");
    frame.AddChild(epr);
    frame.AddChild(res);
    // Only the "EpR" track is marked deleted.
    epr->SetDeleted(1);
    Written(frame, indexed);
    // The streamed write drops the deleted track, leaving one child; the indexed write keeps both.
    ASSERT_EQ(frame.count, indexed ? 2 : 1) << indexed;
    // After either write, the regions' frames bit is clear again.
    EXPECT_EQ(res->RegionAt(0)->sectionFlags & CSMSRegion::kSectionFrames, 0) << indexed;
    if (indexed) {
      EXPECT_EQ(epr->RegionAt(0)->sectionFlags & CSMSRegion::kSectionFrames, 0);
    }
  }
}

}  // namespace
}  // namespace TKZ5
