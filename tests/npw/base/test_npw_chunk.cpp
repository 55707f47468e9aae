// The analysis family's chunk framework: where it behaves like the engine family's the same core serves
// both, so these tests cover what differs (4-byte offsets, heap names, empty names, arrays leaving the
// stream at their end, factories taking the tag, the 18-tag table) and the layouts of its own files.

#include "npw/base/chunk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "npw/base/sound_io.h"
#include "support/byte_builder.h"

namespace npw_test {
namespace {

using NPW::CChunk;
using NPW::CChunkArray;
using NPW::ChunkStream;
using NPW::MakeTag;
using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;
using tkz::test::TempFile;

// Minimal chunk for these tests: tag NVAL and a body of one 32-bit value, so a whole image is 12
// bytes (8-byte header plus 4).
class ValueChunk : public CChunk {
 public:
  explicit ValueChunk(uint32_t value = 0) : CChunk(MakeTag("NVAL")), value(value) {}
  int WriteBody(ChunkStream& stream) override {
    stream.Write32(value);
    return 0;
  }
  int ReadBody(ChunkStream& stream) override {
    stream.Read32(value);
    return 0;
  }
  uint32_t value;
};

// Set by the NVAL factory to the tag it was called with, so a test can check that factories
// receive their tag.
uint32_t g_lastFactoryTag = 0;
NPW_REGISTER_CHUNK("NVAL", [](uint32_t tag) -> CChunk* {
  g_lastFactoryTag = tag;
  return new ValueChunk;
});

// Writes the chunk through a stream on a temporary file and returns the bytes produced. `indexed`
// sets the stream flag that makes a chunk write its offset before its header. The write status is
// reported through `result` when it is given.
std::vector<uint8_t> WriteToBytes(CChunk& chunk, bool indexed = false, int* result = nullptr) {
  FILE* file = std::tmpfile();
  ChunkStream stream(file, 0);
  stream.indexed = indexed ? 1 : 0;
  const int status = chunk.Write(stream);
  if (result != nullptr) *result = status;
  auto bytes = tkz::test::ReadAll(file);
  std::fclose(file);
  return bytes;
}

// Appends a named NVAL image as an array child: the name (4-byte length, then the characters),
// then the header with size 12, then the value.
ByteBuilder& ValueImage(ByteBuilder& b, const char* name, uint32_t value) {
  b.String(name).Tag("NVAL").U32(12).U32(value);
  return b;
}

TEST(NpwChunk, StreamDefaultsDifferFromTheEngineFamily) {
  ChunkStream stream(nullptr, 99);
  EXPECT_EQ(stream.GetPosition(), 0);
  EXPECT_EQ(stream.componentMask, 0x2F0FFFFFFFULL);
  EXPECT_EQ(stream.loadFrames, 1);
  EXPECT_EQ(stream.deferFrames, 0);
  EXPECT_EQ(stream.extraOption, 1);
  EXPECT_EQ(stream.formatId, MakeTag("SMS2"));
  // Clear zeroes the frame-loading flag and the component mask.
  stream.Clear();
  EXPECT_EQ(stream.loadFrames, 0);
  EXPECT_EQ(stream.componentMask, 0u);
}

TEST(NpwChunk, EmptyBodyIsEightBytesAndIndexedOffsetsAreFourBytes) {
  CChunk chunk(MakeTag("NONE"));
  EXPECT_EQ(WriteToBytes(chunk), ByteBuilder().Tag("NONE").U32(8).Get());
  EXPECT_EQ(chunk.size, 8u);
  chunk.offset = 0x01020304;
  chunk.size = 30;
  chunk.SetName("n");
  // In indexed mode the 4-byte offset comes first and the name follows the header. The stored size
  // (30) is written as set, not recomputed.
  EXPECT_EQ(WriteToBytes(chunk, true), ByteBuilder().I32(0x01020304).Tag("NONE").U32(30).String("n").Get());
}

TEST(NpwChunk, NamesAreNeverAbsent) {
  CChunk chunk;
  // A fresh chunk is named "default", and a null name becomes the empty string.
  EXPECT_STREQ(chunk.GetName(), "default");
  EXPECT_STREQ(chunk.SetName(nullptr), "");
  const std::string longName(5000, 'n');
  chunk.SetName(longName.c_str());
  EXPECT_EQ(std::string(chunk.GetName()), longName);  // no length limit on the heap
  MemoryFile file(ByteBuilder().U32(0).String("abc").Take());
  ChunkStream stream(file.get(), 0);
  // ReadName returns the stored length.
  EXPECT_EQ(chunk.ReadName(stream), 0);
  EXPECT_STREQ(chunk.GetName(), "");  // a stored length of 0 gives the empty name
  EXPECT_EQ(chunk.ReadName(stream), 3);
  EXPECT_STREQ(chunk.GetName(), "abc");
}

TEST(NpwChunk, ShortBodyReaderLeavesTheStreamAtTheNextChunk) {
  ByteBuilder b;
  // The declared size of 20 covers the header and three values, but ReadBody reads only the first
  // value.
  b.Tag("NVAL").U32(20).U32(5).U32(6).U32(7);
  b.Tag("NEXT").U32(8);
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  ValueChunk chunk;
  EXPECT_EQ(chunk.Read(stream), 0);
  EXPECT_EQ(chunk.value, 5u);
  // Read still positions the stream by the declared size, at the start of NEXT.
  EXPECT_EQ(stream.GetPosition(), 20);
}

TEST(NpwChunk, FactoriesReceiveTheirTag) {
  MemoryFile file(ByteBuilder().Tag("NVAL").U32(12).U32(1).Take());
  ChunkStream stream(file.get(), 0);
  g_lastFactoryTag = 0;
  std::unique_ptr<CChunk> chunk(stream.CreateNextChunk());
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(g_lastFactoryTag, MakeTag("NVAL"));
  // CreateNextChunk builds the chunk from the tag without consuming the header; the caller's Read
  // does that.
  EXPECT_EQ(stream.GetPosition(), 0);
  std::unique_ptr<CChunk> sound(NPW::CreateChunkByTag(MakeTag("SND ")));
  EXPECT_NE(dynamic_cast<NPW::CSoundIO*>(sound.get()), nullptr);
}

TEST(NpwChunk, RegistryHoldsItsOwnEighteenTags) {
  ASSERT_EQ(NPW::ChunkFactoryRegistry::TagCount(), 18u);
  const char* expected[] = {"ARR ", "KLIV", "DPLA", "DLAB", "DCFG", "DPHM", "DKEY", "DSAM", "DBLN",
                            "SND ", "ENV ", "FRM ", "FRM2", "GTRK", "GEN ", "SMS2", "RGN ", "RESO"};
  // The order of this table is checked as well as its contents.
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(tkz::chunk::TagText(NPW::ChunkFactoryRegistry::TagAt(i)), expected[i]);
  }
  // The two families keep separate registries.
  EXPECT_EQ(NPW::FindChunkFactory(MakeTag("CODB")), nullptr);
  NPW::ChunkFactoryNode node{};
  const auto* before = NPW::FindChunkFactory(MakeTag("SND "));
  // A second registration for a tag that already has a factory does not change what lookup finds.
  NPW::RegisterChunkFactory(&node, MakeTag("SND "), [](uint32_t) -> CChunk* { return nullptr; });
  EXPECT_EQ(NPW::FindChunkFactory(MakeTag("SND ")), before);
}

TEST(NpwChunk, SkipAndCopyOfATwentyByteChunk) {
  ByteBuilder b;
  b.Tag("ABCD").U32(20).U32(1).U32(2).U32(3).Tag("TAIL").U32(8);
  const auto bytes = b.Take();
  MemoryFile file(bytes);
  ChunkStream source(file.get(), 0);
  EXPECT_EQ(source.SkipChunk(), 0);
  // SkipChunk advances by the stored size; CopyChunk copies exactly those 20 bytes and stops
  // before TAIL in both streams.
  EXPECT_EQ(source.GetPosition(), 20);
  source.Seek(0);
  FILE* out = std::tmpfile();
  ChunkStream destination(out, 0);
  EXPECT_EQ(NPW::CopyChunk(destination, source), 0);
  EXPECT_EQ(source.GetPosition(), 20);
  EXPECT_EQ(destination.GetPosition(), 20);
  EXPECT_EQ(tkz::test::ReadAll(out), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20));
  std::fclose(out);
}

TEST(NpwArray, EmptyArrayAndSeparateArrayLayouts) {
  CChunkArray array;
  // Array layout: the header, then the separate flag, the placeholder flag and the child count.
  EXPECT_EQ(WriteToBytes(array), ByteBuilder().Tag("ARR ").U32(20).I32(0).I32(0).U32(0).Get());
  array.AddChild(new ValueChunk(1));
  array.separate = 1;
  const auto bytes = WriteToBytes(array);
  // With the separate flag set, the count and the children are left out (size 16), and reading
  // back gives no children.
  EXPECT_EQ(bytes, ByteBuilder().Tag("ARR ").U32(16).I32(1).I32(0).Get());
  MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  CChunkArray copy;
  EXPECT_EQ(copy.Read(stream), 0);
  EXPECT_EQ(copy.count, 0);
  EXPECT_EQ(copy.separate, 1);
}

TEST(NpwArray, ReadLeavesTheStreamAtTheArrayEndAndEmptyNamesStayEmpty) {
  ByteBuilder b;
  b.Tag("ARR ").U32(0).I32(0).I32(0).U32(1);
  ValueImage(b, "", 4);
  // These stray bytes lie inside the array's declared size but after its last counted child. Read
  // must skip them to end at the array's end.
  b.U32(0xDEAD);  // inside the array, after the last counted child
  // The array's size field is patched once the whole image, stray bytes included, is built.
  b.PatchU32(4, static_cast<uint32_t>(b.Size()));
  b.Tag("NEXT").U32(8);
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  CChunkArray array;
  EXPECT_EQ(array.Read(stream), 0);
  ASSERT_EQ(array.count, 1);
  EXPECT_STREQ(array.GetChild(0)->GetName(), "");
  EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(array.size));
}

TEST(NpwArray, PlaceholdersAreReadLazilyAndCopiedOnWrite) {
  ByteBuilder b;
  // Placeholder flag 1: children are not loaded but recorded as EMPT placeholders.
  b.Tag("ARR ").U32(0).I32(0).I32(1).U32(2);
  ValueImage(b, "one", 11);
  ValueImage(b, "two", 22);
  b.PatchU32(4, static_cast<uint32_t>(b.Size()));
  const auto image = b.Take();
  MemoryFile file(image);
  ChunkStream source(file.get(), 0);
  CChunkArray lazy;
  ASSERT_EQ(lazy.Read(source), 0);
  ASSERT_EQ(lazy.count, 2);
  EXPECT_EQ(lazy.GetChild(0)->tag, MakeTag("EMPT"));
  EXPECT_STREQ(lazy.GetChild(0)->GetName(), "one");
  // Offsets point at each child's header: 20 for the array header, 4 for the name length, 3 for
  // "one". The second child adds 12 for the first image plus 7 for its name, giving 46.
  EXPECT_EQ(lazy.GetChild(0)->offset, 20 + 4 + 3);
  EXPECT_EQ(lazy.GetChild(1)->offset, 20 + 4 + 3 + 12 + 4 + 3);

  // A placeholder's child is loaded on demand from the stream the tree was read from.
  source.Seek(lazy.GetChild(1)->offset);
  std::unique_ptr<CChunk> loaded(source.CreateNextChunk());
  ASSERT_NE(loaded, nullptr);
  loaded->Read(source);
  EXPECT_EQ(static_cast<ValueChunk*>(loaded.get())->value, 22u);

  // Written again from its source: the same bytes, new offsets recorded.
  lazy.sourceStream = &source;
  FILE* out = std::tmpfile();
  ChunkStream destination(out, 0);
  // Shifts the output by 4 bytes, so the recorded offsets must move: 27 becomes 31.
  destination.Write32(0xFFFFFFFFu);  // the copy lands at a different place
  EXPECT_EQ(lazy.Write(destination), 0);
  const auto written = tkz::test::ReadAll(out);
  std::fclose(out);
  EXPECT_EQ(std::vector<uint8_t>(written.begin() + 4, written.end()), image);
  EXPECT_EQ(lazy.GetChild(0)->offset, 4 + 27);
}

TEST(NpwArray, PlaceholderWithoutSourceStreamWritesNothing) {
  ByteBuilder b;
  b.Tag("ARR ").U32(0).I32(0).I32(1).U32(1);
  ValueImage(b, "one", 11);
  b.PatchU32(4, static_cast<uint32_t>(b.Size()));
  MemoryFile file(b.Take());
  ChunkStream source(file.get(), 0);
  CChunkArray lazy;
  ASSERT_EQ(lazy.Read(source), 0);
  // The placeholder is moved below this nested array to show that the missing-stream check reaches
  // into nested arrays.
  auto* outer = new CChunkArray;  // the check covers placeholders deeper in the tree too
  CChunkArray root;
  root.AddChild(outer);
  outer->AddChild(new ValueChunk(3));
  root.AddChild(new ValueChunk(4));
  // Move the placeholder into the nested array.
  outer->AddChild(lazy.GetChild(0));
  // Clears lazy's slot so the moved child is held by one array only.
  lazy.children[0] = nullptr;
  lazy.count = 0;
  int result = 0;
  const auto bytes = WriteToBytes(root, false, &result);
  // The failure (1) is found before anything is written, so the file stays empty.
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(bytes.empty());
  // A source stream on the root is enough for the nested placeholder.
  root.sourceStream = &source;
  const auto good = WriteToBytes(root, false, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(good.size(), root.size);
}

TEST(NpwArray, LoadedChildIsReplacedByAPlaceholderWhenWritten) {
  CChunkArray array;
  array.placeholder = 1;
  auto* child = new ValueChunk(6);
  child->SetName("kid");
  array.AddChild(child);
  // With the placeholder flag and the modified flag set, writing swaps the loaded child for an
  // EMPT placeholder. The placeholder keeps the name, and its offset is 27 (20 + 4 + "kid"). The
  // modified flag is then cleared.
  array.SetModified(1);
  WriteToBytes(array);
  ASSERT_EQ(array.count, 1);
  EXPECT_EQ(array.GetChild(0)->tag, MakeTag("EMPT"));
  EXPECT_STREQ(array.GetChild(0)->GetName(), "kid");
  EXPECT_EQ(array.GetChild(0)->offset, 20 + 4 + 3);
  EXPECT_FALSE(array.IsModified());
}

TEST(NpwArray, SaveAndOpenTheSeparateFile) {
  TempFile folder("");
  // The temporary file's path is reused as a folder name, so the file is removed and the folder
  // does not exist yet.
  std::remove(folder.path().c_str());
  CChunkArray root;
  root.SetName(folder.path().c_str());
  auto* part = new CChunkArray;
  part->SetName("Part");
  root.AddChild(part);
  EXPECT_EQ(part->Save(), 0);  // not modified: no file
  // The separate file is the root's name as a folder plus the child's encoded name and ".dat". Per
  // NameEscapes, capitals and digits become their character code between percent signs.
  const std::string datPath = folder.path() + "/%80%art.dat";
  EXPECT_EQ(part->SeparateFilePath(), datPath);
  EXPECT_EQ(part->OpenSeparateFile(), nullptr);  // flag clear

  // Saving needs the folder; the failure keeps the modified flag.
  part->AddChild(new ValueChunk(9));
  part->SetModified(1);
  // Saving fails (1) while the folder is missing, and the array stays modified so a later Save
  // writes it.
  EXPECT_EQ(part->Save(), 1);
  EXPECT_TRUE(part->IsModified());
  ASSERT_EQ(mkdir(folder.path().c_str(), 0700), 0);
  EXPECT_EQ(part->Save(), 0);
  EXPECT_FALSE(part->IsModified());
  part->separate = 1;
  std::unique_ptr<ChunkStream> stream(part->OpenSeparateFile());
  ASSERT_NE(stream, nullptr);
  CChunkArray copy;
  EXPECT_EQ(copy.Read(*stream), 0);
  EXPECT_EQ(copy.count, 1);
  // The caller owns the file opened by OpenSeparateFile and must close it.
  std::fclose(stream->GetFile());

  // Saved while its separate flag is set, the array still stores its children in the file (inline,
  // under flag 0), so the file reads back whole; the array keeps its flag.
  part->SetModified(1);
  EXPECT_EQ(part->Save(), 0);
  EXPECT_EQ(part->separate, 1);
  std::unique_ptr<ChunkStream> again(part->OpenSeparateFile());
  ASSERT_NE(again, nullptr);
  CChunkArray whole;
  EXPECT_EQ(whole.Read(*again), 0);
  EXPECT_EQ(whole.separate, 0);
  EXPECT_EQ(whole.count, 1);
  std::fclose(again->GetFile());
  std::remove(datPath.c_str());
  rmdir(folder.path().c_str());
}

TEST(NpwArray, NameEscapes) {
  char* escaped = NPW::EncodeChunkName("Ab1");
  EXPECT_STREQ(escaped, "%65%b%49%");
  char* plain = NPW::DecodeChunkName(escaped);
  EXPECT_STREQ(plain, "Ab1");
  std::free(escaped);
  std::free(plain);
  EXPECT_EQ(NPW::DecodeChunkName(nullptr), nullptr);
}

TEST(NpwBadInput, CorruptArraysKeepOnlyWholeChildren) {
  const struct {
    const char* what;
    ByteBuilder second;
  } cases[] = {
      {"size below a header", ByteBuilder().String("x").Tag("NVAL").U32(3).U32(1)},
      {"size past the array", ByteBuilder().String("x").Tag("NVAL").U32(100000).U32(1)},
      {"name past the array", ByteBuilder().U32(0x40000000)},
      {"sound count past the chunk", ByteBuilder().String("s").Tag("SND ").U32(18).I32(44100).I16(1).I32(1000000)},
  };
  for (const auto& c : cases) {
    ByteBuilder b;
    b.Tag("ARR ").U32(0).I32(0).I32(0).U32(2);
    ValueImage(b, "good", 1);
    b.Bytes(c.second.Get());
    b.PatchU32(4, static_cast<uint32_t>(b.Size()));
    MemoryFile file(b.Take());
    ChunkStream stream(file.get(), 0);
    CChunkArray array;
    // Read reports failure (1) but keeps the one complete child.
    EXPECT_EQ(array.Read(stream), 1) << c.what;
    EXPECT_EQ(array.count, 1) << c.what;
  }
}

}  // namespace
}  // namespace npw_test

namespace npw_test {
namespace {

using NPW::ChunkStream;
using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;

// Analysis-side lengths are signed: a stored length of 0 or less is an absent text, not a failure
// (the engine side takes such a length as one past the chunk).
TEST(NpwChunk, NegativeStoredLengthsAreAbsentTexts) {
  // As signed 32-bit lengths these are −1, the most negative value and −2; each is read as an
  // absent text. The final "ok" shows that reading continues in step.
  MemoryFile file(ByteBuilder().U32(0xFFFFFFFFu).U32(0x80000000u).U32(0xFFFFFFFEu).String("ok").Take());
  ChunkStream stream(file.get(), 0);
  NPW::CChunk chunk;
  EXPECT_EQ(chunk.ReadName(stream), 0);
  EXPECT_STREQ(chunk.GetName(), "");
  // Preset to a non-null value so the test can see ReadString store null.
  char* text = reinterpret_cast<char*>(1);
  // Only the 4-byte length field is consumed.
  EXPECT_EQ(stream.ReadString(&text), 4u);
  EXPECT_EQ(text, nullptr);
  std::string value = "x";
  stream.ReadText(value);
  EXPECT_EQ(value, "");
  EXPECT_EQ(chunk.ReadName(stream), 2);
  EXPECT_STREQ(chunk.GetName(), "ok");
  EXPECT_FALSE(stream.HasFailed());
  // An unregistered tag makes no chunk and leaves the position.
  MemoryFile other(ByteBuilder().Tag("QQQQ").U32(8).Take());
  ChunkStream otherStream(other.get(), 0);
  // Nothing is registered for QQQQ, so no chunk is made and the position is unchanged.
  EXPECT_EQ(otherStream.CreateNextChunk(), nullptr);
  EXPECT_EQ(otherStream.GetPosition(), 0);
}

}  // namespace
}  // namespace npw_test
