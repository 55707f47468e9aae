/*
 * Tests the engine family's chunk framework: CChunk headers and names, CChunkArray children, paths
 * and saving to ".dat" files. Byte images built with ByteBuilder are read back through a
 * ChunkStream over a memory file, and trees written through WriteToBytes are compared with
 * expected images. Two framings are covered. The streamed one is tag, size, then body, with sizes
 * and offsets patched after the write. The indexed one puts an 8-byte offset before each header
 * and the chunk's name after its body. Saving writes only a modified array's ".dat" file, and
 * placeholder children copy their bytes from the array's source stream.
 */
#include "base/chunks/chunk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "chunk_test_support.h"
#include "support/byte_builder.h"

namespace tkz5_test {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;
using tkz::test::TempFile;
using TKZ5::CChunk;
using TKZ5::CChunkArray;
using TKZ5::ChunkStream;
using TKZ5::MakeTag;

// An array image: header, both flags, count, then (name, chunk) pairs. The size is patched at the end.
ByteBuilder ArrayImage(const char* tag, int32_t separate, int32_t placeholder, uint32_t count) {
  ByteBuilder b;
  // The header is tag, size (0 until patched), separate flag, placeholder flag and count: 4 + 4 +
  // 4 + 4 + 4 = 20 bytes.
  b.Tag(tag).U32(0).I32(separate).I32(placeholder).U32(count);
  return b;
}

ByteBuilder& ValueImage(ByteBuilder& b, const char* name, uint32_t value) {
  // A streamed child entry is its name (a 32-bit length, then the characters) followed by a
  // 12-byte TVAL chunk: tag 4, size 4, value 4.
  b.String(name).Tag("TVAL").U32(12).U32(value);
  return b;
}

TEST(ChunkFraming, EmptyChunkStreamedIsItsHeaderOnly) {
  CChunk chunk(MakeTag("EMTY"));
  const auto bytes = WriteToBytes(chunk);
  // With no body, the streamed form is the 8-byte header alone, and the size field is patched to
  // those 8 bytes.
  EXPECT_EQ(bytes, ByteBuilder().Tag("EMTY").U32(8).Get());
  EXPECT_EQ(chunk.size, 8u);
  // The chunk was written at the start of a fresh file, so its recorded offset is 0.
  EXPECT_EQ(chunk.offset, 0);
}

TEST(ChunkFraming, EmptyChunkIndexedCarriesOffsetSizeAndName) {
  CChunk chunk(MakeTag("EMTY"));
  chunk.offset = 0x1122334455LL;
  chunk.size = 77;
  chunk.SetName("ab");
  const auto bytes = WriteToBytes(chunk, /*indexed=*/true);
  // The indexed form stores the in-memory offset and size as they are, even though 77 is not the
  // real size, and writes the name after the header.
  EXPECT_EQ(bytes, ByteBuilder().I64(0x1122334455LL).Tag("EMTY").U32(77).String("ab").Get());
  // Nothing is patched in an index stream.
  EXPECT_EQ(chunk.offset, 0x1122334455LL);
  EXPECT_EQ(chunk.size, 77u);
}

TEST(ChunkFraming, EmptyArrayIsTwentyBytes) {
  CChunkArray array;
  const auto bytes = WriteToBytes(array);
  EXPECT_EQ(bytes, ByteBuilder().Tag("ARR ").U32(20).I32(0).I32(0).U32(0).Get());
}

TEST(ChunkFraming, ReadsAnArrayBuiltByteByByte) {
  ByteBuilder b = ArrayImage("ARR ", 0, 0, 2);
  ValueImage(b, "first", 7);
  ValueImage(b, "", 9);
  // Byte 4 is the array's size field; it is patched to the whole image so the reader knows where
  // the array ends.
  b.PatchU32(4, static_cast<uint32_t>(b.Size()));
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  CChunkArray array;
  ASSERT_EQ(array.Read(stream), 0);
  ASSERT_EQ(array.count, 2);
  auto* first = dynamic_cast<ValueChunk*>(array.GetChild(0));
  auto* second = dynamic_cast<ValueChunk*>(array.GetChild(1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(first->GetName(), "first");
  EXPECT_EQ(first->value, 7u);
  // 29 = 20 header bytes + the name's 4-byte length + 5 characters, so the offset points at the
  // child's tag, not at its name.
  EXPECT_EQ(first->offset, 24 + 5);
  // PostRead runs exactly once, after the body has been read.
  EXPECT_EQ(first->postReads, 1);
  EXPECT_STREQ(second->GetName(), "default");  // an empty stored name keeps the default
  EXPECT_EQ(second->value, 9u);
  // Children read from the stream get the reading array as their parent.
  EXPECT_EQ(first->GetParent(), &array);
}

TEST(ChunkFraming, StreamedRoundTripKeepsTreeAndOffsets) {
  CChunkArray root;
  auto* inner = new CChunkArray;
  inner->SetName("inner");
  auto* leaf = new ValueChunk(42);
  leaf->SetName("leaf");
  inner->AddChild(leaf);
  root.AddChild(inner);
  root.AddChild(new ValueChunk(5));
  const auto bytes = WriteToBytes(root);
  EXPECT_EQ(root.size, bytes.size());
  // After a write, offsets and sizes are those of the file just written.
  EXPECT_EQ(inner->offset, 20 + 4 + 5);
  // Size patched after writing: tag 4 + size 4 + value 4.
  EXPECT_EQ(leaf->size, 12u);

  MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  CChunkArray copy;
  ASSERT_EQ(copy.Read(stream), 0);
  ASSERT_EQ(copy.count, 2);
  auto* readInner = dynamic_cast<CChunkArray*>(copy.FindChild("inner"));
  ASSERT_NE(readInner, nullptr);
  auto* readLeaf = dynamic_cast<ValueChunk*>(readInner->FindChild("leaf"));
  ASSERT_NE(readLeaf, nullptr);
  EXPECT_EQ(readLeaf->value, 42u);
  // Offsets are positions in the stream, so a copy read from the same bytes gets the same values
  // the write recorded.
  EXPECT_EQ(readLeaf->offset, leaf->offset);
}

TEST(ChunkFraming, IndexedRoundTripPutsNamesAfterBodies) {
  CChunkArray root;
  root.SetName("root");
  auto* leaf = new ValueChunk(3);
  leaf->SetName("leaf");
  leaf->offset = 1000;
  leaf->size = 12;
  root.AddChild(leaf);
  root.offset = 0;
  root.size = 0;
  const auto bytes = WriteToBytes(root, true);
  ByteBuilder expected;
  // The indexed image keeps the in-memory offset and size (both 0 here) and writes each child's
  // entry in turn: offset, header, body, then name; the array's own name comes last, after all its
  // children.
  expected.I64(0).Tag("ARR ").U32(0).I32(0).I32(0).U32(1);
  expected.I64(1000).Tag("TVAL").U32(12).U32(3).String("leaf");
  expected.String("root");
  EXPECT_EQ(bytes, expected.Get());

  MemoryFile file(bytes);
  ChunkStream stream(file.get(), 0);
  // The framing is not stored in the bytes, so the reader must set indexed itself to match the
  // writer.
  stream.indexed = 1;
  CChunkArray copy;
  ASSERT_EQ(copy.Read(stream), 0);
  EXPECT_STREQ(copy.GetName(), "root");
  ASSERT_EQ(copy.count, 1);
  auto* readLeaf = dynamic_cast<ValueChunk*>(copy.GetChild(0));
  ASSERT_NE(readLeaf, nullptr);
  EXPECT_STREQ(readLeaf->GetName(), "leaf");
  EXPECT_EQ(readLeaf->offset, 1000);
  EXPECT_EQ(readLeaf->value, 3u);
}

TEST(ChunkNames, LongStoredNameIsCutAndEmptyOneKeepsTheName) {
  const std::string longName(300, 'q');
  ByteBuilder b;
  b.String(longName).U32(0xABCD);
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  CChunk chunk;
  chunk.ReadName(stream);
  // A 300-character stored name is cut to 260 characters.
  EXPECT_EQ(std::string(chunk.GetName()), std::string(260, 'q'));
  // The rest of the long name is passed over, so the next field reads right.
  uint32_t next = 0;
  stream.Read32(next);
  EXPECT_EQ(next, 0xABCDu);

  MemoryFile zero(ByteBuilder().U32(0).Take());
  ChunkStream zeroStream(zero.get(), 0);
  CChunk named;
  named.SetName("kept");
  // A stored length of 0 leaves the current name ("kept") in place instead of clearing it.
  named.ReadName(zeroStream);
  EXPECT_STREQ(named.GetName(), "kept");
}

TEST(ChunkNames, SetNameHandlesNullEmptyAndTooLong) {
  CChunk chunk;
  EXPECT_STREQ(chunk.GetName(), "default");
  // A null name changes nothing, while an empty string does replace the name.
  chunk.SetName(nullptr);
  EXPECT_STREQ(chunk.GetName(), "default");
  chunk.SetName("");
  EXPECT_STREQ(chunk.GetName(), "");
  chunk.SetName(std::string(400, 'x').c_str());
  EXPECT_EQ(std::string(chunk.GetName()).size(), 260u);
  chunk.Reset();
  EXPECT_STREQ(chunk.GetName(), "default");
  // Reset restores both the default name and the offset of -1.
  EXPECT_EQ(chunk.offset, -1);
}

TEST(ChunkArrays, StoredCountBeyondTheArrayEndYieldsTheChildrenThatFit) {
  // The count claims 5 children, but the size patched below covers only two, so reading stops at
  // the array's end; without that bound, the trailing 0xFFFFFFFF would be taken as a name length.
  ByteBuilder b = ArrayImage("ARR ", 0, 0, 5);
  ValueImage(b, "a", 1);
  ValueImage(b, "b", 2);
  b.PatchU32(4, static_cast<uint32_t>(b.Size()));
  b.U32(0xFFFFFFFF);  // bytes after the array are not read as children
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  CChunkArray array;
  EXPECT_EQ(array.Read(stream), 0);
  EXPECT_EQ(array.count, 2);
}

TEST(ChunkArrays, DeletedChildIsNeitherCountedNorWrittenAndIsRemoved) {
  CChunkArray array;
  for (uint32_t i = 0; i < 3; ++i) {
    auto* child = new ValueChunk(i);
    child->SetName(std::to_string(i).c_str());
    array.AddChild(child);
  }
  // The deleted child is skipped by the write, the stored count becomes 2, and afterwards it is
  // removed from the array, which then reports no pending modification.
  array.GetChild(1)->SetDeleted(1);
  const auto bytes = WriteToBytes(array);
  ByteBuilder expected = ArrayImage("ARR ", 0, 0, 2);
  ValueImage(expected, "0", 0);
  ValueImage(expected, "2", 2);
  expected.PatchU32(4, static_cast<uint32_t>(expected.Size()));
  EXPECT_EQ(bytes, expected.Get());
  ASSERT_EQ(array.count, 2);
  EXPECT_STREQ(array.GetChild(0)->GetName(), "0");
  EXPECT_STREQ(array.GetChild(1)->GetName(), "2");
  EXPECT_FALSE(array.IsModified());
}

TEST(ChunkArrays, ModifiedWhenAGrandchildIsDeleted) {
  CChunkArray root;
  auto* inner = new CChunkArray;
  auto* leaf = new CChunk(MakeTag("LEAF"));
  inner->AddChild(leaf);
  root.AddChild(inner);
  EXPECT_FALSE(root.IsModified());
  leaf->SetDeleted(1);
  // Deleting a grandchild makes IsModified and IsDeleted on the root true through the array's own
  // overrides.
  EXPECT_TRUE(root.IsModified());
  EXPECT_TRUE(root.IsDeleted());
  EXPECT_FALSE(root.CChunk::IsDeleted());  // the array's own flag is not what it reports
}

TEST(ChunkArrays, FindChildReturnsTheFirstMatch) {
  CChunkArray array;
  auto* one = new CChunk(MakeTag("ONE "));
  auto* two = new CChunk(MakeTag("TWO "));
  one->SetName("same");
  two->SetName("same");
  array.AddChild(one);
  array.AddChild(two);
  // Lookups return the first match and compare names with case; null names and out-of-range
  // indices give nullptr, -1 or false.
  EXPECT_EQ(array.FindChild("same"), one);
  EXPECT_EQ(array.FindChild(nullptr), nullptr);
  EXPECT_EQ(array.FindChild("Same"), nullptr);
  EXPECT_EQ(array.IndexOfChild(two), 1);
  EXPECT_EQ(array.IndexOfChild(nullptr), -1);
  EXPECT_TRUE(array.IsChildNamed(1, "same"));
  EXPECT_FALSE(array.IsChildNamed(1, nullptr));
  EXPECT_FALSE(array.IsChildNamed(5, "same"));
}

TEST(ChunkArrays, RemoveChildShrinksOnlyBelowCapacityMinusStep) {
  CChunkArray array(MakeTag("ARR "), 1, 12, 4);
  // With a step of 4, nine adds leave capacity at 12. Dropping to 8 children is not below 12 − 4,
  // so capacity holds. Dropping to 7 is below it, so capacity shrinks to exactly the count.
  for (int i = 0; i < 9; ++i) array.AddChild(new CChunk(MakeTag("LEAF")));
  EXPECT_EQ(array.capacity, 12);
  EXPECT_EQ(array.RemoveChild(0), 0);
  EXPECT_EQ(array.count, 8);
  EXPECT_EQ(array.capacity, 12);
  EXPECT_EQ(array.RemoveChild(7), 0);
  EXPECT_EQ(array.count, 7);
  EXPECT_EQ(array.capacity, 7);
  // Indices outside 0..count-1 (here -1 and 7) return 2 and leave the array unchanged.
  EXPECT_EQ(array.RemoveChild(-1), 2);
  EXPECT_EQ(array.RemoveChild(7), 2);
  EXPECT_EQ(array.count, 7);
}

TEST(ChunkArrays, GrowsByItsStepAndNeverShrinksBelowItsCount) {
  CChunkArray array;
  EXPECT_EQ(array.AddChild(new CChunk), 0);
  // The first add on a default array grows capacity from 0 to 4, and the fifth grows it by another
  // 4 to 8.
  EXPECT_EQ(array.capacity, 4);
  for (int i = 0; i < 4; ++i) array.AddChild(new CChunk);
  EXPECT_EQ(array.capacity, 8);
  // A capacity below the count (2 < 5) is raised to the count, so no child is dropped.
  array.SetCapacity(2);  // would drop children: kept at the count
  EXPECT_EQ(array.capacity, 5);
  EXPECT_EQ(array.count, 5);
  CChunkArray stuck(MakeTag("ARR "), 1, 0, 0);
  auto* child = new CChunk;
  // With capacity 0 and step 0 the array cannot grow: AddChild returns -1 without taking the
  // child, so the test deletes it.
  EXPECT_EQ(stuck.AddChild(child), -1);
  delete child;
}

TEST(ChunkArrays, ChildArrayItemsByName) {
  CChunkArray root;
  auto* axis = new CChunkArray;
  axis->SetName("pitch");
  axis->AddChild(new CChunk(MakeTag("ITEM")));
  root.AddChild(axis);
  root.AddChild(new CChunk(MakeTag("LEAF")));
  // Counts and items come from the child array with that name; a plain chunk of that name counts
  // 0, and an item index past the end gives nullptr.
  EXPECT_EQ(root.GetChildCount("pitch"), 1);
  EXPECT_EQ(root.GetChildCount("missing"), 0);
  EXPECT_EQ(root.GetChildCount("default"), 0);  // the plain chunk is not an array
  EXPECT_NE(root.GetChildItem("pitch", 0), nullptr);
  EXPECT_EQ(root.GetChildItem("pitch", 1), nullptr);
}

TEST(ChunkPaths, BuiltFromTheNamesOfTheAncestors) {
  CChunkArray root;
  root.SetName("/data/voice");
  char path[tkz::chunk::kMaxChunkPath];
  ASSERT_GT(root.BuildPath(path), 0);
  // An array's path is its name with a trailing separator.
  EXPECT_STREQ(path, "/data/voice/");
  auto* child = new CChunkArray;
  child->SetName("Aa");
  root.AddChild(child);
  child->BuildPath(path);
  // Child names are escaped: 'A' becomes "%65%" and lowercase letters are copied, then the child's
  // own separator is added.
  EXPECT_STREQ(path, "/data/voice/%65%a/");
  EXPECT_EQ(child->SeparateFilePath(), "/data/voice/%65%a.dat");
  child->offset = 12;  // its data sits inside its parent's stream
  child->BuildPath(path);
  // A child with an offset is stored inside its parent's stream, so its path is the parent's path
  // without the separator.
  EXPECT_STREQ(path, "/data/voice");
  root.SetName(std::string(2000, 'x').c_str());  // cut to 260 characters: still fits
  // The 2000-character name is cut to 260 characters, which still fits in kMaxChunkPath.
  EXPECT_GT(root.BuildPath(path), 0);
}

TEST(ChunkNames, EscapeAndUnescape) {
  const struct {
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"Abc_1", "%65%bc%95%%49%"},
      {"Ab1", "%65%b%49%"},
      {"\xE9", "%-23%"},
      {"abc", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char* escaped = TKZ5::EncodeChunkName(c.plain);
    EXPECT_STREQ(escaped, c.escaped);
    char* plain = TKZ5::DecodeChunkName(escaped);
    EXPECT_STREQ(plain, c.plain);
    std::free(escaped);
    std::free(plain);
  }
  // A null input gives a null result, not an empty string.
  EXPECT_EQ(TKZ5::EncodeChunkName(nullptr), nullptr);
  // Percent signs that open no well-formed escape are copied.
  const struct {
    const char* text;
    const char* decoded;
  } odd[] = {{"ab%", "ab%"}, {"%65", "%65"}, {"%x%y", "%x%y"}, {"%%65%", "%A"}, {"%321%", "A"}};
  for (const auto& c : odd) {
    char* decoded = TKZ5::DecodeChunkName(c.text);
    EXPECT_STREQ(decoded, c.decoded) << c.text;
    std::free(decoded);
  }
}

TEST(ChunkSave, WritesTheDatFileOfAModifiedArrayOnly) {
  TempFile folder("");
  // The temporary file is removed so that only Save can create the ".dat" file next to it.
  std::remove(folder.path().c_str());
  CChunkArray root;
  root.SetName(folder.path().c_str());
  auto* child = new CChunkArray;
  child->SetName("part");
  root.AddChild(child);
  const std::string datPath = folder.path() + ".dat";
  // Root path "<tmp>/" without its separator plus ".dat".
  EXPECT_EQ(root.SeparateFilePath(), datPath);
  // Root and child are unmodified, so Save returns 0 and writes no file.
  EXPECT_EQ(root.Save(0), 0);
  EXPECT_TRUE(TempFile::ReadFile(datPath).empty());  // not modified: no file

  auto* leaf = new ValueChunk(8);
  child->AddChild(leaf);
  // Marking the child modified is enough for the root to save, since an array reports the
  // modification state of its descendants.
  child->SetModified(1);
  EXPECT_EQ(root.Save(3), 0);
  EXPECT_EQ(leaf->savedWithOption, 3);  // bodies see the option given to Save
  const auto bytes = TempFile::ReadFile(datPath);
  // The file holds exactly the streamed root, whose patched size is the file's length.
  EXPECT_EQ(bytes.size(), root.size);
  // A successful save clears the modified state down the tree.
  EXPECT_FALSE(root.IsModified());
  std::remove(datPath.c_str());
}

}  // namespace
}  // namespace tkz5_test

namespace tkz5_test {
namespace {

using tkz::test::ByteBuilder;
using tkz::test::MemoryFile;
using TKZ5::CChunkArray;
using TKZ5::ChunkStream;
using TKZ5::MakeTag;

TEST(ChunkArrays, IndexedPlaceholdersKeepTheStoredEntry) {
  ByteBuilder b;
  // With the placeholder flag set, indexed entries carry no bodies, only offset, header and name.
  b.I64(0).Tag("ARR ").U32(0).I32(0).I32(1).U32(2);
  b.I64(4096).Tag("TVAL").U32(12).String("first");
  b.I64(8192).Tag("ZZZZ").U32(99).String("second");  // a placeholder needs no registered class
  b.String("root");
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  stream.indexed = 1;
  CChunkArray array;
  ASSERT_EQ(array.Read(stream), 0);
  ASSERT_EQ(array.count, 2);
  // Each entry becomes a CEmptyChunk that keeps the stored offset, tag, size and name, so even the
  // unregistered tag "ZZZZ" loads.
  EXPECT_NE(dynamic_cast<TKZ5::CEmptyChunk*>(array.GetChild(0)), nullptr);
  EXPECT_EQ(array.GetChild(0)->offset, 4096);
  EXPECT_EQ(array.GetChild(0)->tag, MakeTag("TVAL"));
  EXPECT_STREQ(array.GetChild(0)->GetName(), "first");
  EXPECT_EQ(array.GetChild(1)->offset, 8192);
  EXPECT_EQ(array.GetChild(1)->size, 99u);
  EXPECT_STREQ(array.GetName(), "root");
}

// Unlike the analysis family's, the engine family's streamed array read stops after its last child
// and does not move to the end of the array chunk.
TEST(ChunkArrays, StreamedReadStopsAfterTheLastChild) {
  ByteBuilder b;
  b.Tag("ARR ").U32(0).I32(0).I32(0).U32(0).U32(0xDEAD);
  b.PatchU32(4, static_cast<uint32_t>(b.Size()));
  MemoryFile file(b.Take());
  ChunkStream stream(file.get(), 0);
  CChunkArray array;
  ASSERT_EQ(array.Read(stream), 0);
  // The stored size includes 0xDEAD, yet the position stays at 20, just past the header of the
  // empty array.
  EXPECT_EQ(stream.GetPosition(), 20);
}

TEST(ChunkArrays, PlaceholderWithoutSourceRefusesBeforeWriting) {
  CChunkArray array;
  auto* stub = new TKZ5::CEmptyChunk;
  stub->offset = 0;
  array.AddChild(stub);
  int result = 0;
  // A placeholder at offset 0 with no source stream fails the write with 1, and no byte reaches
  // the file.
  const auto bytes = WriteToBytes(array, false, &result);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(bytes.empty());
  // A source whose header at the placeholder's offset is impossible is refused the same way.
  MemoryFile source(ByteBuilder().Tag("TVAL").U32(400).Take());
  ChunkStream sourceStream(source.get(), 0);
  array.sourceStream = &sourceStream;
  EXPECT_TRUE(WriteToBytes(array, false, &result).empty());
  EXPECT_EQ(result, 1);
  EXPECT_EQ(array.Save(0), 0);  // not modified: nothing to do
  array.SetModified(1);
  // Once modified, Save reaches the failing write and returns its 1.
  EXPECT_EQ(array.Save(0), 1);
}

}  // namespace
}  // namespace tkz5_test

namespace tkz5_test {
namespace {

// The count an index stores is the number of entries written after it.
TEST(ChunkArrays, IndexedCountMatchesTheEntriesWritten) {
  CChunkArray array;
  array.offset = 0;
  // The null child is skipped, so the stored count is 1, not 2.
  array.AddChild(nullptr);
  auto* leaf = new ValueChunk(3);
  leaf->offset = 64;
  leaf->size = 12;
  array.AddChild(leaf);
  const auto bytes = WriteToBytes(array, true);
  ByteBuilder expected;
  expected.I64(0).Tag("ARR ").U32(0).I32(0).I32(0).U32(1);
  expected.I64(64).Tag("TVAL").U32(12).U32(3).String("default");
  expected.String("default");
  EXPECT_EQ(bytes, expected.Get());
}

// A factory may construct its chunk under another tag (one class serving two stored tags): the
// header read gives the chunk the tag stored in the file.
TEST(ChunkFraming, ReadChunkTakesTheStoredTag) {
  ByteBuilder b;
  b.Tag("TVL2").U32(12).U32(5);
  tkz::test::MemoryFile file(b.Take());
  TKZ5::ChunkStream stream(file.get(), 0);
  // The factory for "TVL2" builds a ValueChunk, whose constructor sets the TVAL tag.
  std::unique_ptr<TKZ5::CChunk> chunk(stream.CreateNextChunk());
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->tag, ValueChunk::kTag);
  ASSERT_EQ(chunk->Read(stream), 0);
  // Reading the header replaces the constructor's tag with the one stored in the file.
  EXPECT_EQ(chunk->tag, TKZ5::MakeTag("TVL2"));
  EXPECT_EQ(static_cast<ValueChunk*>(chunk.get())->value, 5u);
}

}  // namespace
}  // namespace tkz5_test

namespace tkz5_test {
namespace {

// An array whose children live in its own ".dat" file (separate flag set) saves them there: the file
// holds them inline under separate flag 0, so it reads back whole, and the array keeps its own flag.
TEST(ChunkSave, SeparateArraySavesItsChildrenIntoItsDatFile) {
  TempFile folder("");
  std::remove(folder.path().c_str());
  const std::string datPath = folder.path() + ".dat";
  CChunkArray root;
  root.SetName(folder.path().c_str());
  // The separate flag sends the children to the array's ".dat" file rather than to its parent's
  // stream.
  root.separate = 1;
  for (uint32_t first : {10u, 20u, 30u}) {
    auto* chunk = new ListChunk;
    chunk->values = {first, first + 1};
    chunk->SetName(("list" + std::to_string(first)).c_str());
    root.AddChild(chunk);
  }
  root.SetModified(1);
  ASSERT_EQ(root.Save(0), 0);
  // Writing the file under separate flag 0 does not change the array's own flag in memory.
  EXPECT_EQ(root.separate, 1);

  FILE* saved = std::fopen(datPath.c_str(), "rb");
  ASSERT_NE(saved, nullptr);
  CChunkArray copy;
  {
    ChunkStream stream(saved, 0);
    EXPECT_EQ(copy.Read(stream), 0);
  }
  std::fclose(saved);
  // The file stores the flag as 0, so the copy holds all three children inline.
  EXPECT_EQ(copy.separate, 0);
  ASSERT_EQ(copy.count, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    auto* list = dynamic_cast<ListChunk*>(copy.GetChild(static_cast<int>(i)));
    ASSERT_NE(list, nullptr) << i;
    EXPECT_EQ(std::string(list->GetName()), "list" + std::to_string(10 * (i + 1)));
    EXPECT_EQ(list->values, (std::vector<uint32_t>{10 * (i + 1), 10 * (i + 1) + 1}));
  }
  std::remove(datPath.c_str());
}

// Saving replaces the ".dat" file only once the new one is complete, so placeholders can be copied
// out of the very file that the save replaces.
TEST(ChunkSave, PlaceholdersCopiedFromTheFileBeingReplaced) {
  TempFile folder("");
  std::remove(folder.path().c_str());
  const std::string datPath = folder.path() + ".dat";
  CChunkArray root;
  root.SetName(folder.path().c_str());
  // The placeholder flag makes a save keep the children as placeholders that point at their data
  // in the ".dat" file.
  root.placeholder = 1;
  // Children far larger than a stdio buffer, so the copies really come from the file.
  const auto list = [](uint32_t first) {
    auto* chunk = new ListChunk;
    for (uint32_t i = 0; i < 20000; ++i) chunk->values.push_back(first + i);
    return chunk;
  };
  root.AddChild(list(1));
  root.AddChild(list(2));
  root.SetModified(1);
  ASSERT_EQ(root.Save(0), 0);
  // After the first save, child 0 is an EMPT placeholder, so its data now exists only in the file.
  ASSERT_EQ(root.GetChild(0)->tag, TKZ5::MakeTag("EMPT"));

  FILE* old = std::fopen(datPath.c_str(), "rb");
  ASSERT_NE(old, nullptr);
  ChunkStream source(old, 0);
  // The second save copies the two placeholders out of this old file while it writes the new one,
  // which replaces the old file only once it is complete.
  root.sourceStream = &source;
  root.AddChild(list(3));
  root.SetModified(1);
  EXPECT_EQ(root.Save(0), 0);
  root.sourceStream = nullptr;
  std::fclose(old);

  FILE* saved = std::fopen(datPath.c_str(), "rb");
  ASSERT_NE(saved, nullptr);
  ChunkStream stream(saved, 0);
  CChunkArray copy;
  EXPECT_EQ(copy.Read(stream), 0);
  ASSERT_EQ(copy.count, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    // The saved array keeps its children as placeholders: each is loaded from where it points.
    stream.Seek(copy.GetChild(static_cast<int>(i))->offset);
    std::unique_ptr<TKZ5::CChunk> loaded(stream.CreateNextChunk());
    ASSERT_NE(loaded, nullptr) << i;
    ASSERT_EQ(loaded->Read(stream), 0) << i;
    const auto& values = static_cast<ListChunk*>(loaded.get())->values;
    ASSERT_EQ(values.size(), 20000u) << i;
    EXPECT_EQ(values.front(), i + 1);
    EXPECT_EQ(values.back(), i + 20000);
  }
  std::fclose(saved);
  std::remove(datPath.c_str());
}

}  // namespace
}  // namespace tkz5_test
