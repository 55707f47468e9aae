// A write that does not reach the file fails the chunk write, in both chunk families (one core): a short
// write, a refused seek (the flush of what was buffered) or the file's error flag make Write return 1
// and the stream report it; an array's Save then leaves nothing under its file name and stays modified.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "npw/base/chunk.h"
#include "support/failing_paths.h"

namespace {

// A chunk whose body is `bytes` bytes, so that it outgrows the file's buffer or fits in it.
template <class Family>
class BlobChunk : public Family::Chunk {
 public:
  BlobChunk(size_t bytes) : Family::Chunk(tkz::chunk::MakeTag("BLOB")), data(bytes, 0x5a) {}
  int WriteBody(typename Family::Stream& stream) override {
    stream.WriteBytes(data.data(), data.size());
    return 0;
  }
  std::vector<uint8_t> data;
};

template <class Family>
class ChunkWriteFailure : public testing::Test {};

using Families = testing::Types<TKZ5::ChunkFamily, NPW::ChunkFamily>;
TYPED_TEST_SUITE(ChunkWriteFailure, Families);

TYPED_TEST(ChunkWriteFailure, WritesToAFullDeviceFail) {
  using Stream = typename TypeParam::Stream;
  for (const size_t bytes : {size_t{16}, size_t{200000}}) {
    for (const int indexed : {0, 1}) {
      FILE* file = std::fopen("/dev/full", "wb");
      ASSERT_NE(file, nullptr);
      int result;
      bool failed;
      {
        Stream stream(file, 0);
        stream.indexed = indexed;
        BlobChunk<TypeParam> chunk(bytes);
        result = chunk.Write(stream);
        failed = stream.HasWriteFailed();
        // A small indexed chunk may still sit in the buffer: the flush shows it.
        if (result == 0) {
          std::fflush(file);
          failed = stream.HasWriteFailed();
        }
      }
      std::fclose(file);
      if (bytes > 100000 || indexed == 0) { EXPECT_EQ(result, 1) << bytes << " bytes, indexed " << indexed; }
      EXPECT_TRUE(failed) << bytes << " bytes, indexed " << indexed;
    }
  }
  // The same chunk to a real file writes whole.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Stream stream(file, 0);
    BlobChunk<TypeParam> chunk(200000);
    EXPECT_EQ(chunk.Write(stream), 0);
    EXPECT_FALSE(stream.HasWriteFailed());
  }
  std::fclose(file);
}

TYPED_TEST(ChunkWriteFailure, ArraysReportAChildThatDidNotReachTheFile) {
  using Stream = typename TypeParam::Stream;
  FILE* file = std::fopen("/dev/full", "wb");
  ASSERT_NE(file, nullptr);
  typename TypeParam::Array array;
  array.AddChild(new BlobChunk<TypeParam>(200000));
  {
    Stream stream(file, 0);
    EXPECT_EQ(array.Write(stream), 1);
  }
  std::fclose(file);
}

// An array's Save into a folder that cannot be written reports it, leaves nothing there and stays
// modified, so that a later Save tries again.
TYPED_TEST(ChunkWriteFailure, ArraySaveThatCannotWriteStaysModified) {
  tkz::test::FailingPaths paths;
  typename TypeParam::Array array;
  array.SetName(paths.Unwritable("store").c_str());
  array.AddChild(new BlobChunk<TypeParam>(64));
  array.SetModified(1);
  EXPECT_EQ(array.Save(0), 1);
  EXPECT_TRUE(array.IsModified());
  EXPECT_TRUE(paths.UnwritableLeftEmpty());
}

}  // namespace
