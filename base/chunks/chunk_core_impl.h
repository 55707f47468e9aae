/*
 * Implements a chunked binary format: a stream over a C FILE, a base chunk with a tag, size and
 * name, and an array chunk that holds child chunks. The stream tracks its own logical position, a
 * read limit and separate read and write failure flags. A bound stream can serve reads through
 * cached pread windows and never writes. A chunk reads as a header, then its body hooks, then
 * PostRead. In streamed mode the header's size is patched after the body is written. In indexed
 * mode each header carries an offset into a data stream, and an array may stand its children in as
 * "EMPT" placeholders copied later from a source stream. Family traits F supply the offset type,
 * factories and behaviour flags.
 */
#pragma once

// Definitions of the shared chunk templates. Included only by the two family sources, which
// instantiate the templates for their family (base/chunks/chunk.cpp and npw/base/chunk.cpp).

#include "base/chunks/chunk_core.h"
#include "platform/replacing_file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

namespace tkz::chunk {

// ------------------------------------------------------------------------------------------------
// Stream

template <class F>
BasicChunkStream<F>::BasicChunkStream(FILE* file, int64_t start) {
  // ResetCore sets every per-file field, so construction and later rebinding start from the same
  // state.
  ResetCore(file, start);
}

template <class F>
void BasicChunkStream<F>::ResetCore(FILE* file, int64_t start) {
  file_ = file;
  // Each reset draws a fresh serial from the shared counter. ReadByPosition compares serials to
  // tell whether cached windows still belong to the same source.
  serial_ = lastStreamSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  position_ = file != nullptr ? start : 0;
  // INT64_MAX means no chunk bound; only a LimitScope narrows it.
  limit_ = INT64_MAX;
  failed_ = false;
  writeFailed_ = false;
  depth_ = 0;
  indexed = 0;
  fileSize_ = 0;
  // A descriptor of -1 selects the buffered FILE path; only ReadByPosition enables windowed pread
  // reads.
  descriptor_ = -1;
  windowBytes_ = nullptr;
  windowSize_ = 0;
  windowCount_ = 0;
  if (file_ != nullptr) {
    fileSize_ = MeasureFile();
    // The FILE is moved to the start offset after measuring, so the first fread begins there.
    fseeko(file_, static_cast<off_t>(position_), SEEK_SET);
  }
}

template <class F>
bool BasicChunkStream<F>::ReadByPosition(const BasicChunkStream& source, uint8_t* buffer, size_t windowBytes,
                                         int windowCount) {
  // This is evaluated before ResetCore clears descriptor_. The cached windows survive only when
  // rebinding to the same source serial with the same buffer, window size and count.
  const bool sameFile = descriptor_ >= 0 && serial_ == source.serial_ && buffer == windowBytes_ &&
                        windowBytes == windowSize_ && windowCount == windowCount_;
  const int descriptor = source.file_ != nullptr ? fileno(source.file_) : -1;
  const bool usable = descriptor >= 0 && buffer != nullptr && windowBytes > 0 && windowCount > 0;
  // ResetCore leaves windows_ and windowClock_ alone, so they stay intact for the sameFile case.
  ResetCore(nullptr, 0);
  if (!usable) return false;
  file_ = source.file_;
  // Taking the source's serial lets a later rebind to the same source recognise it and keep its
  // windows.
  serial_ = source.serial_;
  fileSize_ = source.fileSize_;
  indexed = source.indexed;
  descriptor_ = descriptor;
  // Window slot k occupies bytes [k*windowBytes, (k+1)*windowBytes) of the caller's buffer.
  windowBytes_ = buffer;
  windowSize_ = windowBytes;
  windowCount_ = std::min(windowCount, kMaxReadWindows);
  if (!sameFile) {
    // A different file or geometry empties every window, so stale bytes can never be served.
    for (ReadWindow& window : windows_) window = ReadWindow{};
    windowClock_ = 0;
  }
  return true;
}

template <class F>
size_t BasicChunkStream<F>::ReadAtPosition(uint8_t* destination, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int64_t at = position_ + static_cast<int64_t>(done);
    const size_t wanted = n - done;
    ReadWindow* oldest = &windows_[0];
    bool served = false;
    for (int k = 0; k < windowCount_; ++k) {
      ReadWindow& window = windows_[k];
      if (window.begin <= at && at < window.end) {
        const size_t take = std::min(wanted, static_cast<size_t>(window.end - at));
        std::memcpy(destination + done, windowBytes_ + k * windowSize_ + (at - window.begin), take);
        window.used = ++windowClock_;
        done += take;
        served = true;
        break;
      }
      // The oldest window is the one with the lowest use clock. The scan only completes, making
      // this choice final, when no window served the read.
      if (window.used < oldest->used) oldest = &window;
    }
    if (served) continue;
    // A read as large as a window goes straight to the destination.
    const bool direct = wanted >= windowSize_;
    // A request of 8192 bytes with 4096-byte windows bypasses the cache entirely and reads
    // straight into the caller's memory.
    uint8_t* target = direct ? destination + done : windowBytes_ + (oldest - windows_) * windowSize_;
    const size_t length = direct ? wanted : windowSize_;
    const ssize_t got = pread(descriptor_, target, length, static_cast<off_t>(at));
    // A pread interrupted by a signal is retried from the same offset.
    if (got < 0 && errno == EINTR) continue;
    // End of file or an error ends the loop; the caller sees a short count.
    if (got <= 0) break;
    if (direct) {
      done += static_cast<size_t>(got);
    } else {
      *oldest = ReadWindow{at, at + got, ++windowClock_};
    }
  }
  // The position moves only by the bytes delivered.
  position_ += static_cast<int64_t>(done);
  return done;
}

template <class F>
int64_t BasicChunkStream<F>::MeasureFile() {
  if (descriptor_ >= 0) {
    struct stat status {};
    if (fstat(descriptor_, &status) != 0) return fileSize_;
    return status.st_size > 0 ? static_cast<int64_t>(status.st_size) : 0;
  }
  const off_t here = ftello(file_);
  if (fseeko(file_, 0, SEEK_END) != 0) return fileSize_;
  const off_t end = ftello(file_);
  if (here >= 0) fseeko(file_, here, SEEK_SET);
  return end > 0 ? static_cast<int64_t>(end) : 0;
}

template <class F>
void BasicChunkStream<F>::Seek(int64_t position) {
  position_ = position;
  if (file_ == nullptr || position < 0 || descriptor_ >= 0) return;
  // A file already at the position keeps its buffered bytes: moving it there again would throw them
  // away and cost a system call. The file's own position is asked, since others may read the file too.
  if (ftello(file_) == static_cast<off_t>(position)) return;
  // Moving flushes what is buffered: a refused move is a failed write as far as the file is concerned.
  if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) writeFailed_ = true;
}

template <class F>
uint64_t BasicChunkStream<F>::Remaining() {
  if (file_ == nullptr || position_ < 0) return 0;
  const int64_t bound = std::min(limit_, fileSize_);
  return position_ < bound ? static_cast<uint64_t>(bound - position_) : 0;
}

template <class F>
bool BasicChunkStream<F>::HasBytes(uint64_t n) {
  // Re-measuring can only help when the limit lies beyond the known file size.
  if (n > Remaining() && limit_ > fileSize_) {
    // The file may have grown through another handle since it was measured.
    const int64_t here = position_;
    fileSize_ = std::max(fileSize_, MeasureFile());
    // Seek puts the FILE back at the logical position in case measuring left it elsewhere.
    Seek(here);
  }
  return n <= Remaining();
}

template <class F>
size_t BasicChunkStream<F>::ReadBytes(void* destination, size_t n) {
  if (file_ == nullptr || n == 0) return 0;
  // A read longer than what remains is refused whole: nothing is consumed and the stream is marked
  // failed.
  if (!HasBytes(n)) {
    failed_ = true;
    return 0;
  }
  size_t moved = 0;
  if (descriptor_ >= 0) {
    moved = ReadAtPosition(static_cast<uint8_t*>(destination), n);
  } else {
    moved = fread(destination, 1, n, file_);
    position_ += static_cast<int64_t>(moved);
  }
  // A short read after the check, for example from a truncated file, also marks the stream failed.
  if (moved != n) failed_ = true;
  return moved;
}

template <class F>
size_t BasicChunkStream<F>::WriteBytes(const void* source, size_t n) {
  // Windowed streams are read-only here; writes to them return 0 without marking a failure.
  if (file_ == nullptr || n == 0 || descriptor_ >= 0) return 0;
  const size_t moved = fwrite(source, 1, n, file_);
  position_ += static_cast<int64_t>(moved);
  // Writing past the known end grows fileSize_, so Remaining covers the new bytes.
  if (position_ > fileSize_) fileSize_ = position_;
  if (moved != n) writeFailed_ = true;
  return moved;
}

template <class F>
size_t BasicChunkStream<F>::ReadArray(void* values, size_t n, size_t width) {
  if (file_ == nullptr || n == 0) return 0;
  // This rejects counts whose byte total n*width would wrap size_t.
  if (n > SIZE_MAX / width) {
    failed_ = true;
    return 0;
  }
  return ReadBytes(values, n * width);
}

template <class F>
size_t BasicChunkStream<F>::WriteArray(const void* values, size_t n, size_t width) {
  if (file_ == nullptr || n == 0 || n > SIZE_MAX / width) return 0;
  return WriteBytes(values, n * width);
}

template <class F>
size_t BasicChunkStream<F>::WriteString(const char* text) {
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  size_t moved = Write32(static_cast<uint32_t>(length));
  moved += WriteBytes(text, length);
  return moved;
}

template <class F>
size_t BasicChunkStream<F>::ReadLength(int64_t& length) {
  uint32_t stored = 0;
  const size_t moved = Read32(stored);
  if (moved != 4) {
    length = 0;
  } else if constexpr (F::kSignedLengths) {
    length = static_cast<int32_t>(stored);
  } else {
    length = stored;
  }
  return moved;
}

template <class F>
size_t BasicChunkStream<F>::ReadString(char* buffer, size_t capacity) {
  int64_t length = 0;
  size_t moved = ReadLength(length);
  if (moved != 4 || length < 1) return moved;
  if (!CanRead(static_cast<uint64_t>(length))) {
    failed_ = true;
    return moved;
  }
  const size_t keep = capacity > 0 ? std::min<size_t>(static_cast<size_t>(length), capacity - 1) : 0;
  // The end is taken before reading, so the Seek lands after the whole stored string, however much
  // was kept.
  const int64_t end = position_ + length;
  if (keep > 0) moved += ReadBytes(buffer, keep);
  if (capacity > 0) buffer[keep] = '\0';
  Seek(end);
  return moved;
}

template <class F>
size_t BasicChunkStream<F>::ReadString(char** text) {
  *text = nullptr;
  int64_t length = 0;
  size_t moved = ReadLength(length);
  if (moved != 4 || length < 1) return moved;
  if (!CanRead(static_cast<uint64_t>(length))) {
    failed_ = true;
    return moved;
  }
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return moved;
  const size_t got = ReadBytes(copy, static_cast<size_t>(length));
  // Terminating at the bytes actually read keeps the string valid after a short read.
  copy[got] = '\0';
  *text = copy;
  return moved + got;
}

template <class F>
size_t BasicChunkStream<F>::ReadText(std::string& text) {
  int64_t length = 0;
  size_t moved = ReadLength(length);
  if (moved != 4) return moved;
  if (length < 1) {
    text.clear();
    return moved;
  }
  if (!CanRead(static_cast<uint64_t>(length))) {
    failed_ = true;
    return moved;
  }
  std::string read(static_cast<size_t>(length), '\0');
  const size_t got = ReadBytes(read.data(), read.size());
  if (got == read.size()) text = std::move(read);
  return moved + got;
}

template <class F>
size_t BasicChunkStream<F>::HeaderSize() const {
  return indexed != 0 ? sizeof(typename F::Offset) + 8 : 8;
}

template <class F>
typename F::Chunk* BasicChunkStream<F>::CreateNextChunk() {
  Stream& self = static_cast<Stream&>(*this);
  const int64_t here = position_;
  typename F::DummyChunk header;
  header.Read(self);
  Seek(here);
  if (header.tag == 0) return nullptr;
  const auto* node = F::FindFactory(header.tag);
  if (node == nullptr) return nullptr;
  return F::Invoke(node->factory, header.tag);
}

template <class F>
int BasicChunkStream<F>::SkipChunk() {
  if (file_ == nullptr) return 0;
  typename F::SkipChunk skip;
  skip.Read(static_cast<Stream&>(*this));
  return 0;
}

template <class F>
bool BasicChunkStream<F>::LocateChunk(int64_t& start, uint32_t& size) {
  if (file_ == nullptr) return false;
  const int64_t here = position_;
  // A look at the header only: it leaves no failure mark on the stream.
  const bool wasFailed = failed_;
  failed_ = false;
  typename F::DummyChunk header;
  header.Read(static_cast<Stream&>(*this));
  bool readable = !failed_;
  failed_ = wasFailed;
  start = IsIndexed() ? static_cast<int64_t>(header.offset) : here;
  size = header.size;
  if (readable) {
    readable = size >= 8 && start >= 0;
    if (readable) {
      Seek(start);
      readable = HasBytes(size);
    }
  }
  Seek(here);
  return readable;
}

template <class F>
int BasicChunkStream<F>::CopyChunkFrom(Stream& source) {
  if (source.GetFile() == nullptr) return 0;
  int64_t start = 0;
  uint32_t size = 0;
  if (!source.LocateChunk(start, size)) return 1;
  source.Seek(start);
  // Copy through a bounded buffer so that the size in a header never decides an allocation.
  std::vector<uint8_t> block(std::min<size_t>(size, 1u << 16));
  uint64_t left = size;
  while (left > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    const size_t got = source.ReadBytes(block.data(), step);
    if (got == 0) break;
    WriteBytes(block.data(), got);
    left -= got;
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Chunk

template <class F>
BasicChunk<F>::BasicChunk(uint32_t tagValue) : tag(tagValue) {
  // Every chunk starts named "default" until SetName or ReadName changes it.
  name_.Assign("default", 7);
}

template <class F>
void BasicChunk<F>::Reset() {
  // An offset of -1 marks a chunk not yet located in any stream.
  offset = -1;
  sourceStream = nullptr;
  modified = 0;
  separate = 0;
  deleted = 0;
  parent = nullptr;
  name_.Assign("default", 7);
}

template <class F>
const char* BasicChunk<F>::SetName(const char* text) {
  if (text == nullptr) {
    if (!F::kNullNameKeepsName) name_.Clear();
  } else {
    name_.Assign(text, std::strlen(text));
  }
  return name_.Get();
}

template <class F>
void BasicChunk<F>::ReadHeader(Stream& stream) {
  if (stream.IsIndexed()) {
    stream.ReadBytes(&offset, sizeof(offset));
  } else {
    offset = static_cast<Offset>(stream.GetPosition());
  }
  stream.Read32(tag);
  stream.Read32(size);
}

template <class F>
void BasicChunk<F>::WriteHeader(Stream& stream) {
  if (stream.IsIndexed()) {
    stream.WriteBytes(&offset, sizeof(offset));
  } else {
    offset = static_cast<Offset>(stream.GetPosition());
  }
  stream.Write32(tag);
  stream.Write32(size);
}

template <class F>
bool BasicChunk<F>::ReadCheckedHeader(Stream& stream) {
  ReadHeader(stream);
  if (stream.HasFailed()) return false;
  if (!stream.IsOpen()) return true;
  // The size counts the header itself, and the chunk must end inside its parent and the file.
  if (size < 8 || size - 8 > stream.Remaining()) {
    stream.MarkFailed();
    return false;
  }
  return true;
}

template <class F>
bool BasicChunk<F>::ReadNameText(Stream& stream, int64_t length, std::string& text) {
  if (!stream.Require(static_cast<uint64_t>(length))) return false;
  // Characters beyond what the name can hold are passed over, so the stream stays on the next field.
  const size_t keep = std::min<size_t>(static_cast<size_t>(length), F::Name::kCapacity);
  const int64_t end = stream.GetPosition() + length;
  text.assign(keep, '\0');
  if (keep > 0 && stream.ReadBytes(text.data(), keep) != keep) return false;
  stream.Seek(end);
  return true;
}

template <class F>
int BasicChunk<F>::Write(Stream& stream) {
  if (stream.IsIndexed()) {
    WriteHeader(stream);
    WriteBody(stream);
    WriteName(stream);
    return stream.HasWriteFailed() ? 1 : 0;
  }
  // A streamed chunk carries no name of its own.
  const int64_t start = stream.GetPosition();
  size = 0;
  WriteHeader(stream);
  WriteBody(stream);
  const int64_t end = stream.GetPosition();
  stream.Seek(start);
  size = static_cast<uint32_t>(end - start);
  WriteHeader(stream);
  stream.Seek(end);
  return stream.HasWriteFailed() ? 1 : 0;
}

template <class F>
int BasicChunk<F>::Read(Stream& stream) {
  typename Stream::FailureScope scope(stream);
  if (scope.Failed()) return 1;
  if (stream.IsIndexed()) {
    ReadHeader(stream);
    if (scope.Failed()) return 1;
    ReadBody(stream);
    if (scope.Failed()) return 1;
    PostRead(stream);
    ReadName(stream);
    return scope.Failed() ? 1 : 0;
  }
  const int64_t start = stream.GetPosition();
  if (!ReadCheckedHeader(stream)) return 1;
  if (!stream.IsOpen()) {
    ReadBody(stream);
    PostRead(stream);
    return 0;
  }
  const int64_t end = start + size;
  {
    typename Stream::LimitScope limit(stream, end);
    ReadBody(stream);
    // A body that could not be read whole is not handed to PostRead: the chunk is dropped.
    if (!scope.Failed()) PostRead(stream);
  }
  stream.Seek(end);
  return scope.Failed() ? 1 : 0;
}

template <class F>
int BasicChunk<F>::PostWrite(Stream&) {
  return 0;
}

template <class F>
int BasicChunk<F>::PostRead(Stream&) {
  return 0;
}

template <class F>
int BasicChunk<F>::ReadName(Stream& stream) {
  int64_t length = 0;
  if (stream.ReadLength(length) != 4) return 0;
  if (length < 1) {
    if (F::kEmptyStoredNameClears) name_.Clear();
    return 0;
  }
  std::string text;
  if (!ReadNameText(stream, length, text)) return 0;
  name_.Assign(text.data(), text.size());
  return static_cast<int>(length);
}

template <class F>
int BasicChunk<F>::WriteName(Stream& stream) {
  const char* text = name_.Get();
  const size_t length = std::strlen(text);
  stream.Write32(static_cast<uint32_t>(length));
  return static_cast<int>(stream.WriteBytes(text, length));
}

template <class F>
int BasicChunk<F>::Save(int) {
  SetModified(0);
  return 0;
}

template <class F>
bool BasicChunk<F>::IsDeleted() {
  return deleted != 0;
}

template <class F>
bool BasicChunk<F>::IsModified() {
  return modified != 0 || deleted != 0;
}

template <class F>
void BasicChunk<F>::SetModified(int flag) {
  modified = flag;
}

template <class F>
void BasicChunk<F>::SetParent(Array* newParent) {
  parent = newParent;
}

template <class F>
typename F::Array* BasicChunk<F>::GetParent() {
  return parent;
}

template <class F>
int BasicChunk<F>::WriteBody(Stream&) {
  return 0;
}

template <class F>
int BasicChunk<F>::ReadBody(Stream&) {
  return 0;
}

template <class F>
std::string BasicChunk<F>::BuildPathText() {
  // Guard against a cycle of parent links: no real tree is this deep.
  std::vector<BasicChunk*> chain;
  for (BasicChunk* link = this; link != nullptr; link = link->parent) {
    if (chain.size() > 4096) return std::string();
    chain.push_back(link);
  }
  std::string path = std::string(chain.back()->GetName()) + "/";
  for (size_t i = chain.size() - 1; i-- > 0;) {
    BasicChunk* link = chain[i];
    if (link->offset > 0) {
      if (!path.empty()) path.pop_back();
    } else {
      path += EncodeChunkNameText(link->GetName());
      path += '/';
    }
  }
  return path;
}

template <class F>
int BasicChunk<F>::BuildPath(char* buffer) {
  const std::string path = BuildPathText();
  if (path.empty() || path.size() >= kMaxChunkPath) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

// ------------------------------------------------------------------------------------------------
// Array

template <class F>
BasicChunkArray<F>::BasicChunkArray(uint32_t tagValue, int owns, int initialCapacity, int step)
    : F::Chunk(tagValue), growthStep(step), ownsChildren(owns) {
  // If calloc fails, the array starts with no list and grows on its first AddChild.
  if (initialCapacity > 0) {
    children = static_cast<Chunk**>(std::calloc(static_cast<size_t>(initialCapacity), sizeof(Chunk*)));
    if (children != nullptr) capacity = initialCapacity;
  }
}

template <class F>
BasicChunkArray<F>::~BasicChunkArray() {
  // Children are deleted only by an owning array; the pointer list is always freed.
  if (ownsChildren != 0) {
    for (int i = 0; i < count; ++i) delete children[i];
  }
  std::free(children);
}

template <class F>
int BasicChunkArray<F>::AddChild(Chunk* child) {
  if (count >= capacity) {
    const int64_t grown = static_cast<int64_t>(capacity) + growthStep;
    if (grown <= count || grown > INT32_MAX / static_cast<int64_t>(sizeof(Chunk*))) return -1;
    void* list = std::realloc(children, static_cast<size_t>(grown) * sizeof(Chunk*));
    if (list == nullptr) return -1;
    children = static_cast<Chunk**>(list);
    capacity = static_cast<int32_t>(grown);
  }
  children[count] = child;
  ++count;
  if (child != nullptr) child->SetParent(static_cast<Array*>(this));
  return count - 1;
}

template <class F>
int BasicChunkArray<F>::RemoveChild(int index) {
  if (index < 0 || index >= count) return 2;
  delete children[index];
  std::memmove(children + index, children + index + 1, static_cast<size_t>(count - index - 1) * sizeof(Chunk*));
  --count;
  if (count < capacity - growthStep) {
    capacity = count;
    if (count > 0) {
      void* list = std::realloc(children, static_cast<size_t>(count) * sizeof(Chunk*));
      if (list != nullptr) children = static_cast<Chunk**>(list);
    }
  }
  return 0;
}

template <class F>
void BasicChunkArray<F>::SetCapacity(int n) {
  if (n < count) n = count;
  if (n > 0) {
    void* list = std::realloc(children, static_cast<size_t>(n) * sizeof(Chunk*));
    if (list == nullptr) return;
    children = static_cast<Chunk**>(list);
  }
  capacity = n;
}

template <class F>
typename F::Chunk* BasicChunkArray<F>::FindChild(const char* name) const {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (children[i] != nullptr && std::strcmp(children[i]->GetName(), name) == 0) return children[i];
  }
  return nullptr;
}

template <class F>
int BasicChunkArray<F>::IndexOfChild(const Chunk* child) const {
  for (int i = 0; i < count; ++i) {
    if (children[i] == child) return i;
  }
  return -1;
}

template <class F>
bool BasicChunkArray<F>::IsChildNamed(int index, const char* name) const {
  if (name == nullptr || index < 0 || index >= count || children[index] == nullptr) return false;
  return std::strcmp(children[index]->GetName(), name) == 0;
}

template <class F>
int BasicChunkArray<F>::GetChildCount(const char* arrayName) const {
  const auto* array = dynamic_cast<const Array*>(FindChild(arrayName));
  return array != nullptr ? array->count : 0;
}

template <class F>
typename F::Chunk* BasicChunkArray<F>::GetChildItem(const char* arrayName, int index) const {
  const auto* array = dynamic_cast<const Array*>(FindChild(arrayName));
  return array != nullptr ? array->GetChild(index) : nullptr;
}

template <class F>
bool BasicChunkArray<F>::IsDeleted() {
  for (int i = 0; i < count; ++i) {
    if (children[i] != nullptr && children[i]->IsDeleted()) return true;
  }
  return false;
}

template <class F>
bool BasicChunkArray<F>::IsModified() {
  if (this->modified != 0) return true;
  for (int i = 0; i < count; ++i) {
    if (children[i] != nullptr && children[i]->IsModified()) return true;
  }
  return false;
}

template <class F>
void BasicChunkArray<F>::DropChildren() {
  if (ownsChildren != 0) {
    for (int i = 0; i < count; ++i) delete children[i];
  }
  count = 0;
}

template <class F>
bool BasicChunkArray<F>::AdoptChild(Chunk* child) {
  if (this->AddChild(child) < 0) {
    delete child;
    return false;
  }
  return true;
}

template <class F>
bool BasicChunkArray<F>::ReadStreamedChildren(Stream& stream, int64_t end) {
  uint32_t stored = 0;
  stream.Read32(stored);
  DropChildren();
  for (uint32_t i = 0; i < stored; ++i) {
    if (stream.HasFailed()) return false;
    // A stored count larger than the children that fit is not an error: reading stops at the end.
    if (stream.GetPosition() >= end) break;
    int64_t nameLength = 0;
    stream.ReadLength(nameLength);
    std::string childName;
    if (nameLength > 0 && !this->ReadNameText(stream, nameLength, childName)) return false;
    if (stream.HasFailed()) return false;
    const char* name = nameLength > 0 ? childName.c_str() : nullptr;
    if (placeholder != 0) {
      auto* stub = new EmptyChunk();
      stub->SetParent(static_cast<Array*>(this));
      stub->SetName(name);
      // The stub's offset points at the chunk's header, which is where CanWriteStreamedFrom and
      // WriteStreamedChildren later copy from.
      stub->offset = static_cast<typename F::Offset>(stream.GetPosition());
      stream.SkipChunk();
      if (stream.HasFailed()) {
        delete stub;
        return false;
      }
      AdoptChild(stub);
      continue;
    }
    Chunk* child = stream.CreateNextChunk();
    if (stream.HasFailed()) {
      delete child;
      return false;
    }
    // Unknown tags are stepped over by their stored size.
    if (child == nullptr) {
      stream.SkipChunk();
      continue;
    }
    child->SetParent(static_cast<Array*>(this));
    child->SetName(name);
    child->Read(stream);
    if (stream.HasFailed()) {
      delete child;
      return false;
    }
    AdoptChild(child);
  }
  return !stream.HasFailed();
}

template <class F>
bool BasicChunkArray<F>::ReadIndexedChildren(Stream& stream) {
  uint32_t stored = 0;
  stream.Read32(stored);
  DropChildren();
  for (uint32_t i = 0; i < stored; ++i) {
    if (stream.HasFailed()) return false;
    // A non-separate array that uses placeholders stores body-less index entries.
    if (this->separate == 0 && placeholder != 0) {
      // A body-less entry: offset, tag and size of the copy in the data stream, then the name.
      auto* stub = new EmptyChunk();
      stub->SetParent(static_cast<Array*>(this));
      stub->ReadHeader(stream);
      stub->ReadBody(stream);
      stub->ReadName(stream);
      if (stream.HasFailed()) {
        delete stub;
        return false;
      }
      AdoptChild(stub);
      continue;
    }
    Chunk* child = stream.CreateNextChunk();
    if (child == nullptr) {
      // An index entry carries no length of its own, so an unknown one cannot be stepped over: the
      // rest of the index is unreadable.
      stream.MarkFailed();
      return false;
    }
    child->SetParent(static_cast<Array*>(this));
    child->Read(stream);
    if (stream.HasFailed()) {
      delete child;
      return false;
    }
    if (this->separate != 0) {
      // A derived array's AddChild may rename what it adds; the stored name is the one kept.
      const std::string stored_name = child->GetName();
      if (AdoptChild(child)) child->SetName(stored_name.c_str());
    } else {
      AdoptChild(child);
    }
  }
  return !stream.HasFailed();
}

template <class F>
int BasicChunkArray<F>::Read(Stream& stream) {
  typename Stream::FailureScope scope(stream);
  if (scope.Failed()) return 1;
  const int64_t start = stream.GetPosition();
  if (stream.IsIndexed()) {
    this->ReadHeader(stream);
    if (scope.Failed()) return 1;
    stream.Read32(this->separate);
    stream.Read32(placeholder);
    this->ReadBody(stream);
    // PostRead still runs after a failed child read, over the children already adopted.
    if (!scope.Failed() && stream.IsOpen()) ReadIndexedChildren(stream);
    this->PostRead(stream);
    if (!scope.Failed()) this->ReadName(stream);
    return scope.Failed() ? 1 : 0;
  }
  if (!this->ReadCheckedHeader(stream)) return 1;
  const int64_t end = start + this->size;
  {
    typename Stream::LimitScope limit(stream, stream.IsOpen() ? end : INT64_MAX);
    stream.Read32(this->separate);
    stream.Read32(placeholder);
    this->ReadBody(stream);
    if (!scope.Failed() && stream.IsOpen() && this->separate == 0) ReadStreamedChildren(stream, end);
    // The children that were read whole are kept, so the array's own indexes are built over them.
    this->PostRead(stream);
  }
  // Whether an array skips to its chunk end is a family choice.
  if (F::kArrayReadEndsAtChunkEnd && stream.IsOpen()) stream.Seek(end);
  return scope.Failed() ? 1 : 0;
}

template <class F>
bool BasicChunkArray<F>::CanWriteStreamedFrom(Stream* source) {
  if (this->separate != 0) return true;
  const uint32_t kPlaceholderTag = MakeTag("EMPT");
  for (int i = 0; i < count; ++i) {
    Chunk* child = children[i];
    if (child == nullptr || child->deleted != 0) continue;
    if (child->tag == kPlaceholderTag) {
      // The copy takes the chunk that the header at the placeholder's offset describes: the source
      // must hold it whole, or the file written would hold a name without its chunk.
      if (source == nullptr || child->offset < 0) return false;
      const int64_t here = source->GetPosition();
      source->Seek(child->offset);
      int64_t start = 0;
      uint32_t size = 0;
      const bool sound = source->LocateChunk(start, size);
      source->Seek(here);
      if (!sound) return false;
    } else if (auto* array = dynamic_cast<BasicChunkArray*>(child)) {
      if (!array->CanWriteStreamedFrom(source)) return false;
    }
  }
  return true;
}

template <class F>
int BasicChunkArray<F>::WriteStreamedChildren(Stream& stream) {
  const uint32_t kPlaceholderTag = MakeTag("EMPT");
  int written = 0;
  int deletedCount = 0;
  for (int i = 0; i < count; ++i) {
    if (children[i] == nullptr) continue;
    if (children[i]->deleted != 0) {
      ++deletedCount;
    } else {
      ++written;
    }
  }
  stream.Write32(static_cast<uint32_t>(written));
  for (int i = 0; i < count; ++i) {
    Chunk* child = children[i];
    if (child == nullptr || child->deleted != 0) continue;
    stream.WriteString(child->GetName());
    if (child->tag == kPlaceholderTag) {
      Stream& source = *this->sourceStream;
      source.Seek(child->offset);
      // The stub is pointed at the copy's place in the new stream before the copy is made.
      child->offset = static_cast<typename F::Offset>(stream.GetPosition());
      stream.CopyChunkFrom(source);
    } else {
      child->sourceStream = this->sourceStream;
      child->Write(stream);
      child->sourceStream = nullptr;
      if (placeholder != 0) {
        auto* stub = new EmptyChunk();
        stub->offset = child->offset;
        // The copy's length travels with it, so an index written from this tree records it.
        stub->size = child->size;
        stub->SetName(child->GetName());
        stub->SetParent(static_cast<Array*>(this));
        children[i] = stub;
        // The array owned the child it has just replaced; nothing else refers to it through the tree.
        if (ownsChildren != 0) delete child;
      }
      // children[i] is the stub whenever one replaced the written child.
      children[i]->PostRead(stream);
    }
    children[i]->SetModified(0);
  }
  if (deletedCount > 0) {
    // The index advances only when nothing was removed, since removal shifts later children down.
    for (int i = 0; i < count;) {
      if (children[i] != nullptr && children[i]->deleted != 0) {
        RemoveChild(i);
      } else {
        ++i;
      }
    }
  }
  return 0;
}

template <class F>
bool BasicChunkArray<F>::CanWriteStreamed() {
  return CanWriteStreamedFrom(this->sourceStream);
}

template <class F>
int BasicChunkArray<F>::Write(Stream& stream) {
  if (stream.IsIndexed()) {
    this->WriteHeader(stream);
    stream.Write32(this->separate);
    stream.Write32(placeholder);
    this->WriteBody(stream);
    int written = 0;
    for (int i = 0; i < count; ++i) written += children[i] != nullptr ? 1 : 0;
    stream.Write32(static_cast<uint32_t>(written));
    for (int i = 0; i < count; ++i) {
      if (children[i] != nullptr) children[i]->Write(stream);
    }
    this->PostWrite(stream);
    this->WriteName(stream);
    return stream.HasWriteFailed() ? 1 : 0;
  }
  // A placeholder that cannot be copied would leave a file with a broken chunk: refuse before writing.
  if (!CanWriteStreamedFrom(this->sourceStream)) return 1;
  const int64_t start = stream.GetPosition();
  this->WriteHeader(stream);
  stream.Write32(this->separate);
  stream.Write32(placeholder);
  this->WriteBody(stream);
  if (this->separate == 0) WriteStreamedChildren(stream);
  const int64_t end = stream.GetPosition();
  stream.Seek(start);
  // The header is patched with the total size once the children are written.
  this->size = static_cast<uint32_t>(end - start);
  this->WriteHeader(stream);
  stream.Seek(end);
  // What did not reach the file is still unsaved.
  if (stream.HasWriteFailed()) return 1;
  this->SetModified(0);
  return 0;
}

template <class F>
int BasicChunkArray<F>::WriteInline(Stream& stream) {
  const int32_t keptSeparate = this->separate;
  this->separate = 0;
  const int result = this->Write(stream);
  this->separate = keptSeparate;
  return result;
}

template <class F>
std::string BasicChunkArray<F>::SeparateFilePath() {
  std::string path = this->BuildPathText();
  if (path.empty() || path.size() >= kMaxChunkPath) return std::string();
  path.pop_back();
  path += ".dat";
  if (path.size() >= kMaxChunkPath) return std::string();
  return path;
}

template <class F>
int BasicChunkArray<F>::Save(int option) {
  if (!this->IsModified()) return 0;
  const std::string path = SeparateFilePath();
  if (path.empty()) return 1;
  if (!CanWriteStreamedFrom(this->sourceStream)) return 1;
  // Written beside the target and moved over it when complete: the placeholders may be copied out of
  // the very file being replaced, and a failed save must not leave a truncated file behind.
  tkz::platform::ReplacingFile file(path, "wb");
  if (file.get() == nullptr) return 1;
  int result;
  {
    // The stream lives in its own block, so it is finished with the file before Commit moves it
    // over the target.
    Stream stream(file.get(), 0);
    F::ApplySaveOption(stream, option);
    // The ".dat" file is where this array's children live: written with the separate flag set, the
    // array would store no children at all and the file would read back empty.
    result = WriteInline(stream);
  }
  if (result != 0 || !file.Commit()) {
    this->SetModified(1);
    return 1;
  }
  this->SetModified(0);
  return 0;
}

template <class F>
typename F::Stream* BasicChunkArray<F>::OpenSeparateStream() {
  if (this->separate == 0) return nullptr;
  const std::string path = SeparateFilePath();
  if (path.empty()) return nullptr;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  return new Stream(file, 0);
}

}  // namespace tkz::chunk
