#pragma once

// One field list for both directions of a chunk body: a body class writes a single
// `template <class Io> int Transfer(Io& io)` that names its fields in stored order, and the reader and
// the writer below walk that list. A reader cannot drift apart from its writer.
//
//   template <class Io> int CDBKLIVConfig::Transfer(Io& io) {
//     if (!io.Word(flags)) return 1;
//     if ((flags & 1) == 0) return io.Clear(values), 0;
//     return io.List(values, 4, [&](float& v) { return io.Float(v); }) ? 0 : 1;
//   }
//
// Reading checks every stored count against the bytes left in the chunk before it allocates (a count
// of n elements of at least `minBytes` each needs n x minBytes bytes); a count that cannot be there
// marks the stream failed, so the chunk is reported corrupt and dropped by its reader.

#include <cstdint>
#include <string>
#include <vector>

#include "npw/base/chunk_stream.h"

namespace tkz::kliv {

class BodyReader {
 public:
  static constexpr bool kReading = true;
  explicit BodyReader(NPW::ChunkStream& stream) : stream_(stream) {}

  bool Word(uint32_t& value) { return stream_.Read32(value) == 4; }
  bool Float(float& value) { return stream_.ReadFloat(value) == 4; }
  // A stored length of 0 or less is the empty text.
  bool Text(std::string& text) {
    text.clear();
    return stream_.ReadText(text) >= 4 && !stream_.HasFailed();
  }
  template <class T>
  void Clear(std::vector<T>& list) { list.clear(); }
  template <class T, class Element>
  bool List(std::vector<T>& list, uint64_t minBytes, Element element) {
    list.clear();
    uint32_t count = 0;
    if (!Word(count)) return false;
    if (!stream_.Require(uint64_t{count} * minBytes)) return false;
    list.resize(count);
    for (T& item : list) {
      if (!element(item)) return false;
    }
    return true;
  }

 private:
  NPW::ChunkStream& stream_;
};

class BodyWriter {
 public:
  static constexpr bool kReading = false;
  explicit BodyWriter(NPW::ChunkStream& stream) : stream_(stream) {}

  bool Word(uint32_t& value) { return stream_.Write32(value) == 4 || !stream_.IsOpen(); }
  bool Float(float& value) { return stream_.WriteFloat(value) == 4 || !stream_.IsOpen(); }
  bool Text(std::string& text) {
    stream_.Write32(static_cast<uint32_t>(text.size()));
    stream_.WriteBytes(text.data(), text.size());
    return true;
  }
  template <class T>
  void Clear(std::vector<T>&) {}
  template <class T, class Element>
  bool List(std::vector<T>& list, uint64_t, Element element) {
    uint32_t count = static_cast<uint32_t>(list.size());
    Word(count);
    for (T& item : list) element(item);
    return true;
  }

 private:
  NPW::ChunkStream& stream_;
};

}  // namespace tkz::kliv
